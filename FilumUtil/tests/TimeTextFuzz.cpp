// Input: a format, a NUL byte, then the text to parse with it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Filum/Util/Log.h"
#include "Filum/Util/Time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string format = input.substr(0, split);
  std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
  text = text.c_str();  // the parsers read NUL-terminated text

  Filum::Util::TimeFields fields;
  int32_t consumed = Filum::Util::ParseTimeFields(text.c_str(), format.c_str(), &fields);
  if (consumed > static_cast<int32_t>(text.size())) __builtin_trap();
  std::tm tm{};
  Filum::Util::ParseTime(text.c_str(), format.c_str(), &tm);
  if (format.size() < 256) Filum::Util::FormatTime(format, fields);
  Filum::Util::ParseLogLevelMask(text);
  return 0;
}
