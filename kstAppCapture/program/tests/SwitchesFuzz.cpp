// The capture program's switches from arbitrary words (one per line).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kstAppCapture/program/AppCaptureArgs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Starts with one empty word so that words.back() is valid before any newline: empty input gives
  // one empty word, "a\n" gives "a" and an empty one.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n')
      words.emplace_back();
    else
      words.back() += static_cast<char>(data[i]);
  }
  const auto args = kst::appcapture::parseAppCaptureArgs(words);
  kst::appcapture::hasRequiredArgs(args);
  return 0;
}
