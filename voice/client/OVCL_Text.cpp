/*
 * Renders result codes, enumerations, bit masks and configuration or statistics records as text,
 * and compares device ids and device records. Enumeration printers share one table search, and
 * mask printers call an enumeration printer once per set bit. Record printers write into the
 * caller's stream, nest one another for inner records, and return the stream so that calls can be
 * chained. The tables are constant and no state is kept between calls, but the switch printers
 * depend on name lists, counts and field order staying in step.
 */
#include "voice/client/OVCL_Text.h"

#include <cstring>
#include <iomanip>
#include <sstream>

bool operator==(const OVCL_DeviceId& a, const OVCL_DeviceId& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool operator!=(const OVCL_DeviceId& a, const OVCL_DeviceId& b) { return !(a == b); }

// Orders ids by their first differing byte. It looks at the same bytes as operator==, so two ids
// are equivalent as map keys exactly when they compare equal.
bool operator<(const OVCL_DeviceId& a, const OVCL_DeviceId& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

// Physical type is left out of the comparison, so a change in that field alone does not make two
// records differ. The name comparison stops at a terminator or after the array's last but one
// character, so it stays inside the array even if no terminator is present.
bool operator!=(const OVCL_DeviceInfo& a, const OVCL_DeviceInfo& b) {
  return a.default_audio_device != b.default_audio_device ||
         a.default_communication_device != b.default_communication_device || a.direction != b.direction ||
         a.id != b.id || a.supported_formats != b.supported_formats || a.type != b.type ||
         std::strncmp(a.name, b.name, sizeof a.name - 1) != 0;
}

namespace OVCL {
namespace {

// Indexed directly by result code, so position is meaning: code 0 gives "No Error", 9 gives
// "Invalid device" and 32, the last, gives "Device database structure is corrupted". Inserting or
// removing a line in the middle shifts the text of every later code.
const char* const kResultTexts[] = {
    "No Error",
    "The specified version does not match the library version",
    "Client library uninitialized: call OVCL_Initialize",
    "OV Client is already initialized",
    "OV Client is not configured",
    "OV Client is not handshaked",
    "OV Client is already configured",
    "OV Client is already started",
    "OV Client is not started",
    "Invalid device",
    "The audio test could not start as a test is already running",
    "Unable to start phase 2 of input as the system is currently not in input test phase 1",
    "Asynchronous operation was interrupted",
    "Asynchronous operation failed",
    "Passed an invalid/unsupported parameter",
    "Passed a NULL parameter",
    "Data is too big",
    "Failed to bind socket",
    "Failed opening file",
    "Required support for SSE2 is not available",
    "The log level provided was invalid",
    "The action is not supported on this platform/configuration",
    "The supplied address is invalid",
    "The supplied subsystem was invalid",
    "There are not enough resources to complete that action",
    "Unable to initialize as the audio could not be activated",
    "One or both of the clients are already bridged",
    "The clients are not bridged to each other",
    "An internal error occurred, please submit a bug report with state dump and/or log files",
    "There is not enough system permissions to complete this action",
    "Fail to enable security for RTP and RTCP",
    "Device database is incompatible or outdated",
    "Device database structure is corrupted",
};

// One row of an enumeration table. The value is stored explicitly because several enumerations
// have gaps or use powers of two, which rules out indexing by position.
struct Name {
  int32_t value;
  const char* text;
};

// Searches the table from the start and prints the first match. For a value not listed, it prints
// the unknown prefix, the number and a closing parenthesis, so each prefix passed in has to end
// with an opening one: codec 99 becomes "OVCL_CODEC_UNKNOWN (99)". The array reference lets the
// compiler supply the table length, so a row can be added without touching a count.
template <size_t N>
std::ostream& PrintEnum(std::ostream& out, int32_t value, const Name (&names)[N], const char* unknown) {
  for (const Name& name : names) {
    if (name.value == value) return out << name.text;
  }
  return out << unknown << value << ')';
}

const Name kAudioSubSystems[] = {
    {0, "OVCL_AUDIO_SUBSYSTEM_DEFAULT"},   {1, "OVCL_AUDIO_SUBSYSTEM_WASAPI"},
    {2, "OVCL_AUDIO_SUBSYSTEM_COREAUDIO"}, {3, "OVCL_AUDIO_SUBSYSTEM_OPENSLES"},
    {4, "OVCL_AUDIO_SUBSYSTEM_PULSEAUDIO"},
};
// The values are not contiguous: 1 and 2 have no row, so 1 prints as "OVCL_CLIENT_PROTOCOL_UNKNOWN
// (1)".
const Name kClientProtocols[] = {
    {0, "OVCL_CLIENT_PROTOCOL_DEFAULT"}, {3, "OVCL_CLIENT_PROTOCOL_3"}, {4, "OVCL_CLIENT_PROTOCOL_4"},
    {5, "OVCL_CLIENT_PROTOCOL_5"},       {6, "OVCL_CLIENT_PROTOCOL_6"}, {255, "OVCL_CLIENT_PROTOCOL_RTP"},
};
const Name kCodecs[] = {
    {0, "OVCL_CODEC_DEFAULT"}, {1, "OVCL_CODEC_OVC2_6"}, {2, "OVCL_CODEC_OVC2_8"},
    {3, "OVCL_CODEC_OVC2_16"}, {4, "OVCL_CODEC_OVC2_24"}, {5, "OVCL_CODEC_G711A"},
    {6, "OVCL_CODEC_G711U"},   {7, "OVCL_CODEC_G722"},    {8, "OVCL_CODEC_ILBC"},
};
const Name kDeviceChanges[] = {
    {0, "OVCL_DEVICE_CHANGE_ADDED"},   {1, "OVCL_DEVICE_CHANGE_REMOVED"},
    {2, "OVCL_DEVICE_CHANGE_CURRENT"}, {3, "OVCL_DEVICE_CHANGE_ROUTING"},
    {4, "OVCL_DEVICE_CHANGE_PROPERTIES"},
};
// Value 0 is a listed type whose name ends in UNKNOWN and prints without a number. An unlisted
// value such as 9 prints the same name followed by " (9)", which keeps the two cases apart in a
// log.
const Name kPhysicalTypes[] = {
    {0, "OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN"},  {1, "OVCL_DEVICE_PHYSICAL_TYPE_LINE_IO"},
    {2, "OVCL_DEVICE_PHYSICAL_TYPE_BUILTIN_IO"}, {3, "OVCL_DEVICE_PHYSICAL_TYPE_HANDSET"},
    {4, "OVCL_DEVICE_PHYSICAL_TYPE_HEADSET"},  {5, "OVCL_DEVICE_PHYSICAL_TYPE_SPEAKERPHONE"},
    {6, "OVCL_DEVICE_PHYSICAL_TYPE_BLUETOOTH"},
};
const Name kDeviceTypes[] = {
    {0, "OVCL_DEVICE_TYPE_NONE"},
    {1, "OVCL_DEVICE_TYPE_PHYSICAL"},
    {2, "OVCL_DEVICE_TYPE_FOLLOWER"},
    {3, "OVCL_DEVICE_TYPE_FILE"},
};
// The combined row for 3 is reached only when a direction is printed as a single value.
// directionMaskToString takes the bits one at a time, so there 3 comes out as
// "OVCL_DIRECTION_INPUT | OVCL_DIRECTION_OUTPUT".
const Name kDirections[] = {
    {1, "OVCL_DIRECTION_INPUT"},
    {2, "OVCL_DIRECTION_OUTPUT"},
    {3, "OVCL_DIRECTION_INPUT_AND_OUTPUT"},
};
const Name kDumpTypes[] = {
    {1, "OVCL_DUMP_TYPE_TEXT"},
    {2, "OVCL_DUMP_TYPE_AUDIO"},
    {4, "OVCL_DUMP_TYPE_BINARY"},
};
// Levels are single bits, but the lookup matches whole values. A combination such as 48 (16 + 32)
// has no row and prints as "OVCL_LOG_LEVEL_UNKNOWN (48)", as does the unlisted bit 256 with its
// own number.
const Name kLogLevels[] = {
    {0, "OVCL_LOG_DEFAULT"},  {1, "OVCL_LOG_NONE"},    {2, "OVCL_LOG_EMERGENCY"}, {4, "OVCL_LOG_ALERT"},
    {8, "OVCL_LOG_CRITICAL"}, {16, "OVCL_LOG_ERROR"},  {32, "OVCL_LOG_WARNING"},  {64, "OVCL_LOG_NOTICE"},
    {128, "OVCL_LOG_INFO"},   {512, "OVCL_LOG_DEBUG"},
};
// The row for 0 serves printOutputFormat only; an empty format mask never reaches this table,
// because MaskText answers "NONE" first.
const Name kOutputFormats[] = {
    {0, "OVCL_OUTPUT_FORMAT_DEFAULT"},     {1, "OVCL_OUTPUT_FORMAT_MONO"},
    {2, "OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE"}, {4, "OVCL_OUTPUT_FORMAT_51SURROUND"},
    {8, "OVCL_OUTPUT_FORMAT_TORVA"},
};
const Name kSpeakerTests[] = {
    {0, "OVCL_SPKTEST_VOICE_5_1"},
    {1, "OVCL_SPKTEST_NOISE_5_1"},
    {2, "OVCL_SPKTEST_NOISE_SWEEP"},
};
const Name kWaveFormatTypes[] = {
    {0, "OVCL_WAVFORMAT_PCM"},
    {1, "OVCL_WAVFORMAT_IEEE_FLOAT"},
};

// Names are paired with values purely by index, and printProcessingSwitches takes the values
// straight from the memory of OVCL_ProcessingSwitches. The order here therefore has to follow the
// order of the input fields in that structure. The declared size rejects surplus names at compile
// time, but a missing one would leave a null pointer at the end. The same holds for the output and
// conference lists below.
const char* const kInputSwitchNames[kInputSwitchCount] = {
    "dynamic_equalization",       "noise_suppression",    "regularization",
    "acoustic_echo_supression",   "automatic_gain_control", "dynamic_range_control",
    "acoustic_echo_cancellation", "wxy_balancer",         "mixer_control",
    "static_equalization",        "reverb_suppression",   "non_stationary_noise_suppression",
};
const char* const kOutputSwitchNames[kOutputSwitchCount] = {
    "comfort_noise_generation", "reverb", "limiter", "static_equalization", "irs_receive_filter",
};
const char* const kConferenceSwitchNames[kConferenceSwitchCount] = {
    "jitter_buffer", "soundfield_downlink_gating", "forward_error_correction",
};

// Joins the names of the set bits, lowest bit first, with " | " between them. As an output format
// mask, 5 has bits 0 and 2 set, so values 1 and 4 are printed: "OVCL_OUTPUT_FORMAT_MONO |
// OVCL_OUTPUT_FORMAT_51SURROUND". A set bit without a name is still shown, through the printer's
// unknown form, so no part of the mask is lost.
std::string MaskText(uint32_t mask, std::ostream& (*print)(std::ostream&, int32_t)) {
  if (mask == 0) return "NONE";
  std::ostringstream out;
  bool first = true;
  for (int bit = 0; bit < 32; ++bit) {
    uint32_t value = uint32_t{1} << bit;
    if ((mask & value) == 0) continue;
    if (!first) out << " | ";
    first = false;
    // The printers take a signed value, so bit 31 arrives as a negative number and would be shown
    // as -2147483648 in the unknown form.
    print(out, static_cast<int32_t>(value));
  }
  return out.str();
}

// Function pointers print like data pointers.
template <typename R, typename... A>
const void* Ptr(R (*f)(A...)) {
  // Without this conversion a stream would take a function pointer as a bool and print 1 for any
  // callback that is set, instead of its address.
  return reinterpret_cast<const void*>(f);
}

// The stored name, never reading past its array when the terminator is missing.
std::string NameText(const char (&name)[256]) { return std::string(name, strnlen(name, sizeof name - 1)); }

// Writes one group on a single line, each entry led by a space, as in " reverb:ON
// limiter:DEFAULT". Both arrays must hold at least count elements; neither is checked.
void PrintSwitchGroup(std::ostream& out, const int32_t* values, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) out << ' ' << names[i] << ':' << switchToString(values[i]);
}

// The indent is written twice because entries sit one level below the group heading, which
// printProcessingSwitchesMultiline indents once.
void PrintSwitchLines(std::ostream& out, const int32_t* values, const char* const* names, size_t count,
                      const char* indent) {
  for (size_t i = 0; i < count; ++i) out << indent << indent << names[i] << ": " << switchToString(values[i]) << '\n';
}

}  // namespace

// The sign is tested before the cast, since a negative code would otherwise turn into a huge
// unsigned index. Codes 0 to 32 have a text; 33 and above get the fallback. The returned pointer
// refers to a string literal, so the caller never frees it.
const char* ErrorToString(int32_t result) {
  if (result < 0 || static_cast<size_t>(result) >= std::size(kResultTexts)) return "Unknown error";
  return kResultTexts[result];
}

// Appends to whatever out already holds, two lowercase digits per byte with the high half first:
// the bytes 0x0f 0xa3 add "0fa3". Reading the data as unsigned bytes keeps the shifted value
// within 0 to 15, so it is a valid index into the digits.
void appendHex(std::string& out, const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
}

std::string deviceIdToString(const OVCL_DeviceId& id) {
  std::string text;
  appendHex(text, id.bytes, sizeof id.bytes);
  return text;
}

std::ostream& printDeviceId(std::ostream& out, const OVCL_DeviceId& id) { return out << deviceIdToString(id); }

// Only the sign counts: 0 is DEFAULT, any positive value is ON and any negative value is OFF, so
// both 1 and 7 print as ON.
std::string switchToString(int32_t value) { return value == 0 ? "DEFAULT" : value > 0 ? "ON" : "OFF"; }

// Null has to be caught here because building a std::string from a null pointer is undefined. An
// empty string stays empty, so it can be told from null in the output.
std::string cStringToString(const char* text) { return text != nullptr ? std::string(text) : "(NULL)"; }

std::ostream& printAudioSubSystem(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kAudioSubSystems, "OVCL_AUDIO_SUBSYSTEM_UNKNOWN (");
}
std::ostream& printClientProtocol(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kClientProtocols, "OVCL_CLIENT_PROTOCOL_UNKNOWN (");
}
std::ostream& printCodec(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kCodecs, "OVCL_CODEC_UNKNOWN (");
}
std::ostream& printDeviceChange(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kDeviceChanges, "OVCL_DEVICE_CHANGE_UNKNOWN (");
}
std::ostream& printPhysicalType(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kPhysicalTypes, "OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN (");
}
std::ostream& printDeviceType(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kDeviceTypes, "OVCL_DEVICE_TYPE_UNKNOWN (");
}
std::ostream& printDirection(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kDirections, "OVCL_DIRECTION_UNKNOWN (");
}
std::ostream& printDumpType(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kDumpTypes, "OVCL_DUMP_TYPE_UNKNOWN (");
}
std::ostream& printLogLevel(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kLogLevels, "OVCL_LOG_LEVEL_UNKNOWN (");
}
std::ostream& printOutputFormat(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kOutputFormats, "OVCL_OUTPUT_FORMAT_UNKNOWN (");
}
std::ostream& printSpeakerTest(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kSpeakerTests, "OVCL_SPKTEST_UNKNOWN (");
}
std::ostream& printWaveFormatType(std::ostream& out, int32_t value) {
  return PrintEnum(out, value, kWaveFormatTypes, "OVCL_WAVFORMAT_UNKNOWN (");
}

