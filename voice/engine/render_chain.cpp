/*
 * Renders an output lane's block in two steps: the render calls add each stream into shared buses,
 * then render_chain_process turns the buses into output and clears them. Mono streams go straight
 * into the bus of spatial components, three-channel field streams into a group buffer first, and
 * both send into the room buffer. A config row chosen by key fixes the bus width, groups, matrices
 * and renderer. Source records carry gains and weights from block to block, so a block's render
 * calls must come before its process call. The output stage is separate and runs two modules in
 * place.
 */
#include "voice/engine/render_chain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "voice/engine/layout_carve.h"
#include "voice/engine/limiter.h"
#include "voice/engine/output_stage_modules.h"
#include "voice/engine/result.h"
#include "voice/engine/room_stage.h"
#include "voice/engine/scratch.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vector_kernels.h"

namespace {

// Work goes in slices of 32 samples. render_chain_create rejects a block that is not a multiple of
// this, so the loops leave no remainder.
constexpr uint32_t kSlice = 32;

const float kMono[1] = {1.0f};
const float kKey5[2 * 7] = {
    0.66666f, 7.8841e-06f, 0.321406f,  0.0546538f, 0, 7.8841e-06f, -0.0544924f,
    0.66666f, 7.8841e-06f, -0.321406f, 0.0546538f, 0, 7.8841e-06f, 0.0544924f,
};
const float kKey6[4 * 7] = {
    0.31819f,  0.340208f,  0.340229f,  2.14075e-05f, 0.170762f,  0.0165378f,  -0.0165592f,
    0.31819f,  0.340208f,  -0.340229f, 2.14075e-05f, -0.170762f, 0.0165378f,  0.0165592f,
    0.318179f, -0.340228f, 0.340229f,  -1.1189e-06f, -0.170762f, -0.0165581f, -0.0165592f,
    0.318179f, -0.340228f, -0.340229f, -1.1189e-06f, 0.170762f,  -0.0165581f, 0.0165592f,
};
const float kKey7[5 * 7] = {
    0.166626f,  0.216385f,  0.217579f,  0.00408135f, 0.236522f,   -0.0911544f, 0.1142f,
    0.166626f,  0.216385f,  -0.217579f, 0.00408135f, -0.236522f,  -0.0911544f, -0.1142f,
    0.0792983f, 0.155522f,  0,          0.146837f,   0,           0.133019f,   0,
    0.423291f,  -0.352652f, 0.363001f,  -0.0697821f, -0.0130061f, -0.0108846f, -0.0800425f,
    0.423291f,  -0.352652f, -0.363001f, -0.0697821f, 0.0130061f,  -0.0108846f, 0.0800425f,
};
const float kKey8[7 * 7] = {
    0.166626f,  0.216385f,  0.217579f,  0.00408135f, 0.236522f,   -0.0911544f, 0.1142f,
    0.166626f,  0.216385f,  -0.217579f, 0.00408135f, -0.236522f,  -0.0911544f, -0.1142f,
    0.0792983f, 0.155522f,  0,          0.146837f,   0,           0.133019f,   0,
    0.194924f,  0.0172759f, 0.349036f,  -0.24565f,   0.0189364f,  -0.0021204f, -0.125027f,
    0.194924f,  0.0172759f, -0.349036f, -0.24565f,   -0.0189364f, -0.0021204f, 0.125027f,
    0.196863f,  -0.321144f, 0.144629f,  0.159002f,   -0.188361f,  -0.0196314f, 0.121357f,
    0.196863f,  -0.321144f, -0.144629f, 0.159002f,   0.188361f,   -0.0196314f, -0.121357f,
};

constexpr render_group_row Add(uint32_t width, uint32_t mask) {
  return {width, mask, RENDER_ADD, nullptr};
}

// The bits set in a row's bus mask give the bus width, which must match the matrix columns. For
// key 1, mask 511 gives 9 components, and each group mask 55 has 5 bits, the 2 x 2 + 1 planes of a
// filter bank of width 2. Bus width plus three room weights must fit a source's 12 weights; 9 + 3
// fills them.
const render_config_row kRows[] = {
    {0, 0, RENDER_MATRIX, kMono, 1, 1, 0, 1, {Add(1, 7), {}}, RENDER_ADD, nullptr},
    {1,
     3,
     RENDER_PART_B,
     nullptr,
     511,
     2,
     0,
     2,
     {{2, 55, RENDER_MIX_MATRIX, kKey1Group0}, {2, 55, RENDER_MIX_MATRIX, kKey1Group1}},
     RENDER_MIX_MATRIX,
     kKey1Room},
    {2, 4, RENDER_PART_B, nullptr, 55, 2, 1, 1, {Add(2, 55), {}}, RENDER_ADD, nullptr},
    {3, 8, RENDER_PANNER, nullptr, 7, 3, 0, 1, {Add(1, 7), {}}, RENDER_ADD, nullptr},
    {5, 5, RENDER_MATRIX, kKey5, 1591, 2, 0, 1, {Add(3, 1591), {}}, RENDER_ADD, nullptr},
    {6, 0xFFFFFFFFu, RENDER_MATRIX, kKey6, 1591, 4, 0, 1, {Add(3, 1591), {}}, RENDER_ADD, nullptr},
    {7, 6, RENDER_MATRIX, kKey7, 1591, 5, 0, 1, {Add(3, 1591), {}}, RENDER_ADD, nullptr},
    {8, 7, RENDER_MATRIX, kKey8, 1591, 7, 0, 1, {Add(3, 1591), {}}, RENDER_ADD, nullptr},
};

// Built once per length on first use and kept for the program's life, so callers may hold the
// pointer. w[k] and w[L - 1 - k] add up to 1: for L = 64 the first value is about 0.00015 and the
// last about 0.99985.
template <uint32_t L>
const float* Window() {
  static const std::array<float, L> w = [] {
    std::array<float, L> t{};
    for (uint32_t k = 0; k < L; ++k) {
      const double s = std::sin(std::numbers::pi * (k + 0.5) / (2.0 * L));
      t[k] = float(s * s);
    }
    return t;
  }();
  return w.data();
}

// Measures rooms 1 and 2 and keeps the larger size, so that render_chain_set_room can later build
// either in the same space. A room that cannot be created is skipped; 0 means neither can.
size_t RoomStageSize(uint32_t rate) {
  size_t most = 0;
  for (uint32_t room = 1; room <= 2; ++room) {
    const room_stage_key key{rate, room};
    size_t size = 0;
    if (output_rev_create(nullptr, &size, &key) == CDSP_OK) most = std::max(most, size);
  }
  return most;
}

// Adds `width` planes into the bus one to one, or through the matrix (bus width x width).
void AddIntoBus(render_chain* chain, const float* src, uint32_t width, render_mixing mixing,
                const float* matrix) {
  const uint32_t block = chain->block;
  if (mixing == RENDER_MIX_MATRIX && matrix) {
    const render_matrix m{matrix, width, chain->bus_width};
    render_channel_filter_b(&m, src, chain->bus, block);
    return;
  }
  // Stops at the narrower side: with the one-component bus of key 0 and three planes, only the
  // first plane is added.
  const uint32_t n = std::min(chain->bus_width, width);
  for (uint32_t c = 0; c < n; ++c)
    for (uint32_t off = 0; off < block; off += kSlice) {
      float* b = chain->bus + size_t{c} * block + off;
      vec_add_32(b, b, src + size_t{c} * block + off);
    }
}

enum RenderKind : uint32_t { kMonoRender = 1, kFieldRender = 2 };

// The record of `key`, else the first free one (new); null when none is free. A record last
// used by the other kind of render starts anew: its weights and gains are not this kind's.
render_source* FindSource(render_chain* chain, uint32_t key, uint32_t kind, bool* is_new) {
  // Key 0 never matches a record, and a free record handed to it stays marked free, so such a
  // source is new at each call and gets no ramp.
  render_source* free_one = nullptr;
  for (uint32_t i = 0; i < chain->source_count; ++i) {
    render_source* s = &chain->sources[i];
    if (s->key == key && key != 0) {
      *is_new = s->render_kind != kind;
      if (*is_new) {
        std::memset(s, 0, sizeof(*s));
        s->key = key;
        s->render_kind = kind;
      }
      return s;
    }
    if (s->key == 0 && !free_one) free_one = s;
  }
  *is_new = true;
  // With all records taken the caller gets null and is_new true: the source is still rendered, but
  // without a ramp and without being remembered.
  if (free_one) {
    std::memset(free_one, 0, sizeof(*free_one));
    free_one->key = key;
    free_one->render_kind = kind;
  }
  return free_one;
}

// Folds the mute fade and the output gain into a source's gains before they are compared with its
// record, so a fade step counts as a gain change and the direct gain is ramped to it.
void ApplyFadeAndGain(const render_chain* chain, float* direct, float* room) {
  if (chain->fade_count != 0) {
    const float f = render_chain_fade_gain(chain);
    *direct *= f;
    *room *= f;
  }
  const float g = chain->out_mantissa * std::ldexp(1.0f, chain->out_shift);
  *direct *= g;
  *room *= g;
}

// Adds in x g into out over the block: ramped from g_old to g_new with the fade window, or scaled.
void AddGain(render_chain* chain, float* out, const float* in, bool ramp, float g_old, float g_new) {
  alignas(16) float tmp[kSlice];
  for (uint32_t off = 0; off < chain->block; off += kSlice) {
    if (ramp) {
      // The window position lives in the chain: each slice goes on where the last one ended.
      // fade_win_len equals the block, so the slices of one block together cover one window
      // length.
      overlap_window_state w{chain->fade_pos, chain->fade_win_len};
      overlap_window_32(tmp, &w, in + off, chain->fade_windows, g_old, g_new);
      chain->fade_pos = w.p;
    } else {
      vec_scale(tmp, in + off, g_new, kSlice);
    }
    vec_add_32(out + off, out + off, tmp);
  }
}

}  // namespace

