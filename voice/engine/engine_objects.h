// The objects that live in the engine's slot pools. Each carries its parameter values; the
// conference and lane modules add their components to these records (the output lane: output_lane.h).
#pragma once

#include <cstdint>

#include "voice/engine/conference.h"
#include "voice/engine/input_lane.h"
#include "voice/engine/output_lane.h"
#include "voice/engine/params.h"


// The element of the input-lane and output-lane pools.
struct cdsp_lane_record {
  void* lane;              // cdsp_input_lane or cdsp_output_lane, by pool
  uintptr_t completion;    // handed back through the drained callback
  int32_t closing;         // 1 after prepare-close
  float* scratch;          // device frames and an engine block per channel
};
