// The platform device under the device module. The operations a platform may lack have a
// default that traces and fails, so a device implements only what its platform has.
#pragma once

#include <cstdint>

#include "audio/audio_device/include/audio_device.h"

namespace webrtc {

// Only a pointer to the buffer passes through this interface, so a forward declaration is enough.
class AudioDeviceBuffer;

class AudioDeviceGeneric {
 public:
  virtual ~AudioDeviceGeneric() = default;

  virtual std::int32_t Init() = 0;
  virtual std::int32_t Terminate() = 0;
  // Counting comes before naming or choosing: the PulseAudio device replaces its stored list here,
  // and indexes refer to that list. It cuts the list at 32767 entries so the count fits the signed
  // result, where -1 means failure.
  virtual std::int16_t PlayoutDevices() = 0;
  virtual std::int16_t RecordingDevices() = 0;
  virtual std::int32_t PlayoutDeviceName(std::uint16_t index, char* name, char* guid) = 0;
  virtual std::int32_t RecordingDeviceName(std::uint16_t index, char* name, char* guid) = 0;
  // The PulseAudio device refuses this while playing, and keeps the device's identifier rather
  // than the index, so a later recount does not change the choice.
  virtual std::int32_t SetPlayoutDevice(std::uint16_t index) = 0;
  virtual std::int32_t SetRecordingDevice(std::uint16_t index) = 0;
  // Opens the stream that StartPlayout needs. StopPlayout discards it, so each new start needs
  // another InitPlayout first; recording follows the same order.
  virtual std::int32_t InitPlayout() = 0;
  virtual std::int32_t InitRecording() = 0;
  virtual std::int32_t StartPlayout() = 0;
  virtual std::int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual std::int32_t StartRecording() = 0;
  virtual std::int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual std::int32_t SetMicrophoneVolume(std::uint32_t volume) = 0;
  virtual std::int32_t MicrophoneVolume(std::uint32_t* volume) const = 0;
  virtual std::int32_t SetMicrophoneMute(bool enable) = 0;
  virtual std::int32_t MicrophoneMute(bool* enabled) const = 0;
  virtual std::int32_t SetSpeakerVolume(std::uint32_t volume) = 0;
  virtual std::int32_t SpeakerVolume(std::uint32_t* volume) const = 0;
  virtual std::int32_t SetSpeakerMute(bool enable) = 0;
  virtual std::int32_t SpeakerMute(bool* enabled) const = 0;
  // The PulseAudio device clamps to 0..65535 ms, so a negative latency reads as 0.
  virtual std::int32_t PlayoutDelay(std::uint16_t* delayMS) const = 0;
  virtual std::int32_t RecordingDelay(std::uint16_t* delayMS) const = 0;
  // The device keeps this pointer without owning it; the buffer must outlive the device's threads.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;

  // Optional: each default traces at error level and fails.
  virtual std::int32_t SetRecordingSampleRate(std::uint32_t samplesPerSec);
  virtual std::int32_t SetPlayoutSampleRate(std::uint32_t samplesPerSec);
  virtual std::int32_t SetLoudspeakerStatus(bool enable);
  virtual std::int32_t GetLoudspeakerStatus(bool* enabled) const;
  virtual std::int32_t ResetAudioDevice();
  virtual std::int32_t SoundDeviceControl(unsigned int par1, unsigned int par2, unsigned int par3,
                                          unsigned int par4);
  virtual std::int32_t EnableBuiltInAEC(bool enable);
  virtual bool BuiltInAECIsEnabled() const;
  virtual std::int32_t EnableTypingDetection(bool enable);
  virtual bool TypingDetectionEnabled() const;
  // Acts on the sink itself, while SetSpeakerVolume acts on our own playback stream.
  virtual std::int32_t SetSpeakerEndpointVolume(std::uint32_t volume);
  virtual std::int32_t SpeakerEndpointVolume(std::uint32_t* volume) const;
  virtual std::int32_t SetSpeakerEndpointMute(bool enable);
  virtual std::int32_t SpeakerEndpointMute(bool* enabled) const;
  virtual void ReportAudioError(int apiCode, int errorCode);
  // The module calls this default by its qualified name for layers other than wave, so it needs a
  // body even when the device overrides it.
  virtual std::int32_t ResetAudioErrorApiMap();
  virtual std::int32_t EnableAudioErrorReporting(bool enable);
  virtual bool AudioErrorReporting() const;
};

}  // namespace webrtc