const render_config_row* render_config_for(uint32_t key) {
  for (const render_config_row& r : kRows)
    if (r.key == key) return &r;
  return nullptr;
}

const float* render_fade_window(uint32_t length) {
  switch (length) {
    case 64:
      return Window<64>();
    case 320:
      return Window<320>();
    case 640:
      return Window<640>();
    case 960:
      return Window<960>();
    default:
      return nullptr;
  }
}

// Runs twice: with null memory it only adds up sizes, with memory it places the parts. Both passes
// must take and place in the same order, or the pointers would not match the measured layout.
int render_chain_create(void* memory, size_t* size_out, const render_chain_config* config) {
  const float* window = render_fade_window(config->block);
  if (config->block % kSlice != 0 || !window) return CDSP_ERR_POOL_FULL;  // -4
  const render_config_row* row = render_config_for(config->key);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const uint32_t block = config->block, rate = config->rate;
  const uint32_t bus_width = popcount16(row->mask);
  layout_carve carve{static_cast<uint8_t*>(memory), 0};
  auto* chain = carve.take<render_chain>(1);
  int result = 0;
  void* renderer = nullptr;
  if (row->renderer == RENDER_PART_B) {
    const render_part_b_config c{rate, row->option};
    renderer = carve.place<render_part_b>(render_part_b_create, &c, &result);
  } else if (row->renderer == RENDER_PANNER) {
    const render_panner_config c{rate, 2};
    renderer = carve.place<render_panner>(render_panner_create, &c, &result);
  }
  if (result != 0) return CDSP_ERR_NO_MEMORY;
  float* groups_buf = carve.take<float>(size_t{row->groups} * block * 3, 16);
  float* bus = carve.take<float>(size_t{bus_width} * block, 16);
  float* room_buf = carve.take<float>(size_t{3} * block, 16);
  render_source* sources = carve.take<render_source>(config->sources);
  render_filterbank* filters[2] = {};
  for (uint32_t g = 0; g < row->groups; ++g) {
    if (row->group[g].width <= 1) continue;
    const render_filterbank_config c{block, row->group[g].width, rate};
    filters[g] = carve.place<render_filterbank>(render_filterbank_create, &c, &result);
    if (result != 0) return CDSP_ERR_NO_MEMORY;
  }
  limiter* lim = nullptr;
  if (config->flags & 4) {
    const limiter_config c{block, row->out_channels, rate};
    lim = carve.place<limiter>(limiter_init, &c, &result);
    if (result != 0) return CDSP_ERR_NO_MEMORY;
  }
  render_part_a* presence = nullptr;
  if (config->flags & 1) {
    const render_part_a_config c{rate, block, 3};
    presence = carve.place<render_part_a>(render_part_a_create, &c, &result);
    if (result != 0) return CDSP_ERR_NO_MEMORY;
  }
  // Room space for the larger of the rate's two rooms; a rate without rooms has no stage.
  room_stage* stage = nullptr;
  const size_t room_size = (config->flags & 2) ? RoomStageSize(rate) : 0;
  if (room_size) stage = static_cast<room_stage*>(static_cast<void*>(carve.take<uint8_t>(room_size, 16)));
  if (size_out) *size_out = carve.at;
  if (!chain) return CDSP_OK;

  std::memset(chain, 0, sizeof(*chain));
  chain->groups_buf = groups_buf;
  chain->bus = bus;
  chain->room_buf = room_buf;
  chain->key = row->key;
  chain->block = block;
  chain->rate = rate;
  chain->recorder_seconds = config->recorder_seconds;
  chain->flags = config->flags & 7;
  // 640 samples at 32000 Hz last 20 ms, so the mute fade takes 200 / 20 = 10 blocks in steps of
  // 0.1. The lower bounds of 1 prevent a division by zero for a zero rate and for very short or
  // very long blocks.
  const uint32_t block_ms =
      std::max<uint32_t>(1, uint32_t(uint64_t{block} * 1000 / std::max<uint32_t>(rate, 1)));
  chain->fade_len = std::max<uint32_t>(1, 200 / block_ms);
  chain->fade_step = 1.0f / float(chain->fade_len);
  std::copy(filters, filters + 2, chain->group_filter);
  chain->presence_gen = presence;
  chain->limiter = lim;
  chain->room_stage = stage;
  chain->renderer_state = renderer;
  chain->out_channels = row->out_channels;
  chain->row = row;
  chain->bus_width = bus_width;
  chain->matrix = {row->matrix, bus_width, row->out_channels};
  chain->source_count = config->sources;
  chain->sources = sources;
  chain->fade_win_len = block;
  chain->fade_windows = window;
  // Keeps the renderer's inputs inside the bus: 9 components give (9 - 1) / 2 = 4 and at most 2 x
  // 4 + 1 = 9 inputs, 5 components give 2 and at most 5.
  if (row->renderer == RENDER_PART_B)
    render_set_tap_limit(static_cast<render_part_b*>(renderer), (bus_width - 1) / 2);
  // Clears through the row, buffers, parts and source array, so all of them must be set before
  // this call.
  render_chain_reset(chain);
  // The space for the room stage holds no stage yet. Room 0 keeps process away from it until
  // render_chain_set_room has built one.
  chain->room = 0;
  chain->out_mantissa = 1.0f;
  chain->out_shift = 0;
  if (row->renderer == RENDER_PANNER) render_panner_set_angle(static_cast<render_panner*>(renderer), 0.7f);
  chain->recorder_on = 0;
  return CDSP_OK;
}

