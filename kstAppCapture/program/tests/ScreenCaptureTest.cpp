// Screen capture by duplication over scripted frames and a scripted composed picture: changed
// areas reach the shared frame, areas inside the presenter widget do not, and an area crossing
// its edge brings the whole picture without the plug-in's windows.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kstAppCapture/program/kstDupMagScreenCapture.h"
#include "platform/capture/fake/FakeDuplication.h"
#include "platform/named/NamedObjects.h"

namespace kst::appcapture {
namespace {

using namespace platform::capture;

constexpr std::uint32_t kWidth = 16, kHeight = 8;
// Repeated over four bytes this reads 0x11111111, which cannot be confused with the duplicated
// image's 0xFF445566 or with the 0 of an untouched pixel.
constexpr std::uint8_t kComposed = 0x11;

struct PictureService : ComposeService {
  // The window list is ignored, so these tests show when the composed picture is used, not which
  // windows it leaves out.
  bool render(const platform::RECT& source, const std::vector<platform::HWND>&,
              ComposedImage* image) override {
    image->width = source.right - source.left;
    image->height = source.bottom - source.top;
    image->stride = image->width * 4;
    image->pixels.assign(static_cast<std::size_t>(image->stride) * image->height, kComposed);
    return true;
  }
};

class ScriptedScreenCapture final : public kstDupMagScreenCapture {
 public:
  // The script is borrowed. Rig keeps it beside the capture, and frames added to it after init()
  // are still delivered.
  explicit ScriptedScreenCapture(FakeDuplicationScript* script) : script_(script) {}
  platform::RECT widget{0, 0, 0, 0};
  void setWidget(platform::HWND handle) { presenterWidget = handle; }

 protected:
  std::vector<platform::MONITORINFO> enumerateMonitors() override {
    platform::MONITORINFO left, right;
    left.handle = 1;
    left.rcMonitor = {0, 0, 16, 8};
    left.dwFlags = platform::MONITORINFOF_PRIMARY;
    right.handle = 2;
    // The captured monitor starts at x = 16, so desktop positions and frame positions differ. A
    // missing conversion between them would show up in the pixel checks.
    right.rcMonitor = {16, 0, 32, 8};
    return {left, right};
  }
  std::unique_ptr<DuplicationSystem> openDuplication() override {
    return std::make_unique<FakeDuplicationSystem>(script_);
  }
  KSTMagnificationManager* obtainMagnifier() override {
    return KSTMagnificationManager::get(std::make_unique<PictureService>());
  }
  bool presenterWidgetRect(platform::RECT* rect) override {
    *rect = widget;
    return true;
  }

 private:
  FakeDuplicationScript* script_;
};

struct Rig {
  FakeDuplicationScript script;
  platform::NamedObjects& named = platform::namedObjects();
  CaptureSetUp setUp;
  std::unique_ptr<platform::SharedMapping> frame;
  std::unique_ptr<platform::SharedMutex> mutex;
  std::unique_ptr<platform::SharedEvent> event;
  // Declared last, so it is destroyed first, while the script it points to and the named objects
  // still exist.
  ScriptedScreenCapture capture{&script};

