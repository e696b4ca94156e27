// The reader of a window the browser made: what the plug-in posts to it through the window layer
// reaches the plug-in on the main thread after the input the server sent before the post, and
// once the reader is gone a post fails.
#include <gtest/gtest.h>
// Xlib's macros clash with gtest's names; gtest comes first.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "X11/PluginWindowX11.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

namespace {

namespace win = kst::platform;

// The browser's main thread is the test's: scheduled calls wait until the test runs them.
class TestHost final : public FB::BrowserHost {
 public:
  FB::DOM::WindowPtr getDOMWindow() override { return nullptr; }
  bool AsyncGet(const std::string&, FB::HttpCallback, FB::HttpProgress) override { return false; }
  bool DetectProxySettings(std::map<std::string, std::string>&, const std::string&) override { return false; }

  void runScheduled() {
    for (;;) {
      std::pair<void (*)(void*), void*> call;
      {
        std::lock_guard lock(mutex_);
        if (calls_.empty()) return;
        call = calls_.front();
        calls_.pop_front();
      }
      call.first(call.second);
    }
  }

 protected:
  void scheduleAsyncCall(void (*func)(void*), void* userData) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(func, userData);
  }

 private:
  std::mutex mutex_;  // guards calls_
  std::deque<std::pair<void (*)(void*), void*>> calls_;
};

// Records the window messages, handling them all so no specific events follow.
class Sink final : public FB::PluginEventSink {
 public:
  std::vector<std::pair<unsigned, std::uintptr_t>> messages;
  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource*) override {
    if (auto* m = dynamic_cast<FB::WindowsEvent*>(event)) messages.emplace_back(m->uMsg, m->wParam);
    return true;
  }
};

// Runs the main thread's calls until the sink holds `count` messages; bounded, as the server
// answers in its own time.
bool pumpUntil(TestHost& host, const Sink& sink, std::size_t count) {
  for (int i = 0; i < 2000 && sink.messages.size() < count; ++i) {
    host.runScheduled();
    if (sink.messages.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sink.messages.size() >= count;
}

TEST(PluginWindowX11, PostedMessagesFollowTheInputBeforeThem) {
  kst::testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  Display* browser = XOpenDisplay(nullptr);
  ASSERT_NE(browser, nullptr);
  const Window window = XCreateSimpleWindow(browser, DefaultRootWindow(browser), 0, 0, 200, 100, 0, 0, 0);
  XMapWindow(browser, window);
  XSync(browser, False);
  const auto host = std::make_shared<TestHost>();
  auto reader = FB::PluginWindowX11::create(window, host);
  ASSERT_NE(reader, nullptr);
  auto sink = std::make_shared<Sink>();
  reader->AttachObserver(sink);
  // The pointer is outside the window: keys reach it by the focus.
  XSetInputFocus(browser, window, RevertToParent, CurrentTime);
  XSync(browser, False);
  EXPECT_TRUE(win::IsWindow(window));

  const KeyCode a = XKeysymToKeycode(browser, XK_a);
  XTestFakeKeyEvent(browser, a, True, CurrentTime);
  XTestFakeKeyEvent(browser, a, False, CurrentTime);
  XSync(browser, False);  // the server has handed the keys to the reader's connection
  std::thread([&] { EXPECT_TRUE(win::PostMessage(window, win::WM_APP + 1, 7, 9)); }).join();
  ASSERT_TRUE(pumpUntil(*host, *sink, 3));
  EXPECT_EQ(sink->messages, (std::vector<std::pair<unsigned, std::uintptr_t>>{
                                {win::WM_KEYDOWN, 0x41}, {win::WM_KEYUP, 0x41}, {win::WM_APP + 1, 7}}));

  reader.reset();
  host->runScheduled();
  EXPECT_FALSE(win::PostMessage(window, win::WM_APP + 3, 0, 0));
  EXPECT_FALSE(win::IsWindow(window));
  XDestroyWindow(browser, window);
  XCloseDisplay(browser);
}

}  // namespace
