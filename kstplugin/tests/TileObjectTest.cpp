// The video-tile plug-in object and its script object: the member table, the tile's identity,
// the page callbacks the tile fires and the rendering options it passes to its renderer.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "FB/BrowserHost.h"
#include "MainObjectFixture.h"
#include "OriginGate.h"
#include "PageValues.h"
#include "D3DMultiVideoRenderer.h"
#include "WinKstRenderer.h"
#include "WinRDCEventMapper.h"
#include "kstpluginslave.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/fake/FakeKeyValueStore.h"
#include "platform/window/Window.h"
#include "winUtils.h"
#include "platform/window/tests/GuiThread.h"
#include "talk/tests/LogCapture.h"
#include "tests/VideoWindowFixture.h"
#include "tests/peers/XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "X11/PluginWindowX11.h"

namespace {

using kst_test::PageFunction;
using kst_test::TestBrowserHost;

// A browser whose page lives at address.
class PageHost final : public TestBrowserHost {
 public:
  // Left empty, the page has no DOM window at all, which is how the tests that do not set it run.
  std::string address;
  FB::DOM::WindowPtr getDOMWindow() override {
    if (address.empty()) return nullptr;
    auto self = shared_from_this();
    // A read of window.location.href passes through two nested objects, the outer one holding
    // location and the inner one href. Both are built anew on each call, so a test can change
    // address at any time before the tile asks.
    auto location = std::make_shared<kst_test::PageValues>(self, std::vector<std::pair<std::string, FB::variant>>{
                                                                       {"href", address}});
    return std::make_shared<FB::DOM::Window>(std::make_shared<kst_test::PageValues>(
        self, std::vector<std::pair<std::string, FB::variant>>{{"location", FB::JSObjectPtr(location)}}));
  }
};

// The test program is signed at build time with the certificate beside it; the tile trusts
// that signer unless the environment already names another.
void trustTheTestSigner() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // ASSERT_GT returns from the enclosing function, which must be void. That is why these steps are
  // outside the fixture's constructor. A failure here leaves this function only, and the
  // constructor carries on.
  ASSERT_GT(length, 0);
  const std::string pem = std::string(self, std::size_t(length)) + ".pem";
  FILE* file = std::fopen(pem.c_str(), "r");
  ASSERT_NE(file, nullptr) << pem;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  ASSERT_NE(certificate, nullptr);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length, so the buffer has
  // to be freed with OPENSSL_free, and only after the thumbprint has been computed from it.
  const int derLength = i2d_X509(certificate, &der);
  ::setenv("KST_SIGNER_NAME", "Kestrin Tile Test", 0);
  ::setenv("KST_SIGNER_THUMBPRINTS", ("00 11," + KST::thumbprintOf(der, std::size_t(derLength))).c_str(), 0);
  OPENSSL_free(der);
  X509_free(certificate);
}

// The controlling side's input mapper as the tests script it: each message takes the next
// answer, a list of records.
class ScriptedMapper final : public FBtoRDCEventMapper {
 public:
  // Each mapEvent call takes one entry from the front. An empty entry still uses up its turn and
  // stands for a message that maps to nothing.
  std::deque<std::vector<kst_rdc_input>> answers;
  std::vector<std::uint32_t> mapped;  // the messages asked about
  std::vector<std::string> calls;
  bool mapEvent(std::uint32_t message, std::uintptr_t, std::intptr_t, std::vector<kst_rdc_input>& records) override {
    // Noted before the answers are looked at, so a test can tell a message that was asked about
    // and had no answer from one the tile never passed on.
    mapped.push_back(message);
    if (answers.empty()) return false;
    records = answers.front();
    answers.pop_front();
    return !records.empty();
  }
  void registerBlockedKeysMessage(std::int32_t mode) override { calls.push_back("register " + std::to_string(mode)); }
  void stopEventsMonitor() override { calls.push_back("stop"); }
  bool injectEvent(const kst_rdc_input&) override { return true; }
  void setPluginWindow(FB::PluginWindow* window) override {
    // The base class has to be told too, because pluginWindow() is read back from it by the
    // remote-control test. The entry in calls only records the order.
    FBtoRDCEventMapper::setPluginWindow(window);
    calls.push_back(window ? "window" : "no window");
  }
};

class TestTile final : public kstpluginslave {
 public:
  using kstpluginslave::kstpluginslave;
  // Borrowed: the tile owns the mapper. It is null until the tile first asks for a mapper, and
  // must not be used after the tile has let go of it.
  ScriptedMapper* mapper = nullptr;

 protected:
  // The tile gets its mapper through this virtual method, so the override puts the scripted one in
  // place without changing anything else in the tile. The plain pointer is taken before the return
  // passes ownership on.
  std::unique_ptr<FBtoRDCEventMapper> createInputMapper() override {
    auto made = std::make_unique<ScriptedMapper>();
    mapper = made.get();
    return made;
  }
};

// A peer connection bound to the tile, with its call manager.
struct TestPeerConnection final : BoundPeerConnection {
  kst_loft::SipManager* manager = nullptr;
  // The result tells whether work was run. A null manager stands for a connection whose call
  // manager is not there: work is skipped and the answer is false.
  bool withCallManager(const std::function<void(kst_loft::SipManager&)>& work) const override {
    if (manager) work(*manager);
    return manager != nullptr;
  }
};