int render_chain_alloc(render_chain** out, const render_chain_config* config) {
  return two_pass_create(out, render_chain_create, config);
}

void render_chain_free(render_chain** chain) {
  two_pass_destroy(chain);
}

// Source records are cleared too, so each source starts anew without a ramp. The mute fade, output
// gain, presence level and room choice are not touched.
void render_chain_reset(render_chain* chain) {
  const uint32_t block = chain->block;
  std::memset(chain->groups_buf, 0, sizeof(float) * chain->row->groups * block * 3);
  std::memset(chain->bus, 0, sizeof(float) * chain->bus_width * block);
  std::memset(chain->room_buf, 0, sizeof(float) * 3 * block);
  for (render_filterbank* f : chain->group_filter)
    if (f) render_filterbank_reset(f);
  if (chain->limiter) limiter_reset(chain->limiter, limiter_threshold_db(chain->limiter));
  if (chain->presence_gen) render_part_a_reset(chain->presence_gen);
  std::memset(chain->sources, 0, sizeof(render_source) * chain->source_count);
  chain->group_active[0] = chain->group_active[1] = 0;
}

// Moves powers of two from the shift into a small mantissa without changing the product: shift 3
// and mantissa 0.2 become 1 and 0.8, both a gain of 1.6. The loop ends at shift 0, even for a
// mantissa of 0; a zero or negative shift is stored as given.
void render_chain_set_output_gain(render_chain* chain, int32_t shift, float mantissa) {
  while (mantissa < 0.5f && shift > 0) {
    mantissa *= 2.0f;
    --shift;
  }
  chain->out_mantissa = mantissa;
  chain->out_shift = shift;
}

