/*
 * Cancels echo in complex subbands, replacing the microphone spectra in place. Each bin and
 * microphone has two filters over the current and past references: a fast one that adapts freely
 * and a guarded one that takes over its coefficients once they have proved better. Bands are
 * processed group by group, and a group may have its own number of taps. Past references live in a
 * ring per group that is advanced only after all the group's bands are done. All lasting state is
 * in the caller's AecSubbandMemory.
 */
#include "voice/engine/aec_subband.h"

#include <algorithm>
#include <complex>

namespace {

using cf = std::complex<float>;

float Power(cf v) { return std::norm(v); }

// Each group owns max_taps - 1 slots, even if it uses fewer, so a slot's place does not depend on
// other groups' tap counts. A slot holds re and im for every reference and band of the group.
cf RingValue(const AecSubbandMemory& m, uint32_t group, uint32_t slot, uint32_t ref, uint32_t band) {
  const float* p = m.ring + ((static_cast<size_t>(group) * (m.max_taps - 1) + slot) * m.refs * m.group_size +
                             static_cast<size_t>(ref) * m.group_size + band) * 2;
  return {p[0], p[1]};
}

// The current references (indexed by bin) enter the slot before the group's index.
void PushRing(const AecSubbandMemory& m, uint32_t group, const float* const* ref) {
  const uint32_t taps = m.taps[group];
  // A single tap needs only the current reference, and taps - 2 below would wrap around.
  if (taps < 2) return;
  uint32_t& index = m.ring_index[group];
  // The index runs backwards, so it names the newest slot. With 4 taps there are 3 slots and it
  // goes 0, 2, 1, 0.
  index = index == 0 ? taps - 2 : index - 1;
  float* slot = m.ring + (static_cast<size_t>(group) * (m.max_taps - 1) + index) * m.refs * m.group_size * 2;
  for (uint32_t r = 0; r < m.refs; ++r)
    for (uint32_t b = 0; b < m.group_size; ++b) {
      const size_t at = (static_cast<size_t>(group) * m.group_size + b) * 2;
      slot[(r * m.group_size + b) * 2] = ref[r][at];
      slot[(r * m.group_size + b) * 2 + 1] = ref[r][at + 1];
    }
}

// The band's references by tap: X[k * refs + r].
void GatherReferences(const AecSubbandMemory& m, uint32_t group, uint32_t band, const float* const* ref, cf* x) {
  const uint32_t taps = m.taps[group];
  const size_t bin = static_cast<size_t>(group) * m.group_size + band;
  std::fill(x, x + static_cast<size_t>(taps) * m.refs, cf{});
  for (uint32_t r = 0; r < m.refs; ++r) {
    x[r] = {ref[r][bin * 2], ref[r][bin * 2 + 1]};
    // Tap k was current k blocks ago. With 4 taps and the index at 2, taps 1, 2 and 3 read slots
    // 2, 0 and 1. With one tap the loop does not run, so the modulus is never zero.
    for (uint32_t k = 1; k < taps; ++k)
      x[k * m.refs + r] = RingValue(m, group, (m.ring_index[group] + k - 1) % (taps - 1), r, band);
  }
}

// Parts 0 and 1 are the fast filter's re and im, parts 2 and 3 the guarded one's.
void ForEachTapRef(const AecSubbandMemory& m, uint32_t group, uint32_t band, uint32_t mic, int part_from, int part_to,
                   float value) {
  for (uint32_t k = 0; k < m.taps[group]; ++k)
    for (uint32_t r = 0; r < m.refs; ++r) {
      float* w = aec_coef_at(m, group, k, r, band, mic);
      for (int p = part_from; p < part_to; ++p) w[p] = value;
    }
}

void CopyFilter(const AecSubbandMemory& m, uint32_t group, uint32_t band, uint32_t mic, bool fast_to_guarded) {
  for (uint32_t k = 0; k < m.taps[group]; ++k)
    for (uint32_t r = 0; r < m.refs; ++r) {
      float* w = aec_coef_at(m, group, k, r, band, mic);
      if (fast_to_guarded)
        w[2] = w[0], w[3] = w[1];
      else
        w[0] = w[2], w[1] = w[3];
    }
}

void ProcessBand(const AecSubbandMemory& m, uint32_t group, uint32_t band, float* const* mic, const float* const* ref,
                 const float* const* noise, float noise_scale, const AecSubbandConsts& c, cf* x, float* gains) {
  const uint32_t taps = m.taps[group];
  const size_t bin = static_cast<size_t>(group) * m.group_size + band;
  GatherReferences(m, group, band, ref, x);
  float ref_total = 0.0f;
  for (size_t i = 0; i < static_cast<size_t>(taps) * m.refs; ++i) ref_total += Power(x[i]);

  // Band step, shared by the band's microphones.
  float& smoothed = m.ref_power[bin];
  smoothed = c.t * smoothed + (1.0f - c.t) * ref_total;
  // Taking the larger value makes the step shrink at once when the reference jumps up, and recover
  // only gradually after it drops.
  const float level = std::max(ref_total, smoothed);
  float band_noise = 0.0f;
  if (noise)
    for (uint32_t ch = 0; ch < m.mics; ++ch)
      if (noise[ch]) band_noise += noise[ch][bin];
  band_noise *= noise_scale;
  const float ftaps = static_cast<float>(taps);
  // Adaptation stops while the reference is too weak against the noise or the absolute floor. Both
  // limits grow with the taps, as level is a sum over them.
  const float step = (level > c.relative_threshold * band_noise * ftaps && level > c.absolute_floor * ftaps)
                         ? c.mu / (ftaps * c.guard + level)
                         : 0.0f;

  for (uint32_t ch = 0; ch < m.mics; ++ch) {
    const cf input{mic[ch][bin * 2], mic[ch][bin * 2 + 1]};
    cf fast = input, guarded = input;
    for (uint32_t k = 0; k < taps; ++k)
      for (uint32_t r = 0; r < m.refs; ++r) {
        const float* w = aec_coef_at(m, group, k, r, band, ch);
        const cf xv = x[k * m.refs + r];
        // The echo estimate uses conjugated coefficients, which is why the update further down
        // multiplies the reference by the conjugate of the error.
        fast -= std::conj(cf{w[0], w[1]}) * xv;
        guarded -= std::conj(cf{w[2], w[3]}) * xv;
      }

    float* pw = m.powers + (bin * m.mics + ch) * 3;
    int32_t* counter = m.counters + (bin * m.mics + ch) * 2;
    float& p_mic = pw[0];
    float& p_fast = pw[1];
    float& p_guard = pw[2];
    p_mic = c.a * Power(input) + (1.0f - c.a) * p_mic;
    p_fast = c.a * Power(fast) + (1.0f - c.a) * p_fast;
    const float limit = c.divergence * p_mic + c.divergence_floor;
    // The fast filter's output is too strong against the microphone, so it starts again from zero.
    // A zero filter passes the input unchanged, hence its power becomes the microphone's.
    if (p_fast >= limit) {
      ForEachTapRef(m, group, band, ch, 0, 2, 0.0f);
      p_fast = p_mic;
    }
    p_guard = c.a * Power(guarded) + (1.0f - c.a) * p_guard;
    if (c.guarded_reset && p_guard >= limit) {
      // Not exactly zero: a zero filter has no echo estimate, so guarded_step would be 0 too and
      // only a copy from the fast filter could get it moving again.
      ForEachTapRef(m, group, band, ch, 2, 4, 1e-6f);
      p_guard = p_mic;
    }
    int32_t& b = counter[0];
    int32_t& cc = counter[1];
    // Counts evidence that the fast filter is better, and drops what was gathered when the first
    // test fails. Passing only the first adds 2 a block, so the copy comes at the ninth (18 > 17);
    // passing both adds 7 and needs three (21).
    b = ((p_fast < c.d * p_guard && p_fast < c.d * p_mic) ? b + 2 : 0) +
        ((p_fast < c.e * p_guard && p_fast < c.e * p_mic) ? 5 : 0);
    if (b > 17) {
      CopyFilter(m, group, band, ch, true);
      b = 0;
    }
    // The way back is quicker: two blocks in a row with the guarded filter clearly better
    // overwrite the fast one. Copied coefficients first act on the next block, as both errors here
    // are already computed.
    if (p_guard < c.f * p_fast) {
      if (++cc > 1) {
        CopyFilter(m, group, band, ch, false);
        cc = 0;
      }
    } else {
      cc = 0;
    }

    float guarded_step = 0.0f;
    if (c.guarded_adapt) {
      const cf echo = input - guarded;
      // The guarded filter's step shrinks when little echo is removed compared with what remains.
      // With c.h at 1 and the guard negligible, echo power 1 against residual 4 gives a quarter of
      // the step.
      guarded_step = step * std::min(1.0f, c.h * Power(echo) / (Power(guarded) + c.guard));
    }

    if (step > 0.0f || guarded_step > 0.0f) {
      const cf fast_conj = std::conj(fast), guarded_conj = std::conj(guarded);
      for (uint32_t r = 0; r < m.refs; ++r) {
        float total = 0.0f;
        if (c.proportionate) {
          float largest = 0.0f;
          for (uint32_t k = 0; k < taps; ++k) {
            const float* w = aec_coef_at(m, group, k, r, band, ch);
            gains[k] = w[0] * w[0] + w[1] * w[1];
            largest = std::max(largest, gains[k]);
          }
          for (uint32_t k = 0; k < taps; ++k) {
            // The floor keeps small taps adapting beside a large one. The offset must be positive,
            // or an all-zero filter would make total 0 and the division below invalid.
            gains[k] = std::max(gains[k] + c.proportionate_offset, c.proportionate_floor * largest);
            total += gains[k];
          }
        }
        for (uint32_t k = 0; k < taps; ++k) {
          float* w = aec_coef_at(m, group, k, r, band, ch);
          const cf xv = x[k * m.refs + r];
          // The shares average 1 over the taps, so the overall step is kept: gains of 3 and 1 on
          // two taps become 1.5 and 0.5.
          const float share = c.proportionate ? gains[k] * ftaps / total : 1.0f;
          const cf df = step * share * xv * fast_conj;
          const cf dg = guarded_step * xv * guarded_conj;
          w[0] += df.real(), w[1] += df.imag();
          w[2] += dg.real(), w[3] += dg.imag();
        }
      }
    }

    const float p0 = Power(fast), p1 = Power(guarded);
    // Chosen by this block's powers, not the smoothed ones. The input itself is passed on when
    // neither filter lowers it, so the output never has more power than the input.
    const cf out = Power(input) <= std::min(p0, p1) ? input : (p0 > p1 ? guarded : fast);
    mic[ch][bin * 2] = out.real();
    mic[ch][bin * 2 + 1] = out.imag();
  }
}

void ProcessAll(const AecSubbandMemory& m, float* const* mic, const float* const* ref, const float* const* noise,
                float noise_scale, const AecSubbandConsts& c) {
  // Work areas on the stack: this runs on the audio thread, which must not allocate.
  cf x[kAecMaxTapRefs];
  float gains[kAecMaxTapRefs];
  // A layout too large for the work areas leaves the microphones and all state untouched.
  if (static_cast<size_t>(m.max_taps) * m.refs > kAecMaxTapRefs) return;
  for (uint32_t g = 0; g < m.groups; ++g) {
    for (uint32_t b = 0; b < m.group_size; ++b) ProcessBand(m, g, b, mic, ref, noise, noise_scale, c, x, gains);
    // Pushed after all bands: earlier, the current reference would count as both tap 0 and tap 1.
    PushRing(m, g, ref);
  }
}

// Sums the guarded filter of microphone 0 over whole groups. Both bounds round down, so with 6
// bands to a group, 3 to 15 covers groups 0 and 1. An empty range gives 0.
float CoefEnergy(const AecSubbandMemory& m, uint32_t first_band, uint32_t end_band) {
  const uint32_t from = first_band / m.group_size;
  const uint32_t to = std::min(end_band / m.group_size, m.groups);
  float total = 0.0f;
  for (uint32_t g = from; g < to; ++g)
    for (uint32_t k = 0; k < m.taps[g]; ++k)
      for (uint32_t r = 0; r < m.refs; ++r)
        for (uint32_t b = 0; b < m.group_size; ++b) {
          const float* w = aec_coef_at(m, g, k, r, b, 0);
          total += w[2] * w[2] + w[3] * w[3];
        }
  return total;
}

}  // namespace

