// Hardware ids and interface paths as a device driver reports them, and the model key and entry
// ids built from what they give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "talk/media/devices/audiodevconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int formFactor = data[0] % 12;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string vendor, product, deviceClass;
  ParseHardwareIdWithHdmi(text, formFactor, vendor, product, deviceClass);
  if (vendor.size() > 4 || product.size() > 4 || deviceClass.size() > text.size() + 4) __builtin_trap();
  const std::string key = audioDeviceConfigKey(data[0] & 1, deviceClass, vendor, product, data[0] & 2);
  if (audioDeviceConfigLookupForms(data[0] & 1, deviceClass, vendor, key).size() != 8) __builtin_trap();
  deviceClass.clear();
  ParseHardwareIdVendorProduct(text, vendor, product, deviceClass);
  if (vendor.size() > 4 || product.size() > 4 || deviceClass.size() > text.size()) __builtin_trap();
  audioDeviceConfigKey(2, deviceClass, vendor, product, true);
  return 0;
}
