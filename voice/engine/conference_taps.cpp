// A conference's audio-log taps: the entry points of the device manager and the writers of the
// receive, downlink and uplink paths.
#include <cstring>

#include "voice/engine/audio_log.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/conference.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/jbuf.h"
#include "voice/engine/netout.h"
#include "voice/engine/pool.h"
#include "voice/engine/recording.h"
#include "voice/engine/result.h"

namespace {

// Runs `operation` on the conference's tap table under its slot hold; `missing` otherwise.
template <class T, class Operation>
T WithTaps(cdsp_engine* e, int32_t id, T missing, Operation operation) {
  // The sign test comes first because a negative id cast to uint32_t would turn into a huge slot
  // number. With three slots, ids 0 to 2 pass, and -1 and 3 both return `missing`.
  if (!e || id < 0 || uint32_t(id) >= e->conferences->slot_count) return missing;
  void* element = cdsp_pool_acquire(e->conferences, id, true);
  if (!element) return missing;
  // The pool's element holds a pointer to the conference, hence the double dereference. The result
  // is taken while the slot is held, because the tap table is reached through the conference. The
  // release must therefore stay after the operation.
  const T result = operation((*static_cast<cdsp_conf**>(element))->taps);
  cdsp_pool_release(e->conferences, id);
  return result;
}

}  // namespace

// Returns the tap table's own result, or CDSP_ERR_NO_OBJECT when the engine, the id or the slot's
// conference is missing. The lambda runs before WithTaps returns, so capturing the arguments by
// reference is sound.
int cdsp_conf_start_audio_log(cdsp_engine* e, int32_t id, uint32_t tap, uint32_t seconds) {
  return WithTaps(e, id, int{CDSP_ERR_NO_OBJECT}, [&](cdsp_tap_table* t) {
    return cdsp_tap_start(t, CDSP_TAP_OWNER_CONFERENCE, tap, seconds);
  });
}

int cdsp_conf_stop_audio_log(cdsp_engine* e, int32_t id, uint32_t tap) {
  return WithTaps(e, id, int{CDSP_ERR_NO_OBJECT},
                  [&](cdsp_tap_table* t) { return cdsp_tap_stop(t, CDSP_TAP_OWNER_CONFERENCE, tap); });
}

const char* cdsp_conf_find_audio_log(cdsp_engine* e, int32_t id, uint32_t tap) {
  return WithTaps(e, id, static_cast<const char*>(nullptr),
                  [&](cdsp_tap_table* t) { return cdsp_tap_find(t, CDSP_TAP_OWNER_CONFERENCE, tap); });
}

// A result of 0 also stands for a conference that could not be held, so callers cannot tell that
// case from a tap without flags.
uint32_t cdsp_conf_audio_log_flags(cdsp_engine* e, int32_t id, uint32_t tap) {
  return WithTaps(e, id, 0u, [&](cdsp_tap_table* t) { return cdsp_tap_flags(t, CDSP_TAP_OWNER_CONFERENCE, tap); });
}

uint32_t cdsp_conf_audio_log_info(cdsp_engine* e, int32_t id, uint32_t tap) {
  return WithTaps(e, id, 0u, [&](cdsp_tap_table* t) { return cdsp_tap_info(t, CDSP_TAP_OWNER_CONFERENCE, tap); });
}

int cdsp_conf_write_audio_log(cdsp_engine* e, int32_t id, uint32_t tap, cdsp_stream* stream) {
  return WithTaps(e, id, int{CDSP_ERR_NO_OBJECT}, [&](cdsp_tap_table* t) {
    return cdsp_tap_write_stream(t, CDSP_TAP_OWNER_CONFERENCE, tap, stream);
  });
}

// Checks run from the broadest to the narrowest: engine, kind, statistics switch, lane range, then
// the lane itself. The first one that fails decides the error code, so reordering them changes
// what callers see.
int cdsp_write_lane_stats(cdsp_engine* e, uint32_t kind, int32_t lane, cdsp_stream* stream) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (kind != 0) return CDSP_ERR_UNSUPPORTED;
  if (!e->config.stats_enabled) return CDSP_ERR_STATS_OFF;
  if (lane < 0 || uint32_t(lane) >= e->input_lanes->slot_count) return CDSP_ERR_RANGE;
  void* element = cdsp_pool_acquire(e->input_lanes, lane, true);
  if (!element) return CDSP_ERR_NO_OBJECT;
  // The pool stores a record whose `lane` field points at the input lane. The hold spans the whole
  // write to the stream, so a slow stream keeps the slot held that long.
  const int result = cdsp_input_lane_write_stats(
      static_cast<cdsp_input_lane*>(static_cast<cdsp_lane_record*>(element)->lane), stream);
  cdsp_pool_release(e->input_lanes, lane);
  return result;
}