// Both mask functions pass an enumeration printer to MaskText, so mask names come from the same
// tables as single values.
std::string directionMaskToString(uint32_t mask) { return MaskText(mask, printDirection); }
std::string outputFormatMaskToString(uint32_t mask) { return MaskText(mask, printOutputFormat); }

std::ostream& printAudioStats(std::ostream& out, const OVCL_AudioStats& s) {
  return out << "{ avg_gain:" << s.avg_gain << " mic_clipping:" << s.mic_clipping << " output_level:" << s.output_level
             << " ser:" << s.ser << " snr:" << s.snr << " transmit_level:" << s.transmit_level << '}';
}

std::ostream& printClientStats(std::ostream& out, const OVCL_ClientStats& s) {
  // Writes a field name padded on the right to 40 columns, so that values start at a common offset
  // from their label: " in_jitter:" has 11 characters and gets 29 spaces. The longest label, for
  // out_packet_loss_burstiness_responsive, takes 39 and still leaves one space; a longer name
  // would touch its value. The label's leading space also separates it from the value before it.
  // The width applies to this one output only, but alignment persists in a stream, so it is set to
  // right afterwards, whatever it was before the call.
  auto label = [&out](const char* name) -> std::ostream& {
    std::string text = std::string(" ") + name + ":";
    return out << std::left << std::setw(40) << text << std::right;
  };
  out << '{';
  label("audio_stats");
  // The nested record needs its own printer, so the stream returned by label is not used here,
  // unlike for the plain fields below.
  printAudioStats(out, s.audio_stats);
  label("connected_to_server") << s.connected_to_server;
  label("in_data_rate") << s.in_data_rate;
  label("in_jitter") << s.in_jitter;
  label("in_latency") << s.in_latency;
  label("in_packet_loss_burstiness") << s.in_packet_loss_burstiness;
  label("in_packet_loss_percent") << s.in_packet_loss_percent;
  label("in_packet_loss_burstiness_responsive") << s.in_packet_loss_burstiness_responsive;
  label("in_packet_loss_percent_responsive") << s.in_packet_loss_percent_responsive;
  label("in_packet_rate") << s.in_packet_rate;
  label("in_packet_loss_percent_60s") << s.in_packet_loss_percent_60s;
  label("in_packet_loss_burstiness_60s") << s.in_packet_loss_burstiness_60s;
  label("in_audio_packets_60s") << s.in_audio_packets_60s;
  label("downlink_packet_loss_count") << s.downlink_packet_loss_count;
  label("downlink_packet_loss_event_count") << s.downlink_packet_loss_event_count;
  label("downlink_packet_played_count") << s.downlink_packet_played_count;
  label("out_data_rate") << s.out_data_rate;
  label("out_jitter") << s.out_jitter;
  label("out_latency") << s.out_latency;
  label("out_packet_loss_burstiness") << s.out_packet_loss_burstiness;
  label("out_packet_loss_percent") << s.out_packet_loss_percent;
  label("out_packet_loss_burstiness_responsive") << s.out_packet_loss_burstiness_responsive;
  label("out_packet_loss_percent_responsive") << s.out_packet_loss_percent_responsive;
  label("out_packet_rate") << s.out_packet_rate;
  label("out_packet_loss_percent_60s") << s.out_packet_loss_percent_60s;
  label("out_packet_loss_burstiness_60s") << s.out_packet_loss_burstiness_60s;
  label("out_correction_rate_60s") << s.out_correction_rate_60s;
  label("out_audio_packets_60s") << s.out_audio_packets_60s;
  label("uplink_packet_loss_count") << s.uplink_packet_loss_count;
  label("uplink_packet_loss_event_count") << s.uplink_packet_loss_event_count;
  label("uplink_packet_played_count") << s.uplink_packet_played_count;
  label("uplink_packet_corrected_count") << s.uplink_packet_corrected_count;
  return out << '}';
}

