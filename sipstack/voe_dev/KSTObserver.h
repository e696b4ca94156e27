// The voice engine's observer for the whole audio-device factory: logs a channel's runtime
// errors and turns each failing sound-device call into a pair of names (function, result)
// that reaches the page through the call manager's SIP thread or as a media event of the
// reporting stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/voice_engine/include/voe_base.h"
#include "common/AudioFeatures.h"
#include "pj/os.h"
#include "pjmedia/event.h"
#include "sipstack/voe_dev/AudioErrorPairTarget.h"

inline constexpr pjmedia_event_type PJMEDIA_EVENT_AUDIO = PJMEDIA_FOURCC('A', 'U', 'D', 'I');
inline constexpr pjmedia_event_type PJMEDIA_EVENT_AUDIO_API_ERROR = PJMEDIA_FOURCC('A', 'E', 'A', 'A');
// The echo-control mode a stream's start left the engine in; the data is its int32.
inline constexpr pjmedia_event_type PJMEDIA_EVENT_AUDIO_EC_MODE = PJMEDIA_FOURCC('E', 'C', 'M', 'D');

// The data of an 'AUDI'/'AEAA' event; the texts live for the publication only.
struct pjmedia_event_audio_api_error {
  const char* api_name;
  std::size_t api_name_len;
  const char* error_name;
  std::size_t error_name_len;
};

class KSTObserver final : public webrtc::VoiceEngineObserver {
 public:
  // `features` outlives the observer (the process-wide switches); `events` null means the
  // process's event manager.
  explicit KSTObserver(const AudioFeatures& features, pjmedia_event_mgr* events = nullptr)
      : features_(features), events_(events) {}

  void CallbackOnError(int channel, int errCode) override;
  void CallbackOnAudioError(int apiCode, int errCode) override;

  // Set on the SIP thread by a stream created while "enable_audio_error_reporting" is on: the
  // stream publishes the events, its factory's call manager (or none) takes the pairs.
  void setReportingStream(const void* stream, AudioErrorPairTarget* callManager) {
    reportingStream_ = stream;
    callManager_ = callManager;
  }
  void clearReportingStream(const void* stream) {
    if (reportingStream_ == stream) setReportingStream(nullptr, nullptr);
  }

 private:
  void deliver(const AudioErrorPair& pair);

  const AudioFeatures& features_;
  pjmedia_event_mgr* events_;
  // The stream and its manager are read on engine threads without a lock, as they are
  // written only while no stream is running.
  const void* reportingStream_ = nullptr;
  AudioErrorPairTarget* callManager_ = nullptr;
};
