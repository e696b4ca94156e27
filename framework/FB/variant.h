// FB::variant: the one value type that crosses between page scripts and script objects,
// with the conversions a member function's parameter types need.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "FB/script_error.h"

namespace FB {

class JSAPI;
class JSObject;
class variant;
using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSObjectPtr = std::shared_ptr<JSObject>;
using VariantList = std::vector<variant>;
using VariantMap = std::map<std::string, variant>;

struct FBVoid {  // undefined on the page side
  // std::variant can be compared only if its alternatives can, so these empty types need an
  // equality for variant's defaulted operator== to work.
  bool operator==(const FBVoid&) const = default;
};
struct FBNull {  // null on the page side
  bool operator==(const FBNull&) const = default;
};

// A conversion that cannot be made; from and to are readable type names.
struct bad_variant_cast : std::exception {
  bad_variant_cast(std::string fromType, std::string toType) : from(std::move(fromType)), to(std::move(toType)) {}
  // The text is fixed, so a caller that wants the types in its message has to read from and to.
  const char* what() const noexcept override { return "bad variant cast"; }
  std::string from;
  std::string to;
};

// Readable names used in conversion messages.
template <class T>
std::string type_name();

// Holds one value of a fixed set of types. A default-made variant holds FBVoid, the first
// alternative of Storage, so empty() means undefined and is false for null, zero or an empty
// string.
class variant {
 public:
  using Storage = std::variant<FBVoid, FBNull, bool, int32_t, uint32_t, int64_t, uint64_t, float, double,
                               std::string, JSObjectPtr, JSAPIPtr, VariantList, VariantMap>;

  variant() = default;
  variant(FBVoid) {}
  variant(FBNull v) : value_(v) {}
  variant(bool v) : value_(v) {}
  // Storage has no 16-bit alternatives, so short values are widened to the 32-bit type of the same
  // sign.
  variant(int16_t v) : value_(int32_t{v}) {}
  variant(uint16_t v) : value_(uint32_t{v}) {}
  variant(int32_t v) : value_(v) {}
  variant(uint32_t v) : value_(v) {}
  variant(int64_t v) : value_(v) {}
  variant(uint64_t v) : value_(v) {}
  // Where int64_t is long, long long is a distinct type, and without this overload it would be
  // ambiguous between the numeric constructors.
  variant(long long v) : value_(int64_t(v)) {}
  variant(unsigned long long v) : value_(uint64_t(v)) {}
  variant(float v) : value_(v) {}
  variant(double v) : value_(v) {}
  // Without this overload a string literal would turn into a bool, because the pointer-to-bool
  // conversion beats the one to std::string. The pointer must not be null.
  variant(const char* v) : value_(std::string(v)) {}
  variant(std::string v) : value_(std::move(v)) {}
  variant(VariantList v) : value_(std::move(v)) {}
  variant(VariantMap v) : value_(std::move(v)) {}
  variant(JSObjectPtr v);
  // The same-type test comes first so that a shared_ptr<JSObject> never asks is_base_of about
  // JSObject while it is only declared.
  template <class T>
    requires(!std::is_same_v<JSObject, T> && std::is_base_of_v<JSAPI, T> && !std::is_base_of_v<JSObject, T>)
  variant(std::shared_ptr<T> v) : value_(JSAPIPtr(std::move(v))) {}
  // A class derived from JSObject is kept in the JSObjectPtr alternative, where
  // convert_cast<JSObjectPtr> looks for it. The constraints of this template and the one above
  // exclude each other, so no pointer type fits both.
  template <class T>
    requires(std::is_base_of_v<JSObject, T> && !std::is_same_v<JSObject, T>)
  variant(std::shared_ptr<T> v) : variant(JSObjectPtr(std::move(v))) {}
  // Each element goes through its own variant constructor; an empty vector gives an empty list,
  // not undefined.
  template <class T>
  variant(const std::vector<T>& list) : value_(VariantList(list.begin(), list.end())) {}
  template <class T>
  variant(const std::optional<T>& v) {
    // An optional without a value leaves value_ at its default, so the page sees undefined.
    if (v) *this = variant(*v);
  }

  bool empty() const { return std::holds_alternative<FBVoid>(value_); }
  bool is_null() const { return std::holds_alternative<FBNull>(value_); }
  template <class T>
  bool is_of_type() const {
    // Tests the stored type exactly and converts nothing: a variant made from the int 5 is not of
    // type double.
    return std::holds_alternative<T>(value_);
  }
  const Storage& storage() const { return value_; }
  std::string get_type_name() const;

  // Converts to T by the framework's rules; throws bad_variant_cast when it cannot.
  template <class T>
  T convert_cast() const;

  // The alternatives must match before values are compared, so variant(1) and variant(1.0) differ.
  // Held pointers compare by address.
  bool operator==(const variant& other) const = default;

