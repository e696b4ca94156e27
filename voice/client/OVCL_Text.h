// Text forms of the inner interface's result codes, enumerations and records, as written into
// API call logs and state dumps, and the device-id operations the device manager keys on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "voice/client/OVCL_Types.h"

// Byte-wise comparisons (bytes read unsigned, as a memory comparison orders them); global so
// that maps keyed by device id find them.
bool operator==(const OVCL_DeviceId& a, const OVCL_DeviceId& b);
bool operator!=(const OVCL_DeviceId& a, const OVCL_DeviceId& b);
bool operator<(const OVCL_DeviceId& a, const OVCL_DeviceId& b);
// True when any property but the physical type differs; names count up to 255 characters.
bool operator!=(const OVCL_DeviceInfo& a, const OVCL_DeviceInfo& b);

namespace OVCL {

// "Unknown error" for codes without a text of their own.
const char* ErrorToString(int32_t result);

void appendHex(std::string& out, const void* data, size_t length);
std::string deviceIdToString(const OVCL_DeviceId& id);
std::ostream& printDeviceId(std::ostream& out, const OVCL_DeviceId& id);

std::string switchToString(int32_t value);
std::string cStringToString(const char* text);

std::ostream& printAudioSubSystem(std::ostream& out, int32_t value);
std::ostream& printClientProtocol(std::ostream& out, int32_t value);
std::ostream& printCodec(std::ostream& out, int32_t value);
std::ostream& printDeviceChange(std::ostream& out, int32_t value);
std::ostream& printPhysicalType(std::ostream& out, int32_t value);
std::ostream& printDeviceType(std::ostream& out, int32_t value);
std::ostream& printDirection(std::ostream& out, int32_t value);
std::ostream& printDumpType(std::ostream& out, int32_t value);
std::ostream& printLogLevel(std::ostream& out, int32_t value);
std::ostream& printOutputFormat(std::ostream& out, int32_t value);
std::ostream& printSpeakerTest(std::ostream& out, int32_t value);
std::ostream& printWaveFormatType(std::ostream& out, int32_t value);

std::string directionMaskToString(uint32_t mask);
std::string outputFormatMaskToString(uint32_t mask);

std::ostream& printAudioStats(std::ostream& out, const OVCL_AudioStats& stats);
std::ostream& printClientStats(std::ostream& out, const OVCL_ClientStats& stats);
std::ostream& printClientTotals(std::ostream& out, const OVCL_ClientTotals& totals);
std::ostream& printLoggingConfig(std::ostream& out, const OVCL_LoggingConfig& config);
std::ostream& printTransportConfig(std::ostream& out, const OVCL_ClientConfig& config);
// An absent configuration prints "(NULL)".
std::ostream& printClientConfig(std::ostream& out, const OVCL_ClientConfig* config);
// The client's internal settings have no printable fields.
std::ostream& printClientInternalConfig(std::ostream& out, const void* config);
std::ostream& printLibraryConfig(std::ostream& out, const OVCL_LibraryConfig& config);
std::ostream& printWaveFormat(std::ostream& out, const OVCL_WaveFormat& format);
std::ostream& printDeviceInfo(std::ostream& out, const OVCL_DeviceInfo& info);
std::ostream& printProcessingSwitches(std::ostream& out, const OVCL_ProcessingSwitches& switches);

inline constexpr size_t kInputSwitchCount = 12;
inline constexpr size_t kOutputSwitchCount = 5;
inline constexpr size_t kConferenceSwitchCount = 3;
// The device manager's dump passes the three groups separately.
std::ostream& printProcessingSwitchesMultiline(std::ostream& out, const int32_t* input, const int32_t* output,
                                               const int32_t* conference, const char* indent = "\t");

}  // namespace OVCL
