// The network monitor's reader of routing-socket link messages on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "marrow/devices/NetworkMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool done = false;
  kst_loft::parseLinkMessages(data, size, &done);
  return 0;
}
