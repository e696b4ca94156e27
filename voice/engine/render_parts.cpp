/*
 * Signal blocks of the render chain, working in slices of 32 samples on planes stored one block
 * apart. spatial_render_mask_sum turns angles into bus weights, the filter bank widens a
 * three-plane group to five or seven planes, and the FIR renderer, the panner or a matrix turns
 * the bus into output planes; a noise generator fills planes of its own. The create functions run
 * once with null memory to measure and once to place the state. Filters, rings and generators
 * carry state between calls, so blocks must be processed in order.
 */
#include "voice/engine/render_parts.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "voice/engine/layout_carve.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"
#include "voice/engine/vector_kernels.h"

namespace {

constexpr uint32_t kSlice = 32;

struct weight_term {
  float w;
  int m1, m2;
};
// Up to two terms per component; a weight of 0 ends the sum.
const weight_term kTerms[16][2] = {
    {{1, 0, 0}, {0, 0, 0}},
    {{1, 1, 1}, {0, 0, 0}},
    {{1, -1, 1}, {0, 0, 0}},
    {{1, 0, -1}, {0, 0, 0}},
    {{0.5f, 2, 0}, {0.5f, 2, 2}},
    {{0.5f, -2, 0}, {0.5f, -2, 2}},
    {{1, 1, -2}, {0, 0, 0}},
    {{1, -1, -2}, {0, 0, 0}},
    {{0.28867513f, 0, 0}, {-0.8660254f, 0, 2}},
    {{0.75f, 3, 1}, {0.25f, 3, 3}},
    {{0.75f, -3, 1}, {0.25f, -3, 3}},
    {{0.61237246f, 2, -3}, {0.61237246f, 2, -1}},
    {{0.61237246f, -2, -3}, {0.61237246f, -2, -1}},
    {{0.19364917f, 1, 1}, {-0.96824586f, 1, 3}},
    {{0.19364917f, -1, 1}, {-0.96824586f, -1, 3}},
    {{-0.79056942f, 0, -3}, {0.47434165f, 0, -1}},
};

float Harmonic(int m, float x) {
  if (m > 0) return std::cos(float(m) * x);
  if (m < 0) return std::sin(float(-m) * x);
  return 1.0f;
}

// The delay is 5 ms at each rate, for example 160 samples at 32000 Hz. A rate without a row cannot
// have a filter bank.
const filterbank_row kFilterbankRows[] = {
    {16000, 80, 1.0f / 240, {0.84645927f, -1.6929185f, 0.84645927f, 0.83460158f, -0.71663386f}},
    {32000, 160, 1.0f / 480, {0.92006618f, -1.8401324f, 0.92006618f, 0.9168663f, -0.84653199f}},
    {48000, 240, 1.0f / 720, {0.94597685f, -1.8919537f, 0.94597685f, 0.94451654f, -0.89487433f}},
};

struct noise_row {
  uint32_t rate;
  biquad_direct_coeffs c;
};
const noise_row kNoiseRows[] = {
    {8000, {0.20814909f, -0.11319959f, -0.094527774f, 0.90369725f, -0.81412798f}},
    {16000, {0.19048455f, -0.16346149f, -0.026871566f, 0.95050764f, -0.90277708f}},
    {32000, {0.19224735f, -0.23104005f, 0.038846169f, 0.97487903f, -0.95020926f}},
    {48000, {0.20224695f, -0.28038606f, 0.078167938f, 0.98316509f, -0.96653235f}},
};

void AddScaled(float* out, const float* in, float g) {
  if (g == 1.0f) {
    for (uint32_t i = 0; i < kSlice; ++i) out[i] += in[i];
  } else if (g == -1.0f) {
    for (uint32_t i = 0; i < kSlice; ++i) out[i] -= in[i];
  } else {
    for (uint32_t i = 0; i < kSlice; ++i) out[i] += in[i] * g;
  }
}

// out = sum over the group of inputs of w_i x in_i, with the one- to four-input kernels.
void MixGroup(float* out, const float* w, const float* const* in, uint32_t n) {
  // n must be 1 to 4: any value other than 1, 2 or 3 ends in the default branch, which reads four
  // planes.
  switch (n) {
    case 1:
      vec_mix1_32(out, w, in[0]);
      break;
    case 2:
      vec_mix2_32(out, w, in[0], in[1]);
      break;
    case 3:
      vec_mix3_32(out, w, in[0], in[1], in[2]);
      break;
    default:
      vec_mix4_32(out, w, in[0], in[1], in[2], in[3]);
      break;
  }
}

// One slice of output j: the first group overwrites (or adds), later groups add.
void MixSlice(const render_matrix* m, uint32_t j, const float* in, uint32_t block, uint32_t offset,
              float* dst, bool add) {
  const float* row = m->coefficients + size_t{j} * m->inputs;
  const float* planes[4];
  float tmp[kSlice];
  uint32_t i = 0;
  // The uneven group comes first, so all later groups have four inputs: 7 inputs split into 3 + 4,
  // 9 into 1 + 4 + 4, and 8 into 4 + 4.
  uint32_t n = (m->inputs - 1) % 4 + 1;
  bool first = true;
  while (i < m->inputs) {
    for (uint32_t k = 0; k < n; ++k) planes[k] = in + size_t{i + k} * block + offset;
    // The mix kernels overwrite their target, so only the first group of a replacing mix may write
    // to dst directly. The others go through tmp and are added.
    if (first && !add) {
      MixGroup(dst, row + i, planes, n);
    } else {
      MixGroup(tmp, row + i, planes, n);
      for (uint32_t s = 0; s < kSlice; ++s) dst[s] += tmp[s];
    }
    first = false;
    i += n;
    n = 4;
  }
}

}  // namespace

