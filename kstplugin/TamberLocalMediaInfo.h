// TamberLocalMediaInfo: the page's read-only view of one device choice. The main object hands
// these out as device-list items, device-change items and its own current choice.
#pragma once

#include <cstdint>
#include <string>

#include "FB/JSAPIAuto.h"
#include "marrow/clientcore/callmanager/LocalMediaInfo.h"

class TamberLocalMediaInfo : public FB::JSAPIAuto, public LocalMediaInfo {
 public:
  TamberLocalMediaInfo();

  std::string get_Camera() const { return Camera; }
  std::string get_CameraID() const { return CameraID; }
  bool get_CameraVisibility() const { return CameraVisibility; }
  std::string get_Speaker() const { return Speaker; }
  std::string get_SpeakerID() const { return SpeakerID; }
  bool get_SpeakerVisibility() const { return SpeakerVisibility; }
  std::string get_Microphone() const { return Microphone; }
  std::string get_MicrophoneID() const { return MicrophoneID; }
  bool get_MicrophoneVisibility() const { return MicrophoneVisibility; }
  std::int32_t get_DevType() const { return DevType; }
  std::int32_t get_DevAction() const { return DevAction; }

  // The record part alone, as it is copied to and from the call manager.
  LocalMediaInfo& record() { return *this; }
  const LocalMediaInfo& record() const { return *this; }
};
