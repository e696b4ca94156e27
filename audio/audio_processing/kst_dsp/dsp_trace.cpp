/*
 * Formats a trace line once and passes the same text to the voice engine's trace and then to the
 * sink, if one is set.
 */
#include "audio/audio_processing/kst_dsp/dsp_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<KstDspTraceSink> g_sink{nullptr};

}  // namespace

void SetKstDspTraceSink(KstDspTraceSink sink) { g_sink.store(sink); }

void KstDspTraceV(webrtc::TraceLevel level, const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  // Passed through %s so that a percent sign in the text is not read as a format.
  webrtc::Trace::Add(level, webrtc::kTraceAudioProcessing, -1, "%s", line);
  if (const KstDspTraceSink sink = g_sink.load()) sink(line);
}

void KstDspTrace(webrtc::TraceLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KstDspTraceV(level, format, args);
  va_end(args);
}
