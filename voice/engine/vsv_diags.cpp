/*
 * Turns per-block measurements into four latched alarms. Creation binds the state to the timing
 * row of its block rate, and processing runs the same counter step for each alarm.
 */
#include "voice/engine/vsv_diags.h"

#include <cstring>

#include "voice/engine/result.h"

namespace {

const vsv_diags_params kRows[] = {
    {100, {500, 200, 100, 0}, {500, 500, 500, 200}},
    {50, {250, 100, 50, 0}, {250, 250, 250, 100}},
};

// One counter serves both directions: it counts blocks up while the alarm is clear and the
// remaining hold down while it is set. At 100 blocks per second low power sets on the 500th block
// in a row. Clipping has a set_after of 0 and sets at once; it clears on the 201st block without
// clipping, since the 200 held blocks are used up first.
void Step(vsv_diags_state* s, uint32_t alarm, bool holds) {
  uint32_t& n = s->counter[alarm];
  int32_t& set = s->flag[alarm];
  const uint32_t hold = s->params->hold[alarm];
  if (holds) {
    if (set) {
      n = hold;
    } else if (n >= s->params->set_after[alarm] || ++n >= s->params->set_after[alarm]) {
      // Setting loads the hold, so the alarm outlasts its condition by the hold time.
      set = 1;
      n = hold;
    }
  } else if (set) {
    if (n == 0)
      set = 0;
    else
      --n;
  } else {
    n = 0;
  }
}

}  // namespace

int vsv_diags_create(void* memory, size_t* size_out, const vsv_diags_config* config) {
  const vsv_diags_params* row = nullptr;
  for (const vsv_diags_params& r : kRows)
    if (static_cast<float>(r.block_rate) == config->block_rate) row = &r;
  if (!row) return CDSP_ERR_UNSUPPORTED;
  if (size_out) *size_out = sizeof(vsv_diags_state);
  if (!memory) return CDSP_OK;
  auto* s = static_cast<vsv_diags_state*>(memory);
  std::memset(s, 0, sizeof(*s));
  s->params = row;
  s->last_snr = 20.0f;
  return CDSP_OK;
}

void vsv_diags_process(vsv_diags_state* s, int32_t clipping, float raw_level_db, float snr_db, float ser_db) {
  Step(s, kDiagLowPower, raw_level_db < -80.0f);
  // An SNR that did not change is no new evidence either way.
  if (snr_db != s->last_snr) Step(s, kDiagLowSnr, snr_db < 4.0f);
  s->last_snr = snr_db;
  Step(s, kDiagLowSer, ser_db < 12.0f);
  Step(s, kDiagClipping, clipping != 0);
}
