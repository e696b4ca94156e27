// Records of any content from the far end: injected through a recording service, and printed.
#include <cstddef>
#include <cstdint>

#include "EventsMonitor.h"
#include "WinRDCEventMapper.h"
#include "fuzz/FuzzInput.h"
#include "platform/fake/FakeClock.h"
#include "platform/input/fake/RecordingInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kst::platform::FakeClock clock;
  static kst::platform::RecordingInput input;
  static WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
  kst::platform::setInputService(&input);
  clock.advanceMs(WinRDCEventMapper::kLocalInputHoldOffMs + 1);
  while (size > 0) {
    const auto record = kst::fuzz::take<kst_rdc_input>(data, size);
    (void)formatRdcInput(record);
    mapper.injectEvent(record);
  }
  for (const kst::platform::INPUT& in : input.sent) {
    // Only Windows virtual keys and positions within the record's range go out.
    if (in.type == kst::platform::INPUT_KEYBOARD && (in.ki.wVk < 1 || in.ki.wVk > 254)) __builtin_trap();
    if (in.type == kst::platform::INPUT_MOUSE && (in.mi.dwFlags & kst::platform::MOUSEEVENTF_ABSOLUTE) &&
        (in.mi.dx < 0 || in.mi.dx > 65535 || in.mi.dy < 0 || in.mi.dy > 65535))
      __builtin_trap();
  }
  input.sent.clear();
  return 0;
}
