/*
 * Writes the version list as text and picks the highest version shared with a received list.
 */
#include "voice/protocol/SupportedVersions.h"

#include <cstdint>

std::string SupportedVersions::ToString() const {
  std::string text;
  for (int version : versions) {
    if (!text.empty()) text += ',';
    text += std::to_string(version);
  }
  return text;
}

bool SupportedVersions::Parse(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  // Sorted in descending order, so the first match in the loop below is the highest: the default
  // versions and "3,5,9" choose 5.
  std::set<int, std::greater<int>> parsed;
  const char* p = text;
  while (*p != '\0') {
    // A number must start with 1 to 9, which rejects blanks, signs, leading zeros and doubled
    // commas.
    if (*p < '1' || *p > '9') {
      chosen_ = -1;
      return false;
    }
    uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (++digits > 10) {
        chosen_ = -1;
        return false;
      }
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    parsed.insert(static_cast<int>(value));
    if (*p == ',') {
      ++p;
    } else if (*p != '\0') {
      chosen_ = -1;
      return false;
    }
  }
  chosen_ = -1;
  for (int version : parsed) {
    if (versions.count(version) != 0) {
      chosen_ = version;
      break;
    }
  }
  return true;
}
