/*
 * Renders a lane's output: conference decoders and local streams are placed into one render chain,
 * whose output is then equalised, limited, optionally IRS filtered, metered and tapped. For each
 * block the conference side first calls the two functions from cdsp_output_lane_renderer, and
 * cdsp_output_lane_run then renders leftover tails and produces the samples. Both sides share the
 * decoder set, whose taken marks keep a stream from being rendered twice. Settings arrive and
 * levels leave through a parameter set under a lock that is only tried, so a block does not wait
 * for it.
 */
#include "voice/engine/output_lane.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "voice/engine/audio_log.h"
#include "voice/engine/block_adapter.h"
#include "voice/engine/block_filters.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/conference.h"
#include "voice/engine/decpool.h"
#include "voice/engine/device_db.h"
#include "voice/engine/level_meter.h"
#include "voice/engine/limiter.h"
#include "voice/engine/output_decoder.h"
#include "voice/engine/pool.h"
#include "voice/engine/render_chain.h"
#include "voice/engine/render_tables.h"
#include "voice/engine/resampler.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"

namespace {

constexpr uint32_t kScratchBytes = 90000;
// About 4 dB, applied as soon as the filter is requested.
constexpr float kIrsGain = 1.58f;
// Decoded streams are keyed above every local-stream key (33 + 7 x slot + channel).
constexpr uint32_t kDecoderKeyBase = 0x10000;
// Value of frame_index between conferences; the next frame then counts from 0.
constexpr uint32_t kNoConference = 0xFFFFFFFFu;

// A type with no case gives -1, which makes lane creation fail as unsupported.
int RenderKey(uint32_t device_type) {
  switch (device_type) {
    case 0:
      return 0;
    case 3:
      return 1;
    case 4:
      return 2;
    case 5:
      return 5;
    case 6:
      return 7;
    case 7:
      return 8;
    case 8:
      return 3;
    default:
      return -1;
  }
}

// The built-in profile: output gain 1.0, latency 50 ms, switches 0x1-0x8, no equaliser,
// limiter threshold -6 dB.
cdsp_output_device_info DefaultProfile() {
  cdsp_output_device_info p{};
  // Static because the record returned by value keeps only a pointer to the name.
  static char name[] = "default";
  p.name = name;
  p.latency_ms = 50.0f;
  p.switches = 15;
  p.gain_offset = 1.0f;
  p.limiter_threshold = -6.0f;
  return p;
}

// For example, -20 dB gives 0.1 and 0 dB gives 1.
float LinearFromDb(float db) {
  return std::pow(10.0f, db / 20.0f);
}

// The render chain's gain, or the output stage's when there is one. A gain that is not a
// positive finite number (a device record is outside data) silences instead of reaching a
// logarithm.
void ApplyOutputGain(cdsp_output_lane* lane) {
  const float g = lane->out_gain * (lane->irs_requested ? kIrsGain : 1.0f);
  const bool usable = std::isfinite(g) && g > 0.0f;
  if (lane->output_stage) {
    // The output stage carries the whole gain in decibels, 2.0 becoming about 6.02, and the chain
    // stays at 1 or, for an unusable gain, at 0.
    if (usable) output_stage_set_gain(lane->output_stage, 20.0f * std::log10(g));
    render_chain_set_output_gain(lane->render_chain, 0, usable ? 1.0f : 0.0f);
    return;
  }
  if (!usable) {
    render_chain_set_output_gain(lane->render_chain, 0, 0.0f);
    return;
  }
  // Splits the gain into a power of two and a remainder: 3.0 has log2 of about 1.58, so the shift
  // is 2 and the remainder 0.75. A gain of 1 or less takes shift 0 and is passed unchanged.
  const int shift = std::clamp(int(std::ceil(std::log2(double(g)))), 0, 126);
  render_chain_set_output_gain(lane->render_chain, shift, float(double(g) / std::ldexp(1.0, shift)));
}

// Channels without a filter history have a null entry.
void ClearIrsHistories(cdsp_output_lane* lane) {
  for (float* h : lane->irs_state)
    if (h) vec_zero_tail(h, lane->irs_taps);
}

// Applies one changed parameter to the lane. Rows without a case are ignored.
void ApplyParam(cdsp_output_lane* lane, uint32_t row, int32_t v) {
  switch (row) {
    case OUT_GAIN:
      // The value counts eighths of a decibel: -48 is -6 dB, about 0.5, times the device's own
      // gain. The device gain is kept apart so that repeated changes do not build up.
      lane->out_gain = LinearFromDb(float(v) / 8.0f) * lane->device_gain;
      ApplyOutputGain(lane);
      break;
    case OUT_MUTE:
      lane->mute_requested = v != 0;
      render_chain_set_mute(lane->render_chain, lane->mute_requested);
      break;
    case OUT_FULL_FRONTAL:
      lane->full_frontal = v != 0;
      break;
    case OUT_ROOM:
      render_chain_set_room(lane->render_chain, uint32_t(v));
      break;
    case OUT_PRESENCE_LEVEL:
      // Whole decibels here, unlike the eighths of OUT_GAIN.
      lane->presence_gain = LinearFromDb(float(v));
      break;
    case OUT_RENDER_WIDTH: {
      // 32768 stands for full width, so 16384 gives 0.5; values outside the range are clamped.
      const float w = float(std::clamp(v, 0, 32768)) / 32768.0f;
      lane->mono_width = lane->field_width = w;
      break;
    }
    case OUT_ENABLE_IRS:
      lane->irs_requested = v != 0;
      ApplyOutputGain(lane);
      // The filter has been idle, so its history holds old samples that would be heard when it
      // starts. While it is still active the history is in use and must stay.
      if (lane->irs_requested && !lane->irs_active) ClearIrsHistories(lane);
      break;
    default:
      break;
  }
}

// Asks the callback for each local stream's samples and places them in the render chain. With mix
// 0 only closing streams are called, so that they still get their last call. If the scratch memory
// runs out, no stream is called in this block.
void RenderLocalStreams(cdsp_output_lane* lane, int32_t mix) {
  const uint32_t block = lane->block;
  cdsp_scratch_frame frame(lane->scratch);
  auto* buffers = static_cast<float*>(cdsp_scratch_alloc(lane->scratch, 7 * block * sizeof(float)));
  if (!buffers) return;
  float* channels[7];
  for (uint32_t u = 0; u < 7; ++u) channels[u] = buffers + size_t{u} * block;
  for (uint32_t slot = 0; slot < lane->max_local_streams; ++slot) {
    auto* s = static_cast<cdsp_local_slot*>(cdsp_pool_acquire(lane->local_streams, int32_t(slot), false));
    if (!s) continue;
    const bool closing = s->state == 1;
    if (!mix && !closing) {
      cdsp_pool_release(lane->local_streams, int32_t(slot));
      continue;
    }
    // Cleared for each stream, so a callback that writes nothing gives silence and not the samples
    // of the stream before.
    std::memset(buffers, 0, 7 * block * sizeof(float));
    uint32_t count = 7;
    int32_t angles[7] = {}, levels_a[7], levels_b[7], gains[7];
    // Defaults for a callback that sets no levels: -160 eighths is -20 dB, and a gain of 256 means
    // width 1.0.
    std::fill_n(levels_a, 7, -160);
    std::fill_n(levels_b, 7, -160);
    std::fill_n(gains, 7, 256);
    int32_t end_flag = closing ? 1 : 0;
    const int result = lane->local_stream_fn(int32_t(slot), &count, channels, angles, levels_a, levels_b,
                                             gains, &end_flag, s->user);
    if (result == 0) {
      // A callback that claims more channels than it was given buffers for is read as seven.
      const uint32_t delivered = std::min<uint32_t>(count, 7);
      for (uint32_t u = 0; u < delivered; ++u) {
        // Wraps degrees into -180 to 179: 190 becomes -170 and -190 becomes 170. The 64-bit sum
        // cannot overflow for any angle the callback returns.
        const int64_t wrapped = ((int64_t{angles[u]} + 180) % 360 + 360) % 360 - 180;
        // The renderer takes a quarter of the angle in radians, so 90 degrees becomes about 0.39.
        const float angle = float(wrapped) * std::numbers::pi_v<float> / 180.0f * 0.25f;
        const float width = float(gains[u]) * (1.0f / 256.0f);
        float direct = LinearFromDb(float(levels_a[u]) * 0.125f);
        float room = LinearFromDb(float(levels_b[u]) * 0.125f);
        // An ending stream still passes through the renderer, at level zero.
        if (end_flag) direct = room = 0.0f;
        // Each slot owns seven keys, 33 to 39 for slot 0 and 40 to 46 for slot 1, so no two
        // channels share a key.
        spatial_render_mono(lane->render_chain, channels[u], angle, 0.0f, direct, room, width,
                            33 + 7 * slot + u);
      }
    }
    cdsp_pool_release(lane->local_streams, int32_t(slot));
    // A failed callback, a requested close and an end set by the callback all remove the stream,
    // after its hold has been released above.
    if (result != 0 || closing || end_flag) {
      cdsp_local_slot gone{};
      cdsp_pool_remove(lane->local_streams, int32_t(slot), &gone);
    }
  }
}

// Identifies a source by its place in the conference: three frames get second keys 0, 1 and 2.
// Frames must therefore arrive in the same order in each block for a stream to keep its decoder.
void RenderFrame(void* l, uint32_t conference, pspace* frame, float gain, float* mix) {
  auto* lane = static_cast<cdsp_output_lane*>(l);
  if (lane->frame_index == kNoConference) lane->frame_index = 0;
  uint32_t index = 0;
  void* d = output_decoder_find(lane->decoders, conference, lane->frame_index++, frame, &index);
  if (d) cdsp_output_lane_render_decoded(lane, d, frame, kDecoderKeyBase + index, gain, mix);
}

// Ends a conference's frames: the count is reset for the next conference, and decoders of this one
// that got no frame are rendered for concealment or tail. Their samples are added to mix, so the
// buffer must be writable.
void AddBlock(void* l, uint32_t conference, const float* mix, float gain) {
  auto* lane = static_cast<cdsp_output_lane*>(l);
  lane->frame_index = kNoConference;
  cdsp_output_lane_render_conference(lane, conference, gain, const_cast<float*>(mix));
}

}  // namespace

