#include "audio/audio_processing/kst_aec/kst_aec_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<KstAecTraceSink> g_sink{nullptr};

}  // namespace

void SetKstAecTraceSink(KstAecTraceSink sink) { g_sink.store(sink); }

void KstAecTrace(const char* format, ...) {
  const KstAecTraceSink sink = g_sink.load();
  if (sink == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}
