// Input: trace payload bits from a state dump. Events are read and decoded until the bits
// run out or an unknown type stops the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "voice/engine/jbuf_trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto bytes = std::make_unique<uint8_t[]>(size + 1);
  bitbuf b;
  bitbuf_init(&b, bytes.get(), uint32_t(size));
  if (size > 0) std::memcpy(bytes.get(), data, size);
  b.fill = b.capacity;
  JbufTraceState state{};
  state.seq_mask = 1023;
  JbufTraceRecord record;
  uint32_t stale = 0;
  while (jbuf_trace_read_decode_update(&b, &state, state.seq_mask, &record, &stale) == 0) {
  }
  return 0;
}
