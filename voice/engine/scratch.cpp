/*
 * Hands out temporary memory from one block by moving a top pointer. A push stores the previous
 * mark's offset in the arena itself, which chains the marks, and a pop drops everything taken
 * since the latest push. Pushes and pops must therefore pair up in stack order.
 */
#include "voice/engine/scratch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Rounded to 16 so that base keeps the 16-byte alignment of the memory.
constexpr size_t kRecordBytes = (sizeof(cdsp_scratch) + 15) / 16 * 16;
constexpr uint32_t kMarkBytes = 4;

uint32_t InUse(const cdsp_scratch* arena) { return static_cast<uint32_t>(arena->top - arena->base); }

void Layout(void* memory, uint32_t size) {
  auto* arena = static_cast<cdsp_scratch*>(memory);
  arena->base = static_cast<uint8_t*>(memory) + kRecordBytes;
  arena->capacity = size;
  arena->top = arena->base;
  arena->mark = arena->base;
  arena->peak = 0;
  arena->unplaced_marks = 0;
  // Cleared only here; later blocks hold whatever earlier users left.
  std::memset(arena->base, 0, size);
}

}  // namespace

int cdsp_scratch_create(cdsp_scratch** out, const uint32_t* size) {
  *out = nullptr;
  void* memory = std::malloc(kRecordBytes + *size);
  if (!memory) return -1;
  Layout(memory, *size);
  *out = static_cast<cdsp_scratch*>(memory);
  return 0;
}

int cdsp_scratch_init(size_t* size_out, void* memory, uint32_t size) {
  if (memory) Layout(memory, size);
  if (size_out) *size_out = kRecordBytes + size;
  return 0;
}

void cdsp_scratch_destroy(cdsp_scratch** handle) {
  if (!handle || !*handle) return;
  std::free(*handle);
  *handle = nullptr;
}

void cdsp_scratch_push(cdsp_scratch* arena) {
  // A full arena has no room for the mark; count it so that its pop still pairs up.
  if (arena->capacity - InUse(arena) < kMarkBytes) {
    ++arena->unplaced_marks;
    arena->peak = arena->capacity;
    return;
  }
  // The slot keeps the previous mark as an offset from base.
  const uint32_t previous = static_cast<uint32_t>(arena->mark - arena->base);
  std::memcpy(arena->top, &previous, kMarkBytes);
  arena->mark = arena->top;
  arena->top += kMarkBytes;
  if (InUse(arena) > arena->peak) arena->peak = InUse(arena);
}

// Blocks have no alignment, since they may follow a 4-byte mark. The 64-bit sum keeps a huge n
// from wrapping past the check.
void* cdsp_scratch_alloc(cdsp_scratch* arena, uint32_t n) {
  if (uint64_t{InUse(arena)} + n > arena->capacity) {
    arena->peak = arena->capacity;
    return nullptr;
  }
  uint8_t* block = arena->top;
  arena->top += n;
  if (InUse(arena) > arena->peak) arena->peak = InUse(arena);
  return block;
}

void cdsp_scratch_pop(cdsp_scratch* arena) {
  // Uncounted marks are always the innermost: once a push fails, nothing frees room before its
  // pop.
  if (arena->unplaced_marks) {
    --arena->unplaced_marks;
    return;
  }
  // Without a mark this empties the arena, as mark is then base.
  arena->top = arena->mark;
  if (arena->mark != arena->base) {
    uint32_t previous;
    std::memcpy(&previous, arena->mark, kMarkBytes);
    arena->mark = arena->base + previous;
  }
}

uint32_t cdsp_scratch_peak(const cdsp_scratch* arena) { return arena->peak; }

float* cdsp_scratch_floats(cdsp_scratch* arena, uint32_t count, float* fallback) {
  // The limit keeps count * 4 + 15 within 32 bits; the 15 bytes pay for the rounding.
  if (!arena || count > (UINT32_MAX - 15) / sizeof(float)) return fallback;
  void* taken = cdsp_scratch_alloc(arena, count * static_cast<uint32_t>(sizeof(float)) + 15);
  if (!taken) return fallback;
  return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(taken) + 15) & ~uintptr_t{15});
}
