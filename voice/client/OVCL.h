// The library's inner C interface: flat functions over the one library object. They are not
// exported from the shared library; the exported layer is built on them.
#pragma once

#include <cstdint>

#include "voice/client/OVCL_Types.h"

namespace OVCL {
// Only pointers to these two are used below, so includers need no definitions. A caller that
// passes something other than null has to include the header that defines them.
struct ProbingSettings;
struct ClientStatisticsWindow;
}  // namespace OVCL
namespace Filum::Util {
class AsyncSelectorBackend;
}

// C linkage rules out overloads, so variants need names of their own, such as the Internal and
// Format ones. Hidden visibility lets the library's own files link to these functions while
// keeping them out of its dynamic symbols. The definitions do not repeat the macro; they take both
// properties from these declarations, so the source file must include this header before defining
// them.
#define OVCL_INNER extern "C" __attribute__((visibility("hidden")))

// Library.
OVCL_INNER OVCL_Result OVCL_Initialize(const OVCL_LibraryConfig* config, const char* version);
// The last argument may be null, which is what OVCL_Initialize passes. Answers 33 if the library
// object cannot be allocated, otherwise the result of its Initialize.
OVCL_INNER OVCL_Result OVCL_InitializeInternal(const OVCL_LibraryConfig* config, const char* version,
                                               const OVCL_ProcessingSwitches* internal);
// One call ends the library, however many initialise calls came before. Calls hold only a bare
// pointer to the object, so none may still be running on another thread.
OVCL_INNER void OVCL_Shutdown();
OVCL_INNER const char* OVCL_GetVersion();
// Usable at any time, also before initialisation and after shutdown, like OVCL_GetVersion.
OVCL_INNER const char* OVCL_ErrorToString(int32_t code);
OVCL_INNER OVCL_Result OVCL_DoCallbacks();
// The out value is the library's callback event (a Filum::Util::EventHandle), set while
// callbacks wait.
OVCL_INNER OVCL_Result OVCL_GetEventHandle(void** event);
OVCL_INNER OVCL_Result OVCL_SetAudioLogging(int32_t on);
OVCL_INNER OVCL_Result OVCL_GetStats(OVCL_AudioStats* stats);
OVCL_INNER OVCL_Result OVCL_RegisterBackend(Filum::Util::AsyncSelectorBackend* backend);
OVCL_INNER OVCL_Result OVCL_UnregisterBackend(Filum::Util::AsyncSelectorBackend* backend);
// A list received through the out value is given back with OVCL_FreeStateDump.
OVCL_INNER OVCL_Result OVCL_CreateStateDump(OVCL_Handle handle, OVCL_StateDump** out);
// Answers 15 for null and 0 otherwise.
OVCL_INNER OVCL_Result OVCL_FreeStateDump(OVCL_StateDump* list);

// Clients.
OVCL_INNER OVCL_Handle OVCL_CreateClient();
// Either pointer may be null, as both are in OVCL_CreateClient. Returns null when there is no
// library object.
OVCL_INNER OVCL_Handle OVCL_CreateClientInternal(const OVCL::ProbingSettings* probing,
                                                 const OVCL::ClientStatisticsWindow* window);
// Gives no sign of whether anything was destroyed; without a library object the call has no
// effect.
OVCL_INNER void OVCL_DestroyClient(OVCL_Handle handle);
OVCL_INNER OVCL_Result OVCL_StartClient(OVCL_Handle handle);
OVCL_INNER OVCL_Result OVCL_StopClient(OVCL_Handle handle);
OVCL_INNER OVCL_Result OVCL_Configure(OVCL_Handle handle, const OVCL_ClientConfig* config);
// The untyped last argument goes to the client's Configure unchecked; OVCL_Configure passes null
// for it.
OVCL_INNER OVCL_Result OVCL_ConfigureInternal(OVCL_Handle handle, const OVCL_ClientConfig* config,
                                              const void* internal);