 private:
  Storage value_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

namespace detail {

// A number held by the variant, widened so range checks are exact.
struct Number {
  // Says which field narrow() reads: s for Signed, u for Unsigned, d for Floating.
  enum Kind { Signed, Unsigned, Floating } kind;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
};

std::optional<Number> numberOf(const variant::Storage& v);  // numbers, booleans, numeric text

// Fits a number into T, or returns nothing when it is out of range, so that a value never wraps
// silently.
template <class T>
std::optional<T> narrow(const Number& n) {
  if constexpr (std::is_floating_point_v<T>) {
    double d = n.kind == Number::Signed ? double(n.s) : n.kind == Number::Unsigned ? double(n.u) : n.d;
    // A finite double beyond float's range, such as 1e39, is refused; infinities and NaN pass,
    // since float can hold them.
    if (std::is_same_v<T, float> && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
      return std::nullopt;
    return T(d);
  } else {
    if (n.kind == Number::Floating) {
      // Page numbers are doubles: they truncate toward zero and must then fit the type.
      if (!std::isfinite(n.d)) return std::nullopt;
      const double whole = std::trunc(n.d);
      const double low = double(std::numeric_limits<T>::min());
      // The bound is one past the largest value because the maximum of a 64-bit type has no exact
      // double and would round up to the first value that does not fit. For int32_t it is
      // 2147483648: 2147483647.9 truncates to 2147483647 and passes, 2147483648 is refused.
      const double highExclusive = std::ldexp(1.0, std::numeric_limits<T>::digits);
      if (whole < low || whole >= highExclusive) return std::nullopt;
      if constexpr (std::is_signed_v<T>) return T(int64_t(whole));
      else return T(uint64_t(whole));
    }
    if (n.kind == Number::Signed) {
      if constexpr (std::is_signed_v<T>) {
        if (n.s < std::numeric_limits<T>::min() || n.s > std::numeric_limits<T>::max()) return std::nullopt;
      } else {
        // The sign is tested first, since -1 cast to uint64_t is the largest uint64_t and would
        // pass the second test when T is uint64_t.
        if (n.s < 0 || uint64_t(n.s) > std::numeric_limits<T>::max()) return std::nullopt;
      }
      return T(n.s);
    }
    if (n.u > uint64_t(std::numeric_limits<T>::max())) return std::nullopt;
    return T(n.u);
  }
}

std::optional<std::string> textOf(const variant::Storage& v);
std::optional<bool> boolOf(const variant::Storage& v);
// Reads a page array (a list, or a page object with "length") as a list of values.
std::optional<VariantList> listOf(const variant::Storage& v);

}  // namespace detail

// T picks one branch at compile time. A branch returns when the conversion works and otherwise
// falls through to the throw at the end, so a new branch needs no error handling of its own. bool
// has to come before the arithmetic branch because it is an arithmetic type too.
template <class T>
T variant::convert_cast() const {
  if constexpr (std::is_same_v<T, variant>) {
    return *this;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto b = detail::boolOf(value_)) return *b;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (auto n = detail::numberOf(value_))
      if (auto r = detail::narrow<T>(*n)) return *r;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto s = detail::textOf(value_)) return *s;
  } else if constexpr (std::is_same_v<T, JSObjectPtr>) {
    if (auto p = std::get_if<JSObjectPtr>(&value_)) return *p;
    // Undefined and null both become a null pointer, so the caller must test the result before
    // using it.
    if (empty() || is_null()) return nullptr;
  } else if constexpr (std::is_same_v<T, JSAPIPtr>) {
    if (auto p = std::get_if<JSAPIPtr>(&value_)) return *p;
    if (empty() || is_null()) return nullptr;
  } else if constexpr (std::is_same_v<T, VariantMap>) {
    if (auto p = std::get_if<VariantMap>(&value_)) return *p;
  } else if constexpr (is_vector<T>::value) {
    if (auto list = detail::listOf(value_)) {
      T out;
      out.reserve(list->size());
      for (const auto& element : *list) {
        try {
          out.push_back(element.template convert_cast<typename T::value_type>());
        } catch (const bad_variant_cast&) {
          // One bad element fails the whole list. If the second of three cannot be converted, out
          // holds one element, the sizes differ, and the exception thrown below names the vector
          // type instead of the element's.
          break;
        }
      }
      if (out.size() == list->size()) return out;
    }
  } else if constexpr (std::is_base_of_v<JSAPI, T>) {
    // The condition depends on T, so the assertion fires only when this branch is instantiated.
    static_assert(!sizeof(T), "convert to a shared pointer");
  } else {
    static_assert(!sizeof(T), "no conversion to this type");
  }
  throw bad_variant_cast(get_type_name(), type_name<T>());
}

// Vector names are built by recursion: a vector of vectors of int32_t gives
// std::vector<std::vector<int>>. A type not listed gives "unknown", which affects only the message
// text.
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int32_t>) return "int";
  else if constexpr (std::is_same_v<T, uint32_t>) return "unsigned int";
  else if constexpr (std::is_same_v<T, int16_t>) return "short";
  else if constexpr (std::is_same_v<T, uint16_t>) return "unsigned short";
  else if constexpr (std::is_same_v<T, int64_t>) return "long long";
  else if constexpr (std::is_same_v<T, uint64_t>) return "unsigned long long";
  else if constexpr (std::is_same_v<T, float>) return "float";
  else if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, std::string>) return "std::string";
  else if constexpr (std::is_same_v<T, JSObjectPtr>) return "FB::JSObjectPtr";
  else if constexpr (std::is_same_v<T, JSAPIPtr>) return "FB::JSAPIPtr";
  else if constexpr (std::is_same_v<T, VariantMap>) return "FB::VariantMap";
  else if constexpr (is_vector<T>::value) return "std::vector<" + type_name<typename T::value_type>() + ">";
  else return "unknown";
}

}  // namespace FB
