// The application-sharing picture on an Xvfb of the test's own: the target's windows over the
// background without the windows above them, the answers that write no frame, and the shell
// windows left out.
#include <gtest/gtest.h>

#include <optional>

#include "kstAppCapture/program/MagnifierCapture.h"
#include "platform/monitors/Monitors.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kst::appcapture {
namespace {

namespace pw = platform;
using testing::XvfbDisplay;

// Frame sizes its buffer and finds its pixels from these, so they must match the monitor
// leftMonitor() returns.
constexpr int kWidth = 640, kHeight = 480;  // the LEFT monitor
// Expected wherever no target window is, written as 0xRRGGBB like the result of Frame::pixel.
constexpr std::uint32_t kBackground = 0x1C486E;

// Hooks that touch no other process: installing, pinging and opening the state block succeed, the
// setters do nothing, and only the answer to a ping can be varied. That lets a case choose between
// an answering and a silent target without the hook library.
class AcknowledgingHooks final : public IKstAppCaptureDll {
 public:
  bool installHooks() override { return true; }
  void removeHooks() override {}
  std::uint32_t getPostMessageId() override { return 0; }
  void setTargetProcessId(std::uint32_t) override {}
  void setWin8Flag(bool) override {}
  void setWin10Flag(bool) override {}
  void setFrameWindow(WindowHandle) override {}
  bool isPingAcknowledged() override { return acknowledged; }
  bool postPing(WindowHandle) override { return true; }
  void setAcknowledged(bool) override {}
  void setTargetProcessList(std::uint32_t, const std::uint32_t*, std::uint32_t) override {}
  void setGlobalHookMode(bool) override {}
  void getSharedNames(SharedNames*, bool*, MonitorHandle*) override {}
  bool openStateBlock(int) override { return true; }
  void setSharedNames(const SharedNames*, const bool*, MonitorHandle) override {}

  // Set by a case before captureMonitor; false plays a target that has not answered.
  bool acknowledged = true;
};

// Another program's windows.
struct Foreign {
  // A null name means the display of the environment, so the test's server must be up before a
  // Foreign is made.
  Display* display = XOpenDisplay(nullptr);
  ~Foreign() {
    if (display) XCloseDisplay(display);
  }
  // The server paints the window from its background pixel, so the client needs no event loop to
  // keep it drawn. With mapped false the window exists but is never shown, which serves as a
  // minimised one.
  pw::HWND window(int x, int y, int w, int h, unsigned long pixel, bool mapped = true) {
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the window, so the pixel checks can count on
    // the exact coordinates.
    attributes.override_redirect = True;
    attributes.background_pixel = pixel;
    const Window window =
        XCreateWindow(display, DefaultRootWindow(display), x, y, w, h, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    if (mapped) XMapWindow(display, window);
    // Waits until the server has handled the requests; a capture on another connection could
    // otherwise run before the window is there.
    XSync(display, False);
    return static_cast<pw::HWND>(window);
  }
};

// Gives 0 when no monitor has that name.
pw::HMONITOR leftMonitor() {
  for (const auto& monitor : pw::EnumDisplayMonitors())
    if (monitor.szDevice == "LEFT") return monitor.handle;
  return 0;
}

struct Frame {
  // The 0x5A fill marks bytes that nobody has written; untouched() looks for it.
  std::vector<std::byte> bytes =
      std::vector<std::byte>(static_cast<std::size_t>(kWidth) * kHeight * 4, std::byte{0x5A});
  // Rows arrive bottom-up.
  std::uint32_t pixel(int x, int y) const {
    // Row 0 of the picture is the last in memory: pixel (0, 0) starts at 479 * 640 * 4 = 1226240.
    // The bytes are blue, green, red, and the fourth is ignored.
    const std::byte* p = bytes.data() + (static_cast<std::size_t>(kHeight - 1 - y) * kWidth + x) * 4;
    return std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[1]) << 8 |
           std::to_integer<std::uint32_t>(p[0]);
  }
  bool untouched() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0x5A}; });
  }
};

// A picture of one colour, or the failures the display can give.
struct ScriptedCompose : pc::ComposeService {
  // Counted before the throw, so a failing render counts too.
  int renders = 0;
  bool throws = false;
  pc::ComposedFormat format = pc::ComposedFormat::kBGRA32;
  // Ignores the filter list and fills the size of the source with 0x33, which reads back as
  // 0x333333. The stride is four bytes a pixel whatever format is set, so changing format alters
  // only the label the capture has to judge.
  bool render(const pw::RECT& source, const std::vector<pw::HWND>&, pc::ComposedImage* image) override {
    ++renders;
    if (throws) throw pc::ComposeError("BadDrawable");
    image->width = source.right - source.left;
    image->height = source.bottom - source.top;
    image->stride = image->width * 4;
    image->format = format;
    image->pixels.assign(static_cast<std::size_t>(image->stride) * image->height, 0x33);
    return true;
  }
};

