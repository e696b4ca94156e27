// Hex text to bytes and back for the byte tables of the packet tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace packet_test {

// "3C 07 00" or "3c0700": blanks are skipped.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char part[4];
  for (uint8_t b : bytes) {
    std::snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", b);
    text += part;
  }
  return text;
}

}  // namespace packet_test