// The floats of one tap of one group: four for each reference, band and microphone. One reference,
// 6 bands and 2 microphones give 48.
size_t aec_coef_record_floats(const AecSubbandMemory& m) {
  return static_cast<size_t>(m.refs) * m.group_size * m.mics * 4;
}

// Ordered by group, tap, reference, band and microphone, with max_taps records reserved for each
// group. Nothing is range-checked.
float* aec_coef_at(const AecSubbandMemory& m, uint32_t group, uint32_t tap, uint32_t ref, uint32_t band,
                   uint32_t mic) {
  const size_t record = static_cast<size_t>(group) * m.max_taps + tap;
  return m.coef + record * aec_coef_record_floats(m) +
         ((static_cast<size_t>(ref) * m.group_size + band) * m.mics + mic) * 4;
}

void aec_process_t1(const AecSubbandMemory& m, float* const* mic, const float* const* ref, const float* const* noise,
                    float noise_scale, const AecSubbandConsts& c) {
  ProcessAll(m, mic, ref, noise, noise_scale, c);
}

void aec_process_t2(const AecSubbandMemory& m, float* const* mic, const float* const* ref, const float* const* noise,
                    float noise_scale, const AecSubbandConsts& c) {
  ProcessAll(m, mic, ref, noise, noise_scale, c);
}

