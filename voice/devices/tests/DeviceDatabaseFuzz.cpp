// Input: a device database image. It is parsed as given, then again with its digest sealed
// afresh so that the checks behind the digest and the engine's payload reader are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "voice/common/Md5.h"
#include "voice/devices/DeviceDatabase.h"
#include "voice/engine/device_db.h"

namespace {
void parse(const uint8_t* data, size_t size) {
  try {
    auto db = OVCL::DeviceDatabase::Parse(data, size);
    if (db->major != 3 || db->minor < 9 || db->payload.size() + 36 != size) __builtin_trap();
    cdsp_device_key key = {};
    key.name = "usb";
    key.interface = 1;
    key.mode = 1;
    cdsp_input_device_info* in = nullptr;
    cdsp_get_input_device_info(&key, &in, db->payload.data());
    cdsp_free_input_device_info(&in);
    cdsp_output_device_info* out = nullptr;
    cdsp_get_output_device_info(&key, &out, db->payload.data());
    cdsp_free_output_device_info(&out);
  } catch (const OVCL::DeviceDatabase::Exception& e) {
    if (e.code != 31 && e.code != 32) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parse(data, size);
  if (size > 16) {
    std::vector<uint8_t> sealed(data, data + size);
    OVC::Md5 md5;
    auto digest = md5.Digest({sealed.data(), size - 16});
    std::copy(digest.begin(), digest.end(), sealed.end() - 16);
    parse(sealed.data(), sealed.size());
  }
  return 0;
}
