/*
 * Converts blocks of planar float channels between sample rates with a polyphase FIR filter.
 * Initialisation reduces the rates to up/down, picks a prototype filter and lays out the record,
 * the channel histories and the reordered filter branches in one memory block. Each run filters
 * every channel from the same starting phase, then keeps the input tail for the next run, so one
 * instance must receive its blocks in stream order. Equal rates bypass the filter and copy.
 */
#include "voice/engine/resampler.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "voice/engine/resampler_taps.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"
#include "voice/engine/two_pass.h"

namespace {

constexpr uint32_t kTapsPerFactor = 24;

// Works out everything except the two buffer pointers, which stay null. From 16000 to 48000 Hz, up
// is 3, down 1, taps 72 and history 24; the reverse gives up 1, down 3 and history 72.
int resampler_setup(cdsp_resampler* r, const cdsp_resampler_config* config) {
  std::memset(r, 0, sizeof(*r));
  r->in_frames = config->in_frames;
  r->channels = config->channels;
  if (config->out_rate == 0 || config->in_rate == 0 || config->channels == 0)
    return CDSP_ERR_UNSUPPORTED;
  const uint32_t g = std::gcd(config->out_rate, config->in_rate);
  r->up = config->out_rate / g;
  r->down = config->in_rate / g;
  r->factor = std::max(r->up, r->down);
  const resampler_prototype* prototype = nullptr;
  if (r->factor == 1) {
    // Equal rates still need a valid table, because BuildBranches reads 24 coefficients from it
    // even though a run then only copies.
    prototype = &kResamplerPrototypes[0];
  } else {
    for (const resampler_prototype& p : kResamplerPrototypes)
      if (p.factor == r->factor) prototype = &p;
    if (!prototype) return CDSP_ERR_UNSUPPORTED;
  }
  r->taps = kTapsPerFactor * r->factor;
  r->coefficients = prototype->coefficients;
  // Rounded up so that the longest branch fits. As taps is at least 24 x up, history is at least
  // 24 and history - 1 cannot wrap.
  r->history = (r->taps + r->up - 1) / r->up;
  // Widened to 64 bits because the product can exceed 32 bits before the division.
  const uint64_t scaled = static_cast<uint64_t>(config->in_frames) * r->up;
  r->out_frames = static_cast<uint32_t>(scaled / r->down);
  if (r->up != r->down) {
    // The filter reads history - 1 samples back into the block and ends each block on
    // branch 0 only for whole ratios; anything else would read outside the input.
    if (config->in_frames < r->history - 1 || scaled % r->down != 0) return CDSP_ERR_UNSUPPORTED;
  }
  return CDSP_OK;
}

// Rounded up to a multiple of 4 so that the floats placed after the record are aligned.
size_t RecordBytes() { return (sizeof(cdsp_resampler) + 3) & ~size_t{3}; }

// Each channel has two halves of history - 1 samples: the tail of the previous block, then a copy
// of the current block's start, so a window can straddle the boundary in contiguous memory.
size_t HistoryFloats(const cdsp_resampler& r) {
  return static_cast<size_t>(2) * (r.history - 1) * r.channels;
}

size_t BranchFloats(const cdsp_resampler& r) { return static_cast<size_t>(r.up) * r.history; }

// Branch p holds coeff[p + i L] at row position history - 1 - i.
void BuildBranches(cdsp_resampler* r) {
  // Coefficients are stored in reverse so that Dot can walk forward through time. With up 3 and
  // history 24, branch 1 has coeff[1] in slot 23, on the newest sample, and coeff[4] in slot 22.
  const uint32_t h = r->history;
  // A branch with fewer taps than history keeps zeros in its oldest slots.
  std::memset(r->branches, 0, BranchFloats(*r) * sizeof(float));
  for (uint32_t p = 0; p < r->up; ++p)
    for (uint32_t t = p, i = 0; t < r->taps; t += r->up, ++i) r->branches[static_cast<size_t>(p) * h + h - 1 - i] = r->coefficients[t];
}

// Loads are unaligned because a window may start at any sample. Two accumulators take eight
// products per round, then come groups of four and single leftovers; 72 taps take nine rounds of
// eight.
inline float Dot(const float* a, const float* x, uint32_t n) {
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps();
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(x + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(x + i + 4)));
  }
  for (; i + 4 <= n; i += 4) s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(x + i)));
  s0 = _mm_add_ps(s0, s1);
  s0 = _mm_add_ps(s0, _mm_movehl_ps(s0, s0));
  s0 = _mm_add_ss(s0, _mm_shuffle_ps(s0, s0, 1));
  float sum = _mm_cvtss_f32(s0);
  for (; i < n; ++i) sum += a[i] * x[i];
  return sum;
}

