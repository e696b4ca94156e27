// The scratch arena: a fixed block from which per-block processing takes temporaries as a
// stack, so that nothing allocates from the heap while audio runs. A step pushes a mark,
// takes what it needs and pops the mark on every way out.
#pragma once

#include <cstddef>
#include <cstdint>

struct cdsp_scratch {
  uint8_t* base;      // the memory, directly behind the record
  uint32_t capacity;  // bytes
  uint8_t* top;       // next free byte
  uint8_t* mark;      // where the most recent mark is stored; base when none
  uint32_t peak;      // most bytes ever in use; capacity once a request failed
  uint32_t unplaced_marks;  // pushes that found no room for their 4-byte mark
};

// 0, or -1 when the allocation fails.
int cdsp_scratch_create(cdsp_scratch** out, const uint32_t* size);
// Lays the arena out in the caller's memory (when given); reports size + the record.
int cdsp_scratch_init(size_t* size_out, void* memory, uint32_t size);
void cdsp_scratch_destroy(cdsp_scratch** handle);
void cdsp_scratch_push(cdsp_scratch* arena);
// n bytes, or null (and peak = capacity) when they do not fit.
void* cdsp_scratch_alloc(cdsp_scratch* arena, uint32_t n);
void cdsp_scratch_pop(cdsp_scratch* arena);
// count floats on 16 bytes from the arena, or fallback when there is no arena or no room.
float* cdsp_scratch_floats(cdsp_scratch* arena, uint32_t count, float* fallback);
uint32_t cdsp_scratch_peak(const cdsp_scratch* arena);

// Push on construction, pop on every way out.
class cdsp_scratch_frame {
 public:
  explicit cdsp_scratch_frame(cdsp_scratch* arena) : arena_(arena) {
    if (arena_) cdsp_scratch_push(arena_);
  }
  ~cdsp_scratch_frame() {
    if (arena_) cdsp_scratch_pop(arena_);
  }
  cdsp_scratch_frame(const cdsp_scratch_frame&) = delete;
  cdsp_scratch_frame& operator=(const cdsp_scratch_frame&) = delete;

 private:
  cdsp_scratch* arena_;
};
