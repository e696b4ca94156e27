// One block through the capture chain: transform the inputs, band powers, the enabled modules
// of every channel in their fixed order, the gains, and the transform-domain outputs.
#include <alloca.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "voice/engine/vsv_chain.h"

namespace {

// The square root of 2, put on the real parts when a kind 1 capture delivers transform data.
constexpr float kOutputScale = 1.4142135f;

// Signed, because routing words use -1 for "none".
int32_t Word(const vsv_chain* chain, uint32_t at) { return chain->profile->word(at); }

// Must stay equal to the test in the chain's creation, which decides on it whether a second
// translator exists.
bool TransformOut(const vsv_chain* chain) {
  return chain->capture_kind == 3 || (chain->capture_kind == 1 && chain->profile->w[kPwTransformOut] != 0);
}

// The channel named by a routing word, or null for -1 or out of range.
vsv_channel* Routed(vsv_chain* chain, uint32_t word_at, uint32_t c) {
  // The upper check matters because a profile word may name a channel for which the chain has no
  // record.
  const int32_t v = Word(chain, word_at + c);
  if (v < 0 || static_cast<uint32_t>(v) > chain->highest_channel) return nullptr;
  return &chain->channels[v];
}

// Counts floats, so a spectrum of N complex bins has to be passed as 2 * N.
void Scale(float* x, uint32_t n, float g) {
  for (uint32_t i = 0; i < n; ++i) x[i] *= g;
}

// Whether output k is written this block.
bool OutputWritten(const vsv_chain* chain, uint32_t k) {
  // Three conditions together: the profile must offer the output, outputs 1 to 3 also need flag_a,
  // and output 0 needs flag_b. Output 4 depends on the mask alone.
  if (!(chain->profile->w[kPwOutputMask] & (1u << k))) return false;
  if (k >= 1 && k <= 3 && !chain->flag_a) return false;
  if (k == 0 && !chain->flag_b) return false;
  return true;
}

// What one call of the processing needs besides the chain. The pointers lead into that call's
// scratch memory and are not kept for the next block.
struct Block {
  uint32_t C, N, B;
  float* in_copy;   // C x N
  float* tens;      // B: the base of the power conversions
  float* clamped;   // B
  float* scene_db;  // B
  float* band_tmp;  // B
  float* bin_tmp;   // N
  float agc_gain[kVsvMaxChannels];
  float agc_max[kVsvMaxChannels];
  float nu_gain[kVsvMaxChannels];
  float nu_gain_sq[kVsvMaxChannels];
  float drc_gain[kVsvMaxChannels];
  // Set when a channel's spectrum has changed since its band powers were taken, and cleared when
  // they are taken again.
  bool changed[kVsvMaxChannels];
};

// Far beyond any device's full scale (+-1.0), yet small enough that its square summed over a
// block's bins stays finite.
constexpr float kInputBound = 65536.0f;

// Copies the bound inputs, taking every non-finite sample as 0 and holding absurd magnitudes to
// the bound: one such sample would stay in every recursive state of the chain for the rest of
// the call.
void BindInputs(vsv_chain* chain, Block& b, const float* const* inputs) {
  // The caller's list is packed: it has one entry per set bit of the mask, not one per channel.
  // With bits 1 and 5 set, inputs[0] goes to channel 1 and inputs[1] to channel 5.
  uint32_t next = 0;
  const uint32_t mask = chain->profile->w[kPwInputMask];
  for (uint32_t c = 0; c < b.C; ++c) {
    vsv_channel& ch = chain->channels[c];
    float* copy = b.in_copy + size_t{c} * b.N;
    if (mask & (1u << c)) {
      // The index advances even for a null entry, so the inputs after it keep their channels. A
      // null entry becomes silence and still counts as an input.
      const float* src = inputs[next++];
      uint64_t bad = 0;
      if (src) {
        for (uint32_t i = 0; i < b.N; ++i) {
          const float v = src[i];
          const bool ok = std::fabs(v) <= kInputBound;  // false for NaN
          bad += !ok;
          // An infinite or NaN sample becomes 0, while a finite one keeps its sign: -1e6 becomes
          // -65536.
          copy[i] = ok ? v : std::isinf(v) || std::isnan(v) ? 0.0f : std::copysign(kInputBound, v);
        }
      } else {
        std::memset(copy, 0, b.N * sizeof(float));
      }
      chain->corrupt_samples += bad;
      // Points at the copy, never at the caller's buffer. That is what allows the later steps to
      // scale and rewrite the input in place.
      ch.input = copy;
    } else {
      // Null tells later steps that the profile feeds this channel nothing, which differs from an
      // input that is silent.
      ch.input = nullptr;
    }
  }
}

void Analyse(vsv_channel& ch, uint32_t N) {
  if (!ch.translator) return;
  if (ch.input) {
    pspace_translator_analyse(ch.translator, ch.input, ch.spectrum);
  } else {
    // A channel without an input analyses silence so that its translator stays in step.
    float* zeros = static_cast<float*>(alloca(N * sizeof(float)));
    // The silence comes from the stack and is given back when this function returns, so a call per
    // channel does not pile up.
    std::memset(zeros, 0, N * sizeof(float));
    pspace_translator_analyse(ch.translator, zeros, ch.spectrum);
  }
}

// Both parts are needed, since a state can exist while its bit is off.
bool HasAes(const vsv_channel& ch) { return (ch.enable & kBitAes) && ch.aes; }

// Gives channels without a layout of their own the chain's.
const VsvFormatTable* LayoutOf(const vsv_chain* chain, const vsv_channel& ch) {
  return ch.layout ? ch.layout : &chain->layout;
}

void BandPowers(const vsv_channel& ch, float* out) {
  // Uses the channel's own layout without a fallback, so callers check it for null first.
  band_power_select(ch.layout, out, ch.spectrum, 1);
}

void Synthesis(vsv_chain* chain) {
  if (TransformOut(chain)) return;
  // Two outputs may share a source channel. A translator carries state from block to block, so it
  // must advance once per block and not once per output.
  bool done[kVsvMaxChannels] = {};
  const uint32_t last = static_cast<uint32_t>(Word(chain, kPwOutHighest));
  for (uint32_t k = 0; k <= last && k < kVsvMaxOutputs; ++k) {
    if (!OutputWritten(chain, k)) continue;
    vsv_channel* src = Routed(chain, kPwOutSource, k);
    if (!src || done[src->index] || !(src->enable & kBitSynthesis) || !src->translator) continue;
    done[src->index] = true;
    pspace_translator_process(src->translator, src->spectrum, src->time_out);
  }
}

void WriteOutputs(vsv_chain* chain, float* const* outputs, uint32_t N) {
  // Does for the second translator what `done` does in Synthesis: the second output of a shared
  // source reuses spectrum_b.
  bool second_done[kVsvMaxChannels] = {};
  const bool transform = chain->capture_kind == 1 && chain->profile->w[kPwTransformOut] != 0;
  const uint32_t last = static_cast<uint32_t>(Word(chain, kPwOutHighest));
  for (uint32_t k = 0; k <= last && k < kVsvMaxOutputs; ++k) {
    if (!OutputWritten(chain, k) || !outputs[k]) continue;
    vsv_channel* src = Routed(chain, kPwOutSource, k);
    if (!src) continue;
    float* out = outputs[k];
    if (src->translator_second && (src->enable & kBitSecondTranslator)) {
      if (!second_done[src->index]) pspace_translator_process(src->translator_second, src->spectrum, src->spectrum_b);
      second_done[src->index] = true;
      std::memcpy(out, src->spectrum_b, N * sizeof(float));
    } else {
      // Without a second translator the output is the real part of each bin, every other float of
      // the spectrum.
      const float g = transform ? kOutputScale : 1.0f;
      for (uint32_t i = 0; i < N; ++i) out[i] = src->spectrum[2 * i] * g;
    }
    // Summed in double so that small samples are not lost against a large total. Outputs that
    // share a source carry the same samples, so the last one written stores the same level.
    double sum = 0;
    for (uint32_t i = 0; i < N; ++i) sum += double{out[i]} * out[i];
    src->level = static_cast<float>(sum);
  }
}

// Collects figures that the other modules have already produced, so it has to come after them in
// the block. With `reduced` the reference is left out and the block is marked as muted.
void StatisticsStep(vsv_chain* chain, bool reduced) {
  vsv_stats_state* s = chain->stats;
  if (!s) return;
  const vsv_channel* c0 = &chain->channels[0];
  const vsv_channel* ref = chain->highest_channel >= 1 ? &chain->channels[1] : nullptr;
  const vsv_channel* agc = vsv_chain_first_with(chain, kBitAgc);
  vsv_stats_block in{};
  in.band_power = c0->band_power;
  const vsv_channel* ne = vsv_chain_first_with(chain, kBitNe);
  // The estimator's smoothed power is preferred; without an estimator the plain band powers stand
  // in.
  in.level_input = ne ? ne->ne->smooth_power : c0->band_power;
  in.ref_power = reduced || !ref ? nullptr : ref->band_work;
  // The prediction filter, band by band, as the module's band x column figure (its columns are
  // the tuning row's taps).
  const vsv_aes_state* aes = (c0->enable & kBitAes) ? c0->aes : nullptr;
  // Handed over only when the ring length matches the table's columns; otherwise the rows would be
  // read at the wrong stride.
  in.column_figure = aes && static_cast<uint32_t>(aes->ring) == s->config.columns ? aes->predictor : nullptr;
  // The floor of 1e-10 keeps the logarithm finite, at -200 dB for a zero gain. A chain without
  // gain control reports -100.
  in.agc_gain_db = agc ? 20.0f * std::log10(std::max(agc->agc->gain, 1e-10f)) : -100.0f;
  in.voice_level = vsv_voice_level(chain);
  in.noise_level = vsv_noise_level(chain);
  in.echo_level = vsv_echo_level(chain);
  in.voice = vsv_max_nuisance_hold(chain);
  in.echo_flags = (c0->enable & kBitAes) && c0->aes ? static_cast<uint32_t>(c0->aes->forced_flag) : 0;
  in.mic_mute = reduced ? 1 : 0;
  in.mode = chain->profile->w[0] == 1 ? 1 : 0;
  stats_module_block(s, &in);
}

void Diagnostics(vsv_chain* chain) {
  if (!chain->diags) return;
  const vsv_channel* mixer = vsv_chain_first_with(chain, kBitMixerCtrl);
  // The suggestion comes from a mixer controller, so a chain without one has nothing to diagnose.
  if (!mixer) return;
  const vsv_channel* scene = vsv_chain_first_with(chain, kBitAsa);
  vsv_diags_process(chain->diags, mixer->mixer->suggestion < 0, vsv_raw_level(chain),
                    scene ? scene->asa->snr_raw[0] : 0.0f, chain->ser);
}

// An up-down counter with limits at 0 and satellite_activity_limit. Blocks with a loud reference
// raise it and quiet ones lower it, and satellite_blocks grows while it is not 0. From a full 35,
// the first 34 quiet blocks still count and the 35th does not.
void SatelliteTimer(vsv_chain* chain, bool count_blocks) {
  if (vsv_ref_level(chain) <= chain->tuning[1]) {
    if (chain->satellite_activity > 0) --chain->satellite_activity;
  } else if (chain->satellite_activity < chain->satellite_activity_limit) {
    ++chain->satellite_activity;
  }
  if (count_blocks && chain->satellite_activity != 0) ++chain->satellite_blocks;
}

// The steps are in a fixed order because each reads what earlier ones left in the spectra,
// band_work and gains. Gains found late in a block, such as the automatic gain and the noise
// estimate, take effect in the next one.
void NormalPath(vsv_chain* chain, Block& b, cdsp_scratch* arena, int32_t user_mute) {
  const uint32_t C = b.C, N = b.N, B = b.B;
  vsv_channel* ch = chain->channels;
  // Inclusive. It can be lower than the last channel, since the chain also covers channels that
  // just feed outputs.
  const uint32_t proc_last = static_cast<uint32_t>(Word(chain, kPwProcHighest));
  // 1. Satellite timer.
  if (chain->satellite_b && chain->satellite_blocks < chain->satellite_block_limit) SatelliteTimer(chain, true);
  // 2. Per-block tables.
  for (uint32_t i = 0; i < B; ++i) b.tens[i] = 10.0f;
  // Gain application further down also uses the bin gains of channels that computed none; ones
  // leave the spectrum as it is.
  for (uint32_t c = 0; c < C; ++c) std::fill(ch[c].bin_gain, ch[c].bin_gain + N, 1.0f);
  for (uint32_t c = 0; c < kVsvMaxChannels; ++c) {
    // One means "no change", so channels without a module need no special case when the gains are
    // multiplied.
    b.agc_gain[c] = b.agc_max[c] = b.nu_gain[c] = b.nu_gain_sq[c] = b.drc_gain[c] = 1.0f;
    b.changed[c] = false;
  }
  // 3. The gains left by the previous block.
  for (uint32_t c = 0; c < C; ++c)
    if ((ch[c].enable & kBitAgc) && ch[c].agc) b.agc_gain[c] = ch[c].agc->gain, b.agc_max[c] = ch[c].agc->max_gain;
  // A channel's gain may be controlled by another channel. This follows the routing word and gives
  // 1 when it names no working gain control. It reads the copies taken above.
  auto agc_of_source = [&](uint32_t c, float* gain, float* max_gain) {
    const vsv_channel* src = Routed(chain, kPwAgcSource, c);
    const bool has = src && (src->enable & kBitAgc) && src->agc;
    *gain = has ? b.agc_gain[src->index] : 1.0f;
    if (max_gain) *max_gain = has ? b.agc_max[src->index] : 1.0f;
  };
  // 4. The array's three capsules become W, X and Y in place.
  if (Word(chain, kPwSpatial) && Word(chain, kPwWord13) == 0 && C > 4 && ch[2].input && ch[3].input && ch[4].input) {
    // Source and target are the same three buffers, so the conversion has to read the three
    // samples of an index before it writes them.
    float* wxy[3] = {const_cast<float*>(ch[2].input), const_cast<float*>(ch[3].input), const_cast<float*>(ch[4].input)};
    const float* capsules[3] = {ch[2].input, ch[3].input, ch[4].input};
    vsv_mics_to_wxy(wxy, capsules, N);
  }
  // 5. Mixer control, then the microphone scaling.
  const float mic = chain->mic_gain * std::ldexp(1.0f, chain->mic_shift);
  for (uint32_t c = 0; c < C; ++c) {
    if (!(ch[c].enable & kBitMixerCtrl) || !ch[c].mixer || !ch[c].input) continue;
    float g, mg;
    agc_of_source(c, &g, &mg);
    // Comes before the scaling so that the controller sees the level as captured. Only channels
    // with a controller count as microphones here.
    vsv_mixer_ctrl_update(ch[c].mixer, ch[c].input, g, mg);
    if (mic != 1.0f) Scale(const_cast<float*>(ch[c].input), N, mic);
  }
  // 6. Reference scaling.
  const uint32_t profile = chain->profile->w[0];
  // Built like the microphone factor. The reference is channel 1 in profiles 1 and 6 and channels
  // 5 to 7 in profiles 2 and 3; other profiles leave it unscaled.
  const float ref = chain->ref_gain * std::ldexp(1.0f, chain->ref_shift);
  if (ref != 1.0f) {
    if ((profile == 1 || profile == 6) && C > 1 && ch[1].input) Scale(const_cast<float*>(ch[1].input), N, ref);
    if (profile == 2 || profile == 3)
      for (uint32_t c = 5; c <= 7 && c < C; ++c)
        if (ch[c].input) Scale(const_cast<float*>(ch[c].input), N, ref);
  }
  // 7. Analysis.
  for (uint32_t c = 0; c < C; ++c)
    if (ch[c].enable & kBitAnalysis) Analyse(ch[c], N);
  // 8. Spectral floors; the channels that have one are the echo canceller's references.
  const float* aec_refs[kVsvMaxChannels];
  const float* aec_floors[kVsvMaxChannels];
  uint32_t aec_ref_count = 0;
  for (uint32_t c = 0; c < C; ++c) {
    if (!(ch[c].enable & kBitFloor) || !ch[c].aec_floor) continue;
    vsv_aec_floor_process(ch[c].aec_floor, ch[c].spectrum);
    aec_refs[aec_ref_count] = ch[c].spectrum;
    aec_floors[aec_ref_count++] = ch[c].aec_floor->floor;
  }
  // 9. Echo canceller on the spatial list, or on channel 0 when the profile has none.
  float* aec_mics[kVsvMaxChannels];
  uint32_t aec_mic_count = 0;
  // The list is used again below: the spatial analyser and the spatial mixer need at least three
  // entries, and its order decides which spectrum is the first capsule.
  if (Word(chain, kPwSpatial)) {
    for (uint32_t c = 0; c < C; ++c)
      if (ch[c].enable & kBitSpatialList) aec_mics[aec_mic_count++] = ch[c].spectrum;
  } else {
    aec_mics[aec_mic_count++] = ch[0].spectrum;
  }
  for (uint32_t c = 0; c < C; ++c) {
    VsvAec2* aec = ch[c].aec;
    if (!(ch[c].enable & kBitAec) || !aec) continue;
    // A chain whose lists are shorter than the canceller's channels leaves the echo alone.
    if (aec_mic_count < aec->mics || aec_ref_count < aec->refs) continue;
    float g;
    agc_of_source(c, &g, nullptr);
    // Works on the microphone spectra in place, so the following steps see them after echo
    // cancellation. The gain passed is the previous block's, which has not been applied to these
    // spectra yet.
    vsv_aec2_process(aec, aec_mics, aec_refs, aec_floors, g, &ch[c].aec_quality);
  }
  // 10. Echo delay estimator on channel 0 with channel 1's spectrum as the reference.
  if ((ch[0].enable & kBitEde) && ch[0].ede && C > 1) {
    float g;
    agc_of_source(0, &g, nullptr);
    // The reference has to be gathered before the estimator runs. The delay and echo loss it
    // writes to the chain are used by the echo prediction in step 17.
    vsv_ede_gather_reference(ch[0].ede, ch[1].spectrum);
    vsv_ede_process(ch[0].ede, g, ch[0].spectrum, &chain->bulk_delay, &chain->echo_loss);
  }
  // 11. Spatial analyser on the spatial list, with the channel's band layout.
  const VsvSa* spatial = nullptr;
  for (uint32_t c = 0; c < C; ++c) {
    if (!(ch[c].enable & kBitSa) || !ch[c].sa) continue;
    // Just the first channel with an analyser is considered. When there are fewer than three
    // capsules, `spatial` stays null, and the balance, NSN and mixer inputs that depend on it are
    // skipped or replaced by 0.
    if (aec_mic_count >= 3 && Word(chain, kPwSpatial)) {
      const float* capsules[3] = {aec_mics[0], aec_mics[1], aec_mics[2]};
      vsv_sa_process(ch[c].sa, arena, capsules, ch[c].layout ? ch[c].layout : &chain->layout);
      spatial = ch[c].sa;
    }
    break;
  }
  // 12-13. Balance gains to bins, applied to the spectra.
  if (spatial && chain->bal[0]) {
    const VsvFormatTable* layout = &chain->layout;
    for (uint32_t c = 0; c < C; ++c) {
      if (!(ch[c].enable & kBitBalExpand)) continue;
      // Expanded once for the whole chain, since all channels share the two bin arrays.
      band_gains_to_bins(layout, chain->bal[0], spatial->balance_first);
      band_gains_to_bins(layout, chain->bal[1], spatial->balance_rest);
      break;
    }
    for (uint32_t c = 0; c < C; ++c) {
      if (!(ch[c].enable & kBitBalApply)) continue;
      // Channel 2 takes the first set of gains and the others take the second. Scaling the real
      // and imaginary parts alike keeps the phase.
      const float* g = chain->bal[c == 2 ? 0 : 1];
      for (uint32_t i = 0; i < N; ++i) ch[c].spectrum[2 * i] *= g[i], ch[c].spectrum[2 * i + 1] *= g[i];
    }
  }
  // 14. Channel mixing, in place.
  for (uint32_t r = 0; r <= proc_last && r < C; ++r) {
    // The diagonal is applied first so that it scales the channel's own signal and not what is
    // mixed in. Rows go upwards in place, so row r reads the channels below r after their own
    // mixing and those above before it.
    const float diag = chain->matrix[r][r];
    if (diag != 1.0f) Scale(ch[r].spectrum, 2 * N, diag);
    for (uint32_t j = 0; j < C; ++j) {
      const float m = chain->matrix[r][j];
      if (j == r || m == 0.0f) continue;
      for (uint32_t i = 0; i < 2 * N; ++i) ch[r].spectrum[i] += m * ch[j].spectrum[i];
    }
  }
  // 15. The automatic gain of the previous block.
  for (uint32_t a = 0; a < C; ++a) {
    // This gain was computed from the last block; step 33 finds the next one. Each channel names
    // one source, so it is scaled once at most.
    if (!(ch[a].enable & kBitAgc) || !ch[a].agc || ch[a].agc->gain == 1.0f) continue;
    for (uint32_t c = 0; c <= proc_last && c < C; ++c)
      if (Word(chain, kPwAgcSource + c) == static_cast<int32_t>(a)) Scale(ch[c].spectrum, 2 * N, ch[a].agc->gain);
  }
  // 16. Band powers.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitBands) || !x.layout) continue;
    BandPowers(x, x.band_work);
    // The two copies part ways from here. band_power keeps the powers before suppression for the
    // noise estimator, while band_work is taken afresh whenever the spectrum changes.
    std::memcpy(x.band_power, x.band_work, B * sizeof(float));
    // The floor of 1e-10 caps the result at -100 dB from below.
    for (uint32_t i = 0; i < B; ++i) x.band_db[i] = 10.0f * std::log10(std::max(x.band_power[i], 1e-10f));
    if ((x.enable & kBitNe) && x.ne)
      for (uint32_t i = 0; i < B; ++i) x.noise_power[i] = std::pow(b.tens[i], x.ne->stats.mean[i] / 10.0f);
  }
  // 17. Echo prediction from channel 1's band powers.
  const vsv_channel* reference = C > 1 ? &ch[1] : nullptr;
  // With a delay estimator on channel 0, its suppressor is predicted from the measured delay and
  // echo loss, and no other suppressor is predicted in this block.
  if (reference && HasAes(ch[0]) && (ch[0].enable & kBitEde) && ch[0].ede)
    vsv_aes_predict_delay(ch[0].aes, arena, ch[0].band_work, reference->band_work, chain->bulk_delay,
                          chain->echo_loss);
  else if (reference)
    for (uint32_t c = 0; c < C; ++c)
      if (HasAes(ch[c])) vsv_aes_process(ch[c].aes, arena, ch[c].band_work, reference->band_work, ch[c].band_width);
  // 18. Sound classifier.
  for (uint32_t c = 0; c < C; ++c)
    if ((ch[c].enable & kBitMl) && ch[c].ml)
      vsv_ml_process(arena, ch[c].ml, ch[c].spectrum, ch[c].band_power, ch[c].noise_power,
                     HasAes(ch[c]) ? ch[c].aes->estimate : nullptr);
  // 19. Nuisance detector.
  for (uint32_t c = 0; c < C; ++c) {
    if (!(ch[c].enable & kBitNu) || !ch[c].nu) continue;
    // The classifier may sit on another channel. Without one the flags are 0, and the detector
    // still runs so that its state moves on.
    const vsv_channel* src = Routed(chain, kPwNuSource, c);
    const VsvMl* ml = src && (src->enable & kBitMl) ? src->ml : nullptr;
    vsv_nu_process(ch[c].nu, ml ? ml->flag_a : 0, ml ? ml->flag_b : 0, ml ? ml->flag_c : 0, user_mute);
    b.nu_gain[c] = ch[c].nu->gain;
    // The compressor works on powers, so it needs the square: a gain of 0.5 becomes 0.25.
    if (ch[c].enable & kBitDrc) b.nu_gain_sq[c] = ch[c].nu->gain * ch[c].nu->gain;
  }
  // 20. Equaliser, in blocks where the nuisance activity count is 1.
  vsv_asa_state* scene = ch[0].enable & kBitAsa ? ch[0].asa : nullptr;
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    // Needs the noise means, the scene's voice spectrum and the nuisance detector, and is skipped
    // if one is missing. Channel 0's scene state is used, and at this point it still holds the
    // last block's voice figures.
    if (!(x.enable & kBitDeq) || !x.deq || !x.ne || !scene || !x.nu || x.nu->activity_count != 1) continue;
    vsv_deq_process(x.deq, arena, x.ne->stats.mean, scene->voice_spectrum.mean, scene->voice_spectrum.weight,
                    scene->voice_spectrum.weight_cap);
  }
  // 21. NSN holds the band powers, its change detector on the spatial analyser's capsule powers.
  for (uint32_t c = 0; c < C && spatial; ++c)
    if ((ch[c].enable & kBitNsn) && ch[c].nsn)
      vsv_nsn_process(ch[c].nsn, arena, ch[c].band_work, spatial->capsule_power, spatial->out.second_spread);
  // 22. Noise suppressor.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitNs) || !x.ns || !x.ne) continue;
    // The equaliser's dB curve shifts the suppressor's view, so step 20 has to come first.
    const float* offset = (x.enable & kBitDeq) && x.deq ? x.deq->eq_db : nullptr;
    vsv_ns_process(x.ns, arena, x.band_db, x.ne->stats.mean, x.ne->stats.var, offset);
  }
  // 23. RS.
  for (uint32_t c = 0; c < C; ++c)
    if ((ch[c].enable & kBitRs) && ch[c].rs) vsv_rs_process(ch[c].rs, arena, ch[c].band_work);
  // 24. Echo suppression.
  for (uint32_t c = 0; c < C && reference; ++c) {
    vsv_channel& x = ch[c];
    if (!HasAes(x)) continue;
    // The delay estimator's prediction stands in for the update step in profile 5.
    if (!(profile == 5 && (ch[0].enable & kBitEde) && ch[0].ede))
      vsv_aes_update_step(x.aes, arena, x.band_work, reference->band_work);
    // The noise suppressor's floor and the held NSN powers are this block's, which is why the
    // suppressor runs after both modules. The NSN powers always come from channel 0.
    const float* floor = (x.enable & kBitNs) && x.ns ? x.ns->floor : nullptr;
    const float* nsn = (profile == 2 || profile == 3) && (ch[0].enable & kBitNsn) && ch[0].nsn ? ch[0].nsn->held : nullptr;
    vsv_aes_suppress(x.aes, arena, x.band_work, x.noise_power, floor, nsn);
  }
  // 25. REG.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitReg) || !x.reg) continue;
    const float* ns = (x.enable & kBitNs) && x.ns ? x.ns->gains : nullptr;
    // A channel without its own suppressor borrows channel 0's gains, and the RS gains follow the
    // same rule. The noise suppression and equaliser gains have no such fallback.
    const float* limit = HasAes(x) ? x.aes->gains : HasAes(ch[0]) ? ch[0].aes->gains : nullptr;
    const float* eq = (x.enable & kBitDeq) && x.deq ? x.deq->gains : nullptr;
    const float* rs = (x.enable & kBitRs) && x.rs ? x.rs->gains : (ch[0].enable & kBitRs) && ch[0].rs ? ch[0].rs->gains : nullptr;
    vsv_reg_process(x.reg, arena, ns, limit, eq, rs, x.nu ? x.nu->active : 0);
  }
  // 26. Band gains of each channel, expanded to its bins.
  for (uint32_t d = 0; d <= proc_last && d < C; ++d) {
    vsv_channel& x = ch[d];
    if (!(x.enable & (kBitNs | kBitAes | kBitRs | kBitReg))) continue;
    // Takes one set of gains by priority. REG's gains come first, as it has already been given the
    // others; then noise suppression, RS and echo suppression.
    float* g = nullptr;
    if ((x.enable & kBitReg) && x.reg) {
      g = x.reg->gains;
    } else if ((x.enable & kBitNs) && x.ns) {
      g = x.ns->gains;
      // The stronger reduction wins in each band: 0.5 and 0.3 give 0.3. The result overwrites the
      // noise suppressor's own array.
      if ((x.enable & kBitRs) && x.rs)
        for (uint32_t i = 0; i < B; ++i) g[i] = std::min(g[i], x.rs->gains[i]);
    } else if ((x.enable & kBitRs) && x.rs) {
      g = x.rs->gains;
    } else if (HasAes(x)) {
      g = x.aes->gains;
    }
    // An enable bit without a state leaves the channel's bin gains at 1.
    if (!g) continue;
    // Channels 8 and up are the satellites. The count never exceeds the band count, and bands
    // beyond it keep their gain.
    if (d >= 8 && (x.enable & kBitSatellite) && chain->satellite_count)
      for (uint32_t i = 0; i < chain->satellite_count; ++i) g[i] *= chain->satellite_gains[i];
    band_gains_to_bins(LayoutOf(chain, x), x.bin_gain, g);
  }
  // 27. Gain application of the combined band gains.
  for (uint32_t d = 0; d <= proc_last && d < C; ++d) {
    // Bit c in row d puts channel d's gains on channel c. A channel named by several rows gets the
    // product of their gains.
    const uint32_t mask = static_cast<uint32_t>(Word(chain, kPwGainMask + d));
    for (uint32_t c = 0; c <= proc_last && c < C; ++c) {
      if (!(mask & (1u << c))) continue;
      float* s = ch[c].spectrum;
      const float* g = ch[d].bin_gain;
      for (uint32_t i = 0; i < N; ++i) s[2 * i] *= g[i], s[2 * i + 1] *= g[i];
      b.changed[c] = true;
    }
  }
  // 28. Comfort noise from the echo suppressor's comfort power.
  for (uint32_t s_c = 0; s_c < C; ++s_c) {
    vsv_channel& src = ch[s_c];
    if (!(src.enable & kBitComfortSource) || !HasAes(src)) continue;
    const VsvFormatTable* layout = LayoutOf(chain, src);
    const float* norm = layout->row->band_norm;
    // The comfort power is scaled by the layout's norm, spread to the bins and turned into an
    // amplitude: a bin power of 0.0004 gives 0.02. The lower limit of 0 protects the square root.
    for (uint32_t i = 0; i < B; ++i) b.band_tmp[i] = src.aes->comfort[i] * norm[i];
    band_gains_to_bins(layout, b.bin_tmp, b.band_tmp);
    for (uint32_t k = 0; k < N; ++k) b.bin_tmp[k] = std::sqrt(std::max(b.bin_tmp[k], 0.0f));
    for (uint32_t c = 0; c < C; ++c) {
      if (Word(chain, kPwCngTarget + c) != static_cast<int32_t>(s_c) || !(ch[c].enable & kBitCng) || !ch[c].cng)
        continue;
      // Added after the gains, so that the suppression does not reduce the noise as well.
      vsv_cng_add(ch[c].cng, ch[c].spectrum, b.bin_tmp);
      b.changed[c] = true;
    }
  }
  // 29. Band powers of the changed spectra.
  for (uint32_t c = 0; c < C; ++c) {
    // Refreshes band_work and leaves band_power and band_db as they were before suppression.
    if (b.changed[c] && (ch[c].enable & kBitBands) && ch[c].layout) BandPowers(ch[c], ch[c].band_work);
    b.changed[c] = false;
  }
  // 30. Noise estimator.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitNe) || !x.ne) continue;
    // Uses the powers from step 16. Taking the suppressed ones would make the estimator measure
    // its own effect on the noise.
    for (uint32_t i = 0; i < B; ++i) b.clamped[i] = std::max(x.band_power[i], 1e-10f);
    const float activity = x.nu && x.nu->active ? 1.0f : 0.0f;
    vsv_ne_process(x.ne, arena, b.clamped, x.band_db, HasAes(x) ? x.aes->estimate : nullptr, activity);
  }
  // 31. Spatial microphone mixer: the satellites into the first channel and the sound field.
  for (uint32_t c = 0; c < C; ++c) {
    VsvSmm* smm = ch[c].smm;
    if (!(ch[c].enable & kBitSmm) || !smm) continue;
    // Channel 2 and satellites 8 and 9 are used by number below, so the full set of ten channels
    // and their noise estimators must be there.
    if (C < 10 || aec_mic_count < 3 || !ch[2].ne || !ch[8].ne || !ch[9].ne) break;
    float w_gain, first_gain, echo_db[kVsvMaxChannels];
    agc_of_source(2, &w_gain, nullptr);
    agc_of_source(0, &first_gain, nullptr);
    for (uint32_t e = 0; e < C; ++e) {
      float g;
      agc_of_source(e, &g, nullptr);
      // Dividing by the gain gives the echo level as it was before the automatic gain. The tiny
      // addend keeps a zero sum finite, at about -157 dB.
      echo_db[e] = HasAes(ch[e]) ? 10.0f * std::log10(vsv_aes_echo_sum(ch[e].aes, 1.0f / g) + 2.2204e-16f) : -100.0f;
    }
    // Either flag is set by a single hit: one channel's classifier, or one band of channel 2.
    int32_t classifier = 0, near = 0;
    for (uint32_t e = 0; e < C; ++e)
      if ((ch[e].enable & kBitMl) && ch[e].ml && ch[e].ml->flag_d) classifier = 1;
    for (uint32_t i = 0; i < B; ++i) near = near || ch[2].ne->above_ref[i];
    const float* sat[2] = {ch[8].spectrum, ch[9].spectrum};
    const float* sat_noise[2] = {ch[8].ne->stats.mean, ch[9].ne->stats.mean};
    const float* sat_power[2] = {ch[8].band_work, ch[9].band_work};
    const VsvSmmInputs in{ch[c].spectrum,    aec_mics,      sat,        ch[2].ne->stats.mean,
                          sat_noise,         ch[2].band_work, sat_power, 1.0f / w_gain,
                          first_gain,        ch[c].layout ? ch[c].layout : &chain->layout,
                          classifier,        echo_db,       near};
    vsv_smm_process(smm, arena, &in);
    b.changed[c] = true;
    // Channels 2 to 4 are marked along with the mixer's own, so their band powers are taken again
    // at once for the scene analysis and the compressor.
    for (uint32_t k = 2; k <= 4; ++k) b.changed[k] = true;
    for (uint32_t k = 0; k < C; ++k) {
      if (b.changed[k] && (ch[k].enable & kBitBands) && ch[k].layout) BandPowers(ch[k], ch[k].band_work);
      b.changed[k] = false;
    }
    // The array's channels follow the satellites' nuisance gains and holds.
    for (uint32_t k : {0u, 2u}) {
      // The largest gain wins: with 0.2 on the array and 1.0 on a satellite, the array gets 1.0.
      // The square is renewed to stay in step with it.
      b.nu_gain[k] = std::max({b.nu_gain[k], b.nu_gain[8], b.nu_gain[9]});
      if (ch[k].enable & kBitDrc) b.nu_gain_sq[k] = b.nu_gain[k] * b.nu_gain[k];
      if (!ch[k].nu) continue;
      // A hold is only ever lengthened here, never shortened.
      for (uint32_t sidx : {8u, 9u})
        if (ch[sidx].nu && ch[sidx].nu->hold > ch[k].nu->hold) ch[k].nu->hold = ch[sidx].nu->hold;
    }
    break;
  }
  // 32. Scene analysis over the channels that feed it.
  bool scene_ran = false;
  if (scene) {
    const float* power[kVsvMaxChannels] = {};
    const float* noise[kVsvMaxChannels] = {};
    const float* width[kVsvMaxChannels] = {};
    int32_t flags[kAsaActivityFlags] = {};
    uint32_t n = 0;
    for (uint32_t c = 0; c < C; ++c) {
      if (!(ch[c].enable & kBitScene)) continue;
      // The lists are packed: position n is the nth channel with the scene bit, not channel n.
      power[n] = ch[c].band_work;
      noise[n] = ch[c].noise_power;
      width[n] = ch[c].band_width;
      // An unmuted channel's voice decision is the classifier's steady voiced activity; the
      // nuisance level (below 1 but for a full nuisance) stands in otherwise.
      int32_t flag = ch[c].nu ? static_cast<int32_t>(ch[c].nu->level) : 0;
      if ((ch[c].enable & kBitMl) && ch[c].ml && ch[c].nu && ch[c].nu->release != 0) flag = ch[c].ml->flag_c;
      flags[n] = flag;
      ++n;
    }
    if (n > 0) {
      // Taken after suppression, comfort noise and mixing, unlike band_db, which dates from step
      // 16.
      for (uint32_t i = 0; i < B; ++i) b.scene_db[i] = 10.0f * std::log10(std::max(ch[0].band_work[i], 1e-10f));
      vsv_asa_process(scene, power, noise, width, flags, spatial ? spatial->out.angle : 0.0f,
                      spatial ? spatial->radius : 0.0f, spatial ? spatial->out.spread : 0.0f, b.scene_db);
      // The gain control below needs fresh scene levels, so it holds its gain in blocks where the
      // scene did not run.
      scene_ran = true;
    }
  }
  // 33. Automatic gain control.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitAgc) || !x.agc || !scene_ran) continue;
    const int32_t object = Word(chain, kPwAgcObject + c);
    // -1 means the channel follows no object, and the upper limit keeps the index inside the
    // scene's arrays.
    if (object < 0 || object >= static_cast<int32_t>(kAsaMaxGroups)) continue;
    const float level = scene->voice_level[object];
    const int32_t active = scene->group_active[object];
    // Must come before the gain control runs, because it needs the gain that this block's level
    // was measured with.
    const float trend = vsv_agc_talker_trend(&x.agc_trend, level, active, x.agc->gain);
    vsv_agc_process(x.agc, level, active, trend);
    const float step = x.agc->gain_change_db;
    if (step != 0.0f && object < scene->num_objects)
      for (uint32_t g = 0; g < scene->groups; ++g) scene->objects[object].level_stats.mean[g] += step;
  }
  // 34. The echo suppressors and the noise means follow the gain step.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    const vsv_channel* src = Routed(chain, kPwAgcSource, c);
    if (!HasAes(x) || !src || !(src->enable & kBitAgc) || !src->agc) continue;
    // The suppressor works on powers: its filters and estimate follow the gain's power ratio.
    if (src->agc->gain_change_db != 0.0f) vsv_aes_follow_gain(x.aes, src->agc->power_ratio);
  }
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitNe) || !x.ne) continue;
    const vsv_channel* src = Routed(chain, kPwAgcSource, c);
    if (!src || !(src->enable & kBitAgc) || !src->agc) continue;
    const float step = src->agc->gain_change_db;
    if (step != 0.0f)
      for (uint32_t i = 0; i < B; ++i) x.ne->stats.mean[i] += step;
  }
  // 35. The squared nuisance gain on the compressor's powers.
  for (uint32_t d = 0; d < C; ++d) {
    // The nuisance gain reaches the spectra in step 38. The compressor runs before that, so its
    // powers are scaled here to show it the level to come.
    if (b.nu_gain_sq[d] == 1.0f) continue;
    const uint32_t mask = static_cast<uint32_t>(Word(chain, kPwGainMask + d));
    for (uint32_t c = 0; c < C; ++c)
      if ((mask & (1u << c)) && (ch[c].enable & kBitDrc)) Scale(ch[c].band_work, B, b.nu_gain_sq[d]);
  }
  // 36. Compressor.
  for (uint32_t c = 0; c < C; ++c) {
    vsv_channel& x = ch[c];
    if (!(x.enable & kBitDrc) || !x.drc) continue;
    // The SEQ gains are applied to the spectrum after this, so the compressor is told about them
    // here.
    const float* extra = (x.enable & kBitSeq) && x.seq ? x.seq->band_gains : nullptr;
    vsv_drc_process(x.drc, x.band_work, x.band_width, extra);
    b.drc_gain[c] = x.drc->gain;
  }
  // 37. SEQ.
  for (uint32_t c = 0; c < C; ++c)
    if ((ch[c].enable & kBitSeq) && ch[c].seq) vsv_seq_apply(ch[c].seq, ch[c].spectrum);
  // 38. Compressor and nuisance gain.
  for (uint32_t d = 0; d < C; ++d) {
    // Both gains are applied in one pass. The routing uses the post-gain mask, a different word
    // from the one for the band gains.
    const float g = b.drc_gain[d] * b.nu_gain[d];
    if (g == 1.0f) continue;
    const uint32_t mask = static_cast<uint32_t>(Word(chain, kPwPostGainMask + d));
    for (uint32_t c = 0; c < C; ++c)
      if (mask & (1u << c)) Scale(ch[c].spectrum, 2 * N, g);
  }
  // 39. Synthesis.
  Synthesis(chain);
  // 40. Statistics.
  if (chain->lane_word) StatisticsStep(chain, false);
  // 42. Signal-to-echo ratio.
  if (vsv_ref_level(chain) > -40.0f)
    chain->ser += chain->smoothing * (vsv_voice_level(chain) - vsv_echo_level(chain) - chain->ser);
}

