/*
 * Splits text, changes its case, converts bytes to and from hexadecimal, takes the last part of a
 * path and compares version strings. HexEncode and HexDump share AppendHexByte, and their decoders
 * share HexDigitValue, which signals a bad digit with -1. The decoders answer malformed input with
 * an empty string, the same result as for empty input.
 */
#include "Filum/Util/TextHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kDigitsLower[] = "0123456789abcdef";
const char kDigitsUpper[] = "0123456789ABCDEF";
constexpr size_t kDumpBytesPerLine = 10;

void AppendHexByte(std::string& out, uint8_t byte, bool upperCase) {
  const char* digits = upperCase ? kDigitsUpper : kDigitsLower;
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

}  // namespace

// Yields one piece more than there are separators, empty ones included: "a..b" split at '.' gives
// "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t found; (found = text.find(separator, start)) != std::string::npos; start = found + 1)
    pieces.push_back(text.substr(start, found - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string ToLower(const std::string& text) {
  std::string out(text);
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(const std::string& bytes, bool upperCase) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) AppendHexByte(out, static_cast<uint8_t>(b), upperCase);
  return out;
}

std::string HexDecode(const std::string& text) {
  if (text.size() % 2 != 0) return {};
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return {};
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Bytes 41 42 come out as "41 42 : AB" and a newline; a short last line is not padded.
std::string HexDump(const std::string& bytes, bool upperCase) {
  std::string out;
  for (size_t line = 0; line < bytes.size(); line += kDumpBytesPerLine) {
    size_t end = std::min(bytes.size(), line + kDumpBytesPerLine);
    for (size_t i = line; i < end; ++i) {
      if (i != line) out += ' ';
      AppendHexByte(out, static_cast<uint8_t>(bytes[i]), upperCase);
    }
    out += " : ";
    for (size_t i = line; i < end; ++i) {
      auto b = static_cast<uint8_t>(bytes[i]);
      out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    out += '\n';
  }
  return out;
}

std::string HexDumpDecode(const std::string& text) {
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (i + 1 >= n) return {};
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return {};
    out += static_cast<char>(high * 16 + low);
    i += 2;
    if (i == n) break;
    if (text[i] != ' ') return {};
    ++i;
    // A colon after the space ends the hex part; what follows on the line repeats the same bytes
    // as characters, so it is skipped together with the line break.
    if (i < n && text[i] == ':') {
      while (i < n && text[i] != '\n') ++i;
      while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
    }
  }
  return out;
}

// Apart from the fixed answers, the result points into path or, after a trailing slash, into a
// per-thread buffer that the next such call on this thread overwrites: "/a/b/" gives "b".
const char* BaseName(const char* path) {
  thread_local char copy[kBaseNameBufferSize];
  if (path == nullptr || *path == '\0') return ".";
  if (std::strcmp(path, ".") == 0 || std::strcmp(path, "..") == 0 || std::strcmp(path, "/") == 0) return path;
  size_t length = std::strlen(path);
  const char* text = path;
  if (path[length - 1] == '/') {
    // length - 1 characters plus the terminator take exactly length bytes, so length may equal the
    // buffer size.
    if (length > sizeof copy) {
      SetThreadError(kErrorInvalidParameter);
      return "";
    }
    std::memcpy(copy, path, length - 1);
    copy[length - 1] = '\0';
    text = copy;
  }
  const char* last = std::strrchr(text, '/');
  return last != nullptr ? last + 1 : text;
}

bool VersionMatches(const std::string& a, const std::string& b) {
  std::vector<std::string> fieldsA = Split(a, '.');
  std::vector<std::string> fieldsB = Split(b, '.');
  if (fieldsA.size() < 4 || fieldsB.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if (fieldsA[i] != fieldsB[i]) return false;
  return true;
}

bool IsCompatibleVersion(const std::string& version) { return VersionMatches(version, GetBuildVersion()); }

}  // namespace Filum::Util
