/*
 * Carries out the calls that address one channel: codecs, transport and packets, RTP and RTCP
 * values, statistics, playout delay, and starting or stopping sending and playout. Each looks its
 * channel up through FindChannel, works on the returned shared pointer and answers -1 when the
 * lookup or the operation fails. Starting and stopping also take the API mutex, change the
 * channel's flag and let UpdateRecordingLocked or UpdatePlayoutLocked bring the one audio device
 * into line with the flags of all channels.
 */
#include "audio/voice_engine/voe_channel_interfaces.h"

#include <algorithm>

#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

namespace voe {
// Without the API lock: the packet threads come here while a stop holds that lock and joins the
// capture thread, whose send may wait on a transport lock the packet thread holds.
std::shared_ptr<Channel> FindChannel(SharedData& shared, int channel, const char* call) {
  if (!shared.CheckInitialized(call)) return nullptr;
  // The shared pointer keeps the channel alive for the caller even if DeleteChannel removes it
  // from the manager in the meantime.
  auto found = shared.channel_manager().GetChannel(channel);
  if (!found) shared.SetLastError(kVoEChannelNotFound, kTraceError, call);
  return found;
}
}  // namespace voe

namespace {
// Records the error and yields -1 in one expression, so a caller can return it directly. The text
// in call becomes the message of the last error.
int Invalid(voe::SharedData& shared, const char* call) {
  shared.SetLastError(kVoEInvalidArgument, kTraceError, call);
  return -1;
}
}  // namespace

VoECodecImpl::VoECodecImpl(VoiceEngineImpl& engine, const char* name) : shared_(engine.shared()), refs_(engine, name) {}

int VoECodecImpl::SetSendCodec(int channel, const CodecInst& codec) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetSendCodec(channel=%d, pltype=%d)", channel, codec.pltype);
  auto found = voe::FindChannel(shared_, channel, "SetSendCodec");
  if (!found) return -1;
  return found->rtp().SetSendCodec(codec) ? 0 : Invalid(shared_, "SetSendCodec: unsupported codec");
}

// Fails while the RTP side has no received codec to name, so callers must be ready for -1 early in
// a call.
int VoECodecImpl::GetRecCodec(int channel, CodecInst& codec) {
  auto found = voe::FindChannel(shared_, channel, "GetRecCodec");
  if (!found) return -1;
  return found->rtp().GetRecCodec(codec) ? 0 : Invalid(shared_, "GetRecCodec: nothing received yet");
}

int VoECodecImpl::SetVADStatus(int channel, bool enable) {
  auto found = voe::FindChannel(shared_, channel, "SetVADStatus");
  if (!found) return -1;
  found->rtp().SetVADStatus(enable);
  return 0;
}

VoENetworkImpl::VoENetworkImpl(VoiceEngineImpl& engine, const char* name) : shared_(engine.shared()), refs_(engine, name) {}

int VoENetworkImpl::RegisterExternalTransport(int channel, Transport& transport) {
  auto found = voe::FindChannel(shared_, channel, "RegisterExternalTransport");
  if (!found) return -1;
  // The timer starts only after the transport has been accepted. A refused second registration
  // returns here and leaves the timer of the first one untouched.
  if (!found->rtp().RegisterTransport(transport)) return Invalid(shared_, "RegisterExternalTransport: already registered");
  found->rtcp_timer().Start();
  return 0;
}

int VoENetworkImpl::DeRegisterExternalTransport(int channel) {
  auto found = voe::FindChannel(shared_, channel, "DeRegisterExternalTransport");
  if (!found) return -1;
  // Stopped before the transport is removed, the reverse of the order in
  // RegisterExternalTransport, so the timer is not left running for a channel without a transport.
  // This happens even if none turns out to be registered.
  found->rtcp_timer().Stop();
  return found->rtp().DeRegisterTransport() ? 0 : Invalid(shared_, "DeRegisterExternalTransport: none registered");
}

int VoENetworkImpl::ReceivedRTPPacket(int channel, const void* data, std::size_t length) {
  auto found = voe::FindChannel(shared_, channel, "ReceivedRTPPacket");
  if (!found) return -1;
  // A null pointer is refused only together with a length: null with 12 bytes fails here, while
  // null with 0 bytes becomes an empty span that the RTP side judges.
  if (data == nullptr && length > 0) return Invalid(shared_, "ReceivedRTPPacket: no data");
  const std::span packet(static_cast<const std::uint8_t*>(data), length);
  return found->rtp().ReceivedRTPPacket(packet) ? 0 : Invalid(shared_, "ReceivedRTPPacket: packet dropped");
}

