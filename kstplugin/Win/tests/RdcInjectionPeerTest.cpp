// Remote control on private Xvfb servers. Controlled side: records land on the shared monitor,
// wait for the local user, and keep the plug-in's floating windows click-through while they are
// injected. Controlling side: Alt and the keys pressed with it reach the tile, not the desktop.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "EventsMonitor.h"
#include "KeyCaptureCheck.h"
#include "WinRDCEventMapper.h"
#include "platform/fake/FakeClock.h"
#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

namespace platform = kst::platform;

// The coordinates are not pixels: 0 to 65535 spans the target monitor, whatever its size.
kst_rdc_input move(std::uint16_t x, std::uint16_t y) {
  kst_rdc_input r;
  r.flags = RDC_INPUT_MOUSE;
  r.eventType = RDC_MOUSEEVENT_MOVE;
  r.set_xy(x, y);
  return r;
}

// No position is set here, so a test that cares where the click lands sends a move record first.
kst_rdc_input button(std::uint8_t type) {
  kst_rdc_input r;
  r.flags = RDC_INPUT_MOUSE;
  r.eventType = type;
  r.data = 1;
  return r;
}

struct Pointer {
  int x = -1, y = -1;
  unsigned mask = 0;
};

// The query runs on the test's own connection, so it reports what the server holds and not what
// the mapper believes it injected. The mask carries the buttons held down, such as Button1Mask.
Pointer pointer(Display* display) {
  Window root, child;
  int wx, wy;
  Pointer p;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}

// The window layer keeps one connection per thread: each server gets a thread of its own.
template <class F>
void onThread(F f) {
  // Joining at once keeps the locals that the callable captures by reference alive. A failed
  // ASSERT inside the callable leaves only the callable, so nothing in a test should follow this
  // call and rely on its success.
  std::thread(f).join();
}

// Each test opens and closes the display itself, inside its own thread. The fixture only holds the
// pointer, so the connection must not be used after that thread's XCloseDisplay.
class Injection : public ::testing::Test {
 protected:
  platform::FakeClock clock;
  Display* display = nullptr;

  // Marks local input as happening now and then steps the fake clock just past the hold-off.
  // Injection is thereby let through from a known state, whatever an earlier test left in the
  // shared monitor.
  void quiet() {
    EventsMonitor::instance().noteLocalInput();
    clock.advanceMs(WinRDCEventMapper::kLocalInputHoldOffMs + 1);
  }
};

TEST_F(Injection, RecordsLandOnTheSharedMonitor) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([&] {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    quiet();
    WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
    mapper.setMonitorFromDeviceId("screen\\1");  // RIGHT
    EXPECT_TRUE(mapper.mappingOn());
    // The right monitor starts at x = 640 and is 640 x 480. Full scale lands on its last pixel,
    // 640 + 639 = 1279 and 479; 32768 is the middle, 640 + 320 = 960 and 240; 0 is its left edge.
    const std::tuple<std::uint16_t, std::uint16_t, int, int> onRight[] = {
        {65535, 65535, 1279, 479}, {32768, 32768, 960, 240}, {0, 0, 640, 0}};
    for (const auto& [x, y, px, py] : onRight) {
      mapper.injectEvent(move(x, y));
      const Pointer p = pointer(display);
      EXPECT_EQ(p.x, px) << x;
      EXPECT_EQ(p.y, py) << y;
    }
    mapper.injectEvent(button(RDC_MOUSEEVENT_LEFTDOWN));
    EXPECT_TRUE(pointer(display).mask & Button1Mask);
    mapper.injectEvent(button(RDC_MOUSEEVENT_LEFTUP));
    EXPECT_FALSE(pointer(display).mask & Button1Mask);

    // No monitor, or the primary one: positions cover the primary monitor.
    for (const char* id : {"", "screen\\0", "screen\\7"}) {
      mapper.setMonitorFromDeviceId(id);
      EXPECT_FALSE(mapper.mappingOn()) << id;
      mapper.injectEvent(move(65535, 65535));
      // Column 639 is the last one of the primary monitor. A mapping left over from the monitor
      // set before would give 1279 here.
      EXPECT_EQ(pointer(display).x, 639) << id;
    }
    XCloseDisplay(display);
  });
}

