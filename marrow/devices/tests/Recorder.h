// A control-event handler for tests that keeps what it was told, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "marrow/devices/Control.h"

namespace kst::devices::test {

class Recorder : public IControlEventHandler {
 public:
  void onControlTriggered(const std::uint16_t&) override { add("triggered"); }
  void onControlOn(const std::uint16_t&) override { add("on"); }
  void onControlOff(const std::uint16_t&) override { add("off"); }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(const char* what) {
    std::lock_guard lock(mutex_);
    events_.push_back(what);
  }
  std::mutex mutex_;  // guards events_
  std::vector<std::string> events_;
};

// A field of one bit in report `id` (mask bit 0 of one data byte).
inline HidReportField field(int kind, std::uint8_t id = 1, std::uint16_t usage = 0x20) {
  HidReportField f;
  f.kind = kind;
  f.reportId = id;
  f.mask = {0x01};
  f.usage = usage;
  return f;
}

}  // namespace kst::devices::test
