/*
 * Packs frames into one payload per packet, in the call order netout_begin_packet, netout_pack,
 * netout_update. Begin resets the per-packet state and keeps the last packet's voice, pack codes
 * frames through a slot's packer, and update closes the payload, moves the counters and writes the
 * trace record. Codecs take one of three paths: OVC2 gathers records in the stage and copies them
 * out in update, standard codecs write into the packet during pack, and the rest append to a
 * payload writer. The packet buffer given to begin must therefore stay valid until update returns.
 */
#include "voice/engine/netout.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/engine/codec_table.h"
#include "voice/engine/std_packer.h"

struct netout {
  netout_config config;
  // The rates in force; they start at the configured maxima and are handed to the packers with
  // each frame.
  uint32_t bitrate_a, bitrate_b, fec_bitrate;
  uint8_t* packet;
  uint32_t capacity;
  ovc_payload_writer writer;
  uint32_t sequence, talk_burst;
  // Highest activity packed into this packet, and the same for the packet before; comparing the
  // two finds the start and end of a talk burst.
  int32_t voice, previous_voice;
  uint32_t fec_delay, fec_added, packed;
  int32_t standard_size;  // what the standard packer wrote into the packet
  int32_t last_size;
  uint32_t last_time;
  uint32_t last_sequence;
  block_pool* pool;
  // Size of one pool block, large enough for the packer of any configured kind that reports a
  // size.
  uint32_t packer_size;
  netout_slot* slots;
  uint32_t history_kind;
  ovc2_list list;
  ovc2_single single;
  // Backing bytes for the data fields of list and single. The structures copied into the packet
  // still refer to these rows, so they must be read before the next packet reuses them.
  uint8_t list_data[kOvc2ListFrames][128];
  event_coder* trace;
};

