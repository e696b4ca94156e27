// The codec, network and RTP/RTCP interfaces: each finds the channel and hands the call to
// its ChannelRtp.
#pragma once

#include <memory>

#include "audio/voice_engine/channel.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_neteq_stats.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_video_sync.h"
#include "audio/voice_engine/interface_refs.h"

namespace webrtc {

namespace voe {
class SharedData;

// The channel a call names, or null with 8002 (or 8026 before Init) recorded.
std::shared_ptr<Channel> FindChannel(SharedData& shared, int channel, const char* call);
}  // namespace voe

// Stores no channel: the shared state and a reference count are the members, so a channel id is
// resolved anew on each call. The other classes of this header have the same shape.
class VoECodecImpl final : public VoECodec {
 public:
  VoECodecImpl(VoiceEngineImpl& engine, const char* name);
  // Gives out the counter itself, so code holding the concrete class can work on the same count
  // that Release acts on.
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int SetSendCodec(int channel, const CodecInst& codec) override;
  int GetRecCodec(int channel, CodecInst& codec) override;
  int SetVADStatus(int channel, bool enable) override;

 private:
  // A reference, not ownership: the shared state has to outlive this object, and the member also
  // rules out assignment.
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

class VoENetworkImpl final : public VoENetwork {
 public:
  VoENetworkImpl(VoiceEngineImpl& engine, const char* name);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  // The transport comes by reference, so null cannot stand for detaching;
  // DeRegisterExternalTransport is the separate call for that.
  int RegisterExternalTransport(int channel, Transport& transport) override;
  int DeRegisterExternalTransport(int channel) override;
  // RTP and RTCP packets have separate entries with the same parameters, so the compiler will not
  // notice if a caller mixes them up.
  int ReceivedRTPPacket(int channel, const void* data, std::size_t length) override;
  int ReceivedRTCPPacket(int channel, const void* data, std::size_t length) override;

 private:
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

class VoERTP_RTCPImpl final : public VoERTP_RTCP {
 public:
  VoERTP_RTCPImpl(VoiceEngineImpl& engine, const char* name);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int SetLocalSSRC(int channel, unsigned int ssrc) override;
  // The value goes out through the reference and the int return carries the status, so check the
  // return before using the value.
  int GetLocalSSRC(int channel, unsigned int& ssrc) override;
  int GetRemoteSSRC(int channel, unsigned int& ssrc) override;
  // RTP sequence numbers are 16 bits wide and wrap from 65535 to 0, while timestamps take the full
  // 32 bits.
  int SetLocalSequenceNumber(int channel, std::uint16_t sequenceNumber) override;
  int GetLocalSequenceNumber(int channel, std::uint16_t& sequenceNumber) override;
  int SetLocalTimestamp(int channel, std::uint32_t timestamp) override;
  int GetLocalTimestamp(int channel, std::uint32_t& timestamp) override;
  int GetRTCPStatistics(int channel, CallStatistics& stats) override;
  // Takes its output by pointer, unlike the getters above, which fill a reference.
  int GetRemoteRTCPReportBlocks(int channel, std::vector<ReportBlock>* reportBlocks) override;

 private:
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

class VoENetEqStatsImpl final : public VoENetEqStats {
 public:
  VoENetEqStatsImpl(VoiceEngineImpl& engine, const char* name);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int GetNetworkStatistics(int channel, NetworkStatistics& stats) override;

 private:
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

class VoEVideoSyncImpl final : public VoEVideoSync {
 public:
  VoEVideoSyncImpl(VoiceEngineImpl& engine, const char* name);
  voe::InterfaceRefs& refs() { return refs_; }
  int Release() override { return refs_.Release(); }
  int SetExtraPlayoutDelay(int channel, int delayMs) override;

 private:
  voe::SharedData& shared_;
  voe::InterfaceRefs refs_;
};

}  // namespace webrtc
