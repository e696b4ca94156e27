// The capture chain's level and parameter readers: each reads the first channel that runs the
// module supplying its figure and falls back to a fixed value when no channel does.
#include <algorithm>
#include <cmath>

#include "voice/engine/vsv_chain.h"

namespace {

// Callers pass a power of at least about 1e-10, mostly by seeding their sums with it, so log10
// stays finite and silence reads -100 dB, the same figure as the fixed fallback.
float PowerDb(float p) { return 10.0f * std::log10(p); }

// 1e-10 + sum over bands of width x value, in band order.
float WeightedSum(const vsv_chain* chain, const float* width, const float* value) {
  float sum = 1e-10f;
  for (uint32_t i = 0; i < chain->bands; ++i) sum += value[i] * width[i];
  return sum;
}

// A channel without a running AGC counts as gain 1, so dividing a power by the squared gain leaves
// it unchanged.
float AgcGainOf(const vsv_channel* ch) { return (ch->enable & kBitAgc) && ch->agc ? ch->agc->gain : 1.0f; }

// Null both when no channel has the ASA bit and when the channel found has no state, so callers
// test one pointer.
const vsv_asa_state* Scene(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitAsa);
  return ch ? ch->asa : nullptr;
}

// Valid indices run from 0 to num_objects - 1; null covers a missing scene as well as an index out
// of range.
const vsv_asa_object* Object(const vsv_chain* chain, int32_t j) {
  const vsv_asa_state* s = Scene(chain);
  if (!s || j < 0 || j >= s->num_objects) return nullptr;
  return &s->objects[j];
}

}  // namespace

// All the given bits must be set, not just one of them. The module pointer is not looked at: a
// channel with the bit but no module still ends the search, so callers test the pointer and then
// return their fallback instead of trying a later channel.
const vsv_channel* vsv_chain_first_with(const vsv_chain* chain, uint32_t bits) {
  if (!chain) return nullptr;
  // highest_channel is an index, not a count, hence the inclusive bound: at 0 there is still one
  // channel to test.
  for (uint32_t c = 0; c <= chain->highest_channel; ++c)
    if ((chain->channels[c].enable & bits) == bits) return &chain->channels[c];
  return nullptr;
}

// Reads channel 0 whatever its enable bits are, and divides the power by the squared AGC gain to
// refer the level to gain 1. With a gain of 2 the result is 10 * log10(4), about 6 dB, lower.
float vsv_raw_level(const vsv_chain* chain) {
  if (!chain || !chain->channels) return -100.0f;
  const vsv_channel* ch = &chain->channels[0];
  if (!ch->band_power || !ch->band_width) return -100.0f;
  const float g = AgcGainOf(ch);
  return PowerDb(WeightedSum(chain, ch->band_width, ch->band_power) / std::max(g * g, 1e-10f));
}

float vsv_voice_level(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->voice_level[0] : -100.0f;
}

// The noise means are in dB, so each is turned back into power before it is weighted by its band
// width; dB values cannot be summed. One band of width 2 at -30 dB gives 0.002, or about -27 dB.
float vsv_noise_level(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitNe);
  if (!ch || !ch->ne || !ch->band_width) return -100.0f;
  float sum = 1e-10f;
  for (uint32_t i = 0; i < chain->bands; ++i)
    sum += ch->band_width[i] * std::pow(10.0f, ch->ne->stats.mean[i] / 10.0f);
  // The gain comes from the channel that supplied the noise estimate, and the floor under its
  // square keeps the division finite when the gain is 0.
  const float g = AgcGainOf(ch);
  return PowerDb(sum / std::max(g * g, 1e-10f));
}

float vsv_echo_level(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitAes);
  if (!ch || !ch->aes || !ch->band_width) return -100.0f;
  return PowerDb(WeightedSum(chain, ch->band_width, ch->aes->estimate));
}

// The reference is always channel 1, so a chain whose highest channel is 0 has none and gets the
// fallback.
float vsv_ref_level(const vsv_chain* chain) {
  if (!chain || chain->highest_channel < 1) return -100.0f;
  const vsv_channel* ch = &chain->channels[1];
  if (!ch->band_width) return -100.0f;
  return PowerDb(WeightedSum(chain, ch->band_width, ch->band_power));
}

// The profile word maps the output to a channel. A negative word means no channel, and it is ruled
// out before the cast to unsigned for the range test.
float vsv_proc_level(const vsv_chain* chain, uint32_t output) {
  if (!chain || !chain->channels || output >= kVsvMaxOutputs) return -100.0f;
  const int32_t c = chain->profile->word(kPwOutSource + output);
  if (c < 0 || static_cast<uint32_t>(c) > chain->highest_channel) return -100.0f;
  const vsv_channel& ch = chain->channels[c];
  return ch.input ? PowerDb(ch.level + 1e-10f) : -100.0f;
}

// Averages the linear gains without band widths and converts the mean to dB afterwards, which
// differs from averaging dB values. Gains of 0.5 throughout give about -6 dB; the fallback of 0 dB
// equals unity gain.
float vsv_avg_sup_gain(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitReg);
  if (!ch || !ch->reg) return 0.0f;
  float sum = 1e-10f;
  for (uint32_t i = 0; i < chain->bands; ++i) sum += ch->reg->gains[i];
  return 20.0f * std::log10(sum / static_cast<float>(chain->bands));
}