// Both receive taps are written under one try of group 0. When the group is busy, this packet is
// missing from both taps and the receive path goes on without waiting.
void cdsp_conf_tap_received(cdsp_conf* c, const cdsp_packet* p, const uint8_t* payload, uint32_t sequence,
                            uint32_t talk_burst, uint32_t voice) {
  if (!cdsp_tap_group_try_lock(c->taps, 0)) return;
  // The fifth word is the payload size.
  const int32_t words[5] = {int32_t(p->arrival_us), int32_t(sequence), int32_t(talk_burst), int32_t(voice),
                            int32_t(p->size)};
  // A tap takes one pointer per channel, so five separate words become one frame of five channels.
  const void* channels[5] = {&words[0], &words[1], &words[2], &words[3], &words[4]};
  cdsp_tap_write(c->taps, 0, CONF_TAP_NET_RECEIVE, channels);
  // OVC2 packets are never read from the network, so they are not recorded either.
  if (payload && c->config.codec != CDSP_CODEC_OVC2 && p->size <= kRecordingPacketLimit - kPacketRecordHeaderBytes) {
    // The size test above is written as a subtraction from the limit, so a very large packet size
    // cannot wrap round and pass. It leaves kPacketRecordHeaderBytes of this buffer for the
    // header.
    uint8_t record[kRecordingPacketLimit];
    const packet_record_header header{p->arrival_us, 0, p->size};
    // The call returns the offset at which the payload starts, so the record's length is that
    // offset plus the payload size.
    const uint32_t at = packet_record_header_to_memory(&header, record);
    std::memcpy(record + at, payload, p->size);
    const void* bytes[1] = {record};
    cdsp_tap_write_record(c->taps, 0, CONF_TAP_NET_RECEIVE_PACKETS, at + p->size, bytes);
  }
  cdsp_tap_group_unlock(c->taps, 0);
}

void cdsp_conf_tap_played(cdsp_conf* c) {
  // Without a jitter buffer the test stops before the lock is tried, so this early return has
  // nothing to unlock.
  if (!c->buffer || !cdsp_tap_group_try_lock(c->taps, 1)) return;
  // The record describes the most recent pull, so this has to run after the pull it should log and
  // before the next one.
  const jbuf_pull_record r = jbuf_last_pull(c->buffer);
  const int32_t words[6] = {int32_t(r.time_us), r.seq, int32_t(r.talk_burst), int32_t(r.voice), int32_t(r.target),
                            int32_t(r.depth)};
  const void* channels[6] = {&words[0], &words[1], &words[2], &words[3], &words[4], &words[5]};
  cdsp_tap_write(c->taps, 1, CONF_TAP_NET_PLAY, channels);
  cdsp_tap_group_unlock(c->taps, 1);
}

// Both signals are written under one hold of group 2, so a block lost to a busy group is lost to
// both taps and they stay in step.
void cdsp_conf_tap_downlink(cdsp_conf* c, const float* decoded, const float* processed) {
  if (!cdsp_tap_group_try_lock(c->taps, 2)) return;
  const void* first[1] = {decoded};
  const void* second[1] = {processed};
  cdsp_tap_write(c->taps, 2, CONF_TAP_PBX_DOWNLINK, first);
  cdsp_tap_write(c->taps, 2, CONF_TAP_PBX_DOWNLINK_PROC, second);
  cdsp_tap_group_unlock(c->taps, 2);
}

// Serves two separate moments. With samples it logs the signal through group 3; with `sent` it
// logs the last packet's header through group 4. cdsp_conf_process_inlane_data calls it once for
// each, and a busy group in one does not affect the other.
void cdsp_conf_tap_uplink(cdsp_conf* c, const float* samples, bool sent) {
  if (samples && cdsp_tap_group_try_lock(c->taps, 3)) {
    const void* channels[1] = {samples};
    cdsp_tap_write(c->taps, 3, CONF_TAP_PBX_UPLINK, channels);
    cdsp_tap_group_unlock(c->taps, 3);
  }
  if (sent && cdsp_tap_group_try_lock(c->taps, 4)) {
    netout_header h{};
    netout_last_header(c->out, &h);
    const int32_t words[5] = {int32_t(h.time_us), int32_t(h.sequence), int32_t(h.fec_delay), int32_t(h.voice),
                              int32_t(h.talk_burst)};
    const void* channels[5] = {&words[0], &words[1], &words[2], &words[3], &words[4]};
    cdsp_tap_write(c->taps, 4, CONF_TAP_NET_OUTPUT, channels);
    cdsp_tap_group_unlock(c->taps, 4);
  }
}
