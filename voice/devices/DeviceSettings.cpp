/*
 * Turns a device record into the key for the CDSP settings lookup, and the settings that come back
 * into stream parameters. Each direction runs in order: a logging function builds and logs the
 * key, an override function fetches the settings, applies the switch overrides and logs the
 * result, and a check function copies the usable values into DeviceParams. The override functions
 * return a record the caller must free, or null on failure, which the check functions accept. No
 * state is kept between calls.
 */
#include "voice/devices/DeviceSettings.h"

#include <cmath>

#include "Filum/Util/Log.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::WARNING;

// A positive override sets its bit, a negative one clears it and zero leaves the engine's choice.
// With mask 0x5, bits {0x1, 0x2} and overrides {-1, 1}, the mask goes to 0x4 and then 0x6. Both
// arrays must hold count entries.
void applySwitchOverrides(uint32_t& mask, const int32_t* overrides, const uint32_t* bits, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (overrides[i] > 0) mask |= bits[i];
    if (overrides[i] < 0) mask &= ~bits[i];
  }
}

uint32_t chooseOutputFormat(uint32_t supported, uint32_t requested) {
  // One shared bit is enough, and the request is returned unchanged rather than cut down to the
  // supported bits. A request of 0 matches nothing and takes the fallbacks below.
  if ((supported & requested) != 0) return requested;
  if (supported & OVCL_OUTPUT_FORMAT_51SURROUND) return OVCL_OUTPUT_FORMAT_51SURROUND;
  if (supported & OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE) return OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE;
  // Mono is the last resort and is returned even when the supported mask does not list it.
  return OVCL_OUTPUT_FORMAT_MONO;
}

namespace {
std::string enumText(uint32_t value, const char* one, const char* two) {
  switch (value) {
    case 0:
      return "UNDEFINED";
    case 1:
      return one;
    case 2:
      return two;
    default:
      return "UNKNOWN(" + std::to_string(value) + ")";
  }
}

// Joins the names of the set bits with "|". If a bit has no name, the entry added shows the whole
// mask, not just the unnamed part: names A and B for bits 1 and 2 turn mask 5 into "A|UNKNOWN(5)".
std::string maskText(uint32_t mask, const uint32_t* bits, const char* const* names, size_t count) {
  std::string text;
  uint32_t named = 0;
  for (size_t i = 0; i < count; ++i) {
    named |= bits[i];
    if (mask & bits[i]) text += std::string("|") + names[i];
  }
  if (mask & ~named) text += "|UNKNOWN(" + std::to_string(mask) + ")";
  // Each entry brings its own leading "|", so the first is cut off. An empty text is returned as
  // it is because substr(1) would throw on it.
  return text.empty() ? text : text.substr(1);
}

// The order must match kInputSwitchBits, since names and bits are paired by index; the same holds
// for kOutputNames and kOutputSwitchBits.
constexpr const char* kInputNames[12] = {"DEQ", "NS",  "REG", "AES", "AGC", "DRC",
                                         "AEC", "BAL", "MIX", "SEQ", "RS",  "NSN"};
constexpr const char* kOutputNames[5] = {"CNG", "REV", "LIM", "EQ", "IRS"};

// The numbering differs from the hardware type: PCI is 1 there and 2 here, USB is 2 there and 1
// here. Bluetooth is considered only when the hardware type is neither of these.
uint32_t ifaceCode(const SSDevice& e) {
  if (e.hardware_id.type == 1) return 2;
  if (e.hardware_id.type == 2) return 1;
  return e.ovcl_device.physical_type == OVCL_DEVICE_PHYSICAL_TYPE_BLUETOOTH ? 3 : 0;
}

uint32_t hostApiCode(int32_t subsystem) {
  switch (subsystem) {
    case 1:
      return 3;
    case 2:
      return 5;
    case 3:
      return 6;
    default:
      return 0;
  }
}

// Physical types without a case, including 1 and 2, give mode 0, though typeCode does tell those
// two apart from unknown.
uint32_t modeCode(uint32_t physical) {
  switch (physical) {
    case 3:
      return 3;
    case 4:
      return 1;
    case 5:
      return 2;
    case 6:
      return 5;
    default:
      return 0;
  }
}

// The same physical type can give different codes per direction: type 4 is 1 as input and 6 as
// output. Type 1 gives 9 both ways, and type 3 falls to 0.
uint32_t typeCode(uint32_t physical, bool input) {
  switch (physical) {
    case 1:
      return 9;
    case 2:
    case 5:
      return input ? 4 : 7;
    case 4:
    case 6:
      return input ? 1 : 6;
    default:
      return 0;
  }
}

uint32_t processingMask(const SSDevice& e) {
  // The table is not in plain bit order: flag 1 maps to 0x4 and flag 2 to 0x2. Flags 0 and 1
  // together therefore give 0x5, not 0x3.
  static constexpr uint32_t kBits[9] = {0x1, 0x4, 0x2, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100};
  uint32_t mask = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (e.processing[i]) mask |= kBits[i];
  }
  return mask;
}

