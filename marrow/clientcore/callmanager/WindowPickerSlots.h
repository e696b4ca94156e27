// The call manager's window picker: the picker itself, the thread whose loop dispatches its
// watcher window's messages, and the slot that turns the picker's desktop changes into
// message 87 for the SIP thread.
#pragma once

#include <memory>

#include "platform/window/MessageLoopThread.h"
#include "talk/base/sigslot.h"
#include "video/picker/Win32WindowPicker.h"

namespace kst_loft {

class SipManager;

class WindowPickerSlots : public sigslot::has_slots<> {
 public:
  // Creates the picker, connects its signal and initialises it on the loop thread, so that
  // its watcher's timers and display changes are dispatched there.
  explicit WindowPickerSlots(SipManager& owner);
  // Stops the watcher on its thread before the picker goes.
  ~WindowPickerSlots() override;

  talk_base::WindowPicker& picker() { return *picker_; }

  // On the loop thread: only logs and posts.
  void onDesktopsChanged(bool layoutChanged, bool endSharing);

 private:
  SipManager& owner_;
  std::unique_ptr<talk_base::Win32WindowPicker> picker_;
  kst::platform::MessageLoopThread loop_;
};

}  // namespace kst_loft
