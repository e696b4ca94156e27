/*
 * Owns the screen and window picker together with the message-loop thread its watcher runs on, and
 * forwards the picker's desktop changes from that thread to the SIP thread as delayed messages.
 */
#include "marrow/clientcore/callmanager/WindowPickerSlots.h"

#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"

namespace kst_loft {
namespace {
// Display changes settle before the page hears of them.
constexpr int kDesktopChangeDelayMs = 500;
}  // namespace

WindowPickerSlots::WindowPickerSlots(SipManager& owner)
    : owner_(owner), picker_(std::make_unique<talk_base::Win32WindowPicker>()) {
  // Connected before the watcher runs, which emits on the loop thread.
  picker_->SignalDesktopChanged.connect(this, &WindowPickerSlots::onDesktopsChanged);
  // The loop thread's functions hold this raw pointer, so the picker has to outlive the loop.
  talk_base::Win32WindowPicker* picker = picker_.get();
  if (!loop_.start([picker] { return picker->Init(); }, [picker] { picker->watcher().Stop(); }))
    LOG(LS_WARNING) << "Window picker: its watcher did not start";
}

WindowPickerSlots::~WindowPickerSlots() {
  // Stopped before the picker is reset, because the loop's stop function still calls the picker's
  // watcher.
  loop_.stop();
  picker_.reset();
}

void WindowPickerSlots::onDesktopsChanged(bool layoutChanged, bool endSharing) {
  LOG(LS_INFO) << "Desktops changed. layoutChanged = " << layoutChanged << ", endSharing = " << endSharing;
  talk_base::Thread* sip = owner_.sipThread();
  if (!sip || !owner_.handles(MSG_SCREEN_LAYOUT_CHANGED)) return;
  // Changes are not merged: two within the delay give two messages.
  sip->PostDelayed(kDesktopChangeDelayMs, &owner_, MSG_SCREEN_LAYOUT_CHANGED,
                   new talk_base::TypedMessageData<ScreenDeviceConfigChange>({layoutChanged, endSharing}));
}

}  // namespace kst_loft