// Builds the lookup key for one direction. The name pointer is borrowed from e, so the key must
// not outlive that record or be used after its hardware name changes. The revision is filled in
// for inputs only; outputs carry 0, and their log line leaves it out.
cdsp_device_key describe(SubSystem* s, const SSDevice& e, bool input) {
  cdsp_device_key k = {};
  k.host_api = hostApiCode(s->GetAudioSubSystem());
  k.interface = ifaceCode(e);
  k.vid = static_cast<int32_t>(e.hardware_id.vendor);
  k.pid = static_cast<int32_t>(e.hardware_id.product);
  k.rid = input ? static_cast<int32_t>(e.hardware_id.revision) : 0;
  k.mode = modeCode(e.ovcl_device.physical_type);
  k.processing = processingMask(e);
  k.name = e.hardware_id.name.c_str();
  k.os_name = s->GetOsName();
  k.hardware = s->GetHardwareName();
  k.os_version = s->GetOsVersion();
  k.type = typeCode(e.ovcl_device.physical_type, input);
  return k;
}

// Passing a null pointer for %s is undefined in printf-style formatting, so optional texts go
// through here before being logged.
const char* orNull(const char* text) {
  return text != nullptr ? text : "(null)";
}

void logGain(DeviceSettingsOf::Logger* log, const char* which, float frac, int32_t shift) {
  // The decibel value is 20 times the base-10 logarithm of the combined gain: a fraction of 0.5
  // with shift 2 gives 2.0, about 6.02 dB.
  double gain = bulkGain(frac, shift);
  log->Log("", DEBUG, "CDSP input device setting override - %s_bulk_gain_frac: %f", which, frac);
  log->Log("", DEBUG, "CDSP input device setting override - %s_bulk_gain_shift: %d", which, shift);
  log->Log("", DEBUG, "CDSP input device setting override - %s_bulk_gain: %f, %fdB", which, gain,
           20.0 * std::log10(gain));
}

// Modes the engine gave that the streams cannot use become UNDEFINED.
uint32_t checkedMode(DeviceSettingsOf::Logger* log, uint32_t value, const char* id, const char* format) {
  // Values 0 to 2 are the ones the text functions can name. A 3 is logged as a warning under the
  // caller's message id and replaced by 0.
  if (value <= 2) return value;
  log->Log(id, WARNING, format, static_cast<int32_t>(value));
  return 0;
}

// Each mode is checked on its own, so one bad value does not discard the other two, and the
// message id tells which one was wrong.
void takeModes(DeviceSettingsOf::Logger* log, SubSystem::DeviceParams& p, uint32_t phone, uint32_t stream,
               uint32_t preset) {
  p.android_phone_mode =
      checkedMode(log, phone, "OVCLDMDEV22", "Internal error. CDSP provided invalid phone mode (%d)");
  p.android_player_stream_type =
      checkedMode(log, stream, "OVCLDMDEV23", "Internal error. CDSP provided invalid stream type (%d)");
  p.android_recording_preset =
      checkedMode(log, preset, "OVCLDMDEV24", "Internal error. CDSP provided invalid recording preset (%d)");
}

// The switches arrive as finished text because input and output masks use different name tables.
void logCommon(DeviceSettingsOf::Logger* log, const char* dir, const cdsp_device_info& r,
               const std::string& switches) {
  log->Log("", DEBUG, "CDSP %s device settings override database index: %s", dir, orNull(r.name));
  log->Log("", DEBUG, "CDSP %s device setting override - channels: %u", dir, r.channels);
  log->Log("", DEBUG, "CDSP %s device setting override - sample_rate: %u", dir, r.sample_rate);
  log->Log("", DEBUG, "CDSP %s device setting override - block_size: %u", dir, r.block_size);
  log->Log("", DEBUG, "CDSP %s device setting override - latency_ms: %f", dir, r.latency_ms);
  log->Log("", DEBUG, "CDSP %s device setting override - min_buffer_size: %u", dir, r.min_buffer_size);
  log->Log("", DEBUG, "CDSP %s device setting override - switches: %s", dir, switches.c_str());
}

