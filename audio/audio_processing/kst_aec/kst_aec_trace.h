// The canceller's one way out to the voice engine's trace (warning level, audio-processing
// module, id -1).
#pragma once

void KstAecTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests read the lines here until the canceller is wired to the engine trace.
using KstAecTraceSink = void (*)(const char* line);
void SetKstAecTraceSink(KstAecTraceSink sink);