namespace {

bool IsOvc2(const netout* s) { return s->config.codec == CDSP_CODEC_OVC2; }
bool IsStandard(const netout* s) { return cdsp_codec_is_standard(s->config.codec); }

std_packer_config StandardConfig(const netout* s) {
  return {s->config.codec, s->config.sample_rate, s->config.frame_ms};
}

ovc3_packer_config Ovc3Config(const netout* s, uint32_t kind, uint32_t a, uint32_t b) {
  return {s->config.sample_rate, s->config.frame_ms, kind, a, b,
          ovc_codec_has_transform_elements(s->config.codec) ? 1u : 0u, s->config.seed};
}

// Asks the create function for a size only, by passing null memory. MakePackers must use the same
// configurations, or a packer could outgrow its block.
int PackerSize(const netout* s, uint32_t kind, size_t* size) {
  if (IsStandard(s)) {
    const std_packer_config c = StandardConfig(s);
    return std_packer_create(nullptr, size, &c);
  }
  if (IsOvc2(s)) {
    const ovc2_packer_config c{s->config.sample_rate, kind, s->config.chooser ? 0u : 1u};
    return ovc2_packer_create(nullptr, size, &c);
  }
  const ovc3_packer_config c = Ovc3Config(s, kind, s->config.bitrate_a_max, s->config.bitrate_b_max);
  return ovc3_packer_create(nullptr, size, &c);
}

// Builds the slot's packers in blocks it already holds, so a change of frame kind needs no
// allocation.
int MakePackers(netout* s, netout_slot* slot, uint32_t kind) {
  if (IsStandard(s)) {
    // Rebuilding reuses the memory, so the old packer has to be released first. On a slot's first
    // use in_use is still 0 and there is nothing to release.
    if (slot->in_use) std_packer_release(static_cast<std_packer*>(slot->packer));
    const std_packer_config c = StandardConfig(s);
    return std_packer_create(slot->packer, nullptr, &c);
  }
  if (IsOvc2(s)) {
    const ovc2_packer_config c{s->config.sample_rate, kind, s->config.chooser ? 0u : 1u};
    return ovc2_packer_create(slot->packer, nullptr, &c);
  }
  ovc3_packer_config c = Ovc3Config(s, kind, s->config.bitrate_a_max, s->config.bitrate_b_max);
  int result = ovc3_packer_create(slot->packer, nullptr, &c);
  if (result == 0 && slot->fec_packer) {
    // This packer codes frames from the history, so it follows history_kind and not the kind of
    // the current frame. Transform elements are turned off to match the final 0 that netout_pack
    // passes for it.
    c = Ovc3Config(s, s->history_kind, s->config.fec_bitrate_max, s->config.bitrate_b_max);
    c.transform_elements = 0;
    result = ovc3_packer_create(slot->fec_packer, nullptr, &c);
  }
  return result;
}

// Empties the stored frames but keeps their objects for reuse. Entries past fec_depth were not
// created and are null.
void ClearHistory(netout_slot* slot) {
  for (pspace* h : slot->history)
    if (h) pspace_remove_all(h);
  slot->ring = 0;
}

// Copes with a half-built slot: in_use is 0 until the packers exist, so then only the blocks go
// back to the pool. The history frames stay; netout_free destroys them.
void ReleaseSlot(netout* s, netout_slot* slot) {
  if (slot->in_use && IsStandard(s)) std_packer_release(static_cast<std_packer*>(slot->packer));
  if (slot->packer) block_pool_free(s->pool, slot->packer);
  if (slot->fec_packer) block_pool_free(s->pool, slot->fec_packer);
  slot->packer = slot->fec_packer = nullptr;
  slot->in_use = 0;
  slot->kind_mask = 0;
}

// The first slot in use serves every frame; the second loop is reached only while none is in use.
// The empty kind is in each mask, so the sequence coded, empty, coded keeps one packer and its
// history, while a change from coded to transform rebuilds the packer and clears the history.
netout_slot* TakeSlot(netout* s, uint32_t kind) {
  for (uint32_t i = 0; i < s->config.slots; ++i) {
    netout_slot* slot = &s->slots[i];
    if (!slot->in_use) continue;
    if (!(slot->kind_mask & kind)) {
      ClearHistory(slot);
      if (MakePackers(s, slot, kind) != 0) return nullptr;
      slot->kind_mask = kind | PSPACE_KIND_EMPTY;
    }
    return slot;
  }
  for (uint32_t i = 0; i < s->config.slots; ++i) {
    netout_slot* slot = &s->slots[i];
    slot->packer = block_pool_alloc(s->pool);
    if (!slot->packer) return nullptr;
    if (s->config.fec_depth) {
      slot->fec_packer = block_pool_alloc(s->pool);
      if (!slot->fec_packer) {
        ReleaseSlot(s, slot);
        return nullptr;
      }
    }
    if (MakePackers(s, slot, kind) != 0) {
      ReleaseSlot(s, slot);
      return nullptr;
    }
    slot->in_use = 1;
    slot->kind_mask = kind | PSPACE_KIND_EMPTY;  // an empty frame needs no converter
    return slot;
  }
  return nullptr;
}

// The clock is read in milliseconds, so the result moves in steps of 1000. It wraps modulo 2^32,
// about every 71.6 minutes.
uint32_t NowUs() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count() * 1000);
}

}  // namespace