  Rig() {
    FakeAdapter adapter;
    // The adapter has a single output, whose 2 and rectangle match the right-hand monitor, the one
    // that monitorIndex 1 selects.
    adapter.outputs.push_back({2, {16, 0, 32, 8}, true});
    script.adapters.push_back(adapter);
    script.imageWidth = kWidth;
    script.imageHeight = kHeight;
    script.image.assign(kWidth * kHeight, 0xFF445566u);
    setUp.mappingName = platform::newGuidName();
    setUp.mutexName = platform::newGuidName();
    setUp.eventName = platform::newGuidName();
    // The test's own process serves as the parent, so the id belongs to a process that runs for
    // the whole test.
    setUp.parentPid = static_cast<std::uint32_t>(::getpid());
    setUp.monitorIndex = 1;
    frame = named.createMapping(setUp.mappingName, kWidth * kHeight * 4);
    mutex = named.createMutex(setUp.mutexName);
    event = named.createEvent(setUp.eventName, false);
  }
  void frameWith(std::vector<MetaRect> dirty) {
    FakeFrame f;
    f.info.accumulatedFrames = 1;
    f.dirty = std::move(dirty);
    // The size is in bytes and is taken from f.dirty, because the parameter has just been moved
    // from. One rectangle of four 32-bit edges counts 16.
    f.info.totalMetadataBufferSize = static_cast<std::uint32_t>(f.dirty.size() * sizeof(MetaRect));
    script.frames.push_back(f);
  }
  std::uint32_t pixel(int x, int y) {
    std::uint32_t p;
    // Positions are relative to the captured monitor: (1, 1) is at byte (16 + 1) * 4 = 68. memcpy
    // reads the word without relying on alignment.
    std::memcpy(&p, frame->bytes().data() + (static_cast<std::size_t>(y) * kWidth + x) * 4, 4);
    return p;
  }
};

TEST(ScreenCapture, ChangedAreasReachTheFrame) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  // Right and bottom are exclusive: pixels (1, 1) to (2, 2) are copied and (3, 3) keeps its 0,
  // although the source image has the same colour everywhere.
  rig.frameWith({{1, 1, 3, 3}});
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(1, 1), 0xFF445566u);
  EXPECT_EQ(rig.pixel(2, 2), 0xFF445566u);
  EXPECT_EQ(rig.pixel(3, 3), 0u);
  // A wait of 0 only looks at the event, so it must already have been set by the time capture()
  // returned.
  EXPECT_EQ(rig.event->wait(0), platform::WaitResult::signaled);
  EXPECT_EQ(rig.capture.capture(), kCaptureNoNewFrame);  // passed on; the loop paces it like 0
}

TEST(ScreenCapture, PresenterWidgetAreasAreLeftOrReplaced) {
  Rig rig;
  ASSERT_EQ(rig.capture.init(rig.setUp), kCaptureDone);
  rig.capture.setWidget(7);
  rig.capture.widget = {20, 0, 26, 4};  // 4..10 x 0..4 on the captured monitor
  // The first area lies wholly within the widget's 4..10 x 0..4 and is skipped; the second lies
  // wholly outside and is copied. Neither crosses the edge, so no composed picture is needed.
  rig.frameWith({{5, 1, 7, 3}, {12, 5, 14, 7}});
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  EXPECT_EQ(rig.pixel(5, 1), 0u);  // inside the widget: not copied
  EXPECT_EQ(rig.pixel(12, 5), 0xFF445566u);
  // Columns 8 and 9 are inside the widget, 10 and 11 outside.
  rig.frameWith({{8, 2, 12, 6}});  // crosses its edge
  EXPECT_EQ(rig.capture.capture(), kCaptureDone);
  // None of these three pixels is in the changed area, and (5, 1) is under the widget. All of them
  // must hold the composed colour, which proves that the whole frame was replaced and not just the
  // changed part.
  for (auto [x, y] : {std::pair{0, 0}, {5, 1}, {15, 7}})
    EXPECT_EQ(rig.pixel(x, y), 0x11111111u) << x << "," << y;
}

TEST(ScreenCapture, DuplicationSetUpResults) {
  struct Case {
    HRESULT duplicate;
    int expected;
  };
  // Of these failures only a denied access is worth another try; the other two, a general error
  // included, rule the mechanism out.
  for (const Case& c : {Case{DXGI_ERROR_UNSUPPORTED, kCaptureMechanismUnusable},
                        Case{E_ACCESSDENIED, kCaptureSetUpLater}, Case{E_FAIL, kCaptureMechanismUnusable}}) {
    Rig rig;
    // The result has to be scripted before init(), which is where duplication is opened.
    rig.script.adapters[0].duplicate = c.duplicate;
    EXPECT_EQ(rig.capture.init(rig.setUp), c.expected) << std::hex << c.duplicate;
  }
}

TEST(ScreenCapture, RowsCopiedWithTheirOwnStrides) {
  const std::uint8_t source[] = {1, 2, 3, 4, 9, 9, 5, 6, 7, 8, 9, 9};  // 2 rows, stride 6
  std::uint8_t destination[8] = {};
  // Two rows of 4 bytes are taken from rows 6 bytes apart. The 9s are padding, and the 8-byte
  // destination has no room for them.
  copyRowsWithStride(destination, source, 2, 4, 6);
  EXPECT_EQ((std::vector<std::uint8_t>(destination, destination + 8)),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace kst::appcapture
