#include "audio/audio_processing/kst_dsp/dsp_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<KstDspTraceSink> g_sink{nullptr};

}  // namespace

void SetKstDspTraceSink(KstDspTraceSink sink) { g_sink.store(sink); }

void KstDspTrace(webrtc::TraceLevel level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  webrtc::Trace::Add(level, webrtc::kTraceAudioProcessing, -1, "%s", line);
  if (const KstDspTraceSink sink = g_sink.load()) sink(line);
}
