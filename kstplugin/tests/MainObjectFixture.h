// A main script object in a test: a browser host whose main thread is the test's thread and
// whose scheduled calls run only when the test pumps them, page functions that record their
// calls, and the recording call manager on the SIP thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "FB/BrowserHost.h"
#include "FB/JSObject.h"
#include "EndingBehind.h"
#include "RecordingCallManager.h"
#include "kstpluginAPI.h"
#include "talk/base/logging.h"

namespace kst_test {

class TestBrowserHost : public FB::BrowserHost {
 public:
  FB::DOM::WindowPtr getDOMWindow() override { return nullptr; }
  bool AsyncGet(const std::string&, FB::HttpCallback, FB::HttpProgress) override { return false; }
  bool DetectProxySettings(std::map<std::string, std::string>&, const std::string&) override { return false; }

  // Runs the calls scheduled so far, as the browser's loop would; returns how many.
  int pump() {
    std::deque<std::pair<void (*)(void*), void*>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(calls_);
    }
    for (auto& [func, data] : calls) func(data);
    return int(calls.size());
  }
  std::size_t scheduled() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  ~TestBrowserHost() override {
    // Calls never run still own their data.
    while (pump() > 0) {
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

// A page function: keeps the arguments of every call, made on the browser's main thread.
class PageFunction : public FB::JSObject {
 public:
  explicit PageFunction(const std::shared_ptr<FB::BrowserHost>& host, std::function<void()> onCall = {})
      : FB::JSObject(host), onCall_(std::move(onCall)) {}

  std::vector<FB::VariantList> calls;

  std::vector<std::string> getMemberNames() const override { return {}; }
  bool HasMethod(const std::string&) const override { return false; }
  bool HasProperty(const std::string&) const override { return false; }
  FB::variant GetProperty(const std::string&) override { return {}; }
  void SetProperty(const std::string&, const FB::variant&) override {}
  FB::variant Invoke(const std::string& name, const FB::VariantList& args) override {
    EXPECT_TRUE(name.empty()) << "a page callback is called as a function";
    EXPECT_TRUE(getHost()->isMainThread());
    calls.push_back(args);
    if (onCall_) onCall_();
    return {};
  }

 private:
  std::function<void()> onCall_;
};

class MainObjectTest : public ::testing::Test {
 protected:
  MainObjectTest() {
    // The run lock's file goes to this process's own folder, not the user's.
    if (const char* scratch = std::getenv("TEST_TMPDIR")) ::setenv("XDG_DATA_HOME", scratch, 1);
    RecordingCallManager::install();
  }
  ~MainObjectTest() override {
    // As the plug-in's shutdown does: quit, and the object ends with its threads, wherever
    // the last reference to it goes.
    if (api) api->quit();
    api.reset();
    KST::EndingBehind::waitAll();
    RecordingCallManager::install(false);
    // The plug-in's file logger would otherwise run into process exit.
    talk_base::LogMessage::LogToStream(nullptr, talk_base::LS_NONE);
  }

  std::shared_ptr<PageFunction> pageFunction(std::function<void()> onCall = {}) {
    return std::make_shared<PageFunction>(host, std::move(onCall));
  }
  FB::variant call(const std::string& method, const FB::VariantList& args = {}) {
    return api->Invoke(method, args);
  }

  // Starts the queue and SIP threads and waits for the call manager.
  RecordingCallManager& startThreads() {
    call("enumerateLocalDevices", {FB::JSObjectPtr(pageFunction())});
    RecordingCallManager* manager = RecordingCallManager::waitForRunning();
    if (!manager) throw std::runtime_error("the SIP thread made no call manager");
    return *manager;
  }

  // Posts a result to the queue thread as the call manager does.
  void postResult(std::uint32_t id, talk_base::MessageData* payload = nullptr) {
    api->withCallManager([&](kst_loft::tamberSipManager& manager) { manager.postResult(id, payload); });
  }

  // Waits until the queue thread has handled everything posted to it so far.
  void drainQueue() {
    struct Marker : talk_base::MessageHandler {
      Gate reached;
      void OnMessage(talk_base::Message*) override { reached.open(); }
    } marker;
    api->queueLoop()->Post(&marker);
    ASSERT_TRUE(marker.reached.wait());
  }

  std::shared_ptr<TestBrowserHost> host = std::make_shared<TestBrowserHost>();
  std::shared_ptr<kstpluginAPI> api = std::make_shared<kstpluginAPI>(nullptr, host);
};

}  // namespace kst_test