// Prints on one line without padding. The two percentile arrays are written in index order as
// space-separated numbers, and their length follows from the array type, so a resized array needs
// no change here.
std::ostream& printClientTotals(std::ostream& out, const OVCL_ClientTotals& t) {
  out << "{ audio_total:" << t.audio_total << " avg_rtt_to_as:" << t.avg_rtt_to_as
      << " conceals_total:" << t.conceals_total << " delay_percentile:";
  for (uint16_t count : t.delay_percentile) out << ' ' << count;
  out << " echo_high:" << t.echo_high << " in_data_total:" << t.in_data_total
      << " in_packets_total:" << t.in_packets_total << " jitter_percentile:";
  for (uint16_t count : t.jitter_percentile) out << ' ' << count;
  return out << " last_rtt_to_as:" << t.last_rtt_to_as << " local_port:" << t.local_port
             << " max_rtt_to_as:" << t.max_rtt_to_as << " noise_high:" << t.noise_high
             << " out_data_total:" << t.out_data_total << " out_packets_total:" << t.out_packets_total
             << " voice_level:" << t.voice_level << " voice_level_low:" << t.voice_level_low << '}';
}

std::ostream& printLoggingConfig(std::ostream& out, const OVCL_LoggingConfig& c) {
  out << "{ level:";
  printLogLevel(out, static_cast<int32_t>(c.level));
  return out << " file:" << cStringToString(c.file) << " use_native_logger:"
             << (c.use_native_logger != 0 ? "True" : "False") << " callback:" << Ptr(c.callback)
             << " context:" << c.context << '}';
}