void render_chain_set_presence(render_chain* chain, float level) {
  chain->presence = level;
  if (chain->presence_gen) {
    // The raw level stays in the chain as the on/off test of process, where 0 means off; the
    // generator gets the clamped one. A level of 0.01 gives the amplitude 0.01 x 0.8655 x 4 =
    // 0.03462.
    const float clamped = std::min(std::max(level, 0.0f), 0.031622775f);
    chain->presence_gen->amplitude = clamped * 0.8655f * 4.0f;
  }
}

// A room above 2, a chain without stage space and the current room all return OK and change
// nothing. Otherwise the stage is built anew in the space reserved at creation.
int render_chain_set_room(render_chain* chain, uint32_t room) {
  if (room > 2 || !chain->room_stage || room == chain->room) return CDSP_OK;
  if (room == 0) {
    chain->room = 0;
    return CDSP_OK;
  }
  const room_stage_key key{chain->rate, room};
  size_t size = 0;
  if (output_rev_create(chain->room_stage, &size, &key) != CDSP_OK) {
    chain->room = 0;
    return CDSP_ERR_NO_OBJECT;
  }
  chain->room = room;
  // Blocks added to the mute fade so that the room can ring out: a length of 16000 samples at 640
  // per block would give 25 + 1 = 26.
  chain->room_delay = chain->room_stage->row->length / chain->block + 1;
  return CDSP_OK;
}

