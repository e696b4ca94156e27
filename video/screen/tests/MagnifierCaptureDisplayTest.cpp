// The in-process magnifier behind a shared primary monitor, on an Xvfb of the test's own: frames
// rendered without the plug-in's windows, refreshed by its timer; a rendering it cannot use gives
// that frame to the screen copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "MagnifierScreenCapture.h"
#include "ScreenCapturerWindows.h"
#include "ScreenTestSupport.h"
#include "tests/peers/XvfbDisplay.h"

// Last: Xlib's macros clash with the test framework's names.
#include "DisplayTestSupport.h"
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace KST {
namespace {

namespace pc = kst::platform::capture;

constexpr int kW = 640, kH = 480;
constexpr unsigned kRed = 0xFF0000, kBlue = 0x2040C0, kGreen = 0x10C020;

std::unique_ptr<ScreenCapturerWindows> capturerOfLeft(FrameSink& sink, ScreenCapturerOptions::ComposeFactory compose) {
  ScreenCapturerOptions options;
  options.compose = std::move(compose);
  // The program serves no screen without the duplication features: nothing is launched.
  return std::make_unique<ScreenCapturerWindows>(0, sink, options, openX11ScreenDesktop());
}

// The first frame from index `from` on whose rows run top-down (the magnifier's), within `limit`.
std::optional<DeliveredFrame> magnifierFrame(FrameSink& sink, std::size_t from, std::size_t limit = 40,
                                             const std::function<bool(const DeliveredFrame&)>& also = {}) {
  for (std::size_t i = from; i < from + limit; ++i) {
    DeliveredFrame f = sink.waitFor(i);
    if (f.capability.height > 0 && (!also || also(f))) return f;
  }
  return std::nullopt;
}

unsigned screenPixel(Display* peer, int x, int y) {
  XImage* image = XGetImage(peer, DefaultRootWindow(peer), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned p = unsigned(XGetPixel(image, 0, 0)) & 0xFFFFFF;
  XDestroyImage(image);
  return p;
}

// The root's colour as a desktop sets it, a background pixmap named on the root, which is what
// a rendering without some windows shows beneath them.
void setRootPixmap(Display* peer) {
  const Window root = DefaultRootWindow(peer);
  const int screen = DefaultScreen(peer);
  const Pixmap pixmap = XCreatePixmap(peer, root, unsigned(DisplayWidth(peer, screen)),
                                      unsigned(DisplayHeight(peer, screen)), unsigned(DefaultDepth(peer, screen)));
  GC gc = XCreateGC(peer, pixmap, 0, nullptr);
  XSetForeground(peer, gc, kst::testing::XvfbDisplay::kRootColour);
  XFillRectangle(peer, pixmap, gc, 0, 0, unsigned(DisplayWidth(peer, screen)), unsigned(DisplayHeight(peer, screen)));
  XFreeGC(peer, gc);
  XChangeProperty(peer, root, XInternAtom(peer, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pixmap), 1);
  XSetWindowBackgroundPixmap(peer, root, pixmap);
  XClearWindow(peer, root);
}

// LEFT shared with no program: the magnifier's frames (top-down) show the fixture windows, and
// neither the border on the monitor's edge nor the presenter widget titled with our process id
// (what lies beneath them shows instead); its hidden windows stay unmapped; a window mapped later
// appears in a later frame through the refresh timer.
TEST(MagnifierCaptureDisplay, FramesLeaveThePluginWindowsOutAndFollowTheScreen) {
  kst::testing::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  std::thread([&] {
    Display* peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    setRootPixmap(peer);
    colouredWindow(peer, 60, 50, 100, 80, kRed);
    colouredWindow(peer, 300, 200, 150, 100, kBlue);
    XTestFakeMotionEvent(peer, -1, 900, 300, CurrentTime);  // the pointer on RIGHT
    XSync(peer, False);
    Widget widget(320, 220, std::to_string(::getpid()));
    XSetWindowBackground(peer, widget.window(), kGreen);
    XClearWindow(peer, widget.window());
    XSync(peer, False);

    FrameSink sink;
    auto capturer = capturerOfLeft(sink, {});
    capturer->setScreenShareParams(webrtc::CaptureFeatureSettings{});
    ASSERT_TRUE(capturer->magnifierUsable());
    capturer->startCaptureThread();
    const auto f = magnifierFrame(sink, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->capability.width, kW);
    EXPECT_EQ(f->capability.height, kH);
    EXPECT_EQ(f->pixel(60, 50), kRed);
    EXPECT_EQ(f->pixel(159, 129), kRed);
    EXPECT_EQ(f->pixel(160, 130), kst::testing::XvfbDisplay::kRootColour);
    for (auto [x, y] : {std::pair{320, 220}, {439, 279}, {380, 250}}) EXPECT_EQ(f->pixel(x, y), kBlue) << x << "," << y;
    EXPECT_EQ(screenPixel(peer, 380, 250), kGreen);  // the widget is on the screen
    // The border is on the screen, over the top and left edges, but not in the frame.
    EXPECT_NE(screenPixel(peer, 400, 2), kst::testing::XvfbDisplay::kRootColour);
    EXPECT_NE(screenPixel(peer, 2, 300), kst::testing::XvfbDisplay::kRootColour);
    EXPECT_EQ(f->pixel(400, 2), kst::testing::XvfbDisplay::kRootColour);
    EXPECT_EQ(f->pixel(2, 300), kst::testing::XvfbDisplay::kRootColour);

    MagnifierScreenCapture* magnifier = capturer->magnifier();
    ASSERT_NE(magnifier, nullptr);
    EXPECT_EQ(pw::GetClassName(magnifier->hostWindow()), "KSTMagCapture");
    EXPECT_FALSE(pw::IsWindowVisible(magnifier->hostWindow()));
    EXPECT_EQ(pw::GetClassName(magnifier->magnifierWindow()), "Magnifier");
    EXPECT_FALSE(pw::IsWindowVisible(magnifier->magnifierWindow()));

    colouredWindow(peer, 500, 300, 50, 50, kGreen);  // off the widget
    XSync(peer, False);
    const auto later = magnifierFrame(sink, sink.count(), 40,
                                      [](const DeliveredFrame& d) { return d.pixel(510, 310) == kGreen; });
    ASSERT_TRUE(later);
    EXPECT_EQ(later->pixel(380, 250), kBlue);

    // A display change makes the magnifier anew (new windows), and its frames go on.
    const pw::HWND host = magnifier->hostWindow();
    pw::SendMessage(host, pw::WM_DISPLAYCHANGE, 24, pw::MAKELPARAM(1280, 480));
    EXPECT_FALSE(pw::IsWindow(host));
    EXPECT_TRUE(pw::IsWindow(magnifier->hostWindow()));
    EXPECT_NE(magnifier->hostWindow(), host);
    const auto after = magnifierFrame(sink, sink.count());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pixel(510, 310), kGreen);
    EXPECT_EQ(after->pixel(380, 250), kBlue);
    capturer->stopCapture();
    capturer.reset();
    XCloseDisplay(peer);
  }).join();
}

// A renderer of one picture: a size, a format and one pixel value, or an X error.
class OnePictureCompose : public pc::ComposeService {
 public:
  OnePictureCompose(int width, pc::ComposedFormat format, std::uint32_t pixel, bool fails)
      : width_(width), format_(format), pixel_(pixel), fails_(fails) {}
  bool render(const pw::RECT& source, const std::vector<pw::HWND>&, pc::ComposedImage* image) override {
    if (fails_) throw pc::ComposeError("no such monitor");
    const int bytesPerPixel = format_ == pc::ComposedFormat::kBGR565 ? 2 : 4;
    image->width = width_;
    image->height = source.bottom - source.top;
    image->stride = width_ * bytesPerPixel;
    image->format = format_;
    image->pixels.resize(std::size_t(image->stride) * std::size_t(image->height));
    for (std::size_t i = 0; i < image->pixels.size(); i += std::size_t(bytesPerPixel))
      std::memcpy(image->pixels.data() + i, &pixel_, std::size_t(bytesPerPixel));
    return true;
  }

 private:
  int width_;
  pc::ComposedFormat format_;
  std::uint32_t pixel_;
  bool fails_;
};

struct RenderingCase {
  const char* name;
  std::vector<std::string> missingExtensions;
  std::function<std::unique_ptr<pc::ComposeService>()> compose;  // empty: the display's
  const char* line;                                               // the trace line of the outcome
  std::uint32_t magnifierPixel;  // the frame's pixel when the magnifier's frame is used, else 0
};

std::function<std::unique_ptr<pc::ComposeService>()> onePicture(int width, pc::ComposedFormat format,
                                                                std::uint32_t pixel, bool fails = false) {
  return [=] { return std::make_unique<OnePictureCompose>(width, format, pixel, fails); };
}

// What the magnifier makes of renderings it can and cannot use: a 5-6-5 red is read as red 0xF8;
// a picture of another size, an unknown format, an X error on the source and a server without
// Composite give every frame to the screen copy (rows bottom-up).
TEST(MagnifierCaptureDisplay, RenderingsTheMagnifierCannotUseGiveTheFrameToTheScreenCopy) {
  const RenderingCase cases[] = {
      {"565 red", {}, onePicture(kW, pc::ComposedFormat::kBGR565, 0xF800), nullptr, 0xF80000},
      {"other size", {}, onePicture(kW + 16, pc::ComposedFormat::kBGRA32, 0xFF123456),
       "Magnifier screen capture, mismatched capture size (640,480) != (656,480)", 0},
      {"other format", {}, onePicture(kW, pc::ComposedFormat::kOther, 0),
       "Magnifier screen capture, unsupported pixel format", 0},
      {"X error", {}, onePicture(kW, pc::ComposedFormat::kBGRA32, 0, true),
       "Magnifier screen capture, monitor unsupported: (0,0, 640,480) using fallback capture", 0},
      {"no Composite", {"Composite"}, {}, "Magnifier screen capture, MagInitialize failed", 0},
  };
  for (const RenderingCase& c : cases) {
    SCOPED_TRACE(c.name);
    kst::testing::XvfbDisplay display(kst::testing::XvfbDisplay::Options{.missingExtensions = c.missingExtensions});
    ASSERT_TRUE(display.ready());
    std::thread([&] {
      Display* peer = XOpenDisplay(nullptr);
      ASSERT_NE(peer, nullptr);
      colouredWindow(peer, 60, 50, 100, 80, kRed);
      XTestFakeMotionEvent(peer, -1, 900, 300, CurrentTime);
      XSync(peer, False);
      Traces traces;
      FrameSink sink;
      auto capturer = capturerOfLeft(sink, c.compose);
      capturer->setScreenShareParams(webrtc::CaptureFeatureSettings{});
      capturer->startCaptureThread();
      if (c.magnifierPixel) {
        const auto f = magnifierFrame(sink, 0);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pixel(60, 50), c.magnifierPixel);
        EXPECT_EQ(f->bytes[0], 0);
        EXPECT_EQ(f->bytes[1], 0);
        EXPECT_EQ(f->bytes[2], 0xF8);
      } else {
        traces.waitFor(c.line);
        const std::size_t seen = sink.count();
        for (std::size_t i = seen; i < seen + 3; ++i) {
          const DeliveredFrame f = sink.waitFor(i);
          EXPECT_EQ(f.capability.height, -kH);
          EXPECT_EQ(f.pixel(60, 50), kRed);
        }
      }
      capturer->stopCapture();
      capturer.reset();
      XCloseDisplay(peer);
    }).join();
  }
}

}  // namespace
}  // namespace KST
