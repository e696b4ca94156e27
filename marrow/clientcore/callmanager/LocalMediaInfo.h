// The user's device choice, copied by value between the script object, its queue-thread
// handler and the call manager.
#pragma once

#include <cstdint>
#include <string>

class LocalMediaInfo {
 public:
  std::string Camera;
  std::string CameraID;
  bool CameraVisibility = true;
  std::string Microphone;
  std::string MicrophoneID;
  bool MicrophoneVisibility = true;
  std::string Speaker;
  std::string SpeakerID;
  bool SpeakerVisibility = true;
  std::int32_t DevType = 0;    // 0 NONE, 1 AUDIO_IN, 2 AUDIO_OUT, 3 VIDEO
  std::int32_t DevAction = 0;  // 0 NONE, 1 ADDED, 2 REMOVED, 3 UPDATED
  std::int32_t MicrophoneSelection = 0;  // 0 auto, 1 paired, 2 manual
  std::int32_t SpeakerSelection = 0;
  std::string MicrophoneSource;
  std::string SpeakerSource;

  const std::string& getCamera() const { return Camera; }
  const std::string& getCameraID() const { return CameraID; }
  const std::string& getMicrophone() const { return Microphone; }
  const std::string& getMicrophoneID() const { return MicrophoneID; }
  const std::string& getSpeaker() const { return Speaker; }
  const std::string& getSpeakerID() const { return SpeakerID; }
  const std::string& getMicrophoneSource() const { return MicrophoneSource; }
  const std::string& getSpeakerSource() const { return SpeakerSource; }
  void setCamera(std::string v) { Camera = std::move(v); }
  void setCameraID(std::string v) { CameraID = std::move(v); }
  void setMicrophone(std::string v) { Microphone = std::move(v); }
  void setMicrophoneID(std::string v) { MicrophoneID = std::move(v); }
  void setSpeaker(std::string v) { Speaker = std::move(v); }
  void setSpeakerID(std::string v) { SpeakerID = std::move(v); }
  void setMicrophoneSource(std::string v) { MicrophoneSource = std::move(v); }
  void setSpeakerSource(std::string v) { SpeakerSource = std::move(v); }
};

// Texts under which DevType, DevAction and the selections are logged and reported.
const char* devTypeName(std::int32_t type);
const char* devActionName(std::int32_t action);
const char* deviceSelectionName(std::int32_t selection);