// Expects 0 or 1. Muting starts the count at 1, and muting again during a fade keeps it: max(1, 1
// x 5) = 5. Unmuting sets it to 0, which brings back full gain at the next render calls.
void render_chain_set_mute(render_chain* chain, uint32_t mute) {
  chain->fade_count = std::max(mute, mute * chain->fade_count);
}

// True only when the fade has reached zero and the room's delay has passed as well. process stops
// counting at this same value.
bool render_chain_fade_done(const render_chain* chain) {
  return chain->fade_count >= chain->fade_len + chain->room_delay;
}

// With fade_len 10, a count of 3 gives 1 - 3 x 0.1 = 0.7. From 10 on the gain is exactly 0, with
// no rounding left over from the step.
float render_chain_fade_gain(const render_chain* chain) {
  return chain->fade_count < chain->fade_len ? 1.0f - float(chain->fade_count) * chain->fade_step : 0.0f;
}

uint32_t render_chain_groups(const render_chain* chain) {
  return chain->row->groups;
}

void spatial_render_mono(render_chain* chain, const float* samples, float angle, float second_angle,
                         float direct, float room, float width, uint32_t key) {
  ApplyFadeAndGain(chain, &direct, &room);
  bool is_new = true;
  render_source* rec = FindSource(chain, key, kMonoRender, &is_new);
  const uint32_t bus_width = chain->bus_width;
  // rec may be null, but is_new is then true, and the short-circuit here and in the next test
  // keeps rec from being read.
  const bool changed = !is_new && (rec->direct_gain != direct || rec->angle != angle ||
                                   rec->second_angle != second_angle || rec->width != width);
  const bool room_changed = is_new || rec->room_gain != room;
  float weights[12];
  if (is_new || changed) {
    spatial_render_mask_sum(weights, chain->row->mask, angle, second_angle);
    // Width leaves out component 0, whose weight is 1 at any angle. At width 0 a source is still
    // heard but has no direction.
    for (uint32_t k = 1; k < bus_width; ++k) weights[k] *= width;
  } else {
    std::copy(rec->weights, rec->weights + bus_width, weights);
  }
  if (room_changed)
    spatial_render_mask_sum(weights + bus_width, 7, angle, 0.0f);
  else
    std::copy(rec->weights + bus_width, rec->weights + bus_width + 3, weights + bus_width);

  for (uint32_t k = 0; k < bus_width; ++k) {
    const float g_new = direct * weights[k];
    // The old gain is built from the stored gain and weight, so each component ramps from its
    // level in the last block. An unchanged source is only scaled.
    const float g_old = changed ? rec->direct_gain * rec->weights[k] : g_new;
    AddGain(chain, chain->bus + size_t{k} * chain->block, samples, changed, g_old, g_new);
  }
  for (uint32_t c = 0; c < 3; ++c)
    AddGain(chain, chain->room_buf + size_t{c} * chain->block, samples, false, 0.0f,
            weights[bus_width + c] * room);
  if (!rec) return;
  rec->touched = 1;
  rec->direct_gain = direct;
  rec->room_gain = room;
  rec->angle = angle;
  rec->second_angle = second_angle;
  rec->width = width;
  std::copy(weights, weights + bus_width + 3, rec->weights);
}