// Returns 0, -2 for an invalid codec, -9 for a wrong frame length, -5 for rates or kinds that
// cannot be packed, -1 or -3 when a part cannot be created, or the standard packer's own error.
int netout_new(const netout_config* config, netout** out) {
  *out = nullptr;
  netout_config c = *config;
  const int codec = c.codec;
  if (!cdsp_codec_is_valid(codec)) return -2;
  const uint32_t frame_ms = cdsp_codec_frame_ms(codec);
  const bool ilbc30 = codec == CDSP_CODEC_ILBC30 && c.frame_ms == 20;
  // A codec with no frame length in the table must use 20 ms. ILBC30 is accepted at 20 ms as well
  // as at its table length.
  if (c.frame_ms != (frame_ms ? frame_ms : 20) && !ilbc30) return -9;
  if (cdsp_codec_is_standard(codec)) {
    size_t size = 0;
    const std_packer_config sc{codec, c.sample_rate, c.frame_ms};
    // Probing here hands back the packer's own error code; the size loop below would reduce it to
    // -5.
    if (const int result = std_packer_create(nullptr, &size, &sc); result != 0) return result;
  }
  c.kinds |= PSPACE_KIND_EMPTY;
  if (!cdsp_codec_has_long_sequence(codec)) c.fec_depth = 0;
  if (c.fec_depth > kNetoutMaxHistory) c.fec_depth = kNetoutMaxHistory;
  if (c.slots == 0) c.slots = 1;
  // Tests the caller's kinds, since c.kinds has gained the empty bit by now and would not compare
  // equal.
  const bool coded_only = config->kinds == PSPACE_KIND_CODED;
  // Rates above 48000 are accepted only for coded frames alone: 64000 with coded and transform
  // kinds together gives -5.
  if (codec == CDSP_CODEC_OVC2 && c.bitrate_a_max > 48000 && !coded_only) return -5;
  if (ovc_codec_has_transform_elements(codec) && c.bitrate_b_max > 48000 && !coded_only) return -5;
  if (c.fec_depth && c.fec_bitrate_max > 48000 && (c.kinds & PSPACE_KIND_TRANSFORM)) return -5;

  auto* s = new (std::nothrow) netout{};
  if (!s) return -1;
  s->config = c;
  s->bitrate_a = c.bitrate_a_max;
  s->bitrate_b = c.bitrate_b_max;
  s->fec_bitrate = c.fec_bitrate_max;
  s->history_kind = (c.kinds & PSPACE_KIND_TRANSFORM) ? PSPACE_KIND_TRANSFORM : PSPACE_KIND_CODED;
  size_t largest = 0;
  // Tries the kind bits from 1 to 1024 and keeps the largest size, so that a slot can change kind
  // within its block. A kind without a packer is passed over; creation fails only if none has one.
  for (uint32_t kind = 1; kind <= 1024; kind <<= 1) {
    if (!(c.kinds & kind)) continue;
    size_t size = 0;
    if (PackerSize(s, kind, &size) == 0) largest = std::max(largest, size);
  }
  if (largest == 0) {
    delete s;
    return -5;
  }
  s->packer_size = static_cast<uint32_t>(largest);
  // With a history each slot needs a second block for the error correction packer: 2 slots take 4
  // blocks.
  const block_pool_config pc{s->packer_size, c.slots * (c.fec_depth ? 2u : 1u), 8};
  s->slots = new (std::nothrow) netout_slot[c.slots]{};
  if (!s->slots || block_pool_new(&s->pool, &pc) != 0) {
    // The stage was zero-initialised, so netout_free can tell which parts exist.
    netout_free(&s);
    return -3;
  }
  const pspace_config hc{s->history_kind, 32000, 20, 5, 48000, 48000, 1};
  for (uint32_t i = 0; i < c.slots; ++i)
    for (uint32_t k = 0; k < c.fec_depth; ++k)
      if (pspace_create(&s->slots[i].history[k], &hc) != 0) {
        netout_free(&s);
        return -1;
      }
  const event_coder_config ec{codec, c.trace_bytes, 0, c.trace_output, c.trace_context};
  if (event_coder_new(&s->trace, &ec) != 0) {
    netout_free(&s);
    return -1;
  }
  *out = s;
  return 0;
}

void netout_free(netout** stage) {
  if (!stage || !*stage) return;
  netout* s = *stage;
  if (s->slots) {
    for (uint32_t i = 0; i < s->config.slots; ++i) {
      // Packers return to the pool before it is destroyed below. Without a pool no slot ever got a
      // block.
      if (s->pool) ReleaseSlot(s, &s->slots[i]);
      for (pspace*& h : s->slots[i].history) pspace_destroy(&h);
    }
    delete[] s->slots;
  }
  event_coder_free(&s->trace);
  block_pool_destroy(&s->pool);
  delete s;
  *stage = nullptr;
}

int netout_begin_packet(netout* s, uint8_t* packet, uint32_t capacity, uint32_t fec_delay) {
  if (!s) return -1;
  s->packet = packet;
  s->capacity = capacity;
  // Keeps the delay within 0 to 7, where 0 means no error correction; a request for 8 becomes 0.
  s->fec_delay = fec_delay & 7;
  s->fec_added = 0;
  s->packed = 0;
  s->standard_size = 0;
  if (IsOvc2(s)) {
    s->list = {};
    s->single = {};
  } else if (!IsStandard(s)) {
    ovc_payload_begin(&s->writer, s->config.codec, packet, capacity, s->sequence);
  }
  // Must precede the reset of voice, or the end of a talk burst could not be seen.
  s->previous_voice = s->voice;
  s->voice = 0;
  return 0;
}

