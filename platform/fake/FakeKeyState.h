// A scriptable keyboard for tests: keys go down and up by code.
#pragma once

#include <mutex>

#include "platform/KeyState.h"

namespace kst::platform {

class FakeKeyState final : public KeyState {
 public:
  FakeKeyState() { setKeyState(this); }
  ~FakeKeyState() override { setKeyState(nullptr); }
  Keymap keymap() override {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  void set(int code, bool down) {
    std::lock_guard lock(mutex_);
    auto& byte = keys_[static_cast<std::size_t>(code / 8) % keys_.size()];
    const auto bit = static_cast<std::uint8_t>(1u << (code % 8));
    byte = static_cast<std::uint8_t>(down ? byte | bit : byte & ~bit);
  }

 private:
  std::mutex mutex_;
  Keymap keys_{};  // guarded by mutex_
};

}  // namespace kst::platform
