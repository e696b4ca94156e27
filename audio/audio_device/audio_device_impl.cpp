/*
 * Puts the engine's device interface in front of the PulseAudio device. Most calls check that the
 * module is initialised and then forward to the device, which opens the streams and moves the
 * frames. Observer and transport registrations go straight to the module's buffer, which the
 * device is given at construction and uses to deliver recorded frames, fetch playout data and
 * report failures. A caller runs Init, lists and chooses devices, then initialises and starts each
 * direction; Terminate stops both.
 */
#include "audio/audio_device/audio_device_impl.h"

#include "audio/system_wrappers/trace.h"
#include "platform/audio/AudioService.h"

namespace webrtc {

// The layer does not choose the device; it only decides whether audio-error reporting is on offer.
// Layer 1 sets waveErrorReporting_, layer 4 leaves it false, and both get the same PulseAudio
// device.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int id, AudioLayer layer, kst::platform::Clock& clock, bool ownThreads)
    : id_(id),
      waveErrorReporting_(layer == kWindowsWaveAudio),
      buffer_(id),
      device_(std::make_unique<AudioDeviceLinuxPulse>(id, clock, ownThreads)) {
  // Attached before any stream can start, so the device threads find the buffer in place from
  // their first step.
  device_->AttachAudioBuffer(&buffer_);
}

// Stops the streams while the buffer still exists. It does nothing when Init never succeeded or
// Terminate already ran.
AudioDeviceModuleImpl::~AudioDeviceModuleImpl() { Terminate(); }

// Render goes first, so the capture step works out its playout delay from the ring as just
// refilled. Each step returns at once when its direction is not running.
void AudioDeviceModuleImpl::Process() {
  device_->ProcessRender();
  device_->ProcessCapture();
}

std::int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer* layer) const {
  if (!layer) return -1;
  *layer = kLinuxPulseAudio;
  return 0;
}

// A repeated call succeeds without touching the device. The flag is set only after the device
// succeeds, so a failed Init can be tried again.
std::int32_t AudioDeviceModuleImpl::Init() {
  if (initialized_) return 0;
  if (device_->Init() != 0) return -1;
  initialized_ = true;
  return 0;
}

// The device stops recording and playout, joins their threads and drops its lists. The chosen sink
// and source stay, so they apply again after a new Init.
std::int32_t AudioDeviceModuleImpl::Terminate() {
  if (!initialized_) return 0;
  device_->Terminate();
  initialized_ = false;
  return 0;
}

// Returns from the method that uses it, so it must stand before any use of the device there.
#define CHECK_INITIALIZED() \
  if (!initialized_) return -1
// Bool methods need their own form: -1 would convert to true, and Playing() would claim a running
// stream before Init.
#define CHECK_INITIALIZED_BOOL() \
  if (!initialized_) return false

std::int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  CHECK_INITIALIZED();
  return device_->PlayoutDevices();
}
std::int16_t AudioDeviceModuleImpl::RecordingDevices() {
  CHECK_INITIALIZED();
  return device_->RecordingDevices();
}
// Besides list indexes, 0xFFFF is accepted and names the device the streams would use. It fails if
// that device is not in the list last counted.
std::int32_t AudioDeviceModuleImpl::PlayoutDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                      char guid[kAdmMaxGuidSize]) {
  CHECK_INITIALIZED();
  return device_->PlayoutDeviceName(index, name, guid);
}
std::int32_t AudioDeviceModuleImpl::RecordingDeviceName(std::uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                        char guid[kAdmMaxGuidSize]) {
  CHECK_INITIALIZED();
  return device_->RecordingDeviceName(index, name, guid);
}
// No check for Init: this touches only the buffer, so an observer can be registered before the
// device is up.
std::int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceObserver* observer) {
  buffer_.RegisterEventObserver(observer);
  return 0;
}
std::int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* transport) {
  buffer_.RegisterAudioCallback(transport);
  return 0;
}
std::int32_t AudioDeviceModuleImpl::SetPlayoutDevice(std::uint16_t index) {
  CHECK_INITIALIZED();
  return device_->SetPlayoutDevice(index);
}
std::int32_t AudioDeviceModuleImpl::SetRecordingDevice(std::uint16_t index) {
  CHECK_INITIALIZED();
  return device_->SetRecordingDevice(index);
}
// A second call while the stream is open but not yet started succeeds and keeps that stream; once
// playing, it fails.
std::int32_t AudioDeviceModuleImpl::InitPlayout() {
  CHECK_INITIALIZED();
  return device_->InitPlayout();
}
std::int32_t AudioDeviceModuleImpl::InitRecording() {
  CHECK_INITIALIZED();
  return device_->InitRecording();
}
std::int32_t AudioDeviceModuleImpl::StartPlayout() {
  CHECK_INITIALIZED();
  return device_->StartPlayout();
}
// Joins the render thread, so it waits for a running step to finish and must not be called from
// that thread.
std::int32_t AudioDeviceModuleImpl::StopPlayout() {
  CHECK_INITIALIZED();
  return device_->StopPlayout();
}
bool AudioDeviceModuleImpl::Playing() const {
  CHECK_INITIALIZED_BOOL();
  return device_->Playing();
}
std::int32_t AudioDeviceModuleImpl::StartRecording() {
  CHECK_INITIALIZED();
  return device_->StartRecording();
}
std::int32_t AudioDeviceModuleImpl::StopRecording() {
  CHECK_INITIALIZED();
  return device_->StopRecording();
}
bool AudioDeviceModuleImpl::Recording() const {
  CHECK_INITIALIZED_BOOL();
  return device_->Recording();
}
std::int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(std::uint32_t volume) {
  CHECK_INITIALIZED();
  return device_->SetMicrophoneVolume(volume);
}
std::int32_t AudioDeviceModuleImpl::MicrophoneVolume(std::uint32_t* volume) const {
  CHECK_INITIALIZED();
  return device_->MicrophoneVolume(volume);
}
// The maximum is a constant of the audio service, so the device is not asked. It is also the bound
// above which the device's SetMicrophoneVolume fails.
std::int32_t AudioDeviceModuleImpl::MaxMicrophoneVolume(std::uint32_t* maxVolume) const {
  CHECK_INITIALIZED();
  if (!maxVolume) return -1;
  *maxVolume = kst::platform::audio::kMaxVolume;
  return 0;
}
std::int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetMicrophoneMute(enable);
}
std::int32_t AudioDeviceModuleImpl::MicrophoneMute(bool* enabled) const {
  CHECK_INITIALIZED();
  return device_->MicrophoneMute(enabled);
}
std::int32_t AudioDeviceModuleImpl::SetSpeakerVolume(std::uint32_t volume) {
  CHECK_INITIALIZED();
  return device_->SetSpeakerVolume(volume);
}
std::int32_t AudioDeviceModuleImpl::SpeakerVolume(std::uint32_t* volume) const {
  CHECK_INITIALIZED();
  return device_->SpeakerVolume(volume);
}
std::int32_t AudioDeviceModuleImpl::MaxSpeakerVolume(std::uint32_t* maxVolume) const {
  CHECK_INITIALIZED();
  if (!maxVolume) return -1;
  *maxVolume = kst::platform::audio::kMaxVolume;
  return 0;
}
std::int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetSpeakerMute(enable);
}
std::int32_t AudioDeviceModuleImpl::SpeakerMute(bool* enabled) const {
  CHECK_INITIALIZED();
  return device_->SpeakerMute(enabled);
}
std::int32_t AudioDeviceModuleImpl::PlayoutDelay(std::uint16_t* delayMS) const {
  CHECK_INITIALIZED();
  return device_->PlayoutDelay(delayMS);
}
std::int32_t AudioDeviceModuleImpl::RecordingDelay(std::uint16_t* delayMS) const {
  CHECK_INITIALIZED();
  return device_->RecordingDelay(delayMS);
}

