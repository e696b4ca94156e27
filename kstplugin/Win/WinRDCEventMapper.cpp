#include "WinRDCEventMapper.h"

#include <charconv>
#include <string_view>

void WinRDCEventMapper::registerBlockedKeysMessage(std::int32_t mode) {
  unregisterBlockedKeysMessage();
  monitorMode_ = mode;
  monitorRunning_ = true;
  ++monitorStarts_;
}

void WinRDCEventMapper::unregisterBlockedKeysMessage() { monitorRunning_ = false; }

void WinRDCEventMapper::setMonitorFromDeviceId(std::string deviceId) {
  if (deviceId.empty()) {
    monitorIndex_ = -1;
    return;
  }
  const std::size_t slash = deviceId.rfind('\\');
  const std::string_view tail =
      slash == std::string::npos ? std::string_view() : std::string_view(deviceId).substr(slash + 1);
  std::int32_t value = 0;
  std::from_chars(tail.data(), tail.data() + tail.size(), value);  // leading number; 0 without one
  monitorIndex_ = value;
}

void WinRDCEventMapper::injectEvent(const kst_rdc_input&) {}
