/*
 * Tracks a slowly rising minimum of each bin's smoothed power. Create picks the smoothing weights
 * by rate and bin count and places three arrays behind the state in one block. Process must run
 * once per audio block, because the weights and the sub-window length both count in calls.
 */
#include "voice/engine/vsv_aec_floor.h"

#include "voice/engine/result.h"

namespace {

struct FloorRow {
  uint32_t rate, bins;
  float w_new, w_old;
};

// 1 - e^(-T/20 ms) and e^(-T/20 ms) for T = 10 and 20 ms blocks.
constexpr FloorRow kRows[] = {
    {8000, 80, 0.39346933f, 0.60653066f},   {8000, 160, 0.63212055f, 0.36787944f},
    {16000, 160, 0.39346933f, 0.60653066f}, {16000, 320, 0.63212055f, 0.36787944f},
    {32000, 320, 0.39346933f, 0.60653066f}, {32000, 640, 0.63212055f, 0.36787944f},
    {48000, 480, 0.39346933f, 0.60653066f}, {48000, 960, 0.63212055f, 0.36787944f},
};

constexpr uint32_t kWindow = 150;
constexpr float kStartFloor = 20.0f;

// A tie keeps the smoothed power.
float MinKeepingPower(float power, float other) { return other < power ? other : power; }

size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

// The arrays are addressed by pointers into the same block, so the block must not be moved after
// this.
int vsv_aec_floor_create(void* memory, size_t* size_out, const VsvAecFloorConfig* config) {
  const FloorRow* row = nullptr;
  for (const FloorRow& r : kRows)
    if (r.rate == config->sample_rate && r.bins == config->bins) {
      row = &r;
      break;
    }
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const size_t head = Align4(sizeof(VsvAecFloor));
  const size_t array = Align4(row->bins * sizeof(float));
  if (size_out) *size_out = head + 3 * array;
  if (!memory) return CDSP_OK;
  auto* s = static_cast<VsvAecFloor*>(memory);
  auto* base = static_cast<unsigned char*>(memory);
  s->bins = row->bins;
  s->window = kWindow;
  s->countdown = kWindow;
  s->w_new = row->w_new;
  s->w_old = row->w_old;
  s->power = reinterpret_cast<float*>(base + head);
  s->floor = reinterpret_cast<float*>(base + head + array);
  s->running = reinterpret_cast<float*>(base + head + 2 * array);
  for (uint32_t k = 0; k < s->bins; ++k) {
    s->power[k] = 0.0f;
    s->floor[k] = kStartFloor;
    s->running[k] = kStartFloor;
  }
  return CDSP_OK;
}

void vsv_aec_floor_process(VsvAecFloor* s, const float* spectrum) {
  // True on the 150th block of a sub-window, before the countdown is reloaded.
  const bool boundary = s->countdown == 1;
  for (uint32_t k = 0; k < s->bins; ++k) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    const float p = (re * re + im * im) * s->w_new + s->power[k] * s->w_old;
    s->power[k] = p;
    if (boundary) {
      // The finished minimum is published and the next one starts from the current power, so the
      // boundary block counts in both sub-windows. If the smoothed power is 5 up to block 150 and
      // 9 from then on, block 300 still publishes 5 and block 450 publishes 9.
      s->floor[k] = MinKeepingPower(p, s->running[k]);
      s->running[k] = p;
    } else {
      s->floor[k] = MinKeepingPower(p, s->floor[k]);
      s->running[k] = MinKeepingPower(p, s->running[k]);
    }
  }
  if (--s->countdown == 0) s->countdown = s->window;
}
