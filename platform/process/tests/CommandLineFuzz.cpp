// Any text splits without harm, and no word is longer than the line it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/process/Processes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kst::platform;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (const auto& word : splitCommandLine(line)) total += word.size();
  if (total > size) std::abort();
  total = 0;
  for (const auto& word : splitArguments(line)) total += word.size();
  if (total > size) std::abort();
  return 0;
}