// Bits above the 16 components do not count. The result is the number of weights
// spatial_render_mask_sum writes for the same mask, so use it to size the array.
uint32_t popcount16(uint32_t mask) {
  return uint32_t(__builtin_popcount(mask & 0xFFFFu));
}

void spatial_render_mask_sum(float* weights_out, uint32_t mask, float a, float b) {
  const float a4 = 4.0f * a, b4 = 4.0f * b;
  // Weights are packed: a component missing from the mask takes no slot, so mask 55 writes five
  // values, for components 0, 1, 2, 4 and 5. With a = pi / 8 and b = 0, component 1 gets cos(pi /
  // 2) = 0 and component 2 gets sin(pi / 2) = 1.
  for (uint32_t k = 0; k < 16; ++k) {
    if (!(mask & (1u << k))) continue;
    float sum = 0.0f;
    for (const weight_term& t : kTerms[k]) {
      if (t.w == 0.0f) break;
      sum += t.w * Harmonic(t.m1, a4) * Harmonic(t.m2, b4);
    }
    *weights_out++ = sum;
  }
}

// ------------------------------------------------------------------------------- part b

int render_part_b_create(void* memory, size_t* size_out, const render_part_b_config* config) {
  if (config->variant > 1) return CDSP_ERR_UNSUPPORTED;
  const binaural_row* row = binaural_row_for(config->rate, config->variant);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  layout_carve carve{static_cast<uint8_t*>(memory), 0};
  auto* state = carve.take<render_part_b>(1);
  float* history[kBinauralMaxRoutes] = {};
  // Each route has its own FIR history of length - 1 samples, the past input a filter still needs
  // at the start of a slice: 63 for 64 taps.
  for (uint32_t r = 0; r < row->routes; ++r) history[r] = carve.take<float>(row->length - 1, 16);
  if (size_out) *size_out = carve.at;
  if (state) {
    std::memset(state, 0, sizeof(*state));
    state->row = row;
    state->active_inputs = row->max_inputs;
    std::memcpy(state->history, history, sizeof(history));
    render_part_b_reset(state);
  }
  return CDSP_OK;
}

void render_part_b_reset(render_part_b* state) {
  for (uint32_t r = 0; r < state->row->routes; ++r) vec_zero_tail(state->history[r], state->row->length);
}

// n = 4 admits 2 x 4 + 1 = 9 inputs, capped at the number the row has. render_callback_a relies on
// this limit to stay inside a narrower bus.
void render_set_tap_limit(render_part_b* state, uint32_t n) {
  const uint32_t want = 2 * n + 1;
  state->active_inputs = want < state->row->max_inputs ? want : state->row->max_inputs;
}

void render_callback_a(render_part_b* state, cdsp_scratch*, const float* bus, float* out, uint32_t block) {
  const binaural_row* row = state->row;
  std::memset(out, 0, sizeof(float) * 2 * block);
  alignas(16) float filtered[kSlice];
  for (uint32_t off = 0; off + kSlice <= block; off += kSlice) {
    int prev_input = -1, prev_filter = -1;
    for (uint32_t r = 0; r < row->routes; ++r) {
      const uint32_t input = row->route_input[r];
      // Ends the loop instead of skipping one route, so the row's routes must be ordered by input.
      if (input >= state->active_inputs) break;
      const uint32_t filter = row->route_filter[r];
      // Neighbouring routes with the same input and filter share one FIR run, for example two that
      // feed outputs 0 and 1 with gains 1 and -1. The first route of a slice must filter, since
      // the buffer still holds the slice before.
      if (r == 0 || int(input) != prev_input || int(filter) != prev_filter) {
        fir_block_32(filtered, bus + size_t{input} * block + off, row->length,
                     row->coefficients + size_t{filter} * row->length, state->history[r]);
        prev_input = int(input);
        prev_filter = int(filter);
      }
      AddScaled(out + size_t{row->route_output[r]} * block + off, filtered, row->route_gain[r]);
    }
  }
}