// A tile window that is not on any display.
struct WindowlessTile final : FB::PluginWindow {
  bool isWindowless() const override { return true; }
  unsigned long getWindowId() const override { return 0; }
};

// Each test gets a fresh tile with its script object, a host whose queue the test pumps by hand,
// and a log capture. No window is attached and getID is not called, so a test does both itself, in
// the order it needs. The signer goes into the environment first, since attaching is judged by it.
class TileObject : public ::testing::Test {
 protected:
  TileObject() {
    trustTheTestSigner();
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
    plugin_->SetHost(host_);
    api_ = std::dynamic_pointer_cast<kstpluginslaveAPI>(plugin_->getRootJSAPI());
  }
  ~TileObject() override {
    // The script object is dropped before the plug-in object, and the log capture is taken down
    // last, so lines logged while the tile goes away still have somewhere to go.
    api_.reset();
    plugin_.reset();
    talk_base::testing::resetLogging();
  }
  FB::variant call(const std::string& method, const FB::VariantList& args = {}) { return api_->Invoke(method, args); }
  // Sends a window message as the framework does; true when the tile handled it.
  bool message(std::uint32_t id, FB::PluginWindow& window, std::intptr_t* result = nullptr) {
    // Both message parameters are zero, so only messages that the tile judges by their number, or
    // by its own state, can be sent this way. The answer the tile wrote into the event is copied
    // out even when it did not handle the message.
    FB::WindowsEvent event(id, 0, 0);
    const bool handled = plugin_->HandleEvent(&event, &window);
    if (result) *result = event.lRes;
    return handled;
  }

  std::shared_ptr<PageHost> host_ = std::make_shared<PageHost>();
  std::shared_ptr<TestTile> plugin_ = std::make_shared<TestTile>("application/x-kstpluginslave");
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
  // A button state no button has is refused where the page sees it.
  for (std::int32_t state : {4, -1, 0x7fffffff})
    EXPECT_THROW(call("setPresenterWidgetButtonState", {std::string("camera"), state}), FB::invalid_arguments) << state;
  // 3 is accepted where 4 was refused, so the states end at 3. Only the argument check is shown
  // here, since there is no widget to change yet.
  EXPECT_NO_THROW(call("setPresenterWidgetButtonState", {std::string("camera"), std::int32_t{3}}));
  {
    kst::platform::FakeKeyValueStore store;
    // getVersion reads the Uninstall value under the key of the plug-in it is asked about. A name
    // without such a key gives an empty string, not an exception.
    store.writeValue("HKCU\\Software\\Kestrin\\kstplugin", "Uninstall", "2.240.19.4");
    EXPECT_EQ(call("getVersion", {std::string("kstplugin")}).convert_cast<std::string>(), "2.240.19.4");
    EXPECT_EQ(call("getVersion", {std::string("nosuchplugin")}).convert_cast<std::string>(), "");
  }

  const auto id = call("getID").convert_cast<std::uint64_t>();
  // The identity must fit in 32 bits, must not be the low half of the script object's address, and
  // must stay the same on every call, because the page keeps it to name the tile later.
  EXPECT_EQ(id >> 32, 0u);
  EXPECT_NE(id, reinterpret_cast<std::uintptr_t>(api_.get()) & 0xFFFFFFFFu);
  EXPECT_EQ(call("getID").convert_cast<std::uint64_t>(), id);
  EXPECT_EQ(kstpluginslaveAPI::fromHandle(id), api_);
  // A set high half must be refused, not cut off. With an identity of 5, this asks for
  // 0x100000005, whose low 32 bits are again 5, so a lookup that narrowed the number first would
  // wrongly find the tile.
  EXPECT_EQ(kstpluginslaveAPI::fromHandle(id | (1ull << 32)), nullptr);
  // Before a window is attached there is no presenter widget: nothing happens.
  EXPECT_NO_THROW(call("showPresenterWidget", {true, 0, 0, false, true}));
  // The widget mode is an unsigned number: a negative one does not convert.
  EXPECT_THROW(call("showMultiViewPresenterWidget",
                    {true, 0, 0, false, true, true, FB::variant(), FB::variant(), FB::variant(), -1}),
               FB::invalid_arguments);
  // The arguments after the sixth may be left out. The call refused above differs in passing them
  // with a mode of -1.
  EXPECT_NO_THROW(call("showMultiViewPresenterWidget", {true, 0, 0, false, true, true}));
  EXPECT_EQ(call("getPresenterWidgetPosition").convert_cast<FB::VariantMap>(), FB::VariantMap{});
}

// The presenter widget is a window of its own: a windowless tile gets one at attach as well,
// and the renderer draws into it until the detach takes it away.
TEST_F(TileObject, AWindowlessTileHasAPresenterWidgetWhileAttached) {
  // getID makes the renderer, so it comes before the attach: the widget made there is expected to
  // point at that very renderer.
  call("getID");
  WindowlessTile window;
  FB::AttachedEvent attached;
  plugin_->HandleEvent(&attached, &window);
  ASSERT_NE(plugin_->presenterWidget(), nullptr);
  EXPECT_EQ(plugin_->presenterWidget()->tileRenderer, api_->mainRenderer().get());
  FB::DetachedEvent detached;
  plugin_->HandleEvent(&detached, &window);
  EXPECT_EQ(plugin_->presenterWidget(), nullptr);
}

