/*
 * Brings the engine up and down, creates and deletes channels, and receives the audio device's
 * callbacks. Init places the device module and the audio processing in the shared state, registers
 * this object for both kinds of callback and marks the engine initialized last; TerminateInternal
 * clears that mark first and then takes the pieces apart. Recorded frames go to the transmit
 * mixer, playout requests are filled by the output mixer, and device errors go on to the shared
 * state's reporting. Init, TerminateInternal, CreateChannel and DeleteChannel hold the API mutex,
 * while the device callbacks take no lock here.
 */
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

VoEBaseImpl::VoEBaseImpl(VoiceEngineImpl& engine) : shared_(engine.shared()), refs_(engine, "VoEBase") {}

int VoEBaseImpl::RegisterVoiceEngineObserver(VoiceEngineObserver& observer) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "RegisterVoiceEngineObserver");
  if (!shared_.RegisterObserver(&observer)) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError,
                         "RegisterVoiceEngineObserver: an observer is registered already");
    return -1;
  }
  return 0;
}

// Having nothing to deregister counts as success: it leaves a warning in the trace, sets no last
// error here and still returns 0.
int VoEBaseImpl::DeRegisterVoiceEngineObserver() {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "DeRegisterVoiceEngineObserver");
  if (!shared_.DeRegisterObserver()) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "DeRegisterVoiceEngineObserver: none registered");
  }
  return 0;
}

int VoEBaseImpl::Init(AudioDeviceModule* external_adm, AudioProcessing* audioproc) {
  std::lock_guard lock(shared_.api_mutex());
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "Init(external_adm=%s, audioproc=%s)",
             external_adm ? "yes" : "no", audioproc ? "yes" : "no");
  // A repeated call succeeds but ignores its arguments, so the modules of the first call stay in
  // use until Terminate.
  if (shared_.initialized()) return 0;
  // The first argument is the caller's module and the second one created here; exactly one of them
  // is given, depending on whether external_adm is null. The audio processing below follows the
  // same pattern.
  shared_.set_audio_device(external_adm, external_adm ? nullptr
                                                      : CreateAudioDeviceModule(shared_.instance_id(),
                                                                                shared_.requested_layer()));
  // The processing is not set yet at this point, so a failure has only the device to take back,
  // and a later Init starts afresh.
  if (shared_.audio_device()->Init() != 0) {
    shared_.set_audio_device(nullptr, nullptr);
    shared_.SetLastError(kVoEAudioDeviceModuleError, kTraceCritical, "Init: the audio device module failed to start");
    return -1;
  }
  // The processing is in place before the device's threads can reach it.
  shared_.set_audio_processing(audioproc, audioproc ? nullptr : AudioProcessing::Create(shared_.instance_id()));
  // The device has already been initialized, so it must be terminated while audio_device() still
  // returns it, before both modules are cleared.
  if (shared_.audio_processing()->Initialize() != 0) {
    shared_.audio_device()->Terminate();
    shared_.set_audio_device(nullptr, nullptr);
    shared_.set_audio_processing(nullptr, nullptr);
    shared_.SetLastError(kVoEAudioProcessingError, kTraceCritical, "Init: the audio processing failed to start");
    return -1;
  }
  shared_.audio_device()->RegisterAudioCallback(this);
  shared_.audio_device()->RegisterEventObserver(this);
  // FindChannel tests this flag without the API mutex, so it is set only when both modules and the
  // callbacks are in place.
  shared_.set_initialized(true);
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "Init: engine initialized");
  return 0;
}

int VoEBaseImpl::Terminate() {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "Terminate");
  TerminateInternal();
  return 0;
}

