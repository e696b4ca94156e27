// How a device is described to the engine, what its database settings become (with the
// processing-switch overrides applied) and the stream parameters derived from them.
#pragma once

#include <cstdint>
#include <string>

#include "voice/devices/SubSystem.h"
#include "voice/engine/device_db.h"

namespace Filum::Util {
class LogFrontend;
}

namespace OVCL {

inline constexpr uint32_t kInputSwitchBits[12] = {0x1,  0x2,   0x4,   0x8,   0x10,  0x20,
                                                  0x80, 0x100, 0x200, 0x400, 0x800, 0x1000};
inline constexpr uint32_t kOutputSwitchBits[5] = {0x1, 0x2, 0x4, 0x8, 0x10};

// Override i above 0 sets bit i, below 0 clears it, 0 leaves it.
void applySwitchOverrides(uint32_t& mask, const int32_t* overrides, const uint32_t* bits, size_t count);
uint32_t chooseOutputFormat(uint32_t supported, uint32_t requested);

std::string printPhoneMode(uint32_t value);
std::string printStreamType(uint32_t value);
std::string printRecordingPreset(uint32_t value);
std::string printProcessingMask(uint32_t inputMask);
std::string printProcessingMask2(uint32_t outputMask);

// bulk gain frac * 2^shift.
double bulkGain(float frac, int32_t shift);

namespace DeviceSettingsOf {

using Logger = Filum::Util::LogFrontend;

// The texts point into the entry and the sub-system: the key lives only as long as both.
cdsp_device_key logInputDeviceInfo(Logger* log, SubSystem* subsystem, const SSDevice& entry);
cdsp_device_key logOutputDeviceInfo(Logger* log, SubSystem* subsystem, const SSDevice& entry);

// Null when the engine refuses; the caller frees the record with the engine's free call.
cdsp_input_device_info* applyInputOverrides(Logger* log, const cdsp_device_key& key,
                                            const int32_t* inputOverrides, const uint8_t* payload);
cdsp_output_device_info* applyOutputOverrides(Logger* log, const cdsp_device_key& key,
                                              const int32_t* outputOverrides, const uint8_t* payload);

SubSystem::DeviceParams checkEngineModes(Logger* log, const cdsp_input_device_info* settings);
SubSystem::DeviceParams checkFormatAndModes(Logger* log, const cdsp_output_device_info* settings,
                                            uint32_t format);
uint32_t checkFormat(Logger* log, uint32_t format);

}  // namespace DeviceSettingsOf
}  // namespace OVCL
