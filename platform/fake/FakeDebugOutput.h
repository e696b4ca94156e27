// Collects debug text for tests instead of writing it to standard error.
#pragma once

#include <mutex>
#include <string>

#include "platform/DebugOutput.h"

namespace kst::platform {

class FakeDebugOutput final : public DebugOutput {
 public:
  FakeDebugOutput() { setDebugOutput(this); }
  ~FakeDebugOutput() override { setDebugOutput(nullptr); }
  void write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ += text;
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

}  // namespace kst::platform