// Plane 0 passes unturned; planes 1 and 2 are rotated into each other by 4 x angle and scaled by
// width. The result goes to the group buffer, where process picks it up for the group's filter
// bank, and to the room buffer. A group out of range falls back to 0.
void spatial_render_field(render_chain* chain, const float* channels, float angle, float direct, float room,
                          float width, uint32_t key, uint32_t group) {
  const uint32_t block = chain->block;
  const uint32_t g = group < chain->row->groups ? group : 0;
  ApplyFadeAndGain(chain, &direct, &room);
  if (direct != 0.0f) chain->group_active[g] = 1;
  bool is_new = true;
  render_source* rec = FindSource(chain, key, kFieldRender, &is_new);
  const bool changed = !is_new && (rec->direct_gain != direct || rec->angle != angle ||
                                   rec->second_angle != 0.0f || rec->width != width);
  float cr, sr;
  if (is_new || changed) {
    const float a = 4.0f * angle;
    cr = std::cos(a) * width;
    sr = std::sin(a) * width;
  } else {
    cr = rec->weights[0];
    sr = rec->weights[1];
  }
  const float* c0 = channels;
  const float* c1 = channels + block;
  const float* c2 = channels + 2 * size_t{block};
  float* dst = chain->groups_buf + size_t{g} * 3 * block;
  const float g_old = changed ? rec->direct_gain : direct;
  alignas(16) float rot[2][kSlice], tmp[kSlice];
  for (uint32_t off = 0; off < block; off += kSlice) {
    for (uint32_t n = 0; n < kSlice; ++n) {
      // With width 1 and 4 x angle = pi / 2, cr is 0 and sr is 1: the turned plane 1 is minus
      // input plane 2, and the turned plane 2 is input plane 1.
      rot[0][n] = c1[off + n] * cr - c2[off + n] * sr;
      rot[1][n] = c1[off + n] * sr + c2[off + n] * cr;
    }
    const float* src[3] = {c0 + off, rot[0], rot[1]};
    for (uint32_t c = 0; c < 3; ++c) {
      if (changed) {
        overlap_window_state w{chain->fade_pos, chain->fade_win_len};
        overlap_window_32(tmp, &w, src[c], chain->fade_windows, g_old, direct);
        // All three planes of a slice must use the same stretch of the window, so the position
        // moves on only after the last plane.
        if (c == 2) chain->fade_pos = w.p;
      } else {
        vec_scale(tmp, src[c], direct, kSlice);
      }
      float* d = dst + size_t{c} * block + off;
      vec_add_32(d, d, tmp);
      vec_scale(tmp, src[c], room, kSlice);
      float* r = chain->room_buf + size_t{c} * block + off;
      vec_add_32(r, r, tmp);
    }
  }
  if (!rec) return;
  rec->touched = 1;
  rec->direct_gain = direct;
  rec->room_gain = room;
  rec->angle = angle;
  rec->second_angle = 0.0f;
  rec->width = width;
  rec->weights[0] = cr;
  rec->weights[1] = sr;
}

