// Any bytes as the page's configuration XML: parsing must never crash or read out of bounds.
#include <cstddef>
#include <cstdint>

#include "talk/base/config_handler.h"
#include "talk/base/logsecrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConfigHandler pool("/nonexistent/config.xml");
  pool.parseConfigXML(reinterpret_cast<const char*>(data), size);
  (void)talk_base::MaskLogSecrets({reinterpret_cast<const char*>(data), size});
  return 0;
}