float aec_coef_energy_t1(const AecSubbandMemory& m, uint32_t first_band, uint32_t end_band) {
  return CoefEnergy(m, first_band, end_band);
}

float aec_coef_energy_t2(const AecSubbandMemory& m, uint32_t first_band, uint32_t end_band) {
  return CoefEnergy(m, first_band, end_band);
}

// Fills the guarded filter with values that tell the positions apart, as long as there are at most
// 10 bands, 8 taps and 3 references. With 2 groups, microphone 1, reference 0, tap 1, group 1 and
// band 3 give 480 + 20 + 10 + 3 = 513. The fast filter keeps its contents.
void aec_coef_preset_t1(const AecSubbandMemory& m, float value) {
  const uint32_t groups = m.groups;
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t k = 0; k < m.taps[g]; ++k)
      for (uint32_t r = 0; r < m.refs; ++r)
        for (uint32_t b = 0; b < m.group_size; ++b)
          for (uint32_t ch = 0; ch < m.mics; ++ch) {
            const float idx = static_cast<float>(240 * groups * ch + 80 * groups * r + 10 * groups * k + 10 * g + b);
            float* w = aec_coef_at(m, g, k, r, b, ch);
            w[2] = w[3] = idx * value;
          }
}

// The same for 6 bands to a group, and only for reference 0 and microphone 0. With 2 groups, tap
// 1, group 1 and band 2 give 12 + 6 + 2 = 20.
void aec_coef_preset_t2(const AecSubbandMemory& m, float value) {
  const uint32_t groups = m.groups;
  for (uint32_t g = 0; g < groups; ++g)
    for (uint32_t k = 0; k < m.taps[g]; ++k)
      for (uint32_t b = 0; b < m.group_size; ++b) {
        const float idx = static_cast<float>(6 * groups * k + 6 * g + b);
        float* w = aec_coef_at(m, g, k, 0, b, 0);
        w[2] = w[3] = idx * value;
      }
}

