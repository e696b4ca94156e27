// The remote-control input mapper as the main script object drives it on the controlled
// side: the role, the low-level input monitor's state and the shared monitor. Turning
// records into desktop input belongs to the screen-sharing work and is not done here yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <vector>

#include "marrow/clientcore/callmanager/CallManagerTypes.h"

namespace FB {
class PluginWindow;
}

class FBtoRDCEventMapper {
 public:
  virtual ~FBtoRDCEventMapper() = default;
  // Appends the remote-control records of one window message of the tile; true when it
  // appended any. Turning messages into records comes with the controlling side's mapper:
  // until then no message maps.
  virtual bool mapEvent(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                        std::vector<kst_rdc_input>& records) {
    (void)message, (void)wParam, (void)lParam, (void)records;
    return false;
  }
  // Starts the process-wide input monitor with `mode`, stopping it first when it runs.
  virtual void registerBlockedKeysMessage(std::int32_t mode) = 0;
  virtual void unregisterBlockedKeysMessage() = 0;
  // The window whose client area positions are normalised; null for none.
  virtual void setPluginWindow(FB::PluginWindow* window) { pluginWindow_ = window; }
  FB::PluginWindow* pluginWindow() const { return pluginWindow_; }
  // The object the mapper reports to.
  virtual void setTarget(void* target) { target_ = target; }

 protected:
  void* target_ = nullptr;
  FB::PluginWindow* pluginWindow_ = nullptr;
};

class WinRDCEventMapper : public FBtoRDCEventMapper {
 public:
  static constexpr std::int32_t kController = 1;
  static constexpr std::int32_t kControlled = 2;

  explicit WinRDCEventMapper(std::int32_t role) : role_(role) {}

  // Starts the process-wide input monitor with `mode`, stopping it first when it runs.
  void registerBlockedKeysMessage(std::int32_t mode) override;
  void unregisterBlockedKeysMessage() override;
  // Points injected input at the monitor whose index follows the id's last backslash (0
  // without a number there); an empty id gives -1, no particular monitor.
  void setMonitorFromDeviceId(std::string deviceId);
  void injectEvent(const kst_rdc_input& record);

  std::int32_t role() const { return role_; }
  bool monitorRunning() const { return monitorRunning_.load(); }
  std::int32_t monitorStarts() const { return monitorStarts_.load(); }
  std::int32_t monitorIndex() const { return monitorIndex_.load(); }

 private:
  std::int32_t role_;
  std::atomic<bool> monitorRunning_{false};
  std::atomic<std::int32_t> monitorStarts_{0};
  std::atomic<std::int32_t> monitorMode_{0};
  std::atomic<std::int32_t> monitorIndex_{-1};
};
