/*
 * Holds the fixed tables of names and codes, with small lookups over them. Tables whose codes are
 * dense are indexed by position, so the order of their entries is part of their meaning; the
 * others carry the key or id in each entry and are scanned from the front. Lookups answer unknown
 * input with a fallback text, an empty view, zero or nullopt rather than failing. The texts are
 * views of string literals, so a returned view stays valid while the module is loaded. CPU
 * features are the one thing measured at run time, once, during load.
 */
#include "common/kstconstants.h"

#include <algorithm>
#include <cmath>

namespace KST {

// The position is the error code, so a text inserted in the middle would renumber the ones after
// it. The last entry doubles as the answer for codes out of range, and kMaxApiErrorCode must stay
// its index.
const std::array<std::string_view, 40> kApiErrorTexts = {
    "Success",
    "Selected Audio Devices unavailable",
    "Passed stream is NULL",
    "Rendering Window is NULL. It did not get created in slave correctly",
    "Signalling channel is not yet created",
    "Unable to login",
    "Local media info passed as input is incorrect",
    "getUserMedia api is not called before creating newPeerConnection",
    "Invalid username. Username should be in the form user@domain",
    "Remote stream not yet created",
    "Already logged in",
    "Incorrect Date string pattern",
    "Invalid URL",
    "No Logs available for given search criteria",
    "Logs not found",
    "AutoUpate, Download operation failed ",
    "AutoUpate, Installation operation failed",
    "Error in Media initialization",
    "Error in Presence initialization",
    "Presentation request failed",
    "Call to server failed",
    "Setting of Mic Enhancements Failed",
    "Setting of Speaker Enhancements Failed",
    "Error in Selected Speakers",
    "XP Version not supported",
    "Selected microphone is not working",
    "Selected speaker is not working",
    "No CA Certificate",
    "Log upload already in progress",
    "Error in uploading log files",
    "Canceled uploading logs",
    "RTCP timed out",
    "Linux auto update is not supported",
    "Some meeting is already running on system",
    "Meeting reconnect initiated because of signalling error.",
    "Dual stream disabled because of low power cpu",
    "MacBookAir6 Camera does not work with 32 bit applications.",
    "Media re-initialization is complete",
    "Signalling channel already created. API should have been called before",
    "Invalid error code. Greater than max error code. ",
};

std::string_view apiErrorText(int code) {
  // Negative codes have no text either; they get the same answer as codes above the range.
  return kApiErrorTexts[code >= 0 && code <= kMaxApiErrorCode ? code : kMaxApiErrorCode];
}

// Ids happen to equal positions here, but audioSettingId returns the id field, so the order of
// entries does not matter to it.
const std::array<AudioSettingKey, 28> kAudioSettingsKeys = {{
    {"debug", 0},
    {"aec", 1},
    {"aec_ms", 2},
    {"aec_plotting", 3},
    {"aec_level", 4},
    {"aec_mode", 5},
    {"aecm_mode", 6},
    {"ns", 7},
    {"ns_level", 8},
    {"key_noise", 9},
    {"key_mode", 10},
    {"agc", 11},
    {"agc_const_gain", 12},
    {"agc_max_gain", 13},
    {"delay_ms", 14},
    {"esm", 15},
    {"esm_mode", 16},
    {"esm_level", 17},
    {"dnm_mute", 18},
    {"spk_mute", 19},
    {"cng_mode", 20},
    {"typing_detection", 21},
    {"nlp_delay_filter", 22},
    {"extra_delay", 23},
    {"aec_delay_mode", 24},
    {"aec_delay_ms", 25},
    {"set_animation_state", 26},
    {"reset_driver", 27},
}};

// The match is exact and case-sensitive. An optional is needed because 0 is a real id, that of
// "debug".
std::optional<std::int32_t> audioSettingId(std::string_view name) {
  for (const auto& key : kAudioSettingsKeys)
    if (key.name == name) return key.id;
  return std::nullopt;
}

const std::array<std::string_view, 6> kConnectionTypeNames = {
    "Direct", "UDP Relay", "TCP Relay", "TCP Relay via Proxy", "TLS Relay", "TLS Relay via Proxy",
};

const std::array<std::string_view, 3> kDeviceSelectionModes = {"auto", "paired", "manual"};

const std::array<std::string_view, 4> kSdpDirections = {"inactive", "recvonly", "sendonly", "sendrecv"};

std::string_view sdpDirection(bool send, bool receive) {
  // Send weighs 2 and receive 1, matching the table order: send without receive gives index 2,
  // "sendonly", and both give 3, "sendrecv".
  return kSdpDirections[(send ? 2 : 0) + (receive ? 1 : 0)];
}

// The position is the last two digits of a failure code from 100 to 199, so code 106 reads
// "waveInOpen". Reordering the entries would rename failures.
const std::array<std::string_view, 16> kAudioWaveInApiNames = {
    "WaveInGetDevCaps",
    "WaveInSetVolume",
    "WaveInGetVolume",
    "WaveInGetDevCapsW",
    "WaveInMessage",
    "WaveInClose",
    "waveInOpen",
    "WaveInGetID",
    "WaveInprepareHeader",
    "WaveInUnprepareHeader",
    "WaveInReset",
    "WaveInGetPosition",
    "WaveInGetNumDevs",
    "WaveInGetErrorText",
    "WaveInStartWaveInStop",
    "WaveInAddBuffer",
};

// Serves codes 200 to 214 by position; code 214 is "WaveOutWrite", and 215 to 299 get the group's
// invalid text.
const std::array<std::string_view, 15> kAudioWaveOutApiNames = {
    "WaveOutGetDevCaps",    "WaveOutSetVolume",       "WaveOutGetVolume", "WaveOutGetDevCapsW",
    "WaveOutMessage",       "WaveOutClose",           "WaveOutOpen",      "WaveOutGetID",
    "WaveOutPrepareHeader", "WaveOutUnprepareHeader", "waveOutReset",     "WaveOutGetPosition",
    "WaveOutGetNumDevs",    "WaveOutGetErrorText",    "WaveOutWrite",
};

// Serves codes 300 to 308 by position, so the open calls at 300 and 303 keep their own entries
// beside the mixer calls.
const std::array<std::string_view, 9> kAudioMixerApiNames = {
    "waveOutOpen_m",
    "mixerGetID_m",
    "mixerOpen_m",
    "waveInOpen_m",
    "mixerGetDevCaps_m",
    "mixerGetLineInfo_m",
    "mixerGetLineControls_m",
    "mixerGetControlDetails_m",
    "mixerSetControlDetails_m",
};

namespace {
// N comes from the table passed in, so the bound follows its size. The negative test has to come
// before the cast, which would turn -1 into a huge index.
template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, int index, std::string_view beyond) {
  return index >= 0 && static_cast<size_t>(index) < N ? names[static_cast<size_t>(index)] : beyond;
}
}  // namespace

