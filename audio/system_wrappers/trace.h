// The voice engine's trace: one process-wide facility that every engine part writes to with a
// level, a module and an id. A line reaches the registered callback when at least one user
// holds a reference (each engine does) and its level is in the filter.
//
// Line format, as the callback receives it (no time stamp: the receiver adds its own):
//   <LEVEL>: <MODULE>(<id>): <message>
// e.g. "WARNING: VOICE(0): Delete: 2 references remain". LEVEL is STATE, WARNING, ERROR,
// CRITICAL, API, MODULE or INFO; id is the engine's instance id, or -1 for none. A line is at
// most kTraceMaxLineBytes bytes; a longer message is cut on a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

// Bits of the filter: 14 (warning | error | critical) keeps only the trouble.
enum TraceLevel : std::uint32_t {
  kTraceNone = 0x0000,
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceModuleCall = 0x0020,
  kTraceDefault = 0x00ff,
  kTraceInfo = 0x1000,
  kTraceAll = 0xffff,
};

enum TraceModule {
  kTraceUndefined,
  kTraceVoice,
  kTraceAudioDevice,
  kTraceAudioProcessing,
  kTraceAudioCoding,
  kTraceRtpRtcp,
  kTraceUtility,
  kTraceVideoCapture,
};

inline constexpr std::size_t kTraceMaxLineBytes = 1024;

class TraceCallback {
 public:
  // message is not NUL-terminated; length is its size in bytes.
  virtual void Print(TraceLevel level, const char* message, int length) = 0;

 protected:
  virtual ~TraceCallback() = default;
};

class Trace {
 public:
  // Each user takes a reference while it traces and returns it when done.
  static void CreateTrace();
  static void ReturnTrace();
  static int References();
  static void SetLevelFilter(std::uint32_t filter);
  static std::uint32_t LevelFilter();
  // After this returns, the previous callback is not being called and will not be again.
  static void SetTraceCallback(TraceCallback* callback);
  // Clears the callback when it is `callback`; another one set since stays.
  static void RemoveTraceCallback(TraceCallback* callback);
  static void Add(TraceLevel level, TraceModule module, int id, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
};

}  // namespace webrtc