// The capture comes from getMagnifierCapture and is given back by deleteMagnifierCapture, which
// takes no argument, so rigs follow one another and do not overlap. The destructor's body runs
// before hooks is destroyed, so the capture does not outlive the hooks it was given.
struct Rig {
  AcknowledgingHooks hooks;
  // Not owned: the service moves into the capture. Stays null when the caller brings a service of
  // its own.
  ScriptedCompose* compose = nullptr;
  MagnifierCapture* capture = nullptr;
  explicit Rig(std::unique_ptr<pc::ComposeService> service = nullptr) {
    if (!service) {
      auto scripted = std::make_unique<ScriptedCompose>();
      // Taken before the move, after which scripted is empty.
      compose = scripted.get();
      service = std::move(scripted);
    }
    capture = getMagnifierCapture(std::move(service));
    if (capture) capture->init(0, &hooks);
  }
  ~Rig() { deleteMagnifierCapture(); }
};

void composesTheTargetsAlone() {
  Foreign peer;
  ASSERT_NE(peer.display, nullptr);
  // X puts a new window on top of its siblings, so the order of creation is the stacking order
  // from the bottom up.
  const pw::HWND below = peer.window(20, 20, 400, 300, 0xFFFF00);
  const pw::HWND target = peer.window(100, 100, 80, 60, 0xFF0000);
  const pw::HWND past = peer.window(300, -10, 40, 40, 0x00FF00);  // reaches past the monitor's top
  const pw::HWND above = peer.window(150, 120, 60, 60, 0x0000FF);
  Rig rig(pc::openX11Compose());
  ASSERT_NE(rig.capture, nullptr);
  Frame frame;
  // The second list has the window above the targets first and the one beneath them last; their
  // places in it decide which windows are filtered.
  ASSERT_TRUE(
      rig.capture->captureMonitor(frame.bytes, {target, past}, {above, target, past, below}, leftMonitor()));
  EXPECT_EQ(frame.pixel(110, 110), 0xFF0000u);
  EXPECT_EQ(frame.pixel(160, 130), 0xFF0000u);    // the window above is left out
  // (200, 130) is inside the window above, which spans x 150 to 209, but past the target's last
  // column, 179. The yellow window lies beneath that point, and still the background must show.
  EXPECT_EQ(frame.pixel(200, 130), kBackground);  // ... and is not shown beside the target either
  EXPECT_EQ(frame.pixel(50, 50), kBackground);    // the window below, outside the region
  // The window starts at y -10 and is 40 high, so rows 0 to 29 are on the monitor and row 30 is
  // the first without it.
  EXPECT_EQ(frame.pixel(310, 0), 0x00FF00u);
  EXPECT_EQ(frame.pixel(310, 29), 0x00FF00u);
  EXPECT_EQ(frame.pixel(310, 30), kBackground);
  // The last pixel of the target: 100 + 80 - 1 = 179 and 100 + 60 - 1 = 159.
  EXPECT_EQ(frame.pixel(179, 159), 0xFF0000u);  // the box keeps its bottom rows
  EXPECT_EQ(frame.pixel(180, 159), kBackground);
  // The window beneath needs no filtering, since the region of the targets already keeps it out.
  EXPECT_EQ(rig.capture->filterList(), std::vector<pw::HWND>{above});

  // The pointer shows with the picture inside the target region, and not outside it.
  const auto drawnAround = [&](int x, int y, std::uint32_t colour) {
    // Moves the pointer, captures into a new frame and counts the pixels of a 9 by 9 square that
    // differ from the plain colour; 0 means that no pointer was drawn.
    XWarpPointer(peer.display, None, DefaultRootWindow(peer.display), 0, 0, 0, 0, x, y);
    XSync(peer.display, False);
    Frame with;
    EXPECT_TRUE(
        rig.capture->captureMonitor(with.bytes, {target, past}, {above, target, past, below}, leftMonitor()));
    int changed = 0;
    for (int py = y - 4; py <= y + 4; ++py)
      for (int px = x - 4; px <= x + 4; ++px) changed += with.pixel(px, py) != colour;
    return changed;
  };
  // The square around (130, 120) lies wholly in the target and clear of the window above, which
  // starts at x 150, so only the pointer can change it.
  EXPECT_GT(drawnAround(130, 120, 0xFF0000), 0);
  EXPECT_EQ(drawnAround(60, 300, kBackground), 0);
}

TEST(MagnifierCapture, TargetsOverTheBackgroundWithoutTheWindowsAbove) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  // The peer and the rig live inside the body, so their connections close while the server is
  // still there.
  pw::onGuiThread(composesTheTargetsAlone);
}

