// The process-wide slot of one platform service: the Linux backend unless a test put a
// replacement in. Reads are lock-free because every thread asks for services all the time.
#pragma once

#include <atomic>

namespace kst::platform {

template <class Service>
class ServiceSlot {
 public:
  explicit ServiceSlot(Service& backend) : backend_(backend) {}
  Service& get() {
    Service* s = replacement_.load(std::memory_order_acquire);
    return s ? *s : backend_;
  }
  void set(Service* replacement) { replacement_.store(replacement, std::memory_order_release); }

 private:
  Service& backend_;
  std::atomic<Service*> replacement_{nullptr};
};

}  // namespace kst::platform
