/*
 * Converts the value held in a variant to a number, text, truth value or list, giving nullopt when
 * it has no such reading. numberOf is the base: textOf uses it for integers, and boolOf for what
 * is neither a bool nor the word true or false. listOf differs in that it may call into the page
 * to read an array.
 */
#include "FB/variant.h"

#include <charconv>
#include <cstdio>

#include "FB/JSObject.h"

namespace FB {

// A null pointer is stored as FBNull instead of as an object holder with nothing in it.
variant::variant(JSObjectPtr v) {
  if (v) value_ = std::move(v);
  else value_ = FBNull{};
}

std::string variant::get_type_name() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FBVoid>) return "FB::FBVoid";
        else if constexpr (std::is_same_v<T, FBNull>) return "FB::FBNull";
        else if constexpr (std::is_same_v<T, VariantList>) return "FB::VariantList";
        else return type_name<T>();
      },
      value_);
}

namespace detail {

namespace {

std::string_view trimmed(std::string_view s) {
  const char* space = " \t\r\n";
  auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Tries signed, then unsigned, then floating, and accepts a form only if it uses up the whole
// text. "42" is signed, "18446744073709551615" overflows signed and becomes unsigned, and "1.5"
// stops both integer parses at the point and becomes floating. "12px" fails all three.
std::optional<Number> parseNumber(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  Number n{};
  if (auto [p, ec] = std::from_chars(text.data(), end, n.s); ec == std::errc() && p == end) {
    n.kind = Number::Signed;
    return n;
  }
  if (auto [p, ec] = std::from_chars(text.data(), end, n.u); ec == std::errc() && p == end) {
    n.kind = Number::Unsigned;
    return n;
  }
  if (auto [p, ec] = std::from_chars(text.data(), end, n.d); ec == std::errc() && p == end) {
    n.kind = Number::Floating;
    return n;
  }
  return std::nullopt;
}

std::string textOfDouble(double d) {
  // Whole values below 1e15 print as integers, so 100000.0 gives "100000" where to_chars would
  // pick the shorter "1e+05". The finite and size tests also keep the cast to int64_t in range.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) return std::to_string(int64_t(d));
  char buffer[64];
  auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, p);
}

}  // namespace

std::optional<Number> numberOf(const variant::Storage& v) {
  Number n{};
  if (auto b = std::get_if<bool>(&v)) {
    n.kind = Number::Signed;
    n.s = *b ? 1 : 0;
  } else if (auto i = std::get_if<int32_t>(&v)) {
    n.kind = Number::Signed;
    n.s = *i;
  } else if (auto i64 = std::get_if<int64_t>(&v)) {
    n.kind = Number::Signed;
    n.s = *i64;
  } else if (auto u = std::get_if<uint32_t>(&v)) {
    n.kind = Number::Unsigned;
    n.u = *u;
  } else if (auto u64 = std::get_if<uint64_t>(&v)) {
    n.kind = Number::Unsigned;
    n.u = *u64;
  } else if (auto f = std::get_if<float>(&v)) {
    n.kind = Number::Floating;
    n.d = *f;
  } else if (auto d = std::get_if<double>(&v)) {
    n.kind = Number::Floating;
    n.d = *d;
  } else if (auto s = std::get_if<std::string>(&v)) {
    return parseNumber(*s);
  } else {
    return std::nullopt;
  }
  return n;
}

std::optional<std::string> textOf(const variant::Storage& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto f = std::get_if<float>(&v)) return textOfDouble(*f);
  if (auto d = std::get_if<double>(&v)) return textOfDouble(*d);
  // Only integers get this far, so there is no floating case. Bool had to be handled above, or
  // true would read as "1".
  if (auto n = numberOf(v)) return n->kind == Number::Signed ? std::to_string(n->s) : std::to_string(n->u);
  return std::nullopt;
}

// The words are matched in lower case after trimming; other strings count by their number, so "2"
// is true, " 0 " is false and "yes" has no truth value. NaN has none either.
std::optional<bool> boolOf(const variant::Storage& v) {
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto s = std::get_if<std::string>(&v)) {
    auto t = trimmed(*s);
    if (t == "true") return true;
    if (t == "false") return false;
  }
  if (auto n = numberOf(v)) {
    if (n->kind == Number::Floating) return std::isnan(n->d) ? std::nullopt : std::optional<bool>(n->d != 0);
    return n->kind == Number::Signed ? n->s != 0 : n->u != 0;
  }
  return std::nullopt;
}

std::optional<VariantList> listOf(const variant::Storage& v) {
  if (auto list = std::get_if<VariantList>(&v)) return *list;
  if (auto object = std::get_if<JSObjectPtr>(&v)) {
    if (!*object) return std::nullopt;
    // A page object that throws while being read, or whose length is unusable or too large, counts
    // as no list instead of failing the caller.
    try {
      return (*object)->getArray();
    } catch (const script_error&) {
      return std::nullopt;
    } catch (const bad_variant_cast&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace FB
