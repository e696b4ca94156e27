// The per-channel cores of the components that process each output channel on its own.
#pragma once

#include <memory>
#include <vector>

#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {

// One core per output channel of the module (one at 16000 Hz before a module is attached), each
// set up by init(core, rate); kUnspecifiedError at the first that fails.
template <class Core, class Init>
int CreateChannelHandles(const AudioProcessing* module, std::vector<std::unique_ptr<Core>>& handles, Init init) {
  const int rate = module ? module->sample_rate_hz() : 16000;
  const int channels = module ? module->num_output_channels() : 1;
  handles.clear();
  for (int i = 0; i < channels; ++i) {
    handles.push_back(std::make_unique<Core>());
    if (init(*handles.back(), rate) != 0) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