// A rate without a table returns null and 0 taps, and the lane then runs without the filter.
const float* cdsp_output_lane_irs_table(uint32_t rate, uint32_t* taps) {
  switch (rate) {
    case 8000:
      *taps = 75;
      return kIrs8000;
    case 16000:
      *taps = 148;
      return kIrs16000;
    case 32000:
      *taps = 128;
      return kIrs32000;
    default:
      *taps = 0;
      return nullptr;
  }
}

// Builds the lane in steps and sets *out only at the end. On an error the parts made so far are
// destroyed and *out stays null.
int cdsp_output_lane_create(cdsp_output_lane** out, uint32_t device_rate, uint32_t block,
                            uint32_t max_local_streams, cdsp_local_stream_fn local_stream_fn,
                            const cdsp_output_device_info* device_profile, uint32_t rate,
                            uint32_t device_type) {
  *out = nullptr;
  auto* lane = new (std::nothrow) cdsp_output_lane{};
  if (!lane) return CDSP_ERR_NO_MEMORY;
  lane->frame_index = kNoConference;
  int result = CDSP_OK;
  // Holds lane by reference, so cdsp_output_lane_destroy sees whatever has been built when it is
  // called.
  auto fail = [&](int r) {
    cdsp_output_lane_destroy(&lane);
    return r;
  };
  lane->block = block;
  lane->max_local_streams = max_local_streams;
  if (cdsp_pool_create(&lane->local_streams, max_local_streams, sizeof(cdsp_local_slot)) != 0)
    return fail(CDSP_ERR_NO_MEMORY);
  lane->local_stream_fn = local_stream_fn;

  const uint32_t channels = cdsp_device_type_channels(device_type);
  // The equaliser, filter history and tap arrays have kOutputLaneMaxChannels places, so a larger
  // count would run past them.
  if (channels == 0 || channels > kOutputLaneMaxChannels) return fail(CDSP_ERR_DEVICE);
  lane->channels = channels;
  lane->rate = rate;
  lane->device_type = device_type;
  lane->levels = new (std::nothrow) float[channels]{};
  if (!lane->levels) return fail(CDSP_ERR_NO_MEMORY);

  const level_meter_config meter{block, channels};
  if (level_meter_create(&lane->meter, &meter) != 0) return fail(CDSP_ERR_NO_MEMORY);
  const cdsp_resampler_config rc{device_rate, rate, block, channels};
  if (cdsp_resampler_create(&lane->resampler, &rc) != 0) return fail(CDSP_ERR_NO_MEMORY);

  const int key = RenderKey(device_type);
  if (key < 0) return fail(CDSP_ERR_UNSUPPORTED);
  lane->render_rate = rate;

  const cdsp_output_device_info fallback = DefaultProfile();
  const cdsp_output_device_info* profile = device_profile ? device_profile : &fallback;
  // A profile with 0 channels fits any device; another count has to match.
  if (profile->channels != 0 && profile->channels != channels) return fail(CDSP_ERR_CHANNELS);
  lane->device_gain = profile->gain_offset;
  lane->device_latency_ms = profile->latency_ms;
  lane->device_word = device_profile ? profile->type : 0;
  const uint32_t switches = profile->switches;

  render_chain_config cc;
  cc.key = uint32_t(key);
  cc.rate = lane->render_rate;
  cc.block = block;
  cc.recorder_seconds = 0;
  // Seven channels for each local stream, plus 32 for the entries of the decoder set created
  // below.
  cc.sources = 7 * max_local_streams + 32;
  cc.flags = switches & 3;
  result = render_chain_alloc(&lane->render_chain, &cc);
  if (result != CDSP_OK) return fail(result == CDSP_ERR_CREATE ? CDSP_ERR_NO_MEMORY : result);
  if ((switches & OUT_SWITCH_REVERB) && lane->render_chain->room_stage && lane->render_chain->room != 1)
    render_chain_set_room(lane->render_chain, 1);

  lane->mono_direct = 1.0f;
  lane->mono_room = 0.1f;
  lane->mono_width = 1.0f;
  lane->field_direct = 1.0f;
  lane->field_room = 0.2f;
  lane->field_width = 1.0f;

  result = cdsp_output_lane_params_create(&lane->params, channels);
  if (result != CDSP_OK) return fail(result);

  // The record's count is trusted only as far as it has sections behind it; a negative
  // count means none.
  const cdsp_eq_record* eq = profile->eq;
  if ((switches & OUT_SWITCH_EQUALISER) && eq && eq->section_count > 0 && eq->sections) {
    const uint32_t sections = uint32_t(eq->section_count);
    lane->eq_sections = new (std::nothrow) biquad_section_coeffs[sections];
    if (!lane->eq_sections) return fail(CDSP_ERR_NO_MEMORY);
    for (uint32_t i = 0; i < sections; ++i) {
      // Sections lie 20 floats apart in the record and the first five are used: section 2 starts
      // at float 40.
      const float* r = eq->sections + size_t{i} * 20;
      lane->eq_sections[i] = {r[0], r[1], r[2], r[3], r[4]};
    }
    lane->eq_config = {int32_t(sections), lane->eq_sections, eq->gain, eq->shift};
    for (uint32_t c = 0; c < channels; ++c)
      if (output_eq_create(&lane->eq[c], &lane->eq_config) != 0) return fail(CDSP_ERR_NO_MEMORY);
  }

  // The limiter takes precedence: with both switches on, no output stage is made.
  if (switches & OUT_SWITCH_LIMITER) {
    const limiter_config lc{block, channels, lane->render_rate};
    result = limiter_create(&lane->limiter, &lc);
    if (result != CDSP_OK) return fail(result == CDSP_ERR_CREATE ? CDSP_ERR_NO_MEMORY : result);
    // A threshold that is not a number falls back to the built-in profile's.
    const float threshold = std::isfinite(profile->limiter_threshold) ? profile->limiter_threshold : -6.0f;
    limiter_reset(lane->limiter, threshold);
  } else if (switches & OUT_SWITCH_OUTPUT_STAGE) {
    const output_stage_config oc{lane->render_rate, channels, block, 0, 3.0f};
    result = output_stage_create(&lane->output_stage, &oc);
    if (result != CDSP_OK) return fail(result == CDSP_ERR_CREATE ? CDSP_ERR_NO_MEMORY : result);
  }

  if (switches & OUT_SWITCH_IRS) {
    lane->irs_coeffs = cdsp_output_lane_irs_table(lane->render_rate, &lane->irs_taps);
    if (lane->irs_coeffs)
      for (uint32_t c = 0; c < channels; ++c) {
        // A filter of n taps needs the n - 1 samples before the block, so 128 taps keep 127.
        lane->irs_state[c] = new (std::nothrow) float[lane->irs_taps - 1];
        if (!lane->irs_state[c]) return fail(CDSP_ERR_NO_MEMORY);
        vec_zero_tail(lane->irs_state[c], lane->irs_taps);
      }
  }

  lane->full_frontal = 1;
  lane->out_gain = 1.0f;
  lane->presence_gain = LinearFromDb(-72.0f);
  // 0 dB leaves just the device gain. This has to follow the creation of the chain and the output
  // stage, because the gain is sent to them at once.
  ApplyParam(lane, OUT_GAIN, 0);

  // Block length in milliseconds: 640 samples at 32000 make 20. The lower bound of 1 avoids a
  // division by zero.
  const decoder_set_config dc{
      0, lane->render_rate, 32, block * 1000 / std::max<uint32_t>(rate, 1), 24000, 48000, 8};
  if (output_decoder_create(&lane->decoders, &dc) != 0) return fail(CDSP_ERR_NO_MEMORY);

  result = cdsp_output_lane_tap_table_create(&lane->taps, channels, lane->render_rate, block);
  if (result != CDSP_OK) return fail(result);
  const uint32_t scratch_bytes = kScratchBytes;
  if (cdsp_scratch_create(&lane->scratch, &scratch_bytes) != 0) return fail(CDSP_ERR_NO_MEMORY);
  if (cdsp_block_adapter_create(&lane->out_fifo, block, channels) != 0) return fail(CDSP_ERR_NO_MEMORY);
  *out = lane;
  return CDSP_OK;
}

