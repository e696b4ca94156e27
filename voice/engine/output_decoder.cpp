#include "voice/engine/output_decoder.h"

#include <algorithm>
#include <new>

namespace {

// The pool configurations a lane's decoders are made with: group flags and frame kind.
constexpr uint32_t kPoolShapes[][2] = {{5, PSPACE_KIND_CODED}, {4, PSPACE_KIND_CODED}, {2, PSPACE_KIND_CODED},
                                       {1, PSPACE_KIND_TRANSFORM}};

void Release(decoder_set* s, decoder_entry* e) {
  decpool_free(e->decoder);
  block_pool_free(s->decoder_pool, e->decoder);
  s->slots[e->index] = nullptr;
  block_pool_free(s->entry_pool, e);
}

decpool* Take(decoder_entry* e, uint32_t* index) {
  e->taken = 1;
  if (index) *index = e->index;
  return e->decoder;
}

}  // namespace

int output_decoder_create(decoder_set** out, const decoder_set_config* config) {
  *out = nullptr;
  if (config->kind > 1) return -2;
  if (config->kind == 1 || config->entries == 0) return -2;
  size_t largest = 0;
  for (const auto& shape : kPoolShapes) {
    const decpool_config pc{shape[0], config->rate, config->frame_ms, shape[1]};
    size_t size = 0;
    // A shape the engine cannot decode (sound-field concealers) needs no room.
    if (decpool_create(nullptr, &size, &pc) == 0) largest = std::max(largest, size);
  }
  if (largest == 0) return -3;
  auto* s = new (std::nothrow) decoder_set{};
  if (!s) return -1;
  s->kind = config->kind;
  s->rate = config->rate;
  s->frame_ms = config->frame_ms;
  s->bitrate1 = config->bitrate1;
  s->bitrate2 = config->bitrate2;
  s->from_kind = config->from_kind;
  s->entries = config->entries;
  s->slots = new (std::nothrow) decoder_entry*[config->entries]{};
  const block_pool_config ec{uint32_t(sizeof(decoder_entry)), config->entries, 8};
  const block_pool_config dc{uint32_t(largest + 32), config->entries, 8};
  if (!s->slots || block_pool_new(&s->entry_pool, &ec) != 0 || block_pool_new(&s->decoder_pool, &dc) != 0) {
    output_decoder_destroy(&s);
    return -1;
  }
  *out = s;
  return 0;
}

void output_decoder_destroy(decoder_set** set) {
  if (!set || !*set) return;
  decoder_set* s = *set;
  if (s->slots) {
    for (uint32_t i = 0; i < s->entries; ++i)
      if (s->slots[i]) Release(s, s->slots[i]);
    delete[] s->slots;
  }
  block_pool_destroy(&s->entry_pool);
  block_pool_destroy(&s->decoder_pool);
  delete s;
  *set = nullptr;
}

decpool* output_decoder_find(decoder_set* s, uint32_t key, uint32_t key2, const pspace* frame, uint32_t* index) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    if (e && e->key == key && e->key2 == key2) return Take(e, index);
  }
  if (!frame || frame->formats == 0) return nullptr;
  auto* e = static_cast<decoder_entry*>(block_pool_alloc(s->entry_pool));
  if (!e) return nullptr;
  void* block = block_pool_alloc(s->decoder_pool);
  if (!block) {
    block_pool_free(s->entry_pool, e);
    return nullptr;
  }
  // The decoder starts at the block's first 32-byte boundary; the pool finds the block from
  // any address inside it.
  auto* decoder = reinterpret_cast<decpool*>((reinterpret_cast<uintptr_t>(block) + 31) & ~uintptr_t{31});
  const size_t room = s->decoder_pool->rounded_size - size_t(reinterpret_cast<uint8_t*>(decoder) - static_cast<uint8_t*>(block));
  const decpool_config pc{pspace_groups(frame), s->rate, s->frame_ms, frame->kind};
  size_t size = 0;
  if (decpool_create(nullptr, &size, &pc) != 0 || size > room || decpool_create(decoder, nullptr, &pc) != 0) {
    block_pool_free(s->decoder_pool, block);
    block_pool_free(s->entry_pool, e);
    return nullptr;
  }
  const uint32_t slot = block_pool_index(s->entry_pool, e);
  *e = {1, slot, key, key2, decoder};
  s->slots[slot] = e;
  if (index) *index = slot;
  return e->decoder;
}

decpool* output_decoder_next_of(decoder_set* s, uint32_t key, uint32_t* index) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    if (e && !e->taken && e->key == key) return Take(e, index);
  }
  return nullptr;
}

decpool* output_decoder_next(decoder_set* s, uint32_t* index) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    if (e && !e->taken) return Take(e, index);
  }
  return nullptr;
}

void output_decoder_sweep(decoder_set* s) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    if (!e || !e->taken) continue;
    e->taken = 0;
    if (decpool_finished(e->decoder)) Release(s, e);
  }
}
