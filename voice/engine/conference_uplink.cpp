// The uplink of a conference: one processed capture block becomes at most one voice packet.
#include <cmath>
#include <cstring>
#include <mutex>

#include "voice/engine/codec_table.h"
#include "voice/engine/conference.h"
#include "voice/engine/dtmf_gen.h"
#include "voice/engine/netout.h"
#include "voice/engine/pspace.h"
#include "voice/engine/result.h"
#include "voice/engine/std_codec_adapter.h"

namespace {

// Digits queued by the manager go to the generator; a cancel first ends what plays. Skipped
// when the manager holds the queue.
void TakeDigits(cdsp_conf* c) {
  if (!c->dtmf || !c->dtmf_lock.try_lock()) return;
  if (c->dtmf_cancel) {
    dtmf_truncate(c->dtmf);
    c->dtmf_cancel = 0;
  }
  // The whole list is detached under the lock and handed over after the unlock, so the manager is
  // kept out for just a few instructions. From then on the nodes belong to this path alone.
  dtmf_node* node = c->dtmf_pending;
  c->dtmf_pending = nullptr;
  c->dtmf_lock.unlock();
  while (node) {
    // The successor is saved first because the node's link is cleared before it is appended.
    dtmf_node* next = node->next;
    node->next = nullptr;
    dtmf_append(c->dtmf, node);
    node = next;
  }
}

// Maps degrees to half turns in [-1, 1), then to Q15: 180 gives 0, 90 gives 16384, 270 gives
// -16384 and 0 gives -32768. The second fmod lifts negative remainders: 450 leaves -0.5, which
// becomes 1.5 and so again 16384.
int32_t RotationQ15(int32_t degrees) {
  const double turns = std::fmod(std::fmod((180.0 - degrees) / 180.0 + 1.0, 2.0) + 2.0, 2.0) - 1.0;
  const double q = std::round(turns * 32768.0);
  return static_cast<int32_t>(q > 32767.0 ? 32767.0 : q);
}

uint32_t VoiceState(uint32_t vad, uint32_t unchanged) {
  switch (vad) {
    case 0:
    case 1: return 0;
    case 2: return 1;
    case 3: return 2;
    default: return unchanged;
  }
}

}  // namespace

void cdsp_conf_mark_log_event(cdsp_conf* c, pspace* block) {
  // The exchange consumes the pending mark, so an event switched on and off again between two
  // blocks still marks one block. A row that stays set marks each block through the second test.
  const bool pending = c->log_event_pending.exchange(0, std::memory_order_relaxed) != 0;
  if (pending || c->log_event.load(std::memory_order_relaxed)) pspace_mark_log_event(block);
}

