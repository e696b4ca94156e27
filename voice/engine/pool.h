// The slot pool: a fixed array of slots, each with its own list lock, in which the engine's
// conferences and lanes live. A slot's index is the id callers see. Per-block calls hold a
// read hold on their slot; emptying a slot takes its write side, so it waits for them.
// Nothing is allocated after creation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/rwlock.h"

struct cdsp_pool_slot {
  int32_t in_use;  // written under the slot's write side
  void* element;   // this slot's element in the storage
  cdsp_rwlock lock;
};

struct cdsp_pool {
  uint32_t slot_count;
  uint32_t element_size;  // bytes
  cdsp_pool_slot* slots;
  uint8_t* storage;
};

// Two-pass layout: with null memory only the size of the single allocation is reported.
int cdsp_pool_layout(void* memory, size_t* size, uint32_t slot_count, uint32_t element_size);
// 0, or -1 when memory ran out.
int cdsp_pool_create(cdsp_pool** pool, uint32_t slot_count, uint32_t element_size);
void cdsp_pool_destroy(cdsp_pool* pool);
// Copies the element into the lowest empty slot: 0 and its index, or -3 when none is empty.
int cdsp_pool_insert(cdsp_pool* pool, const void* element, int32_t* index);
// Empties a slot once every hold on it is given back: 0 and the element copied out, or -2
// for an index out of range or an empty slot.
int cdsp_pool_remove(cdsp_pool* pool, int32_t index, void* element);
// The slot's element with a read hold on the slot, or null (nothing held) for an index out
// of range, an empty slot or, when not blocking, a slot that is busy.
void* cdsp_pool_acquire(cdsp_pool* pool, int32_t index, bool blocking);
// Gives back one hold taken by cdsp_pool_acquire on this thread.
void cdsp_pool_release(cdsp_pool* pool, int32_t index);
uint32_t cdsp_pool_count(cdsp_pool* pool);

// Holds an element of the pool for a scope.
template <class Element>
class cdsp_pool_hold {
 public:
  cdsp_pool_hold(cdsp_pool* pool, int32_t index)
      : pool_(pool), index_(index), element_(static_cast<Element*>(cdsp_pool_acquire(pool, index, true))) {}
  ~cdsp_pool_hold() {
    if (element_) cdsp_pool_release(pool_, index_);
  }
  cdsp_pool_hold(const cdsp_pool_hold&) = delete;
  cdsp_pool_hold& operator=(const cdsp_pool_hold&) = delete;
  Element* get() const { return element_; }
  explicit operator bool() const { return element_ != nullptr; }

 private:
  cdsp_pool* pool_;
  int32_t index_;
  Element* element_;
};
