// Network trace payloads are read back from log files.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "voice/engine/event_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  bitbuf bits;
  bitbuf_init(&bits, bytes.data(), 0);
  bits.data = bytes.data();
  // Fill equals capacity so that the whole payload counts as readable bits: a 3-byte input leaves
  // 16.
  bits.capacity = bits.fill = static_cast<uint32_t>(bytes.size() * 8);
  // The first byte's low bit selects 15 or 5, so one corpus reaches both decoder settings.
  event_decoder decoder{data[0] & 1 ? 15 : 5, {}};
  event_record record;
  uint32_t code;
  while (event_bitbuf_suggest(&bits, &decoder, &record, &code, nullptr) == 0) {
  }
  return 0;
}
