/*
 * Keeps a table of live decoders whose entries and decoder memory come from two fixed pools.
 * Within a block, output_decoder_find serves or makes the decoder for a frame and marks it taken,
 * and the two next functions then hand out those not yet taken, so that tails are rendered once.
 * output_decoder_sweep closes the block by clearing the marks and releasing finished decoders. It
 * has to run after the rendering, since a released decoder's address is no longer valid.
 */
#include "voice/engine/output_decoder.h"

#include <algorithm>
#include <new>

namespace {

// The pool configurations a lane's decoders are made with: group flags and frame kind.
constexpr uint32_t kPoolShapes[][2] = {{5, PSPACE_KIND_CODED}, {4, PSPACE_KIND_CODED}, {2, PSPACE_KIND_CODED},
                                       {1, PSPACE_KIND_TRANSFORM}};

// The converter configuration of a kind-1 decoder; its work record has transform elements
// only when the frame does.
ovc3_codec_config ConverterConfig(const decoder_set_config& c, uint32_t layout_flags) {
  return {c.from_kind, PSPACE_KIND_TRANSFORM, c.rate, c.frame_ms, c.rate, c.frame_ms, layout_flags, c.bitrate1,
          c.bitrate2};
}

decoder_set_config ConfigOf(const decoder_set* s) {
  return {s->kind, s->rate, s->entries, s->frame_ms, s->bitrate1, s->bitrate2, s->from_kind};
}

// Two-pass layout of the decoder a frame needs, into `memory` (null: size only).
int LayoutDecoder(const decoder_set* s, const pspace* frame, void* memory, size_t* size) {
  if (s->kind == 1) {
    // Both flag values lie within the 1 to 5 that LargestDecoder measures; a new value must too,
    // or its decoder may not fit a block.
    const ovc3_codec_config cc = ConverterConfig(ConfigOf(s), frame->formats < PSPACE_GROUP_1 ? 3 : 5);
    return ovc3_codec_setup(memory, size, &cc);
  }
  const decpool_config pc{pspace_groups(frame), s->rate, s->frame_ms, frame->kind};
  return decpool_create(static_cast<decpool*>(memory), size, &pc);
}

// Finds one block size that fits each shape a frame may need. A shape that cannot be sized makes
// the result 0, which creation reports as -3.
size_t LargestDecoder(const decoder_set_config& c) {
  size_t largest = 0;
  if (c.kind == 1) {
    for (uint32_t flags = 1; flags <= 5; ++flags) {
      const ovc3_codec_config cc = ConverterConfig(c, flags);
      size_t size = 0;
      if (ovc3_codec_setup(nullptr, &size, &cc) != 0) return 0;
      largest = std::max(largest, size);
    }
    return largest;
  }
  for (const auto& shape : kPoolShapes) {
    const decpool_config pc{shape[0], c.rate, c.frame_ms, shape[1]};
    size_t size = 0;
    if (decpool_create(nullptr, &size, &pc) != 0) return 0;
    largest = std::max(largest, size);
  }
  return largest;
}

// The set's kind alone tells what type e->decoder points to, so each cast has to follow it.
bool Finished(const decoder_set* s, const decoder_entry* e) {
  if (s->kind == 1) return ovc3_codec_finished(static_cast<const ovc3_codec*>(e->decoder)) != 0;
  return decpool_finished(static_cast<const decpool*>(e->decoder)) != 0;
}

void Release(decoder_set* s, decoder_entry* e) {
  if (s->kind == 0) decpool_free(static_cast<decpool*>(e->decoder));  // a converter holds nothing outside its block
  block_pool_free(s->decoder_pool, e->decoder);
  // Reads the index out of the entry, so the entry itself must be freed last.
  s->slots[e->index] = nullptr;
  block_pool_free(s->entry_pool, e);
}

// Setting the mark is what ends the callers' loops over the next functions, even if the rendering
// fails.
void* Take(decoder_entry* e, uint32_t* index) {
  e->taken = 1;
  if (index) *index = e->index;
  return e->decoder;
}

}  // namespace

int output_decoder_create(decoder_set** out, const decoder_set_config* config) {
  *out = nullptr;
  if (config->kind > 1 || config->entries == 0) return -2;
  const size_t largest = LargestDecoder(*config);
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
  // The extra 32 bytes cover the at most 31 that are lost when the decoder is moved up to its
  // boundary.
  const block_pool_config dc{uint32_t(largest + 32), config->entries, 8};
  if (!s->slots || block_pool_new(&s->entry_pool, &ec) != 0 || block_pool_new(&s->decoder_pool, &dc) != 0) {
    // Works on a half-built set: without a slot table there are no entries to release.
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

// A known pair is returned even without a frame, but a new decoder needs a frame with at least one
// format. On failure both blocks go back and index is left unwritten.
void* output_decoder_find(decoder_set* s, uint32_t key, uint32_t key2, const pspace* frame, uint32_t* index) {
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
  void* decoder = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 31) & ~uintptr_t{31});
  // What remains after alignment: a block 8 bytes past a boundary moves up by 24, leaving
  // rounded_size - 24.
  const size_t room = s->decoder_pool->rounded_size - size_t(static_cast<uint8_t*>(decoder) - static_cast<uint8_t*>(block));
  size_t size = 0;
  // Sizes first, compares with the room, and only then builds, so nothing is written past the
  // block.
  if (LayoutDecoder(s, frame, nullptr, &size) != 0 || size > room || LayoutDecoder(s, frame, decoder, nullptr) != 0) {
    block_pool_free(s->decoder_pool, block);
    block_pool_free(s->entry_pool, e);
    return nullptr;
  }
  // The entry's place in its pool is also its slot, which keeps it below entries and unique among
  // live decoders. It holds until release, so callers can derive a stable stream key from it.
  const uint32_t slot = block_pool_index(s->entry_pool, e);
  *e = {1, slot, key, key2, decoder};
  s->slots[slot] = e;
  if (index) *index = slot;
  return e->decoder;
}

void* output_decoder_next_of(decoder_set* s, uint32_t key, uint32_t* index) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    if (e && !e->taken && e->key == key) return Take(e, index);
  }
  return nullptr;
}

// Meant to be called until it returns null; the scan restarts at 0 each time and the marks carry
// the progress.
void* output_decoder_next(decoder_set* s, uint32_t* index) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    if (e && !e->taken) return Take(e, index);
  }
  return nullptr;
}

void output_decoder_sweep(decoder_set* s) {
  for (uint32_t i = 0; i < s->entries; ++i) {
    decoder_entry* e = s->slots[i];
    // An entry nobody rendered in this block is left alone, finished or not.
    if (!e || !e->taken) continue;
    e->taken = 0;
    if (Finished(s, e)) Release(s, e);
  }
}
