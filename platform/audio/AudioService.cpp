/*
 * Holds the process-wide service slot, the volume arithmetic and the device-table logic. A backend
 * takes its table before and after a change to diffDeviceTables(), which compares what visible()
 * shows of each, and passes the events to AudioEventHub::deliver(). Since the comparison uses the
 * visible lists, events agree with what a caller of visible() can see.
 */
#include "platform/audio/AudioService.h"

#include <algorithm>

#include "platform/ServiceSlot.h"
#include "platform/audio/AudioDeviceTable.h"

namespace kst::platform::audio {

std::unique_ptr<AudioService> createPulseAudioService();  // PulseAudioService.cpp

namespace {

// The first call creates the PulseAudio service, even when it comes from setAudioService() with a
// replacement.
ServiceSlot<AudioService>& slot() {
  // Lives to the end of the process: device threads may still ask for it during exit.
  static auto* s = new ServiceSlot<AudioService>(*createPulseAudioService().release());
  return *s;
}

// In UTF-8 every byte of a character after its first has the bits 10xxxxxx.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

AudioService& audioService() { return slot().get(); }
void setAudioService(AudioService* replacement) { slot().set(replacement); }

// For "aé" (61 C3 A9) cut to 2 bytes, text[2] is a continuation byte, so end drops to 1; C3 starts
// a character, so "a" remains.
std::string cutOnCharacter(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes;
  // Back up to the first byte of the character that would be split.
  while (end > 0 && isContinuationByte(text[end])) --end;
  return std::string(text.substr(0, end));
}

// Half the divisor is added to round to nearest: with normal 65536, volume 128 gives 32897, which
// fromServerVolume() turns back into 128. The product needs 64 bits for large values of normal.
std::uint32_t toServerVolume(int volume, std::uint32_t normal) {
  const std::uint64_t v = static_cast<std::uint64_t>(std::clamp(volume, 0, kMaxVolume));
  return static_cast<std::uint32_t>((v * normal + kMaxVolume / 2) / kMaxVolume);
}

int fromServerVolume(std::uint32_t serverVolume, std::uint32_t normal) {
  if (normal == 0) return 0;
  // Server volumes above normal are reported as 255.
  const std::uint64_t v = std::min<std::uint64_t>(serverVolume, normal);
  return static_cast<int>((v * kMaxVolume + normal / 2) / normal);
}

// The default is recognised by name alone; the isDefault stored in the table is overwritten in the
// copy. A default name that matches no device leaves every copy unflagged.
std::vector<AudioDevice> AudioDeviceTable::visible(Target target) const {
  const std::string& defaultName = target == Target::Source ? defaultSource : defaultSink;
  std::vector<AudioDevice> out;
  for (const AudioDevice& device : side(target)) {
    const bool isDefault = device.identifier == defaultName;
    if (device.isMonitor && !isDefault) continue;
    AudioDevice copy = device;
    copy.isDefault = isDefault;
    if (isDefault) {
      out.insert(out.begin(), std::move(copy));
    } else {
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// The pointer goes stale once that side's vector is changed.
AudioDevice* AudioDeviceTable::find(Target target, const std::string& identifier) {
  auto& devices = side(target);
  auto it = std::find_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return d.identifier == identifier; });
  return it == devices.end() ? nullptr : &*it;
}

// A monitor that becomes the default enters the visible list, so it gives Added and then
// DefaultChanged; when it stops being the default it gives Removed.
std::vector<AudioEvent> diffDeviceTables(const AudioDeviceTable& before, const AudioDeviceTable& after) {
  std::vector<AudioEvent> events;
  for (Target target : {Target::Source, Target::Sink}) {
    const auto old = before.visible(target);
    const auto now = after.visible(target);
    auto lookup = [](const std::vector<AudioDevice>& list, const std::string& id) -> const AudioDevice* {
      for (const auto& d : list) {
        if (d.identifier == id) return &d;
      }
      return nullptr;
    };
    for (const auto& d : old) {
      if (!lookup(now, d.identifier)) events.push_back({AudioEvent::Kind::Removed, target, d.identifier});
    }
    for (const auto& d : now) {
      if (!lookup(old, d.identifier)) events.push_back({AudioEvent::Kind::Added, target, d.identifier});
    }
    // visible() puts the default first, so looking at the front is enough.
    const std::string oldDefault = !old.empty() && old.front().isDefault ? old.front().identifier : "";
    const std::string newDefault = !now.empty() && now.front().isDefault ? now.front().identifier : "";
    if (oldDefault != newDefault) events.push_back({AudioEvent::Kind::DefaultChanged, target, newDefault});
    for (const auto& d : now) {
      const AudioDevice* was = lookup(old, d.identifier);
      // A device added in this step gets no volume or mute event.
      if (!was) continue;
      if (was->volume != d.volume) {
        AudioEvent e{AudioEvent::Kind::VolumeChanged, target, d.identifier};
        e.volume = d.volume;
        events.push_back(e);
      }
      if (was->mute != d.mute) {
        AudioEvent e{AudioEvent::Kind::MuteChanged, target, d.identifier};
        e.mute = d.mute;
        events.push_back(e);
      }
    }
  }
  return events;
}

// Null and already listed listeners are ignored, so each is called once per event.
void AudioEventHub::add(AudioEventListener* listener) {
  std::lock_guard lock(mutex_);
  if (listener && std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
    listeners_.push_back(listener);
  }
}

void AudioEventHub::remove(AudioEventListener* listener) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, listener);
}

void AudioEventHub::deliver(const std::vector<AudioEvent>& events) {
  std::lock_guard lock(mutex_);
  for (const AudioEvent& event : events) {
    // A copy: a listener may add or remove listeners while it is called.
    const auto listeners = listeners_;
    // The live list is checked again before each call, so a listener removed by an earlier one is
    // skipped. One added meanwhile first hears the next event.
    for (AudioEventListener* listener : listeners) {
      if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) listener->onAudioEvent(event);
    }
  }
}

}  // namespace kst::platform::audio
