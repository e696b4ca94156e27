/*
 * Drives a block-by-block gain from a hold counter that a trigger fills and each later block runs
 * down. Holds that end without enough activity raise a level, which shortens later holds and in
 * some modes lowers their gain; the level fades slowly with time and quickly under steady
 * activity. A second counter fades the output while muted. Curves and rows are built once on first
 * use and shared by all states, which keep a pointer to their row.
 */
#include "voice/engine/vsv_nu.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "voice/engine/result.h"

namespace {

// a + (1 - a)(0.5 - 0.5 cos(pi k / L)) for k <= L, then 1.
std::vector<float> Curve(int32_t last, int32_t rise, double floor) {
  // Has last + 1 entries, because the counters index it from 0 up to and including their full
  // length. With rise 26 and floor 0, entry 13 is 0.5.
  std::vector<float> c(last + 1);
  for (int32_t k = 0; k <= last; ++k)
    c[k] =
        k >= rise
            ? 1.0f
            : static_cast<float>(floor + (1 - floor) * (0.5 - 0.5 * std::cos(std::numbers::pi * k / rise)));
  return c;
}

struct Tables {
  std::vector<float> curves[8];  // hold 35, 55, 320, 18, 28, 160; release 6, 3
  VsvNuRow rows[16];
};

const Tables& TheTables() {
  static const Tables t = [] {
    Tables t;
    const double quarter = 0.2511886;  // -12 dB
    t.curves[0] = Curve(35, 26, 0), t.curves[1] = Curve(55, 46, 0), t.curves[2] = Curve(320, 301, quarter);
    t.curves[3] = Curve(18, 14, 0), t.curves[4] = Curve(28, 24, 0), t.curves[5] = Curve(160, 151, quarter);
    t.curves[6] = Curve(6, 6, 0), t.curves[7] = Curve(3, 3, 0);
    int n = 0;
    for (uint32_t ms : {10u, 20u}) {
      const double T = ms / 1000.0;
      const bool ten = ms == 10;
      for (uint32_t mode = 0; mode < 8; ++mode) {
        // Kind 0 is modes 0, 1 and 7, kind 2 is modes 3 and 6, kind 1 the rest. It picks the hold
        // length and the matching curve together, so the counter stays inside its table.
        const int kind = (mode == 0 || mode == 1 || mode == 7) ? 0 : (mode == 3 || mode == 6) ? 2 : 1;
        const int32_t holds[2][3] = {{35, 55, 320}, {18, 28, 160}};
        VsvNuRow& r = t.rows[n++];
        r.mode = mode;
        r.block_ms = ms;
        r.hold_length = holds[ten ? 0 : 1][kind];
        r.release_count = ten ? 6 : 3;
        r.decay_after = ten ? 30 : 15;
        r.measure_above = ten ? 25 : 13;
        r.steady_count = ten ? 120 : 60;
        // Deriving the factors from the block length gives 10 and 20 ms blocks the same time
        // constants: 0.5 s here, 0.4 s and 120 s below.
        r.smooth_old = static_cast<float>(std::exp(-T / 0.5));
        r.smooth_new = static_cast<float>(1 - std::exp(-T / 0.5));
        r.steady_decay = static_cast<float>(std::exp(-T / 0.4));
        r.block_decay = static_cast<float>(std::exp(-T / 120.0));
        r.db_per_level = kind == 0 ? -1.0f : 0.0f;
        r.gain_on = 1;
        r.hold_curve = t.curves[(ten ? 0 : 3) + kind].data();
        r.release_curve = t.curves[ten ? 6 : 7].data();
      }
    }
    // The rows point into the vectors' buffers. Returning the local by elision or move keeps those
    // buffers in place; a copy would leave the pointers dangling.
    return t;
  }();
  return t;
}

}  // namespace

int vsv_nu_create(void* memory, size_t* size_out, const VsvNuConfig* config) {
  const VsvNuRow* row = nullptr;
  for (const VsvNuRow& r : TheTables().rows)
    if (r.mode == config->mode && r.block_ms == config->block_ms) row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  if (size_out) *size_out = sizeof(VsvNu);
  if (!memory) return CDSP_OK;
  auto* s = static_cast<VsvNu*>(memory);
  std::memset(s, 0, sizeof(*s));
  s->row = row;
  s->gain = 1.0f;
  s->release = row->release_count;
  s->scale = config->scale;
  s->smoothed_activity = 1.0f;
  return CDSP_OK;
}

void vsv_nu_process(VsvNu* s, int32_t trigger, int32_t retrigger, int32_t activity, int32_t muted) {
  const VsvNuRow& r = *s->row;
  const int32_t h = s->hold, rel = s->release;
  // A retrigger only extends a hold that is already running; it cannot start one.
  if (trigger || (retrigger && h != 0)) {
    s->hold = r.hold_length;
  } else if (h != 0) {
    // Above level 0.5 the hold runs down twice as fast, so 35 blocks last about half as long.
    const int32_t step = s->level > 0.5f ? 2 : 1;
    if (step < h) {
      s->hold -= step;
    } else {
      // A hold that ends without steady activity was a nuisance.
      if (s->smoothed_activity < 0.3f || (s->smoothed_activity < 0.5f && s->activity_count < r.steady_count))
        s->level += 0.2f;
      s->activity_count = 0;
      s->activity_total = 0;
      s->hold = 0;
    }
  }
  // Activity counts only in the early part of a hold: with length 35 and limit 25, while the
  // counter is 35 to 26. Retriggers refill the counter and so prolong the measurement.
  if (s->hold > r.measure_above) {
    s->activity_total += static_cast<float>(activity);
    s->smoothed_activity = r.smooth_new * static_cast<float>(activity) + r.smooth_old * s->smoothed_activity;
    if (s->smoothed_activity > 0.5f && s->activity_count > r.decay_after) s->level *= r.steady_decay;
    ++s->activity_count;
  }
  // The product is formed in 64 bits before dividing; a hold of 7 out of 35 at scale 100 gives 20.
  s->scaled_hold = static_cast<uint32_t>(static_cast<uint64_t>(s->hold) * s->scale / r.hold_length);
  s->level = std::fmin(s->level * r.block_decay, 1.0f);
  // At -1 per level, a level of 0.2 gives a factor of 10^-0.2, about 0.63.
  const float f = r.gain_on ? std::pow(10.0f, r.db_per_level * s->level) * r.hold_curve[s->hold] : 1.0f;
  if (!muted) {
    s->release = r.release_count;
  } else if (s->release > 0) {
    --s->release;
  }
  s->gain = r.release_curve[s->release] * f;
  s->active = s->hold != 0;
  // Marks the step to half the previous count, such as 2 to 1, or 4 to 2 at double speed. It is
  // also true when both counts are 0.
  s->edge = muted ? rel == 2 * s->release : h == 2 * s->hold;
}

int32_t vsv_nu_state_of(const VsvNu* s) {
  // Must come before the edge test, because edge is also set while an unmuted hold rests at 0.
  if (s->hold == 0) return 0;
  if (s->edge) return 1;
  if (s->hold == s->row->hold_length && s->release == s->row->release_count) return 3;
  return 2;
}
