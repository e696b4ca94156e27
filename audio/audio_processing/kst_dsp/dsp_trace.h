// The echo-control cores' and the echo canceller's way out to the voice engine's trace
// (audio-processing module, id -1).
#pragma once

#include <cstdarg>

#include "audio/system_wrappers/trace.h"

void KstDspTrace(webrtc::TraceLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KstDspTraceV(webrtc::TraceLevel level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Tests can also read the lines here.
using KstDspTraceSink = void (*)(const char* line);
void SetKstDspTraceSink(KstDspTraceSink sink);