// Takes the whole client configuration because the transport fields sit directly in it.
// printClientConfig calls this to show them as a nested group of their own.
std::ostream& printTransportConfig(std::ostream& out, const OVCL_ClientConfig& c) {
  return out << "{ callback: " << Ptr(c.callback) << " context:" << c.context << " local_port:" << c.local_port
             << " server_address:" << cStringToString(c.server_address) << " server_port:" << c.server_port << '}';
}

// The only record printer here that takes a pointer to its record and accepts null. The codec is
// streamed as stored and not through printCodec, so the log shows no codec name. Logging and
// transport are printed as nested braces by their own functions.
std::ostream& printClientConfig(std::ostream& out, const OVCL_ClientConfig* c) {
  if (c == nullptr) return out << "(NULL)";
  out << "{ client_id: " << c->client_id << " codec: " << c->codec << " rtp_payload_type: " << c->rtp_payload_type
      << " enabled_srtp: " << c->enabled_srtp << " crypto_suite:" << c->crypto_suite << " logging: ";
  printLoggingConfig(out, c->logging);
  out << " transport: ";
  printTransportConfig(out, *c);
  return out << '}';
}

// Only tests the pointer and never reads through it, which is why an untyped pointer is enough.
std::ostream& printClientInternalConfig(std::ostream& out, const void* config) {
  return out << (config == nullptr ? "(NULL)" : "{}");
}