// Takes the lane down in any state of construction, and first gives each remaining local stream a
// last call with end_flag set so its owner can let go.
void cdsp_output_lane_destroy(cdsp_output_lane** handle) {
  cdsp_output_lane* lane = *handle;
  if (!lane) return;
  if (lane->local_streams) {
    if (lane->local_stream_fn) {
      // The last call gets whole zeroed channel buffers too: a handler may still write a block.
      cdsp_scratch_frame frame(lane->scratch);
      const uint32_t floats = 7 * lane->block;
      float* zeros = lane->scratch ? cdsp_scratch_floats(lane->scratch, floats, nullptr) : nullptr;
      if (zeros) std::memset(zeros, 0, floats * sizeof(float));
      float* channels[7] = {};
      // Without scratch memory the pointers stay null, and count is 0 in either case.
      for (uint32_t u = 0; u < 7 && zeros; ++u) channels[u] = zeros + size_t{u} * lane->block;
      for (uint32_t slot = 0; slot < lane->max_local_streams; ++slot) {
        cdsp_local_slot s{};
        // An empty slot fails here and is skipped, so only live streams are called.
        if (cdsp_pool_remove(lane->local_streams, int32_t(slot), &s) != 0) continue;
        uint32_t count = 0;
        int32_t angles[7] = {}, a[7] = {}, b[7] = {}, g[7] = {};
        int32_t end_flag = 1;
        lane->local_stream_fn(int32_t(slot), &count, channels, angles, a, b, g, &end_flag, s.user);
      }
    }
    cdsp_pool_destroy(lane->local_streams);
  }
  // Has to wait until after the last calls above, whose buffers lie in this memory.
  cdsp_scratch_destroy(&lane->scratch);
  output_decoder_destroy(&lane->decoders);
  render_chain_free(&lane->render_chain);
  // Goes over all places, not lane->channels, which is still 0 if creation failed early.
  for (uint32_t c = 0; c < kOutputLaneMaxChannels; ++c) {
    output_eq_destroy(&lane->eq[c]);
    delete[] lane->irs_state[c];
    lane->irs_state[c] = nullptr;
  }
  lane->irs_coeffs = nullptr;
  lane->irs_taps = 0;
  delete[] lane->eq_sections;
  level_meter_destroy(&lane->meter);
  cdsp_param_set_destroy(&lane->params);
  delete[] lane->levels;
  if (lane->taps) cdsp_tap_table_destroy(&lane->taps);
  cdsp_block_adapter_destroy(&lane->out_fifo);
  cdsp_resampler_destroy(&lane->resampler);
  cdsp_output_lane_close_echo(lane);
  limiter_destroy(&lane->limiter);
  if (lane->output_stage) output_stage_destroy(&lane->output_stage);
  delete lane;
  *handle = nullptr;
}