// ------------------------------------------------------------------------------- panner

int render_panner_create(void* memory, size_t* size_out, const render_panner_config* config) {
  const panner_row* row = panner_row_for(config->rate, config->variant);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  layout_carve carve{static_cast<uint8_t*>(memory), 0};
  auto* state = carve.take<render_panner>(1);
  // C1-C3 from D0, C4 from D1, C5 from D2, C6 and C7 from D1, C8 from D3, C9-C12 from D4.
  static constexpr uint32_t kFrom[12] = {0, 0, 0, 1, 2, 1, 1, 3, 4, 4, 4, 4};
  // Cascades built from the same design still get separate state, because each one filters a
  // different signal.
  biquad_cascade* cascades[12];
  biquad_cascade* objects[3];
  int result = 0;
  for (uint32_t i = 0; i < 12; ++i)
    cascades[i] = carve.place<biquad_cascade>(biquad_cascade_create, &row->d[kFrom[i]], &result);
  for (uint32_t j = 0; j < 3; ++j)
    objects[j] = carve.place<biquad_cascade>(biquad_cascade_create, &row->d[row->object_cascade[j]], &result);
  if (result != 0) return result;
  if (size_out) *size_out = carve.at;
  if (state) {
    state->row = row;
    std::memcpy(state->cascade, cascades, sizeof(cascades));
    std::memcpy(state->object, objects, sizeof(objects));
    render_panner_set_angle(state, 0.7f);
  }
  return CDSP_OK;
}

void render_panner_reset(render_panner* state) {
  for (biquad_cascade* c : state->cascade) std::memset(c->state, 0, sizeof(float) * 2 * c->config->sections);
  for (biquad_cascade* c : state->object) std::memset(c->state, 0, sizeof(float) * 2 * c->config->sections);
}

// x = 0 gives sine 0 and cosine 1, x = 1 the reverse, and the default 0.7 about 0.891 and 0.454.
void render_panner_set_angle(render_panner* state, float x) {
  state->angle = x;
  state->sin_angle = std::sin(x * std::numbers::pi_v<float> / 2);
  state->cos_angle = std::cos(x * std::numbers::pi_v<float> / 2);
}

float render_panner_angle(const render_panner* state) {
  return state->angle;
}

// Reads three bus planes and writes three output planes. The first plane feeds two branches, the
// second and third one each, weighted by the stored sine and cosine. The t buffers are reused, so
// the order of the calls matters.
void render_callback_b(render_panner* state, cdsp_scratch*, const float* bus, float* out, uint32_t block) {
  const panner_row* row = state->row;
  biquad_cascade* const* C = state->cascade;
  const float s = state->sin_angle, c = state->cos_angle;
  alignas(16) float t0[kSlice], t1[kSlice], t2[kSlice], t3[kSlice], tmp[kSlice];
  alignas(16) float o[3][kSlice], obj[3][kSlice];
  for (uint32_t off = 0; off + kSlice <= block; off += kSlice) {
    const float* W = bus + off;
    const float* X = bus + block + off;
    const float* Y = bus + 2 * size_t{block} + off;
    biquad_cascade_process(C[0], W, t0, kSlice);
    // Must read t0 before the next call filters t0 in place, or this branch would get the wrong
    // signal.
    biquad_cascade_process(C[3], t0, t1, kSlice);
    biquad_cascade_process(C[4], t0, t0, kSlice);
    biquad_cascade_process(C[8], t0, t2, kSlice);
    vec_scale_32(t2, c);
    biquad_cascade_process(C[7], t0, t0, kSlice);
    vec_add_32(t0, t0, t2);
    // t2 has been added to t0 and is free again; after this call t1 is free too and takes the
    // second plane's branch.
    biquad_cascade_process(C[9], t1, t2, kSlice);
    vec_scale_32(t2, s);
    biquad_cascade_process(C[1], X, tmp, kSlice);
    biquad_cascade_process(C[5], tmp, tmp, kSlice);
    biquad_cascade_process(C[10], tmp, t1, kSlice);
    vec_scale_32(t1, s);
    biquad_cascade_process(C[2], Y, tmp, kSlice);
    biquad_cascade_process(C[6], tmp, tmp, kSlice);
    biquad_cascade_process(C[11], tmp, t3, kSlice);
    vec_scale_32(t3, s);
    // t2 stands before t1 because it holds the first plane's second branch and t1 the second
    // plane's. The columns of row->a follow this order.
    const float* t[4] = {t0, t2, t1, t3};
    for (uint32_t j = 0; j < 3; ++j) vec_mix4_32(o[j], row->a[j], t[0], t[1], t[2], t[3]);
    for (uint32_t j = 0; j < row->objects; ++j) {
      std::memset(obj[j], 0, sizeof(obj[j]));
      biquad_cascade_process(state->object[j], o[row->object_output[j]], tmp, kSlice);
      vec_add_32(obj[j], obj[j], tmp);
    }
    for (uint32_t j = 0; j < 3; ++j)
      vec_mix3_32(out + size_t{j} * block + off, row->b[j], obj[0], obj[1], obj[2]);
  }
}

