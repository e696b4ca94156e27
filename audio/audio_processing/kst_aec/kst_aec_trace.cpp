/*
 * Hands printf-style arguments on to the shared DSP trace.
 */
#include "audio/audio_processing/kst_aec/kst_aec_trace.h"

void KstAecTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  KstDspTraceV(webrtc::kTraceWarning, format, args);
  va_end(args);
}
