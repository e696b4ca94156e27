// The plug-in's fixed vocabularies: script error texts, audio setting names, relay and
// direction words, audio API and error names, meeting-quality events and more. Built before
// any code runs and never changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/DeviceListNames.h"

namespace KST {

// Script error codes (ApiErrorCode) 0-39 and their texts.
inline constexpr int kMaxApiErrorCode = 39;
extern const std::array<std::string_view, 40> kApiErrorTexts;
// The text of a code; code 39's for any code outside 0-39.
std::string_view apiErrorText(int code);

// Audio setting name -> id; 420008 is what the audio stream answers for a name not here.
struct AudioSettingKey {
  std::string_view name;
  std::int32_t id;
};
extern const std::array<AudioSettingKey, 28> kAudioSettingsKeys;
std::optional<std::int32_t> audioSettingId(std::string_view name);

// Indexed by the call's connection type.
extern const std::array<std::string_view, 6> kConnectionTypeNames;
// Indexed by an audio device's selection mode.
extern const std::array<std::string_view, 3> kDeviceSelectionModes;

// Indexed by 2 * send + receive.
extern const std::array<std::string_view, 4> kSdpDirections;
std::string_view sdpDirection(bool send, bool receive);

// Audio API failure code (100 * group + index) -> name of the failing call.
extern const std::array<std::string_view, 16> kAudioWaveInApiNames;
extern const std::array<std::string_view, 15> kAudioWaveOutApiNames;
extern const std::array<std::string_view, 9> kAudioMixerApiNames;
std::string_view audioApiFailureName(int code);

// Wave and mixer error code -> name.
extern const std::array<std::string_view, 23> kAudioSystemErrorNames;  // codes 0-31
extern const std::array<std::string_view, 5> kAudioWaveErrorNames;     // codes 32-63
extern const std::array<std::string_view, 4> kAudioMixerErrorNames;    // codes 1024 and above
std::string_view audioErrorName(int code);

// Voice-library error value -> name; empty when unknown.
std::string_view voiceLibraryErrorName(int error);

// Voice-library log level bit -> plug-in severity.
struct VoiceLogLevel {
  int level;
  int severity;
};
extern const std::array<VoiceLogLevel, 9> kVoiceLibraryLogLevels;
// The largest voice-library level whose severity is the given one; 0 when none is.
int voiceLibraryLogLevel(int severity);

// Meeting-quality events.
inline constexpr std::string_view kAudioDriverGlitch = "AudioDriverGlitch";
inline constexpr std::string_view kConstantAecBufferStarvation = "ConstantAecBufferStarvation";
inline constexpr std::string_view kLocalEchoProbable = "LocalEchoProbable";
inline constexpr std::string_view kSpeakingWhileMuted = "SpeakingWhileMuted";
struct MeetingQualityEvent {
  std::string_view name;
  std::int32_t id;
};
extern const std::array<MeetingQualityEvent, 8> kMeetingQualityEventIds;
std::optional<std::int32_t> meetingQualityEventId(std::string_view name);

// Echo-canceller debug dumps.
struct AecDumpDescriptor {
  std::string_view name;
  std::string_view format;
  std::string_view flag;
};
extern const std::array<AecDumpDescriptor, 6> kAecDumpDescriptors;

// The maker's domains, bare and with a trailing full stop; the page-origin gate uses them.
extern const std::array<std::string_view, 3> kMakerDomains;
extern const std::array<std::string_view, 3> kMakerDomainsWithDot;

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 10 / ln 2 in single precision, for the round-trip time update.
extern const float kRoundTripScale;

struct CpuFeatures {
  bool sse2;
  bool sse41;
  bool avx2;  // the runtime reports it only when the operating system saves the AVX state
};
// Taken once, at load.
const CpuFeatures& cpuFeatures();

}  // namespace KST
