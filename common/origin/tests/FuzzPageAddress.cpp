// Page addresses come from the page: the origin test must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OriginGate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string address(reinterpret_cast<const char*>(data), size);
  volatile bool allowed = KST::isAllowedOrigin(address, {"kestrin.com", "kestrin.net"});
  volatile size_t hostLength = KST::hostOfAddress(address).size();
  (void)allowed;
  (void)hostLength;
  return 0;
}
