// The text form and the compact binary form of socket addresses come from peers and
// configuration; both parsers must fail cleanly and round-trip what they accept.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Filum/Util/SocketAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Filum::Util::SocketAddress address;
  size_t used = address.Decode(input, 0);
  if (used > input.size()) __builtin_trap();
  if (used != 0) {
    std::string again;
    address.Encode(again, true, true);
    Filum::Util::SocketAddress back;
    if (back.Decode(again, 0) != again.size() || back != address) __builtin_trap();
  }
  if (size < 128 && input.find('\0') == std::string::npos) {
    Filum::Util::SocketAddress parsed;
    if (parsed.FromString(input)) parsed.ToString(true, true);
  }
  return 0;
}
