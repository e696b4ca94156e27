// A channel's send and receive paths: the send codec with its RTP source state, and the
// receive table that decodes the peer's packets. Thread-safe: the engine's recording thread
// sends, the transport's thread receives and API calls come from anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_coding/include/neteq.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_network.h"
#include "pjmedia/rtcp.h"

namespace webrtc::voe {

struct ChannelReceiveCounts {
  std::uint32_t packets = 0;
  std::uint32_t bytes = 0;         // payload bytes
  std::uint32_t dropped = 0;       // malformed or of a payload type the table does not hold
  std::uint32_t comfortNoise = 0;
  std::uint32_t telephoneEvents = 0;
};

class ChannelRtp {
 public:
  // The clock stamps arrivals (jitter) and the reports' NTP times; tests script it.
  explicit ChannelRtp(int channelId, pjmedia_clock_us_fn clockUs = pjmedia_wall_clock_us);

  bool SetSendCodec(const CodecInst& codec);
  void SetVADStatus(bool enable);
  bool GetRecCodec(CodecInst& codec) const;

  void SetLocalSSRC(std::uint32_t ssrc);
  std::uint32_t LocalSSRC() const;
  std::uint32_t RemoteSSRC() const;
  void SetLocalSequenceNumber(std::uint16_t sequenceNumber);
  std::uint16_t LocalSequenceNumber() const;
  void SetLocalTimestamp(std::uint32_t timestamp);
  std::uint32_t LocalTimestamp() const;

  // False when a transport is already registered (or none to deregister).
  bool RegisterTransport(Transport& transport);
  bool DeRegisterTransport();

  // Sending on or off; a restart marks its first packet.
  void SetSending(bool sending);
  bool Sending() const;
  // A muted channel sends silence; its RTP stream keeps flowing.
  void SetInputMute(bool mute);
  bool InputMute() const;
  // 16 kHz mono audio from the recording path, in any frame size; sends each full packet.
  void SendAudio(std::span<const std::int16_t> pcm16k);

  // False (and counted as dropped) for a malformed packet or an unknown payload type. Audio
  // waits in the jitter buffer; a new remote SSRC flushes it.
  bool ReceivedRTPPacket(std::span<const std::uint8_t> packet);
  // The next 16 kHz samples for playout from the jitter buffer. Its clock is the playout's:
  // a packet arrives at the time of the samples played so far.
  void GetPlayoutAudio(std::span<std::int16_t> out);
  // Drops what waits in the jitter buffer; the next packet starts the stream again.
  void RestartPlayout();
  NetworkStatistics GetNetworkStatistics();
  void SetExtraPlayoutDelay(int delayMs);

  // Takes the peer's SR, RR, SDES and BYE; false (counted as dropped) when it is not RTCP.
  bool ReceivedRTCPPacket(std::span<const std::uint8_t> packet);
  // Sends the compound report (SR while sending, else RR, with SDES CNAME) when it is due:
  // the first 1 s after the first call, then every 5 s randomised over 0.5-1.5.
  void ProcessRtcp(std::int64_t nowMs);
  CallStatistics RTCPStatistics() const;
  // The peer's report about our stream, once one came.
  std::vector<ReportBlock> RemoteReportBlocks() const;

  ChannelReceiveCounts ReceiveCounts() const;
  std::uint32_t SentPackets() const;
  std::uint32_t SentBytes() const;

 private:
  struct Outgoing {
    std::vector<std::uint8_t> packet;
    std::uint32_t timestamp;
    std::size_t payloadBytes;
  };
  void SendFrameLocked(std::span<const std::int16_t> frame, std::vector<Outgoing>& outgoing);
  bool InsertAudioLocked(const NetEq::RtpInfo& rtp, std::span<const std::uint8_t> payload);
  bool ReceiveRedLocked(const NetEq::RtpInfo& rtp, std::span<const std::uint8_t> payload);
  std::int64_t PlayoutMsLocked() const { return playedSamples_ / 16; }
  void RestartReceiveLocked(std::uint32_t ssrc);

  void RestartRtcpLocked();
  // The compound report when one is due; transport_ is read, so transportMutex_ is held too.
  bool BuildReportLocked(std::int64_t nowMs, std::vector<std::uint8_t>& compound);

  const int channelId_;
  const pjmedia_clock_us_fn clockUs_;
  // Guards transport_. The audio's and the reports' sends share it over their transport calls,
  // so a (de)registration waits for the sends in flight while a report on its way out (from a
  // thread that does not run real-time) holds back no audio. Never taken under mutex_, so a
  // transport may hand packets to another channel that sends back through this one.
  std::shared_mutex transportMutex_;
  Transport* transport_ = nullptr;
  // One audio sender at a time, so the packets leave in sequence order; never taken under mutex_.
  std::mutex audioSendMutex_;
  // When the next report is due (-1: not yet planned); written under mutex_, read without a lock
  // by the timer's frequent asks.
  std::atomic<std::int64_t> nextReportMs_{-1};
  mutable std::mutex mutex_;  // guards everything below
  CodecInst sendCodec_;
  std::unique_ptr<AudioEncoder> encoder_;
  std::vector<std::int16_t> pending_;  // recorded samples short of a packet
  std::vector<std::uint8_t> payload_;
  bool vad_ = false;
  bool sending_ = false;
  bool muted_ = false;
  bool markNext_ = true;
  std::uint32_t ssrc_;
  std::uint16_t nextSequence_;
  std::uint32_t nextTimestamp_;
  std::uint32_t lastTimestamp_ = 0;
  std::uint32_t sentPackets_ = 0;
  std::uint32_t sentBytes_ = 0;

  bool remoteKnown_ = false;
  std::uint32_t remoteSsrc_ = 0;
  int recPayloadType_ = -1;
  NetEq neteq_;
  std::int64_t playedSamples_ = 0;
  ChannelReceiveCounts receiveCounts_;

  pjmedia_rtcp_session rtcp_;
  int rtcpClock_ = 8000;             // Hz of the stream the statistics are about
  std::uint32_t rtcpReceived_ = 0;   // reports from the peer
  std::uint32_t rtcpRandom_;
};

}  // namespace webrtc::voe