std::string_view audioApiFailureName(int code) {
  if (code < 100 || code > 400) return "UNKNOWN_AUDIO_API_FAILURE";
  // 400 would otherwise be split into group 4, index 0, and land in the default branch as a mixer
  // call.
  if (code == 400) return "Audio_Api_Invalid_Error";
  const int index = code % 100;
  // The hundreds digit picks the table and the rest the entry. Code 116 gives group 1, index 16,
  // one past the 16 names, so it reads "Audio_Wave_In_Invalid_Error".
  switch (code / 100) {
    case 1:
      return pick(kAudioWaveInApiNames, index, "Audio_Wave_In_Invalid_Error");
    case 2:
      return pick(kAudioWaveOutApiNames, index, "Audio_Wave_Out_Invalid_Error");
    // The range tests above leave only group 3 for this branch.
    default:
      return pick(kAudioMixerApiNames, index, "Audio_Mixer_Invalid_Error");
  }
}

// These 23 names fill only part of the band 0 to 31, so codes 23 to 31 come back as unknown.
const std::array<std::string_view, 23> kAudioSystemErrorNames = {
    "MMSYSERR_NOERROR",      "MMSYSERR_ERROR",        "MMSYSERR_BADDEVICEID", "MMSYSERR_NOTENABLED",
    "MMSYSERR_ALLOCATED",    "MMSYSERR_INVALHANDLE",  "MMSYSERR_NODRIVER",    "MMSYSERR_NOMEM",
    "MMSYSERR_NOTSUPPORTED", "MMSYSERR_BADERRNUM",    "MMSYSERR_INVALFLAG",   "MMSYSERR_INVALPARAM",
    "MMSYSERR_HANDLEBUSY",   "MMSYSERR_INVALIDALIAS", "MMSYSERR_BADDB",       "MMSYSERR_KEYNOTFOUND",
    "MMSYSERR_READERROR",    "MMSYSERR_WRITEERROR",   "MMSYSERR_DELETEERROR", "MMSYSERR_VALNOTFOUND",
    "MMSYSERR_NODRIVERCB",   "MMSYSERR_MOREDATA",     "MMSYSERR_LASTERROR",
};

const std::array<std::string_view, 5> kAudioWaveErrorNames = {
    "WAVERR_BADFORMAT", "WAVERR_STILLPLAYING", "WAVERR_UNPREPARED", "WAVERR_SYNC", "WAVERR_LASTERROR",
};

