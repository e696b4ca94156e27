/*
 * Reports the plan's byte count and whether the size is offered; a call with memory also fills the
 * plan, even for an unsupported size.
 */
#include "voice/engine/fft_plan.h"

#include "voice/engine/result.h"

namespace {
constexpr int kSizeNotOffered = -5;
}  // namespace

int cdsp_fft_plan_layout(void* memory, size_t* size, const cdsp_fft_plan_settings* settings) {
  if (size) *size = sizeof(cdsp_fft_plan);
  const fft_pair* pair = fft_select_a(settings->n);
  if (memory) {
    auto* plan = static_cast<cdsp_fft_plan*>(memory);
    plan->n = settings->n;
    plan->pair = pair;
  }
  return pair ? CDSP_OK : kSizeNotOffered;
}
