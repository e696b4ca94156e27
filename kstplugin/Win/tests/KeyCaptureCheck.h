// The controlling side's key capture checked on a focused tile of the display DISPLAY names.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>
#include <vector>

#include "EventsMonitor.h"
#include "FB/PluginWindow.h"
#include "WinRDCEventMapper.h"
#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"

namespace kst::rdc_test {

namespace platform = kst::platform;

// The tile's window as the framework hands it over: windowed, with its X window.
class TileWindow final : public FB::PluginWindow {
 public:
  explicit TileWindow(unsigned long id) : id_(id) {}
  bool isWindowless() const override { return false; }
  unsigned long getWindowId() const override { return id_; }

 private:
  unsigned long id_;
};

inline std::vector<std::pair<std::uint32_t, std::uintptr_t>>* capturedMessages = nullptr;
inline std::vector<std::pair<std::uint32_t, std::uintptr_t>>* ownKeys = nullptr;  // the window's own key input
inline std::uint32_t capturedMessageId = 0;

inline platform::LRESULT tileProcedure(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                                platform::LPARAM lParam) {
  if (capturedMessages && message == capturedMessageId && capturedMessageId != 0)
    capturedMessages->emplace_back(static_cast<std::uint32_t>(wParam), static_cast<std::uintptr_t>(lParam));
  if (ownKeys && (message == platform::WM_KEYDOWN || message == platform::WM_KEYUP || message == platform::WM_SYSKEYDOWN ||
                  message == platform::WM_SYSKEYUP))
    ownKeys->emplace_back(message, static_cast<std::uintptr_t>(wParam));
  return platform::DefWindowProc(window, message, wParam, lParam);
}

// Presses Alt+Tab twice on a focused tile with key capture on, the second time releasing Alt
// first, and expects the tile to get all of it; then once more, with Alt released first, in one
// burst the server has taken before the capture thread can answer, and a key after it.
inline void expectAltTabOnTheTile() {
  std::thread([&] {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    platform::WNDCLASS c;
    c.lpfnWndProc = tileProcedure;
    c.lpszClassName = "KeyCaptureTile";
    platform::RegisterClass(c);
    const platform::HWND tile = platform::CreateWindowEx(0, "KeyCaptureTile", "tile", platform::WS_POPUP | platform::WS_VISIBLE,
                                                         10, 10, 320, 180, 0, nullptr);
    ASSERT_NE(tile, 0u);
    XSync(platform::x11::threadDisplay(), False);
    // Under a window manager the tile shows once the manager maps it; focus needs it shown.
    XSelectInput(display, static_cast<Window>(tile), StructureNotifyMask);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, static_cast<Window>(tile), &attributes);
    for (XEvent e; attributes.map_state != IsViewable;) {
      XNextEvent(display, &e);
      if (e.type == MapNotify) attributes.map_state = IsViewable;
    }
    XSetInputFocus(display, static_cast<Window>(tile), RevertToParent, CurrentTime);
    XSync(display, False);

    TileWindow window(tile);
    WinRDCEventMapper mapper(WinRDCEventMapper::kController);
    mapper.setPluginWindow(&window);
    mapper.registerBlockedKeysMessage(EventsMonitor::kKeyboard);
    std::vector<std::pair<std::uint32_t, std::uintptr_t>> messages, own;
    capturedMessages = &messages;
    ownKeys = &own;
    capturedMessageId = platform::RegisterWindowMessage("WM_RDC_SEND_BLOCKEDKEYS");

    const auto key = [&](const char* name, bool press) {
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, XStringToKeysym(name)), press, CurrentTime);
      XSync(display, False);
    };
    // Bounded: a capture that loses a key must fail here, not hang.
    const auto pumpUntil = [&](std::size_t count, std::size_t ownCount = 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((messages.size() < count || own.size() < ownCount) && std::chrono::steady_clock::now() < end) {
        platform::MSG m;
        if (platform::PeekMessage(&m, 0, 0, 0, platform::PM_REMOVE)) platform::DispatchMessage(&m);
        else platform::MsgWaitForMultipleObjects({}, 50);
      }
      ASSERT_GE(messages.size(), count);
      ASSERT_GE(own.size(), ownCount);
    };
    key("a", true), key("a", false);  // no Alt: the window has it, nothing is captured
    key("Alt_L", true), key("Tab", true), key("Tab", false), key("Alt_L", false);
    pumpUntil(4);
    // Tab outlives Alt; its press is in before Alt goes up, as a hand is never that fast.
    key("Alt_L", true), key("Tab", true);
    pumpUntil(6);
    key("Alt_L", false), key("Tab", false);
    pumpUntil(8);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_L), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Tab), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_L), False, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Tab), False, CurrentTime);
    key("b", true), key("b", false);
    pumpUntil(12, 4);
    // Only the keys typed without Alt are the window's own: a and b, each down and up.
    EXPECT_EQ(own, (std::vector<std::pair<std::uint32_t, std::uintptr_t>>{
                       {platform::WM_KEYDOWN, 'A'}, {platform::WM_KEYUP, 'A'}, {platform::WM_KEYDOWN, 'B'}, {platform::WM_KEYUP, 'B'}}));
    std::vector<kst_rdc_input> records;
    for (const auto& [action, vk] : messages)
      ASSERT_TRUE(mapper.mapEvent(capturedMessageId, action, static_cast<std::intptr_t>(vk), records));
    std::vector<std::pair<int, int>> got;
    for (const kst_rdc_input& r : records) got.emplace_back(r.eventType, r.virtualKey());
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{100, 0xA4}, {100, 0x09}, {101, 0x09}, {101, 0xA4},
                                                     {100, 0xA4}, {100, 0x09}, {101, 0xA4}, {101, 0x09},
                                                     {100, 0xA4}, {100, 0x09}, {101, 0xA4}, {101, 0x09}}));
    mapper.stopEventsMonitor();
    mapper.setPluginWindow(nullptr);
    capturedMessages = nullptr;
    ownKeys = nullptr;
    platform::DestroyWindow(tile);
    XCloseDisplay(display);
  }).join();
}

}  // namespace kst::rdc_test
