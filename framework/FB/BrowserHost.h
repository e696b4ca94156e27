// FB::BrowserHost: what the plug-in asks of the browser that hosts one instance - running
// work on the browser's main thread, the page's location, HTTP GETs through the browser,
// the browser's proxy for an address, and the script objects it keeps alive for the page.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FB/JSObject.h"

namespace FB {

namespace DOM {
// The page's window object, reduced to what the plug-in reads of it.
class Window {
 public:
  explicit Window(JSObjectPtr window) : window_(std::move(window)) {}
  // The page address (window.location.href); empty when the page has none.
  std::string getLocation() const;
  JSObjectPtr getJSObject() const { return window_; }

 private:
  JSObjectPtr window_;
};
using WindowPtr = std::shared_ptr<Window>;
}  // namespace DOM

// Result of an asynchronous GET: success, the response headers as text, and the body.
using HttpCallback = std::function<void(bool success, const std::string& headers, const std::string& body)>;
// Progress of an asynchronous GET, each time data arrive: the share of the body received so
// far in percent, or 0 while the server has not told the length.
using HttpProgress = std::function<void(float percent)>;

class BrowserHost : public std::enable_shared_from_this<BrowserHost> {
 public:
  BrowserHost();
  virtual ~BrowserHost() = default;

  // Runs `call` on the browser's main thread, later; false once the host is shut down.
  // Safe from any thread.
  bool ScheduleOnMainThread(std::function<void()> call);
  // Runs the oldest call scheduled through this host that has not run yet; false when there
  // is none. Main thread only: lets code that must block the main thread keep it pumped.
  bool RunOnePendingCall();
  bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

  virtual DOM::WindowPtr getDOMWindow() = 0;

  // Starts a GET of `url` through the browser; `progress` (may be empty) and `done` run on
  // the main thread.
  virtual bool AsyncGet(const std::string& url, HttpCallback done, HttpProgress progress) = 0;

  // Fills `settings` with the browser's proxy for `url`: "type" ("http", "socks" or "none"),
  // "hostname" and "port". False when the browser cannot tell.
  virtual bool DetectProxySettings(std::map<std::string, std::string>& settings, const std::string& url) = 0;

  // Script objects handed to the page are kept here until the instance goes away.
  void retainJSAPIPtr(const std::shared_ptr<JSAPI>& object);
  void releaseJSAPIPtr(const std::shared_ptr<JSAPI>& object);
  void freeRetainedObjects();

  // After shutdown nothing more is scheduled and page objects stop calling the page.
  virtual void shutdown();
  bool isShutDown() const;

 protected:
  // Hands one call to the browser's main-thread queue.
  virtual void scheduleAsyncCall(void (*func)(void*), void* userData) = 0;

 private:
  std::thread::id mainThread_;
  mutable std::mutex mutex_;  // guards shutDown_, pending_ and the hand-off to scheduleAsyncCall
  bool shutDown_ = false;
  // Calls scheduled and not yet run, oldest first; each asynchronous call the browser makes
  // back runs the oldest, so the browser's calls and RunOnePendingCall keep one order.
  std::deque<std::function<void()>> pending_;
  std::vector<std::shared_ptr<JSAPI>> retained_;  // main thread only
};

using BrowserHostPtr = std::shared_ptr<BrowserHost>;

}  // namespace FB
