// The voice engine's audio device module: the system's recording and playout devices as the
// engine sees them. The engine owns one unless its user hands in its own at Init.
#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {

inline constexpr int kAdmMaxDeviceNameSize = 128;  // bytes, with the terminating NUL
inline constexpr int kAdmMaxGuidSize = 128;
inline constexpr std::uint16_t kAdmSelectedDevice = 0xFFFF;

// Where recorded 10 ms frames go and played ones come from; called on the device threads.
class AudioTransport {
 public:
  // totalDelayMS = recording + playout delay; clockDrift in samples per 10 s of capture.
  virtual std::int32_t RecordedDataIsAvailable(const void* audioSamples, std::uint32_t nSamples,
                                               std::uint8_t nBytesPerSample, std::uint8_t nChannels,
                                               std::uint32_t samplesPerSec, std::uint32_t totalDelayMS,
                                               std::int32_t clockDrift, std::uint32_t currentMicLevel,
                                               bool keyPressed, std::uint32_t& newMicLevel) = 0;
  virtual std::int32_t NeedMorePlayData(std::uint32_t nSamples, std::uint8_t nBytesPerSample,
                                        std::uint8_t nChannels, std::uint32_t samplesPerSec,
                                        void* audioSamples, std::uint32_t& nSamplesOut) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

// Told of runtime failures of the running streams, once each, on the device threads.
class AudioDeviceObserver {
 public:
  enum ErrorCode { kRecordingError = 0, kPlayoutError = 1, kRecordingDeviceRemoved = 2 };
  virtual void OnErrorIsReported(ErrorCode error) = 0;

 protected:
  virtual ~AudioDeviceObserver() = default;
};

class AudioDeviceModule {
 public:
  // Indexed like the device layer names "default", "wave", "core", "alsa", "pulse", "mackst".
  enum AudioLayer {
    kPlatformDefaultAudio = 0,
    kWindowsWaveAudio = 1,
    kWindowsCoreAudio = 2,
    kLinuxAlsaAudio = 3,
    kLinuxPulseAudio = 4,
    kMacAudio = 5,
  };

  virtual ~AudioDeviceModule() = default;
  virtual std::int32_t ActiveAudioLayer(AudioLayer* layer) const = 0;
  virtual std::int32_t Init() = 0;
  virtual std::int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;
  // Counting reads the system's list again; names are then read by index from that list.
  virtual std::int16_t PlayoutDevices() = 0;
  virtual std::int16_t RecordingDevices() = 0;
  // name and guid receive NUL-terminated texts of at most 127 bytes, cut on a character.
  // kAdmSelectedDevice names the device the streams use: the chosen one, else the default.
  virtual std::int32_t PlayoutDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                         char guid[kAdmMaxGuidSize]) = 0;
  virtual std::int32_t RecordingDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                           char guid[kAdmMaxGuidSize]) = 0;

  virtual std::int32_t RegisterEventObserver(AudioDeviceObserver* observer) = 0;
  virtual std::int32_t RegisterAudioCallback(AudioTransport* transport) = 0;
  // Indexes into the lists read by the counts above.
  virtual std::int32_t SetPlayoutDevice(std::uint16_t index) = 0;
  virtual std::int32_t SetRecordingDevice(std::uint16_t index) = 0;
  virtual std::int32_t InitPlayout() = 0;
  virtual std::int32_t InitRecording() = 0;
  virtual std::int32_t StartPlayout() = 0;
  virtual std::int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual std::int32_t StartRecording() = 0;
  virtual std::int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  // The selected source's volume (0..255) and mute.
  virtual std::int32_t SetMicrophoneVolume(std::uint32_t volume) = 0;
  virtual std::int32_t MicrophoneVolume(std::uint32_t* volume) const = 0;
  virtual std::int32_t MaxMicrophoneVolume(std::uint32_t* maxVolume) const = 0;
  virtual std::int32_t SetMicrophoneMute(bool enable) = 0;
  virtual std::int32_t MicrophoneMute(bool* enabled) const = 0;
  // Our playback stream's volume (0..255) and mute, not the sink's.
  virtual std::int32_t SetSpeakerVolume(std::uint32_t volume) = 0;
  virtual std::int32_t SpeakerVolume(std::uint32_t* volume) const = 0;
  virtual std::int32_t MaxSpeakerVolume(std::uint32_t* maxVolume) const = 0;
  virtual std::int32_t SetSpeakerMute(bool enable) = 0;
  virtual std::int32_t SpeakerMute(bool* enabled) const = 0;
  // Milliseconds, as last passed with a frame.
  virtual std::int32_t PlayoutDelay(std::uint16_t* delayMS) const = 0;
  virtual std::int32_t RecordingDelay(std::uint16_t* delayMS) const = 0;

  virtual std::int32_t SetSpeakerEndpointVolume(std::uint32_t volume) = 0;
  virtual std::int32_t SpeakerEndpointVolume(std::uint32_t* volume) const = 0;
  virtual std::int32_t SetSpeakerEndpointMute(bool enable) = 0;
  virtual std::int32_t SpeakerEndpointMute(bool* enabled) const = 0;
  virtual std::int32_t EnableTypingDetection(bool enable) = 0;
  virtual bool TypingDetectionEnabled() const = 0;
  virtual std::int32_t ResetAudioErrorApiMap() = 0;
  virtual std::int32_t EnableAudioErrorReporting(bool enable) = 0;
  virtual bool AudioErrorReporting() const = 0;
};

// The engine's own module for this platform, over the process's audio service.
std::unique_ptr<AudioDeviceModule> CreateAudioDeviceModule(int id, AudioDeviceModule::AudioLayer layer);

}  // namespace webrtc
