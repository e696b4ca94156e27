// Input: any bytes, read as a bit stream by both readers with widths taken from the same
// bytes. Both must agree field by field (each pads past the end with zeros) and never read
// outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "voice/engine/bit_cursor.h"
#include "voice/engine/bit_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  // An exact-size copy, so that a read past the end is caught.
  auto bytes = std::make_unique<uint8_t[]>(size);
  std::memcpy(bytes.get(), data, size);

  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, static_cast<uint32_t>(size), bytes.get());
  BitCursor cursor;
  bits_setup(&cursor, bytes.get(), static_cast<int32_t>(size * 8));
  BitCursor bounded = cursor;
  bool bounded_in_step = true;  // until its first refusal

  for (size_t i = 0;; ++i) {
    const int n = 1 + data[i % size] % 32;
    uint32_t own = 0;
    const bool more = cdsp_bit_reader_read(&reader, &own, static_cast<uint32_t>(n)) == 0;
    if (!more) {
      if (cursor.bits_left > 0) __builtin_trap();
      break;
    }
    const uint32_t peeked = bits_peek_safe(&cursor, n);
    const uint32_t safe = bits_read_safe(&cursor, n);
    if (safe != own || peeked != safe) __builtin_trap();

    if (!bounded_in_step) continue;
    uint32_t value = 0;
    if (bits_try_read(&bounded, n, &value) == 0) {
      if (value != own) __builtin_trap();
    } else {
      if (bounded.bits_left >= n) __builtin_trap();
      bounded_in_step = false;
    }
  }
  if (cdsp_bit_reader_left(&reader) != 0) __builtin_trap();
  cdsp_bit_reader_rewind(&reader, data[0]);
  cdsp_bit_reader_align(&reader);
  return 0;
}
