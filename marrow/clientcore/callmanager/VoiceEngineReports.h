// The voice engine's reports as the call manager carries them: the sub-codes of the 'AUDI'
// media event (PJMEDIA_EVENT_AUDIO; the stack's own, API error and echo mode, are in KSTObserver.h)
// and the records of the echo-suppression and starvation reports.
#pragma once

#include <cstdint>

#include "pjmedia/event.h"

namespace kst_loft {

inline constexpr pjmedia_event_type kAudioVadNotify = PJMEDIA_FOURCC('V', 'A', 'D', 'N');
inline constexpr pjmedia_event_type kAudioEsmNotify = PJMEDIA_FOURCC('E', 'S', 'M', 'N');
inline constexpr pjmedia_event_type kAudioEcBufferStarvation = PJMEDIA_FOURCC('E', 'C', 'B', 'S');
inline constexpr pjmedia_event_type kAudioDeviceWarning = PJMEDIA_FOURCC('W', 'A', 'R', 'N');
inline constexpr pjmedia_event_type kAudioNotification = PJMEDIA_FOURCC('A', 'N', 'O', 'T');
inline constexpr pjmedia_event_type kAudioSettingsChange = PJMEDIA_FOURCC('A', 'E', 'C', 'C');
inline constexpr pjmedia_event_type kAudioDspStats = PJMEDIA_FOURCC('S', 'T', 'A', 'T');
inline constexpr pjmedia_event_type kAudioMicAnimation = PJMEDIA_FOURCC('M', 'I', 'C', 'A');
inline constexpr pjmedia_event_type kAudioNetworkStats = PJMEDIA_FOURCC('N', 'S', 'T', 'A');

// The echo-suppression report: the state widened to 32 bits and the four metrics.
struct EsmStateRecord {
  std::int32_t state = 0;
  float xcorr = 0.0f;
  float echoPresent = 0.0f;
  float echoRemoved = 0.0f;
  float echoDetect = 0.0f;
};

struct EcStarvationRecord {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

}  // namespace kst_loft