const std::array<std::string_view, 4> kAudioMixerErrorNames = {
    "MIXERR_INVALLINE",
    "MIXERR_INVALCONTROL",
    "MIXERR_INVALVALUE",
    "MIXERR_LASTERROR",
};

// Codes inside a band but beyond its names are as unknown as codes between the bands.
std::string_view audioErrorName(int code) {
  constexpr std::string_view kUnknown = "UNKNOWN_ERROR_CODE";
  if (code >= 0 && code <= 31) return pick(kAudioSystemErrorNames, code, kUnknown);
  // The start of the band is subtracted to get a position: code 34 becomes 2, "WAVERR_UNPREPARED".
  // Likewise 1025 becomes 1 in the mixer table, "MIXERR_INVALCONTROL".
  if (code >= 32 && code <= 63) return pick(kAudioWaveErrorNames, code - 32, kUnknown);
  if (code >= 1024) return pick(kAudioMixerErrorNames, code - 1024, kUnknown);
  return kUnknown;
}

std::string_view voiceLibraryErrorName(int error) {
  switch (error) {
    case 1:
      return "DllNotLoaded";
    case 2:
      return "UnexpectedSdpResponse";
    // Zero and any other value give an empty view, which a caller can test with empty().
    default:
      return {};
  }
}

// Several levels share a severity, so the mapping has no single inverse; voiceLibraryLogLevel
// settles that by taking the largest.
const std::array<VoiceLogLevel, 9> kVoiceLibraryLogLevels = {{
    {0, 2},
    {2, 4},
    {4, 4},
    {8, 4},
    {16, 4},
    {32, 3},
    {64, 2},
    {128, 2},
    {512, 1},
}};

int voiceLibraryLogLevel(int severity) {
  int level = 0;
  for (const auto& entry : kVoiceLibraryLogLevels)
    if (entry.severity == severity) level = std::max(level, entry.level);
  return level;
}

// The ids jump from 15 to 77, so they cannot serve as positions and each entry carries its own.
const std::array<MeetingQualityEvent, 8> kMeetingQualityEventIds = {{
    {"SpeakingWhileMuted", 11},
    {"LocalEchoProbable", 12},
    {"ExcessiveSystemCpuLoad", 13},
    {"VideoInboundBandwidthIsInsufficient", 14},
    {"VideoOutboundBandwidthIsInsufficient", 15},
    {"AudioDriverGlitch", 77},
    {"ChoppyRxClientAudio", 78},
    {"ChoppyTxClientAudio", 79},
}};

// An exact, case-sensitive scan; a name without an entry gives nullopt, so no number has to be
// reserved for "not found".
std::optional<std::int32_t> meetingQualityEventId(std::string_view name) {
  for (const auto& event : kMeetingQualityEventIds)
    if (event.name == name) return event.id;
  return std::nullopt;
}

// The third field is text, so "false" here is a word to be passed on and not a bool to be tested.
const std::array<AecDumpDescriptor, 6> kAecDumpDescriptors = {{
    {"kstaec_skew", "int16", "false"},
    {"kstaec_far_delay", "pcm", "false"},
    {"kstaec_far", "pcm", "false"},
    {"kstaec_near", "pcm", "false"},
    {"kstaec_out", "pcm", "false"},
    {"kstaec_reported_delay", "int32", "false"},
}};

const std::array<std::string_view, 3> kMakerDomains = {"kestrin.com", "kestrinvideo.com", "kestrin.net"};
// A trailing full stop marks a fully qualified host name, which a host may legally carry. The
// entries repeat kMakerDomains in the same order, so a domain added to one list belongs in the
// other too.
const std::array<std::string_view, 3> kMakerDomainsWithDot = {"kestrin.com.", "kestrinvideo.com.", "kestrin.net."};

// Divided in double precision and rounded to float once, giving about 14.427.
const float kRoundTripScale = static_cast<float>(10.0 / std::log(2.0));

const CpuFeatures& cpuFeatures() {
  // A function-local static is initialised once even when threads race to it, and it also works
  // when another static initialiser calls this first.
  static const CpuFeatures features = [] {
    // The feature tests read data that this call fills in. It is made explicitly because this code
    // can run during load, before the runtime has done so itself.
    __builtin_cpu_init();
    // The values are positional and must follow the field order sse2, sse41, avx2. Comparing with
    // 0 turns the builtin's int into the bool the braces require.
    return CpuFeatures{__builtin_cpu_supports("sse2") != 0, __builtin_cpu_supports("sse4.1") != 0,
                       __builtin_cpu_supports("avx2") != 0};
  }();
  return features;
}

// Taken at load, as the kernels that choose by them expect.
[[maybe_unused]] static const CpuFeatures& kCpuFeaturesAtLoad = cpuFeatures();

}  // namespace KST
