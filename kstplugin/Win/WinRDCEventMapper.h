// The remote-control input mapper of both sides. Controlling side (role 1): the tile's window
// messages become records. Controlled side (role 2): records become desktop input on the shared
// monitor, held back while the local user moves the pointer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "FBtoRDCEventMapper.h"

class WinRDCEventMapper : public FBtoRDCEventMapper {
 public:
  static constexpr std::int64_t kLocalInputHoldOffMs = 2000;

  explicit WinRDCEventMapper(std::int32_t role);
  ~WinRDCEventMapper() override;

  bool mapEvent(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                std::vector<kst_rdc_input>& records) override;
  bool injectEvent(const kst_rdc_input& record) override;
  void registerBlockedKeysMessage(std::int32_t mode) override;
  void stopEventsMonitor() override;
  void setPluginWindow(FB::PluginWindow* window) override;
  void setPlatformSpecificMonitorId(std::int32_t index) override;
  // Recomputes the mapping onto the shared monitor (after display changes).
  void UpdateMonitorCoords();

  bool monitorRunning() const { return monitorRunning_.load(); }
  std::int32_t monitorStarts() const { return monitorStarts_.load(); }
  std::int32_t monitorIndex() const { return monitorIndex_.load(); }
  bool mappingOn();

 private:
  void mapMouseButton(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam, kst_rdc_input& record);
  std::uint32_t clickCount(unsigned button, bool down);
  static std::int32_t mapVirtualKey(std::uintptr_t wParam, std::intptr_t lParam);
  static std::uint32_t toggleState(std::int32_t key);
  // A hidden window on a thread of its own ("KstWinEventMonitor") that recomputes the mapping
  // when the displays change.
  void CreateMonitorChangeDetectWindow();
  static std::intptr_t monitorProcedure(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                           std::intptr_t lParam);
  void injectMouse(const kst_rdc_input& record);
  void injectKey(const kst_rdc_input& record);

  struct ClickSlot {
    std::int64_t tick = 0;
    std::uint32_t count = 0;
  };
  std::array<ClickSlot, 10> clicks_{};
  std::int64_t doubleClickMs_;
  std::int32_t lastX_ = -1, lastY_ = -1;
  std::uint32_t blockedKeysMessage_ = 0;

  std::mutex lock_;  // guards the mapping
  std::uintptr_t monitor_ = 0;
  float scaleX_ = 0, offsetX_ = 0, scaleY_ = 0, offsetY_ = 0;

  std::thread monitorThread_;
  std::uintptr_t monitorWindow_ = 0;

  std::atomic<bool> monitorRunning_{false};
  std::atomic<std::int32_t> monitorStarts_{0};
  std::atomic<std::int32_t> monitorIndex_{-1};
};