// Groups, room and noise all add into the bus before the renderer reads it, the limiter works on
// the finished output, and the buses are cleared last for the next block. A null out returns
// before any of this, so the buses keep what was added.
void render_chain_process(render_chain* chain, cdsp_scratch* scratch, float* out) {
  if (!out) return;
  const uint32_t block = chain->block;
  const render_config_row* row = chain->row;
  {
    uint32_t widest = 0;
    for (uint32_t g = 0; g < row->groups; ++g) widest = std::max(widest, popcount16(row->group[g].mask));
    cdsp_scratch_frame frame(scratch);
    // Without an arena (direct callers outside a lane) the work area comes from the heap.
    std::vector<float> own;
    float* work = scratch ? cdsp_scratch_floats(scratch, widest * block, nullptr) : nullptr;
    if (!scratch) {
      own.resize(size_t{widest} * block);
      work = own.data();
    }
    for (uint32_t g = 0; g < row->groups; ++g) {
      if (!chain->group_active[g]) continue;
      const float* group = chain->groups_buf + size_t{g} * 3 * block;
      const float* src = group;
      uint32_t width = 3;
      // Without a work area the filter bank is left out and the group's three planes go on as they
      // are.
      if (chain->group_filter[g] && work) {
        render_filterbank_process(chain->group_filter[g], group, work);
        src = work;
        width = popcount16(row->group[g].mask);
      }
      // The group matrix has one column per mask component and does not fit three unfiltered
      // planes. Passing null makes AddIntoBus add them one to one instead.
      AddIntoBus(chain, src, width, row->group[g].mixing,
                 width == 3 && row->group[g].mixing == RENDER_MIX_MATRIX ? nullptr : row->group[g].matrix);
    }
  }
  if ((chain->flags & 2) && chain->room != 0 && chain->room_stage) {
    render_part_c_process(scratch, chain->room_stage, chain->room_buf, chain->room_buf, block);
    AddIntoBus(chain, chain->room_buf, 3, row->room_mixing, row->room_matrix);
  }
  if ((chain->flags & 1) && chain->presence != 0.0f && chain->presence_gen) {
    // The noise overwrites room_buf, so this must come after the room planes have been added to
    // the bus.
    render_part_a_process(scratch, chain->presence_gen, chain->room_buf);
    AddIntoBus(chain, chain->room_buf, 3, row->room_mixing, row->room_matrix);
  }
  switch (row->renderer) {
    case RENDER_PART_B:
      render_callback_a(static_cast<render_part_b*>(chain->renderer_state), scratch, chain->bus, out, block);
      break;
    case RENDER_PANNER:
      render_callback_b(static_cast<render_panner*>(chain->renderer_state), scratch, chain->bus, out, block);
      break;
    default:
      render_channel_filter_a(&chain->matrix, scratch, chain->bus, out, block);
      break;
  }
  if ((chain->flags & 4) && chain->limiter) limiter_process(chain->limiter, out);
  std::memset(chain->groups_buf, 0, sizeof(float) * row->groups * block * 3);
  std::memset(chain->bus, 0, sizeof(float) * chain->bus_width * block);
  std::memset(chain->room_buf, 0, sizeof(float) * 3 * block);
  chain->group_active[0] = chain->group_active[1] = 0;
  for (uint32_t i = 0; i < chain->source_count; ++i) {
    render_source* s = &chain->sources[i];
    // A source not rendered in this block loses its record, which frees the slot. If it returns,
    // it starts as new, without a ramp from an old gain.
    if (!s->touched && s->key != 0) std::memset(s, 0, sizeof(*s));
    s->touched = 0;
  }
  // Advances after the block is rendered, so the first muted block uses count 1. It runs on past
  // fade_len through room_delay, which render_chain_fade_done waits for.
  if (chain->fade_count != 0 && chain->fade_count < chain->fade_len + chain->room_delay) ++chain->fade_count;
}

