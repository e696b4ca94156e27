/*
 * Packs a pool into a single memory block: the header, the element bytes, then the slot table that
 * points back into them. Insert and remove change a slot under its write side. A successful
 * acquire returns with the read side still held, and release gives it back, so an element stays in
 * place in between. There is no pool-wide lock, so a scan over the slots sees them one after
 * another, not at one instant.
 */
#include "voice/engine/pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Rounds by division, so the alignment need not be a power of two: 13 at alignment 8 gives 20 / 8
// * 8 = 16.
constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool InRange(const cdsp_pool* pool, int32_t index) {
  return index >= 0 && static_cast<uint32_t>(index) < pool->slot_count;
}

}  // namespace

int cdsp_pool_layout(void* memory, size_t* size, uint32_t slot_count, uint32_t element_size) {
  const size_t storage_at = AlignUp(sizeof(cdsp_pool), alignof(std::max_align_t));
  const size_t storage_bytes = AlignUp(size_t{slot_count} * element_size, 4);
  const size_t slots_at = AlignUp(storage_at + storage_bytes, alignof(cdsp_pool_slot));
  const size_t total = slots_at + size_t{slot_count} * sizeof(cdsp_pool_slot);
  if (size) *size = total;
  if (!memory) return 0;

  auto* bytes = static_cast<uint8_t*>(memory);
  auto* pool = new (bytes) cdsp_pool{slot_count, element_size, nullptr, bytes + storage_at};
  std::memset(pool->storage, 0, storage_bytes);
  pool->slots = reinterpret_cast<cdsp_pool_slot*>(bytes + slots_at);
  for (uint32_t i = 0; i < slot_count; ++i) {
    // Elements are packed without padding, so element_size must itself be a multiple of the
    // element type's alignment, as a sizeof is.
    auto* slot = new (&pool->slots[i]) cdsp_pool_slot{0, pool->storage + size_t{i} * element_size, {}};
    cdsp_rwlock_init(&slot->lock);
  }
  return 0;
}

int cdsp_pool_create(cdsp_pool** pool, uint32_t slot_count, uint32_t element_size) {
  *pool = nullptr;
  size_t size = 0;
  cdsp_pool_layout(nullptr, &size, slot_count, element_size);
  void* memory = std::malloc(size);
  if (!memory) return -1;
  cdsp_pool_layout(memory, nullptr, slot_count, element_size);
  *pool = static_cast<cdsp_pool*>(memory);
  return 0;
}

// Takes no slot lock, so every hold must be given back and no other pool call may be running.
void cdsp_pool_destroy(cdsp_pool* pool) {
  if (!pool) return;
  for (uint32_t i = 0; i < pool->slot_count; ++i) {
    cdsp_rwlock_destroy(&pool->slots[i].lock);
    pool->slots[i].~cdsp_pool_slot();
  }
  pool->~cdsp_pool();
  std::free(pool);
}

int cdsp_pool_insert(cdsp_pool* pool, const void* element, int32_t* index) {
  for (uint32_t i = 0; i < pool->slot_count; ++i) {
    cdsp_pool_slot& slot = pool->slots[i];
    // Peeking under the read side keeps the scan from waiting for the holders of occupied slots,
    // as the write side would.
    cdsp_rwlock_read(&slot.lock);
    const bool taken = slot.in_use != 0;
    cdsp_rwlock_read_done(&slot.lock);
    if (taken) continue;
    cdsp_rwlock_write(&slot.lock);
    // The slot was unlocked between the peek and the write side, so its state has to be tested
    // again.
    if (!slot.in_use) {
      slot.in_use = 1;
      std::memcpy(slot.element, element, pool->element_size);
      if (index) *index = static_cast<int32_t>(i);
      cdsp_rwlock_write_done(&slot.lock);
      return 0;
    }
    // Another thread filled it meanwhile.
    cdsp_rwlock_write_done(&slot.lock);
  }
  return -3;
}

int cdsp_pool_remove(cdsp_pool* pool, int32_t index, void* element) {
  if (!InRange(pool, index)) return -2;
  cdsp_pool_slot& slot = pool->slots[index];
  // Waits for outstanding holds, so a thread must release its own hold on this slot before
  // removing it.
  cdsp_rwlock_write(&slot.lock);
  if (!slot.in_use) {
    cdsp_rwlock_write_done(&slot.lock);
    return -2;
  }
  slot.in_use = 0;
  if (element) std::memcpy(element, slot.element, pool->element_size);
  std::memset(slot.element, 0, pool->element_size);
  cdsp_rwlock_write_done(&slot.lock);
  return 0;
}

void* cdsp_pool_acquire(cdsp_pool* pool, int32_t index, bool blocking) {
  if (!pool || !InRange(pool, index)) return nullptr;
  cdsp_pool_slot& slot = pool->slots[index];
  if (blocking) {
    cdsp_rwlock_read(&slot.lock);
  } else if (cdsp_rwlock_try_read(&slot.lock) != 0) {
    return nullptr;
  }
  // Returns with the read side held; remove needs the write side, so in_use and the element cannot
  // change until release.
  if (slot.in_use) return slot.element;
  cdsp_rwlock_read_done(&slot.lock);
  return nullptr;
}

void cdsp_pool_release(cdsp_pool* pool, int32_t index) {
  if (!pool || !InRange(pool, index)) return;
  // A slot cannot be emptied while held; a thread that holds nothing gives nothing back.
  cdsp_rwlock_read_done(&pool->slots[index].lock);
}

uint32_t cdsp_pool_count(cdsp_pool* pool) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < pool->slot_count; ++i) {
    cdsp_pool_slot& slot = pool->slots[i];
    cdsp_rwlock_read(&slot.lock);
    count += slot.in_use ? 1 : 0;
    cdsp_rwlock_read_done(&slot.lock);
  }
  return count;
}
