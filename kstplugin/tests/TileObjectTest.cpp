// The video-tile plug-in object and its script object: the member table, the tile's identity,
// the page callbacks the tile fires and the rendering options it passes to its renderer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FB/BrowserHost.h"
#include "MainObjectFixture.h"
#include "PageValues.h"
#include "WinKstRenderer.h"
#include "kstpluginslave.h"
#include "platform/window/Window.h"
#include "platform/window/tests/GuiThread.h"
#include "talk/tests/LogCapture.h"
#include "tests/VideoWindowFixture.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

using kst_test::PageFunction;
using kst_test::TestBrowserHost;

// A browser whose page lives at address.
class PageHost final : public TestBrowserHost {
 public:
  std::string address;
  FB::DOM::WindowPtr getDOMWindow() override {
    if (address.empty()) return nullptr;
    auto self = shared_from_this();
    auto location = std::make_shared<kst_test::PageValues>(self, std::vector<std::pair<std::string, FB::variant>>{
                                                                       {"href", address}});
    return std::make_shared<FB::DOM::Window>(std::make_shared<kst_test::PageValues>(
        self, std::vector<std::pair<std::string, FB::variant>>{{"location", FB::JSObjectPtr(location)}}));
  }
};

class TileObject : public ::testing::Test {
 protected:
  TileObject() {
    ::setenv("KST_ALLOWED_DOMAINS", "tiles.example", 1);
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
    plugin_->SetHost(host_);
    api_ = std::dynamic_pointer_cast<kstpluginslaveAPI>(plugin_->getRootJSAPI());
  }
  ~TileObject() override {
    api_.reset();
    plugin_.reset();
    talk_base::testing::resetLogging();
  }
  FB::variant call(const std::string& method, const FB::VariantList& args = {}) { return api_->Invoke(method, args); }