// The block under hardware mute. Most modules stand still, and just enough runs to keep the states
// that must not lose time. The band_db, noise_power and bin_gain pointers are null here.
void ReducedPath(vsv_chain* chain, Block& b) {
  vsv_channel* ch = chain->channels;
  const uint32_t profile = chain->profile->w[0];
  if (profile == 1 || profile == 6) {
    // Profiles 1 and 6 still deliver channel 0's signal, so it is analysed and synthesised without
    // any suppression. Their nuisance detectors are run as muted.
    if (ch[0].enable & kBitAnalysis) Analyse(ch[0], b.N);
    for (uint32_t c = 0; c < b.C; ++c)
      if ((ch[c].enable & kBitNu) && ch[c].nu) vsv_nu_process(ch[c].nu, 0, 0, 0, 1);
    Synthesis(chain);
  }
  if (chain->lane_word) StatisticsStep(chain, true);
  // 4. The reference keeps entering the echo suppressor's delay line, so that the prediction is
  // aligned in the first block after unmuting.
  const bool estimator = (ch[0].enable & kBitEde) && ch[0].ede;
  // Channel 1 is analysed only if something on channel 0 will take in the reference.
  if (b.C > 1 && (HasAes(ch[0]) || estimator) && (ch[1].enable & kBitAnalysis)) {
    Analyse(ch[1], b.N);
    // The estimator's canceller keeps its reference history current without estimating.
    if (estimator) {
      vsv_ede_gather_reference(ch[0].ede, ch[1].spectrum);
      aec_ref_history_push(ch[0].ede->canceller, ch[0].ede->reference);
    }
    // BandPowers needs the channel's own layout, so without one nothing is pushed.
    if (HasAes(ch[0]) && ch[1].layout) {
      BandPowers(ch[1], ch[1].band_work);
      vsv_aes_push_reference(ch[0].aes, ch[1].band_work);
    }
  }
}

}  // namespace

