// Debug recordings handed to the replay: lengths past the end, events that do not parse, fields
// of any size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/audio_processing/replay/debug_recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t bytes = 0;
  webrtc::replay::ForEachDebugEvent(std::string_view(reinterpret_cast<const char*>(data), size),
                                    [&](const webrtc::audioproc::Event& event) {
                                      bytes += event.reverse_stream().data().size() + event.stream().input_data().size();
                                    });
  return bytes == static_cast<std::size_t>(-1);
}