float vsv_agc_gain(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitAgc);
  if (!ch || !ch->agc) return -100.0f;
  // A gain of 0 is floored and reads -200 dB, which stays distinct from the -100 returned when no
  // AGC is found.
  return 20.0f * std::log10(std::max(ch->agc->gain, 1e-10f));
}

// Just the sign of the suggestion counts: positive takes tuning[3], negative tuning[4], and zero
// gives 1.
float vsv_mixer_gain(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitMixerCtrl);
  if (!ch || !ch->mixer) return 1.0f;
  if (ch->mixer->suggestion > 0) return chain->tuning[3];
  if (ch->mixer->suggestion < 0) return chain->tuning[4];
  return 1.0f;
}

float vsv_nuisance(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitNu);
  return ch && ch->nu ? ch->nu->level : 0.0f;
}

float vsv_snr(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->snr_raw[0] : 0.0f;
}

// Derived from the mixer control's negative suggestion, not from samples: -1 gives 1, while 0 or 2
// gives 0.
int32_t vsv_input_clip(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitMixerCtrl);
  return ch && ch->mixer && ch->mixer->suggestion < 0 ? 1 : 0;
}

float vsv_inst_angle(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitSa);
  return ch && ch->sa ? ch->sa->out.angle : 0.0f;
}

int32_t vsv_num_objects(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->num_objects : 0;
}

int32_t vsv_curr_object(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->current : 0;
}

float vsv_prob_inst_obj(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->inst_probability : 0.0f;
}

// The temporary object's statistics count only while it is in use; otherwise the reading is 0.
float vsv_temp_obj_level(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s && s->temporary.in_use ? s->temporary.level_stats.mean[0] : 0.0f;
}

// Radians from -pi to pi. atan2 takes the second component first and copes with a zero first
// component: (0, 1) gives pi/2.
float vsv_theta_angle(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? std::atan2(s->out_direction[1], s->out_direction[0]) : 0.0f;
}

float vsv_theta_dir(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->directivity : 0.0f;
}

float vsv_theta_diff(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->out_spread : 0.0f;
}

float vsv_theta_gain(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? s->theta_gain : 0.0f;
}

float vsv_obj_level(const vsv_chain* chain, int32_t j) {
  const vsv_asa_object* o = Object(chain, j);
  return o ? o->level_stats.mean[0] : 0.0f;
}

float vsv_obj_angle(const vsv_chain* chain, int32_t j) {
  // These defaults make atan2(0, 1) = 0 the answer for an object that does not exist.
  float a = 0.0f, b = 1.0f;
  if (Object(chain, j)) vsv_asa_object_info(Scene(chain), j, &a, &b);
  return std::atan2(a, b);
}

float vsv_obj_angle_var(const vsv_chain* chain, int32_t j) {
  const vsv_asa_object* o = Object(chain, j);
  return o ? o->direction_stats.var[0] : 0.0f;
}

int32_t vsv_obj_voice_count(const vsv_chain* chain, int32_t j) {
  const vsv_asa_object* o = Object(chain, j);
  return o ? static_cast<int32_t>(o->count) : 0;
}

// Bit i mirrors flag i in the order of vsv_diags_alarm, so low SNR (bit 1) and clipping (bit 3)
// together give 2 + 8 = 10. Reordering that enum changes the published bits.
uint32_t vsv_diag_flags(const vsv_chain* chain) {
  if (!chain || !chain->diags) return 0;
  uint32_t f = 0;
  for (uint32_t i = 0; i < kDiagAlarms; ++i)
    if (chain->diags->flag[i]) f |= 1u << i;
  return f;
}

int32_t vsv_muted(const vsv_chain* chain) {
  const vsv_channel* ch = vsv_chain_first_with(chain, kBitNu);
  return ch && ch->nu && ch->nu->release == 0 ? 1 : 0;
}

// Takes the maximum over all channels that run the module instead of stopping at the first.
// Starting from 0 means a negative hold is never returned.
int32_t vsv_max_nuisance_hold(const vsv_chain* chain) {
  if (!chain) return 0;
  int32_t hold = 0;
  for (uint32_t c = 0; c <= chain->highest_channel; ++c) {
    const vsv_channel& ch = chain->channels[c];
    if ((ch.enable & kBitNu) && ch.nu) hold = std::max(hold, ch.nu->hold);
  }
  return hold;
}

// Finds the output's channel through the profile, as vsv_proc_level does, then hands its module to
// the one-argument overload of the same name.
int32_t vsv_nu_state_of(const vsv_chain* chain, uint32_t index) {
  if (!chain || index >= kVsvMaxOutputs) return 0;
  const int32_t c = chain->profile->word(kPwOutSource + index);
  if (c < 0 || static_cast<uint32_t>(c) > chain->highest_channel) return 0;
  const VsvNu* nu = chain->channels[c].nu;
  return nu ? vsv_nu_state_of(nu) : 0;
}

// Points into the live scene state, so the value behind it changes with that state and the pointer
// must not outlive it.
const float* vsv_asa_voice_level_ref(const vsv_chain* chain) {
  const vsv_asa_state* s = Scene(chain);
  return s ? &s->voice_level[0] : nullptr;
}
