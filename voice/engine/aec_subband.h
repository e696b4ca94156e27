// Subband echo canceller kernels: per band of every microphone channel a fast filter (adapting
// every block with a proportionate normalised step) and a guarded filter against every
// reference channel, a divergence control that zeroes, copies and resets them, and an output
// that is the quieter error or the microphone itself. Type 1 runs three microphones against
// three references in groups of 10 bands; type 2 one against one in groups of 6.
#pragma once

#include <cstddef>
#include <cstdint>

struct AecSubbandConsts {
  float a;       // error and microphone power smoothing
  float t;       // reference power smoothing
  float mu;      // band step
  float h;       // guarded step limit
  float d, e, f; // divergence factors
  float divergence = 100.0f;
  float divergence_floor = 3.16228e-7f;
  float relative_threshold = 16.0f;  // against the band's noise, per tap
  float absolute_floor = 3.16228e-9f;  // per tap
  float proportionate_floor = 0.1f;    // of the largest coefficient power
  float proportionate_offset = 1e-10f;
  float guard = 1e-10f;                // against division by zero
  bool proportionate = true;
  bool guarded_adapt = true;
  bool guarded_reset = false;
};

// Taps times references of the largest canceller (mode 2 at 10 ms: 80 x 1; mode 1: 16 x 3).
constexpr uint32_t kAecMaxTapRefs = 128;

// Memories of one canceller; the stage lays them out.
struct AecSubbandMemory {
  uint32_t mics, refs, group_size, groups, max_taps;
  const uint32_t* taps;  // per group, at most max_taps
  uint32_t* ring_index;  // per group
  // Per group and tap one record of refs x group_size x mics x (fast re, fast im, guarded re,
  // guarded im).
  float* coef;
  // Per group max_taps - 1 records of refs x group_size complex references (tap 0 is the
  // current block and is not kept).
  float* ring;
  float* powers;      // per band and microphone: microphone, fast error, guarded error
  int32_t* counters;  // per band and microphone: B (copies to guarded), C (copies to fast)
  float* ref_power;   // per band: smoothed reference power
};

size_t aec_coef_record_floats(const AecSubbandMemory& m);
float* aec_coef_at(const AecSubbandMemory& m, uint32_t group, uint32_t tap, uint32_t ref, uint32_t band,
                   uint32_t mic);

// One block over all groups. mic: `mics` spectra, overwritten with the output; ref: `refs`
// spectra; noise: `mics` noise floors (or null), whose sum times noise_scale is a band's noise.
void aec_process_t1(const AecSubbandMemory& m, float* const* mic, const float* const* ref,
                    const float* const* noise, float noise_scale, const AecSubbandConsts& c);
void aec_process_t2(const AecSubbandMemory& m, float* const* mic, const float* const* ref,
                    const float* const* noise, float noise_scale, const AecSubbandConsts& c);

// Sum of |guarded coefficient|^2 of microphone 0 over all references and the taps of the
// groups from first_band / group size up to end_band / group size (end excluded).
float aec_coef_energy_t1(const AecSubbandMemory& m, uint32_t first_band, uint32_t end_band);
float aec_coef_energy_t2(const AecSubbandMemory& m, uint32_t first_band, uint32_t end_band);

// Writes idx x value into both parts of every guarded coefficient (a layout check).
void aec_coef_preset_t1(const AecSubbandMemory& m, float value);
void aec_coef_preset_t2(const AecSubbandMemory& m, float value);

// Type-2 layout: per group the powers of its six new reference values plus those of the older
// ring entries, smoothed as out = x out + (1 - x) sum; then the record enters the ring.
void vec_stride5_process(const AecSubbandMemory& m, const float* records, float x, float* out);

// Type-2 layout, group 0: tap_powers[b * taps + k] = |guarded coefficient|^2 and sums[b] its
// sum over taps, for the first `bands` bands.
void aec_coef_band_powers(const AecSubbandMemory& m, uint32_t bands, float* sums, float* tap_powers);
