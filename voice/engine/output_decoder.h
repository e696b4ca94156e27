// The output decoder set of a lane: one decoder per (conference, source) pair heard on the
// lane, found or made for each incoming frame, rendered without a frame while it still has a
// tail to play, and released at the end of the first block in which it reports nothing more.
// A set of kind 0 holds decoder pools (`decpool`) for frames of any codec; a set of kind 1
// holds own-codec converters (`ovc3_codec`, coded frames to transform planes). The decoder
// addresses handed out are of the set's kind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/block_pool.h"
#include "voice/engine/decpool.h"
#include "voice/engine/ovc3_codec.h"

struct decoder_set_config {
  uint32_t kind;  // 0: decoders for frames of any codec; 1: own-codec converters
  uint32_t rate;
  uint32_t entries;
  uint32_t frame_ms;
  uint32_t bitrate1;
  uint32_t bitrate2;
  uint32_t from_kind;  // kind 1: the frames' kind (8, coded)
};

struct decoder_entry {
  uint32_t taken;  // rendered this block
  uint32_t index;  // its slot
  uint32_t key;    // conference
  uint32_t key2;   // source
  void* decoder;  // a decpool (kind 0) or an ovc3_codec (kind 1)
};

struct decoder_set {
  uint32_t kind;
  uint32_t rate;
  uint32_t frame_ms;
  uint32_t bitrate1;
  uint32_t bitrate2;
  uint32_t from_kind;
  decoder_entry** slots;
  block_pool* entry_pool;
  block_pool* decoder_pool;
  uint32_t entries;
  uint32_t spare;
};

// -2 for a kind above 1 or no entries, -3 when no decoder size can be computed, -1 memory.
int output_decoder_create(decoder_set** out, const decoder_set_config* config);
void output_decoder_destroy(decoder_set** set);
// The decoder of (key, key2), made for `frame` when there is none; null when none is found and
// none could be made.
void* output_decoder_find(decoder_set* set, uint32_t key, uint32_t key2, const pspace* frame, uint32_t* index);
void* output_decoder_next_of(decoder_set* set, uint32_t key, uint32_t* index);
void* output_decoder_next(decoder_set* set, uint32_t* index);
void output_decoder_sweep(decoder_set* set);