// ------------------------------------------------------------------------------- filter bank

int render_filterbank_create(void* memory, size_t* size_out, const render_filterbank_config* config) {
  const filterbank_row* row = nullptr;
  for (const filterbank_row& r : kFilterbankRows)
    if (r.rate == config->rate) row = &r;
  if (!row || config->block == 0 || config->block % kSlice != 0 || config->width < 2 || config->width > 3)
    return CDSP_ERR_UNSUPPORTED;
  // Rounds the delay up to whole slices and adds two more: 80 becomes 96 + 64 = 160. The ring must
  // be longer than the delay, or old samples would be overwritten before they are read.
  const uint32_t ring_size = (row->delay + kSlice - 1) / kSlice * kSlice + 64;
  layout_carve carve{static_cast<uint8_t*>(memory), 0};
  auto* state = carve.take<render_filterbank>(1);
  float* rings[3];
  for (float*& r : rings) r = carve.take<float>(ring_size, 16);
  if (size_out) *size_out = carve.at;
  if (state) {
    std::memset(state, 0, sizeof(*state));
    state->block = config->block;
    state->slices = config->block / kSlice;
    state->width = config->width;
    state->ring_size = ring_size;
    state->row = row;
    for (uint32_t i = 0; i < 3; ++i) {
      steerer_layout(&state->tracker[i], nullptr, &row->step);
      state->ring[i] = {0, ring_size, rings[i]};
    }
    render_filterbank_reset(state);
  }
  return CDSP_OK;
}

// With the rings zeroed, the first samples after a reset come out as silence for the length of the
// delay.
void render_filterbank_reset(render_filterbank* state) {
  for (uint32_t i = 0; i < 3; ++i) {
    steerer_reset(&state->tracker[i]);
    state->high_pass[i] = {};
    state->ring[i].position = 0;
    std::memset(state->ring[i].buffer, 0, sizeof(float) * state->ring[i].length);
  }
}

void render_filterbank_process(render_filterbank* state, const float* group, float* out) {
  const uint32_t block = state->block, delay = state->row->delay;
  alignas(16) float h[3][kSlice], txw[kSlice], tyw[kSlice], s2[kSlice], c2[kSlice], d[3][kSlice];
  for (uint32_t off = 0; off + kSlice <= block; off += kSlice) {
    for (uint32_t i = 0; i < 3; ++i)
      biquad_block_32(h[i], group + size_t{i} * block + off, &state->row->high_pass, &state->high_pass[i]);
    // Steering is worked out from the high-passed copies, while the audio itself goes through the
    // rings delayed but unfiltered.
    steerer_render_step(state->tracker, h[0], h[1], h[2], txw, tyw, s2, c2);
    for (uint32_t i = 0; i < 3; ++i) {
      filterbank_ring& r = state->ring[i];
      const float* in = group + size_t{i} * block + off;
      for (uint32_t n = 0; n < kSlice; ++n) {
        const uint32_t write = (r.position + n) % r.length;
        r.buffer[write] = in[n];
        // Adding the length first keeps the unsigned index from going below zero: with length 160,
        // delay 80 and write 10 it reads 90.
        d[i][n] = r.buffer[(write + r.length - delay) % r.length];
      }
      r.position = (r.position + kSlice) % r.length;
    }
    float* o[7];
    // Width 2 gives 5 planes and width 3 gives 7, the bit counts of the group masks 55 and 1591,
    // so out must have room for that many.
    for (uint32_t k = 0; k < 2 * state->width + 1; ++k) o[k] = out + size_t{k} * block + off;
    for (uint32_t n = 0; n < kSlice; ++n) {
      const float w = d[0][n], x = d[1][n], y = d[2][n];
      o[0][n] = w;
      o[1][n] = x;
      o[2][n] = y;
      // Planes follow the packed mask order: 3 and 4 are components 4 and 5, while 5 and 6 are
      // components 9 and 10. If w = 1, x = cos A, y = sin A and c2, s2 are the cosine and sine of
      // 2A, planes 5 and 6 become cos 3A and sin 3A.
      o[3][n] = 0.5f * w * c2[n] + 0.5f * x * txw[n] - 0.5f * y * tyw[n];
      o[4][n] = 0.5f * w * s2[n] + 0.5f * x * tyw[n] + 0.5f * y * txw[n];
      if (state->width != 2) {
        o[5][n] = x * c2[n] - y * s2[n];
        o[6][n] = x * s2[n] + y * c2[n];
      }
    }
  }
}

