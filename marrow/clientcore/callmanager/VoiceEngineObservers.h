// The call manager's observers of the voice engine. Each is called on an engine thread,
// registers that thread with the SIP stack under its name, and delivers its report in the mode
// the audio features choose when it arrives: into the media-event queue
// ("use_boost_lockfree_queue"), posted to the SIP thread ("enable_post_for_audiocb_messages"),
// or, with both off, published as an 'AUDI' media event of the owning audio stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_processing/include/processing_observers.h"
#include "audio/voice_engine/include/voe_audio_processing.h"
#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/PjThreadRegister.h"
#include "marrow/clientcore/callmanager/VoiceEngineReports.h"
#include "pjmedia/event.h"
#include "sipstack/voe_dev/VoeStreamObserverSource.h"

namespace webrtc {
class VoENetEqStats;
class VoEVolumeControl;
}  // namespace webrtc

namespace kst_loft {

class tamberSipManager;

// What every observer shares: the owning stream, the manager and the thread registration.
class VoiceEngineObserverBase {
 public:
  // `stream` is the publisher of the event mode; `events` null means the process's manager.
  VoiceEngineObserverBase(const void* stream, tamberSipManager* manager, const char* threadName,
                          pjmedia_event_mgr* events = nullptr, const AudioFeatures* features = nullptr);

 protected:
  enum class Mode { Queue, Post, Event };
  // Registers the calling thread, then picks the mode from the features as they are now.
  Mode arrive();
  // The event is published synchronously: `data` needs to live only for the call.
  void publish(pjmedia_event_type subtype, void* data);
  const AudioFeatures& features() const { return *features_; }
  tamberSipManager* manager() const { return manager_; }

 private:
  const void* stream_;
  tamberSipManager* manager_;
  const char* threadName_;
  pjmedia_event_mgr* events_;
  const AudioFeatures* features_;
  std::mutex registerLock_;  // engine threads may share an observer
  PjThreadHandle thread_;
};

class KSTVoERxVadCallback final : public webrtc::VoERxVadCallback, VoiceEngineObserverBase {
 public:
  KSTVoERxVadCallback(const void* stream, tamberSipManager* manager, pjmedia_event_mgr* events = nullptr,
                      const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "webrtc_vad", events, features) {}
  void OnRxVad(int channel, int vadDecision) override;
};

class KSTVoEEsmStateCallback final : public webrtc::VoEEsmStateCallback, VoiceEngineObserverBase {
 public:
  KSTVoEEsmStateCallback(const void* stream, tamberSipManager* manager, pjmedia_event_mgr* events = nullptr,
                         const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "webrtc_esm", events, features) {}
  void onEsmState(std::uint8_t active, float xcorr, float echoPresent, float echoRemoved, float echoDetect) override;
};

class KSTVoeEcStarvationCallback final : public webrtc::VoeEcStarvationCallback, VoiceEngineObserverBase {
 public:
  KSTVoeEcStarvationCallback(const void* stream, tamberSipManager* manager, pjmedia_event_mgr* events = nullptr,
                             const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "webrtc_ec", events, features) {}
  void onEcStarvation(std::int32_t bufferMs, std::int32_t starved) override;
};

class KSTVoEUnsupportedDeviceCallback final : public webrtc::VoEUnsupportedDeviceCallback, VoiceEngineObserverBase {
 public:
  KSTVoEUnsupportedDeviceCallback(const void* stream, tamberSipManager* manager, pjmedia_event_mgr* events = nullptr,
                                  const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "webrtc_aud_warn", events, features) {}
  void onUnsupportedDevice(std::int32_t code) override;
};

class KSTVoEAudioNotificationCallback final : public webrtc::VoEAudioNotificationCallback, VoiceEngineObserverBase {
 public:
  KSTVoEAudioNotificationCallback(const void* stream, tamberSipManager* manager, pjmedia_event_mgr* events = nullptr,
                                  const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "graceful_audio_notification", events, features) {}
  void onNotification(const std::vector<std::string>& names) override;
};

// Completes the record before delivery: group averages, the four volumes and mutes, and the
// channel's jitter-buffer statistics.
class KSTVoEAudioStatsCallback final : public webrtc::VoEAudioStatsCallback, VoiceEngineObserverBase {
 public:
  KSTVoEAudioStatsCallback(const void* stream, tamberSipManager* manager, webrtc::VoEVolumeControl* volume,
                           webrtc::VoENetEqStats* neteq, int channel, pjmedia_event_mgr* events = nullptr,
                           const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "webrtc_audio_stats", events, features),
        volume_(volume),
        neteq_(neteq),
        channel_(channel) {}
  void onStats(webrtc::AudioDspMetrics* metrics) override;

 private:
  webrtc::VoEVolumeControl* volume_;
  webrtc::VoENetEqStats* neteq_;
  int channel_;
};

class KSTVoEAudioMicAnimationCallback final : public webrtc::VoEAudioMicAnimationCallback, VoiceEngineObserverBase {
 public:
  KSTVoEAudioMicAnimationCallback(const void* stream, tamberSipManager* manager, pjmedia_event_mgr* events = nullptr,
                                  const AudioFeatures* features = nullptr)
      : VoiceEngineObserverBase(stream, manager, "webrtc_mic_animation", events, features) {}
  void onMicLevel(std::int32_t level) override;
};

// The seven observers of one voice-engine stream, made when the stream is first bound.
class StreamObserverSet final : public VoeStreamObservers {
 public:
  StreamObserverSet(const void* stream, tamberSipManager* manager, webrtc::VoiceEngine* engine, int channel);
  ~StreamObserverSet() override;
  webrtc::VoERxVadCallback& rxVad() override { return rxVad_; }
  webrtc::VoEEsmStateCallback& esmState() override { return esm_; }
  webrtc::VoeEcStarvationCallback& ecStarvation() override { return starvation_; }
  webrtc::VoEUnsupportedDeviceCallback& deviceWarning() override { return warning_; }
  webrtc::VoEAudioNotificationCallback& notification() override { return notification_; }
  webrtc::VoEAudioStatsCallback& stats() override { return stats_; }
  webrtc::VoEAudioMicAnimationCallback& micAnimation() override { return micAnimation_; }

 private:
  // The stats observer's engine interfaces, held for the set's life.
  webrtc::VoEVolumeControl* volume_;
  webrtc::VoENetEqStats* neteq_;
  KSTVoERxVadCallback rxVad_;
  KSTVoEEsmStateCallback esm_;
  KSTVoeEcStarvationCallback starvation_;
  KSTVoEUnsupportedDeviceCallback warning_;
  KSTVoEAudioNotificationCallback notification_;
  KSTVoEAudioStatsCallback stats_;
  KSTVoEAudioMicAnimationCallback micAnimation_;
};

// The averages of the engine's sums: each group's sums divided by its count (a count of 1 or
// less divides by 1, so a group with no frames keeps its sums).
void averageAudioDspMetrics(webrtc::AudioDspMetrics& metrics);

}  // namespace kst_loft