std::int32_t AudioDeviceModuleImpl::SetSpeakerEndpointVolume(std::uint32_t volume) {
  CHECK_INITIALIZED();
  return device_->SetSpeakerEndpointVolume(volume);
}
std::int32_t AudioDeviceModuleImpl::SpeakerEndpointVolume(std::uint32_t* volume) const {
  CHECK_INITIALIZED();
  // The device fails on a null pointer, so this early return also guards the dereference in the
  // trace below.
  if (device_->SpeakerEndpointVolume(volume) != 0) return -1;
  Trace::Add(kTraceStateInfo, kTraceAudioDevice, id_, "output: speaker endpoint volume=%u", *volume);
  return 0;
}
std::int32_t AudioDeviceModuleImpl::SetSpeakerEndpointMute(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetSpeakerEndpointMute(enable);
}
std::int32_t AudioDeviceModuleImpl::SpeakerEndpointMute(bool* enabled) const {
  CHECK_INITIALIZED();
  if (device_->SpeakerEndpointMute(enabled) != 0) return -1;
  // The bool becomes an unsigned 1 or 0 to match the %u in the format.
  Trace::Add(kTraceStateInfo, kTraceAudioDevice, id_, "output: speaker endpoint mute enabled=%u", *enabled ? 1u : 0u);
  return 0;
}
std::int32_t AudioDeviceModuleImpl::EnableTypingDetection(bool enable) {
  CHECK_INITIALIZED();
  return device_->EnableTypingDetection(enable);
}
bool AudioDeviceModuleImpl::TypingDetectionEnabled() const {
  CHECK_INITIALIZED_BOOL();
  return device_->TypingDetectionEnabled();
}

// Error reporting forwards whether initialised or not; only the wave layer has it.
std::int32_t AudioDeviceModuleImpl::ResetAudioErrorApiMap() {
  // The qualified name bypasses the device's override and runs the base default, which traces and
  // fails. With layer 1 the override clears the set of errors already reported, so each can be
  // reported again.
  return waveErrorReporting_ ? device_->ResetAudioErrorApiMap() : device_->AudioDeviceGeneric::ResetAudioErrorApiMap();
}
std::int32_t AudioDeviceModuleImpl::EnableAudioErrorReporting(bool enable) {
  return waveErrorReporting_ ? device_->EnableAudioErrorReporting(enable)
                             : device_->AudioDeviceGeneric::EnableAudioErrorReporting(enable);
}
bool AudioDeviceModuleImpl::AudioErrorReporting() const {
  return waveErrorReporting_ ? device_->AudioErrorReporting() : device_->AudioDeviceGeneric::AudioErrorReporting();
}

// The module runs its own capture and render threads on the process clock, so no one needs to call
// Process(). The listing module defines the same function, so a program can link only one of the
// two.
std::unique_ptr<AudioDeviceModule> CreateAudioDeviceModule(int id, AudioDeviceModule::AudioLayer layer) {
  return std::make_unique<AudioDeviceModuleImpl>(id, layer, kst::platform::clock(), true);
}

}  // namespace webrtc
