/*
 * Walks length-prefixed records in one pass, handing over each event as soon as it parses.
 */
#include "audio/audio_processing/replay/debug_recording.h"

#include <cstdint>
#include <cstring>

namespace webrtc::replay {

bool ForEachDebugEvent(std::string_view bytes, const std::function<void(const audioproc::Event&)>& each) {
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at, 4);
    at += 4;
    // Compared with what is left, so a huge length cannot wrap at + size.
    if (size > bytes.size() - at) return false;
    audioproc::Event event;
    if (!event.ParseFromArray(bytes.data() + at, static_cast<int>(size))) return false;
    at += size;
    each(event);
  }
  // One to three stray bytes give false.
  return at == bytes.size();
}

}  // namespace webrtc::replay