// Follows the same path as ReceivedRTPPacket, with the same rule for null data, but ends in the
// RTCP handler. A dropped packet also sets the last error and returns -1.
int VoENetworkImpl::ReceivedRTCPPacket(int channel, const void* data, std::size_t length) {
  auto found = voe::FindChannel(shared_, channel, "ReceivedRTCPPacket");
  if (!found) return -1;
  if (data == nullptr && length > 0) return Invalid(shared_, "ReceivedRTCPPacket: no data");
  const std::span packet(static_cast<const std::uint8_t*>(data), length);
  return found->rtp().ReceivedRTCPPacket(packet) ? 0 : Invalid(shared_, "ReceivedRTCPPacket: packet dropped");
}

VoERTP_RTCPImpl::VoERTP_RTCPImpl(VoiceEngineImpl& engine, const char* name) : shared_(engine.shared()), refs_(engine, name) {}

int VoERTP_RTCPImpl::SetLocalSSRC(int channel, unsigned int ssrc) {
  auto found = voe::FindChannel(shared_, channel, "SetLocalSSRC");
  if (!found) return -1;
  found->rtp().SetLocalSSRC(ssrc);
  return 0;
}

// The output is written only once the channel is found, so on -1 the caller's variable keeps its
// old value. The other getters of this class do the same.
int VoERTP_RTCPImpl::GetLocalSSRC(int channel, unsigned int& ssrc) {
  auto found = voe::FindChannel(shared_, channel, "GetLocalSSRC");
  if (!found) return -1;
  ssrc = found->rtp().LocalSSRC();
  return 0;
}

int VoERTP_RTCPImpl::GetRemoteSSRC(int channel, unsigned int& ssrc) {
  auto found = voe::FindChannel(shared_, channel, "GetRemoteSSRC");
  if (!found) return -1;
  ssrc = found->rtp().RemoteSSRC();
  return 0;
}

// RTP sequence numbers are 16 bits wide and wrap from 65535 to 0, so no value needs a range check.
int VoERTP_RTCPImpl::SetLocalSequenceNumber(int channel, std::uint16_t sequenceNumber) {
  auto found = voe::FindChannel(shared_, channel, "SetLocalSequenceNumber");
  if (!found) return -1;
  found->rtp().SetLocalSequenceNumber(sequenceNumber);
  return 0;
}

int VoERTP_RTCPImpl::GetLocalSequenceNumber(int channel, std::uint16_t& sequenceNumber) {
  auto found = voe::FindChannel(shared_, channel, "GetLocalSequenceNumber");
  if (!found) return -1;
  sequenceNumber = found->rtp().LocalSequenceNumber();
  return 0;
}

int VoERTP_RTCPImpl::SetLocalTimestamp(int channel, std::uint32_t timestamp) {
  auto found = voe::FindChannel(shared_, channel, "SetLocalTimestamp");
  if (!found) return -1;
  found->rtp().SetLocalTimestamp(timestamp);
  return 0;
}

int VoERTP_RTCPImpl::GetLocalTimestamp(int channel, std::uint32_t& timestamp) {
  auto found = voe::FindChannel(shared_, channel, "GetLocalTimestamp");
  if (!found) return -1;
  timestamp = found->rtp().LocalTimestamp();
  return 0;
}

int VoERTP_RTCPImpl::GetRTCPStatistics(int channel, CallStatistics& stats) {
  auto found = voe::FindChannel(shared_, channel, "GetRTCPStatistics");
  if (!found) return -1;
  stats = found->rtp().RTCPStatistics();
  return 0;
}

int VoERTP_RTCPImpl::GetRemoteRTCPReportBlocks(int channel, std::vector<ReportBlock>* reportBlocks) {
  auto found = voe::FindChannel(shared_, channel, "GetRemoteRTCPReportBlocks");
  if (!found) return -1;
  // Tested after the lookup, so an unknown channel is reported first even when the list is null
  // too. On success the list's old contents are replaced, not added to.
  if (reportBlocks == nullptr) return Invalid(shared_, "GetRemoteRTCPReportBlocks: no list");
  *reportBlocks = found->rtp().RemoteReportBlocks();
  return 0;
}

int VoEBaseImpl::StartSend(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartSend(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "StartSend");
  if (!found) return -1;
  std::lock_guard lock(shared_.api_mutex());
  // The flag goes up before the update, because UpdateRecordingLocked decides from the channels'
  // flags whether the device should record.
  found->rtp().SetSending(true);
  // FindChannel ran without the mutex, so Terminate may have come in between and cleared the audio
  // device, which UpdateRecordingLocked uses without a null test. In that case the device is left
  // alone and the call returns 0.
  if (!shared_.initialized() || UpdateRecordingLocked()) return 0;
  // Takes the flag back, or the next update would still count this channel as sending and try to
  // start the device for it.
  found->rtp().SetSending(false);
  shared_.SetLastError(kVoEAudioDeviceModuleError, kTraceError, "StartSend: the device cannot record");
  return -1;
}