void VoEBaseImpl::TerminateInternal() {
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.initialized()) return;
  // Cleared first, so that calls testing the flag without the mutex begin to fail before the
  // channels and modules go. A call already past that test has to look at the flag again under the
  // mutex before it uses the device.
  shared_.set_initialized(false);
  shared_.transmit_mixer().microphone_recorder().Stop();
  shared_.output_mixer().mix_recorder().Stop();
  shared_.channel_manager().DestroyAllChannels();
  shared_.audio_device()->Terminate();
  shared_.audio_device()->RegisterAudioCallback(nullptr);
  shared_.audio_device()->RegisterEventObserver(nullptr);
  shared_.set_audio_device(nullptr, nullptr);
  shared_.set_audio_processing(nullptr, nullptr);
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "Terminate: engine terminated");
}

int VoEBaseImpl::CreateChannel() {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "CreateChannel");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("CreateChannel")) return -1;
  const int channel = shared_.channel_manager().CreateChannel();
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "CreateChannel => %d", channel);
  return channel;
}

int VoEBaseImpl::DeleteChannel(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "DeleteChannel(channel=%d)", channel);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("DeleteChannel")) return -1;
  if (!shared_.channel_manager().DeleteChannel(channel)) {
    shared_.SetLastError(kVoEChannelNotFound, kTraceError, "DeleteChannel: no such channel");
    return -1;
  }
  // The manager has already dropped the channel, so these scans no longer count it. With two
  // sending channels, deleting one keeps the device recording. Both helpers need the mutex held
  // here, and their results do not change the return value.
  UpdateRecordingLocked();  // the devices stop with their last channel
  UpdatePlayoutLocked();
  return 0;
}

int VoEBaseImpl::LastError() { return shared_.LastError(); }

// The recording thread: the transmit mixer takes each 10 ms mono frame to the sending channels
// and answers the microphone level the gain control wants (0: keep it).
std::int32_t VoEBaseImpl::RecordedDataIsAvailable(const void* audioSamples, std::uint32_t nSamples,
                                                  std::uint8_t nBytesPerSample, std::uint8_t nChannels,
                                                  std::uint32_t samplesPerSec, std::uint32_t totalDelayMS,
                                                  std::int32_t clockDrift, std::uint32_t currentMicLevel,
                                                  bool keyPressed, std::uint32_t& newMicLevel) {
  // Set before the format check, so a refused buffer also leaves the microphone level as it is.
  newMicLevel = 0;
  if (nBytesPerSample != sizeof(std::int16_t) || nChannels != 1) return -1;
  const voe::TransmitMixer::DeviceState device{totalDelayMS, clockDrift, currentMicLevel, keyPressed};
  return shared_.transmit_mixer().ProcessAndSend(shared_, static_cast<const std::int16_t*>(audioSamples), nSamples,
                                                 static_cast<int>(samplesPerSec), device, newMicLevel)
             ? 0
             : -1;
}

// The playout thread: the output mixer's 10 ms of the playing channels.
std::int32_t VoEBaseImpl::NeedMorePlayData(std::uint32_t nSamples, std::uint8_t nBytesPerSample, std::uint8_t nChannels,
                                           std::uint32_t samplesPerSec, void* audioSamples, std::uint32_t& nSamplesOut) {
  // The count is all or nothing: it stays 0 on failure and becomes the full nSamples on success,
  // for example 480 for 10 ms at 48000 Hz.
  nSamplesOut = 0;
  if (nBytesPerSample != sizeof(std::int16_t) || nChannels != 1) return -1;
  if (!shared_.output_mixer().MixAndPlay(shared_, static_cast<std::int16_t*>(audioSamples), nSamples,
                                         static_cast<int>(samplesPerSec))) {
    return -1;
  }
  nSamplesOut = nSamples;
  return 0;
}

// Any code other than kPlayoutError and kRecordingError is reported as a removed recording device.
void VoEBaseImpl::OnErrorIsReported(ErrorCode error) {
  const int code = error == kPlayoutError    ? kVoERuntimePlayError
                   : error == kRecordingError ? kVoERuntimeRecordError
                                              : kVoERecordDeviceRemoved;
  Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "OnErrorIsReported => %d", code);
  shared_.ReportError(-1, code);
}

void VoEBaseImpl::OnAudioError(int apiCode, int errorCode) { shared_.ReportAudioError(apiCode, errorCode); }

}  // namespace webrtc
