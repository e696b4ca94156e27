/*
 * Runs one capture lane block by block: it pairs microphone samples with the echo reference from
 * the echo timer, passes both through the voice chain and returns the lane's own output buffer
 * with a small result record. Settings arrive through a shared parameter set, read at the start of
 * a block, and measurements go back through the same set at its end. Both steps only try the lock,
 * so a busy reader or writer costs a block's update and never a wait on that lock. Tap groups
 * record timings, inputs, outputs and volumes for diagnosis under the same try-lock rule.
 */
#include "voice/engine/input_lane.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "voice/engine/audio_log.h"
#include "voice/engine/block_adapter.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/device_db.h"
#include "voice/engine/eggtimer.h"
#include "voice/engine/params.h"
#include "voice/engine/pspace.h"
#include "voice/engine/resampler.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"
#include "voice/engine/stats_module.h"
#include "voice/engine/vsv_asa.h"
#include "voice/engine/vsv_nu.h"

namespace {

constexpr uint32_t kScratchBytes = 500000;
constexpr uint32_t kSmallScratchBytes = 500;
constexpr uint32_t kEchoMaxDelay = 78720;
constexpr uint32_t kEchoModeChannels = 8;
// Drops bit 6 and everything above bit 12 of a record's switches; the default record's 574 passes
// unchanged.
constexpr uint32_t kSwitchMask = 0x1FBF;
constexpr uint32_t kSwitchSeq = 0x400;
constexpr float kNoLevel = -100.0f;

// The built-in record of a device the database does not know.
cdsp_input_device_info DefaultInput() {
  // Zero initialisation leaves channels at 0, which makes the lane skip its channel count check,
  // and leaves the band gains absent.
  cdsp_input_device_info r{};
  r.name = const_cast<char*>("default");
  r.latency_ms = 50.0f;
  r.switches = 574;
  r.mic_bulk_gain_frac = 1.0f;
  r.ref_bulk_gain_frac = 1.0f;
  r.expected_jitter_ms = 80;
  return r;
}

// Picks the chain profile from the device type, and for types 1 and 9 also from the record's name.
// Both flags are written on each path, and a null name counts as no match.
uint32_t CaptureProfile(uint32_t device_type, const char* name, uint32_t* flag_a, uint32_t* flag_b) {
  if (device_type == 1 || device_type == 9) {
    if (name && std::strcmp(name, "larchvale_cobalt") == 0) {
      *flag_a = *flag_b = 0;
      return 3;
    }
    *flag_a = *flag_b = 1;
    return 2;
  }
  *flag_a = 0;
  *flag_b = 1;
  return 6;
}

// The limits are compared before the cast because converting a double outside the int32_t range is
// undefined. Infinities therefore end at a limit, and NaN goes to the lower one.
int32_t Clamp(double v, int32_t lo, int32_t hi) {
  if (!(v == v)) return lo;  // NaN
  if (v <= lo) return lo;
  if (v >= hi) return hi;
  return static_cast<int32_t>(v);
}

// Rows hold levels in eighths of a dB, cut towards zero: -20.3 dB becomes -162. The default floor
// of -800 is -100 dB.
int32_t DbRow(float db, int32_t lo = -800, int32_t hi = 0) { return Clamp(std::trunc(double{db} * 8), lo, hi); }

// Callers hold the set's lock. An element beyond the row's count is dropped without a sign, and
// the changed flag is raised even when the value is the same as before.
void Store(cdsp_param_set* set, uint32_t row, int32_t value, uint32_t element = 0) {
  if (element < set->values[row].count) {
    set->values[row].values[element] = value;
    set->values[row].flags |= CDSP_PARAM_CHANGED;
  }
}

const vsv_channel* NuChannel(const vsv_chain* chain) { return vsv_chain_first_with(chain, kBitNu); }

// Answers at least 1, so the per-object rows are never sized to zero when no channel runs scene
// analysis.
uint32_t SceneObjects(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitAsa);
  return ch && ch->asa && ch->asa->max_objects > 0 ? static_cast<uint32_t>(ch->asa->max_objects) : 1;
}

}  // namespace