// Applies what has changed since the last block. If the lock is taken, nothing is read and the
// change marks stay for a later block.
void cdsp_output_lane_refresh_params(cdsp_output_lane* lane) {
  cdsp_param_set* set = lane->params;
  if (!cdsp_param_try_lock(set)) return;
  for (uint32_t row = 0; row < set->rows; ++row) {
    if (set->table[row].read_only) continue;
    if (!cdsp_param_take_changed(set, row)) continue;
    ApplyParam(lane, row, cdsp_param_elements(set, row)[0]);
  }
  cdsp_param_unlock(set);
}

// Writes the mute state, levels and channel count for readers. If the lock is taken, this block's
// values are dropped and the next block writes newer ones.
void cdsp_output_lane_publish_params(cdsp_output_lane* lane) {
  cdsp_param_set* set = lane->params;
  if (!cdsp_param_try_lock(set)) return;
  // Stored under the tried lock, each value clamped to its row's range.
  auto store = [set](uint32_t row, uint32_t i, int32_t v) {
    const cdsp_param_descriptor& d = set->table[row];
    if (i < set->values[row].count) set->values[row].values[i] = std::clamp(v, d.min, d.max);
  };
  store(OUT_MUTED, 0, int32_t(lane->muted));
  for (uint32_t c = 0; c < lane->channels; ++c) {
    // Eighths of a decibel: a level of 0.1 is -20 dB and gives -160. The small addend keeps
    // silence away from log of 0; it yields about -1600, which is then clamped to -800, or -100
    // dB.
    const float q = 20.0f * std::log10(lane->levels[c] + 1e-10f) * 8.0f;
    store(OUT_RMS_LEVEL, c, std::isfinite(q) ? int32_t(std::clamp(q, -800.0f, 0.0f)) : -800);
  }
  store(OUT_NUM_OUT_CHANS, 0, int32_t(lane->channels));
  cdsp_param_unlock(set);
}

