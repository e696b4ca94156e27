// Scriptable system error messages for tests.
#pragma once

#include <map>
#include <mutex>

#include "platform/SystemErrorText.h"

namespace kst::platform {

// Looks messages up by error number in a map the test fills through set; a number without an entry
// yields no message.
class FakeSystemErrorText final : public SystemErrorText {
 public:
  FakeSystemErrorText() { setSystemErrorText(this); }
  ~FakeSystemErrorText() override { setSystemErrorText(nullptr); }
  // The second argument is ignored, so the answer depends on the error number alone.
  std::optional<std::string> message(unsigned error, const char*) override {
    std::lock_guard lock(mutex_);
    auto it = messages_.find(error);
    if (it == messages_.end()) return std::nullopt;
    return it->second;
  }
  void set(unsigned error, std::string text) {
    std::lock_guard lock(mutex_);
    messages_[error] = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::map<unsigned, std::string> messages_;  // guarded by mutex_
};

}  // namespace kst::platform
