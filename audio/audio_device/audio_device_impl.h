// The engine's device module: checks and traces over the platform device and its buffer.
#pragma once

#include <atomic>
#include <memory>

#include "audio/audio_device/audio_device_buffer.h"
#include "audio/audio_device/linux/audio_device_pulse_linux.h"

namespace webrtc {

// Owns both the buffer and the device that points to it. The module's own state is little more
// than the initialised flag; stream state, device lists and their locking live in the device.
class AudioDeviceModuleImpl final : public AudioDeviceModule {
 public:
  // Layers 1 (wave) and 2 (core) and the others all give the PulseAudio device; the wave layer
  // also brings its audio-error reporting. Without own threads a test runs Process().
  AudioDeviceModuleImpl(int id, AudioLayer layer, kst::platform::Clock& clock, bool ownThreads);
  // Calls Terminate, so running streams are stopped and their threads joined before the members
  // go.
  ~AudioDeviceModuleImpl() override;

  // One capture and one render step, for modules made without their own threads.
  void Process();
  // The reference is valid as long as the module; the device is made once and not replaced.
  AudioDeviceLinuxPulse& platform_device() { return *device_; }

  // Reports the PulseAudio layer whatever layer was asked for, and works before Init. A null
  // pointer gives -1.
  std::int32_t ActiveAudioLayer(AudioLayer* layer) const override;
  std::int32_t Init() override;
  std::int32_t Terminate() override;
  // Reads the atomic flag without a lock, so another thread may change it right after.
  bool Initialized() const override { return initialized_; }
  std::int16_t PlayoutDevices() override;
  std::int16_t RecordingDevices() override;
  std::int32_t PlayoutDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                 char guid[kAdmMaxGuidSize]) override;
  std::int32_t RecordingDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                   char guid[kAdmMaxGuidSize]) override;
  std::int32_t RegisterEventObserver(AudioDeviceObserver* observer) override;
  // Goes to the buffer, not the device, and so needs no Init.
  std::int32_t RegisterAudioCallback(AudioTransport* transport) override;
  std::int32_t SetPlayoutDevice(std::uint16_t index) override;
  std::int32_t SetRecordingDevice(std::uint16_t index) override;
  std::int32_t InitPlayout() override;
  std::int32_t InitRecording() override;
  std::int32_t StartPlayout() override;
  std::int32_t StopPlayout() override;
  bool Playing() const override;
  std::int32_t StartRecording() override;
  std::int32_t StopRecording() override;
  bool Recording() const override;
  std::int32_t SetMicrophoneVolume(std::uint32_t volume) override;
  std::int32_t MicrophoneVolume(std::uint32_t* volume) const override;
  // Needs Init and a non-null pointer, else -1.
  std::int32_t MaxMicrophoneVolume(std::uint32_t* maxVolume) const override;
  std::int32_t SetMicrophoneMute(bool enable) override;
  std::int32_t MicrophoneMute(bool* enabled) const override;
  std::int32_t SetSpeakerVolume(std::uint32_t volume) override;
  std::int32_t SpeakerVolume(std::uint32_t* volume) const override;
  std::int32_t MaxSpeakerVolume(std::uint32_t* maxVolume) const override;
  std::int32_t SetSpeakerMute(bool enable) override;
  std::int32_t SpeakerMute(bool* enabled) const override;
  std::int32_t PlayoutDelay(std::uint16_t* delayMS) const override;
  std::int32_t RecordingDelay(std::uint16_t* delayMS) const override;
  std::int32_t SetSpeakerEndpointVolume(std::uint32_t volume) override;
  std::int32_t SpeakerEndpointVolume(std::uint32_t* volume) const override;
  std::int32_t SetSpeakerEndpointMute(bool enable) override;
  std::int32_t SpeakerEndpointMute(bool* enabled) const override;
  std::int32_t EnableTypingDetection(bool enable) override;
  bool TypingDetectionEnabled() const override;
  // These three work without Init, but reach the device's own error reporting only when the module
  // was made for the wave layer.
  std::int32_t ResetAudioErrorApiMap() override;
  std::int32_t EnableAudioErrorReporting(bool enable) override;
  bool AudioErrorReporting() const override;

 private:
  const int id_;
  // Fixed at construction from the requested layer, as the device itself does not know that layer.
  const bool waveErrorReporting_;
  // Must stay declared before device_: members are destroyed in reverse order, so the device and
  // its threads go before the buffer they use.
  AudioDeviceBuffer buffer_;
  std::unique_ptr<AudioDeviceLinuxPulse> device_;
  // Atomic because callers on several threads test it before forwarding; it does not make a check
  // and the call after it one step.
  std::atomic<bool> initialized_{false};
};

}  // namespace webrtc