// Moves an IRS change behind a fade: while requested and active differ, the fade is kept pending,
// and the filter switches only once the chain reports it done. The next call finds the two equal
// and hands the mute back to the user's setting.
void cdsp_output_lane_step_fade(cdsp_output_lane* lane) {
  render_chain* chain = lane->render_chain;
  if (lane->irs_requested == lane->irs_active) {
    render_chain_set_mute(chain, lane->mute_requested);
    return;
  }
  chain->fade_count = std::max<uint32_t>(chain->fade_count, 1);
  if (render_chain_fade_done(chain)) lane->irs_active = lane->irs_requested;
}

// Produces one block of planar output, one channel after another. Conference frames for the block
// must have been rendered before this call, since it treats decoders not yet taken as having no
// frame and then sweeps the set.
void cdsp_output_lane_run(cdsp_output_lane* lane, float* out, int32_t conference_active, int32_t mix) {
  const uint32_t block = lane->block, channels = lane->channels;
  cdsp_output_lane_refresh_params(lane);
  cdsp_output_lane_render_pending(lane);
  // Comes after the pending render, so a decoder that has just played its last tail is released in
  // the same block.
  output_decoder_sweep(lane->decoders);
  // MUTED holds while a requested mute has faded out.
  lane->muted = lane->mute_requested && render_chain_fade_done(lane->render_chain) ? 1 : 0;
  std::memset(out, 0, sizeof(float) * channels * block);
  if (lane->local_stream_fn) RenderLocalStreams(lane, mix);
  // Presence is left out with no active conference, and also on device type 8 while the IRS filter
  // is requested.
  const bool no_presence = !conference_active || (lane->irs_requested && lane->device_type == 8);
  render_chain_set_presence(lane->render_chain, no_presence ? 0.0f : lane->presence_gain);
  render_chain_process(lane->render_chain, lane->scratch, out);
  for (uint32_t c = 0; c < channels; ++c)
    if (lane->eq[c])
      biquad_cascade_process(lane->eq[c], out + size_t{c} * block, out + size_t{c} * block, int32_t(block));
  if (lane->limiter)
    limiter_process(lane->limiter, out);
  else if (lane->output_stage)
    output_stage_process(lane->output_stage, lane->scratch, out);
  // Follows irs_active, not the request, so that the filter changes only when
  // cdsp_output_lane_step_fade allows it.
  if (lane->irs_active && lane->irs_coeffs) {
    cdsp_scratch_frame frame(lane->scratch);
    auto* filtered = static_cast<float*>(cdsp_scratch_alloc(lane->scratch, block * sizeof(float)));
    for (uint32_t c = 0; c < channels && filtered; ++c) {
      if (!lane->irs_state[c]) continue;
      float* x = out + size_t{c} * block;
      // Filters 32 samples a round, ten rounds for a block of 320. The block has to be a multiple
      // of 32, or the last round would run past both buffers.
      for (uint32_t off = 0; off < block; off += 32)
        fir_block_32(filtered + off, x + off, lane->irs_taps, lane->irs_coeffs, lane->irs_state[c]);
      std::memcpy(x, filtered, block * sizeof(float));
    }
  }
  // Measured after all processing, so the published levels are those of the samples handed out.
  level_meter_process(lane->meter, out, lane->levels);
  // If the tap is busy this block is left out of it; the output itself is not affected.
  if (cdsp_tap_group_try_lock(lane->taps, 0)) {
    const void* planes[kOutputLaneMaxChannels];
    for (uint32_t c = 0; c < channels; ++c) planes[c] = out + size_t{c} * block;
    cdsp_tap_write(lane->taps, 0, 0, planes);
    cdsp_tap_group_unlock(lane->taps, 0);
  }
  cdsp_output_lane_publish_params(lane);
}

