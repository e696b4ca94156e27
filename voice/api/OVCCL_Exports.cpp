// The exported functions: the library's only dynamic symbols (see ovconference_client.map).
// Nearly all forward to the one library object: without it they answer 2; with it the method
// does the checks, locking and logging. The object is held in use for the call, so that a
// shutdown on another thread waits for it rather than free the object under it.
#include <cstdlib>
#include <exception>

#include "voice/api/ConfLib.h"
#include "voice/api/ExceptionHandler.h"
#include "voice/api/LibraryHolder.h"
#include "voice/api/OVCCL.h"
#include "voice/api/Texts.h"

using OVConferenceClient::ConfLib;
using OVConferenceClient::LibraryHolder;

namespace {
using Use = LibraryHolder::Use;
// Hands out the holder by reference, so the Acquire in OVCCL_InitializeInternal, the Use in the
// other exports and the Shutdown at the end act on the same object.
LibraryHolder& Holder() { return LibraryHolder::Instance(); }
}  // namespace

// Passes null for the internal config, so both ways to initialize share one path and one exception
// barrier. ConfLib::Initialize therefore has to cope with a null internal config.
OVCCL_ErrorCode OVCCL_Initialize(const OVCCL_Config* config, const char* version) {
  return OVCCL_InitializeInternal(config, nullptr, version);
}

// Gets the library through the holder and then initializes it under a Use, like any later call.
// Whatever is thrown on the way, std::bad_alloc included, becomes OVCCL_ERROR_INTERNAL, so the
// host sees an error code and no C++ exception leaves this function.
OVCCL_ErrorCode OVCCL_InitializeInternal(const OVCCL_Config* config, const OVCCL_InternalConfig* internal,
                                         const char* version) {
  try {
    // Acquire has to come before the Use. The return below follows the library pointer without the
    // null check found in the other exports, relying on Acquire to have provided the object.
    Holder().Acquire();
    Use use(Holder());
    return use.Library()->Initialize(config, internal, version);
  } catch (...) {
    // Stack unwinding has destroyed the Use by now, if it was made, so a failed start does not
    // keep the library held.
    return OVCCL_ERROR_INTERNAL;
  }
}

// Takes no Use of its own: shutdown waits for the uses in progress, and one held here would make
// it wait for its own caller.
OVCCL_ErrorCode OVCCL_Shutdown() { return Holder().Shutdown(); }

// Comes from a constant and needs no Use, so the host may ask for the version before
// OVCCL_Initialize and after OVCCL_Shutdown.
const char* OVCCL_GetVersion() { return OVConferenceClient::kVersion; }

const char* OVCCL_GetBuildNumber() { return OVConferenceClient::kBuildNumber; }

// The pattern of the forwarding exports: take a Use, fetch the pointer once, test it, then call.
// The return value is computed before the local Use is destroyed, so the whole library call runs
// inside the hold. Keep the Use a named variable; an unnamed temporary would be gone at the end of
// its own statement. Without a library, *event is left as it was.
OVCCL_ErrorCode OVCCL_GetEventHandle(void** event) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->GetEventHandle(event);
}

// The Use lasts until DoCallbacks returns, so a shutdown on another thread waits for the whole
// round of callbacks, not for a single one.
OVCCL_ErrorCode OVCCL_DoCallbacks() {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->DoCallbacks();
}

// Works without the library object, so a dump can be written before initialization or after
// shutdown. A null folder is refused before WriteProcessDump is called, and a false result from
// there is reported as OVCCL_ERROR_INTERNAL.
OVCCL_ErrorCode OVCCL_GenerateProcessDump(const char* folder) {
  if (folder == nullptr) return OVCCL_ERROR_NULL_PARAMETER;
  return OVConferenceClient::WriteProcessDump(folder) ? OVCCL_ERROR_OK : OVCCL_ERROR_INTERNAL;
}

// Frees the contents of an extended dump but not the record itself, which stays the host's. It
// needs no library, so a dump that outlives OVCCL_Shutdown can still be released.
OVCCL_ErrorCode OVCCL_DeleteExtendedStateDump(OVCCL_ExtendedStateDump* dump) {
  if (dump == nullptr) return OVCCL_ERROR_NULL_PARAMETER;
  // The data must have been allocated with new[]. Deleting null does nothing, and the pointer is
  // cleared right after, so a second call on the same record is harmless.
  delete[] dump->data;
  dump->data = nullptr;
  dump->size = 0;
  return OVCCL_ERROR_OK;
}

// The text lookups take no Use. The host can thus turn the code from a failed OVCCL_Initialize, or
// OVCCL_ERROR_NOT_INITIALIZED itself, into words.
const char* OVCCL_ErrorToString(OVCCL_ErrorCode code) { return OVConferenceClient::ErrorText(code); }