// A monitor set anew alone (no new screen size) moves the mapping with it.
TEST_F(Injection, TheMappingFollowsAMonitorSetAnew) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([&] {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    quiet();
    WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
    mapper.setMonitorFromDeviceId("screen\\1");  // RIGHT
    mapper.injectEvent(move(65535, 65535));
    EXPECT_EQ(pointer(display).x, 1279);
    // Deleted and set again in one batch: the server carries out both before it reads any
    // other client's request, so the mapper's window thread never sees RIGHT gone.
    XRRMonitorInfo* right = XRRAllocateMonitor(display, 0);
    // The name is what ties this to the existing monitor: the delete below removes the old RIGHT
    // by this atom and the set creates it again with the new rectangle.
    right->name = XInternAtom(display, "RIGHT", False);
    right->x = 640, right->y = 0, right->width = 400, right->height = 300;
    // Physical size in millimetres for about 96 dots per inch: 400 / 96 * 25.4 is 105.8 and 300 /
    // 96 * 25.4 is 79.4.
    right->mwidth = 106, right->mheight = 79;
    XRRDeleteMonitor(display, DefaultRootWindow(display), right->name);
    XRRSetMonitor(display, DefaultRootWindow(display), right);
    // Xlib only queues the two requests above. XSync sends them and waits until the server has
    // processed them, so the polling below starts after the change.
    XSync(display, False);
    XRRFreeMonitors(right);
    // The mapper's window thread hears of it on its own.
    Pointer p;
    // Up to 400 passes of 10 ms give the other thread about four seconds. The move is injected
    // anew on each pass because a position is mapped when it is injected. The goal is the new last
    // pixel, 640 + 400 - 1 = 1039 and 300 - 1 = 299.
    for (int i = 0; i < 400; ++i) {
      mapper.injectEvent(move(65535, 65535));
      p = pointer(display);
      if (p.x == 1039 && p.y == 299) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(p.x, 1039);
    EXPECT_EQ(p.y, 299);
    XCloseDisplay(display);
  });
}

TEST_F(Injection, ASingleMonitorIsTheWholeScreen) {
  kst::testing::XvfbDisplay xvfb({800, 600, 24, {"RANDR"}});
  ASSERT_TRUE(xvfb.ready());
  onThread([&] {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    quiet();
    WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
    mapper.setMonitorFromDeviceId("screen\\0");
    EXPECT_FALSE(mapper.mappingOn());
    mapper.injectEvent(move(65535, 65535));
    const Pointer p = pointer(display);
    EXPECT_EQ(p.x, 799);
    EXPECT_EQ(p.y, 599);
    XCloseDisplay(display);
  });
}

