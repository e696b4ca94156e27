// The duplication manager over scripted adapters and frames: adapter search, failure
// classification, frames and their rectangles, the pointer's state.
#include <gtest/gtest.h>

#include "kstAppCapture/program/KSTDuplicationManager.h"
#include "platform/capture/fake/FakeDuplication.h"

namespace kst::appcapture {
namespace {

using namespace platform::capture;

// The handle the rigs' adapter shows. The cases use 11 for another adapter's monitor and 99 for
// one that no adapter has.
constexpr platform::HMONITOR kMonitor = 22;

// The output spans 100 to 116 by 0 to 8, so it is 16 by 8 pixels and must agree with the image
// size Rig sets. Its left edge is not 0, while the rectangles of the frames count from the
// output's own corner.
FakeAdapter adapterShowing(platform::HMONITOR monitor) {
  FakeAdapter adapter;
  adapter.outputs.push_back({monitor, {100, 0, 116, 8}, true});
  return adapter;
}

// The order of the members matters: system takes the address of script, and manager that of
// system, so each is built after the one it points to and destroyed before it. Cases go on
// changing script after construction, and the manager sees the changes through system.
struct Rig {
  FakeDuplicationScript script;
  FakeDuplicationSystem system{&script};
  KSTDuplicationManager manager{&system};
  std::uint32_t width = 0, height = 0;