TEST_F(TileObject, RenderingRateBecomesTheFrameIntervalAndNonPositiveRatesAreIgnored) {
  call("getID");
  WinKstRenderer* renderer = api_->mainRenderer().get();
  ASSERT_NE(renderer, nullptr);
  struct Case {
    int fps;
    int intervalMs;
  };
  // The interval is 1000 divided by the rate, rounded down: 15 gives 66, 30 gives 33 and 2000
  // gives 0. The last two rates are ignored, so their expected 0 is what the 2000 row left behind.
  // Moving them further up the list would change the value they should see.
  for (const Case& c : {Case{15, 66}, {30, 33}, {1000, 1}, {2000, 0}, {0, 0}, {-5, 0}}) {
    call("setRenderingFPS", {c.fps});
    EXPECT_EQ(renderer->frameIntervalMs, c.intervalMs) << c.fps;
  }
  EXPECT_NE(log_->text.find("setRenderingFPS ignored for -5"), std::string::npos);
  // The second renderer is fetched before drawing is switched off, so that the single
  // setRenderingState call has two renderers to reach.
  const std::shared_ptr<WinKstRenderer> sub = api_->getSubStreamRenderer();
  ASSERT_NE(sub, nullptr);
  call("setRenderingState", {false});
  EXPECT_FALSE(call("getRenderingState").convert_cast<bool>());
  EXPECT_EQ(renderer->renderingState.load(), 0);
  EXPECT_EQ(sub->renderingState.load(), 0);  // the picture-in-picture stream stops drawing too
  EXPECT_NE(log_->text.find("kstpluginslaveAPI::setRenderingState; this:"), std::string::npos);
  EXPECT_EQ(call("getRenderType").convert_cast<int>(), 0);  // no window, no layer
  // The script object outlives the plug-in object here, as it can when a page holds on to it. A
  // method that needs the plug-in must then raise a script error and not touch the object that is
  // gone.
  plugin_.reset();
  EXPECT_THROW(call("getRenderType"), FB::script_error) << "asked of the plug-in object, which is gone";
}

// Before getID the tile has no renderer: the renderer options are logged as having none.
TEST_F(TileObject, RendererOptionsBeforeGetIdAreLoggedAsHavingNoRenderer) {
  // None of these calls may throw: a page can set its options before it asks for the identity. The
  // options are written to the log as they were passed. The values 0.5 and 0.25 have exact binary
  // forms, so they print without rounding.
  call("setStreamDisplay", {true, false});
  call("setResizablePip", {true, 0.25});
  call("setMultiViewFeature", {true});
  call("setPIPRectangle", {0.5f, 0.5f, 0.25f, 0.25f});
  for (const char* line : {"kstpluginslaveAPI::setStreamDisplay", "setStreamDisplay : mwnd is NULL",
                           "kstpluginslaveAPI::setResizablePip : 1", "setPipMode : mwnd is NULL",
                           "kstpluginslaveAPI::setMultiViewFeature : 1",
                           "kstpluginslaveAPI::setPIPRectangle x:0.5 y:0.5 width:0.25height: 0.25"})
    EXPECT_NE(log_->text.find(line), std::string::npos) << line;
}

TEST_F(TileObject, SizeChangesReachTheDimensionsCallbackOnTheBrowserThread) {
  auto dimensions = std::make_shared<PageFunction>(host_);
  // The callback is registered before getID has made a renderer, so the tile has to keep it and
  // connect it to the renderer made later.
  call("setDimensionsChangedCallback", {FB::JSObjectPtr(dimensions)});
  call("getID");
  api_->mainRenderer()->externalRenderer()->onFrameSizeChanged(640, 360, 1, 0);
  // The size change only queues the call to the page. The page function runs when the host's queue
  // is pumped, which is why the count is checked after this line.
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
  WindowlessTile window;
  plugin_->HandleEvent(&key, &window);
  plugin_->HandleEvent(&press, &window);
  host_->pump();
  ASSERT_EQ(keyDown->calls.size(), 1u);
  EXPECT_EQ(keyDown->calls[0][0].convert_cast<int>(), 0x41);
  // The window was never attached, so the press does not reach the page. The tile still notes that
  // the button is down, and that is why mouseHeld is true without a callback.
  EXPECT_TRUE(mouseDown->calls.empty());
  EXPECT_TRUE(plugin_->mouseHeld());
}