int cdsp_input_lane_create(cdsp_input_lane** out, uint32_t device_rate, uint32_t block,
                           const cdsp_input_device_info* device_profile, uint32_t lane_word, uint32_t rate,
                           uint32_t device_type) {
  *out = nullptr;
  // The rate divides several sizes below, so zero has to be refused before anything is computed.
  if (block == 0 || rate == 0) return CDSP_ERR_UNSUPPORTED;
  auto* lane = new (std::nothrow) cdsp_input_lane{};
  if (!lane) return CDSP_ERR_NO_MEMORY;
  // The lane starts zeroed, so a failure at any step can hand it to destroy with the members not
  // yet built still null. The caller's pointer is set only on success.
  auto fail = [&](int r) {
    cdsp_input_lane_destroy(&lane);
    return r;
  };
  lane->rate = rate;
  lane->device_type = device_type;
  lane->block = block;
  lane->channels = cdsp_device_type_channels(device_type);
  if (lane->channels == 0) return fail(CDSP_ERR_DEVICE);

  const cdsp_input_device_info fallback = DefaultInput();
  const cdsp_input_device_info* profile = device_profile ? device_profile : &fallback;
  // A record with 0 channels states no count and passes. The one mismatch allowed is a
  // five-channel record on a three-channel device of type 1.
  if (profile->channels != 0 && profile->channels != lane->channels &&
      !(device_type == 1 && lane->channels == 3 && profile->channels == 5))
    return fail(CDSP_ERR_CHANNELS);
  lane->latency_ms = profile->latency_ms;
  const uint32_t switches = profile->switches & kSwitchMask;

  uint32_t flag_a = 0, flag_b = 0;
  lane->profile = CaptureProfile(device_type, profile->name, &flag_a, &flag_b);
  lane->spatial = device_type == 1 || device_type == 9;
  lane->ref_channels = lane->spatial ? 3 : 1;
  lane->out_channels = lane->spatial ? 5 : 1;
  lane->streams = lane->spatial ? 1 : lane->channels;
  const uint32_t option = lane->spatial ? 2 : 0;

  // Buffers are planar: channel c starts at c * block.
  lane->in_buf = new (std::nothrow) float[size_t{std::max(lane->channels, lane->ref_channels)} * block]{};
  lane->out_buf = new (std::nothrow) float[size_t{lane->out_channels} * block]{};
  lane->zero_buf = new (std::nothrow) float[block]{};
  if (!lane->in_buf || !lane->out_buf || !lane->zero_buf) return fail(CDSP_ERR_NO_MEMORY);
  if (cdsp_scratch_create(&lane->scratch, &kScratchBytes) != 0 ||
      cdsp_scratch_create(&lane->small_scratch, &kSmallScratchBytes) != 0)
    return fail(CDSP_ERR_NO_MEMORY);

  // The margin comes from the record's delay, which may be any word: 64 bits.
  const eggtimer_settings timer{kEchoMaxDelay,
                                option,
                                kEchoModeChannels,
                                static_cast<uint32_t>(uint64_t{block} * 192000 / rate),
                                0,
                                uint64_t{profile->expected_jitter_ms} * rate / 1000};
  // The block length was passed scaled to 192000 per second, so 480 frames at 48000 Hz become
  // 1920. The product is taken in 64 bits because it would overflow 32 bits from 22370 frames on.
  const int timer_result = eggtimer_create(&lane->echo_timer, &timer);
  if (timer_result != CDSP_OK) return fail(timer_result == CDSP_ERR_UNSUPPORTED ? CDSP_ERR_CREATE : CDSP_ERR_NO_MEMORY);

  vsv_chain_config& cc = lane->chain_config;
  cc.profile = lane->profile;
  cc.flag_a = flag_a;
  cc.flag_b = flag_b;
  cc.capture_kind = vsv_profile_capture_kind(lane->profile);
  cc.sample_rate = rate;
  // Whole milliseconds only: 256 frames at 48000 Hz give 5, not 5.33.
  cc.block_ms = block * 1000 / rate;
  cc.switches = switches;
  cc.lane_word = lane_word;
  cc.stats_setting = 100000;
  cc.aes_setting = 0;
  cc.diags_enable = 1;
  cc.mic_gain = profile->mic_bulk_gain_frac;
  cc.mic_shift = profile->mic_bulk_gain_shift;
  cc.ref_gain = profile->ref_bulk_gain_frac;
  cc.ref_shift = profile->ref_bulk_gain_shift;
  cc.scene_enable = 0;
  switch (vsv_chain_alloc(&lane->chain, &cc)) {
    case 0: break;
    case -6:
    case -3: return fail(CDSP_ERR_VALUE);
    case -1: return fail(CDSP_ERR_NO_MEMORY);
    default: return fail(CDSP_ERR_CREATE);
  }
  // The record's count is trusted only as far as it has gains behind it.
  if ((switches & kSwitchSeq) && profile->band_gains && profile->band_gains_count > 0) {
    // The band count is known only once the chain exists, so this has to follow its allocation.
    // With fewer gains than bands the remaining entries stay 0, and surplus gains are ignored.
    lane->deq_gains = new (std::nothrow) float[lane->chain->bands]{};
    if (!lane->deq_gains) return fail(CDSP_ERR_NO_MEMORY);
    const uint32_t n = std::min(profile->band_gains_count, lane->chain->bands);
    std::copy(profile->band_gains, profile->band_gains + n, lane->deq_gains);
    vsv_chain_set_seq_gains(lane->chain, lane->deq_gains);
  }

  lane->scene_objects = SceneObjects(lane->chain);
  int result = cdsp_input_lane_params_create(&lane->params, lane->scene_objects);
  if (result != CDSP_OK) return fail(result);
  lane->sat1_zero = lane->sat2_zero = 1;
  // Equal start values keep the first block from seeing a volume rise. A third volume of -1 means
  // it is absent and is left out of the product in run.
  for (int i = 0; i < 3; ++i) lane->volumes_now[i] = lane->volumes_before[i] = i == 2 ? -1.0f : 1.0f;

  const int32_t off = 0;
  cdsp_param_write(lane->params, IN_ECHO_TIME_TRACK, 0, 1, &off);
  // The first count covers the input tap, where run lists the reference channels first and the
  // microphone channels after them.
  result = cdsp_input_lane_tap_table_create(&lane->taps, lane->ref_channels + lane->channels, lane->out_channels,
                                            rate, block);
  if (result != CDSP_OK) return fail(result);
  // Needs both the chain and the parameter set, so it cannot move above either.
  cdsp_input_lane_publish_params(lane);

  const pspace_config record{PSPACE_KIND_TRANSFORM, rate, block * 1000 / rate, PSPACE_MONO, 0, 0, 0};
  const pspace_config copy{PSPACE_KIND_TRANSFORM, rate, block * 1000 / rate, PSPACE_EMBED_MAIN | PSPACE_EMBED_FIELD,
                           0, 0, 1};
  if (pspace_create(&lane->block_record, &record) != 0 || pspace_create(&lane->block_copy, &copy) != 0)
    return fail(CDSP_ERR_NO_MEMORY);
  // Device frames covering one lane block: 480 frames at 48000 Hz are 441 at 44100 Hz. The adapter
  // and the resampler must be given the same count.
  const uint32_t device_frames = static_cast<uint32_t>(uint64_t{device_rate} * block / rate);
  if (cdsp_block_adapter_create(&lane->adapter, device_frames, lane->channels) != 0)
    return fail(CDSP_ERR_NO_MEMORY);
  const cdsp_resampler_config rc{rate, device_rate, device_frames, lane->channels};
  if (cdsp_resampler_create(&lane->resampler, &rc) != 0) return fail(CDSP_ERR_UNSUPPORTED);
  *out = lane;
  return CDSP_OK;
}

