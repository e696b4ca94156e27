/*
 * Filters mono blocks through a one-pole high-pass and decides for each whether it is active.
 * Block power is compared with a threshold drawn from a slowly decaying peak and a slowly rising
 * floor, and a countdown keeps the gate open after the last loud block. Filter, level and
 * countdown state carry over between calls, so blocks must come in order. An inactive block is
 * still written filtered to the output.
 */
#include "voice/engine/activity_gate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"

// The scale is one over the block length (1/160 = 0.00625), turning a sum of squares into a mean.
// The windows have room for the longest block, 320.
struct activity_gate_row {
  uint32_t rate;
  uint32_t block;
  float scale;
  float g;  // high-pass gain
  float a;  // high-pass pole
  float rising[320];
  float falling[320];
};

namespace {

constexpr float kPeakStep = 0.0019980012f;   // about 500 blocks
constexpr float kFloorStep = 0.009950167f;   // about 100 blocks

// The first half of the block is an equal-power crossfade, as sine and cosine squared add up to 1;
// the second half passes the new signal alone.
activity_gate_row MakeRow(uint32_t rate, uint32_t block, float scale, float g, float a) {
  activity_gate_row row{rate, block, scale, g, a, {}, {}};
  for (uint32_t k = 0; k < block; ++k) {
    const double phase = std::numbers::pi * (k + 0.5) / block;
    const bool fading = k < block / 2;
    row.rising[k] = fading ? static_cast<float>(std::sin(phase)) : 1.0f;
    row.falling[k] = fading ? static_cast<float>(std::cos(phase)) : 0.0f;
  }
  return row;
}

// Gates keep a pointer into this table, which is static and so outlives them.
const activity_gate_row* FindRow(uint32_t rate) {
  static const activity_gate_row kRows[] = {
      MakeRow(8000, 160, 0.00625f, 0.99220705f, 0.9844141f),
      MakeRow(16000, 320, 0.003125f, 0.99608833f, 0.99217671f),
  };
  for (const activity_gate_row& r : kRows)
    if (r.rate == rate) return &r;
  return nullptr;
}

size_t HeaderBytes() { return (sizeof(activity_gate) + 7) & ~size_t{7}; }

}  // namespace

// Without memory it only reports the size needed; with memory it lays out the header and the saved
// block behind it.
int activity_gate_init(void* memory, size_t* size_out, const activity_gate_config* config) {
  const activity_gate_row* row = FindRow(config->rate);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  if (size_out) *size_out = HeaderBytes() + row->block * sizeof(float);
  if (!memory) return CDSP_OK;
  auto* gate = static_cast<activity_gate*>(memory);
  std::memset(gate, 0, sizeof(*gate));
  gate->row = row;
  gate->hold_blocks = config->hold_blocks;
  gate->saved = reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + HeaderBytes());
  // Needs row and saved set, as it clears a whole block.
  activity_gate_reset(gate);
  return CDSP_OK;
}

int activity_gate_create(activity_gate** out, const activity_gate_config* config) {
  return two_pass_create(out, &activity_gate_init, config);
}

void activity_gate_destroy(activity_gate** handle) { two_pass_destroy(handle); }

void activity_gate_reset(activity_gate* gate) {
  gate->hold = 0;
  gate->peak = 0.02f;
  gate->floor = 0.0f;
  gate->last_in = 0.0f;
  gate->last_out = 0.0f;
  std::fill_n(gate->saved, gate->row->block, 0.0f);
}

uint32_t activity_gate_block(const activity_gate* gate) { return gate->row->block; }

int activity_gate_process(activity_gate* gate, const float* in, float* out) {
  const activity_gate_row& row = *gate->row;
  const uint32_t n = row.block;
  float last_in = gate->last_in;
  float last_out = gate->last_out;
  float power = 0.0f;
  for (uint32_t k = 0; k < n; ++k) {
    // Read before out[k] is written, so both may be the same buffer.
    const float x = in[k];
    float y = (x - last_in) * row.g + row.a * last_out;
    last_in = x;
    last_out = y;
    if (std::fabs(last_out) < 1e-9f) last_out = 0.0f;  // no denormal tail after silence
    out[k] = y;
    power += y * y;
  }
  gate->last_in = last_in;
  gate->last_out = last_out;
  power *= row.scale;

  // The peak jumps up at once and decays slowly; the floor below does the reverse.
  gate->peak = gate->peak - gate->peak * kPeakStep + power * kPeakStep;
  if (power > gate->peak) gate->peak = power;
  gate->floor = gate->floor - gate->floor * kFloorStep + power * kFloorStep;
  if (power < gate->floor) gate->floor = power;
  // A floor of 0.001 and a peak of 0.5 give max(0.005, 0.0005) = 0.005. The cap keeps steady loud
  // sound from closing the gate through its own floor.
  float threshold = std::min(5.0f * gate->floor, 0.03f);
  threshold = std::max(threshold, gate->peak * 0.001f);

  const uint32_t previous = gate->hold;
  // With a hold of 50, a loud block and the 49 quiet ones after it are active; the fiftieth quiet
  // one is not.
  if (previous != 0) gate->hold = previous - 1;
  if (power > std::max(threshold, 1e-6f)) gate->hold = gate->hold_blocks;
  if (gate->hold == 0) return 0;
  if (previous == 0)
    for (uint32_t k = 0; k < n; ++k) out[k] = row.falling[k] * gate->saved[k] + row.rising[k] * out[k];
  // At 1 this may be the burst's last block, so it is kept for the next restart to fade from.
  if (gate->hold == 1) std::copy_n(out, n, gate->saved);
  return 1;
}
