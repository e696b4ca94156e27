// The downlink of a conference: once per output block the next received packet is taken, its
// frames are handed to the output lane's renderer, and the packet goes back to the network.
#include <cmath>
#include <cstring>
#include <mutex>

#include "voice/engine/codec_table.h"
#include "voice/engine/conference.h"
#include "voice/engine/jbuf.h"
#include "voice/engine/level_meter.h"
#include "voice/engine/pool.h"
#include "voice/engine/pspace.h"
#include "voice/engine/std_codec_adapter.h"

namespace {

// A standard-codec conference stays silent while its decoder settles.
constexpr uint32_t kSilentStartBlocks = 15;
constexpr double kStandardAngleDeg = -170.0;

void ClearCurrent(cdsp_conf* c) {
  if (c->packet_pending && c->current_packet.handle) c->release_fn(c->release_ctx, c->current_packet.handle);
  if (c->packet_pending && c->second_handle) c->release_fn(c->release_ctx, c->second_handle);
  c->packet_pending = 0;
  c->second_handle = nullptr;
  c->current_packet = {};
}

constexpr uint32_t kG729Frame = 10;  // bytes of one 10 ms frame

// A G.729 block pulled as two 10 ms packets. A first packet of exactly one frame is played with
// the second behind it; one that already covers the block (a frame and a silence descriptor,
// or two frames) plays alone; a first packet that carries no frame (a silence descriptor) gives
// way to the second, which then plays from the block's start: the decoder cannot conceal a first
// half and decode a second. The packet that does not play goes back at once.
void TakeSecond(cdsp_conf* c, const jbuf_entry& entry, void* owner) {
  cdsp_conf_current_packet& first = c->current_packet;
  if (first.size == kG729Frame && entry.payload && entry.length > 0) {
    const uint32_t tail = entry.length < kG729Frame ? entry.length : kG729Frame;
    std::memcpy(c->joined, first.payload, kG729Frame);
    std::memcpy(c->joined + kG729Frame, entry.payload, tail);
    first.payload = c->joined;
    first.size = kG729Frame + tail;
    c->second_handle = owner;
  } else if (first.size < kG729Frame && entry.length >= kG729Frame) {
    if (first.handle) c->release_fn(c->release_ctx, first.handle);
    first = {owner, entry.payload, entry.length, entry.seq, 0, 0};
  } else if (owner) {
    c->release_fn(c->release_ctx, owner);
  }
}

}  // namespace

void cdsp_conf_downlink_begin(cdsp_conf* c, cdsp_time now) {
  cdsp_conf_update_downlink_params(c);
  c->concealed = 0;
  if (c->buffer) {
    // One pull per buffer frame of the block: G.729's buffer counts 10 ms frames, and its
    // 20 ms packets fill every other one.
    bool lost = false;
    for (uint32_t pull = 0; pull < c->frame_ms / c->jbuf_frame_ms; ++pull) {
      jbuf_entry entry{};
      const int result = jbuf_pull(c->buffer, &entry, now.us);
      if (result == JBUF_PLAYED || result == JBUF_REDUNDANT) {
        void* owner = result == JBUF_PLAYED ? entry.owner : nullptr;
        if (c->packet_pending) {
          TakeSecond(c, entry, owner);
          continue;
        }
        // A redundant copy stays the buffer's: nothing goes back for it.
        c->current_packet = {owner, entry.payload, entry.length, entry.seq, 0, 0};
        c->packet_pending = 1;
      } else if (result == JBUF_LOST) {
        lost = true;
      }
    }
    if (lost && !c->packet_pending) c->concealed = 1;
    c->buffer_length = jbuf_depth(c->buffer);
    cdsp_conf_tap_played(c);
  } else {
    std::lock_guard<std::mutex> guard(c->direct_lock);
    if (c->direct_packet.handle) {
      c->current_packet = c->direct_packet;
      c->direct_packet = {};
      c->packet_pending = 1;
    }
  }
  c->reader_loaded = c->packet_pending && c->current_packet.payload ? 1 : 0;
  payload_reader_load(c->reader, c->reader_loaded ? c->current_packet.payload : nullptr,
                      c->reader_loaded ? c->current_packet.size : 0);
  c->block_gain = c->out_mute ? 0.0f : c->out_gain;
}

