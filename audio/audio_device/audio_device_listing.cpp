// The device module while recording and playout are not built on this platform yet: it lists
// the audio service's sources and sinks and answers the PulseAudio layer.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_device/include/audio_device.h"
#include "audio/system_wrappers/trace.h"
#include "platform/audio/AudioService.h"

namespace webrtc {
namespace {

namespace audio = kst::platform::audio;

// The size counts the NUL: with 128, at most 127 bytes are copied and the NUL lands at index 127
// or lower. The cut falls between characters, so a long name does not end in half of one.
void copyText(const std::string& text, char* out, int size) {
  const std::string cut = audio::cutOnCharacter(text, static_cast<std::size_t>(size - 1));
  std::memcpy(out, cut.data(), cut.size());
  out[cut.size()] = '\0';
}

// Keeps one list per direction. A count fills the list, and names are then read from it by index
// without asking the service again.
class AudioDeviceListing final : public AudioDeviceModule {
 public:
  explicit AudioDeviceListing(int id) : id_(id) {}

  std::int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    if (!layer) return -1;
    *layer = kLinuxPulseAudio;
    return 0;
  }
  std::int32_t Init() override {
    std::lock_guard lock(mutex_);
    initialized_ = true;
    return 0;
  }
  // Clearing the lists makes old indexes fail after a new Init until the devices are counted
  // again.
  std::int32_t Terminate() override {
    std::lock_guard lock(mutex_);
    initialized_ = false;
    playout_.clear();
    recording_.clear();
    return 0;
  }
  bool Initialized() const override {
    std::lock_guard lock(mutex_);
    return initialized_;
  }
  // The list is passed by reference and first touched inside count, under the lock.
  std::int16_t PlayoutDevices() override { return count(audio::Target::Sink, playout_); }
  std::int16_t RecordingDevices() override { return count(audio::Target::Source, recording_); }
  std::int32_t PlayoutDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                 char guid[kAdmMaxGuidSize]) override {
    return deviceName(playout_, index, name, guid);
  }
  std::int32_t RecordingDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                   char guid[kAdmMaxGuidSize]) override {
    return deviceName(recording_, index, name, guid);
  }

 private:
  std::int16_t count(audio::Target side, std::vector<audio::AudioDevice>& list) {
    // The service is asked before the lock is taken, so a slow answer does not hold up the other
    // calls. Terminate may run meanwhile, which is why initialized_ is checked only afterwards.
    auto devices = audio::audioService().devices(side);
    std::lock_guard lock(mutex_);
    if (!initialized_) return -1;
    // Keeps the count within the signed 16-bit result: 40000 devices would be cut to 32767 rather
    // than wrap to a negative number.
    if (devices.size() > INT16_MAX) devices.resize(INT16_MAX);
    list = std::move(devices);
    return static_cast<std::int16_t>(list.size());
  }
  std::int32_t deviceName(const std::vector<audio::AudioDevice>& list, std::uint16_t index, char* name, char* guid) {
    std::lock_guard lock(mutex_);
    // Before the first count the list is empty, so every index fails here. A null name fails too,
    // while a null guid is just skipped.
    if (!initialized_ || !name || index >= list.size()) return -1;
    copyText(list[index].name, name, kAdmMaxDeviceNameSize);
    if (guid) copyText(list[index].identifier, guid, kAdmMaxGuidSize);
    Trace::Add(kTraceStateInfo, kTraceAudioDevice, id_, "device %u: %s (%s)", index, name, guid ? guid : "");
    return 0;
  }

  const int id_;
  mutable std::mutex mutex_;  // guards the lists: counting and naming may come from two threads
  bool initialized_ = false;
  std::vector<audio::AudioDevice> playout_;
  std::vector<audio::AudioDevice> recording_;
};

}  // namespace

// The caller owns the module and must call Init before counting or naming devices.
std::unique_ptr<AudioDeviceModule> CreateAudioDeviceModule(int id, AudioDeviceModule::AudioLayer) {
  // Every requested layer is served by the PulseAudio service on this platform.
  return std::make_unique<AudioDeviceListing>(id);
}

}  // namespace webrtc
