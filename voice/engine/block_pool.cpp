/*
 * Hands out equal-sized blocks from one piece of memory that holds the pool record, the blocks and
 * a bitmap, in that order. Creation is called once without memory to learn the size and once more
 * to lay the pool out; block_pool_new does both on the heap. Taking and returning a block change
 * the bitmap under the lock, while the address checks read only fields fixed at creation and so
 * run outside it.
 */
#include "voice/engine/block_pool.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "voice/engine/result.h"

namespace {

constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool ValidConfig(const block_pool_config& config) {
  const uint32_t a = config.alignment;
  // a & (a - 1) is 0 only for a power of two: 4 & 3 is 0, but 6 & 5 is 4.
  return a != 0 && a <= 8 && (a & (a - 1)) == 0 && config.element_size != 0;
}

bool Holds(const block_pool* pool, const void* pointer, uint32_t* index) {
  const auto* p = static_cast<const uint8_t*>(pointer);
  // An address anywhere inside a block counts: with 16-byte blocks, offset 20 belongs to block 1.
  // The upper bound keeps the bitmap out.
  if (p < pool->first || p >= pool->first + size_t{pool->count} * pool->rounded_size) return false;
  *index = static_cast<uint32_t>((p - pool->first) / pool->rounded_size);
  return true;
}

}  // namespace

int block_pool_create(void* memory, size_t* size, const block_pool_config* config) {
  if (!ValidConfig(*config)) {
    if (size) *size = 0;
    return CDSP_ERR_UNSUPPORTED;
  }
  const uint32_t rounded = static_cast<uint32_t>(AlignUp(config->element_size, config->alignment));
  const size_t blocks = size_t{config->count} * rounded;
  const size_t bitmap = (size_t{config->count} + 7) / 8;
  // The extra alignment bytes cover what rounding up the end of the record may skip.
  if (size) *size = sizeof(block_pool) + config->alignment + blocks + bitmap;
  if (!memory) return CDSP_OK;

  auto* pool = new (memory) block_pool{};
  const auto head_end = reinterpret_cast<uintptr_t>(memory) + sizeof(block_pool);
  pool->first = reinterpret_cast<uint8_t*>(AlignUp(head_end, config->alignment));
  pool->bitmap = pool->first + blocks;
  pool->rounded_size = rounded;
  pool->count = config->count;
  // The bitmap follows the blocks directly, so one call clears both and marks every block free.
  std::memset(pool->first, 0, blocks + bitmap);
  return CDSP_OK;
}

int block_pool_new(block_pool** out, const block_pool_config* config) {
  *out = nullptr;
  size_t size = 0;
  const int result = block_pool_create(nullptr, &size, config);
  if (result != CDSP_OK) return result;
  void* memory = std::malloc(size);
  if (!memory) return CDSP_ERR_CREATE;
  // This cannot fail, because the size pass has already accepted the same configuration.
  block_pool_create(memory, nullptr, config);
  *out = static_cast<block_pool*>(memory);
  return CDSP_OK;
}

void block_pool_destroy(block_pool** pool) {
  if (!pool || !*pool) return;
  (*pool)->~block_pool();
  // The record was built by placement new in malloc memory, so its destructor is called by hand
  // and the memory goes to free, not delete.
  std::free(*pool);
  *pool = nullptr;
}

// A block taken again still holds what its last user left, as only creation clears the blocks.
void* block_pool_alloc(block_pool* pool) {
  std::lock_guard<cdsp::CriticalSection> hold(pool->lock);
  for (uint32_t byte = 0; byte < (pool->count + 7) / 8; ++byte) {
    if (pool->bitmap[byte] == 0xFF) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      const uint32_t index = byte * 8 + bit;
      // The last bitmap byte may have spare bits that stay 0: with 10 blocks, index 10 would look
      // free and has to end the search.
      if (index >= pool->count) return nullptr;
      if (!(pool->bitmap[byte] & (1u << bit))) {
        pool->bitmap[byte] = static_cast<uint8_t>(pool->bitmap[byte] | (1u << bit));
        return pool->first + size_t{index} * pool->rounded_size;
      }
    }
  }
  return nullptr;
}

void block_pool_free(block_pool* pool, const void* block) {
  uint32_t index = 0;
  if (!Holds(pool, block, &index)) return;
  std::lock_guard<cdsp::CriticalSection> hold(pool->lock);
  // The bit does not record who took the block, so only its current holder may return it, and only
  // once.
  pool->bitmap[index / 8] = static_cast<uint8_t>(pool->bitmap[index / 8] & ~(1u << (index % 8)));
}

uint32_t block_pool_index(const block_pool* pool, const void* pointer) {
  uint32_t index = 0;
  // Block 0 gives 0 as well, so the result alone does not show whether the pointer was in the
  // pool.
  return Holds(pool, pointer, &index) ? index : 0;
}
