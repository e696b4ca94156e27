// Duplication and the composed screen on Xvfb servers of the tests' own, drawn on by a foreign
// client.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "kstAppCapture/program/KSTDuplicationManager.h"
#include "kstAppCapture/program/KSTMagnificationManager.h"
#include "platform/monitors/Monitors.h"
#include "platform/window/linux/X11Display.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <sys/shm.h>

#include <atomic>
#include <cerrno>

// Every shmat of the binary comes here (linked with --wrap=shmat).
std::atomic<bool> gRefuseShmAttach{false};
extern "C" void* __real_shmat(int id, const void* address, int flags);
extern "C" void* __wrap_shmat(int id, const void* address, int flags) {
  if (gRefuseShmAttach) {
    errno = ENOMEM;
    return reinterpret_cast<void*>(-1);
  }
  return __real_shmat(id, address, flags);
}

namespace kst::appcapture {
namespace {

using testing::XvfbDisplay;

// A client of its own, as another program on the desktop would be.
struct Foreign {
  Display* display = XOpenDisplay(nullptr);
  ~Foreign() {
    if (display) XCloseDisplay(display);
  }
  void fill(int x, int y, int w, int h, unsigned long pixel) {
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    XSetForeground(display, gc, pixel);
    XFillRectangle(display, DefaultRootWindow(display), gc, x, y, w, h);
    XFreeGC(display, gc);
    XSync(display, False);
  }
  Window window(int x, int y, int w, int h, unsigned long pixel, const char* className) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel;
    Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, w, h, 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XClassHint hint{const_cast<char*>(className), const_cast<char*>(className)};
    XSetClassHint(display, window, &hint);
    XMapWindow(display, window);
    XSync(display, False);
    return window;
  }
};

platform::MONITORINFO monitorNamed(const char* name) {
  for (const auto& monitor : platform::EnumDisplayMonitors())
    if (monitor.szDevice == name) return monitor;
  return {};
}

// Each body runs on a thread of its own, whose X connection ends before the server does.
void capturesForeignDrawing() {
  const auto right = monitorNamed("RIGHT");
  ASSERT_NE(right.handle, 0u);
  Foreign peer;
  ASSERT_NE(peer.display, nullptr);
  // Already on the screen when the duplication begins.
  peer.fill(right.rcMonitor.left + 300, 200, 4, 4, 0x3060A0);
  auto system = platform::capture::openX11Duplication();
  KSTDuplicationManager manager(system.get());
  std::uint32_t width = 0, height = 0;
  ASSERT_EQ(manager.initialize(right.handle, &width, &height), kDupOk);
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 480u);
  // The first frame is the whole output as it is, so a screen that never changes is shared too.
  const pc::MetaRect* rects = nullptr;
  std::uint32_t count = 0;
  std::int64_t present = 0;
  ASSERT_EQ(manager.getNextFrame(0, &rects, &count, &present), kDupOk);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::tuple(rects[0].left, rects[0].top, rects[0].right, rects[0].bottom), std::tuple(0, 0, 640, 480));
  {
    const std::uint8_t* bits = nullptr;
    int pitch = 0;
    ASSERT_EQ(manager.getPixelData(rects, count, &bits, &pitch), kDupOk);
    EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(bits + 201 * pitch)[301], 0xFF3060A0u);
    manager.doneWithFrame();
  }
  EXPECT_EQ(manager.getNextFrame(0), kDupTimeout);

  peer.fill(10, 10, 8, 8, 0x00FF00);  // on the other monitor
  peer.fill(right.rcMonitor.left + 10, 20, 8, 8, 0xC08040);
  ASSERT_EQ(manager.getNextFrame(10000, &rects, &count, &present), kDupOk);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(rects[0].left, 10);
  EXPECT_EQ(rects[0].top, 20);
  EXPECT_EQ(rects[0].right, 18);
  EXPECT_EQ(rects[0].bottom, 28);
  const std::uint8_t* bits = nullptr;
  int pitch = 0;
  ASSERT_EQ(manager.getPixelData(rects, count, &bits, &pitch), kDupOk);
  const auto pixelAt = [&](int x, int y) {
    return reinterpret_cast<const std::uint32_t*>(bits + y * pitch)[x];
  };
  EXPECT_EQ(pixelAt(10, 20), 0xFFC08040u);
  EXPECT_EQ(pixelAt(17, 27), 0xFFC08040u);
  EXPECT_EQ(pixelAt(18, 27), 0xFF000000u | XvfbDisplay::kRootColour);  // the screen as duplication began
  manager.doneWithFrame();
  EXPECT_EQ(manager.getNextFrame(0), kDupTimeout);

  // Pointer motion alone: a frame without accumulated updates.
  XTestFakeMotionEvent(peer.display, -1, right.rcMonitor.left + 100, 100, CurrentTime);
  XSync(peer.display, False);
  EXPECT_EQ(manager.getNextFrame(10000), kDupNoUpdates);
}

