/*
 * Switches a component on or off under the lock behind lock_; EnableAndInitialize also runs
 * Initialize() with that lock held, only when enabling.
 */
#include "audio/audio_processing/include/processing_component.h"

#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {

int ProcessingComponent::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  SetEnabled(enable);
  return AudioProcessing::kNoError;
}

int ProcessingComponent::EnableAndInitialize(bool enable) {
  std::lock_guard lock(*lock_);
  SetEnabled(enable);
  return enable ? Initialize() : AudioProcessing::kNoError;
}

}  // namespace webrtc
