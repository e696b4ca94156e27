// A conference's parameter rows: each path picks up the writable rows it owns once per block
// and publishes its measurements, only ever trying the parameter lock.
#include <algorithm>
#include <cmath>

#include "voice/engine/conference.h"
#include "voice/engine/dtmf_gen.h"
#include "voice/engine/jbuf.h"
#include "voice/engine/netout.h"

namespace {

enum Row : uint32_t {
  IN_LEVEL = 0,
  IN_MUTE = 1,
  IN_MUTED = 2,
  OUT_LEVEL = 3,
  NET_BUF_LEN = 4,
  OUT_GAIN = 5,
  OUT_MUTE = 6,
  OUT_MUTED = 7,
  NET_CONCEALS = 8,
  CONNECTED = 9,
  LOG_EVENT = 10,
  OPERATION_PROFILE = 11,
  DTMF_TONE_LEVEL = 12,
  DTMF_TONE_DURATION = 13,
  DTMF_PAUSE_DURATION = 14,
  FEC_DELAY_BLOCKS = 15,
  FEC_BITRATE = 16,
  SOUNDFIELD_ROTATION = 17,
  MIN_PROBE_DURATION = 18,
  MAX_SILENCE_DURATION = 19,
  DOWNLINK_MIN_LATENCY = 20,
};

// Takes a changed row's value.
bool Changed(cdsp_conf* c, uint32_t row, int32_t* value) {
  if (!cdsp_param_take_changed(c->params, row)) return false;
  *value = cdsp_param_elements(c->params, row)[0];
  return true;
}

void Put(cdsp_conf* c, uint32_t row, int32_t value) { c->params->values[row].values[0] = value; }

// dB in Q3, truncated into [-800, 0]; a level that is not a number reads as silence.
int32_t LevelQ3(float db) {
  if (std::isnan(db)) return -800;
  return static_cast<int32_t>(std::clamp(db * 8.0f, -800.0f, 0.0f));
}

}  // namespace

void cdsp_conf_update_uplink_params(cdsp_conf* c) {
  if (!cdsp_param_try_lock(c->params)) return;
  int32_t v = 0;
  if (Changed(c, IN_MUTE, &v)) c->in_mute = v;
  if (Changed(c, LOG_EVENT, &v)) {
    c->log_event.store(v, std::memory_order_relaxed);
    if (v) c->log_event_pending.store(1, std::memory_order_relaxed);
  }
  // The generator takes the high tone's level in dBFS; it sets the low tone 2 dB below.
  if (Changed(c, DTMF_TONE_LEVEL, &v) && c->dtmf) dtmf_set_level(c->dtmf, float(v) / 8.0f);
  if (Changed(c, DTMF_TONE_DURATION, &v) && c->dtmf) dtmf_set_tone_ms(c->dtmf, uint32_t(v));
  if (Changed(c, DTMF_PAUSE_DURATION, &v) && c->dtmf) dtmf_set_pause_ms(c->dtmf, uint32_t(v));
  if (Changed(c, FEC_DELAY_BLOCKS, &v)) c->fec_delay = uint32_t(v);
  if (Changed(c, FEC_BITRATE, &v)) netout_set_fec_bitrate(c->out, uint32_t(v));
  if (Changed(c, SOUNDFIELD_ROTATION, &v)) c->rotation.store(v, std::memory_order_relaxed);
  if (Changed(c, MIN_PROBE_DURATION, &v)) {
    c->probe_blocks = (uint32_t(v) + c->frame_ms - 1) / c->frame_ms;
    c->probe_sent = 0;  // starts a burst
  }
  if (Changed(c, MAX_SILENCE_DURATION, &v)) c->silence_limit = uint32_t(v) * 1000 / c->frame_ms;
  cdsp_param_unlock(c->params);
}

void cdsp_conf_update_downlink_params(cdsp_conf* c) {
  if (!cdsp_param_try_lock(c->params)) return;
  int32_t v = 0;
  if (Changed(c, OUT_GAIN, &v)) c->out_gain = std::pow(10.0f, float(v) / 8.0f / 20.0f);
  if (Changed(c, OUT_MUTE, &v)) c->out_mute = v;
  if (Changed(c, CONNECTED, &v)) c->connected = v;
  if (Changed(c, OPERATION_PROFILE, &v) && c->buffer) jbuf_set_preset(c->buffer, v ? 1 : 0);
  if (Changed(c, DOWNLINK_MIN_LATENCY, &v) && c->buffer) {
    // The row reads back what the buffer implements: whole frames, at most 900 ms.
    Put(c, DOWNLINK_MIN_LATENCY, int32_t(jbuf_set_min_latency(c->buffer, uint32_t(v))));
  }
  cdsp_param_unlock(c->params);
}

void cdsp_conf_publish_uplink_params(cdsp_conf* c) {
  if (!cdsp_param_try_lock(c->params)) return;
  Put(c, IN_LEVEL, LevelQ3(c->in_level_db));
  Put(c, IN_MUTED, c->prev_in_mute);
  cdsp_param_unlock(c->params);
}

void cdsp_conf_publish_downlink_params(cdsp_conf* c) {
  if (!cdsp_param_try_lock(c->params)) return;
  Put(c, OUT_LEVEL, LevelQ3(c->out_level_db));
  Put(c, NET_BUF_LEN, int32_t(c->buffer_length));
  Put(c, OUT_MUTED, c->out_muted);
  // Cleared only when read.
  Put(c, NET_CONCEALS, c->params->values[NET_CONCEALS].values[0] | int32_t(c->concealed ? 1 : 0));
  cdsp_param_unlock(c->params);
}
