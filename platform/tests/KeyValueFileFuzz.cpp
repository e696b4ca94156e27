// Any bytes parse without harm, and what was parsed survives a format and parse round trip.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/KeyValueFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kst::platform;
  auto first = parseKeyValueFile(std::string_view(reinterpret_cast<const char*>(data), size));
  auto second = parseKeyValueFile(formatKeyValueFile(first.values));
  if (second.badLines != 0 || second.values != first.values) std::abort();
  return 0;
}
