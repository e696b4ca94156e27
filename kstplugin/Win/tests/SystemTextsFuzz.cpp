// The texts the system queries read from the machine: resolver configuration, the wireless
// table and camera device paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> servers;
  parseResolverNameServers(text, servers);
  const WlanSignal signal = parseWirelessTable(text);
  if (signal.quality < 0 || signal.quality > 100) __builtin_trap();
  (void)parseUsbVidPid(std::string(text));
  return 0;
}
