// What the server knows of its devices, and the events between two states of it. Both the
// PulseAudio backend and the fake keep their devices in one, so lists and events agree.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioService.h"

namespace kst::platform::audio {

struct AudioDeviceTable {
  std::vector<AudioDevice> sources;  // every source in server order, monitors included
  std::vector<AudioDevice> sinks;
  std::string defaultSource;
  std::string defaultSink;

  std::vector<AudioDevice>& side(Target target) { return target == Target::Source ? sources : sinks; }
  const std::vector<AudioDevice>& side(Target target) const { return target == Target::Source ? sources : sinks; }
  // The listed devices of one side: the default first, monitors left out unless default.
  std::vector<AudioDevice> visible(Target target) const;
  AudioDevice* find(Target target, const std::string& identifier);
};

// The events that turn `before` into `after`: removals, additions, default changes, then
// volume and mute changes of devices listed in both; a listed-to-listed no-op gives none.
std::vector<AudioEvent> diffDeviceTables(const AudioDeviceTable& before, const AudioDeviceTable& after);

// Listeners and their calls. Delivery runs under its own lock, which removeListener takes too,
// so a removed listener is never called again; a listener may remove itself while called.
class AudioEventHub {
 public:
  void add(AudioEventListener* listener);
  void remove(AudioEventListener* listener);
  void deliver(const std::vector<AudioEvent>& events);

 private:
  std::recursive_mutex mutex_;  // guards listeners_ and serialises delivery
  std::vector<AudioEventListener*> listeners_;
};

}  // namespace kst::platform::audio