int VoEBaseImpl::StopSend(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StopSend(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "StopSend");
  if (!found) return -1;
  std::lock_guard lock(shared_.api_mutex());
  found->rtp().SetSending(false);
  // The device stops only if no other channel is sending and the microphone recorder is not
  // running. Its result is not passed on, so the call returns 0 either way.
  if (shared_.initialized()) UpdateRecordingLocked();
  return 0;
}

// Works like StartSend, with the playing flag and the playout side of the device: flag first, then
// the update, and the flag taken back if the device cannot play.
int VoEBaseImpl::StartPlayout(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StartPlayout(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "StartPlayout");
  if (!found) return -1;
  std::lock_guard lock(shared_.api_mutex());
  found->SetPlaying(true);
  if (!shared_.initialized() || UpdatePlayoutLocked()) return 0;
  found->SetPlaying(false);
  shared_.SetLastError(kVoEAudioDeviceModuleError, kTraceError, "StartPlayout: the device cannot play");
  return -1;
}

int VoEBaseImpl::StopPlayout(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "StopPlayout(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "StopPlayout");
  if (!found) return -1;
  std::lock_guard lock(shared_.api_mutex());
  found->SetPlaying(false);
  if (shared_.initialized()) UpdatePlayoutLocked();
  return 0;
}

// Compares what the channels need with what the device does and acts only on a difference. The
// caller must hold the API mutex and have checked that the engine is initialized. False means that
// the device refused to start or stop.
bool VoEBaseImpl::UpdateRecordingLocked() {
  const auto channels = shared_.channel_manager().GetAllChannels();
  // A running microphone recorder needs the captured sound as well, so it keeps the device
  // recording even with no sending channel.
  const bool wanted = shared_.transmit_mixer().microphone_recorder().Running() ||
                      std::any_of(channels.begin(), channels.end(), [](const auto& c) { return c->rtp().Sending(); });
  AudioDeviceModule* adm = shared_.audio_device();
  // When a second channel starts sending, wanted and Recording() are both true, so the running
  // device is not touched.
  if (wanted == adm->Recording()) return true;
  if (!wanted) return adm->StopRecording() == 0;
  // The device has to be initialized for recording before it can start; if the first step fails,
  // the second is not tried.
  return adm->InitRecording() == 0 && adm->StartRecording() == 0;
}

// The playout twin of UpdateRecordingLocked, with the same preconditions. Only playing channels
// count here: when one of two stops, wanted stays true and the device plays on; when the last one
// stops, the device stops too.
bool VoEBaseImpl::UpdatePlayoutLocked() {
  const auto channels = shared_.channel_manager().GetAllChannels();
  const bool wanted = std::any_of(channels.begin(), channels.end(), [](const auto& c) { return c->Playing(); });
  AudioDeviceModule* adm = shared_.audio_device();
  if (wanted == adm->Playing()) return true;
  if (!wanted) return adm->StopPlayout() == 0;
  return adm->InitPlayout() == 0 && adm->StartPlayout() == 0;
}

int VoEBaseImpl::SetMinimumMixingFrequency(int channel, int frequency) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetMinimumMixingFrequency(channel=%d, frequency=%d)",
             channel, frequency);
  // The channel only has to exist. The frequency goes to the output mixer, which serves all
  // playing channels, so it is not a setting of this channel alone.
  if (!voe::FindChannel(shared_, channel, "SetMinimumMixingFrequency")) return -1;
  if (!shared_.output_mixer().SetMinimumMixingFrequency(frequency)) {
    return Invalid(shared_, "SetMinimumMixingFrequency: the mix runs at 16000 Hz");
  }
  return 0;
}

VoENetEqStatsImpl::VoENetEqStatsImpl(VoiceEngineImpl& engine, const char* name)
    : shared_(engine.shared()), refs_(engine, name) {}

int VoENetEqStatsImpl::GetNetworkStatistics(int channel, NetworkStatistics& stats) {
  auto found = voe::FindChannel(shared_, channel, "GetNetworkStatistics");
  if (!found) return -1;
  stats = found->rtp().GetNetworkStatistics();
  return 0;
}

VoEVideoSyncImpl::VoEVideoSyncImpl(VoiceEngineImpl& engine, const char* name) : shared_(engine.shared()), refs_(engine, name) {}

int VoEVideoSyncImpl::SetExtraPlayoutDelay(int channel, int delayMs) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetExtraPlayoutDelay(channel=%d, delay_ms=%d)", channel,
             delayMs);
  auto found = voe::FindChannel(shared_, channel, "SetExtraPlayoutDelay");
  if (!found) return -1;
  // Both ends are allowed: 0 and kMaxExtraDelayMs pass, -1 is refused. A refused value leaves the
  // channel's current delay unchanged.
  if (delayMs < 0 || delayMs > DelayManager::kMaxExtraDelayMs) return Invalid(shared_, "SetExtraPlayoutDelay: 0..1000 ms");
  found->rtp().SetExtraPlayoutDelay(delayMs);
  return 0;
}

}  // namespace webrtc