// The handle itself must not be null, but it may hold null, so a second call on the same handle
// returns at once. The chain goes before the gains array because it was given a pointer to it.
void cdsp_input_lane_destroy(cdsp_input_lane** handle) {
  cdsp_input_lane* lane = *handle;
  if (!lane) return;
  vsv_chain_free(&lane->chain);
  eggtimer_destroy(&lane->echo_timer);
  cdsp_param_set_destroy(&lane->params);
  delete[] lane->in_buf;
  delete[] lane->out_buf;
  delete[] lane->zero_buf;
  cdsp_scratch_destroy(&lane->scratch);
  cdsp_scratch_destroy(&lane->small_scratch);
  cdsp_tap_table_destroy(&lane->taps);
  cdsp_block_adapter_destroy(&lane->adapter);
  cdsp_resampler_destroy(&lane->resampler);
  delete[] lane->deq_gains;
  pspace_destroy(&lane->block_record);
  pspace_destroy(&lane->block_copy);
  delete lane;
  *handle = nullptr;
}

// Applies only rows whose changed mark is set; the lane's fields carry the other settings from
// block to block. When the lock is busy no mark is taken, so the changes wait for a later block.
void cdsp_input_lane_refresh_params(cdsp_input_lane* lane) {
  cdsp_param_set* set = lane->params;
  if (!cdsp_param_try_lock(set)) return;  // a busy lock keeps the old settings for this block
  auto value = [&](uint32_t row) { return cdsp_param_elements(set, row)[0]; };
  if (cdsp_param_take_changed(set, IN_MUTE)) lane->mute = value(IN_MUTE) != 0;
  // A negative delay counts as 0; cast directly it would become a huge unsigned value.
  if (cdsp_param_take_changed(set, IN_ECHO_DELAY))
    eggtimer_set_delay(lane->echo_timer, static_cast<uint32_t>(std::max(0, value(IN_ECHO_DELAY))), lane->rate);
  if (cdsp_param_take_changed(set, IN_ECHO_TIME_TRACK))
    eggtimer_set_tracking(lane->echo_timer, value(IN_ECHO_TIME_TRACK) != 0, lane->rate);
  if (cdsp_param_take_changed(set, IN_SATELLITE_1_ZERO)) lane->sat1_zero = value(IN_SATELLITE_1_ZERO) != 0;
  if (cdsp_param_take_changed(set, IN_SATELLITE_2_ZERO)) lane->sat2_zero = value(IN_SATELLITE_2_ZERO) != 0;
  if (cdsp_param_take_changed(set, IN_HW_MIC_MUTE)) lane->hw_mic_mute = value(IN_HW_MIC_MUTE) != 0;
  if (cdsp_param_take_changed(set, IN_HW_SPEAKER_MUTE)) lane->hw_speaker_mute = value(IN_HW_SPEAKER_MUTE) != 0;
  // The three volume rows must be consecutive. A stored 16384 means 0.5, and -32768 gives the -1
  // that marks the third volume as absent.
  for (uint32_t i = 0; i < 3; ++i)
    if (cdsp_param_take_changed(set, IN_MIC_VOL + i)) lane->volumes_now[i] = value(IN_MIC_VOL + i) / 32768.0f;
  // The change alone triggers the reset; the row's value is not read.
  if (cdsp_param_take_changed(set, IN_OUTPUT_LANE_CHANGED)) vsv_chain_reset_aes(lane->chain);
  cdsp_param_unlock(set);
}

