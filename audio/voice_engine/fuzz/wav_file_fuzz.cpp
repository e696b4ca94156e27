// A WAV image as a page's test-sound file holds it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/voice_engine/file_player.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  webrtc::voe::WavPcm pcm;
  if (webrtc::voe::ParseWav(std::span(data, size), pcm) &&
      (pcm.sampleRate < 8000 || pcm.sampleRate > 48000 || pcm.mono.size() > size / 2))
    __builtin_trap();
  return 0;
}
