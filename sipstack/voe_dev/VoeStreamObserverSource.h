// What a voice-engine stream asks of the call manager when it is first bound to a call: the
// observers of the engine's per-stream reports, which the manager owns the classes of.
#pragma once

#include <memory>

#include "audio/audio_processing/include/processing_observers.h"
#include "audio/voice_engine/include/voe_audio_processing.h"

namespace webrtc {
class VoiceEngine;
}

// One stream's observers; they live as long as the stream.
class VoeStreamObservers {
 public:
  virtual ~VoeStreamObservers() = default;
  virtual webrtc::VoERxVadCallback& rxVad() = 0;
  virtual webrtc::VoEEsmStateCallback& esmState() = 0;
  virtual webrtc::VoeEcStarvationCallback& ecStarvation() = 0;
  virtual webrtc::VoEUnsupportedDeviceCallback& deviceWarning() = 0;
  virtual webrtc::VoEAudioNotificationCallback& notification() = 0;
  virtual webrtc::VoEAudioStatsCallback& stats() = 0;
  virtual webrtc::VoEAudioMicAnimationCallback& micAnimation() = 0;
};

class VoeStreamObserverSource {
 public:
  // `stream` is the publisher of the observers' media events; `channel` the stream's own.
  virtual std::unique_ptr<VoeStreamObservers> makeStreamObservers(const void* stream, webrtc::VoiceEngine* engine,
                                                                  int channel) = 0;

 protected:
  ~VoeStreamObserverSource() = default;
};