// The host program decides, never the page: a signed host serves a foreign page, and an
// unsigned one (a child run of this test with another signer named) refuses a maker's page.
TEST_F(TileObject, AttachIsJudgedByTheHostProgramsSignatureAlone) {
  const bool child = std::getenv("KST_TILE_UNTRUSTED_CHILD") != nullptr;
  // The pairs are crossed: the signed run serves a page outside the allowed domain, and the run
  // with the other signer serves a page inside it. If the page's address had any say, at least one
  // of the two results would turn around.
  host_->address = child ? "https://meet.tiles.example/room" : "https://evil.test/page";
  ::setenv("KST_ALLOWED_DOMAINS", "tiles.example", 1);
  call("getID");
  WindowlessTile window;
  FB::AttachedEvent attached;
  if (!child) {
    EXPECT_TRUE(plugin_->HandleEvent(&attached, &window));
    EXPECT_EQ(plugin_->window(), &window);
    EXPECT_NE(log_->text.find("Site is VALID "), std::string::npos);

    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    // readlink does not terminate what it writes. The byte held back from the buffer size makes
    // room for the zero, which is needed here because self is used as a path and as an argument.
    self[length] = 0;
    // Without the filter the child would run the whole test program. Renaming the test means
    // changing this text as well, since a filter that matches nothing would leave the refusal
    // untested.
    const std::string filter = "--gtest_filter=TileObject.AttachIsJudgedByTheHostProgramsSignatureAlone";
    char* argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> env = {"KST_TILE_UNTRUSTED_CHILD=1", "KST_SIGNER_NAME=Kestrin Tile Test",
                                    "KST_SIGNER_THUMBPRINTS=00 11"};
    // The fixture has already put the accepted signer into this process's environment, so all
    // KST_SIGNER variables are left out of the copy and only the child's own remain. The child's
    // fixture does not overwrite variables that are set, so the thumbprint 00 11 stays in force
    // there.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("KST_SIGNER", 0) != 0) env.push_back(*e);
    // envp points into the strings of env, so env must not change from here until the spawn.
    // posix_spawn finds the end of the list by the closing null.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's standard output is thrown away, so its test report does not mix with this
    // one. Its standard error still shows.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not use errno, so 0 is the one good
    // result.
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A test program exits with 0 only when its checks passed. A child ended by a signal fails the
    // first half of the condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the refusal failed in the child run";
    // The signed run ends here. What follows is reached in the child run only.
    return;
  }
  try {
    plugin_->HandleEvent(&attached, &window);
    // FAIL records the failure and returns. It throws nothing, so the handler below sees only what
    // HandleEvent raised.
    FAIL() << "the attach was accepted";
  } catch (const FB::script_error& e) {
    EXPECT_STREQ(e.what(), "File corrupted. Try re-installing the plugin.");
  }
  EXPECT_NE(log_->text.find("Site is INVALID "), std::string::npos);
  // A refused attach must leave nothing behind: the tile keeps no window, and its renderer has no
  // drawing layer, which type 0 stands for.
  EXPECT_EQ(plugin_->window(), nullptr);
  EXPECT_EQ(plugin_->mainRenderer()->getRendererType(), 0);
}

TEST_F(TileObject, WindowMessagesEraseNothingSetTheCursorOnlyWhileControllingAndCaptureAHeldDrag) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  // The manager is given the address of this thread, so the thread is declared first and is
  // destroyed after it.
  talk_base::Thread sip;  // not started: posts stay queued
  auto manager = std::make_shared<kst_loft::tamberSipManager>(&sip, nullptr, nullptr, SipManagerSettings{});
  auto connection = std::make_shared<TestPeerConnection>();
  connection->manager = manager.get();
  call("getID");
  kst::platform::onGuiThread([&] {
    namespace win = kst::platform;
    WindowlessTile window;
    std::intptr_t result = 0;
    EXPECT_TRUE(message(win::WM_ERASEBKGND, window, &result));
    // Answering 1 tells the system that the background has been dealt with, so nothing is painted
    // over the picture between frames.
    EXPECT_EQ(result, 1);

    const win::HCURSOR wait = win::LoadCursor(win::IDC_WAIT);
    const win::HCURSOR hand = win::LoadCursor(cursorIdForType(2));
    const win::HCURSOR arrow = win::LoadCursor(win::IDC_ARROW);
    ASSERT_NE(wait, 0u);
    // SetCursor returns the cursor it replaces. The helper puts the wait cursor in place, sends
    // the message, and sets the wait cursor again to learn what the message left there. Getting
    // wait back means the tile did not touch the cursor, although it reports the message as
    // handled in every case.
    auto cursorAfterSetCursor = [&] {
      win::SetCursor(wait);
      EXPECT_TRUE(message(win::WM_SETCURSOR, window));
      return win::SetCursor(wait);
    };
    // The remote shape is set from the start and stays the same. The steps below add the other
    // conditions one at a time, so the change to the hand can only come from the controller mode.
    api_->mainRenderer()->cursorType = 2;
    EXPECT_EQ(cursorAfterSetCursor(), wait) << "no peer connection bound";
    api_->setBoundPeerConnection(connection);
    EXPECT_EQ(cursorAfterSetCursor(), wait) << "bound, not controlling";
    manager->rdcMode = kst_loft::RDC_CONTROLLER;
    EXPECT_EQ(cursorAfterSetCursor(), hand) << "controlling: the remote side's shape";

    EXPECT_FALSE(message(win::WM_MOUSELEAVE, window)) << "no button held";
    FB::MouseDownEvent press(FB::MouseButtonEvent::MouseButton_Left, 1, 1);
    plugin_->HandleEvent(&press, &window);
    // The same message was left alone a moment ago. With the button down the tile takes it, since
    // a drag that leaves the window has to be followed outside.
    EXPECT_TRUE(message(win::WM_MOUSELEAVE, window));
    EXPECT_FALSE(message(win::WM_MOUSEMOVE, window)) << "left to the specific event";

    FB::DetachedEvent detached;
    plugin_->HandleEvent(&detached, &window);
    // The connection is still bound and still controlling, yet the shape came from the renderer
    // that the detach took away, so the tile falls back to the arrow and not to the hand.
    EXPECT_EQ(cursorAfterSetCursor(), arrow) << "no renderer: the arrow";
    // The connection holds a plain pointer to the manager, which ends with this test, while the
    // tile lives on until the fixture's destructor. The tile is therefore unbound first.
    api_->setBoundPeerConnection({});
  });
}

