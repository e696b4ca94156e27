/*
 * Translates numeric sound-device reports into text by indexing fixed tables. An API code is split
 * into a hundreds digit that picks the table and a remainder that picks the entry; a result code
 * picks its table by range and is then reduced by the start of that range. Every lookup ends in a
 * bounds check with a fallback name, so any int gets an answer. The returned views point at string
 * literals and stay valid for the life of the process.
 */
#include "sipstack/voe_dev/audio_error_names.h"

namespace {

// Position is meaning: entry i names API code 100 + i, so "waveInOpen" at index 6 is code 106.
// Inserting or reordering entries renames every code after them.
constexpr std::string_view kWaveIn[] = {
    "WaveInGetDevCaps", "WaveInSetVolume",       "WaveInGetVolume",     "WaveInGetDevCapsW",
    "WaveInMessage",    "WaveInClose",           "waveInOpen",          "WaveInGetID",
    "WaveInprepareHeader", "WaveInUnprepareHeader", "WaveInReset",     "WaveInGetPosition",
    "WaveInGetNumDevs", "WaveInGetErrorText",    "WaveInStartWaveInStop", "WaveInAddBuffer"};
constexpr std::string_view kWaveOut[] = {
    "WaveOutGetDevCaps", "WaveOutSetVolume",      "WaveOutGetVolume",       "WaveOutGetDevCapsW",
    "WaveOutMessage",    "WaveOutClose",          "WaveOutOpen",            "WaveOutGetID",
    "WaveOutPrepareHeader", "WaveOutUnprepareHeader", "waveOutReset",      "WaveOutGetPosition",
    "WaveOutGetNumDevs", "WaveOutGetErrorText",   "WaveOutWrite"};
constexpr std::string_view kMixer[] = {
    "waveOutOpen_m",      "mixerGetID_m",           "mixerOpen_m",
    "waveInOpen_m",       "mixerGetDevCaps_m",      "mixerGetLineInfo_m",
    "mixerGetLineControls_m", "mixerGetControlDetails_m", "mixerSetControlDetails_m"};

// Indexed directly by result code, 0 to 22.
constexpr std::string_view kSystemResults[] = {
    "MMSYSERR_NOERROR",     "MMSYSERR_ERROR",       "MMSYSERR_BADDEVICEID", "MMSYSERR_NOTENABLED",
    "MMSYSERR_ALLOCATED",   "MMSYSERR_INVALHANDLE", "MMSYSERR_NODRIVER",    "MMSYSERR_NOMEM",
    "MMSYSERR_NOTSUPPORTED", "MMSYSERR_BADERRNUM",  "MMSYSERR_INVALFLAG",   "MMSYSERR_INVALPARAM",
    "MMSYSERR_HANDLEBUSY",  "MMSYSERR_INVALIDALIAS", "MMSYSERR_BADDB",      "MMSYSERR_KEYNOTFOUND",
    "MMSYSERR_READERROR",   "MMSYSERR_WRITEERROR",  "MMSYSERR_DELETEERROR", "MMSYSERR_VALNOTFOUND",
    "MMSYSERR_NODRIVERCB",  "MMSYSERR_MOREDATA",    "MMSYSERR_LASTERROR"};
// Entry i names result 32 + i.
constexpr std::string_view kWaveResults[] = {"WAVERR_BADFORMAT", "WAVERR_STILLPLAYING", "WAVERR_UNPREPARED",
                                             "WAVERR_SYNC", "WAVERR_LASTERROR"};
// Entry i names result 1024 + i.
constexpr std::string_view kMixerResults[] = {"MIXERR_INVALLINE", "MIXERR_INVALCONTROL", "MIXERR_INVALVALUE",
                                              "MIXERR_LASTERROR"};

constexpr std::string_view kUnknownErrorCode = "UNKNOWN_ERROR_CODE";

// The sign is tested before the cast, since a negative index would turn into a huge unsigned one.
std::string_view At(std::span<const std::string_view> table, int index, std::string_view past) {
  return index >= 0 && static_cast<std::size_t>(index) < table.size() ? table[static_cast<std::size_t>(index)] : past;
}

}  // namespace

const AudioApiNameTables& audioApiNameTables() {
  // A function-local static is initialised once even when several threads make the first call. The
  // spans only refer to the arrays above, which have static storage.
  static const AudioApiNameTables tables{kWaveIn, kWaveOut, kMixer};
  return tables;
}

const AudioErrorNameTables& audioErrorNameTables() {
  static const AudioErrorNameTables tables{kSystemResults, kWaveResults, kMixerResults};
  return tables;
}

std::string_view webrtc_voe_audio_api_error_name(int apiCode) {
  // 400 passes this check on purpose of the switch below, where its hundreds digit 4 reaches the
  // default case.
  if (apiCode < 100 || apiCode > 400) return "UNKNOWN_AUDIO_API_FAILURE";
  const AudioApiNameTables& tables = audioApiNameTables();
  // For example, 206 gives family 2 and index 6, "WaveOutOpen"; 199 gives index 99, past the 16
  // wave-in names, and so the family's fallback.
  const int index = apiCode % 100;
  switch (apiCode / 100) {
    case 1: return At(tables.waveIn, index, "Audio_Wave_In_Invalid_Error");
    case 2: return At(tables.waveOut, index, "Audio_Wave_Out_Invalid_Error");
    case 3: return At(tables.mixer, index, "Audio_Mixer_Invalid_Error");
    default: return "Audio_Api_Invalid_Error";
  }
}

std::string_view webrtc_voe_audio_error_code_name(int errorCode) {
  const AudioErrorNameTables& tables = audioErrorNameTables();
  // The ranges' tables name only their first entries; the rest of each range has no name.
  if (errorCode < 0) return kUnknownErrorCode;
  // Codes 23 to 31 belong to this range but lie past its table, so they come back as unknown.
  if (errorCode < 32) return At(tables.system, errorCode, kUnknownErrorCode);
  if (errorCode < 64) return At(tables.wave, errorCode - 32, kUnknownErrorCode);
  if (errorCode < 1024) return kUnknownErrorCode;
  return At(tables.mixer, errorCode - 1024, kUnknownErrorCode);
}
