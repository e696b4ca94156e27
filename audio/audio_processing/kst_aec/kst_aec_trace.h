// The canceller's one way out to the voice engine's trace (warning level, audio-processing
// module, id -1).
#pragma once

#include "audio/audio_processing/kst_dsp/dsp_trace.h"

void KstAecTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests can also read the lines here.
using KstAecTraceSink = KstDspTraceSink;
inline void SetKstAecTraceSink(KstAecTraceSink sink) { SetKstDspTraceSink(sink); }