// Decodes one block and places it in the render chain, adding the decoded plane to mix_out if
// given. A null frame asks the decoder for concealment or its tail. Any failure on the way leaves
// the chain and the mix without this stream for the block.
void cdsp_output_lane_render_decoded(cdsp_output_lane* lane, void* decoder, pspace* frame,
                                     uint32_t source_key, float gain, float* mix_out) {
  const uint32_t block = lane->block;
  cdsp_scratch_frame mark(lane->scratch);
  auto* planes =
      static_cast<float*>(cdsp_scratch_alloc(lane->scratch, kDecpoolPlanes * block * sizeof(float)));
  if (!planes) return;
  auto* d = static_cast<decpool*>(decoder);
  // The planes hold block samples each, so a decoder with another frame length cannot be used.
  if (d->frame != block) return;
  float* plane_ptrs[kDecpoolPlanes];
  for (uint32_t i = 0; i < kDecpoolPlanes; ++i) plane_ptrs[i] = planes + size_t{i} * block;
  float angle = 0.0f, decoder_gain = 1.0f;
  if (decpool_decode(lane->scratch, d, frame, plane_ptrs, &angle, &decoder_gain) != 0) return;
  const float g = decoder_gain * gain;
  // A block without a frame (concealment, tail) keeps the stream's representation.
  const uint32_t groups = d->groups ? d->groups : d->config.group_flags;
  // The decoder's angle counts half turns: 1.0 becomes pi / 4, as 180 degrees would in
  // RenderLocalStreams before wrapping.
  const float quartered = angle * std::numbers::pi_v<float> / 4.0f;
  const float* content = nullptr;
  if (groups == 1) {
    spatial_render_mono(lane->render_chain, plane_ptrs[0], quartered, 0.0f, g * lane->mono_direct,
                        g * lane->mono_room, lane->mono_width, source_key + 1);
    content = plane_ptrs[0];
  } else if (groups >= 3) {
    // Frontal rendering needs both a chain with at least two groups and the lane's setting.
    const uint32_t frontal = render_chain_groups(lane->render_chain) >= 2 && lane->full_frontal ? 1 : 0;
    spatial_render_field(lane->render_chain, plane_ptrs[1], quartered, g * lane->field_direct,
                         g * lane->field_room, lane->field_width, source_key + 1, frontal);
    content = plane_ptrs[1];
  }
  if (mix_out && content)
    for (uint32_t i = 0; i < block; ++i) mix_out[i] += content[i];
}