std::ostream& printLibraryConfig(std::ostream& out, const OVCL_LibraryConfig& c) {
  out << "{ subsystem:";
  printAudioSubSystem(out, static_cast<int32_t>(c.subsystem));
  out << " subsystem_options:" << c.subsystem_options << " device_change_callback:" << Ptr(c.device_change_callback)
      << " logging:";
  printLoggingConfig(out, c.logging);
  return out << " context:" << c.context << '}';
}

std::ostream& printWaveFormat(std::ostream& out, const OVCL_WaveFormat& f) {
  out << "{ channels:" << f.channels << " format:";
  printWaveFormatType(out, static_cast<int32_t>(f.format));
  return out << " sampling_rate:" << f.sampling_rate << '}';
}

// Direction, supported formats and the two default fields are treated as masks, so a default field
// of 0 prints "NONE". The name goes through NameText because it is a fixed array that might lack a
// terminator; streaming it directly could read past its end.
std::ostream& printDeviceInfo(std::ostream& out, const OVCL_DeviceInfo& d) {
  return out << "{ id:" << deviceIdToString(d.id) << " name:" << NameText(d.name)
             << " direction:" << directionMaskToString(d.direction)
             << " supported_formats:" << outputFormatMaskToString(d.supported_formats)
             << " default_audio_device:" << directionMaskToString(d.default_audio_device)
             << " default_communication_device:" << directionMaskToString(d.default_communication_device)
             << " type:" << d.type << " physical_type:" << d.physical_type << '}';
}

