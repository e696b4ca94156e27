// Trace lines kept by a test, with their levels, for checking what the engine wrote.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/system_wrappers/trace.h"

namespace webrtc {

class TraceLines : public TraceCallback {
 public:
  void Print(TraceLevel level, const char* message, int length) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(message, length));
  }
  std::vector<std::pair<TraceLevel, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The levels of the lines holding `text`.
  std::vector<TraceLevel> find(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::vector<TraceLevel> found;
    for (const auto& [level, line] : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(level);
    }
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<TraceLevel, std::string>> lines_;
};

}  // namespace webrtc