TEST_F(TileObject, RemoteControlRecordsAreNumberedAcrossMessagesAndPostedByClass) {
  talk_base::Thread sip;  // not started: posts stay queued
  // The call manager has no remote-control handlers yet, so it refuses these posts; the tile's
  // numbering and classes are what is shown here, so this manager takes every id.
  struct TakingEveryId : kst_loft::tamberSipManager {
    using kst_loft::tamberSipManager::tamberSipManager;
    bool handles(std::uint32_t) const override { return true; }
  };
  auto manager = std::make_shared<TakingEveryId>(&sip, nullptr, nullptr, SipManagerSettings{});
  // Takes the next queued post without waiting and returns its id, or 0 when the queue is empty.
  // The receiver owns the data of a post, so it is deleted here after the record has been copied.
  // For data of another type, record keeps its old contents.
  auto next = [&](kst_rdc_input* record) -> std::uint32_t {
    talk_base::Message msg;
    if (!sip.Get(&msg, 0, false)) return 0;
    if (auto* typed = dynamic_cast<talk_base::TypedMessageData<kst_rdc_input>*>(msg.pdata)) *record = typed->data();
    delete msg.pdata;
    return msg.message_id;
  };
  kst_rdc_input record;
  // Creating the manager queues this post. It is taken off first so that the checks below meet
  // only what the tile sends.
  ASSERT_EQ(next(&record), kst_loft::MSG_INIT_SIP);

  auto connection = std::make_shared<TestPeerConnection>();
  connection->manager = manager.get();
  WindowlessTile window;
  FB::AttachedEvent attached;
  plugin_->HandleEvent(&attached, &window);
  call("enableRdcEvents", {true});
  ScriptedMapper* mapper = plugin_->mapper;
  ASSERT_NE(mapper, nullptr);
  // The mapper must know its window before the blocked keys are registered, and switching capture
  // off goes through the reverse: stop first, then the window is taken away.
  EXPECT_EQ(mapper->calls, (std::vector<std::string>{"window", "register 1"}));
  EXPECT_EQ(mapper->pluginWindow(), &window);

  // The mapper is not even asked while no connection is bound. Otherwise this message would use up
  // an answer, or a number, before there is anyone to send to.
  message(0x0200, window);
  EXPECT_TRUE(mapper->mapped.empty()) << "no peer connection bound: nothing is mapped";
  api_->setBoundPeerConnection(connection);

  constexpr std::uint32_t mouse = 1u << 31, keyboard = 1u << 30, cursor = 1u << 29;
  // Each inner list answers one message, and the second field of a record is a marker to recognise
  // it by. The second message mixes a cursor record, a record with no class bit and a record with
  // both the mouse and the keyboard bit. The third message has no records at all.
  mapper->answers = {{{mouse, 1}, {keyboard, 2}, {mouse, 3}}, {{cursor, 4}, {0, 5}, {mouse | keyboard, 6}}, {}};
  message(0x0200, window);
  message(0x0100, window);
  message(0x0201, window);  // maps to nothing
  struct Expected {
    std::uint32_t id;
    std::uint32_t marker;
    std::uint32_t sequence;
  };
  // Numbering runs on across messages: markers 1, 2 and 3 get 0, 1 and 2, and marker 4 from the
  // next message gets 3. Marker 5 has no class, so it is dropped without using a number, and
  // marker 6 gets 4. A record with both bits is sent once. Cursor records go out under id 64 and
  // carry their number in data; the others use 63 and carry it in sequence.
  for (const Expected& e : {Expected{63, 1, 0}, {63, 2, 1}, {63, 3, 2}, {64, 4, 3}, {63, 6, 4}}) {
    ASSERT_EQ(next(&record), e.id) << e.marker;
    EXPECT_EQ(std::uint32_t(record.eventType), e.marker);
    EXPECT_EQ(e.id == 64 ? record.data : record.sequence, e.sequence) << e.marker;
  }
  EXPECT_EQ(next(&record), 0u) << "the record of no class is not sent";
  EXPECT_EQ(plugin_->rdcSequence(), 5u);

  call("enableRdcEvents", {false});
  EXPECT_EQ(mapper->calls, (std::vector<std::string>{"window", "register 1", "stop", "no window"}));
  // An answer is waiting, so an empty queue afterwards shows that capture is off, not that the
  // mapper had nothing to give.
  mapper->answers = {{{mouse, 7}}};
  message(0x0200, window);
  EXPECT_EQ(next(&record), 0u) << "capture off";
  api_->setBoundPeerConnection({});
}

