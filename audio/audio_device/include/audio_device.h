// The voice engine's audio device module: the system's recording and playout devices as the
// engine sees them. The engine owns one unless its user hands in its own at Init.
#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {

inline constexpr int kAdmMaxDeviceNameSize = 128;  // bytes, with the terminating NUL
inline constexpr int kAdmMaxGuidSize = 128;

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
  virtual std::int32_t PlayoutDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                         char guid[kAdmMaxGuidSize]) = 0;
  virtual std::int32_t RecordingDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                           char guid[kAdmMaxGuidSize]) = 0;
};

// The engine's own module for this platform, over the process's audio service.
std::unique_ptr<AudioDeviceModule> CreateAudioDeviceModule(int id, AudioDeviceModule::AudioLayer layer);

}  // namespace webrtc