// Smooths each bin's reference power summed over the taps, where x is the weight of the old value:
// at 0.9, an old 10 and a sum of 20 give 11. The result builds on out, which must hold valid
// values beforehand. The layout must have a single reference, as PushRing gets just one pointer.
void vec_stride5_process(const AecSubbandMemory& m, const float* records, float x, float* out) {
  for (uint32_t g = 0; g < m.groups; ++g) {
    const uint32_t taps = m.taps[g];
    for (uint32_t b = 0; b < m.group_size; ++b) {
      const size_t at = (static_cast<size_t>(g) * m.group_size + b) * 2;
      float sum = records[at] * records[at] + records[at + 1] * records[at + 1];
      for (uint32_t k = 1; k < taps; ++k) sum += Power(RingValue(m, g, (m.ring_index[g] + k - 1) % (taps - 1), 0, b));
      out[g * m.group_size + b] = x * out[g * m.group_size + b] + (1.0f - x) * sum;
    }
    const float* one[] = {records};
    PushRing(m, g, one);
  }
}

// Covers group 0 only, with the guarded filter of reference 0 and microphone 0. Tap powers lie
// band by band, so with 4 taps band 2 fills entries 8 to 11. Entries for bands past the group size
// are left as they were.
void aec_coef_band_powers(const AecSubbandMemory& m, uint32_t bands, float* sums, float* tap_powers) {
  const uint32_t taps = m.taps[0];
  for (uint32_t b = 0; b < bands && b < m.group_size; ++b) {
    sums[b] = 0.0f;
    for (uint32_t k = 0; k < taps; ++k) {
      const float* w = aec_coef_at(m, 0, k, 0, b, 0);
      tap_powers[b * taps + k] = w[2] * w[2] + w[3] * w[3];
      sums[b] += tap_powers[b * taps + k];
    }
  }
}