// A windowed tile as a browser makes one: the browser's own window, read by the tile's plug-in
// window, with the constructing thread as the browser's main thread.
struct BrowserWindowTile {
  BrowserWindowTile(int x, int y, int width, int height) {
    plugin->SetHost(host);
    api = std::dynamic_pointer_cast<kstpluginslaveAPI>(plugin->getRootJSAPI());
    // The window is made over a connection of its own, so the tile deals with a window that
    // belongs to another client. If the display cannot be opened, display stays null; attach then
    // returns false and the destructor skips the X calls.
    display = XOpenDisplay(nullptr);
    if (!display) return;
    xwindow = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), 0, 0, 0);
    XMapWindow(display, xwindow);
    // XSync waits until the server has created and mapped the window. The tile's plug-in window
    // uses another connection and could otherwise name a window the server does not know yet.
    XSync(display, False);
  }
  ~BrowserWindowTile() {
    if (window) {
      FB::DetachedEvent detached;
      // The detach is sent while the tile is still listening, so it can let go of the window.
      // After that the queued page calls are run, the script and plug-in objects go, and only then
      // is the X window destroyed.
      window->SendEvent(&detached);
      window.reset();
    }
    host->pump();
    api.reset();
    plugin.reset();
    if (!display) return;
    XDestroyWindow(display, xwindow);
    XCloseDisplay(display);
  }
  bool attach() {
    if (!display) return false;
    window = FB::PluginWindowX11::create(xwindow, host);
    if (!window) return false;
    // The tile must be an observer before the attach event is sent, or the event would reach
    // nobody. The result is the tile's own answer to the attach.
    window->AttachObserver(plugin);
    FB::AttachedEvent attached;
    return window->SendEvent(&attached);
  }
  FB::variant call(const std::string& method, const FB::VariantList& args = {}) { return api->Invoke(method, args); }

  std::shared_ptr<PageHost> host = std::make_shared<PageHost>();
  std::shared_ptr<TestTile> plugin = std::make_shared<TestTile>("application/x-kstpluginslave");
  std::shared_ptr<kstpluginslaveAPI> api;
  Display* display = nullptr;
  Window xwindow = 0;
  std::shared_ptr<FB::PluginWindowX11> window;
};

// Real input on a windowed tile: XTest presses, drags out and back, double-clicks and types on
// a window of another client, read by the tile's own plug-in window.
TEST_F(TileObject, InputOnAWindowedTileReachesThePageInOrderAndADragOutKeepsTheCapture) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  // The browser's main thread is one of the test's own, so that its X connections end before
  // the server does.
  kst::platform::onGuiThread([&] {
    BrowserWindowTile browser(100, 200, 64, 36);
    ASSERT_NE(browser.display, nullptr);
    auto& host = browser.host;
    auto& plugin = browser.plugin;
    auto call = [&](const std::string& method, const FB::VariantList& args = {}) { return browser.call(method, args); };
    Display* display = browser.display;
    const Window tile = browser.xwindow;

    // All callbacks append to this one list, which shows the order across different events. The
    // arguments are kept separately by each page function.
    std::vector<std::string> order;
    std::map<std::string, std::shared_ptr<PageFunction>> callbacks;
    for (const char* name : {"mouseDown", "mouseDragStart", "mouseUp", "mouseDragStop", "mouseDoubleClick"}) {
      callbacks[name] = std::make_shared<PageFunction>(host, [&order, name] { order.push_back(name); });
      call("registerCallback", {std::string(name), FB::JSObjectPtr(callbacks[name])});
    }
    auto keyDown = std::make_shared<PageFunction>(host);
    call("registerKeyDown", {FB::JSObjectPtr(keyDown)});

    ASSERT_TRUE(browser.attach());
    auto& window = browser.window;
    call("getID");
    // Runs the browser's loop until cond holds (bounded).
    auto pumpUntil = [&](const std::function<bool()>& cond) {
      // At most 500 rounds of 4 ms, so about two seconds. The condition is tested once more at the
      // end, which gives the answer after the last round too.
      for (int i = 0; i < 500 && !cond(); ++i) {
        host->pump();
        ::usleep(4000);
      }
      return cond();
    };
    // Asks the server over a fresh connection. A grab is refused with AlreadyGrabbed only while
    // another client holds the pointer. If the probe's own grab succeeds, closing its connection
    // gives the pointer free again.
    auto grabbedByOthers = [&] {
      Display* probe = XOpenDisplay(nullptr);
      const int answer = XGrabPointer(probe, DefaultRootWindow(probe), False, ButtonPressMask, GrabModeAsync,
                                      GrabModeAsync, None, None, CurrentTime);
      XCloseDisplay(probe);
      return answer == AlreadyGrabbed;
    };

    // The tile covers x 100 to 163 and y 200 to 235, so this point is 10, 20 inside it. The page
    // is told 110, 220: the callbacks carry screen positions, not positions in the tile.
    XTestFakeMotionEvent(display, 0, 110, 220, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeMotionEvent(display, 0, 5, 5, 0);  // out of the tile with the button held
    XSync(display, False);
    EXPECT_TRUE(pumpUntil([&] { return window->hasCapture(); })) << "the drag out kept no capture";
    XTestFakeButtonEvent(display, 1, False, 0);
    XSync(display, False);
    EXPECT_TRUE(pumpUntil([&] { return order.size() >= 4; }));
    EXPECT_FALSE(window->hasCapture());
    EXPECT_FALSE(plugin->mouseHeld());
    // hasCapture is only the plug-in window's own view. The probe checks that the server has
    // really freed the pointer, without which other programs could not be clicked.
    EXPECT_TRUE(pumpUntil([&] { return !grabbedByOthers(); })) << "the capture was not released";

    XTestFakeMotionEvent(display, 0, 120, 210, 0);
    for (int click = 0; click < 2; ++click) {
      XTestFakeButtonEvent(display, 1, True, 0);
      XTestFakeButtonEvent(display, 1, False, 0);
    }
    // Key events go to the window with the input focus, not to the one under the pointer, so the
    // tile needs the focus before the key is sent.
    XSetInputFocus(display, tile, RevertToParent, CurrentTime);
    const KeyCode a = XKeysymToKeycode(display, XK_a);
    XTestFakeKeyEvent(display, a, True, 0);
    XTestFakeKeyEvent(display, a, False, 0);
    XSync(display, False);
    EXPECT_TRUE(pumpUntil([&] { return !keyDown->calls.empty() && order.size() >= 9; }));

    // Three groups: the drag out gives four entries, and so does the first click. In the second
    // click, mouseDoubleClick takes the place of mouseDown and mouseDragStart, while mouseUp and
    // mouseDragStop still follow. That makes 4 + 4 + 3 = 11.
    EXPECT_EQ(order, (std::vector<std::string>{"mouseDown", "mouseDragStart", "mouseUp", "mouseDragStop", "mouseDown",
                                               "mouseDragStart", "mouseUp", "mouseDragStop", "mouseDoubleClick",
                                               "mouseUp", "mouseDragStop"}));
    auto args = [](const FB::VariantList& list) {
      std::vector<int> out;
      for (const auto& a : list) out.push_back(a.convert_cast<int>());
      return out;
    };
    EXPECT_EQ(args(callbacks["mouseDown"]->calls.at(0)), (std::vector<int>{0, 110, 220, 0}));
    EXPECT_EQ(args(callbacks["mouseUp"]->calls.at(0)), (std::vector<int>{0, 5, 5, 0})) << "released outside";
    EXPECT_EQ(args(callbacks["mouseDoubleClick"]->calls.at(0)), (std::vector<int>{0, 120, 210, 0}));
    ASSERT_FALSE(keyDown->calls.empty());
    // The key typed is a small a, whose character code would be 0x61. The page gets 0x41, which
    // names the key whatever its case.
    EXPECT_EQ(args(keyDown->calls[0]), (std::vector<int>{0x41})) << "a virtual-key code";
  });
}

