/*
 * Converts raw bytes to hexadecimal text, and strings between UTF-16 and UTF-8. Both conversions
 * handle one code point at a time and keep no state between calls. Bad input does not stop them:
 * it is replaced in the output and the loop goes on, so callers get no failure signal.
 */
#include "Filum/Util/SystemHelpers.h"

namespace Filum::Util {

std::string HexBytes(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

// Unpaired surrogates become U+FFFD, as the platform's conversion does.
std::string WideToUtf8(const std::u16string& wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Malformed sequences become U+FFFD, one per offending byte.
std::u16string Utf8ToWide(const std::string& narrow) {
  std::u16string out;
  out.reserve(narrow.size());
  const auto* s = reinterpret_cast<const uint8_t*>(narrow.data());
  size_t n = narrow.size();
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    // The lead byte's high bits give the number of continuation bytes; 9 marks a byte that cannot
    // start a sequence, and ok then keeps it from indexing kMin.
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    bool ok = extra != 9;
    uint32_t value = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      value = (value << 6) | (s[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach.
    if (ok && (value < kMin[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) ok = false;
    if (!ok) {
      out += u'\xFFFD';
      // Only one byte is skipped, so a valid character after a broken start survives: E2 41 gives
      // U+FFFD and then 'A'.
      ++i;
      continue;
    }
    if (value >= 0x10000) {
      value -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (value >> 10));
      out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
      out += static_cast<char16_t>(value);
    }
    i += extra + 1;
  }
  return out;
}

}  // namespace Filum::Util
