// Texts of the service provider's event records: values wrapped as fields (key:{value}), the
// fixed names of the enumerations they report, and the sentences that combine fields.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "voice/client/OVCL_Types.h"

namespace OVCL {

std::string alarmSeverityName(int32_t value);
std::string alarmTypeName(int32_t value);
std::string directionName(uint32_t flags);
std::string physicalTypeName(int32_t value);
std::string outputFormatName(uint32_t formats);
std::string systemVolumeChangeName(int32_t value);
std::string networkTypeName(int32_t value);
std::string tunnelTypeName(int32_t value);

// The voice-processing component's version, e.g. "2.17.5".
std::string VppVersionText();

namespace EventRecord {

// key:{value} with every '}' of the value escaped by a backslash.
std::string addField(const std::string& key, const std::string& value);

std::string AlarmChanges(uint32_t n);
std::string AlarmDuration(uint32_t n);
std::string AlarmSeverity(int32_t value);
std::string AlarmType(int32_t value);
std::string ClientMessage(const std::string& suffix, const std::string& text);
std::string Changes(uint32_t n);
std::string ConfState(const std::string& text);
// The current UTC time with milliseconds.
std::string Timestamp(const std::string& key);
std::string Direction(uint32_t flags);
std::string GUID(const std::string& text);
std::string Device(const OVCL_DeviceId& id);
std::string Name(const std::string& text);
std::string Duration(uint32_t n);
std::string NetworkType(const std::string& text);
std::string NoDevice(const std::string& key);
std::string Format(uint32_t formats);
std::string VolumeMute(int32_t kind, bool on);
std::string VolumeLevel(int32_t kind, double value);
std::string TunnelId(const std::string& text);
std::string TunnelMode(int32_t value);
std::string TunnelType(int32_t value);
std::string DeviceField(const std::string& key, const OVCL_DeviceInfo& info);
std::string DeviceField(const std::string& key, const OVCL_DeviceInfo& info, uint32_t value);
std::string DeviceField(const std::string& key, const OVCL_DeviceInfo& info, std::pair<uint32_t, uint32_t> values);

std::string describeAlarm(const std::string& name, uint32_t duration, uint32_t changes, uint32_t window);
std::string describeNetwork(const std::string& networkType, uint32_t duration, uint32_t changes, uint32_t window);
std::string describeLatency(uint32_t uplinkJitterBuffer, uint32_t downlinkJitterBuffer, uint32_t averageRoundTrip,
                            uint32_t maxRoundTrip);

}  // namespace EventRecord
}  // namespace OVCL