// Converts the chain's readings to the integer rows, each limited to its own range. With the lock
// busy nothing is stored and readers keep the previous block's values.
void cdsp_input_lane_publish_params(cdsp_input_lane* lane) {
  cdsp_param_set* set = lane->params;
  const vsv_chain* chain = lane->chain;
  if (!cdsp_param_try_lock(set)) return;
  const int32_t proc = DbRow(vsv_proc_level(chain, 0));
  // The main channel's nuisance detector: its hold is the voice-activity count.
  const vsv_channel& main = chain->channels[chain->profile->word(kPwOutSource)];
  // Null when the main channel has no detector running; the activity count then reads 0 and the
  // post-detection level its floor of -800.
  const VsvNu* main_nu = (main.enable & kBitNu) ? main.nu : nullptr;
  const int32_t muted = vsv_muted(chain);
  Store(set, IN_RAW_LEVEL, DbRow(vsv_raw_level(chain)));
  Store(set, IN_PROC_LEVEL, proc);
  Store(set, IN_PROC_LEVEL_PBX, DbRow(vsv_proc_level(chain, 4)));
  Store(set, IN_POST_VAD_PROC_LEVEL, main_nu && main_nu->hold > 0 && main_nu->release > 0 ? proc : -800);
  Store(set, IN_VOICE_LEVEL, DbRow(vsv_voice_level(chain)));
  Store(set, IN_NOISE_LEVEL, DbRow(vsv_noise_level(chain)));
  Store(set, IN_ECHO_LEVEL, DbRow(vsv_echo_level(chain)));
  Store(set, IN_AVG_SUP_GAIN, DbRow(vsv_avg_sup_gain(chain), -480));
  Store(set, IN_AGC_GAIN, DbRow(vsv_agc_gain(chain), -80, 320));
  // The reader answers a factor; the row holds its change in dB.
  const double mixer_db = 20.0 * std::log10(std::max(double{vsv_mixer_gain(chain)}, 1e-10));
  // A factor of 2 is 6.02 dB, or 48.16 eighths, so it is stored as 48, and the range covers about
  // a halving to a doubling. The floor inside the logarithm keeps a zero factor finite.
  Store(set, IN_MIXER_GAIN, Clamp(std::trunc(mixer_db * 8), -48, 48));
  Store(set, IN_VAD_COUNT, Clamp(main_nu ? main_nu->hold : 0, 0, 10));
  Store(set, IN_NUISANCE, Clamp(std::trunc(double{vsv_nuisance(chain)} * 32768), 0, 32768));
  Store(set, IN_SNR, Clamp(std::trunc(double{vsv_snr(chain)} * 8), -800, 800));
  Store(set, IN_SER, Clamp(std::trunc(double{chain->ser} * 8), -800, 800));
  Store(set, IN_INPUT_CLIP, Clamp(vsv_input_clip(chain), 0, 1));
  Store(set, IN_INST_ANGLE, Clamp(std::trunc(double{vsv_inst_angle(chain)} * 8), -32, 32));
  const int32_t objects = vsv_num_objects(chain);
  Store(set, IN_NUM_OBJECTS, Clamp(objects, 0, 10));
  Store(set, IN_CURR_OBJECT, Clamp(vsv_curr_object(chain), -1, 9));
  // Maps 0..1 to whole eighths, cutting downwards: 0.6 becomes 4.
  auto index = [](float v) { return Clamp(std::trunc(double{v} * 8), 0, 8); };
  Store(set, IN_PROB_INST_OBJ, index(vsv_prob_inst_obj(chain)));
  Store(set, IN_TEMP_OBJ_LEVEL, DbRow(vsv_temp_obj_level(chain)));
  Store(set, IN_THETA_ANGLE, Clamp(std::trunc(double{vsv_theta_angle(chain)} * 8), -32, 32));
  Store(set, IN_THETA_DIR, index(vsv_theta_dir(chain)));
  Store(set, IN_THETA_DIFF, index(vsv_theta_diff(chain)));
  Store(set, IN_THETA_GAIN, index(vsv_theta_gain(chain)));
  // Every slot is rewritten, tracked or not, so an object that has gone does not leave its old
  // level or angle behind. The chain is asked only about indices below its current object count.
  for (uint32_t j = 0; j < lane->scene_objects; ++j) {
    const bool tracked = static_cast<int32_t>(j) < objects;
    const int32_t o = static_cast<int32_t>(j);
    Store(set, IN_OBJ_LEVEL, tracked ? DbRow(vsv_obj_level(chain, o)) : -800, j);
    Store(set, IN_OBJ_ANGLE, tracked ? Clamp(std::trunc(double{vsv_obj_angle(chain, o)} * 8), -32, 32) : -32, j);
    Store(set, IN_OBJ_ANGLE_VAR, tracked ? Clamp(std::trunc(double{vsv_obj_angle_var(chain, o)} * 1048576.0), 0, 1048576) : 0, j);
    Store(set, IN_OBJ_VOICE_COUNT, tracked ? Clamp(vsv_obj_voice_count(chain, o), 0, 1000) : 0, j);
  }
  const uint32_t flags = vsv_diag_flags(chain);
  // Diagnostic bits 0 to 3 go to four consecutive rows starting at IN_LOW_POWER, so those rows
  // must keep their order.
  for (uint32_t bit = 0; bit < 4; ++bit) Store(set, IN_LOW_POWER + bit, (flags >> bit) & 1);
  Store(set, IN_MUTED, muted);
  Store(set, IN_NUM_BANDS, Clamp(chain->bands, 0, 61));
  cdsp_param_unlock(set);
}