// Null data answers 15, and a size of 0 or less answers 14.
OVCL_INNER OVCL_Result OVCL_ReceiveCapsule(OVCL_Handle handle, const void* data, int32_t size);
OVCL_INNER OVCL_Result OVCL_SendPackets(OVCL_Handle handle, const void* data, int32_t size);
OVCL_INNER OVCL_Result OVCL_GetClientStats(OVCL_Handle handle, OVCL_ClientStats* stats);
OVCL_INNER OVCL_Result OVCL_GetClientTotals(OVCL_Handle handle, OVCL_ClientTotals* totals);
OVCL_INNER OVCL_Result OVCL_GetClientProtocol(OVCL_Handle handle, int32_t* protocol);
OVCL_INNER OVCL_Result OVCL_GetTalkers(OVCL_Handle handle, OVCL_Talker* talkers, uint32_t* count);
// Has no out value: the client's last error is the result.
OVCL_INNER OVCL_Result OVCL_GetClientField(OVCL_Handle handle);
OVCL_INNER OVCL_Result OVCL_ClientReserved(OVCL_Handle handle, int32_t a, int32_t b);

// Client settings.
OVCL_INNER OVCL_Result OVCL_Mute(OVCL_Handle handle, int32_t mute);
// Takes an integer as a switch: 0 is off, anything else is on.
OVCL_INNER OVCL_Result OVCL_MuteMic(OVCL_Handle handle, int32_t mute);
OVCL_INNER OVCL_Result OVCL_GetMuteMicHardware(OVCL_Handle handle, bool* mute);
// With a null handle this and the setter below act on the library's output volume instead of a
// client's. Most other calls that take a handle go through the client lookup, where null answers
// 15.
OVCL_INNER OVCL_Result OVCL_GetOutputVolume(OVCL_Handle handle, float* volume);
OVCL_INNER OVCL_Result OVCL_SetOutputVolume(OVCL_Handle handle, float volume);
OVCL_INNER OVCL_Result OVCL_SendInbandDTMF(OVCL_Handle handle, const uint32_t* tones, uint32_t count);
OVCL_INNER OVCL_Result OVCL_CancelInbandDTMF(OVCL_Handle handle);
OVCL_INNER OVCL_Result OVCL_SendOutOfBandDtmf(OVCL_Handle handle, const char* codes, uint32_t duration);
OVCL_INNER OVCL_Result OVCL_SetDownlinkMinimumLatency(OVCL_Handle handle, int32_t latency);
// Takes no handle: the range belongs to no single client and can be read before the library is
// initialised.
OVCL_INNER OVCL_Result OVCL_GetDownlinkMinimumLatencyRange(int32_t* minimum, int32_t* maximum, int32_t* def);
OVCL_INNER OVCL_Result OVCL_SetFecBitrate(OVCL_Handle handle, int32_t bitrate);
OVCL_INNER OVCL_Result OVCL_SetFecDelay(OVCL_Handle handle, int32_t delay);
OVCL_INNER OVCL_Result OVCL_SetMaxSilenceDuration(OVCL_Handle handle, int32_t seconds);
OVCL_INNER OVCL_Result OVCL_SetMinProbeDuration(OVCL_Handle handle, int32_t milliseconds);
OVCL_INNER OVCL_Result OVCL_UpdateNetworkProbing(OVCL_Handle handle, int32_t event);
OVCL_INNER OVCL_Result OVCL_SetID(OVCL_Handle handle, uint64_t id);
OVCL_INNER OVCL_Result OVCL_SetRotation(OVCL_Handle handle, int32_t rotation);
// The second handle may be null. If it is not, it must be a client the library holds, or the
// answer is 15; the first handle must always be a live client.
OVCL_INNER OVCL_Result OVCL_StartBridging(OVCL_Handle handle, OVCL_Handle other);
OVCL_INNER OVCL_Result OVCL_StopBridging(OVCL_Handle handle, OVCL_Handle other);
OVCL_INNER OVCL_Result OVCL_ConfigureLatencyDebugging(OVCL_Handle handle, int32_t txEnable, int32_t history,
                                                      int32_t logAtLevel);

