/*
 * Pads unsigned numbers with zeros and escapes text for JSON; each function builds a new string
 * and keeps no state.
 */
#include "voice/api/NumberText.h"

#include <algorithm>
#include <cstdio>

namespace OVConferenceClient {

std::string UIntToDecimalString(uint32_t value, uint32_t width) {
  if (value == 0) return std::string(width, '0');
  std::string text;
  // Digits come out lowest first, so padding goes at the end before the reversal: 42 at width 5
  // becomes "24", "24000", then "00042".
  while (value != 0) {
    text += static_cast<char>('0' + value % 10);
    value /= 10;
  }
  while (text.size() < width) text += '0';
  std::reverse(text.begin(), text.end());
  return text;
}

std::string EscapeJsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        if (static_cast<unsigned char>(ch) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(ch));
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace OVConferenceClient