// Renders decoders that no conference has reached in this block, at gain 1 and into no mix. The
// loop ends because each one handed out is marked taken.
void cdsp_output_lane_render_pending(cdsp_output_lane* lane) {
  uint32_t index = 0;
  while (void* d = output_decoder_next(lane->decoders, &index))
    cdsp_output_lane_render_decoded(lane, d, nullptr, kDecoderKeyBase + index, 1.0f, nullptr);
}

// The same for a single conference, with its gain and into its mix. Decoders already fed by a
// frame are marked taken and do not come up again.
void cdsp_output_lane_render_conference(cdsp_output_lane* lane, uint32_t conference_key, float gain,
                                        float* mix_out) {
  uint32_t index = 0;
  while (void* d = output_decoder_next_of(lane->decoders, conference_key, &index))
    cdsp_output_lane_render_decoded(lane, d, nullptr, kDecoderKeyBase + index, gain, mix_out);
}

int cdsp_output_lane_insert_local_stream(cdsp_output_lane* lane, void* user, int32_t* id) {
  const cdsp_local_slot slot{0, user};
  return cdsp_pool_insert(lane->local_streams, &slot, id) == 0 ? CDSP_OK : CDSP_ERR_POOL_FULL;
}

// Only marks the stream as closing. The next run gives it a last callback with end_flag set and
// then removes it, so user must stay valid until then.
int cdsp_output_lane_end_local_stream(cdsp_output_lane* lane, int32_t id) {
  if (id < 0 || uint32_t(id) >= lane->max_local_streams) return CDSP_ERR_RANGE;
  auto* s = static_cast<cdsp_local_slot*>(cdsp_pool_acquire(lane->local_streams, id, true));
  if (!s) return CDSP_ERR_NO_OBJECT;
  s->state = 1;
  cdsp_pool_release(lane->local_streams, id);
  return CDSP_OK;
}