TEST(DuplicationDisplay, CopiesWhatAForeignClientDrawsOnTheCapturedMonitor) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  platform::onGuiThread(capturesForeignDrawing);
}

TEST(DuplicationDisplay, ServerWithoutDamageCannotDuplicate) {
  XvfbDisplay xvfb(XvfbDisplay::Options{.missingExtensions = {"DAMAGE"}});
  ASSERT_TRUE(xvfb.ready());
  platform::onGuiThread([] {
    auto system = platform::capture::openX11Duplication();
    KSTDuplicationManager manager(system.get());
    std::uint32_t width = 0, height = 0;
    EXPECT_EQ(manager.initialize(monitorNamed("LEFT").handle, &width, &height), kDupUnsupported);
  });
}

// Shared memory that cannot be attached fails the set-up through the classification, and a
// later set-up with memory works.
TEST(DuplicationDisplay, RefusedSharedMemoryFailsTheSetUpCleanly) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  platform::onGuiThread([] {
    auto system = platform::capture::openX11Duplication();
    std::uint32_t width = 0, height = 0;
    gRefuseShmAttach = true;
    {
      KSTDuplicationManager refused(system.get());
      EXPECT_EQ(refused.initialize(monitorNamed("LEFT").handle, &width, &height), kDupFatal);
    }
    gRefuseShmAttach = false;
    KSTDuplicationManager manager(system.get());
    ASSERT_EQ(manager.initialize(monitorNamed("LEFT").handle, &width, &height), kDupOk);
    EXPECT_EQ(manager.getNextFrame(0), kDupOk);
  });
}

// A RandR change while capturing is an expected failure: the loop sets up again.
TEST(DuplicationDisplay, ScreenChangeMidCaptureAsksForANewSetUp) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  platform::onGuiThread([&] {
    auto system = platform::capture::openX11Duplication();
    KSTDuplicationManager manager(system.get());
    std::uint32_t width = 0, height = 0;
    ASSERT_EQ(manager.initialize(monitorNamed("RIGHT").handle, &width, &height), kDupOk);
    EXPECT_EQ(manager.getNextFrame(0), kDupOk);
    ASSERT_TRUE(xvfb.nudgeScreenSize());
    EXPECT_EQ(manager.getNextFrame(10000), kDupExpected);
    // A new set-up works on the changed screen.
    KSTDuplicationManager again(system.get());
    EXPECT_EQ(again.initialize(monitorNamed("RIGHT").handle, &width, &height), kDupOk);
  });
}

// The server going away while capturing: an expected failure, and the process lives on.
TEST(DuplicationDisplay, LostConnectionIsAnExpectedFailure) {
  std::optional<XvfbDisplay> xvfb(std::in_place);
  ASSERT_TRUE(xvfb->ready());
  platform::onGuiThread([&] {
    // This thread's own connection goes too, and is closed after this body; what it does then is
    // not under test.
    static bool threadConnectionLost = false;
    platform::x11::surviveConnectionLoss(platform::x11::threadDisplay(), &threadConnectionLost);
    auto system = platform::capture::openX11Duplication();
    KSTDuplicationManager manager(system.get());
    std::uint32_t width = 0, height = 0;
    ASSERT_EQ(manager.initialize(monitorNamed("LEFT").handle, &width, &height), kDupOk);
    EXPECT_EQ(manager.getNextFrame(0), kDupOk);
    xvfb.reset();
    EXPECT_EQ(manager.getNextFrame(10000), kDupExpected);
    EXPECT_EQ(manager.getNextFrame(0), kDupExpected);
  });
}

