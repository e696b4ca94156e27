// The process-wide audio feature switches that the page's meeting features set and that the
// call manager, the audio streams and the voice-engine callbacks read. Each switch is one
// atomic byte: it is written on the browser thread and read on many others without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

enum class AudioFeature : std::size_t {
  TypingDetection = 0,
  EnableCustomAecWin = 1,
  SpeakerAutoSystemUnmute = 2,
  EnableCoreAudioWin = 3,
  AnimatedMicIcon = 4,
  AudioGlitchAutoReset = 5,
  ReportAudioDspStats = 6,
  WinCoreAudioDevNotify2 = 7,
  WinCoreAudioImprovementsPhase2 = 8,
  CacheAudioRtpSeqTs = 9,
  EnablePostForAudioCallbackMessages = 10,
  EnableDisableAudioEngine = 11,
  UseLockFreeQueue = 12,
  EnableCustomAecExternal = 13,
  GlobalAutoSpeakerUnmute = 14,
  AutoMicUnmute = 15,
  WinCoreAudioDevNotifyImprovement = 16,
  DynamicAudioCaptureBufferMac = 17,
  Unused18 = 18,
  AecPsychoNlp = 19,
  EnableAudioErrorReporting = 20,
  SubscribeToAudioSessionEvents = 21,
};

inline constexpr std::size_t kAudioFeatureCount = 22;

// The meeting-feature key of each switch, in record order; switch 18 has none.
extern const std::array<std::string_view, kAudioFeatureCount> kAudioFeatureKeys;

class AudioFeatures {
 public:
  AudioFeatures();
  bool get(AudioFeature feature) const { return flags_[static_cast<std::size_t>(feature)].load(); }
  void set(AudioFeature feature, bool on) { flags_[static_cast<std::size_t>(feature)].store(on); }

 private:
  std::array<std::atomic<bool>, kAudioFeatureCount> flags_;
};

// Lives from library load to unload and is never reset.
AudioFeatures& getAudioFeatures();

// Sets the switch of each known key to its value ("speaker_auto_system_unmute" always to
// true) and logs it; unknown keys are ignored.
void SetAudioFeatures(const std::map<std::string, bool>& features);