// The branch's window of history samples ends at input j: while j < history - 1 it lies in
// the area (history then the block's first samples), afterwards in the block itself.
template <uint32_t L, uint32_t M>
void FilterRun(const cdsp_resampler* r, uint32_t phase, const float* area, const float* x, float* y) {
  const uint32_t keep = r->history - 1, h = r->history;
  const uint32_t up = L ? L : r->up, down = M ? M : r->down;
  // One output uses a single branch, about 1/up of the prototype's coefficients, so the sum is
  // scaled by up.
  const float gain = static_cast<float>(up);
  uint32_t p = phase, j = 0, k = 0;
  // The last window here starts at keep - 1 and ends at index 2 x keep - 1, exactly the end of the
  // area.
  for (; k < r->out_frames && j < keep; ++k) {
    y[k] = gain * Dot(r->branches + static_cast<size_t>(p) * h, area + j, h);
    // The phase advances by down, and each full up moves one input on. For 3:1, p runs 0, 1, 2
    // while j stays put, then j steps by one; for 1:3, p stays 0 and j steps by three.
    p += down;
    j += p / up;
    p %= up;
  }
  // Offset so that j still names the newest input: at j = keep the window starts at x[0].
  const float* window = x - keep;
  for (; k < r->out_frames; ++k) {
    y[k] = gain * Dot(r->branches + static_cast<size_t>(p) * h, window + j, h);
    p += down;
    j += p / up;
    p %= up;
  }
}

void FilterChannel(cdsp_resampler* r, uint32_t phase, float* area, const float* x, float* y) {
  const uint32_t keep = r->history - 1;
  std::memcpy(area + keep, x, keep * sizeof(float));
  // The engine's own ratios get constant divisors; any other ratio takes the general form.
  if (r->up == 3 && r->down == 1)
    FilterRun<3, 1>(r, phase, area, x, y);
  else if (r->up == 1 && r->down == 3)
    FilterRun<1, 3>(r, phase, area, x, y);
  else
    FilterRun<0, 0>(r, phase, area, x, y);
  // This must follow the filtering, which still reads the old tail, and it needs the input intact,
  // so output must not have overwritten x.
  std::memcpy(area, x + r->in_frames - keep, keep * sizeof(float));
}

}  // namespace

// With null memory this only reports the size; a rejected config writes neither memory nor
// size_out. The record points into its own block, so it must not be moved afterwards.
int cdsp_resampler_init(void* memory, size_t* size_out, const cdsp_resampler_config* config) {
  cdsp_resampler setup;
  const int result = resampler_setup(&setup, config);
  if (result != CDSP_OK) return result;
  const size_t total = RecordBytes() + (HistoryFloats(setup) + BranchFloats(setup)) * sizeof(float);
  if (memory) {
    auto* r = static_cast<cdsp_resampler*>(memory);
    *r = setup;
    r->histories = reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + RecordBytes());
    std::memset(r->histories, 0, HistoryFloats(setup) * sizeof(float));
    r->branches = r->histories + HistoryFloats(setup);
    BuildBranches(r);
  }
  if (size_out) *size_out = total;
  return CDSP_OK;
}

int cdsp_resampler_create(cdsp_resampler** out, const cdsp_resampler_config* config) {
  return two_pass_create(out, &cdsp_resampler_init, config);
}

void cdsp_resampler_destroy(cdsp_resampler** handle) { two_pass_destroy(handle); }

// Phase needs no clearing: it starts at 0 and every accepted config brings it back to 0 at the end
// of a block.
void cdsp_resampler_reset(cdsp_resampler* r) {
  std::memset(r->histories, 0, HistoryFloats(*r) * sizeof(float));
}

uint32_t cdsp_resampler_out_frames(const cdsp_resampler* r) { return r ? r->out_frames : 0; }

int cdsp_resampler_run(cdsp_resampler* r, cdsp_scratch* scratch, const float* in, float* out) {
  if (r->up == r->down) {
    if (in != out) std::memmove(out, in, static_cast<size_t>(r->channels) * r->in_frames * sizeof(float));
    return CDSP_OK;
  }
  const size_t out_floats = static_cast<size_t>(r->channels) * r->out_frames;
  cdsp_scratch_frame frame(in == out ? scratch : nullptr);
  float* target = out;
  // Stays empty, without heap use, unless an in-place call gets no arena memory.
  std::vector<float> fallback;
  if (in == out) {
    // The 15 spare bytes leave room to round the address up to a multiple of 16.
    void* taken = scratch ? cdsp_scratch_alloc(scratch, static_cast<uint32_t>(out_floats * sizeof(float) + 15))
                          : nullptr;
    if (taken) {
      target = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(taken) + 15) & ~uintptr_t{15});
    } else {
      // No arena, or one sized too small: a temporary of our own rather than a wrong result.
      fallback.resize(out_floats);
      target = fallback.data();
    }
  }
  const uint32_t keep = r->history - 1;
  // Channels share one phase, so it is stored back only after the last of them.
  const uint32_t phase = r->phase;
  uint32_t end_phase = phase;
  const bool backwards = r->down < r->up;
  for (uint32_t n = 0; n < r->channels; ++n) {
    const uint32_t ch = backwards ? r->channels - 1 - n : n;
    FilterChannel(r, phase, r->histories + static_cast<size_t>(2) * keep * ch,
                  in + static_cast<size_t>(ch) * r->in_frames,
                  target + static_cast<size_t>(ch) * r->out_frames);
  }
  end_phase = static_cast<uint32_t>((phase + static_cast<uint64_t>(r->out_frames) * r->down) % r->up);
  r->phase = end_phase;
  if (target != out) std::memcpy(out, target, out_floats * sizeof(float));
  return CDSP_OK;
}

int cdsp_resampler_process(cdsp_resampler* r, cdsp_scratch* scratch, const float* in, float* out) {
  return cdsp_resampler_run(r, scratch, in, out);
}