  Rig() {
    script.adapters.push_back(adapterShowing(kMonitor));
    script.imageWidth = 16;
    script.imageHeight = 8;
    // Each pixel carries its own index under a full alpha byte, for example 0xFF000012 at (2, 1),
    // index 18. A copy to the wrong place therefore shows, and no source pixel is 0, the value of
    // a place never copied to.
    for (int i = 0; i < 16 * 8; ++i) script.image.push_back(0xFF000000u | static_cast<std::uint32_t>(i));
  }
  // Kept out of the constructor so that a case can change the adapters first.
  int init() { return manager.initialize(kMonitor, &width, &height); }
};

// The adapter put in front shows only monitor 11, so the search must go past index 0 to find
// kMonitor.
TEST(DuplicationManager, FindsTheMonitorOnTheSecondAdapter) {
  Rig rig;
  rig.script.adapters.insert(rig.script.adapters.begin(), adapterShowing(11));
  ASSERT_EQ(rig.init(), kDupOk);
  EXPECT_EQ(rig.width, 16u);
  EXPECT_EQ(rig.height, 8u);
}

TEST(DuplicationManager, SetUpFailuresAreClassified) {
  struct Case {
    const char* name;
    platform::HMONITOR monitor;
    HRESULT duplicate, removedReason, createDevice;
    int expected;
  };
  // The two E_FAIL rows for duplicate differ only in the removed reason: with S_OK the failure is
  // fatal, with a device reset behind it the same error becomes an expected one.
  const Case cases[] = {
      {"monitor on no adapter", 99, S_OK, S_OK, S_OK, kDupFatal},
      {"duplication unsupported", kMonitor, DXGI_ERROR_UNSUPPORTED, S_OK, S_OK, kDupUnsupported},
      {"access denied", kMonitor, E_ACCESSDENIED, S_OK, S_OK, kDupExpected},
      {"session disconnected", kMonitor, DXGI_ERROR_SESSION_DISCONNECTED, S_OK, S_OK, kDupExpected},
      {"other error", kMonitor, E_FAIL, S_OK, S_OK, kDupFatal},
      {"device reset turns into removed", kMonitor, E_FAIL, DXGI_ERROR_DEVICE_RESET, S_OK, kDupExpected},
      {"no device", kMonitor, S_OK, S_OK, E_FAIL, kDupNoDevice},
  };
  for (const auto& c : cases) {
    // A new rig for each row, since the row's results are written into the script before set-up
    // and no state may carry over.
    Rig rig;
    rig.script.adapters[0].duplicate = c.duplicate;
    rig.script.adapters[0].removedReason = c.removedReason;
    rig.script.adapters[0].createDevice = c.createDevice;
    // Calls initialize directly because init() would ask for kMonitor, and the first row needs a
    // monitor that is not there.
    EXPECT_EQ(rig.manager.initialize(c.monitor, &rig.width, &rig.height), c.expected) << c.name;
    // A failed set-up leaves nothing behind.
    EXPECT_EQ(rig.manager.getNextFrame(0), kDupFatal) << c.name;
  }
}

TEST(DuplicationManager, RemovedReasonsTranslateBeforeTheListIsRead) {
  struct Case {
    HRESULT reason, error;
    const HRESULT* list;
    int expected;
  };
  // The rows work in pairs. A device reset is expected with kFrameErrors but fatal with a null
  // list, so translation alone excuses nothing. With reason S_OK the error stays as it was, and
  // access lost is then found in kFrameErrors but not in kOutputEnumerationErrors.
  const Case cases[] = {
      {DXGI_ERROR_DEVICE_RESET, E_FAIL, kFrameErrors, kDupExpected},
      {E_OUTOFMEMORY, E_FAIL, kSystemTransitionErrors, kDupExpected},
      {DXGI_ERROR_DEVICE_RESET, E_FAIL, nullptr, kDupFatal},
      {S_OK, DXGI_ERROR_ACCESS_LOST, kFrameErrors, kDupExpected},
      {S_OK, DXGI_ERROR_ACCESS_LOST, kOutputEnumerationErrors, kDupFatal},
      {DXGI_ERROR_INVALID_CALL, E_FAIL, kFrameErrors, kDupExpected},  // another reason replaces the error
  };
  for (const auto& c : cases) {
    FakeDuplicationScript script;
    script.adapters.push_back(FakeAdapter{});
    script.adapters[0].removedReason = c.reason;
    FakeDuplicationDevice device(&script, 0);
    // Asks the classification directly, with a device on adapter 0 that reports the row's removed
    // reason; no manager is involved.
    EXPECT_EQ(ProcessDesktopDuplicationFailure("caller", "step", &device, c.error, c.list), c.expected)
        << std::hex << c.reason << " " << c.error;
  }
}

TEST(DuplicationManager, FramesTimeOutsAndEmptyFrames) {
  Rig rig;
  ASSERT_EQ(rig.init(), kDupOk);
  FakeFrame empty;  // no accumulated frames
  empty.info.accumulatedFrames = 0;
  // Has an accumulated frame but no rectangles: the answer is kDupOk with a count of 0, unlike the
  // frame before it, which gives kDupNoUpdates.
  FakeFrame noMetadata;
  noMetadata.info.accumulatedFrames = 1;
  FakeFrame dirty;
  dirty.info.accumulatedFrames = 2;
  dirty.moves = {{0, 0, 1, 1}};
  dirty.dirty = {{2, 1, 4, 3}, {15, 7, 40, 40}};
  // Room for three entries: the one move and the two dirty rectangles.
  dirty.info.totalMetadataBufferSize = 3 * sizeof(MetaRect);
  FakeFrame lost;
  lost.acquire = DXGI_ERROR_ACCESS_LOST;
  // Frames are handed out in this order, one for each getNextFrame. Once they are used up the fake
  // times out, which the last expectation relies on.
  rig.script.frames = {empty, noMetadata, dirty, lost};

  const MetaRect* rects = nullptr;
  std::uint32_t count = 0;
  std::int64_t present = 0;
  EXPECT_EQ(rig.manager.getNextFrame(0, &rects, &count, &present), kDupNoUpdates);
  EXPECT_EQ(rig.script.releases, 1);  // already released
  EXPECT_EQ(rig.manager.getNextFrame(0, &rects, &count, &present), kDupOk);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(rig.manager.getNextFrame(0, &rects, &count, &present), kDupOk);
  ASSERT_EQ(count, 2u);  // the move rectangle is not handed out
  EXPECT_EQ(rects[0].left, 2);
  EXPECT_EQ(rects[1].right, 40);
  // Copy them on: only their pixels reach the desktop copy, and a rectangle past the edge is cut.
  const std::uint8_t* bits = nullptr;
  int pitch = 0;
  ASSERT_EQ(rig.manager.getPixelData(rects, count, &bits, &pitch), kDupOk);
  ASSERT_EQ(pitch, 16 * 4);
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(bits);
  // Right and bottom are exclusive, so {2, 1, 4, 3} covers (2, 1) to (3, 2): indexes 18 and 35 are
  // its first and last pixels.
  EXPECT_EQ(pixels[1 * 16 + 2], rig.script.image[1 * 16 + 2]);
  EXPECT_EQ(pixels[2 * 16 + 3], rig.script.image[2 * 16 + 3]);
  // Of {15, 7, 40, 40} only the corner pixel (15, 7), index 127, lies on the 16 by 8 output.
  EXPECT_EQ(pixels[7 * 16 + 15], rig.script.image[7 * 16 + 15]);
  // Pixel 0 is in neither dirty rectangle, and (4, 3) is one step past the corner of the first;
  // both keep the 0 of a copy not yet written.
  EXPECT_EQ(pixels[0], 0u);
  EXPECT_EQ(pixels[3 * 16 + 4], 0u);
  EXPECT_EQ(rig.manager.doneWithFrame(), kDupOk);

  EXPECT_EQ(rig.manager.getNextFrame(0), kDupExpected);
  EXPECT_EQ(rig.manager.getNextFrame(500), kDupTimeout);
}

TEST(DuplicationManager, PointerFollowsOnlyNewerVisibleUpdates) {
  Rig rig;
  ASSERT_EQ(rig.init(), kDupOk);
  // One accumulated frame makes getNextFrame answer kDupOk, so the steps differ only in what
  // GetMouse makes of the pointer fields.
  auto pointerFrame = [](std::int64_t time, bool visible, int x, int y) {
    FakeFrame frame;
    frame.info.accumulatedFrames = 1;
    frame.info.lastMouseUpdateTime = time;
    frame.info.pointerVisible = visible;
    frame.info.pointerX = x;
    frame.info.pointerY = y;
    return frame;
  };
  rig.script.frames = {pointerFrame(100, true, 3, 4), pointerFrame(50, true, 9, 9),
                       pointerFrame(0, true, 7, 7), pointerFrame(120, false, 5, 5)};
  // A reference taken once; later steps read the manager's current state through it.
  const auto& pointer = rig.manager.pointerInfo();
  struct Step {
    int result;
    bool visible;
    int x, y;
  };
  // Time 100 is taken. Time 50 is older, so (9, 9) is ignored though the result is still kDupOk.
  // Time 0 means no mouse update and has a result of its own. Time 120 is newer but hidden:
  // visibility changes, and the position stays at (3, 4) instead of moving to (5, 5).
  const Step steps[] = {
      {kDupOk, true, 3, 4}, {kDupOk, true, 3, 4}, {kDupNoMouseUpdate, true, 3, 4}, {kDupOk, false, 3, 4}};
  for (const auto& step : steps) {
    ASSERT_EQ(rig.manager.getNextFrame(0), kDupOk);
    EXPECT_EQ(rig.manager.GetMouse(), step.result);
    EXPECT_EQ(pointer.visible, step.visible);
    EXPECT_EQ(pointer.x, step.x);
    EXPECT_EQ(pointer.y, step.y);
    rig.manager.releaseFrame();
  }
}

TEST(DuplicationManager, ShapeFetchFailureLeavesNoShapeAndDrawingReportsIt) {
  Rig rig;
  ASSERT_EQ(rig.init(), kDupOk);
  FakeFrame frame;
  frame.info.accumulatedFrames = 1;
  frame.info.lastMouseUpdateTime = 10;
  frame.info.pointerVisible = true;
  // A size other than 0 announces a new shape, whose fetch then fails with shapeResult.
  frame.info.pointerShapeBufferSize = 64;
  frame.shapeResult = DXGI_ERROR_ACCESS_LOST;
  rig.script.frames = {frame};
  const MetaRect* rects = nullptr;
  std::uint32_t count = 0;
  std::int64_t present = 0;
  // The frame itself is still good: losing the pointer's shape does not cost the picture.
  EXPECT_EQ(rig.manager.getNextFrame(0, &rects, &count, &present), kDupOk);
  EXPECT_EQ(rig.manager.pointerInfo().bufferSize, 0u);
  // A visible pointer without a shape cannot be drawn, which is fatal here. With drawing switched
  // off the same state gives kDupOk.
  EXPECT_EQ(rig.manager.DrawMouse(true), kDupFatal);
  rig.manager.setDrawPointer(false);
  EXPECT_EQ(rig.manager.DrawMouse(true), kDupOk);
}

}  // namespace
}  // namespace kst::appcapture