// A second master pointer stands for the local user: its XTEST device is not the injector's.
class SecondPointer {
 public:
  // The server gives a new master its own XTEST devices, named after it, which is why the loop
  // looks for "local XTEST pointer". If none is found, device_ stays null and ready() is false.
  explicit SecondPointer(Display* display) : display_(display) {
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("local");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(display, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (std::strcmp(devices[i].name, "local XTEST pointer") == 0) device_ = XOpenDevice(display, devices[i].deviceid);
    XIFreeDeviceInfo(devices);
  }
  ~SecondPointer() { close(); }
  // May be called twice, since the pointer is cleared. It has to run before XCloseDisplay: the
  // destructor runs only at the end of the scope, when the connection is already gone, so the test
  // closes the device explicitly.
  void close() {
    if (device_) XCloseDevice(display_, device_);
    device_ = nullptr;
  }
  bool ready() const { return device_ != nullptr; }
  // Absolute motion starting at axis 0 with two values. CurrentTime is 0 and fills the delay
  // argument, so the motion happens at once, and XSync returns only after the server has taken it.
  void moveTo(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(display_, device_, False, 0, axes, 2, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  XDevice* device_ = nullptr;
};

TEST_F(Injection, LocalPointerInputHoldsClicksBackAndRestoresTheOverlays) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([&] {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    SecondPointer local(display);
    ASSERT_TRUE(local.ready());

    platform::WNDCLASS c;
    c.lpfnWndProc = platform::DefWindowProc;
    c.lpszClassName = "KSTPresenterWidget";
    platform::RegisterClass(c);
    const platform::HWND widget = platform::CreateWindowEx(0, "KSTPresenterWidget", "KSTPresenterWidget",
                                                           platform::WS_POPUP | platform::WS_VISIBLE, 300, 200, 120, 60, 0,
                                                           nullptr);
    ASSERT_NE(widget, 0u);
    // Click-through is read from the transparent bit of the extended style, the state that
    // injection sets and local input must clear again.
    const auto clickThrough = [&] {
      return (platform::GetWindowLongPtr(widget, platform::GWL_EXSTYLE) & platform::WS_EX_TRANSPARENT) != 0;
    };

    WinRDCEventMapper mapper(WinRDCEventMapper::kControlled);
    mapper.registerBlockedKeysMessage(EventsMonitor::kMouse);
    quiet();
    mapper.injectEvent(move(1000, 1000));
    EXPECT_TRUE(clickThrough());

    // The count is taken before the move. Taken afterwards, it could already include the input,
    // and the wait would then be for one that never comes.
    const std::uint64_t seen = EventsMonitor::instance().localInputs();
    local.moveTo(20, 20);
    EventsMonitor::instance().waitForLocalInput(seen);
    EXPECT_FALSE(clickThrough());

    // The fake clock has stood still since the local move, so this click comes 1999 ms after it
    // and is held back. Two more milliseconds make 2001, and a new click passes and makes the
    // widget click-through again.
    clock.advanceMs(1999);
    mapper.injectEvent(button(RDC_MOUSEEVENT_LEFTDOWN));
    EXPECT_FALSE(pointer(display).mask & Button1Mask);
    EXPECT_FALSE(clickThrough());
    clock.advanceMs(2);
    mapper.injectEvent(button(RDC_MOUSEEVENT_LEFTDOWN));
    EXPECT_TRUE(pointer(display).mask & Button1Mask);
    EXPECT_TRUE(clickThrough());
    mapper.injectEvent(button(RDC_MOUSEEVENT_LEFTUP));

    mapper.stopEventsMonitor();  // restores the windows too
    EXPECT_FALSE(clickThrough());
    platform::DestroyWindow(widget);
    local.close();
    XCloseDisplay(display);
  });
}

TEST_F(Injection, StartingAgainRestartsWithTheNewKind) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  onThread([&] {
    WinRDCEventMapper mapper(WinRDCEventMapper::kController);
    mapper.registerBlockedKeysMessage(EventsMonitor::kMouse);
    EXPECT_EQ(EventsMonitor::instance().hookKind(), EventsMonitor::kMouse);
    // Registering with another kind must replace the running hook rather than keep the first,
    // hence two starts in total.
    mapper.registerBlockedKeysMessage(EventsMonitor::kKeyboard);
    EXPECT_EQ(EventsMonitor::instance().hookKind(), EventsMonitor::kKeyboard);
    EXPECT_EQ(mapper.monitorStarts(), 2);

    // Captured keys come to the tile as the registered message.
    const std::uint32_t message = platform::RegisterWindowMessage("WM_RDC_SEND_BLOCKEDKEYS");
    ASSERT_NE(message, 0u);
    std::vector<kst_rdc_input> records;
    // The first parameter carries the original window message and the second the virtual key, here
    // 0xA4 for left Alt and 0x09 for Tab. A system key-down is recorded as a plain key-down; a
    // mouse message is refused and adds no record.
    ASSERT_TRUE(mapper.mapEvent(message, platform::WM_SYSKEYDOWN, 0xA4, records));
    ASSERT_TRUE(mapper.mapEvent(message, platform::WM_KEYUP, 0x09, records));
    EXPECT_FALSE(mapper.mapEvent(message, platform::WM_MOUSEMOVE, 0x09, records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].eventType, RDC_KEYEVENT_KEYDOWN);
    EXPECT_EQ(records[0].virtualKey(), 0xA4);
    EXPECT_EQ(records[1].eventType, RDC_KEYEVENT_KEYUP);
    EXPECT_EQ(records[1].virtualKey(), 0x09);

    mapper.stopEventsMonitor();
    EXPECT_EQ(EventsMonitor::instance().hookKind(), EventsMonitor::kNone);
    // Once the monitor is stopped, even a message that was accepted before is refused.
    EXPECT_FALSE(mapper.mapEvent(message, platform::WM_KEYUP, 0x09, records));
  });
}

// Runs the shared check on a server where the test starts no window manager.
TEST(KeyCapture, AltAndTheKeysPressedWithItGoToTheTile) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  kst::rdc_test::expectAltTabOnTheTile();
}

}  // namespace