const char* OVCCL_AlarmTypeToString(OVCCL_AlarmType type) { return OVConferenceClient::AlarmTypeText(type); }

const char* OVCCL_AlarmSeverityToString(OVCCL_AlarmSeverity severity) {
  return OVConferenceClient::AlarmSeverityText(severity);
}

const char* OVCCL_NetworkTypeToString(OVCCL_NetworkType type) { return OVConferenceClient::NetworkTypeText(type); }

// From here on the calls go to the object behind Calls(), not to ConfLib itself. When there is no
// library, *handle is not written, so the host must look at the returned code before using it.
OVCCL_ErrorCode OVCCL_CreateClient(OVCCL_ClientHandle* handle) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().CreateClient(handle);
}

// After a shutdown the handle is not looked at: the answer is OVCCL_ERROR_NOT_INITIALIZED, whether
// or not the handle was once valid.
OVCCL_ErrorCode OVCCL_DestroyClient(OVCCL_ClientHandle handle) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().DestroyClient(handle);
}

// The config goes on as a pointer, without a copy or a look inside at this level; null pointers
// within it are resolved when ProtocolSettings is built from it.
OVCCL_ErrorCode OVCCL_StartRtpAudioCommunication(OVCCL_ClientHandle handle, const OVCCL_RtpConfig* config) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StartRtpAudioCommunication(handle, config);
}

OVCCL_ErrorCode OVCCL_StopRtpAudioCommunication(OVCCL_ClientHandle handle) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StopRtpAudioCommunication(handle);
}

// Takes and drops a Use for each packet, so a running audio stream holds the library just while a
// packet is being handled and a shutdown can get in between two packets. The signed size goes on
// unchanged, so its range has to be judged by the callee.
OVCCL_ErrorCode OVCCL_HandleRtpAudio(OVCCL_ClientHandle handle, const void* packet, int32_t size) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().HandleRtpAudio(handle, packet, size);
}

OVCCL_ErrorCode OVCCL_GetNegotiatedProtocol(OVCCL_ClientHandle handle, int32_t* protocol) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetNegotiatedProtocol(handle, protocol);
}

// The host supplies the storage. Its size is not passed along, so both sides must agree on the 648
// bytes asserted in OVCCL_ClientStats.h. On OVCCL_ERROR_NOT_INITIALIZED the record keeps its old
// contents.
OVCCL_ErrorCode OVCCL_GetClientStats(OVCCL_ClientHandle handle, OVCCL_ClientStats* stats) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetClientStats(handle, stats);
}

// The count travels by pointer, so the callee can read it as well as write it. Without a library
// both the array and the count stay untouched.
OVCCL_ErrorCode OVCCL_GetTalkingLevels(OVCCL_ClientHandle handle, OVCCL_TalkerLevel* talkers, uint32_t* count) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetTalkingLevels(handle, talkers, count);
}

// Custom fields set through here are per client, as the handle shows. Neither text is copied at
// this level; the pointers go on as given.
OVCCL_ErrorCode OVCCL_SetSystemInfoField(OVCCL_ClientHandle handle, const char* key, const char* value) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetSystemInfoField(handle, key, value);
}

OVCCL_ErrorCode OVCCL_SetFecBitrate(OVCCL_ClientHandle handle, int32_t bitrate) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetFecBitrate(handle, bitrate);
}

OVCCL_ErrorCode OVCCL_SetFecDelay(OVCCL_ClientHandle handle, int32_t delay) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetFecDelay(handle, delay);
}

OVCCL_ErrorCode OVCCL_SetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t latency) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetDownlinkMinimumLatency(handle, latency);
}

// A failed call for want of a library leaves *latency unwritten, so a host that ignores the code
// reads its own old value.
OVCCL_ErrorCode OVCCL_GetDownlinkMinimumLatency(OVCCL_ClientHandle handle, int32_t* latency) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetDownlinkMinimumLatency(handle, latency);
}

// Flags cross this interface as int32_t instead of bool, whose size is not fixed by the language.
// The value is not reduced to 0 or 1 here, so the callee sees exactly what the host passed.
OVCCL_ErrorCode OVCCL_SetInputMute(OVCCL_ClientHandle handle, int32_t mute) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetInputMute(handle, mute);
}

OVCCL_ErrorCode OVCCL_SetOutputMute(OVCCL_ClientHandle handle, int32_t mute) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetOutputMute(handle, mute);
}

OVCCL_ErrorCode OVCCL_GetInputMute(OVCCL_ClientHandle handle, int32_t* muted) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetInputMute(handle, muted);
}

OVCCL_ErrorCode OVCCL_GetOutputMute(OVCCL_ClientHandle handle, int32_t* muted) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetOutputMute(handle, muted);
}

