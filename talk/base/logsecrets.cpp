#include "talk/base/logsecrets.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace talk_base {
namespace {

char lowerOf(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerOf);
  return out;
}

// Names that hold a secret wherever they appear in a key; "pass" alone is too common a part of
// other words, so it counts only as the whole key.
bool isSecretKey(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kParts = {"password", "passwd", "pwd", "credential", "secret",
                                                             "token", "apikey", "api_key", "api-key"};
  const std::string l = lower(name);
  if (l == "pass") return true;
  return std::any_of(kParts.begin(), kParts.end(), [&](std::string_view w) { return l.find(w) != std::string::npos; });
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }
bool isSpace(char c) { return c == ' ' || c == '\t'; }
// Where an unquoted value ends: a query string, header or JSON separator, a quote or a tag.
bool endsBareValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '}' || c == ']' || c == ')';
}

std::size_t skipSpaces(std::string_view t, std::size_t p) {
  while (p < t.size() && isSpace(t[p])) ++p;
  return p;
}

std::size_t bareValueEnd(std::string_view t, std::size_t p) {
  while (p < t.size() && !endsBareValue(t[p])) ++p;
  return p;
}

struct Value {
  std::size_t begin = 0, end = 0;  // the value's own characters
  std::size_t resume = 0;          // where scanning goes on after it
};

// The value following key `name` that ends at `e`, if one follows: `key=v`, `key="v"`,
// `"key": "v"`, `<key ...>v<`, `Bearer v`.
bool valueAfter(std::string_view t, std::size_t s, std::size_t e, Value& v) {
  std::string_view name = t.substr(s, e - s);
  if (lower(name) == "bearer") {
    std::size_t p = skipSpaces(t, e);
    if (p == e || p >= t.size()) return false;
    v.begin = p;
    v.end = v.resume = bareValueEnd(t, p);
    return true;
  }
  if (!isSecretKey(name)) return false;
  if (s > 0 && t[s - 1] == '<') {
    // An element: its text up to the next tag. An empty element has none (its tag may still
    // hold the secret, in a "value" attribute).
    std::size_t gt = t.find('>', e);
    if (gt == std::string_view::npos) return false;
    v.begin = gt + 1;
    v.end = t[gt - 1] == '/' ? v.begin : std::min(t.find('<', v.begin), t.size());
    v.resume = v.end;
    return true;
  }
  std::size_t p = e;
  if (p < t.size() && (t[p] == '"' || t[p] == '\'') && s > 0 && t[s - 1] == t[p]) ++p;  // a quoted JSON key
  p = skipSpaces(t, p);
  if (p >= t.size() || (t[p] != '=' && t[p] != ':')) return false;
  p = skipSpaces(t, p + 1);
  if (p < t.size() && (t[p] == '"' || t[p] == '\'')) {
    std::size_t close = t.find(t[p], p + 1);
    v.begin = p + 1;
    // Unterminated: the value runs to the line's end, which stays.
    v.end = close != std::string_view::npos ? close : std::min(t.find_first_of("\r\n", v.begin), t.size());
    v.resume = v.end;
    return true;
  }
  v.begin = p;
  v.end = v.resume = bareValueEnd(t, p);
  return true;
}

// Masks the value of every attribute named "value" in a tag's text: value="v", value='v'.
std::string maskValueAttributes(std::string tag) {
  for (std::size_t p = 0; (p = lower(tag).find("value", p)) != std::string::npos; p += 5) {
    if (p == 0 || !std::isspace(static_cast<unsigned char>(tag[p - 1]))) continue;
    std::size_t q = skipSpaces(tag, p + 5);
    if (q >= tag.size() || tag[q] != '=') continue;
    q = skipSpaces(tag, q + 1);
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) continue;
    std::size_t close = tag.find(tag[q], q + 1);
    if (close == std::string::npos) close = tag.size();
    if (close > q + 1) tag.replace(q + 1, close - q - 1, "***");
  }
  return tag;
}

}  // namespace

std::string MaskLogSecrets(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t copied = 0, i = 0;
  while (i < t.size()) {
    if (!isNameChar(t[i])) {
      ++i;
      continue;
    }
    std::size_t s = i;
    while (i < t.size() && isNameChar(t[i])) ++i;
    Value v;
    if (!valueAfter(t, s, i, v)) continue;
    const bool element = s > 0 && t[s - 1] == '<';
    if (element) {
      // The tag of a secret element may itself carry the secret: in attributes named as
      // secrets, and in its "value" attribute.
      out.append(t.substr(copied, i - copied));
      out.append(maskValueAttributes(MaskLogSecrets(t.substr(i, v.begin - i))));
      copied = v.begin;
    }
    if (v.end > v.begin) {
      if (!element) out.append(t.substr(copied, v.begin - copied));
      out.append("***");
      copied = v.end;
    }
    i = std::max(v.resume, i);
  }
  out.append(t.substr(copied));
  return out;
}

}  // namespace talk_base