// Switches only between profiles 1 and 6. A spatial lane runs profile 2 or 3 and ignores the call,
// as its channel layout was fixed at creation.
void cdsp_input_lane_set_profile(cdsp_input_lane* lane, uint32_t profile) {
  if ((lane->profile != 1 && lane->profile != 6) || (profile != 1 && profile != 6)) return;
  lane->profile = profile;
  vsv_chain_set_profile(lane->chain, profile);
}

void cdsp_input_lane_push_echo(cdsp_input_lane* lane, const float* samples, uint32_t frames, uint32_t channels,
                               uint32_t time) {
  eggtimer_push_echo(lane->echo_timer, nullptr, samples, frames, channels, time);
  cdsp_input_lane_write_echo_tap(lane);
}

void cdsp_input_lane_write_echo_tap(cdsp_input_lane* lane) {
  // This path uses tap group 1, while run holds group 0 for most of a block, so the two do not
  // compete for one group lock.
  if (!cdsp_tap_group_try_lock(lane->taps, 1)) return;
  // The timings are copied out under the timer's lock and written after its release, so tap output
  // never holds up the timer.
  int32_t timing[5];
  {
    std::lock_guard guard(lane->echo_timer->lock);
    std::copy(lane->echo_timer->push_timing, lane->echo_timer->push_timing + 5, timing);
  }
  const void* channels[5];
  for (int i = 0; i < 5; ++i) channels[i] = &timing[i];
  cdsp_tap_write(lane->taps, 1, 2, channels);
  cdsp_tap_group_unlock(lane->taps, 1);
}