pspace* cdsp_conf_downlink_next(cdsp_conf* c) {
  if (!c->reader_loaded) return nullptr;
  pspace* frame = c->down_frame;
  uint32_t word = 0;
  if (c->is_standard) {
    if (payload_reader_unpack(c->reader, c->coded_frame, &word) != 0) {
      c->reader_loaded = 0;
      return nullptr;
    }
    const int active = std_codec_adapter_downlink(c->adapter, c->down_scratch, c->coded_frame, c->down_values);
    cdsp_conf_tap_downlink(c, c->adapter->decoded, c->adapter->gated);
    pspace_remove_all(frame);
    frame->tag_flags = 0;
    pspace_attach_buffer(frame, c->down_values, c->block_samples * sizeof(float), PSPACE_MONO,
                         PSPACE_KIND_TRANSFORM);
    frame->sample_rate = c->engine_rate;
    frame->frame_ms = c->frame_ms;
    frame->activity = active ? 2 : 0;
    pspace_set_tag_g(frame, angle_deg_to_q15(kStandardAngleDeg));
    if (c->downlink_blocks < kSilentStartBlocks) pspace_set_gain(frame, 0.0f);
    else frame->tag_flags &= ~uint32_t{PSPACE_TAG_GAIN};
  } else if (payload_reader_unpack(c->reader, frame, &word) != 0) {
    c->reader_loaded = 0;
    return nullptr;
  } else if (c->reader->fec_delay != 0) {
    // The frame behind the primary is the redundant copy of an earlier block: it stands in
    // for that block's packet when lost and is never a talker of this block (played beside
    // the primary it came out as an echo of the talker).
    c->reader_loaded = 0;
  }
  const int32_t base = pspace_has_tag(frame, PSPACE_TAG_G) ? frame->tag_g : 0;
  pspace_set_tag_g(frame, q15_wrap_add(base, angle_deg_to_q15(c->rotation.load(std::memory_order_relaxed))));
  return frame;
}

void cdsp_conf_downlink_end(cdsp_conf* c, const float* mix) {
  ClearCurrent(c);
  c->reader_loaded = 0;
  payload_reader_load(c->reader, nullptr, 0);
  c->out_muted = c->out_mute;
  if (c->out_mute) {
    c->out_level_db = -100.0f;
  } else {
    float level = 0.0f;
    level_meter_process(c->meter, mix, &level);
    c->out_level_db = 20.0f * std::log10(c->out_gain * level + 1e-10f);
  }
  ++c->downlink_blocks;
  cdsp_conf_publish_downlink_params(c);
}

void cdsp_render_conferences(cdsp_engine* e, const cdsp_conf_renderer* renderer, int32_t* any_connected,
                             cdsp_time now) {
  if (any_connected) *any_connected = 0;
  cdsp_pool* pool = e->conferences;
  for (uint32_t id = 0; id < pool->slot_count; ++id) {
    void* element = cdsp_pool_acquire(pool, int32_t(id), true);
    if (!element) continue;
    cdsp_conf* c = *static_cast<cdsp_conf**>(element);
    if (any_connected) *any_connected |= c->connected;
    std::memset(e->mix_scratch, 0, e->output_block * sizeof(float));
    cdsp_conf_downlink_begin(c, now);
    while (pspace* frame = cdsp_conf_downlink_next(c))
      if (renderer && renderer->render_frame) renderer->render_frame(renderer->lane, id, frame, c->block_gain, e->mix_scratch);
    if (renderer && renderer->add_block) renderer->add_block(renderer->lane, id, e->mix_scratch, c->block_gain);
    cdsp_conf_downlink_end(c, e->mix_scratch);
    cdsp_pool_release(pool, int32_t(id));
  }
}