// The volume is not clamped here; a value out of range, or a NaN, reaches the callee as it is.
OVCCL_ErrorCode OVCCL_SetOutputVolume(OVCCL_ClientHandle handle, float volume) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetOutputVolume(handle, volume);
}

OVCCL_ErrorCode OVCCL_GetOutputVolume(OVCCL_ClientHandle handle, float* volume) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetOutputVolume(handle, volume);
}

// Has no client handle, so it cannot be aimed at one client. It needs the library as well, which
// means a test has to call OVCCL_Initialize first.
OVCCL_ErrorCode OVCCL_UnitTest_SetFakeAudioConnection(int32_t on) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().UnitTest_SetFakeAudioConnection(on);
}

// Passes out a pointer to text, where OVCCL_GetConferenceUri has the host bring a buffer and its
// size. Without a library *umi is not set, so it must not be read then.
OVCCL_ErrorCode OVCCL_GetUMI(const char** umi) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetUMI(umi);
}

// The config is an untyped pointer, so the compiler cannot check what the host passes; the type is
// settled in the callee.
OVCCL_ErrorCode OVCCL_JoinConference(OVCCL_ClientHandle handle, const void* conference_config) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().JoinConference(handle, conference_config);
}

OVCCL_ErrorCode OVCCL_LeaveConference(OVCCL_ClientHandle handle) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().LeaveConference(handle);
}

OVCCL_ErrorCode OVCCL_AddSipCustomHeader(OVCCL_ClientHandle handle, const char* key, const char* value) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().AddSipCustomHeader(handle, key, value);
}

OVCCL_ErrorCode OVCCL_ClearSipCustomHeader(OVCCL_ClientHandle handle) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().ClearSipCustomHeader(handle);
}

OVCCL_ErrorCode OVCCL_SendSipInfoRequest(OVCCL_ClientHandle handle, void** message_handle, const char** content_type, const char* body) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SendSipInfoRequest(handle, message_handle, content_type, body);
}

OVCCL_ErrorCode OVCCL_SendOutOfBandDtmf(OVCCL_ClientHandle handle, const char* codes, uint32_t duration) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SendOutOfBandDtmf(handle, codes, duration);
}

// The size tells the callee how much room the buffer has. On OVCCL_ERROR_NOT_INITIALIZED nothing
// is written, not even a terminating zero, so the buffer must not be printed without checking the
// code.
OVCCL_ErrorCode OVCCL_GetConferenceUri(OVCCL_ClientHandle handle, char* buffer, uint32_t size) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetConferenceUri(handle, buffer, size);
}

// The device functions from here on take no client handle, so a choice made through them cannot be
// limited to one client.
OVCCL_ErrorCode OVCCL_GetAvailableDevices(OVCCL_Device* devices, uint32_t* count) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetAvailableDevices(devices, count);
}

OVCCL_ErrorCode OVCCL_GetDevice(OVCCL_DeviceId id, OVCCL_Device* device) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetDevice(id, device);
}

OVCCL_ErrorCode OVCCL_GetFollowedDevice(OVCCL_DeviceId id, OVCCL_Direction direction, OVCCL_Device* device) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetFollowedDevice(id, direction, device);
}

OVCCL_ErrorCode OVCCL_GetCurrentInputDevice(OVCCL_Device* device) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetCurrentInputDevice(device);
}

// Has two results, where the input counterpart has one: the device and the output format in use.
// Both stay unwritten when there is no library.
OVCCL_ErrorCode OVCCL_GetCurrentOutputDevice(OVCCL_Device* device, OVCCL_OutputFormat* renderer) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetCurrentOutputDevice(device, renderer);
}

OVCCL_ErrorCode OVCCL_SetPreferredDevice(OVCCL_DeviceId id) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetPreferredDevice(id);
}

OVCCL_ErrorCode OVCCL_SetPreferredInputDevice(OVCCL_DeviceId id) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetPreferredInputDevice(id);
}

OVCCL_ErrorCode OVCCL_SetPreferredOutputDevice(OVCCL_DeviceId id) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetPreferredOutputDevice(id);
}

OVCCL_ErrorCode OVCCL_SetPreferredOutputFormat(OVCCL_OutputFormat format) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetPreferredOutputFormat(format);
}

// Both file names go on as bare pointers in this order, input before output. Since they have the
// same type, swapping them would compile without a warning.
OVCCL_ErrorCode OVCCL_SetFileAudioDevice(const char* input_file, const char* output_file, OVCCL_OutputFormat rendering) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetFileAudioDevice(input_file, output_file, rendering);
}