// Shows the modes as the engine gave them, before checkedMode runs. A stream type of 7 appears
// here as "UNKNOWN(7)" although the stream parameters later get 0.
void logModes(DeviceSettingsOf::Logger* log, const char* dir, uint32_t phone, uint32_t stream, uint32_t preset) {
  log->Log("", DEBUG, "CDSP %s device setting override - android_phone_mode: %s", dir,
           printPhoneMode(phone).c_str());
  log->Log("", DEBUG, "CDSP %s device setting override - android_player_stream_type: %s", dir,
           printStreamType(stream).c_str());
  log->Log("", DEBUG, "CDSP %s device setting override - android_recording_preset: %s", dir,
           printRecordingPreset(preset).c_str());
}
}  // namespace

std::string printPhoneMode(uint32_t value) {
  return enumText(value, "NORMAL", "IN_COMM");
}
std::string printStreamType(uint32_t value) {
  return enumText(value, "VOICE", "MEDIA");
}
std::string printRecordingPreset(uint32_t value) {
  return enumText(value, "GENERIC", "VOICE");
}
std::string printProcessingMask(uint32_t mask) {
  return maskText(mask, kInputSwitchBits, kInputNames, 12);
}
std::string printProcessingMask2(uint32_t mask) {
  return maskText(mask, kOutputSwitchBits, kOutputNames, 5);
}

double bulkGain(float frac, int32_t shift) {
  // ldexp(1.0, shift) is 2 to the power of shift, so a negative shift reduces the gain: 0.5 with
  // shift -1 gives 0.25.
  return static_cast<double>(frac) * std::ldexp(1.0, shift);
}

