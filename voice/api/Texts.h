// Texts of the exported results, records and enumerations as log lines, callback labels and
// the library's state text write them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "voice/api/OVCCL.h"

namespace OVConferenceClient {

// The name tables of the exported text functions.
const char* ErrorText(int32_t code);
const char* AlarmTypeText(int32_t type);
const char* AlarmSeverityText(int32_t severity);
const char* NetworkTypeText(int32_t type);

// "<error text>:<code>".
std::string ErrorCodeText(int32_t code);
// A pointer in upper-case hexadecimal, at least eight digits; null as "(NULL)".
std::string PointerText(const void* pointer);
// A client handle as the pointer it stands for.
std::string HandleText(int32_t handle);
// The text; null as "(NULL)".
std::string StringText(const char* text);
// A float as a default-formatted stream writes it (six significant digits: 0.5, 1.25).
std::string FloatText(float value);

std::ostream& PrintStatusName(std::ostream& out, int32_t status);
std::ostream& PrintComponentName(std::ostream& out, int32_t component);
// "CONNECTED, COMPONENT_NONE, No error:0, 0".
std::ostream& operator<<(std::ostream& out, const OVCCL_Status& status);
// 48 lower-case hexadecimal digits.
std::ostream& PrintDeviceId(std::ostream& out, const OVCCL_DeviceId& id);
std::ostream& PrintDeviceChangeType(std::ostream& out, int32_t type);
std::ostream& PrintDirection(std::ostream& out, int32_t direction);
std::ostream& PrintOutputFormat(std::ostream& out, int32_t format);
// The one-line form of the initialise call's begin line; null as "(NULL)".
std::string ConfigText(const OVCCL_Config* config);
// The block form of the library's state text.
std::ostream& PrintConfigBlock(std::ostream& out, const OVCCL_Config& config, const std::string& indent,
                               const std::string& indentStep);

}  // namespace OVConferenceClient