// Samples are planar and must hold all the lane's channels; run may overwrite part of them. The
// returned buffer belongs to the lane and is reused by the next block.
const float* cdsp_input_lane_run(cdsp_input_lane* lane, float* samples, uint32_t block,
                                 cdsp_input_lane_result* r, uint32_t time) {
  cdsp_input_lane_refresh_params(lane);
  const uint32_t n = lane->block;
  // The volume hint: how far the system's volumes rose since the last block.
  if (!lane->hw_mic_mute && !lane->hw_speaker_mute) {
    const float* now = lane->volumes_now;
    float* before = lane->volumes_before;
    const float m = std::max(0.0f, now[0] - before[0]);
    const float v_now = now[2] == -1.0f ? now[1] : now[1] * now[2];
    const float v_before = before[2] == -1.0f ? before[1] : before[1] * before[2];
    // Only rises count. A microphone volume going from 0.5 to 0.75 with a steady speaker volume
    // gives 20 * 0.25 = 5. While either hardware mute is on, the old volumes are not updated, so a
    // rise made meanwhile shows in the first block after it.
    lane->volume_jump = 20.0f * (m + std::max(0.0f, v_now - v_before));
    std::copy(now, now + 3, before);
  } else {
    lane->volume_jump = 0.0f;
  }
  *r = {};
  r->gain = 1.0f;
  r->level_db = kNoLevel;
  r->voice_level_db = kNoLevel;
  // A block of the wrong size leaves with the neutral result set above, before the echo timer or
  // the chain has moved on.
  if (block != n) return lane->out_buf;

  // One lock attempt decides for the whole block: each later tap write and the unlock depend on
  // this flag, while the audio is processed either way.
  const bool taps = cdsp_tap_group_try_lock(lane->taps, 0);
  eggtimer_pull_echo(lane->echo_timer, lane->scratch, lane->in_buf, n, lane->ref_channels, time);
  if (taps) {
    int32_t timing[7];
    {
      std::lock_guard guard(lane->echo_timer->lock);
      std::copy(lane->echo_timer->pull_timing, lane->echo_timer->pull_timing + 7, timing);
    }
    const void* channels[7];
    for (int i = 0; i < 7; ++i) channels[i] = &timing[i];
    cdsp_tap_write(lane->taps, 0, 3, channels);
  }

  // Slot order depends on the lane. A mono lane uses 0 for the microphone and 1 for the reference;
  // a spatial lane uses 0 to 2 for microphones, 3 and 4 for satellites and 5 to 7 for the
  // reference.
  const float* inputs[8] = {};
  float* outputs[kVsvMaxOutputs] = {};
  if (!lane->spatial) {
    inputs[0] = samples;
    inputs[1] = lane->in_buf;
    outputs[0] = lane->out_buf;
  } else {
    for (uint32_t c = 0; c < 3; ++c) inputs[c] = samples + size_t{c} * n;
    if (lane->device_type == 9) {
      // Clears the caller's samples in place, so the input tap below also records the satellite as
      // silent.
      if (lane->sat1_zero) std::fill(samples + size_t{3} * n, samples + size_t{4} * n, 0.0f);
      if (lane->sat2_zero) std::fill(samples + size_t{4} * n, samples + size_t{5} * n, 0.0f);
      inputs[3] = samples + size_t{3} * n;
      inputs[4] = samples + size_t{4} * n;
    } else {
      // Both satellite slots share one buffer, which has to stay all zero for the lane's lifetime.
      inputs[3] = inputs[4] = lane->zero_buf;
    }
    for (uint32_t c = 0; c < 3; ++c) inputs[5 + c] = lane->in_buf + size_t{c} * n;
    for (uint32_t c = 0; c < 5; ++c) outputs[c] = lane->out_buf + size_t{c} * n;
  }
  if (lane->hw_speaker_mute) std::fill(lane->in_buf, lane->in_buf + n, 0.0f);

  if (taps) {
    const void* in_channels[16];
    uint32_t k = 0;
    for (uint32_t c = 0; c < lane->ref_channels; ++c) in_channels[k++] = lane->in_buf + size_t{c} * n;
    for (uint32_t c = 0; c < lane->channels && k < 16; ++c) in_channels[k++] = samples + size_t{c} * n;
    cdsp_tap_write(lane->taps, 0, 0, in_channels);
    const float volumes[5] = {float(lane->hw_mic_mute), float(lane->hw_speaker_mute), lane->volumes_now[0],
                              lane->volumes_now[1], lane->volumes_now[2]};
    const void* volume_channels[5];
    for (int i = 0; i < 5; ++i) volume_channels[i] = &volumes[i];
    cdsp_tap_write(lane->taps, 0, 4, volume_channels);
  }

  const int chain_result = vsv_chain_process(lane->scratch, lane->chain, inputs, outputs,
                                             static_cast<int32_t>(lane->hw_mic_mute),
                                             static_cast<int32_t>(lane->mute), lane->volume_jump);
  if (taps) {
    const void* out_channels[kVsvMaxOutputs];
    for (uint32_t c = 0; c < lane->out_channels; ++c) out_channels[c] = lane->out_buf + size_t{c} * n;
    cdsp_tap_write(lane->taps, 0, 1, out_channels);
    cdsp_tap_group_unlock(lane->taps, 0);
  }

  const vsv_chain* chain = lane->chain;
  if (lane->spatial) {
    r->angle = vsv_theta_angle(chain);
    r->gain = vsv_theta_gain(chain);
    r->diffuseness = vsv_theta_diff(chain);
    r->object = vsv_curr_object(chain);
  }
  // A failed block resets the remembered states, so the next good block with a non-zero state
  // reports an edge again.
  if (chain_result != 0) {
    lane->nu_state_0 = lane->nu_state_1 = 0;
  } else {
    const uint32_t s0 = static_cast<uint32_t>(vsv_nu_state_of(chain, 0));
    const uint32_t s1 = static_cast<uint32_t>(vsv_nu_state_of(chain, 1));
    // An edge is reported only on the step from zero: states 0, 2, 2, 0, 1 give one at the second
    // and one at the fifth block.
    r->nu_edge_0 = lane->nu_state_0 == 0 && s0 != 0;
    r->nu_edge_1 = lane->nu_state_1 == 0 && s1 != 0;
    lane->nu_state_0 = s0;
    lane->nu_state_1 = s1;
  }
  if (const vsv_channel* nu = NuChannel(chain); nu && nu->nu) {
    r->muted = vsv_muted(chain);
    r->nuisance_level = nu->nu->level;
    r->scaled_hold = nu->nu->scaled_hold;
  }
  // The small offset keeps the logarithm finite; a level of 0 comes out as -100 dB, the same as
  // kNoLevel.
  r->level_db = 10.0f * std::log10(chain->channels[0].level + 1e-10f);
  if (vsv_chain_first_with(chain, kBitAsa)) r->voice_level_db = vsv_voice_level(chain);
  cdsp_input_lane_publish_params(lane);
  return lane->out_buf;
}

// Any failure while writing is reported as a stream error, whatever the stats module returned; a
// lane without stats gives CDSP_ERR_CREATE and leaves the stream untouched.
int cdsp_input_lane_write_stats(cdsp_input_lane* lane, cdsp_stream* stream) {
  if (!lane->chain || !lane->chain->stats) return CDSP_ERR_CREATE;
  return stats_write_record(lane->chain->stats, stream) == CDSP_OK ? CDSP_OK : CDSP_ERR_STREAM_WRITE;
}
