#include "audio/audio_processing/kst_aec/kst_aec_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "audio/system_wrappers/trace.h"

namespace {

std::atomic<KstAecTraceSink> g_sink{nullptr};

}  // namespace

void SetKstAecTraceSink(KstAecTraceSink sink) { g_sink.store(sink); }

void KstAecTrace(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  webrtc::Trace::Add(webrtc::kTraceWarning, webrtc::kTraceAudioProcessing, -1, "%s", line);
  if (const KstAecTraceSink sink = g_sink.load()) sink(line);
}