// ------------------------------------------------------------------------------- output stage

int output_stage_create(output_stage** out, const output_stage_config* config) {
  *out = nullptr;
  if (config->block == 0 || config->block % 64 != 0 || config->channels == 0) return CDSP_ERR_UNSUPPORTED;
  const output_stage_module2_config c2{64, config->channels, config->rate, config->spare};
  const output_stage_module1_config c1{config->rate, config->channels, 64, config->base_attenuation};
  // The first pass has no memory and finds the total size. The second makes the same calls in the
  // same order, so each part lands at its measured offset.
  layout_carve carve{nullptr, 0};
  carve.take<output_stage>(1);
  int result = 0;
  carve.place<output_stage_module2>(output_stage_module2_create, &c2, &result);
  if (result != 0) return CDSP_ERR_UNSUPPORTED;
  carve.place<output_stage_module1>(output_stage_module1_create, &c1, &result);
  if (result != 0) return CDSP_ERR_UNSUPPORTED;
  // The size passed to aligned_alloc is rounded up to a multiple of the alignment: 1001 bytes
  // become 1008.
  void* memory = std::aligned_alloc(16, (carve.at + 15) & ~size_t{15});
  if (!memory) return CDSP_ERR_CREATE;
  carve = {static_cast<uint8_t*>(memory), 0};
  auto* stage = carve.take<output_stage>(1);
  std::memset(stage, 0, sizeof(*stage));
  stage->module2 = carve.place<output_stage_module2>(output_stage_module2_create, &c2, &result);
  stage->module1 = carve.place<output_stage_module1>(output_stage_module1_create, &c1, &result);
  stage->channels = config->channels;
  stage->block = config->block;
  stage->spare = config->spare;
  output_stage_set_gain(stage, 20.0f);
  const output_stage_module1* m1 = stage->module1;
  const float settings[6] = {m1->level_ceiling, m1->level_floor,  m1->base_attenuation,
                             m1->smoothing,     m1->level_offset, m1->divisor_base};
  std::copy(settings, settings + 6, stage->settings);
  *out = stage;
  return CDSP_OK;
}

void output_stage_destroy(output_stage** stage) {
  // The modules live in the same allocation as the stage, so this one call releases them too.
  std::free(*stage);
  *stage = nullptr;
}

void output_stage_set_gain(output_stage* stage, float db) {
  stage->gain_db = db;
  stage->module2->volume_db = db;
  output_volume_apply(stage->module2);
}

void output_stage_process(output_stage* stage, cdsp_scratch* scratch, float* samples) {
  const uint32_t channels = stage->channels, block = stage->block;
  cdsp_scratch_frame frame(scratch);
  float local[7 * 64];
  // For up to seven channels the 448 floats on the stack are offered as a fallback; with more
  // there is none. Without a work area the samples stay unchanged.
  float* step = cdsp_scratch_floats(scratch, channels * 64, channels <= 7 ? local : nullptr);
  if (!step) return;
  for (uint32_t off = 0; off + 64 <= block; off += 64) {
    // Gathers one step of each plane, so the modules see planes 64 apart instead of block apart:
    // with block 640, the second step of channel 1 is read at 704 and stored at 64.
    for (uint32_t c = 0; c < channels; ++c)
      std::memcpy(step + c * 64, samples + size_t{c} * block + off, 64 * 4);
    // bypass_1 skips module 2, which runs first; bypass_2 skips module 1.
    if (!stage->bypass_1) output_stage_module2_process(scratch, stage->module2, step);
    if (!stage->bypass_2) output_stage_module1_process(stage->module1, scratch, step);
    for (uint32_t c = 0; c < channels; ++c)
      std::memcpy(samples + size_t{c} * block + off, step + c * 64, 64 * 4);
  }
}