  std::shared_ptr<PageHost> host_ = std::make_shared<PageHost>();
  std::shared_ptr<kstpluginslave> plugin_ = std::make_shared<kstpluginslave>("application/x-kstpluginslave");
  std::shared_ptr<kstpluginslaveAPI> api_;
  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(TileObject, RegistersItsMethodsAndAnswersARegistryHandleForItsIdentity) {
  ASSERT_NE(api_, nullptr);
  for (const char* name :
       {"getID", "getVersion", "registerMouseMove", "registerKeyDown", "registerKeyUp", "echo", "getBinaryVersion",
        "setDimensionsChangedCallback", "registerCallback", "showPresenterWidget", "showMultiViewPresenterWidget",
        "getPresenterWidgetPosition", "registerPresenterWidgetButtonCallback", "setPresenterWidgetButtonState",
        "setPresenterWidgetButtonVisible", "setPresenterWidgetButtonTooltip", "setPresenterWidgetStrings",
        "setPresenterWidgetShowRecordingIndicator", "resizeBrowser", "setRenderingFPS", "enableRdcEvents",
        "setMultiViewFeature", "setPIPRectangle", "setStreamDisplay", "setResizablePip", "setRenderingState",
        "getRenderingState", "listenForScreenShareEvents", "getRenderType"})
    EXPECT_TRUE(api_->HasMethod(name)) << name;
  EXPECT_EQ(call("echo", {std::string("hi")}).convert_cast<std::string>(), "hi");

  const auto id = call("getID").convert_cast<std::uint64_t>();
  EXPECT_EQ(id >> 32, 0u);
  EXPECT_NE(id, reinterpret_cast<std::uintptr_t>(api_.get()) & 0xFFFFFFFFu);
  EXPECT_EQ(call("getID").convert_cast<std::uint64_t>(), id);
  EXPECT_EQ(kstpluginslaveAPI::fromHandle(id), api_);
  EXPECT_EQ(kstpluginslaveAPI::fromHandle(id | (1ull << 32)), nullptr);
  // Without a presenter widget yet its methods say so.
  EXPECT_THROW(call("showPresenterWidget", {true, 0, 0, false, true}), FB::script_error);
}

TEST_F(TileObject, RenderingRateBecomesTheFrameIntervalAndNonPositiveRatesAreIgnored) {
  call("getID");
  WinKstRenderer* renderer = api_->mainRenderer();
  ASSERT_NE(renderer, nullptr);
  struct Case {
    int fps;
    int intervalMs;
  };
  for (const Case& c : {Case{15, 66}, {30, 33}, {1000, 1}, {2000, 0}, {0, 0}, {-5, 0}}) {
    call("setRenderingFPS", {c.fps});
    EXPECT_EQ(renderer->frameIntervalMs, c.intervalMs) << c.fps;
  }
  EXPECT_NE(log_->text.find("setRenderingFPS ignored for -5"), std::string::npos);
  call("setRenderingState", {false});
  EXPECT_FALSE(call("getRenderingState").convert_cast<bool>());
  EXPECT_EQ(renderer->renderingState.load(), 0);
  EXPECT_EQ(call("getRenderType").convert_cast<int>(), 0);  // no window, no layer
}

TEST_F(TileObject, SizeChangesReachTheDimensionsCallbackOnTheBrowserThread) {
  auto dimensions = std::make_shared<PageFunction>(host_);
  call("setDimensionsChangedCallback", {FB::JSObjectPtr(dimensions)});
  call("getID");
  api_->mainRenderer()->externalRenderer()->onFrameSizeChanged(640, 360, 1, 0);
  host_->pump();
  ASSERT_EQ(dimensions->calls.size(), 1u);
  EXPECT_EQ(dimensions->calls[0][0].convert_cast<int>(), 640);
  EXPECT_EQ(dimensions->calls[0][1].convert_cast<int>(), 360);
}

TEST_F(TileObject, KeyCallbacksFireBeforeGetIdAndMouseCallbacksNeedTheWindow) {
  auto keyDown = std::make_shared<PageFunction>(host_);
  auto mouseDown = std::make_shared<PageFunction>(host_);
  call("registerKeyDown", {FB::JSObjectPtr(keyDown)});
  call("registerCallback", {std::string("mouseDown"), FB::JSObjectPtr(mouseDown)});
  FB::KeyDownEvent key(0x41, 0x41);
  FB::MouseDownEvent press(FB::MouseButtonEvent::MouseButton_Left, 10, 20);
  struct Window final : FB::PluginWindow {
    bool isWindowless() const override { return true; }
    unsigned long getWindowId() const override { return 0; }
  } window;
  plugin_->HandleEvent(&key, &window);
  plugin_->HandleEvent(&press, &window);
  host_->pump();
  ASSERT_EQ(keyDown->calls.size(), 1u);
  EXPECT_EQ(keyDown->calls[0][0].convert_cast<int>(), 0x41);
  EXPECT_TRUE(mouseDown->calls.empty());
  EXPECT_TRUE(plugin_->mouseHeld());
}

TEST_F(TileObject, AttachOnARefusedPageRaisesTheGateErrorAndSetsUpNothing) {
  call("getID");
  struct Window final : FB::PluginWindow {
    bool isWindowless() const override { return true; }
    unsigned long getWindowId() const override { return 0; }
  } window;
  FB::AttachedEvent attached;
  try {
    plugin_->HandleEvent(&attached, &window);
    FAIL() << "the attach was accepted";
  } catch (const FB::script_error& e) {
    EXPECT_STREQ(e.what(), "File corrupted. Try re-installing the plugin.");
  }
  EXPECT_EQ(plugin_->window(), nullptr);
  EXPECT_EQ(plugin_->mainRenderer()->getRendererType(), 0);
}

TEST_F(TileObject, PressAndReleaseFireTheFourMouseCallbacksInOrderAtScreenPoints) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  host_->address = "https://meet.tiles.example/room";
  std::vector<std::string> order;
  std::map<std::string, std::shared_ptr<PageFunction>> callbacks;
  for (const char* name : {"mouseDown", "mouseDragStart", "mouseUp", "mouseDragStop"}) {
    callbacks[name] = std::make_shared<PageFunction>(host_, [&order, name] { order.push_back(name); });
    call("registerCallback", {std::string(name), FB::JSObjectPtr(callbacks[name])});
  }
  kst::platform::onGuiThread([&] {
    using namespace kst::platform;
    const HWND tile = kst::testing::videoWindow("TileObjectWindow", 64, 36, 100, 200);
    ASSERT_NE(tile, 0u);
    struct Window final : FB::PluginWindow {
      explicit Window(HWND id) : id(id) {}
      bool isWindowless() const override { return false; }
      unsigned long getWindowId() const override { return id; }
      HWND id;
    } window(tile);
    FB::AttachedEvent attached;
    ASSERT_TRUE(plugin_->HandleEvent(&attached, &window));
    EXPECT_EQ(call("getRenderType").convert_cast<int>(), 0);  // getID not called yet: no renderer known
    call("getID");
    EXPECT_EQ(call("getRenderType").convert_cast<int>(), 2);
    FB::MouseDownEvent press(FB::MouseButtonEvent::MouseButton_Left, 10, 20);
    FB::MouseUpEvent release(FB::MouseButtonEvent::MouseButton_Left, 10, 20);
    plugin_->HandleEvent(&press, &window);
    plugin_->HandleEvent(&release, &window);
    FB::DetachedEvent detached;
    plugin_->HandleEvent(&detached, &window);
    DestroyWindow(tile);
  });
  host_->pump();
  EXPECT_EQ(order, (std::vector<std::string>{"mouseDown", "mouseDragStart", "mouseUp", "mouseDragStop"}));
  for (const auto& [name, function] : callbacks) {
    ASSERT_EQ(function->calls.size(), 1u) << name;
    std::vector<int> args;
    for (const auto& a : function->calls[0]) args.push_back(a.convert_cast<int>());
    EXPECT_EQ(args, (std::vector<int>{0, 110, 220, 0})) << name;
  }
  EXPECT_FALSE(plugin_->mouseHeld());
  EXPECT_EQ(call("getRenderType").convert_cast<int>(), 0);  // detached: layers released
}

}  // namespace