// Parameters and digits are taken first so they already apply to this block. The block is then
// muted or levelled, converted for a standard codec, sent or withheld, and at most one packet goes
// to the callback.
int cdsp_conf_process_inlane_data(cdsp_conf* c, pspace* block, uint32_t vad_ovc, uint32_t talk_ovc, uint32_t vad_std,
                                  uint32_t talk_std, cdsp_time now) {
  cdsp_conf_update_uplink_params(c);
  TakeDigits(c);
  const int codec = static_cast<int>(c->config.codec);
  uint32_t vad = c->is_standard ? vad_std : vad_ovc;
  uint32_t talk = c->is_standard ? talk_std : talk_ovc;

  // The block may be shared with other conferences: this one works on its own view of it.
  pspace work;
  std::memcpy(&work, block, sizeof work);
  // The copy shares the block's sample buffers, so it must not count as their owner.
  work.owns_memory = 0;
  pspace_set_angle(&work, RotationQ15(c->rotation.load(std::memory_order_relaxed)));

  const bool dtmf_playing = c->dtmf && c->dtmf->active;
  bool force_send = false;
  bool silenced = false;
  if (c->in_mute) {
    c->in_level_db = -100.0f;
    if (!c->is_standard && !c->prev_in_mute) {
      // Overrides the silence rule below, which would otherwise be free to withhold this block now
      // that its activity is 0.
      force_send = true;  // the first muted block ends the burst
    } else if (!dtmf_playing) {
      silenced = true;
    }
    // A muted block carries no voice, whatever the capture path detected.
    work.activity = 0;
  } else {
    // Maps Q15 linearly onto dB: 0 gives -100 and 32767 gives almost exactly 0.
    c->in_level_db = float(work.level_q15 * (1.0 / 32768.0) * 100.00305 - 100.0);
    // Speech that began during the mute had its start hidden, so the first voiced block after it
    // is marked as a new burst.
    if (c->prev_in_mute && vad) talk = 1;
    work.activity = static_cast<int32_t>(VoiceState(vad, uint32_t(work.activity)));
  }
  if (silenced) {
    // The kind is saved and put back around the removal, so the emptied block still passes for its
    // own format.
    const uint32_t kind = work.kind;
    pspace_remove_all(&work);
    work.kind = kind;
  }

  netout_begin_packet(c->out, c->packet_buffer, c->packet_capacity, c->fec_delay);

  // The standard codecs' weighting tables are all ones: the uplink samples pass unweighted.
  const pspace* packed = &work;
  if (c->is_standard) {
    uint32_t bytes = 0;
    const auto* values = (work.formats & PSPACE_MONO)
                             ? static_cast<const float*>(pspace_get_buffer(&work, PSPACE_MONO, &bytes))
                             : nullptr;
    // A buffer shorter than one block is treated like a missing one, so the adapter is never told
    // to read beyond its end.
    if (values && bytes < c->block_samples * sizeof(float)) values = nullptr;
    std_codec_adapter_uplink(c->adapter, c->up_scratch, values, c->up_samples);
    pspace_remove_all(c->pcm_block);
    pspace_attach_buffer(c->pcm_block, c->up_samples, c->adapter->native_block * sizeof(float), PSPACE_MONO,
                         PSPACE_KIND_PCM);
    // Tones go in after the conversion and before the tap, so the log holds what is packed.
    dtmf_uplink_insert(c->dtmf, c->pcm_block);
    cdsp_conf_tap_uplink(c, c->up_samples, false);
    c->pcm_block->activity = work.activity;
    packed = c->pcm_block;
  }
  if (c->config.standard_flag == 0) pspace_set_voice_bits(&work, 4);

  // Probing and discontinuous sending. A silence limit of 0 means no periodic probing.
  const uint32_t voice = uint32_t(work.activity);
  if (c->silence_limit > 0 && c->silent_blocks >= c->silence_limit) c->probe_sent = 0;
  bool send = true;
  if (cdsp_codec_is_ovc3(codec) && c->config.standard_flag == 0 && c->probe_sent < c->probe_blocks) {
    if (voice == 0 && !force_send) {
      const uint32_t kind = work.kind;
      pspace_remove_all(&work);
      work.kind = kind;
    }
    // During a burst each block is sent, silent ones emptied. Once probe_sent reaches
    // probe_blocks, the silence rule takes over until a new limit or parameter resets the count.
    ++c->probe_sent;
  } else if (codec != CDSP_CODEC_G729AB && c->config.standard_flag == 0 && c->last_vad == 0 && voice == 0 &&
             !force_send) {
    // Withholding needs the last packed block to be silent too, so the first silent block after
    // speech still goes out and tells the receiver that the voice ended.
    send = false;
    ++c->silent_blocks;
  }

  int result = CDSP_OK;
  if (send) {
    if (netout_pack(c->out, c->up_scratch, packed, c->fec_allowed ? packed : nullptr) != 0) {
      result = CDSP_ERR_PACK;
    } else {
      // Updated only after a successful pack, so a failed block does not count as sent.
      c->last_vad = voice;
      c->silent_blocks = 0;
    }
  }

  const int size = netout_update(c->out, now.us);
  if (result == CDSP_OK && size > 0) {
    cdsp_packet out{};
    out.packet = c->packet_buffer;
    out.size = uint32_t(size);
    // The clock ticks 8 times per millisecond, so a 20 ms block advances it by 160. Withheld
    // blocks advance block_count too, so pauses show up as timestamp gaps.
    out.timestamp = c->block_count * c->frame_ms * 8;
    out.marker = talk ? 1 : 0;
    if (codec == CDSP_CODEC_G729AB) {
      out.marker = c->g729_after_descriptor;
      // G.729 frames take 10 bytes and a silence descriptor 2, so sizes 2 and 12 end in a
      // descriptor and the next packet gets the marker. A lone 10-byte frame is stamped half a
      // block later: 80 ticks for 20 ms.
      c->g729_after_descriptor = size == 2 || size == 12 ? 1 : 0;
      if (size == 10) out.timestamp += c->frame_ms * 4;
    }
    cdsp_conf_tap_uplink(c, nullptr, true);
    if (c->packet_cb) c->packet_cb(&out, c->packet_ctx);
  }

  ++c->block_count;
  if (voice == 0 && c->config.standard_flag == 0) c->in_level_db = -100.0f;
  // Must come before publishing, which reports the muted state from prev_in_mute.
  c->prev_in_mute = c->in_mute;
  cdsp_conf_publish_uplink_params(c);
  return result;
}