// ------------------------------------------------------------------------------- matrices

void render_channel_filter_a(const render_matrix* m, cdsp_scratch*, const float* in, float* out,
                             uint32_t block) {
  // Replaces the output, while render_channel_filter_b adds to it. Both mix whole slices only.
  for (uint32_t off = 0; off + kSlice <= block; off += kSlice)
    for (uint32_t j = 0; j < m->outputs; ++j)
      MixSlice(m, j, in, block, off, out + size_t{j} * block + off, false);
}

void render_channel_filter_b(const render_matrix* m, const float* in, float* out, uint32_t block) {
  for (uint32_t off = 0; off + kSlice <= block; off += kSlice)
    for (uint32_t j = 0; j < m->outputs; ++j)
      MixSlice(m, j, in, block, off, out + size_t{j} * block + off, true);
}

// ------------------------------------------------------------------------------- part a

int render_part_a_create(void* memory, size_t* size_out, const render_part_a_config* config) {
  const biquad_direct_coeffs* row = nullptr;
  for (const noise_row& r : kNoiseRows)
    if (r.rate == config->rate) row = &r.c;
  if (!row || config->channels == 0) return CDSP_ERR_UNSUPPORTED;
  layout_carve carve{static_cast<uint8_t*>(memory), 0};
  auto* state = carve.take<render_part_a>(1);
  auto* generator = carve.take<uint32_t>(config->channels, 4);
  auto* filter = carve.take<biquad_direct_state>(config->channels, 4);
  if (size_out) *size_out = carve.at;
  if (state) {
    std::memset(state, 0, sizeof(*state));
    state->rate = config->rate;
    state->channels = state->channels_again = config->channels;
    // A block that is not made of whole slices becomes 0, and render_part_a_process then does
    // nothing.
    state->block = config->block % kSlice == 0 ? config->block : 0;
    state->three_channels = config->channels == 3;
    state->amplitude = 4.0f * 0.8655f * 0.0005f;
    state->generator = generator;
    state->filter = filter;
    state->row = row;
    render_part_a_reset(state);
  }
  return CDSP_OK;
}

void render_part_a_reset(render_part_a* state) {
  // The seeds 1, 2, 3 and so on give each channel its own sequence, which repeats after a reset.
  for (uint32_t i = 0; i < state->channels; ++i) {
    state->filter[i] = {};
    state->generator[i] = i + 1;
  }
}

void render_part_a_process(cdsp_scratch*, render_part_a* state, float* planes) {
  static constexpr float kThree[3] = {1.0f, 0.7071068f, 0.7071068f};
  const uint32_t block = state->block;
  alignas(16) float noise[kSlice];
  for (uint32_t off = 0; off + kSlice <= block; off += kSlice) {
    for (uint32_t ch = 0; ch < state->channels; ++ch) {
      uint32_t x = state->generator[ch];
      for (float& v : noise) {
        // A linear congruential step, with unsigned overflow as the modulo 2^32. The scale by
        // 2^-32 and the offset map it to -0.5 to 0.5: seed 1 gives 1303636, about 0.0003, and so
        // -0.4997.
        x = x * 69069u + 1234567u;
        v = float(x) * 2.3283064e-10f - 0.5f;
      }
      state->generator[ch] = x;
      float* dst = planes + size_t{ch} * block + off;
      biquad_block_32(dst, noise, state->row, &state->filter[ch]);
      // With three channels the second and third get 0.7071068 of the amplitude, about 3 dB less;
      // with any other count all channels share it.
      const float g = state->three_channels && ch < 3 ? state->amplitude * kThree[ch] : state->amplitude;
      vec_scale_32(dst, g);
    }
  }
}
