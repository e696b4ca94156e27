// What the processing components report to their observers, on the capture and render threads.
// A component never owns an observer: the registering side keeps it alive while registered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webrtc {

// The DSP controller's statistics period: 36 words of 32 bits. The controller fills words 0-21;
// the receiver completes the rest inside its callback.
struct AudioDspMetrics {
  static constexpr int kWords = 36;
  union Word {
    std::int32_t i;
    float f;
  };
  Word words[kWords] = {};
};
static_assert(sizeof(AudioDspMetrics) == 144);

class VoEEsmStateCallback {
 public:
  virtual void onEsmState(std::uint8_t active, float xcorr, float echoPresent, float echoRemoved,
                          float echoDetect) = 0;

 protected:
  virtual ~VoEEsmStateCallback() = default;
};

class VoEUnsupportedDeviceCallback {
 public:
  virtual void onUnsupportedDevice(std::int32_t code) = 0;

 protected:
  virtual ~VoEUnsupportedDeviceCallback() = default;
};

class VoEAudioNotificationCallback {
 public:
  // Never empty.
  virtual void onNotification(const std::vector<std::string>& names) = 0;

 protected:
  virtual ~VoEAudioNotificationCallback() = default;
};

class VoEAudioStatsCallback {
 public:
  // The record may be completed in place during the call.
  virtual void onStats(AudioDspMetrics* metrics) = 0;

 protected:
  virtual ~VoEAudioStatsCallback() = default;
};

class VoEAudioMicAnimationCallback {
 public:
  virtual void onMicLevel(std::int32_t state) = 0;

 protected:
  virtual ~VoEAudioMicAnimationCallback() = default;
};

// Far-end buffer starvation of an echo canceller: the buffer level in ms and the starved flag.
class VoeEcStarvationCallback {
 public:
  virtual void onEcStarvation(std::int32_t bufferMs, std::int32_t starved) = 0;

 protected:
  virtual ~VoeEcStarvationCallback() = default;
};

}  // namespace webrtc
