// The engine's audio devices: the device layer and the recording and playout device lists.
#pragma once

#include "audio/audio_device/include/audio_device.h"

namespace webrtc {

class VoiceEngine;

class VoEHardware {
 public:
  static VoEHardware* GetInterface(VoiceEngine* voiceEngine);
  virtual int Release() = 0;

  // The layer asked for at the next Init (0-5, AudioDeviceModule::AudioLayer).
  virtual int SetAudioDeviceLayer(AudioDeviceModule::AudioLayer audioLayer) = 0;
  // The layer in use once initialised, else the one asked for.
  virtual int GetAudioDeviceLayer(AudioDeviceModule::AudioLayer& audioLayer) = 0;
  virtual int GetNumOfRecordingDevices(int& devices) = 0;
  virtual int GetNumOfPlayoutDevices(int& devices) = 0;
  // index into the list of the last count; name and guid receive at most 127 bytes and a NUL.
  virtual int GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
  virtual int GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
  // Selects by index into the list of the last count; taken at the next stream start.
  virtual int SetRecordingDevice(int index) = 0;
  virtual int SetPlayoutDevice(int index) = 0;
  // Reports of failing sound-server calls to the observer's CallbackOnAudioError, each api code
  // once until the map of reported ones is reset.
  virtual int EnableAudioErrorReporting(bool enable) = 0;
  virtual bool AudioReportingIsEnabled() = 0;
  virtual int ResetAudioErrorApiMap() = 0;

 protected:
  virtual ~VoEHardware() = default;
};

}  // namespace webrtc