// Devices.
OVCL_INNER OVCL_Result OVCL_GetAudioSubSystem(int32_t* subsystem);
OVCL_INNER OVCL_Result OVCL_GetDeviceList(OVCL_DeviceInfo* devices, uint32_t* length);
// Device ids are passed in by value and returned through pointers, so the caller's own id is never
// changed by a call that only reads it.
OVCL_INNER OVCL_Result OVCL_GetDevice(OVCL_DeviceId id, OVCL_DeviceInfo* device);
OVCL_INNER OVCL_Result OVCL_GetFollowedDevice(OVCL_DeviceId id, int32_t direction, OVCL_DeviceInfo* device);
OVCL_INNER OVCL_Result OVCL_GetNativeDeviceInfo(OVCL_DeviceId id, int32_t direction, void* nativeInfo);
OVCL_INNER OVCL_Result OVCL_GetInputDevice(OVCL_DeviceId* device);
OVCL_INNER OVCL_Result OVCL_GetOutputDevice(OVCL_DeviceId* device, uint32_t* outputFormat);
// The context is handed on together with the callback. Whatever it points to has to stay valid
// until the callback can no longer come.
OVCL_INNER OVCL_Result OVCL_SetDevice(OVCL_DeviceId input, OVCL_DeviceId output, OVCL_AsyncResultCallback callback,
                                      void* context);
OVCL_INNER OVCL_Result OVCL_SetInputDevice(OVCL_DeviceId id, OVCL_AsyncResultCallback callback, void* context);
OVCL_INNER OVCL_Result OVCL_SetOutputDevice(OVCL_DeviceId id, OVCL_AsyncResultCallback callback, void* context);
OVCL_INNER OVCL_Result OVCL_SetPreferredOutputFormat(uint32_t format);
OVCL_INNER OVCL_Result OVCL_SetDeviceDatabase(const void* data, int32_t length);
OVCL_INNER OVCL_Result OVCL_GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch);
// The out id stands last here but first in the library's method; keep that in mind when changing
// either signature.
OVCL_INNER OVCL_Result OVCL_AddFileInputDevice(const char* name, const char* fileName, int32_t repeat,
                                               OVCL_DeviceId* guid);
OVCL_INNER OVCL_Result OVCL_AddFileOutputDevice(const char* name, const char* fileName, OVCL_DeviceId* guid);
OVCL_INNER OVCL_Result OVCL_RemDevice(OVCL_DeviceId id);
OVCL_INNER OVCL_Result OVCL_AddAudioRef();
OVCL_INNER OVCL_Result OVCL_RemAudioRef();
OVCL_INNER OVCL_Result OVCL_PauseAudio();
OVCL_INNER OVCL_Result OVCL_ResumeAudio();

// Waves.
OVCL_INNER OVCL_Result OVCL_OpenWaveFile(void** wave, const char* fileName);
OVCL_INNER OVCL_Result OVCL_OpenWaveData(void** wave, const void* data, int32_t length);
// Differs from OVCL_OpenWaveData in that the caller supplies the format along with the samples.
OVCL_INNER OVCL_Result OVCL_OpenWaveDataFormat(void** wave, const void* samples, int32_t length,
                                               OVCL_WaveFormat spec);
OVCL_INNER OVCL_Result OVCL_PlayWave(void* wave, OVCL_DeviceId device, float volume,
                                     OVCL_AsyncResultCallback callback, void* context);
// Same as OVCL_PlayWave with OVCL_NO_DEVICE as the device. Despite the name it takes an opened
// wave, not a file name.
OVCL_INNER OVCL_Result OVCL_PlayWaveFile(void* wave, float volume, OVCL_AsyncResultCallback callback, void* context);
OVCL_INNER OVCL_Result OVCL_StopWaveFile(void* wave);
OVCL_INNER OVCL_Result OVCL_CloseWaveFile(void* wave);

// Tests.
OVCL_INNER OVCL_Result OVCL_StartMicTestPhase1(OVCL_AsyncResultCallback callback, void* context);
// Nothing at this level checks that the first phase has run.
OVCL_INNER OVCL_Result OVCL_StartMicTestPhase2(OVCL_AsyncResultCallback callback, void* context);
OVCL_INNER OVCL_Result OVCL_StopMicTest();
OVCL_INNER OVCL_Result OVCL_StartSpkTest(int32_t mode, OVCL_AsyncResultCallback callback, void* context);
OVCL_INNER OVCL_Result OVCL_StopSpkTest();

namespace OVCL {
// Enough for the pointer returned below; code that calls methods on the object needs LibraryAPI.h.
class LibraryAPI;
// The holder's library object, or null; for tests.
LibraryAPI* CurrentLibrary();
}  // namespace OVCL