// Sets up the path that brings played samples to the capture side. The lock covers both the test
// and the setup, so two callers cannot open it together; a second open returns CDSP_ERR_STATE.
int cdsp_output_lane_open_echo(cdsp_output_lane* lane, uint32_t echo_rate, uint32_t channels,
                               uint32_t engine_rate, uint32_t block) {
  std::lock_guard<cdsp::CriticalSection> guard(lane->echo_lock);
  if (lane->echo_active) return CDSP_ERR_STATE;
  if (engine_rate == 0 || channels == 0) return CDSP_ERR_NO_MEMORY;
  // The samples at the echo rate that span one engine block: 48000 against 16000 with a block of
  // 320 gives 960. The 64-bit product avoids overflow.
  const uint32_t echo_block = uint32_t(uint64_t{echo_rate} * block / engine_rate);
  // Played samples come in at the echo rate and go to the capture side at the engine rate.
  const cdsp_resampler_config rc{engine_rate, echo_rate, echo_block, channels};
  bool ok = cdsp_resampler_create(&lane->echo_resampler, &rc) == 0 &&
            cdsp_block_adapter_create(&lane->echo_fifo, echo_block, channels) == 0;
  if (ok) {
    // One engine block plus one echo block per channel: 2 * (320 + 960) = 2560 floats in that
    // example.
    lane->echo_buffer = new (std::nothrow) float[size_t{channels} * (block + echo_block)]{};
    ok = lane->echo_buffer != nullptr;
  }
  // The buffer is made last, so when something has failed there is no buffer to free.
  if (!ok) {
    cdsp_resampler_destroy(&lane->echo_resampler);
    cdsp_block_adapter_destroy(&lane->echo_fifo);
    return CDSP_ERR_NO_MEMORY;
  }
  lane->echo_channels = channels;
  lane->echo_active = 1;
  return CDSP_OK;
}

// May be called without an open path, as cdsp_output_lane_destroy does; the buffer is then null
// and deleting it does nothing.
void cdsp_output_lane_close_echo(cdsp_output_lane* lane) {
  std::lock_guard<cdsp::CriticalSection> guard(lane->echo_lock);
  cdsp_resampler_destroy(&lane->echo_resampler);
  cdsp_block_adapter_destroy(&lane->echo_fifo);
  delete[] lane->echo_buffer;
  lane->echo_buffer = nullptr;
  lane->echo_active = 0;
}

// The result refers to the lane without owning it, so it must not be used after the lane is
// destroyed.
cdsp_conf_renderer cdsp_output_lane_renderer(cdsp_output_lane* lane) {
  return {&RenderFrame, &AddBlock, lane};
}
