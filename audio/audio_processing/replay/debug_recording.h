// The events of a debug recording (audioproc.dat): each record a 4-byte little-endian length and
// that many bytes of one event.
#pragma once

#include <functional>
#include <string_view>

#include "audio/audio_processing/debug.pb.h"

namespace webrtc::replay {

// Calls `each` for every event in order. A record that runs past the end or does not parse ends
// the walk (a recording cut short by a crash ends there); false then, true when every byte was read.
bool ForEachDebugEvent(std::string_view bytes, const std::function<void(const audioproc::Event&)>& each);

}  // namespace webrtc::replay
