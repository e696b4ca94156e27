// A plug-in library for the page host's tests of the framework: the dispatch test object
// plus members that reach the browser host (threads, page objects, GET, proxy, events).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DispatchTestObject.h"
#include "FB/PluginCore.h"

namespace {

class TestPluginAPI;

// A page function held by a worker thread past its page's close: the worker tries the call
// (refused, the instance is gone) and lets the function go there, off the browser's thread.
struct WorkerHold {
  std::mutex lock;
  std::condition_variable changed;
  bool drop = false;
  // Must be joined before holdOnWorker assigns a new thread, since assigning over a joinable
  // std::thread ends the process. Each hold therefore needs a dropHeldOnWorker before the next.
  std::thread worker;
};
// Global rather than part of a plug-in instance, so that a second page's object can release the
// function the first page left behind.
WorkerHold workerHold;

class TestPlugin : public FB::PluginCore {
 public:
  // Records each event it knows as one line of text and reports it handled; others return false
  // and leave no trace. A mouse button event adds its position, as in "mousedown 3,4".
  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override {
    const char* name = nullptr;
    if (dynamic_cast<FB::MouseDownEvent*>(event)) name = "mousedown";
    else if (dynamic_cast<FB::MouseUpEvent*>(event)) name = "mouseup";
    else if (dynamic_cast<FB::MouseMoveEvent*>(event)) name = "mousemove";
    else if (dynamic_cast<FB::KeyDownEvent*>(event)) name = "keydown";
    else if (dynamic_cast<FB::KeyUpEvent*>(event)) name = "keyup";
    else if (dynamic_cast<FB::AttachedEvent*>(event)) name = "attached";
    else if (dynamic_cast<FB::DetachedEvent*>(event)) name = "detached";
    else if (dynamic_cast<FB::RefreshEvent*>(event)) name = "refresh";
    if (!name) return false;
    std::string text = name;
    if (auto* button = dynamic_cast<FB::MouseButtonEvent*>(event))
      text += " " + std::to_string(button->m_x) + "," + std::to_string(button->m_y);
    if (auto* attached = dynamic_cast<FB::AttachedEvent*>(event)) {
      // A source that is null or no PluginWindow counts as windowless.
      auto* window = dynamic_cast<FB::PluginWindow*>(source);
      text += window && !window->isWindowless() ? " windowed" : " windowless";
      (void)attached;
    }
    // Recorded before the refusal below, so a refused attach still shows in the list.
    events.push_back(text);
    // An element whose params ask for it refuses its page on attach.
    if (dynamic_cast<FB::AttachedEvent*>(event) && getParam("refuse")) throw FB::script_error("Refused page");
    return true;
  }
  FB::VariantList events;

 protected:
  FB::JSAPIPtr createJSAPI() override;
};

// Holds the plug-in weakly and looks it up again on each use, so a page that keeps this object
// can't keep the plug-in alive. Once the plug-in is gone, members that need it throw
// object_invalidated.
class TestPluginAPI : public DispatchTestObject {
 public:
  explicit TestPluginAPI(std::weak_ptr<TestPlugin> plugin) : plugin_(std::move(plugin)) {
    registerMethod("events", FB::make_method(this, &TestPluginAPI::eventsSeen));
    registerMethod("location", FB::make_method(this, &TestPluginAPI::location));
    registerMethod("callFromWorker", FB::make_method(this, &TestPluginAPI::callFromWorker));
    registerMethod("onMainThread", FB::make_method(this, &TestPluginAPI::onMainThread));
    registerMethod("holdOnWorker", FB::make_method(this, &TestPluginAPI::holdOnWorker));
    registerMethod("dropHeldOnWorker", FB::make_method(this, &TestPluginAPI::dropHeldOnWorker));
    registerMethod("callNow", FB::make_method(this, &TestPluginAPI::callNow));
    registerMethod("readArray", FB::make_method(this, &TestPluginAPI::readArray));
    registerMethod("makeChild", FB::make_method(this, &TestPluginAPI::makeChild));
    registerMethod("isChild", FB::make_method(this, &TestPluginAPI::isChild));
    registerMethod("fetch", FB::make_method(this, &TestPluginAPI::fetch));
    registerMethod("proxyFor", FB::make_method(this, &TestPluginAPI::proxyFor));
    registerMethod("list", FB::make_method(this, &TestPluginAPI::list));
  }

  FB::VariantList eventsSeen() { return plugin()->events; }
  std::string location() { return host()->getDOMWindow()->getLocation(); }