// A frame delivered on the video thread asks for a repaint of the browser's window; the
// exposure comes back through the tile's plug-in window and draws the picture there.
TEST_F(TileObject, FramesOnAWindowedTileAreDrawnThroughTheExposureTheyAskFor) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  constexpr int kWidth = 320, kHeight = 180;
  webrtc::I420VideoFrame frame;
  kst::testing::fillPicture(frame, 640, 360);
  // The frame is twice the tile's size in both directions, so the reference picture already
  // includes the scaling. The top byte of each pixel is then cleared, leaving the 24 colour bits
  // for the comparison.
  auto want = kst::testing::expectedPicture(frame, kWidth, kHeight);
  for (auto& p : want) p &= 0xFFFFFF;
  kst::platform::onGuiThread([&] {
    BrowserWindowTile browser(0, 0, kWidth, kHeight);
    auto& host = browser.host;
    auto& api = browser.api;
    auto dimensions = std::make_shared<PageFunction>(host);
    browser.call("setDimensionsChangedCallback", {FB::JSObjectPtr(dimensions)});
    ASSERT_TRUE(browser.attach());
    browser.call("getID");
    EXPECT_EQ(browser.call("getRenderType").convert_cast<int>(), 2);

    // This thread stands in join while the frame is delivered, so the renderer must not wait for
    // the browser's thread, or both would hang. The drawing itself has to happen later, in the
    // pumping below. The join also keeps frame and api valid for as long as the video thread uses
    // them.
    std::thread([&] {
      auto* video = api->mainRenderer()->externalRenderer();
      video->onFrameSizeChanged(640, 360, 1, 0);
      video->renderFrame(&frame);
    }).join();
    // -1 means that nothing has been compared yet, so the loop runs at least once and a window
    // that is never drawn cannot pass as equal.
    int differing = -1;
    for (int i = 0; i < 500 && differing != 0; ++i) {
      host->pump();
      ::usleep(4000);
      differing =
          kst::testing::differingPixels(kst::testing::windowPixels(browser.xwindow, kWidth, kHeight), want, 3);
    }
    EXPECT_EQ(differing, 0);
    ASSERT_EQ(dimensions->calls.size(), 1u);
    EXPECT_EQ(dimensions->calls[0][0].convert_cast<int>(), 640);
  });
}