// The magnifier's connection outlives its server: the picture fails, the program goes on.
TEST(ComposeDisplay, LostServerEndsThePicturesNotTheProgram) {
  std::optional<XvfbDisplay> xvfb(std::in_place);
  ASSERT_TRUE(xvfb->ready());
  auto compose = platform::capture::openX11Compose();
  ASSERT_NE(compose, nullptr);
  pc::ComposedImage image;
  ASSERT_TRUE(compose->render({0, 0, 100, 100}, {}, &image));
  xvfb.reset();
  // The render that finds the loss fails as any X error inside a compose does; later ones
  // refuse at once.
  bool rendered = true;
  try {
    rendered = compose->render({0, 0, 100, 100}, {}, &image);
  } catch (const pc::ComposeError&) {
    rendered = false;
  }
  EXPECT_FALSE(rendered);
  EXPECT_FALSE(compose->render({0, 0, 100, 100}, {}, &image));
}

TEST(ComposeDisplay, FilteredWindowIsLeftOut) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  auto compose = platform::capture::openX11Compose();
  ASSERT_NE(compose, nullptr);
  Foreign peer;
  peer.window(0, 0, 40, 40, 0xFF0000, "Below");
  const Window widget = peer.window(20, 20, 40, 40, 0x00FF00, "KSTPresenterWidget");
  peer.window(40, 40, 40, 40, 0x0000FF, "Above");
  pc::ComposedImage image;
  ASSERT_TRUE(compose->render({0, 0, 100, 100}, {static_cast<platform::HWND>(widget)}, &image));
  MagnifierImage copy;
  ASSERT_TRUE(copyRenderedImage(&copy, image));
  const auto pixel = [&](int x, int y) {
    const std::uint8_t* p = copy.buffer.data() + (static_cast<std::size_t>(y) * copy.width + x) * 4;
    return static_cast<std::uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
  };
  EXPECT_EQ(pixel(30, 30), 0xFF0000u);  // A where B alone covered it
  EXPECT_EQ(pixel(50, 50), 0x0000FFu);  // C over B
  EXPECT_EQ(pixel(55, 25), 0x808080u);  // only B was there: what lies beneath
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) ASSERT_NE(pixel(x, y), 0x00FF00u) << x << "," << y;
}

// Screen capture asks the magnifier for the pointer; the others do not.
TEST(ComposeDisplay, MagnifierShowsThePointerOnlyWhenAsked) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  platform::onGuiThread([] {
    Foreign peer;
    ASSERT_NE(peer.display, nullptr);
    peer.window(0, 0, 100, 100, 0xFF0000, "Under");
    XWarpPointer(peer.display, None, DefaultRootWindow(peer.display), 0, 0, 0, 0, 50, 50);
    XSync(peer.display, False);
    for (const bool showCursor : {true, false}) {
      SCOPED_TRACE(showCursor);
      KSTMagnificationManager* magnifier = KSTMagnificationManager::get(platform::capture::openX11Compose());
      ASSERT_NE(magnifier, nullptr);
      ASSERT_EQ(magnifier->intialize(0, {0, 0, 100, 100}, showCursor), 0);
      const std::uint8_t* buffer = nullptr;
      ASSERT_EQ(magnifier->getCapturedRGBAFrame(&buffer), 0);
      int changed = 0;
      for (int y = 40; y < 60; ++y)
        for (int x = 40; x < 60; ++x) {
          const std::uint8_t* p = buffer + (y * 100 + x) * 4;
          changed += (p[2] << 16 | p[1] << 8 | p[0]) != 0xFF0000;
        }
      EXPECT_EQ(changed > 0, showCursor);
      KSTMagnificationManager::destroy();
    }
  });
}

TEST(ComposeDisplay, DepthSixteenGivesTheExpandedBytes) {
  XvfbDisplay xvfb(XvfbDisplay::Options{.depth = 16});
  ASSERT_TRUE(xvfb.ready());
  auto compose = platform::capture::openX11Compose();
  ASSERT_NE(compose, nullptr);
  Foreign peer;
  peer.window(0, 0, 8, 8, 0xF800, "Red");
  pc::ComposedImage image;
  ASSERT_TRUE(compose->render({0, 0, 4, 4}, {}, &image));
  EXPECT_EQ(image.format, pc::ComposedFormat::kBGR565);
  MagnifierImage copy;
  ASSERT_TRUE(copyRenderedImage(&copy, image));
  EXPECT_EQ((std::vector<std::uint8_t>(copy.buffer.begin(), copy.buffer.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 248, 0}));
}

}  // namespace
}  // namespace kst::appcapture
