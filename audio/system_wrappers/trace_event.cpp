#include "audio/system_wrappers/trace_event.h"

#include <atomic>

namespace webrtc {
namespace {

std::atomic<TraceCategoryEnabledFn> gEnabled{nullptr};
std::atomic<AddTraceEventFn> gAdd{nullptr};

}  // namespace

void SetupEventTracer(TraceCategoryEnabledFn enabled, AddTraceEventFn add) {
  // Removed first and installed last, so that an event never sees half a tracer.
  gAdd.store(nullptr);
  gEnabled.store(enabled);
  gAdd.store(enabled ? add : nullptr);
}

void TraceEvent1(const char* category, const char* name, const char* argName, std::int64_t argValue) {
  const AddTraceEventFn add = gAdd.load();
  const TraceCategoryEnabledFn enabled = gEnabled.load();
  if (!add || !enabled || !enabled(category)) return;
  add(category, name, argName, argValue);
}

}  // namespace webrtc