// Pause and resume act without a handle, so they reach the call layer as a whole. Neither call is
// remembered here, and no balance between the two is kept at this level.
OVCCL_ErrorCode OVCCL_PauseAudio() {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().PauseAudio();
}

OVCCL_ErrorCode OVCCL_ResumeAudio() {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().ResumeAudio();
}

OVCCL_ErrorCode OVCCL_SetNetworkType(OVCCL_NetworkType type) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetNetworkType(type);
}

OVCCL_ErrorCode OVCCL_GetDeviceDatabaseVersion(int32_t* major, int32_t* minor, int32_t* patch) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetDeviceDatabaseVersion(major, minor, patch);
}

// An untyped pointer carries no length, so the size must describe the same block the pointer
// starts.
OVCCL_ErrorCode OVCCL_SetDeviceDatabase(const void* database, uint32_t size) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetDeviceDatabase(database, size);
}

OVCCL_ErrorCode OVCCL_GetAudioStats(OVCCL_AudioStats* stats) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetAudioStats(stats);
}

OVCCL_ErrorCode OVCCL_SetAudioLogging(int32_t on) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().SetAudioLogging(on);
}

OVCCL_ErrorCode OVCCL_GetAudioLogging(int32_t* on) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().GetAudioLogging(on);
}

// Both open functions return the wave through an out parameter, which stays unset without a
// library, so the handle is usable just after a successful code.
OVCCL_ErrorCode OVCCL_OpenWaveFile(const char* file_name, OVCCL_WaveHandle* wave) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().OpenWaveFile(file_name, wave);
}

OVCCL_ErrorCode OVCCL_OpenWaveData(const void* data, uint32_t length, OVCCL_WaveHandle* wave) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().OpenWaveData(data, length, wave);
}

// The context is not looked at here; it goes on next to the callback, so the host can find its own
// state again.
OVCCL_ErrorCode OVCCL_PlayWaveFile(OVCCL_WaveHandle wave, float volume, OVCCL_PlayWaveCallback callback, void* context) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().PlayWaveFile(wave, volume, callback, context);
}

OVCCL_ErrorCode OVCCL_StopWaveFile(OVCCL_WaveHandle wave) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StopWaveFile(wave);
}

// Needs the library, so waves have to be closed before OVCCL_Shutdown; afterwards the handle is
// not even passed on.
OVCCL_ErrorCode OVCCL_CloseWaveFile(OVCCL_WaveHandle wave) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().CloseWaveFile(wave);
}

// The Use covers starting the test, not the test itself: it is given up when this call returns.
OVCCL_ErrorCode OVCCL_StartInputTestRecord(OVCCL_AudioTestCallback callback, void* context) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StartInputTestRecord(callback, context);
}

OVCCL_ErrorCode OVCCL_StartInputTestPlay(OVCCL_AudioTestCallback callback, void* context) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StartInputTestPlay(callback, context);
}

OVCCL_ErrorCode OVCCL_StartOutputTest(OVCCL_AudioTestCallback callback, void* context) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StartOutputTest(callback, context);
}

OVCCL_ErrorCode OVCCL_StopInputTest() {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StopInputTest();
}

OVCCL_ErrorCode OVCCL_StopOutputTest() {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().StopOutputTest();
}

OVCCL_ErrorCode OVCCL_CreateStateDump(OVCCL_ClientHandle handle, OVCCL_StateDump** dump) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().CreateStateDump(handle, dump);
}

// Unlike OVCCL_DeleteExtendedStateDump, this needs the library. Called after a shutdown it frees
// nothing and answers OVCCL_ERROR_NOT_INITIALIZED, so plain dumps have to be deleted first.
OVCCL_ErrorCode OVCCL_DeleteStateDump(OVCCL_StateDump* dump) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().DeleteStateDump(dump);
}

OVCCL_ErrorCode OVCCL_CreateStateDumpBase64(OVCCL_ClientHandle handle, char** text, uint32_t* size) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().CreateStateDumpBase64(handle, text, size);
}

// The same order applies to the text form: delete it while the library is up, since without one
// the pointer is not passed on.
OVCCL_ErrorCode OVCCL_DeleteStateDumpBase64(char* text) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().DeleteStateDumpBase64(text);
}

// The host owns the record and passes it in. Release its data with OVCCL_DeleteExtendedStateDump,
// which works with or without the library.
OVCCL_ErrorCode OVCCL_CreateExtendedStateDump(OVCCL_ClientHandle handle, OVCCL_ExtendedStateDump* dump, const OVCCL_ExtendedStateDumpOptions* options) {
  Use use(Holder());
  ConfLib* library = use.Library();
  return library == nullptr ? OVCCL_ERROR_NOT_INITIALIZED : library->Calls().CreateExtendedStateDump(handle, dump, options);
}
