/*
 * Answers device controls that have no implementation at this level with a refusal. Each method
 * sends a fixed message to one trace helper, ignores its arguments and returns a failure value: -1
 * from the integer methods, false from the boolean queries. No state is read or changed, so the
 * calls can come in any order and a refused setter has no effect on a later getter.
 */
#include "audio/audio_device/audio_device_generic.h"

#include "audio/system_wrappers/trace.h"

namespace webrtc {
namespace {

// The text is passed as an argument to "%s" rather than as the format, so a percent sign in a
// message would be printed as it stands. The id is -1 because this free function has no device
// instance to name.
void unsupported(const char* text) { Trace::Add(kTraceError, kTraceAudioDevice, -1, "%s", text); }

}  // namespace

std::int32_t AudioDeviceGeneric::SetRecordingSampleRate(std::uint32_t) {
  unsupported("Set recording sample rate not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::SetPlayoutSampleRate(std::uint32_t) {
  unsupported("Set playout sample rate not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::SetLoudspeakerStatus(bool) {
  unsupported("Set loudspeaker status not supported on this platform");
  return -1;
}
// The output is not written on refusal, so a caller has to check for -1 before reading its bool.
// The volume and mute getters below behave the same way.
std::int32_t AudioDeviceGeneric::GetLoudspeakerStatus(bool*) const {
  unsupported("Get loudspeaker status not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::ResetAudioDevice() {
  unsupported("Reset audio device not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::SoundDeviceControl(unsigned int, unsigned int, unsigned int, unsigned int) {
  unsupported("Sound device control not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::EnableBuiltInAEC(bool) {
  unsupported("Windows AEC not supported on this platform");
  return -1;
}
// False here also means "not supported"; only the trace tells that apart from a feature that is
// switched off.
bool AudioDeviceGeneric::BuiltInAECIsEnabled() const {
  unsupported("Windows AEC not supported on this platform");
  return false;
}
std::int32_t AudioDeviceGeneric::EnableTypingDetection(bool) {
  unsupported("Typing Detection not supported on this platform");
  return -1;
}
bool AudioDeviceGeneric::TypingDetectionEnabled() const {
  unsupported("Typing Detection not supported on this platform");
  return false;
}
std::int32_t AudioDeviceGeneric::SetSpeakerEndpointVolume(std::uint32_t) {
  unsupported("SetSpeakerEndpointVolume not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::SpeakerEndpointVolume(std::uint32_t*) const {
  unsupported("SpeakerEndpointVolume not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::SetSpeakerEndpointMute(bool) {
  unsupported("SetSpeakerEndpointMute not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::SpeakerEndpointMute(bool*) const {
  unsupported("SpeakerEndpointMute not supported on this platform");
  return -1;
}
// With no return value, the trace is the only sign that the error was not passed on.
void AudioDeviceGeneric::ReportAudioError(int, int) { unsupported("ReportAudioError not supported on this platform"); }
std::int32_t AudioDeviceGeneric::ResetAudioErrorApiMap() {
  unsupported("ResetAudioErrorApiMap not supported on this platform");
  return -1;
}
std::int32_t AudioDeviceGeneric::EnableAudioErrorReporting(bool) {
  unsupported("EnableAudioErrorReporting not supported on this platform");
  return -1;
}
bool AudioDeviceGeneric::AudioErrorReporting() const {
  unsupported("AudioErrorReporting not supported on this platform");
  return false;
}

}  // namespace webrtc