namespace DeviceSettingsOf {

// Besides logging, this produces the key for applyInputOverrides. The key still points into e, so
// callers keep that record alive until the lookup is done.
cdsp_device_key logInputDeviceInfo(Logger* log, SubSystem* s, const SSDevice& e) {
  cdsp_device_key k = describe(s, e, true);
  log->Log(
      "", DEBUG,
      "CDSP input device info - host_api: %u, name: %s, os_name: %s, hardware: %s, os_version: %s, type: %u, "
      "mode: %u, processing: %u, iface: %u, vid: %d, pid: %d, rev: %d",
      k.host_api, k.name, orNull(k.os_name), orNull(k.hardware), orNull(k.os_version), k.type, k.mode,
      k.processing, k.interface, k.vid, k.pid, k.rid);
  return k;
}

cdsp_device_key logOutputDeviceInfo(Logger* log, SubSystem* s, const SSDevice& e) {
  cdsp_device_key k = describe(s, e, false);
  log->Log("", DEBUG,
           "CDSP output device info - host_api: %u, name: %s, os_name: %s, hardware: %s, os_version: %s, "
           "type: %u, "
           "mode: %u, processing: %u, iface: %u, vid: %d, pid: %d",
           k.host_api, k.name, orNull(k.os_name), orNull(k.hardware), orNull(k.os_version), k.type, k.mode,
           k.processing, k.interface, k.vid, k.pid);
  return k;
}

// Returns a record owned by the caller, to be released with cdsp_free_input_device_info, or null
// on failure. When overrides is not null it must hold 12 entries.
cdsp_input_device_info* applyInputOverrides(Logger* log, const cdsp_device_key& key, const int32_t* overrides,
                                            const uint8_t* payload) {
  cdsp_input_device_info* r = nullptr;
  int result = cdsp_get_input_device_info(&key, &r, payload);
  // Success with no record also counts as a failure and is logged as error 0. A record delivered
  // along with an error is freed here, since the caller only sees null.
  if (result != 0 || r == nullptr) {
    log->Log("OVCLDMDEV03", WARNING,
             "Internal error. Failed to get input device information from CDSP. Error: %d", result);
    if (r != nullptr) cdsp_free_input_device_info(&r);
    return nullptr;
  }
  // The overrides go in before logging, so the logged switches are the ones that take effect.
  if (overrides != nullptr) applySwitchOverrides(r->switches, overrides, kInputSwitchBits, 12);
  logCommon(log, "input", *r, printProcessingMask(r->switches));
  logModes(log, "input", r->android_phone_mode, r->android_player_stream_type, r->android_recording_preset);
  log->Log("", DEBUG, "CDSP input device setting override - expected_jitter_ms: %u", r->expected_jitter_ms);
  logGain(log, "mic", r->mic_bulk_gain_frac, r->mic_bulk_gain_shift);
  logGain(log, "ref", r->ref_bulk_gain_frac, r->ref_bulk_gain_shift);
  return r;
}

// Works like the input variant but reads only 5 override entries, so the caller must pass a
// pointer to the first output switch. The record is released with cdsp_free_output_device_info.
cdsp_output_device_info* applyOutputOverrides(Logger* log, const cdsp_device_key& key,
                                              const int32_t* overrides, const uint8_t* payload) {
  cdsp_output_device_info* r = nullptr;
  int result = cdsp_get_output_device_info(&key, &r, payload);
  if (result != 0 || r == nullptr) {
    log->Log("OVCLDMDEV04", WARNING,
             "Internal error. Failed to get output device information from CDSP. Error: %d", result);
    if (r != nullptr) cdsp_free_output_device_info(&r);
    return nullptr;
  }
  if (overrides != nullptr) applySwitchOverrides(r->switches, overrides, kOutputSwitchBits, 5);
  logCommon(log, "output", *r, printProcessingMask2(r->switches));
  logModes(log, "output", r->android_phone_mode, r->android_player_stream_type, r->android_recording_preset);
  log->Log("", DEBUG, "CDSP output device setting override - gain_offset: %f", r->gain_offset);
  log->Log("", DEBUG, "CDSP output device setting override - startup_delay_ms: %u", r->startup_delay_ms);
  log->Log("", DEBUG, "CDSP output device setting override - limiter_threshold: %f", r->limiter_threshold);
  return r;
}

SubSystem::DeviceParams checkEngineModes(Logger* log, const cdsp_input_device_info* s) {
  SubSystem::DeviceParams p = {};
  // Input is always given one channel; the channel count in the settings is logged but not used
  // here. This is set before the null check so that a failed lookup still yields a mono request
  // with the other values zero.
  p.channels = 1;
  if (s == nullptr) return p;
  p.min_buffer_size = s->min_buffer_size;
  p.block_size_override = s->block_size;
  takeModes(log, p, s->android_phone_mode, s->android_player_stream_type, s->android_recording_preset);
  return p;
}

namespace {
void warnFormat(Logger* log, uint32_t format) {
  if (format == OVCL_OUTPUT_FORMAT_DOZI) {
    log->Log("OVCLDMDEV06", WARNING, "The torva format is currently not supported");
  } else {
    log->Log("OVCLDMDEV07", WARNING, "The provided format (%d) is unknown", static_cast<int32_t>(format));
  }
}
}  // namespace

// Channels follow the chosen format, not the count in the settings, and are set even when s is
// null. The switch compares the whole value, so a mask combining two formats counts as unknown: it
// logs a warning and leaves channels at 0.
SubSystem::DeviceParams checkFormatAndModes(Logger* log, const cdsp_output_device_info* s, uint32_t format) {
  SubSystem::DeviceParams p = {};
  switch (format) {
    case OVCL_OUTPUT_FORMAT_MONO:
      p.channels = 1;
      break;
    case OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE:
      p.channels = 2;
      break;
    case OVCL_OUTPUT_FORMAT_51SURROUND:
      p.channels = 5;
      break;
    case OVCL_OUTPUT_FORMAT_DOZI:
      p.channels = 3;
      warnFormat(log, format);
      break;
    default:
      warnFormat(log, format);
      break;
  }
  if (s == nullptr) return p;
  p.min_buffer_size = s->min_buffer_size;
  p.block_size_override = s->block_size;
  // Only the output side fills in this duration; checkEngineModes leaves it at zero.
  p.android_mode_settle_duration = s->startup_delay_ms;
  takeModes(log, p, s->android_phone_mode, s->android_player_stream_type, s->android_recording_preset);
  return p;
}

// Maps a format to a separate code that is not a channel count: the headphone format gives 3 here
// but 2 channels above. An unknown format logs a warning and shares code 0 with mono, so the
// result alone cannot tell them apart.
uint32_t checkFormat(Logger* log, uint32_t format) {
  switch (format) {
    case OVCL_OUTPUT_FORMAT_MONO:
      return 0;
    case OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE:
      return 3;
    case OVCL_OUTPUT_FORMAT_51SURROUND:
      return 6;
    case OVCL_OUTPUT_FORMAT_DOZI:
      warnFormat(log, format);
      return 8;
    default:
      warnFormat(log, format);
      return 0;
  }
}

}  // namespace DeviceSettingsOf
}  // namespace OVCL