void answersWithoutAFrame() {
  Foreign peer;
  ASSERT_NE(peer.display, nullptr);
  const pw::HWND target = peer.window(100, 100, 80, 60, 0xFF0000);
  const pw::HWND hidden = peer.window(200, 100, 80, 60, 0xFF0000, false);
  std::vector<pw::HWND> many;
  // Every second window is unmapped, and the refusal at 50 shows that hidden windows count as
  // well. The last one ends at (58, 58), so none reaches the target at (100, 100).
  for (int i = 0; i < 50; ++i) many.push_back(peer.window(i, i, 10, 10, 0x0000FF, i % 2 == 0));
  // Lists the target after the others, so that all count windows stand above it.
  const auto above = [&](std::size_t count) {
    std::vector<pw::HWND> collected(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(count));
    collected.push_back(target);
    return collected;
  };
  const pw::HMONITOR monitor = leftMonitor();

  struct Case {
    const char* name;
    std::vector<pw::HWND> targets, collected;
    bool acknowledged;
    pc::ComposedFormat format;
    // Kept apart because an unanswered ping answers true and yet writes nothing.
    bool answer, written;
  };
  // The two filtered rows mark the limit: 49 windows to leave out still give a picture, 50 are
  // refused.
  const Case cases[] = {
      {"all minimised", {hidden}, {hidden}, true, pc::ComposedFormat::kBGRA32, false, false},
      {"no target", {}, {target}, true, pc::ComposedFormat::kBGRA32, false, false},
      {"50 filtered", {target}, above(50), true, pc::ComposedFormat::kBGRA32, false, false},
      {"49 filtered", {target}, above(49), true, pc::ComposedFormat::kBGRA32, true, true},
      {"ping unanswered", {target}, {target}, false, pc::ComposedFormat::kBGRA32, true, false},
      {"format not supported", {target}, {target}, true, pc::ComposedFormat::kOther, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.hooks.acknowledged = c.acknowledged;
    rig.compose->format = c.format;
    Frame frame;
    EXPECT_EQ(rig.capture->captureMonitor(frame.bytes, c.targets, c.collected, monitor), c.answer);
    EXPECT_EQ(frame.untouched(), !c.written);
    if (c.written) EXPECT_EQ(frame.pixel(110, 110), 0x333333u);
  }

  // One exception turns the picture off for the object's life.
  Rig rig;
  rig.compose->throws = true;
  Frame frame;
  EXPECT_FALSE(rig.capture->captureMonitor(frame.bytes, {target}, {target}, monitor));
  EXPECT_TRUE(rig.capture->unusable());
  // The display works again, so a second refusal can only come from what the capture remembers.
  // The count staying at 1 shows that render was not even tried.
  rig.compose->throws = false;
  EXPECT_FALSE(rig.capture->captureMonitor(frame.bytes, {target}, {target}, monitor));
  EXPECT_EQ(rig.compose->renders, 1);
  EXPECT_TRUE(frame.untouched());
}

TEST(MagnifierCapture, AnswersThatWriteNoFrame) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  pw::onGuiThread(answersWithoutAFrame);
}

// NativeHWNDHost passes through here twice, so registering a class again must not keep the window
// from being made; the result of RegisterClass is not looked at.
pw::HWND shellWindow(const char* className, const char* title) {
  pw::WNDCLASS c;
  c.lpfnWndProc = pw::DefWindowProc;
  c.lpszClassName = className;
  pw::RegisterClass(c);
  return pw::CreateWindowEx(0, className, title, pw::WS_POPUP | pw::WS_VISIBLE, 0, 0, 20, 20, 0, nullptr);
}

void shellWindowsByForeground() {
  const pw::HWND charm = shellWindow("Shell_CharmWindow", "");
  // Shares its class with the clock window, so only the title tells the two apart.
  const pw::HWND charmBar = shellWindow("NativeHWNDHost", "Charm Bar");
  const pw::HWND start = shellWindow("ImmerSiveLauncher", "Start menu");
  const pw::HWND clock = shellWindow("NativeHWNDHost", "Clock and Date");
  const pw::HWND other = shellWindow("Other", "");
  struct Case {
    const char* name;
    pw::HWND foreground;
    bool charmBarGone;
    pw::HWND first, second;
  };
  // The order matters: the charm bar is destroyed at the first row that wants it gone and is not
  // made again, so the rows that need it come first. Without it the clock is not reported either,
  // though its window still exists.
  const Case cases[] = {
      {"charm window in front", charm, false, charm, 0},
      {"start menu in front", start, false, start, 0},
      {"charm bar with the clock", other, false, charmBar, clock},
      {"charm bar unavailable", other, true, 0, 0},
      {"charm window in front without a charm bar", charm, true, charm, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second row without a charm bar finds it already destroyed, hence the check.
    if (c.charmBarGone && pw::IsWindow(charmBar)) pw::DestroyWindow(charmBar);
    // The answer depends on the foreground window, so a row counts only once the change has taken
    // effect.
    ASSERT_TRUE(pw::SetForegroundWindow(c.foreground));
    ASSERT_EQ(pw::GetForegroundWindow(), c.foreground);
    // Start at 1 so that an expected 0 must have been written by the call.
    pw::HWND first = 1, second = 1;
    collectShellWindowsToExclude(&first, &second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
}

TEST(MagnifierCapture, ShellWindowsLeftOutFollowTheForeground) {
  XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  pw::onGuiThread(shellWindowsByForeground);
}

}  // namespace
}  // namespace kst::appcapture
