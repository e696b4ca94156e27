// Input: a metadata map in its wire form. A map that reads must print, and write to bytes
// that read back to the same text.
#include <cstddef>
#include <cstdint>

#include "voice/client/MetaData.h"

namespace {
class Buffer : public Packet::Packet {
 public:
  Buffer(const uint8_t* data, size_t size) { Receive(data, size); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Buffer in(data, size);
  OVCLPrivate::MetaData map;
  try {
    map.read(in);
  } catch (const Packet::Exception&) {
    return 0;
  }
  std::string text = map.toString({});
  Buffer out(nullptr, 0);
  map.write(out);
  Buffer back(out.GetBuffer().data(), out.GetBuffer().size());
  OVCLPrivate::MetaData again;
  again.read(back);
  if (again.toString({}) != text) __builtin_trap();
  return 0;
}
