/*
 * Formats trace lines and hands them to one process-wide callback. Add drops a line early when no
 * reference is held, the filter lacks its level bit or the thread is already inside the callback;
 * otherwise it formats on its own stack and takes the mutex just for delivery. References merely
 * switch tracing on and off: neither the callback nor the filter changes with their count.
 */
#include "audio/system_wrappers/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/audio/AudioService.h"

namespace webrtc {
namespace {

std::atomic<int> references{0};
std::atomic<std::uint32_t> filter{kTraceDefault};
// Held while the callback runs, so that replacing it waits for lines in flight. Recursive: a
// callback may replace itself.
std::recursive_mutex callbackMutex;
// Read and written under callbackMutex, and not owned here.
TraceCallback* callback = nullptr;
// A callback that traces would recurse; its lines are dropped.
thread_local bool inCallback = false;

const char* levelName(TraceLevel level) {
  switch (level) {
    case kTraceStateInfo: return "STATE";
    case kTraceWarning: return "WARNING";
    case kTraceError: return "ERROR";
    case kTraceCritical: return "CRITICAL";
    case kTraceApiCall: return "API";
    case kTraceModuleCall: return "MODULE";
    case kTraceInfo: return "INFO";
    default: return "OTHER";
  }
}

const char* moduleName(TraceModule module) {
  switch (module) {
    case kTraceVoice: return "VOICE";
    case kTraceAudioDevice: return "AUDIO DEVICE";
    case kTraceAudioProcessing: return "AUDIO PROCESSING";
    case kTraceAudioCoding: return "AUDIO CODING";
    case kTraceRtpRtcp: return "RTP/RTCP";
    case kTraceUtility: return "UTILITY";
    case kTraceVideoCapture: return "VIDEO CAPTURE";
    default: return "UNDEFINED";
  }
}

}  // namespace

void Trace::CreateTrace() { ++references; }

void Trace::ReturnTrace() {
  int current = references.load();
  // Never below zero, whatever a careless user returns.
  while (current > 0 && !references.compare_exchange_weak(current, current - 1)) {
  }
}

int Trace::References() { return references.load(); }
void Trace::SetLevelFilter(std::uint32_t value) { filter = value; }
std::uint32_t Trace::LevelFilter() { return filter.load(); }

void Trace::SetTraceCallback(TraceCallback* replacement) {
  // Waits for a Print running on another thread; once this returns, that thread has finished with
  // the old callback.
  std::lock_guard lock(callbackMutex);
  callback = replacement;
}

void Trace::RemoveTraceCallback(TraceCallback* current) {
  std::lock_guard lock(callbackMutex);
  // Leaves a callback that has since replaced current in place.
  if (callback == current) callback = nullptr;
}

void Trace::Add(TraceLevel level, TraceModule module, int id, const char* format, ...) {
  if (references.load() <= 0 || !(filter.load() & level) || inCallback) return;
  // Room beyond the limit shows whether the cut would split a character.
  char text[kTraceMaxLineBytes + 8];
  const int prefix = std::snprintf(text, sizeof text, "%s: %s(%d): ", levelName(level), moduleName(module), id);
  va_list args;
  va_start(args, format);
  // Returns the length the full text would have had, even when cut, hence the min below: a 17-byte
  // prefix and 1200 bytes of text count as 1217.
  const int body = std::vsnprintf(text + prefix, sizeof text - prefix, format, args);
  va_end(args);
  if (prefix < 0 || body < 0) return;
  const std::string line = kst::platform::audio::cutOnCharacter(
      std::string_view(text, std::min<std::size_t>(prefix + body, sizeof text - 1)), kTraceMaxLineBytes);
  std::lock_guard lock(callbackMutex);
  // Checked under the lock, as it may have been removed during formatting.
  if (!callback) return;
  inCallback = true;
  callback->Print(level, line.data(), static_cast<int>(line.size()));
  inCallback = false;
}

}  // namespace webrtc
