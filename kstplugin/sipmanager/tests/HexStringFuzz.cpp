// Device identifiers as text (the driver field of a device's information) into library ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kstplugin/sipmanager/ostrel_voe_dev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::uint8_t id[24];
  if (!ostrel::hex_string_to_byte_stream(text, id)) {
    for (std::uint8_t b : id)
      if (b != 0) std::abort();  // a refused text leaves nothing behind
    return 0;
  }
  // What was read writes back to the same digits.
  char again[49];
  if (!ostrel::byte_stream_to_hex_string(id, again, sizeof again)) std::abort();
  if (strncasecmp(again, text.c_str(), text.size()) != 0) std::abort();
  return 0;
}
