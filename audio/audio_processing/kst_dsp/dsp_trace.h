// The echo-control cores' way out to the voice engine's trace (audio-processing module, id -1).
#pragma once

#include "audio/system_wrappers/trace.h"

void KstDspTrace(webrtc::TraceLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests can also read the lines here.
using KstDspTraceSink = void (*)(const char* line);
void SetKstDspTraceSink(KstDspTraceSink sink);
