// Input: a device database payload from outside. The check must answer without reading past
// it, and a payload that passes must be looked up in both directions without harm.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "voice/engine/device_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bytes = std::make_unique<uint8_t[]>(size + 1);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  if (cdsp_verify_database(bytes.get(), size) != 0) return 0;
  const cdsp_device_key key{"d", "h", 1, 1151, 292, 0, "Linux", "6", 0, 0, 0, 0};
  cdsp_input_device_info* in = nullptr;
  cdsp_get_input_device_info(&key, &in, bytes.get());
  cdsp_free_input_device_info(&in);
  cdsp_output_device_info* out = nullptr;
  cdsp_get_output_device_info(&key, &out, bytes.get());
  cdsp_free_output_device_info(&out);
  return 0;
}