// Carries one block from the inputs to the outputs: scratch, input copies, log, volume step, one
// of the two paths, outputs, output log. The scratch pointers in the channel records are set anew
// in each call.
int vsv_chain_process(cdsp_scratch* arena, vsv_chain* chain, const float* const* inputs, float* const* outputs,
                      int32_t hardware_mute, int32_t user_mute, float volume_step_db) {
  if (!chain || !inputs || !outputs) return -3;
  cdsp_scratch_frame frame(arena);
  Block b{};
  b.C = chain->highest_channel + 1;
  b.N = chain->block_samples;
  b.B = chain->bands;
  // Hardware mute selects the path. The user's mute is only passed to the nuisance detectors and
  // leaves the rest of the chain running.
  const bool reduced = hardware_mute != 0;
  // 1. Scratch: three spectra-sized arrays, the input copies and, in the normal path, the
  // per-channel band and bin arrays.
  const size_t CN = size_t{b.C} * b.N, CB = size_t{b.C} * b.B;
  // Must equal the sum of the take calls below, as take checks nothing. With 2 channels, 160
  // samples and 20 bands the reduced path needs 6 * 320 = 1920 floats, and the normal path adds 80
  // + 320 + 80 + 160 for 2560.
  const size_t floats = 2 * CN + CN + 2 * CN + CN + (reduced ? 0 : 2 * CB + CN + 4 * size_t{b.B} + b.N);
  // The extra 16 bytes leave room for moving the start to a multiple of 16.
  const size_t bytes = floats * sizeof(float) + 16;
  void* raw = arena ? cdsp_scratch_alloc(arena, static_cast<uint32_t>(bytes)) : nullptr;
  // Without an arena, or when it gives nothing, the stack is used. The alloca has to stay in this
  // function, since memory taken in a helper would be gone when the helper returns.
  if (!raw) raw = alloca(bytes);
  float* at = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t{15});
  auto take = [&](size_t n) {
    float* p = at;
    at += n;
    return p;
  };
  float* spectra = take(2 * CN);
  float* real = take(CN);
  float* spectra_b = take(2 * CN);
  // Channels that are not analysed stay silent, so the mixing and output steps can read them
  // freely.
  std::memset(spectra, 0, 2 * CN * sizeof(float));
  b.in_copy = take(CN);
  float *band_db = nullptr, *noise = nullptr, *bin_gain = nullptr;
  if (!reduced) {
    band_db = take(CB);
    noise = take(CB);
    bin_gain = take(CN);
    b.tens = take(b.B);
    b.clamped = take(b.B);
    b.scene_db = take(b.B);
    b.band_tmp = take(b.B);
    b.bin_tmp = take(b.N);
    // Channels without a noise estimator never fill their part, and the modules that read it then
    // find 0.
    std::memset(noise, 0, CB * sizeof(float));
  }
  for (uint32_t c = 0; c < b.C; ++c) {
    vsv_channel& ch = chain->channels[c];
    ch.spectrum = spectra + 2 * size_t{c} * b.N;
    ch.time_out = real + size_t{c} * b.N;
    ch.spectrum_b = spectra_b + 2 * size_t{c} * b.N;
    ch.band_db = reduced ? nullptr : band_db + size_t{c} * b.B;
    ch.noise_power = reduced ? nullptr : noise + size_t{c} * b.B;
    ch.bin_gain = reduced ? nullptr : bin_gain + size_t{c} * b.N;
  }
  // Needs the copy area taken above and has to come before both paths, which read ch.input.
  BindInputs(chain, b, inputs);
  // 2. Input log, only when its lock is free.
  std::unique_lock<cdsp::CriticalSection> log_hold;
  if (chain->log_lock) {
    // The lock is tried, not waited for, so a holder elsewhere cannot delay the audio; the block
    // is then left out of the log. The hold lasts to the end of the function, so input and output
    // are logged together or not at all.
    log_hold = std::unique_lock<cdsp::CriticalSection>(*chain->log_lock, std::try_to_lock);
    if (log_hold.owns_lock() && chain->log_in) {
      // Logs the caller's samples, not the cleaned copies. A single null row leaves the block out.
      const uint32_t n = std::min(chain->profile->w[kPwDeviceChannels], kVsvMaxChannels);
      const float* rows[kVsvMaxChannels] = {};
      bool all = true;
      for (uint32_t i = 0; i < n; ++i) rows[i] = inputs[i], all = all && inputs[i];
      if (all) datalog_write_float(chain->log_in, rows, b.N);
    }
  }
  // 3. The operating system's microphone volume change.
  if (volume_step_db != 0.0f) vsv_chain_aes_gain(chain, volume_step_db);

  if (!reduced)
    NormalPath(chain, b, arena, user_mute);
  else
    ReducedPath(chain, b);

  // Diagnostic flags.
  if (chain->diags_enable) Diagnostics(chain);
  // Output.
  const uint32_t profile = chain->profile->w[0];
  // Profiles 0 and 5 deliver zeros while muted, chosen by the output mask without flag_a or
  // flag_b. The other profiles write what the reduced path left in the spectra, which is silence
  // for a channel it did not analyse.
  if (reduced && (profile == 0 || profile == 5)) {
    for (uint32_t k = 0; k < kVsvMaxOutputs; ++k)
      if ((chain->profile->w[kPwOutputMask] & (1u << k)) && outputs[k])
        std::memset(outputs[k], 0, b.N * sizeof(float));
  } else {
    WriteOutputs(chain, outputs, b.N);
  }
  // Also false when the chain has no log lock, because a default-made hold owns nothing.
  if (log_hold.owns_lock() && chain->log_out) {
    const float* rows[kVsvMaxOutputs] = {};
    const uint32_t n = std::min(chain->profile->w[kPwOutputs], kVsvMaxOutputs);
    bool all = true;
    for (uint32_t k = 0; k < n; ++k) rows[k] = outputs[k], all = all && outputs[k];
    if (all) datalog_write_float(chain->log_out, rows, b.N);
  }
  return 0;
}
