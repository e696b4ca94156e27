// The voice library's exports the plug-in's audio device uses, bound once from the library
// loaded at module start (the Linux form of the delayed import).
#pragma once

#include "voice/api/OVCCL.h"

namespace ostrel {

struct OstrelFunctions {
  decltype(&OVCCL_Initialize) Initialize = nullptr;
  decltype(&OVCCL_Shutdown) Shutdown = nullptr;
  decltype(&OVCCL_DoCallbacks) DoCallbacks = nullptr;
  decltype(&OVCCL_ErrorToString) ErrorToString = nullptr;
  decltype(&OVCCL_AlarmTypeToString) AlarmTypeToString = nullptr;
  decltype(&OVCCL_AlarmSeverityToString) AlarmSeverityToString = nullptr;
  decltype(&OVCCL_GetAvailableDevices) GetAvailableDevices = nullptr;
  decltype(&OVCCL_CreateClient) CreateClient = nullptr;
  decltype(&OVCCL_DestroyClient) DestroyClient = nullptr;
  decltype(&OVCCL_StartRtpAudioCommunication) StartRtpAudioCommunication = nullptr;
  decltype(&OVCCL_StopRtpAudioCommunication) StopRtpAudioCommunication = nullptr;
  decltype(&OVCCL_HandleRtpAudio) HandleRtpAudio = nullptr;
  decltype(&OVCCL_GetClientStats) GetClientStats = nullptr;
  decltype(&OVCCL_SetInputMute) SetInputMute = nullptr;
  decltype(&OVCCL_SetOutputVolume) SetOutputVolume = nullptr;
  decltype(&OVCCL_GetOutputVolume) GetOutputVolume = nullptr;
  decltype(&OVCCL_SetDownlinkMinimumLatency) SetDownlinkMinimumLatency = nullptr;
  decltype(&OVCCL_GetDownlinkMinimumLatency) GetDownlinkMinimumLatency = nullptr;
  decltype(&OVCCL_GetAudioStats) GetAudioStats = nullptr;
  decltype(&OVCCL_SetPreferredInputDevice) SetPreferredInputDevice = nullptr;
  decltype(&OVCCL_SetPreferredOutputDevice) SetPreferredOutputDevice = nullptr;
  decltype(&OVCCL_GetDeviceDatabaseVersion) GetDeviceDatabaseVersion = nullptr;
  decltype(&OVCCL_SetDeviceDatabase) SetDeviceDatabase = nullptr;
  decltype(&OVCCL_SetAudioLogging) SetAudioLogging = nullptr;
  decltype(&OVCCL_OpenWaveFile) OpenWaveFile = nullptr;
  decltype(&OVCCL_PlayWaveFile) PlayWaveFile = nullptr;
  decltype(&OVCCL_CloseWaveFile) CloseWaveFile = nullptr;
  decltype(&OVCCL_CreateStateDumpBase64) CreateStateDumpBase64 = nullptr;
  decltype(&OVCCL_DeleteStateDumpBase64) DeleteStateDumpBase64 = nullptr;
};

inline constexpr int kOstrelFunctionCount = 29;
static_assert(sizeof(OstrelFunctions) == kOstrelFunctionCount * sizeof(void*));

// Binds every function from a module handle; false (and the table left empty) when any is missing.
bool bindOstrelFunctions(void* module, OstrelFunctions& out);

// The process's table: bound on first use from KST::voiceLibraryHandle(); null while the
// library is not loaded or lacks a function.
const OstrelFunctions* ostrelFunctions();

// Tests put a scripted table in place of the library's (null gives the library's back).
void setOstrelFunctions(const OstrelFunctions* table);

}  // namespace ostrel
