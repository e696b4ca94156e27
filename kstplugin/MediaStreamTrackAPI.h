// MediaStreamTrackAPI: one track of a media stream, a thin handle. Switching a local track off
// or on, reading its level and setting the speaker volume are requests to the call manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "FB/JSAPIAuto.h"

namespace kst_loft {
class tamberSipManager;
}

// How a track reaches the call manager: runs the request with it while it exists and answers
// false when there is none. The SIP thread deletes the call manager at its exit; a track used
// after that acts as if there were none. Empty: the track has no call manager.
using CallManagerAccess = std::function<bool(const std::function<void(kst_loft::tamberSipManager&)>&)>;

class MediaStreamTrackAPI : public FB::JSAPIAuto {
 public:
  MediaStreamTrackAPI(bool enabled, CallManagerAccess sipManager, std::string kind, std::string label);
  ~MediaStreamTrackAPI() override;

  std::string get_kind() const { return m_kind; }
  std::string get_label() const { return m_label; }
  bool get_enabled() const;
  void set_enabled(bool enabled);
  std::int32_t get_height() const { return m_height; }
  std::int32_t get_width() const { return m_width; }
  float get_vol();
  bool get_available() const { return m_available; }

  std::int32_t startVolumeMonitor();
  std::int32_t stopVolumeMonitor();
  void setSpkVol(std::uint32_t volume);

  // Set false once by the creator of a local video track whose camera is unavailable.
  void setAvailable(bool available) { m_available = available; }
  // The call is closed: later requests find no call manager.
  void detachCallManager() { m_sip_manager = nullptr; }

  // A remote track is labelled with a decimal number; every other label is a device name.
  static bool isRemoteLabel(const std::string& label);
  bool isRemote() const { return isRemoteLabel(m_label); }

 private:
  std::string m_kind;
  std::string m_label;
  bool m_enabled;
  bool m_available = true;
  std::int32_t m_height = 0;
  std::int32_t m_width = 0;
  // Runs `request` with the call manager; false without one.
  bool withSipManager(const std::function<void(kst_loft::tamberSipManager&)>& request) const {
    return m_sip_manager && m_sip_manager(request);
  }

  CallManagerAccess m_sip_manager;
};
