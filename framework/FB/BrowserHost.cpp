#include "FB/BrowserHost.h"

#include <algorithm>

namespace FB {

namespace {
struct ScheduledCall {
  std::weak_ptr<BrowserHost> host;
  std::function<void()> call;
};

void runScheduledCall(void* data) {
  std::unique_ptr<ScheduledCall> scheduled(static_cast<ScheduledCall*>(data));
  auto host = scheduled->host.lock();
  // A call that arrives after its instance went away is dropped.
  if (!host || host->isShutDown()) return;
  scheduled->call();
}
}  // namespace

BrowserHost::BrowserHost() : mainThread_(std::this_thread::get_id()) {}

bool BrowserHost::ScheduleOnMainThread(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (shutDown_) return false;
  scheduleAsyncCall(&runScheduledCall, new ScheduledCall{weak_from_this(), std::move(call)});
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
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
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
