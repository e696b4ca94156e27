// Helpers shared by the bandwidth library's tests: a log recorder, a recording handler and a
// configuration on a manual clock.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bwmgr/src/bwmgrinterface.h"

namespace bwmgr::testing {

// Collects formatted log lines with their levels so that tests can search them. The recorder's
// address must be passed as the log context, because function() casts it back unchecked.
struct LogRecorder {
  std::vector<std::pair<int, std::string>> lines;

  static void function(void* context, int level, const char* format, va_list args) {
    // Longer messages are cut to 1023 characters, which matters when a test compares a whole line.
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, args);
    static_cast<LogRecorder*>(context)->lines.emplace_back(level, text);
  }

  int count(const std::string& needle) const {
    int n = 0;
    // Adds 0 or 1 per line, so a line that contains the text twice counts once.
    for (const auto& line : lines) n += line.second.find(needle) != std::string::npos;
    return n;
  }
  bool has(const std::string& needle) const { return count(needle) > 0; }
  bool hasExact(int level, const std::string& text) const {
    for (const auto& line : lines)
      if (line.first == level && line.second == text) return true;
    return false;
  }
  void clear() { lines.clear(); }
};

// Keeps each reported bitrate in call order, so tests can check how many notifications came as
// well as their values.
struct RecordingHandler : BwMgrHandler {
  std::vector<int> incoming;
  std::vector<int> outgoing;
  void OnIncomingBitrateChange(int bitrate) override { incoming.push_back(bitrate); }
  void OnOutgoingBitrateChange(int bitrate) override { outgoing.push_back(bitrate); }
};

// The call manager's configuration, on a manual clock.
inline BwMgrConfig callManagerConfig(SmartPointer<ManualClock> clock, LogRecorder* log = nullptr,
                                     BwMgrHandler* incomingHandler = nullptr) {
  BwMgrConfig config;
  config.mIncomingEnabled = true;
  config.mOutgoingEnabled = false;
  config.mUnused = 5000;
  config.mMediaTypesForDelay = kMediaVideo;
  config.mMediaTypesForInLoss = kMediaVideo;
  config.mMediaTypesForOutLoss = 0;
  config.mStartBitrate = 384;
  config.mMaxBitrate = 4032000;
  config.mIncomingMaxBitrate = 4032000;
  config.mMinBitrate = 64000;
  config.mIncomingMinBitrate = 64000;
  if (log) {
    config.mLogFunction = &LogRecorder::function;
    // A plain pointer: the recorder must outlive whatever logs through this configuration.
    config.mLogContext = log;
  }
  config.mIncomingHandler = incomingHandler;
  // Shares the caller's clock, so a test that keeps its own pointer can move time forward for the
  // code using this configuration.
  config.mClock = clock;
  config.mAdjustments = SmartPointer<Adjustments>(new StaticKSTAdjustments());
  return config;
}

// 24-bit 6.18 fixed-point seconds.
inline uint32_t absoluteSendTime(int64_t sendMs) {
  // Shifting before dividing keeps the fraction: 500 ms gives 131072, half of the 262144 that
  // stands for one second. The mask wraps the value to 0 at 64 seconds.
  return static_cast<uint32_t>(((sendMs << 18) / 1000) & 0xFFFFFF);
}

}  // namespace bwmgr::testing