std::ostream& printProcessingSwitches(std::ostream& out, const OVCL_ProcessingSwitches& s) {
  // The structure is flattened into one array so that the three groups can be printed by loops: 12
  // input values, then 5 output, then 3 conference, 20 in all. The assertion stops the build if
  // the structure gains or loses a field while the counts stay the same. It compares sizes only,
  // so swapping two fields would still compile and print values under the wrong names.
  int32_t values[kInputSwitchCount + kOutputSwitchCount + kConferenceSwitchCount];
  static_assert(sizeof values == sizeof s);
  std::memcpy(values, &s, sizeof values);
  out << "{ input:{";
  PrintSwitchGroup(out, values, kInputSwitchNames, kInputSwitchCount);
  out << "} output:{";
  PrintSwitchGroup(out, values + kInputSwitchCount, kOutputSwitchNames, kOutputSwitchCount);
  out << "} conference:{";
  // The conference values start after both earlier groups, at index 12 + 5 = 17.
  PrintSwitchGroup(out, values + kInputSwitchCount + kOutputSwitchCount, kConferenceSwitchNames,
                   kConferenceSwitchCount);
  // The first brace closes the conference group, the second the whole record.
  return out << "} }";
}

// Each pointer must be non-null and cover its whole group: 12, 5 and 3 values. Since the groups
// come as separate pointers, they need not be adjacent in memory. With the default indent, a
// heading is led by one tab and its entries by two, as in "reverb: OFF" below "output:". Every
// line, the last included, ends with a newline, so the caller can go on writing directly.
std::ostream& printProcessingSwitchesMultiline(std::ostream& out, const int32_t* input, const int32_t* output,
                                               const int32_t* conference, const char* indent) {
  out << indent << "input:\n";
  PrintSwitchLines(out, input, kInputSwitchNames, kInputSwitchCount, indent);
  out << indent << "output:\n";
  PrintSwitchLines(out, output, kOutputSwitchNames, kOutputSwitchCount, indent);
  out << indent << "conference:\n";
  PrintSwitchLines(out, conference, kConferenceSwitchNames, kConferenceSwitchCount, indent);
  return out;
}

}  // namespace OVCL
