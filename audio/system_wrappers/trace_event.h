// The engine's trace-event hook: instant events with one numeric argument, handed to whatever
// tracer the host installed. Without a tracer, or with the category switched off, an event costs
// one atomic load.
#pragma once

#include <cstdint>

namespace webrtc {

// Whether events of the category are wanted (looked up once per event).
using TraceCategoryEnabledFn = bool (*)(const char* category);
// One event: category, name, the argument's name and value.
using AddTraceEventFn = void (*)(const char* category, const char* name, const char* argName, std::int64_t argValue);

// Installs the tracer (both null removes it).
void SetupEventTracer(TraceCategoryEnabledFn enabled, AddTraceEventFn add);

void TraceEvent1(const char* category, const char* name, const char* argName, std::int64_t argValue);

}  // namespace webrtc
