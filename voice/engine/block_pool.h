// Block pools: fixed-size aligned blocks handed out from one allocation, so that the
// outgoing packet stage and the output side take and return working memory on the audio
// threads without the heap. Taking and returning are guarded by the pool's lock; the blocks
// themselves are not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/critical_section.h"

struct block_pool_config {
  uint32_t element_size;  // bytes
  uint32_t count;
  uint32_t alignment;  // 1, 2, 4 or 8
};

struct block_pool {
  uint8_t* bitmap;  // bit i % 8 of byte i / 8 set while block i is taken; guarded by lock
  uint8_t* first;
  uint32_t rounded_size;  // element size rounded up to the alignment
  uint32_t count;
  cdsp::CriticalSection lock;
};

// Two-pass layout: with null memory only the size. -2 (size 0) for an alignment that is not
// a power of two up to 8, or an element size of 0.
int block_pool_create(void* memory, size_t* size, const block_pool_config* config);
// 0, -2 as above, or -1 when the allocation fails.
int block_pool_new(block_pool** out, const block_pool_config* config);
void block_pool_destroy(block_pool** pool);
// The lowest free block, or null when every block is taken.
void* block_pool_alloc(block_pool* pool);
// Returns the block that holds the pointer; a pointer outside the blocks is ignored.
void block_pool_free(block_pool* pool, const void* block);
// The index of the block that holds the pointer; 0 outside the pool.
uint32_t block_pool_index(const block_pool* pool, const void* pointer);
