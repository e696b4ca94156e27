// The canceller's one way out to the voice engine's trace (warning level, audio-processing
// module, id -1).
#pragma once

void KstAecTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests can also read the lines here.
using KstAecTraceSink = void (*)(const char* line);
void SetKstAecTraceSink(KstAecTraceSink sink);
