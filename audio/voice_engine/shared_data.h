// What the engine's interfaces share: its instance id, channels, devices, processing, the
// initialised state and the last error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "audio/audio_device/include/audio_device.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/system_wrappers/trace.h"
#include "audio/voice_engine/channel_manager.h"
#include "audio/voice_engine/output_mixer.h"
#include "audio/voice_engine/transmit_mixer.h"

namespace webrtc {

class VoiceEngineObserver;

namespace voe {

class SharedData {
 public:
  SharedData();
  ~SharedData();

  int instance_id() const { return instanceId_; }
  ChannelManager& channel_manager() { return channelManager_; }
  TransmitMixer& transmit_mixer() { return transmitMixer_; }
  OutputMixer& output_mixer() { return outputMixer_; }
  // Held by the calls that change what the engine is made of (Init, Terminate, device layer).
  std::mutex& api_mutex() { return apiMutex_; }

  // Under api_mutex():
  bool initialized() const { return initialized_.load(); }
  void set_initialized(bool value) { initialized_ = value; }
  AudioDeviceModule* audio_device() const { return audioDevice_; }
  void set_audio_device(AudioDeviceModule* external, std::unique_ptr<AudioDeviceModule> own);
  AudioProcessing* audio_processing() const { return audioProcessing_; }
  void set_audio_processing(AudioProcessing* external, std::unique_ptr<AudioProcessing> own);
  AudioDeviceModule::AudioLayer requested_layer() const { return requestedLayer_; }
  void set_requested_layer(AudioDeviceModule::AudioLayer layer) { requestedLayer_ = layer; }

  // Records the error and traces it with its text and the message.
  void SetLastError(int error, TraceLevel level, const char* message);
  int LastError() const { return lastError_.load(); }
  // The usual first check of a call: false, with 8026 set, when not initialised.
  bool CheckInitialized(const char* call);

  // The registered observer, under its own lock so that deregistering waits for a call in flight.
  bool RegisterObserver(VoiceEngineObserver* observer);
  bool DeRegisterObserver();
  void ReportError(int channel, int error);
  void ReportAudioError(int apiCode, int error);

 private:
  const int instanceId_;
  ChannelManager channelManager_;
  TransmitMixer transmitMixer_;
  OutputMixer outputMixer_;
  std::mutex apiMutex_;
  std::atomic<bool> initialized_{false};
  AudioDeviceModule* audioDevice_ = nullptr;
  std::unique_ptr<AudioDeviceModule> ownAudioDevice_;
  AudioProcessing* audioProcessing_ = nullptr;
  std::unique_ptr<AudioProcessing> ownAudioProcessing_;
  AudioDeviceModule::AudioLayer requestedLayer_ = AudioDeviceModule::kPlatformDefaultAudio;
  std::atomic<int> lastError_{0};
  std::recursive_mutex observerMutex_;  // guards observer_; recursive: a callback may deregister
  VoiceEngineObserver* observer_ = nullptr;
};

}  // namespace voe
}  // namespace webrtc
