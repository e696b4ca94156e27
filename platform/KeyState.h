// The keyboard's state, for the typing detection of the voice engine.
#pragma once

#include <array>
#include <cstdint>

namespace kst::platform {

// One bit per key code (bit k % 8 of byte k / 8), set while that key is down.
using Keymap = std::array<std::uint8_t, 32>;

class KeyState {
 public:
  virtual ~KeyState() = default;
  // The keys down right now; none without a display.
  virtual Keymap keymap() = 0;
};

KeyState& keyState();
void setKeyState(KeyState* replacement);

// Whether any key from code 1 to 253 is down in the service's keymap.
bool anyKeyDown();

}  // namespace kst::platform