// Codes one frame into the packet that begin opened, then stores history_frame for later error
// correction. An error return before the end leaves packed, voice and the history as they were.
int netout_pack(netout* s, cdsp_scratch* scratch, const pspace* frame, const pspace* history_frame) {
  if (!s) return -1;
  netout_slot* slot = TakeSlot(s, frame->kind);
  if (!slot) return -4;
  const int codec = s->config.codec;
  if (IsOvc2(s)) {
    auto* packer = static_cast<ovc2_packer*>(slot->packer);
    if (s->config.chooser) {
      if (s->list.count >= kOvc2ListFrames) return -4;
      ovc2_frame* rec = &s->list.frames[s->list.count];
      rec->data = s->list_data[s->list.count];
      ovc2_packer_process(packer, scratch, frame, s->bitrate_a, rec, nullptr);
      ++s->list.count;
    } else {
      // Without the chooser a packet holds one record, and a second frame would replace the first.
      s->single.data = s->list_data[0];
      ovc2_packer_process(packer, scratch, frame, s->bitrate_a, nullptr, &s->single);
    }
  } else if (IsStandard(s)) {
    const int size = std_packer_process(static_cast<std_packer*>(slot->packer), scratch, frame, s->packet, s->capacity);
    // After a failure on the first frame packed stays 0, so netout_update sends nothing and keeps
    // the sequence number.
    if (size < 0) return size;
    s->standard_size = size;
  } else {
    pspace work;
    // The copy shares the frame's memory but is not its owner; the activity and ext_type changes
    // below then leave the caller's fields alone.
    std::memcpy(&work, frame, sizeof work);
    work.owns_memory = 0;
    // Activity 1 is raised to 2 for frames with more than mono. The top bit of ext_type still
    // separates the two: it is set on an original 2 (0x7F becomes 0x81) and cleared on a raised 1
    // (0x81 becomes 0x7F).
    if (codec == CDSP_CODEC_OVC3_OV2_0 && (work.formats & ~uint32_t{PSPACE_MONO})) {
      if (work.activity == 2) {
        if (!pspace_has_tag(&work, PSPACE_TAG_EXT)) pspace_set_ext(&work, 0x80, nullptr, 0);
        else if (!(work.ext_type & 0x80)) work.ext_type = static_cast<uint8_t>((work.ext_type & 1) | 0x80);
      } else if (work.activity == 1) {
        work.activity = 2;
        if (pspace_has_tag(&work, PSPACE_TAG_EXT) && (work.ext_type & 0x80))
          work.ext_type = static_cast<uint8_t>((work.ext_type & 1) | 0x7E);
      }
    }
    const uint32_t transform = ovc_codec_has_transform_elements(codec) ? 1 : 0;
    ovc3_packer_process(static_cast<ovc3_packer*>(slot->packer), scratch, &s->writer, &work, s->bitrate_a,
                        s->bitrate_b, s->config.chooser, transform);
    const uint32_t depth = s->config.fec_depth;
    if (depth && s->fec_delay && slot->fec_packer) {
      // ring is the next entry to be written, so delay 1 is the entry before it. With depth 7,
      // ring 2 and delay 3 the index is (2 + 7 - 3) % 7 = 6. Delay 7 gives ring itself, the oldest
      // frame, which is why this read comes before the store further down.
      const pspace* old = slot->history[(slot->ring + depth - s->fec_delay % depth) % depth];
      // An entry not filled since the last clear has no formats, and the packet then goes out
      // without error correction.
      if (old->formats) {
        ovc3_packer_process(static_cast<ovc3_packer*>(slot->fec_packer), scratch, &s->writer, old, s->fec_bitrate, 0,
                            s->config.chooser, 0);
        s->fec_added = 1;
      }
    }
  }
  s->packed = 1;
  s->voice = std::max(s->voice, frame->activity);
  const uint32_t depth = s->config.fec_depth;
  // A null history_frame does not advance the ring, so delays count stored frames and not packets.
  if (depth && history_frame) {
    pspace* h = slot->history[slot->ring % depth];
    pspace_remove_all(h);
    pspace_copy(h, history_frame, pspace_groups(history_frame));
    slot->ring = (slot->ring + 1) % depth;
  }
  return 0;
}

