/*
 * Queues calls from any thread and runs them on the browser's main thread, oldest first.
 * ScheduleOnMainThread stores a call and asks the browser for one callback; that callback, or code
 * pumping by hand, takes the oldest entry through RunOnePendingCall. Shutdown sets a flag that
 * refuses new calls and drops the waiting ones.
 */
#include "FB/BrowserHost.h"

#include <algorithm>

namespace FB {

namespace {
void runScheduledCall(void* data) {
  // Takes back the weak_ptr allocated in ScheduleOnMainThread, so it is freed whether or not the
  // host still exists.
  std::unique_ptr<std::weak_ptr<BrowserHost>> weakHost(static_cast<std::weak_ptr<BrowserHost>*>(data));
  // A call that arrives after its instance went away is dropped.
  if (auto host = weakHost->lock()) host->RunOnePendingCall();
}
}  // namespace

BrowserHost::BrowserHost() : mainThread_(std::this_thread::get_id()) {}

bool BrowserHost::ScheduleOnMainThread(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (shutDown_) return false;
  pending_.push_back(std::move(call));
  scheduleAsyncCall(&runScheduledCall, new std::weak_ptr<BrowserHost>(weak_from_this()));
  return true;
}

bool BrowserHost::RunOnePendingCall() {
  std::function<void()> call;
  {
    std::lock_guard lock(mutex_);
    if (shutDown_ || pending_.empty()) return false;
    call = std::move(pending_.front());
    pending_.pop_front();
  }
  // Runs with the mutex released, because the call may schedule more work and the mutex is not
  // recursive.
  call();
  return true;
}

void BrowserHost::retainJSAPIPtr(const std::shared_ptr<JSAPI>& object) { retained_.push_back(object); }

void BrowserHost::releaseJSAPIPtr(const std::shared_ptr<JSAPI>& object) {
  auto it = std::find(retained_.begin(), retained_.end(), object);
  if (it != retained_.end()) retained_.erase(it);
}

void BrowserHost::freeRetainedObjects() {
  auto released = std::move(retained_);
  retained_.clear();
}

void BrowserHost::shutdown() {
  // Outlives the locked block, so the dropped calls and their captures are destroyed without the
  // mutex held.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
    dropped.swap(pending_);
  }
  freeRetainedObjects();
}

bool BrowserHost::isShutDown() const {
  std::lock_guard lock(mutex_);
  return shutDown_;
}

std::string DOM::Window::getLocation() const {
  if (!window_) return {};
  variant location = window_->GetProperty("location");
  auto object = location.convert_cast<JSObjectPtr>();
  if (!object) return {};
  return object->GetProperty("href").convert_cast<std::string>();
}

}  // namespace FB
