/*
 * Lets the application choose the audio layer and the recording and playout devices, and passes
 * error reporting calls on to the device module. Methods take api_mutex before they touch shared
 * state, and those that need the module first make sure that the engine is initialized. The layer
 * is the exception: it can be requested and read back before initialization. Recording and playout
 * variants share DeviceName and SelectDevice, with a bool to pick the side.
 */
#include <algorithm>

#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

VoEHardwareImpl::VoEHardwareImpl(VoiceEngineImpl& engine) : shared_(engine.shared()), refs_(engine, "VoEHardware") {}

// Stores the request without touching the device module. Once the engine is initialized,
// GetAudioDeviceLayer reports what the module uses, which need not be the value stored here.
int VoEHardwareImpl::SetAudioDeviceLayer(AudioDeviceModule::AudioLayer audioLayer) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetAudioDeviceLayer(audioLayer=%d)",
             static_cast<int>(audioLayer));
  // The test relies on the order of the enumerators: the first bound must stay the lowest layer
  // and the second the highest.
  if (audioLayer < AudioDeviceModule::kPlatformDefaultAudio || audioLayer > AudioDeviceModule::kMacAudio) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetAudioDeviceLayer: no such layer");
    return -1;
  }
  std::lock_guard lock(shared_.api_mutex());
  shared_.set_requested_layer(audioLayer);
  return 0;
}

int VoEHardwareImpl::GetAudioDeviceLayer(AudioDeviceModule::AudioLayer& audioLayer) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetAudioDeviceLayer");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.initialized()) {
    audioLayer = shared_.requested_layer();
    return 0;
  }
  if (shared_.audio_device()->ActiveAudioLayer(&audioLayer) != 0) {
    shared_.SetLastError(kVoEAudioDeviceModuleError, kTraceError, "GetAudioDeviceLayer: the device module cannot tell");
    return -1;
  }
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "GetAudioDeviceLayer => %d",
             static_cast<int>(audioLayer));
  return 0;
}

int VoEHardwareImpl::GetNumOfRecordingDevices(int& devices) {
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetNumOfRecordingDevices")) return -1;
  // A negative count, such as -1, becomes 0 and the call still succeeds, so devices can serve as a
  // loop bound as it is.
  devices = std::max<int>(0, shared_.audio_device()->RecordingDevices());
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "GetNumOfRecordingDevices => %d", devices);
  return 0;
}

int VoEHardwareImpl::GetNumOfPlayoutDevices(int& devices) {
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetNumOfPlayoutDevices")) return -1;
  devices = std::max<int>(0, shared_.audio_device()->PlayoutDevices());
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "GetNumOfPlayoutDevices => %d", devices);
  return 0;
}

int VoEHardwareImpl::GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) {
  return DeviceName(true, index, strNameUTF8, strGuidUTF8);
}

int VoEHardwareImpl::GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) {
  return DeviceName(false, index, strNameUTF8, strGuidUTF8);
}

// Serves both name getters; call keeps the public method's name in traces and errors.
int VoEHardwareImpl::DeviceName(bool recording, int index, char* name, char* guid) {
  const char* call = recording ? "GetRecordingDeviceName" : "GetPlayoutDeviceName";
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "%s(index=%d)", call, index);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized(call)) return -1;
  // -1 asks for the device the engine uses when none was chosen.
  if (!name || index < -1 || index >= kAdmSelectedDevice) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, call);
    return -1;
  }
  // Index -1 turns into kAdmSelectedDevice and, say, 3 stays 3. The check above refuses
  // kAdmSelectedDevice itself, so that marker can only come from -1.
  const auto i = index == -1 ? kAdmSelectedDevice : static_cast<std::uint16_t>(index);
  AudioDeviceModule* adm = shared_.audio_device();
  if ((recording ? adm->RecordingDeviceName(i, name, guid) : adm->PlayoutDeviceName(i, name, guid)) != 0) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, call);
    return -1;
  }
  return 0;
}

int VoEHardwareImpl::SetRecordingDevice(int index) { return SelectDevice(true, index); }

int VoEHardwareImpl::SetPlayoutDevice(int index) { return SelectDevice(false, index); }

int VoEHardwareImpl::SelectDevice(bool recording, int index) {
  const char* call = recording ? "SetRecordingDevice" : "SetPlayoutDevice";
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "%s(index=%d)", call, index);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized(call)) return -1;
  // The module checks the index against its list before it reads an entry.
  const auto i = static_cast<std::uint16_t>(std::clamp(index, 0, static_cast<int>(UINT16_MAX)));
  AudioDeviceModule* adm = shared_.audio_device();
  // Without the clamp, 70000 would wrap to 4464 in 16 bits and might select a real device;
  // clamped, it becomes 65535. A negative index becomes 0, but the first test fails it before the
  // module is called, so -1 has no special meaning here.
  if (index < 0 || (recording ? adm->SetRecordingDevice(i) : adm->SetPlayoutDevice(i)) != 0) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, call);
    return -1;
  }
  return 0;
}

int VoEHardwareImpl::EnableAudioErrorReporting(bool enable) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "%s", "webrtc::VoEHardwareImpl::EnableAudioErrorReporting");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("EnableAudioErrorReporting")) return -1;
  // The module's own return value goes back as it is, and no last error is set here for a failure.
  return shared_.audio_device()->EnableAudioErrorReporting(enable);
}

bool VoEHardwareImpl::AudioReportingIsEnabled() {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "%s", "webrtc::VoEHardwareImpl::AudioReportingIsEnabled");
  std::lock_guard lock(shared_.api_mutex());
  // A bool leaves no room for an error, so an uninitialized engine just reads as disabled and no
  // error is recorded.
  if (!shared_.initialized()) return false;
  return shared_.audio_device()->AudioErrorReporting();
}

int VoEHardwareImpl::ResetAudioErrorApiMap() {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "%s", "webrtc::VoEHardwareImpl::ResetAudioErrorApiMap");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("ResetAudioErrorApiMap")) return -1;
  return shared_.audio_device()->ResetAudioErrorApiMap();
}

}  // namespace webrtc
