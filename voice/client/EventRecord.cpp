/*
 * Builds the text of event records in layers. The name functions turn numbers into fixed words and
 * have a fallback for values they do not know. addField wraps a value under its key, and the small
 * builders combine the two. The describe functions set such fields into sentences, so a reader can
 * take the values out of the prose by key. Nothing is kept between calls; Timestamp alone reads
 * something beyond its arguments, the system clock.
 */
#include "voice/client/EventRecord.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "voice/client/OVCL_Text.h"

namespace OVCL {

std::string alarmSeverityName(int32_t value) {
  switch (value) {
    case 0: return "normal level";
    case 1: return "warning level";
    case 2: return "error level";
    default: return "unknown level";
  }
}

// Values 3 and 5 share one text, as do 4 and 6, so the number cannot be recovered from the name.
std::string alarmTypeName(int32_t value) {
  switch (value) {
    case 0: return "noise level alarm";
    case 1: return "echo level alarm";
    case 2: return "mic clipping alarm";
    case 3:
    case 5: return "network uplink alarm";
    case 4:
    case 6: return "network downlink alarm";
    default: return "unknown alarm";
  }
}

std::string directionName(uint32_t flags) {
  // Only the two lowest bits count: 6 is binary 110, leaves 2 and gives "Output", while 4 leaves 0
  // and gives the unknown text.
  switch (flags & 3u) {
    case 3: return "Input/Output";
    case 1: return "Input";
    case 2: return "Output";
    default: return "Input/Output Unknown";
  }
}

std::string physicalTypeName(int32_t value) {
  switch (value) {
    case 1: return "Line I/O";
    case 2: return "Builtin I/O";
    case 3: return "Handset";
    case 4: return "Headset";
    case 5: return "Speakerphone";
    case 6: return "Bluetooth";
    default: return "Unknown";
  }
}

// Treats the value as a bit set and lists the names from the lowest bit up. For 5, bits 0 and 2
// give "Mono Format, 5.1 Surround Format". Zero means the default, while a value with only higher
// bits, such as 16, matches no name and gives "No Output Format".
std::string outputFormatName(uint32_t formats) {
  if (formats == 0) return "Default Format";
  static const char* const kNames[] = {"Mono Format", "Ostrel Headphone Format", "5.1 Surround Format",
                                       "Ostrel Conference Phone Format"};
  std::string text;
  // The bound must equal the number of entries in kNames, which the bit number indexes.
  for (uint32_t bit = 0; bit < 4; ++bit) {
    if ((formats & (1u << bit)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += kNames[bit];
  }
  return text.empty() ? "No Output Format" : text;
}

// VolumeMute and VolumeLevel use these names as field keys, not as values, so changing one changes
// the key in the record.
std::string systemVolumeChangeName(int32_t value) {
  switch (value) {
    case 0: return "SystemMicrophoneMute";
    case 1: return "SystemSpeakerMute";
    case 2: return "MicrophoneVolume";
    case 3: return "MasterOutputVolume";
    case 4: return "ApplicationOutputVolume";
    default: return "UnknownSystemVolumeChangeType";
  }
}

std::string networkTypeName(int32_t value) {
  switch (value) {
    case 0: return "UDP";
    case 1: return "TCP";
    case 2: return "DTLS";
    case 3: return "TLS";
    default: return "Unknown";
  }
}

std::string tunnelTypeName(int32_t value) {
  switch (value) {
    case 0: return "No Tunnel";
    case 1: return "DADO";
    case 2: return "DODU";
    default: return "Unknown";
  }
}

std::string VppVersionText() { return "2.17.5"; }

namespace EventRecord {

namespace {

// An empty column still yields a pair of quotes, so it keeps its place in the line.
std::string Quoted(const std::string& column) { return "\"" + column + "\""; }

// Joins the device's columns in a fixed order: name, direction, physical type, the value columns,
// formats, id. With empties set, values is ignored.
std::string DeviceLine(const OVCL_DeviceInfo& info, const std::vector<uint32_t>& values, bool empties) {
  std::vector<std::string> columns;
  // Takes at most 255 characters and stops at a terminator if one comes sooner, so a name that
  // fills those bytes is not read past them.
  columns.emplace_back(info.name, strnlen(info.name, 255));
  columns.push_back(directionName(info.direction));
  columns.push_back(physicalTypeName(static_cast<int32_t>(info.physical_type)));
  if (empties) {
    // One blank column for each direction the device has, so direction 3 gives two. That is the
    // same number of columns as the overload taking a pair produces.
    if (info.direction & 1u) columns.emplace_back();
    if (info.direction & 2u) columns.emplace_back();
  } else {
    for (uint32_t v : values) columns.push_back(std::to_string(v));
  }
  columns.push_back(outputFormatName(info.supported_formats));
  columns.push_back(deviceIdToString(info.id));
  std::string line;
  for (size_t i = 0; i < columns.size(); ++i) line += (i != 0 ? "," : "") + Quoted(columns[i]);
  return line;
}

}  // namespace

// The unescaped '}' marks the end of the field, hence the backslash before one inside the value:
// key "Name" with value "a}b" gives Name:{a\}b}.
std::string addField(const std::string& key, const std::string& value) {
  std::string field = key + ":{";
  for (char c : value) {
    if (c == '}') field += '\\';
    field += c;
  }
  return field + "}";
}

std::string AlarmChanges(uint32_t n) { return addField("AlarmChanges", std::to_string(n)); }
std::string AlarmDuration(uint32_t n) { return addField("AlarmDuration", std::to_string(n)); }
std::string AlarmSeverity(int32_t value) { return addField("AlarmSeverity", alarmSeverityName(value)); }
std::string AlarmType(int32_t value) { return addField("AlarmType", alarmTypeName(value)); }
// The suffix becomes part of the key: "2" gives the key ClientMessage2.
std::string ClientMessage(const std::string& suffix, const std::string& text) {
  return addField("ClientMessage" + suffix, text);
}
std::string Changes(uint32_t n) { return addField("Changes", std::to_string(n)); }
std::string ConfState(const std::string& text) { return addField("ConfState", text); }

std::string Timestamp(const std::string& key) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  // strftime returns the length without the terminator, so the milliseconds are written over that
  // terminator and continue the same string.
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  // Integer division cuts rather than rounds: 987654321 ns gives .987. The padding keeps three
  // digits, so 5000000 ns gives .005.
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return addField(key, text);
}

std::string Direction(uint32_t flags) { return addField("Direction", directionName(flags)); }
std::string GUID(const std::string& text) { return addField("GUID", text); }
// Uses the same key as GUID; only the source of the text differs.
std::string Device(const OVCL_DeviceId& id) { return addField("GUID", deviceIdToString(id)); }
std::string Name(const std::string& text) { return addField("Name", text); }
std::string Duration(uint32_t n) { return addField("Duration", std::to_string(n)); }
std::string NetworkType(const std::string& text) { return addField("NetworkType", text); }
std::string NoDevice(const std::string& key) { return addField(key, "No Device"); }
std::string Format(uint32_t formats) { return addField("Format", outputFormatName(formats)); }
std::string VolumeMute(int32_t kind, bool on) { return addField(systemVolumeChangeName(kind), on ? "true" : "false"); }
// The key comes from kind and the value is given two decimals: kind 2 with 0.5 gives
// MicrophoneVolume:{0.50}.
std::string VolumeLevel(int32_t kind, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return addField(systemVolumeChangeName(kind), text);
}
// An empty id is written as a word, so the field is not left blank.
std::string TunnelId(const std::string& text) { return addField("TunnelId", text.empty() ? "Undefined" : text); }
std::string TunnelMode(int32_t value) { return addField("TunnelMode", networkTypeName(value)); }
std::string TunnelType(int32_t value) { return addField("TunnelType", tunnelTypeName(value)); }

std::string DeviceField(const std::string& key, const OVCL_DeviceInfo& info) {
  return addField(key, DeviceLine(info, {}, true));
}
// Writes one value column whatever the device's direction is; the overload taking a pair is the
// one that looks at the direction.
std::string DeviceField(const std::string& key, const OVCL_DeviceInfo& info, uint32_t value) {
  return addField(key, DeviceLine(info, {value}, false));
}
// The first value belongs to input and the second to output, and a value whose direction the
// device lacks is dropped. With values 40 and 70, direction 1 writes "40", direction 2 writes "70"
// and direction 3 writes both in that order.
std::string DeviceField(const std::string& key, const OVCL_DeviceInfo& info, std::pair<uint32_t, uint32_t> values) {
  std::vector<uint32_t> columns;
  if (info.direction & 1u) columns.push_back(values.first);
  if (info.direction & 2u) columns.push_back(values.second);
  return addField(key, DeviceLine(info, columns, false));
}

// The window is plain text, not a field. Name "Mic" with 30, 2 and 60 gives: Name:{Mic} used for
// Duration:{30} seconds with Changes:{2} in the last 60 seconds.
std::string describeAlarm(const std::string& name, uint32_t duration, uint32_t changes, uint32_t window) {
  return Name(name) + " used for " + Duration(duration) + " seconds with " + Changes(changes) + " in the last " +
         std::to_string(window) + " seconds";
}

// Takes the network type as ready text, so a caller holding a number has to turn it into a name
// first.
std::string describeNetwork(const std::string& networkType, uint32_t duration, uint32_t changes, uint32_t window) {
  return "Connected over " + NetworkType(networkType) + " for " + Duration(duration) + " seconds with " +
         Changes(changes) + " in the last " + std::to_string(window) + " seconds";
}

// All four figures are fields here, and each unit stands outside the braces, so a field's value is
// the bare number.
std::string describeLatency(uint32_t uplinkJitterBuffer, uint32_t downlinkJitterBuffer, uint32_t averageRoundTrip,
                            uint32_t maxRoundTrip) {
  return "Network latency contributed by " + addField("UplinkJitterBuffer", std::to_string(uplinkJitterBuffer)) +
         " ms, " + addField("DownlinkJitterBuffer", std::to_string(downlinkJitterBuffer)) + " ms, and " +
         addField("AverageRoundTripTime", std::to_string(averageRoundTrip)) + " ms with " +
         addField("MaxRoundTripTime", std::to_string(maxRoundTrip)) + " ms";
}

}  // namespace EventRecord
}  // namespace OVCL
