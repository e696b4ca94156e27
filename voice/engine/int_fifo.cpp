/*
 * Copies frames into and out of one zeroed allocation, with the positions as the only state that
 * writer and reader share. A write or read takes the lock to size its block and find its slot,
 * copies unlocked in at most two runs, then locks again to move its own position. Frames therefore
 * count as held only after they are stored, and as free only after they are copied out. The slot
 * and advance calls expose the same positions without copying.
 */
#include "voice/engine/int_fifo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "voice/engine/result.h"

namespace {

// Equal positions mean empty and a distance of C means full. With C = 4 and span 8, read 6 and
// write 1 hold 1 + 8 - 6 = 3 frames.
uint32_t Held(const int_fifo* f) {
  return f->write_pos >= f->read_pos ? f->write_pos - f->read_pos : f->write_pos + f->span - f->read_pos;
}

// Positions stay below 2C, so one subtraction is enough: with C = 4, position 6 is slot 2.
uint32_t Slot(const int_fifo* f, uint32_t pos) { return pos >= f->capacity ? pos - f->capacity : pos; }

// The sum is taken in 64 bits because pos + n may pass the 32-bit range before the modulo.
uint32_t Advance(const int_fifo* f, uint32_t pos, uint32_t n) {
  const uint64_t next = (uint64_t{pos} + n) % f->span;
  return static_cast<uint32_t>(next);
}

uint8_t* Item(const int_fifo* f, uint32_t channel, uint32_t slot) {
  return f->store + (size_t{channel} * f->capacity + slot) * f->item_size;
}

}  // namespace

int int_fifo_create(int_fifo** out, const int_fifo_config* config) {
  *out = nullptr;
  if (config->capacity == 0 || config->channels == 0 || config->item_size == 0) return CDSP_ERR_UNSUPPORTED;
  // span is twice the capacity and has to fit 32 bits.
  if (config->capacity > UINT32_MAX / 2) return CDSP_ERR_UNSUPPORTED;
  const uint64_t bytes = uint64_t{config->capacity} * config->channels * config->item_size;
  if (bytes > SIZE_MAX / 2) return CDSP_ERR_NO_MEMORY;
  auto* fifo = new (std::nothrow) int_fifo{};
  if (!fifo) return CDSP_ERR_NO_MEMORY;
  fifo->store = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(bytes), 1));
  if (!fifo->store) {
    delete fifo;
    return CDSP_ERR_NO_MEMORY;
  }
  fifo->capacity = config->capacity;
  fifo->channels = config->channels;
  fifo->item_size = config->item_size;
  fifo->span = 2 * config->capacity;
  *out = fifo;
  return CDSP_OK;
}

void int_fifo_destroy(int_fifo** fifo) {
  if (!*fifo) return;
  std::free((*fifo)->store);
  delete *fifo;
  *fifo = nullptr;
}

// Only the positions go back; the items stay in the store. A copy still running would advance from
// 0 afterwards, so both sides must be idle.
void int_fifo_reset(int_fifo* fifo) {
  std::lock_guard guard(fifo->lock);
  fifo->read_pos = fifo->write_pos = 0;
}

uint32_t int_fifo_write(int_fifo* fifo, const void* const* channel_ptrs, uint32_t frames, uint32_t channels) {
  if (!fifo || !channel_ptrs) return 0;
  uint32_t n, w;
  {
    std::lock_guard guard(fifo->lock);
    n = std::min(fifo->capacity - Held(fifo), frames);
    w = Slot(fifo, fifo->write_pos);
  }
  if (n == 0) return 0;
  // The run up to the end of the store; the rest wraps to slot 0. With C = 4, slot 3 and n = 3,
  // one frame goes to slot 3 and two to slots 0 and 1.
  const uint32_t first = std::min(n, fifo->capacity - w);
  const size_t s = fifo->item_size;
  for (uint32_t k = 0; k < fifo->channels; ++k) {
    const auto* source = k < channels ? static_cast<const uint8_t*>(channel_ptrs[k]) : nullptr;
    if (source) {
      std::memcpy(Item(fifo, k, w), source, first * s);
      std::memcpy(Item(fifo, k, 0), source + first * s, (n - first) * s);
    } else {
      std::memset(Item(fifo, k, w), 0, first * s);
      std::memset(Item(fifo, k, 0), 0, (n - first) * s);
    }
  }
  // The position moves only after the copy; moving it earlier would let the reader take frames not
  // yet stored.
  std::lock_guard guard(fifo->lock);
  fifo->write_pos = Advance(fifo, fifo->write_pos, n);
  return n;
}

uint32_t int_fifo_read(int_fifo* fifo, void* const* channel_ptrs, uint32_t frames, uint32_t channels) {
  if (!fifo || !channel_ptrs) return 0;
  uint32_t n, r;
  {
    std::lock_guard guard(fifo->lock);
    n = std::min(Held(fifo), frames);
    r = Slot(fifo, fifo->read_pos);
  }
  if (n == 0) return 0;
  const uint32_t first = std::min(n, fifo->capacity - r);
  const size_t s = fifo->item_size;
  // A null target skips its channel, yet the frames are consumed for all channels.
  for (uint32_t k = 0; k < std::min(channels, fifo->channels); ++k) {
    auto* target = static_cast<uint8_t*>(channel_ptrs[k]);
    if (!target) continue;
    std::memcpy(target, Item(fifo, k, r), first * s);
    std::memcpy(target + first * s, Item(fifo, k, 0), (n - first) * s);
  }
  std::lock_guard guard(fifo->lock);
  fifo->read_pos = Advance(fifo, fifo->read_pos, n);
  return n;
}

uint32_t int_fifo_skip(int_fifo* fifo, uint32_t frames) {
  std::lock_guard guard(fifo->lock);
  const uint32_t n = std::min(Held(fifo), frames);
  fifo->read_pos = Advance(fifo, fifo->read_pos, n);
  return n;
}

uint32_t int_fifo_available(int_fifo* fifo) {
  std::lock_guard guard(fifo->lock);
  return Held(fifo);
}

uint32_t int_fifo_free(int_fifo* fifo) {
  std::lock_guard guard(fifo->lock);
  return fifo->capacity - Held(fifo);
}

// Nothing is clamped here: a caller must stay within int_fifo_free, or the held count would exceed
// the capacity.
void int_fifo_advance_write(int_fifo* fifo, uint32_t frames) {
  std::lock_guard guard(fifo->lock);
  fifo->write_pos = Advance(fifo, fifo->write_pos, frames);
}

void int_fifo_advance_read(int_fifo* fifo, uint32_t frames) {
  std::lock_guard guard(fifo->lock);
  fifo->read_pos = Advance(fifo, fifo->read_pos, frames);
}

uint32_t int_fifo_write_slot(int_fifo* fifo) {
  std::lock_guard guard(fifo->lock);
  return Slot(fifo, fifo->write_pos);
}

uint32_t int_fifo_read_slot(int_fifo* fifo) {
  std::lock_guard guard(fifo->lock);
  return Slot(fifo, fifo->read_pos);
}