// Closes the packet and returns its size. The trace record is written even when the size is 0.
int netout_update(netout* s, uint32_t time_us) {
  if (!s) return -1;
  const int codec = s->config.codec;
  int size = 0;
  const uint32_t sequence = s->sequence;
  if (IsOvc2(s)) {
    // Voice is sent, and so is one packet after it has stopped, which carries no_voice 1 in the
    // single layout.
    if (s->previous_voice || s->voice) {
      if (!s->previous_voice && s->voice) s->talk_burst ^= 1;
      const uint32_t no_voice = s->voice ? 0 : 1;
      if (s->config.chooser) {
        s->list.sequence = s->sequence;
        s->list.toggle = s->talk_burst;
        size = sizeof(ovc2_list);
        if (s->capacity >= sizeof(ovc2_list)) std::memcpy(s->packet, &s->list, sizeof(ovc2_list));
        else size = 0;
      } else {
        s->single.sequence = s->sequence;
        s->single.toggle = s->talk_burst;
        s->single.no_voice = no_voice;
        size = sizeof(ovc2_single);
        if (s->capacity >= sizeof(ovc2_single)) std::memcpy(s->packet, &s->single, sizeof(ovc2_single));
        else size = 0;
      }
      // The number wraps from 255 to 0, and advances even if the packet was too small and the size
      // is 0.
      s->sequence = (s->sequence + 1) & 255;
    }
  } else if (IsStandard(s)) {
    if (s->packed) {
      if (!s->previous_voice && s->voice) s->talk_burst ^= 1;
      size = s->standard_size;
      s->sequence = ovc_next_sequence(codec, s->sequence);
    }
  } else {
    // Voice has ended, so stored frames are dropped; otherwise the next talk burst could repeat
    // speech from this one.
    if (s->previous_voice && !s->voice)
      for (uint32_t i = 0; i < s->config.slots; ++i)
        if (s->slots[i].in_use) ClearHistory(&s->slots[i]);
    if (!s->packed && s->previous_voice) s->voice = 0;
    if ((s->packed || s->previous_voice) && s->writer.length >= 2) {
      // The burst also advances after a packet of size 0, which includes the very first one, and
      // wraps by the codec's mask.
      if ((!s->previous_voice && s->voice) || s->last_size == 0) s->talk_burst = (s->talk_burst + 1) & ovc_toggle_mask(codec);
      // The header names a delay only if an earlier frame was really added.
      ovc_payload_finish(&s->writer, s->talk_burst, s->fec_added ? s->fec_delay : 0, s->voice ? 0 : 1);
      size = static_cast<int>(s->writer.length);
      s->sequence = ovc_next_sequence(codec, s->sequence);
    }
  }
  // Uses the sequence saved on entry, the one in the payload, because s->sequence may have moved
  // on.
  event_record record{time_us, sequence, s->fec_delay, s->voice ? 1u : 0u, s->talk_burst, 0};
  event_bitbuf_pack(s->trace, &record);
  s->last_time = time_us;
  s->last_size = size;
  s->last_sequence = sequence;
  return size;
}

int netout_update_now(netout* s) { return netout_update(s, NowUs()); }

// Time and sequence come from the last update, but the delay and voice are reset by
// netout_begin_packet, so call this before the next packet begins.
int netout_last_header(const netout* s, netout_header* out) {
  if (!s) return -1;
  *out = {s->last_time, s->last_sequence, s->fec_delay, s->voice ? 1u : 0u, s->talk_burst};
  return 0;
}

int netout_set_bitrates(netout* s, uint32_t primary, uint32_t secondary) {
  if (!s) return -1;
  // The packers were sized and built for the maxima. If either rate is too high, neither is
  // changed.
  if (primary > s->config.bitrate_a_max || secondary > s->config.bitrate_b_max) return -5;
  s->bitrate_a = primary;
  s->bitrate_b = secondary;
  return 0;
}

int netout_set_fec_bitrate(netout* s, uint32_t bitrate) {
  if (!s) return -1;
  if (bitrate > s->config.bitrate_a_max) return -5;
  s->fec_bitrate = bitrate;
  return 0;
}

uint32_t netout_bitrate_a(const netout* s) { return s ? s->bitrate_a : 0; }
uint32_t netout_bitrate_b(const netout* s) { return s ? s->bitrate_b : 0; }
uint32_t netout_fec_bitrate(const netout* s) { return s ? s->fec_bitrate : 0; }

// Uses up a number without a payload, leaving a gap in the sequence.
void netout_skip_sequence(netout* s) {
  if (s) s->sequence = ovc_next_sequence(s->config.codec, s->sequence);
}

int netout_trace_flush(netout* s, uint8_t* buffer, uint32_t* bytes) { return event_coder_flush(s->trace, buffer, bytes); }
int netout_trace_write(netout* s, cdsp_stream* stream) { return event_coder_write_stream(s->trace, stream); }
