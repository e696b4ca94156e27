// The renderer base: its starting state and the defaults every platform renderer inherits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KstRenderer.h"
#include "talk/tests/LogCapture.h"

namespace {

// Collects everything logged from LS_INFO up in log_, so a test can tie log lines to the call that
// wrote them. The destructor resets logging so that later tests do not write into this capture.
class RendererBase : public ::testing::Test {
 protected:
  // log_ has its initialiser at its declaration, so it already exists when this body hands it to
  // the stream.
  RendererBase() {
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
  }
  ~RendererBase() override { talk_base::testing::resetLogging(); }

  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(RendererBase, FreshRendererHasNoStreamAndDraws) {
  KstRenderer r;
  EXPECT_EQ(r.bufferIndex, 999);
  EXPECT_EQ(r.streamLabel, "");
  EXPECT_EQ(r.renderingState, 1);
  EXPECT_EQ(r.slaveScriptObject, nullptr);
  EXPECT_EQ(r.presenterWidget, nullptr);
  EXPECT_EQ(r.getRendererType(), 0);
}

TEST_F(RendererBase, DefaultsLogThatNoPlatformRendererIsSetUp) {
  KstRenderer r;
  // The calls are wrapped rather than run here, so the loop can empty the log after each one and
  // demand exactly one warning per operation.
  const std::vector<std::function<void()>> logging = {
      [&] { EXPECT_EQ(r.externalRenderer()->onFrameSizeChanged(640, 480, 1, 0), 0); },
      [&] { EXPECT_EQ(r.externalRenderer()->renderFrame(nullptr), 0); },
      [&] { EXPECT_FALSE(r.setUpLayer(nullptr, 1)); },
      [&] { r.setCursorPosition(1, 2); },
      [&] { r.enableCursorOverlay(true); },
      [&] { r.EnableRenderStream(1, "sub"); },
      [&] { r.DisableRenderStream(); },
      [&] { r.setStreamDisplayInRenderer(1, 0); },
      [&] { r.setPipMode(true, 0.25f); },
  };
  for (std::size_t i = 0; i < logging.size(); ++i) {
    logging[i]();
    const std::string line = log_->take();
    EXPECT_EQ(count(line, "Renderer is not setup for current platform"), 1u) << "operation " << i << ": " << line;
    EXPECT_NE(line.find("WARNING"), std::string::npos) << line;
  }
  // The base records nothing: enabling stream 1 and disabling it leaves no stream.
  EXPECT_EQ(r.bufferIndex, 999);
  EXPECT_EQ(r.streamLabel, "");

  EXPECT_EQ(r.getCursorType(), 0);
  EXPECT_NE(log_->take().find("KstRenderer::getCursorType Renderer is not setup for current platform"),
            std::string::npos);
  r.setCursorType(3);
  EXPECT_NE(log_->take().find("KstRenderer::setCursorType Renderer is not setup for current platform"),
            std::string::npos);
  // Setting type 3 had no effect: the base still answers 0.
  EXPECT_EQ(r.getCursorType(), 0);
  // Discards the warning from the getCursorType call just made; otherwise the final check for
  // silence would fail.
  log_->take();

  // The silent ones.
  r.onPaint(nullptr, nullptr);
  r.drawIntoDC(nullptr, 0, 0, 10, 10);
  r.releaseLayers();
  r.setPIPRectangle(0, 0, 1, 1);
  r.enableHwColorConversion();
  r.assignAttributes(nullptr);
  // This is no real widget, only a distinct address to compare. setUIWidget may store it, but
  // nothing may call through it or delete it.
  auto* widget = reinterpret_cast<UIWidget*>(&r);
  r.setUIWidget(widget);
  EXPECT_EQ(r.presenterWidget, widget);
  EXPECT_EQ(log_->take(), "");
}

}  // namespace