// The presenter widget through the tile's script methods: shown at the width's aspect, its
// position read back, and the sharing info bar's button message turned into the page's
// button callback once the page listens.
TEST_F(TileObject, PresenterWidgetMethodsDriveTheWidgetAndInfoBarButtonsReachThePage) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  kst::platform::onGuiThread([&] {
    BrowserWindowTile browser(100, 200, 64, 36);
    ASSERT_TRUE(browser.attach());
    auto call = [&](const std::string& method, const FB::VariantList& args = {}) { return browser.call(method, args); };
    call("getID");
    // The height passed, 999, has no effect. It is worked out from the width at 16:9: 480 * 9 / 16
    // = 270.
    call("showPresenterWidget", {true, 100, 100, true, true, FB::variant(), 480, 999});
    const auto position = call("getPresenterWidgetPosition").convert_cast<FB::VariantMap>();
    EXPECT_EQ(position, (FB::VariantMap{{"x", 100}, {"y", 100}, {"width", 480}, {"height", 270}}));
    ASSERT_NE(browser.plugin->presenterWidget(), nullptr);
    EXPECT_TRUE(kst::platform::IsWindowVisible(browser.plugin->presenterWidget()->hwnd));
    call("setPresenterWidgetStrings",
         {FB::VariantMap{{"video", FB::VariantList{std::string("Stop video"), std::string("Start video")}},
                         {"unknown", FB::VariantList{std::string("x")}}}});
    // The place of a text in its list is the button state it belongs to, so "Stop video" is for
    // state 0 and "Start video" for state 1. The unknown name in the same map is passed over and
    // does not spoil the rest.
    EXPECT_EQ(browser.plugin->presenterWidget()->toolbar.buttons[1].tooltips,
              (std::map<int, std::string>{{0, "Stop video"}, {1, "Start video"}}));
    // The widget's and the info bar's texts are named too.
    call("setPresenterWidgetStrings", {FB::VariantMap{{"novideo", FB::VariantList{std::string("Camera off")}},
                                                      {"sharing_stop", FB::VariantList{std::string("Stop")}}}});
    call("setPresenterWidgetButtonTooltip", {std::string("sharing_title"), 0, std::string("Sharing")});
    EXPECT_EQ(browser.plugin->presenterWidget()->noVideoLabel.text, "Camera off");
    EXPECT_EQ(browser.plugin->presenterWidget()->stopSharingText, "Stop");
    EXPECT_EQ(browser.plugin->presenterWidget()->sharingTitleText, "Sharing");

    auto pressed = std::make_shared<PageFunction>(browser.host);
    EXPECT_EQ(call("registerPresenterWidgetButtonCallback", {FB::JSObjectPtr(pressed)}).convert_cast<int>(), 0);
    // The system gives the same number to everyone who registers the same name, and the number is
    // not fixed in advance. Asking by name is how sender and tile come to agree on it.
    const auto barMessage = kst::platform::RegisterWindowMessage("WM_KST_SHARING_BORDER_TO_WIDGET");
    FB::WindowsEvent early(barMessage, 2, 0);
    EXPECT_FALSE(browser.plugin->HandleEvent(&early, browser.window.get()));  // not listening yet
    // Registering the callback was not enough, as the early message went unhandled. From here on
    // the message's first parameter picks the name the page receives: 2 becomes "sharing" and 3
    // becomes "rdc_stop".
    call("listenForScreenShareEvents", {true});
    FB::WindowsEvent right(barMessage, 2, 0), left(barMessage, 3, 0);
    EXPECT_TRUE(browser.plugin->HandleEvent(&right, browser.window.get()));
    EXPECT_TRUE(browser.plugin->HandleEvent(&left, browser.window.get()));
    for (int i = 0; i < 500 && pressed->calls.size() < 2; ++i) browser.host->pump();
    EXPECT_EQ(pressed->calls, (std::vector<FB::VariantList>{{std::string("sharing")}, {std::string("rdc_stop")}}));
    call("showPresenterWidget", {false, 0, 0, false, true});
    EXPECT_EQ(call("getPresenterWidgetPosition").convert_cast<FB::VariantMap>(), FB::VariantMap{});

    // The sub-stream renderer draws into the same widget, and lets go of it with the window.
    const std::shared_ptr<WinKstRenderer> sub = browser.plugin->createSubStreamRenderer();
    EXPECT_EQ(sub->presenterWidget, browser.plugin->presenterWidget());
    FB::DetachedEvent detached;
    // sub is still held here after the detach has removed the widget, so its pointer to the widget
    // must be cleared, or a late frame would draw into a window that is gone.
    browser.plugin->HandleEvent(&detached, browser.window.get());
    EXPECT_EQ(sub->presenterWidget, nullptr);
  });
}

// With the multi-view feature the tile draws through the multi-view renderer, whose streams the
// page chooses with setStreamDisplay and whose picture-in-picture box setResizablePip sizes.
TEST_F(TileObject, MultiViewTilesDrawThroughTheMultiViewRenderer) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  kst::platform::onGuiThread([&] {
    BrowserWindowTile browser(10, 10, 640, 360);
    // The feature is switched on before the attach and getID, so that it is already known when the
    // drawing layer is chosen. The cast below succeeds only if that layer is the multi-view one.
    browser.call("setMultiViewFeature", {true});
    ASSERT_TRUE(browser.attach());
    browser.call("getID");
    auto multi = std::dynamic_pointer_cast<D3DMultiVideoRenderer>(browser.plugin->mainRenderer()->d3dLayer());
    ASSERT_NE(multi, nullptr);
    EXPECT_FALSE(multi->widgetMode);
    browser.call("setStreamDisplay", {true, true});
    EXPECT_EQ(multi->renderMode, D3DMultiVideoRenderer::PiP_VIEW);
    // In the 640 by 360 tile the box keeps 20 pixels from the top and from the right edge: 640 -
    // 20 = 620. It is 260 wide, and 260 * 9 / 16 = 146.25 is cut to 146, which puts its bottom at
    // 166.
    EXPECT_EQ(multi->streamRects[1], (kst::platform::RECT{360, 20, 620, 166}));
    browser.call("setStreamDisplay", {false, true});
    // With the first stream switched off, the drawing order must shrink to a single entry; one
    // left over from the picture-in-picture layout would fail the comparison of the whole map.
    EXPECT_EQ(multi->zOrder, (std::map<int, int>{{0, 1}}));
    browser.call("setResizablePip", {true, 0.5});
    EXPECT_TRUE(multi->resizablePip);
    EXPECT_FLOAT_EQ(multi->pipScale, 0.5f);
  });
}

}  // namespace