  // A worker thread schedules the page function; the page sees whether the worker was the main thread.
  void callFromWorker(const FB::JSObjectPtr& callback, const std::string& value) {
    // host() runs here, on the calling thread, and the worker gets its own copy of the host
    // pointer. Nothing in the thread uses this object, which may be gone before the detached
    // thread ends.
    std::thread([callback, value, host = host()] {
      callback->InvokeAsync("", {value, host->isMainThread()});
    }).detach();
  }
  bool onMainThread() { return host()->isMainThread(); }

  void holdOnWorker(const FB::JSObjectPtr& callback) {
    // Reset before the thread starts; a true left from an earlier round would let the new worker
    // go at once.
    workerHold.drop = false;
    // The lambda is mutable because the worker resets its own copy of the function.
    workerHold.worker = std::thread([held = callback]() mutable {
      std::unique_lock lock(workerHold.lock);
      // The predicate covers spurious wake-ups and a drop set before the wait begins.
      workerHold.changed.wait(lock, [] { return workerHold.drop; });
      held->InvokeAsync("", {});
      held.reset();
    });
  }
  // Called from another page: the worker lets go of its function and ends.
  void dropHeldOnWorker() {
    {
      // The lock is released before the join below: the worker has to take it again to leave its
      // wait, so joining with it held would deadlock.
      std::lock_guard lock(workerHold.lock);
      workerHold.drop = true;
    }
    workerHold.changed.notify_all();
    // Does nothing when no function is held. After the join the worker's reference is gone for
    // certain.
    if (workerHold.worker.joinable()) workerHold.worker.join();
  }

  FB::variant callNow(const FB::JSObjectPtr& function, const FB::variant& argument) {
    return function->Invoke("", {argument});
  }
  int32_t readArray(const FB::JSObjectPtr& array) { return int32_t(array->getArray().size()); }

  FB::JSAPIPtr makeChild() {
    // A second call replaces the child, and isChild then answers false for the first one.
    child_ = std::make_shared<DispatchTestObject>();
    return child_;
  }
  // The null test comes first because before makeChild the stored child is null too, and null
  // would match it.
  bool isChild(const FB::JSAPIPtr& object) { return object && object == child_; }

  void fetch(const std::string& url, const FB::JSObjectPtr& done) {
    // Shared by both callbacks, which outlive this call: progress values are added to the list and
    // the completion passes on what has gathered by then.
    auto reports = std::make_shared<FB::VariantList>();
    bool started = host()->AsyncGet(
        url,
        [done, reports](bool ok, const std::string& headers, const std::string& body) {
          // Passes only the first header line. Without a newline find gives npos and substr takes
          // the whole text.
          done->InvokeAsync("", {ok, body, headers.substr(0, headers.find('\n')), *reports});
        },
        [reports](float percent) { reports->push_back(percent); });
    // A request that didn't start reports here, with three values and no progress list.
    if (!started) done->InvokeAsync("", {false, "", "not started"});
  }

  FB::VariantMap proxyFor(const std::string& url) {
    std::map<std::string, std::string> settings;
    FB::VariantMap out;
    // The page gets an empty map when no proxy settings are found.
    if (!host()->DetectProxySettings(settings, url)) return out;
    for (const auto& [k, v] : settings) out[k] = v;
    return out;
  }

  FB::VariantList list() { return {1, "two", FB::VariantList{3.5, true}}; }

 private:
  std::shared_ptr<TestPlugin> plugin() const {
    auto p = plugin_.lock();
    // Thrown instead of returning null, so callers can use the result without a check. The
    // returned shared pointer keeps the plug-in alive while they do.
    if (!p) throw FB::object_invalidated();
    return p;
  }
  FB::BrowserHostPtr host() const { return plugin()->getHost(); }

  std::weak_ptr<TestPlugin> plugin_;
  FB::JSAPIPtr child_;
};

// Defined here because make_shared needs the complete TestPluginAPI. shared_from_this needs a
// plug-in already owned by a shared pointer, which createPlugin provides.
FB::JSAPIPtr TestPlugin::createJSAPI() {
  return std::make_shared<TestPluginAPI>(std::static_pointer_cast<TestPlugin>(shared_from_this()));
}

class TestFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override { return std::make_shared<TestPlugin>(); }
  std::string getPluginName() override { return "Framework Test Plugin"; }
  std::string getPluginDescription() override { return "Framework Test Plugin"; }
  std::string getMIMEDescription() override { return "application/x-fbtest::Framework Test Plugin;"; }
};

}  // namespace

// Outside the unnamed namespace so other code can link to it. The factory is made on the first
// call, and later calls return the same one.
FB::FactoryBasePtr getFactoryInstance() {
  static FB::FactoryBasePtr factory = std::make_shared<TestFactory>();
  return factory;
}
