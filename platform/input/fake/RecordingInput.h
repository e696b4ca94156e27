// An input service that keeps what it is asked to inject and answers the lock keys as the test
// sets them; a toggle key pressed through it flips its state as a keyboard would.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/input/InputService.h"

namespace kst::platform {

class RecordingInput final : public InputService {
 public:
  UINT SendInput(std::span<const INPUT> inputs) override {
    std::lock_guard lock(mutex_);
    for (const INPUT& in : inputs) {
      sent.push_back(in);
      const std::uint16_t vk = in.ki.wVk;
      if (in.type == INPUT_KEYBOARD && !(in.ki.dwFlags & KEYEVENTF_KEYUP) &&
          (vk == VK_CAPITAL || vk == VK_NUMLOCK || vk == VK_SCROLL))
        toggled[vk] = !toggled[vk];
    }
    return UINT(inputs.size());
  }
  bool KeyToggled(std::uint16_t virtualKey) override {
    std::lock_guard lock(mutex_);
    return toggled[virtualKey];
  }

  std::vector<INPUT> sent;
  std::map<std::uint16_t, bool> toggled;

 private:
  std::mutex mutex_;
};

}  // namespace kst::platform
