/*
 * Carries one channel's audio to and from RTP and keeps its RTCP session. Outgoing 16 kHz samples
 * gather into codec frames, are encoded and packed under mutex_, and go to the transport once that
 * lock is released. Incoming packets are checked, sorted by payload kind and put into the jitter
 * buffer, from which playout draws. Both directions feed the RTCP statistics, from which
 * ProcessRtcp builds timed reports and the getters answer. Locks are taken in the order
 * audioSendMutex_, transportMutex_, mutex_; methods ending in Locked expect mutex_ to be held.
 */
#include "audio/voice_engine/channel_rtp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "pjmedia/rtp.h"

namespace webrtc::voe {
namespace {

constexpr double kSilenceRms = 40.0;                // about -58 dBFS
// A 12-byte RTP header and up to 1500 bytes of payload; SendFrameLocked drops a frame that needs
// more.
constexpr std::size_t kRtpRoom = 12 + 1500;

// One generator per thread, so no lock is needed.
std::uint32_t RandomWord() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return generator();
}

// An empty frame counts as silent; without that test 0 / 0 would give NaN, which compares as not
// silent. A steady amplitude of 39 is silent, 40 is not.
bool IsSilent(std::span<const std::int16_t> frame) {
  double energy = 0;
  for (std::int16_t sample : frame) energy += double(sample) * sample;
  return frame.empty() || std::sqrt(energy / frame.size()) < kSilenceRms;
}

}  // namespace

ChannelRtp::ChannelRtp(int channelId, pjmedia_clock_us_fn clockUs)
    : channelId_(channelId),
      clockUs_(clockUs),
      ssrc_(RandomWord()),
      nextSequence_(static_cast<std::uint16_t>(RandomWord())),
      nextTimestamp_(RandomWord()),
      rtcpRandom_(RandomWord()) {
  // Runs last because the session takes its SSRC and timestamp base from the random values above.
  RestartRtcpLocked();
}

void ChannelRtp::RestartRtcpLocked() {
  pjmedia_rtcp_session_setting settings;
  settings.name = "voe";
  settings.clock_rate = static_cast<unsigned>(rtcpClock_);
  settings.ssrc = ssrc_;
  settings.rtp_ts_base = nextTimestamp_;
  // Saved before the session is set up again, so that the packet and byte counts in our sender
  // reports do not fall back.
  const pjmedia_rtcp_stream_stat sent = rtcp_.stat.tx;
  rtcp_.clock_us = clockUs_;
  rtcp_session_init(&rtcp_, settings);
  // Our own send counts live on across a restart of the receive side.
  rtcp_.stat.tx.pkt = sent.pkt;
  rtcp_.stat.tx.bytes = sent.bytes;
  rtcp_.peer_ssrc = remoteSsrc_;
}

bool ChannelRtp::SetSendCodec(const CodecInst& codec) {
  CodecInst known;
  if (!SendCodecFor(codec.pltype, known)) return false;
  if (codec.rate > 0) known.rate = codec.rate;
  // Built before mutex_ is taken, so audio and network threads do not wait for it; if it fails,
  // the old codec stays in use.
  auto encoder = CreateAudioEncoder(known);
  if (!encoder) return false;
  std::lock_guard lock(mutex_);
  sendCodec_ = known;
  encoder_ = std::move(encoder);
  // Samples gathered for the old encoder are dropped, since the new one may use another frame
  // size.
  pending_.clear();
  return true;
}

void ChannelRtp::SetVADStatus(bool enable) {
  std::lock_guard lock(mutex_);
  vad_ = enable;
}

bool ChannelRtp::GetRecCodec(CodecInst& codec) const {
  std::lock_guard lock(mutex_);
  return recPayloadType_ >= 0 && SendCodecFor(recPayloadType_, codec);
}

void ChannelRtp::SetLocalSSRC(std::uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  ssrc_ = ssrc;
  // Reports must carry the new SSRC, so the session restarts, and its receive statistics with it.
  RestartRtcpLocked();
}
std::uint32_t ChannelRtp::LocalSSRC() const {
  std::lock_guard lock(mutex_);
  return ssrc_;
}
std::uint32_t ChannelRtp::RemoteSSRC() const {
  std::lock_guard lock(mutex_);
  return remoteSsrc_;
}
void ChannelRtp::SetLocalSequenceNumber(std::uint16_t sequenceNumber) {
  std::lock_guard lock(mutex_);
  nextSequence_ = sequenceNumber;
}
std::uint16_t ChannelRtp::LocalSequenceNumber() const {
  std::lock_guard lock(mutex_);
  return nextSequence_;
}
void ChannelRtp::SetLocalTimestamp(std::uint32_t timestamp) {
  std::lock_guard lock(mutex_);
  nextTimestamp_ = timestamp;
}
std::uint32_t ChannelRtp::LocalTimestamp() const {
  std::lock_guard lock(mutex_);
  // The timestamp of the last frame packed, not the upcoming one that SetLocalTimestamp sets.
  return lastTimestamp_;
}

bool ChannelRtp::RegisterTransport(Transport& transport) {
  std::unique_lock lock(transportMutex_);
  if (transport_ != nullptr) return false;
  transport_ = &transport;
  return true;
}

bool ChannelRtp::DeRegisterTransport() {
  // The exclusive lock waits for sends in progress, which hold it shared, so after the return the
  // old transport is no longer in use. A transport must not call this from within SendPacket or
  // SendRTCPPacket: it would wait for itself.
  std::unique_lock lock(transportMutex_);
  if (transport_ == nullptr) return false;
  transport_ = nullptr;
  return true;
}

void ChannelRtp::SetSending(bool sending) {
  std::lock_guard lock(mutex_);
  // The first packet after a start carries the marker bit, which tells the peer that a talk spurt
  // begins.
  if (sending && !sending_) markNext_ = true;
  sending_ = sending;
  // A part frame left from before the change would otherwise be sent ahead of newer audio.
  pending_.clear();
}

bool ChannelRtp::Sending() const {
  std::lock_guard lock(mutex_);
  return sending_;
}

void ChannelRtp::SetInputMute(bool mute) {
  std::lock_guard lock(mutex_);
  muted_ = mute;
}

bool ChannelRtp::InputMute() const {
  std::lock_guard lock(mutex_);
  return muted_;
}

void ChannelRtp::SendAudio(std::span<const std::int16_t> pcm16k) {
  // Held until the packets are out, so two callers cannot interleave theirs and sequence numbers
  // reach the transport in order.
  std::lock_guard sendLock(audioSendMutex_);
  std::shared_lock transportLock(transportMutex_);
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard lock(mutex_);
    if (!sending_ || !encoder_) return;
    // Counted here in 16 kHz samples. With a pacsize of 320 and 160 samples a call, every second
    // call completes a frame; what is left over waits in pending_.
    const auto frameSize = static_cast<std::size_t>(sendCodec_.pacsize);
    pending_.insert(pending_.end(), pcm16k.begin(), pcm16k.end());
    std::size_t at = 0;
    for (; at + frameSize <= pending_.size(); at += frameSize)
      SendFrameLocked(std::span(pending_).subspan(at, frameSize), outgoing);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // mutex_ is free during SendPacket, so a transport that loops the packet straight back into
  // ReceivedRTPPacket does not deadlock.
  for (const Outgoing& out : outgoing) {
    // Only packets the transport took are counted. The others have used up their sequence numbers,
    // so the peer sees them as lost.
    if (transport_ == nullptr || transport_->SendPacket(channelId_, out.packet.data(), out.packet.size()) <= 0) continue;
    std::lock_guard lock(mutex_);
    ++sentPackets_;
    sentBytes_ += static_cast<std::uint32_t>(out.payloadBytes);
    rtcp_tx_rtp(&rtcp_, out.timestamp, static_cast<unsigned>(out.payloadBytes));
  }
}

void ChannelRtp::SendFrameLocked(std::span<const std::int16_t> frame, std::vector<Outgoing>& outgoing) {
  // The RTP clock runs on through muted and silent frames so the peer hears the gap.
  const auto ticks = static_cast<std::uint32_t>(frame.size() * static_cast<std::size_t>(encoder_->RtpClockRate()) / 16000);
  // A frame of 320 samples, 20 ms, is 160 ticks at an RTP clock of 8000.
  const std::uint32_t timestamp = nextTimestamp_;
  nextTimestamp_ += ticks;
  // Muted audio is still encoded, as zeros, unless vad_ suppresses it. The buffer is declared at
  // this level because frame refers to it until Encode.
  const std::vector<std::int16_t> silence(muted_ ? frame.size() : 0, 0);
  if (muted_) frame = silence;
  if (vad_ && IsSilent(frame)) {
    // A suppressed frame uses no sequence number: the peer sees the timestamp jump without a loss,
    // and the marker on the next packet.
    markNext_ = true;
    return;
  }
  // A failure here or below leaves the sequence number and the marker as they were, while the
  // timestamp has already moved on.
  if (!encoder_->Encode(frame, payload_)) return;
  pjmedia_rtp_hdr header;
  header.m = markNext_;
  header.pt = static_cast<std::uint8_t>(sendCodec_.pltype);
  header.seq = nextSequence_;
  header.ts = timestamp;
  header.ssrc = ssrc_;
  std::uint8_t packet[kRtpRoom];
  const std::size_t headerLength = pjmedia_rtp_encode_hdr(header, packet, sizeof(packet));
  if (headerLength == 0 || headerLength + payload_.size() > sizeof(packet)) return;
  std::copy(payload_.begin(), payload_.end(), packet + headerLength);
  const std::size_t length = headerLength + payload_.size();
  ++nextSequence_;
  lastTimestamp_ = timestamp;
  markNext_ = false;
  outgoing.push_back({std::vector<std::uint8_t>(packet, packet + length), timestamp, payload_.size()});
}

bool ChannelRtp::ReceivedRTPPacket(std::span<const std::uint8_t> packet) {
  pjmedia_rtp_hdr header;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadLength = 0;
  std::lock_guard lock(mutex_);
  if (pjmedia_rtp_decode_rtp(packet.data(), packet.size(), &header, &payload, &payloadLength) != 0) {
    ++receiveCounts_.dropped;
    return false;
  }
  const std::span<const std::uint8_t> body(payload, payloadLength);
  bool accepted = false;
  // The payload's form is checked before any state changes, so a malformed packet with a foreign
  // SSRC cannot flush the jitter buffer. Telephone events come in units of 4 bytes.
  switch (ReceivePayloadKindOf(header.pt)) {
    case ReceivePayloadKind::kAudio: accepted = !body.empty(); break;
    case ReceivePayloadKind::kComfortNoise: accepted = !body.empty(); break;  // noise level byte
    case ReceivePayloadKind::kTelephoneEvent: accepted = !body.empty() && body.size() % 4 == 0; break;
    case ReceivePayloadKind::kRed: accepted = !body.empty(); break;
    case ReceivePayloadKind::kUnknown: break;
  }
  if (!accepted) {
    ++receiveCounts_.dropped;
    return false;
  }
  // The first packet, or one from another SSRC, begins a new stream.
  if (!remoteKnown_ || header.ssrc != remoteSsrc_) RestartReceiveLocked(header.ssrc);
  const NetEq::RtpInfo rtp{header.seq, header.ts, header.pt, header.m != 0};
  bool decoded = true;
  switch (ReceivePayloadKindOf(header.pt)) {
    case ReceivePayloadKind::kAudio: decoded = InsertAudioLocked(rtp, body); break;
    case ReceivePayloadKind::kComfortNoise:
      decoded = neteq_.InsertComfortNoise(rtp, body, PlayoutMsLocked());
      if (decoded) ++receiveCounts_.comfortNoise;
      break;
    case ReceivePayloadKind::kTelephoneEvent:
      // The event carries no audio, but its sequence number still has to be counted.
      neteq_.CountPacket(header.seq);
      ++receiveCounts_.telephoneEvents;
      break;
    case ReceivePayloadKind::kRed: decoded = ReceiveRedLocked(rtp, body); break;
    case ReceivePayloadKind::kUnknown: break;
  }
  // A packet refused at this stage counts as dropped and stays out of the RTCP statistics.
  if (!decoded) {
    ++receiveCounts_.dropped;
    return false;
  }
  ++receiveCounts_.packets;
  receiveCounts_.bytes += static_cast<std::uint32_t>(body.size());
  rtcp_rx_rtp(&rtcp_, header.seq, header.ts, static_cast<unsigned>(body.size()), false);
  return true;
}

void ChannelRtp::RestartReceiveLocked(std::uint32_t ssrc) {
  remoteKnown_ = true;
  // Set before the RTCP restart, which copies it into the session as the peer.
  remoteSsrc_ = ssrc;
  neteq_.Flush();
  RestartRtcpLocked();
}

bool ChannelRtp::InsertAudioLocked(const NetEq::RtpInfo& rtp, std::span<const std::uint8_t> payload) {
  CodecInst codec;
  if (!SendCodecFor(rtp.payloadType, codec) || !neteq_.InsertPacket(rtp, payload, PlayoutMsLocked())) return false;
  // Reached only once the packet is in the jitter buffer, so GetRecCodec reports a codec that was
  // really received.
  recPayloadType_ = rtp.payloadType;
  if (codec.plfreq != rtcpClock_) {
    // The rate is changed in place, which keeps the session's counts; a later restart takes it
    // from rtcpClock_.
    rtcpClock_ = codec.plfreq;
    rtcp_.clock_rate = static_cast<unsigned>(rtcpClock_);
  }
  return true;
}

//  RFC 2198 block headers, then the blocks in the same order, the primary last:
//  |F|   block PT  |  timestamp offset         |   block length    |   (F=1, 4 bytes)
//  |0|   block PT  |                                                   (last, 1 byte)
bool ChannelRtp::ReceiveRedLocked(const NetEq::RtpInfo& rtp, std::span<const std::uint8_t> payload) {
  struct Block {
    int payloadType;
    std::uint32_t timestampOffset;
    std::size_t length;
  };
  std::size_t at = 0;
  std::size_t redundantBytes = 0;
  std::vector<Block> blocks;
  while (true) {
    // Each round moves on by 4 bytes and is checked against the end, so headers that never finish
    // end in a refusal.
    if (at >= payload.size()) return false;
    if ((payload[at] & 0x80) == 0) break;
    if (at + 4 > payload.size()) return false;
    // 14 bits of offset, then 10 bits of length. Bytes 0x0A 0x01 0x2C give an offset of 10 * 64 +
    // 0 = 640 and a length of 256 + 44 = 300.
    const std::uint32_t offset = (std::uint32_t{payload[at + 1]} << 6) | (payload[at + 2] >> 2);
    const std::size_t blockLength = ((payload[at + 2] & 0x03u) << 8) | payload[at + 3];
    blocks.push_back({payload[at] & 0x7F, offset, blockLength});
    redundantBytes += blockLength;
    at += 4;
  }
  const int primaryType = payload[at] & 0x7F;
  at += 1;
  // at is at most payload.size() here, so the subtraction cannot wrap.
  if (redundantBytes > payload.size() - at) return false;
  const auto primary = payload.subspan(at + redundantBytes);
  if (primary.empty() || ReceivePayloadKindOf(primaryType) != ReceivePayloadKind::kAudio) return false;
  NetEq::RtpInfo primaryRtp = rtp;
  primaryRtp.payloadType = primaryType;
  // The primary goes in first: if it is refused, the whole packet is, and no older copy is stored.
  if (!InsertAudioLocked(primaryRtp, primary)) return false;
  // Older copies stand in for packets that did not come.
  std::size_t blockAt = at;
  for (const Block& block : blocks) {
    if (ReceivePayloadKindOf(block.payloadType) == ReceivePayloadKind::kAudio && block.length > 0) {
      // The copy keeps the packet's sequence number but gets its own earlier time: 16000 with an
      // offset of 320 becomes 15680. Unsigned arithmetic carries this across the timestamp's wrap.
      // A refused copy does not fail the packet.
      NetEq::RtpInfo copy{rtp.sequenceNumber, rtp.timestamp - block.timestampOffset, block.payloadType, false};
      neteq_.InsertRedundantPacket(copy, payload.subspan(blockAt, block.length), PlayoutMsLocked());
    }
    // Skipped blocks count too, as the data lies in header order.
    blockAt += block.length;
  }
  return true;
}

void ChannelRtp::GetPlayoutAudio(std::span<std::int16_t> out) {
  // Network threads insert under the same lock, so the jitter buffer is used by one thread at a
  // time.
  std::lock_guard lock(mutex_);
  neteq_.GetAudio(out, PlayoutMsLocked());
  playedSamples_ += static_cast<std::int64_t>(out.size());
}

void ChannelRtp::RestartPlayout() {
  std::lock_guard lock(mutex_);
  // Only the buffered audio goes; unlike RestartReceiveLocked, the peer's SSRC and the statistics
  // stay.
  neteq_.Flush();
}

NetworkStatistics ChannelRtp::GetNetworkStatistics() {
  std::lock_guard lock(mutex_);
  return neteq_.GetNetworkStatistics();
}

void ChannelRtp::SetExtraPlayoutDelay(int delayMs) {
  std::lock_guard lock(mutex_);
  neteq_.SetExtraDelayMs(delayMs);
}

bool ChannelRtp::ReceivedRTCPPacket(std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  // Version 2 and an RTCP packet type (200-204) in the first header, as RFC 3550 A.2 checks.
  if (packet.size() < 8 || (packet[0] >> 6) != 2 || packet[1] < 200 || packet[1] > 204) {
    ++receiveCounts_.dropped;
    return false;
  }
  on_rx_rtcp_packet(&rtcp_, packet.data(), packet.size());
  ++rtcpReceived_;
  // The peer reports loss in 256ths, so 64 becomes 25 percent for the encoder.
  if (encoder_) encoder_->SetPacketLossRate(rtcp_.stat.tx.fraction_lost * 100 / 256);
  return true;
}

void ChannelRtp::ProcessRtcp(std::int64_t nowMs) {
  // Asked every 20 ms by a thread that does not run real-time: until a report is due it takes
  // no lock, so it cannot hold one the audio's send needs while it waits for a processor.
  if (const std::int64_t due = nextReportMs_.load(); due >= 0 && nowMs < due) return;
  // Held through the send below. BuildReportLocked returns true only with a transport registered,
  // and this lock keeps it registered, so transport_ needs no second test.
  std::shared_lock transportLock(transportMutex_);
  std::vector<std::uint8_t> compound(RTCP_PKT_MAX);
  {
    std::lock_guard lock(mutex_);
    if (!BuildReportLocked(nowMs, compound)) return;
  }
  transport_->SendRTCPPacket(channelId_, compound.data(), compound.size());
}

bool ChannelRtp::BuildReportLocked(std::int64_t nowMs, std::vector<std::uint8_t>& compound) {
  // A negative time means nothing is scheduled yet; the first report is due a second from now.
  if (nextReportMs_ < 0) nextReportMs_ = nowMs + 1000;
  if (nowMs < nextReportMs_ || transport_ == nullptr) return false;
  rtcpRandom_ = rtcpRandom_ * 1664525u + 1013904223u;
  // Between 2.5 and 7.5 s, 5 s on average, varied so that reports do not fall into step. Set
  // before building, so a failure waits for the next turn instead of being retried on each tick.
  nextReportMs_ = nowMs + 2500 + static_cast<std::int64_t>(rtcpRandom_ % 5001);
  rtcp_.peer_ssrc = remoteSsrc_;
  std::uint8_t* report = nullptr;
  unsigned reportLength = 0;
  rtcp_build_sr_rr(&rtcp_, &report, &reportLength);
  if (reportLength > compound.size()) return false;
  std::copy(report, report + reportLength, compound.begin());
  // The length goes in as the room left after the report and comes back as the bytes written. If
  // the description fails, the report is sent alone.
  auto sdesLength = static_cast<unsigned>(compound.size() - reportLength);
  char cname[32];
  std::snprintf(cname, sizeof(cname), "voe-%08x", ssrc_);
  if (rtcp_build_sdes(&rtcp_, compound.data() + reportLength, &sdesLength, cname) != 0) sdesLength = 0;
  compound.resize(reportLength + sdesLength);
  return true;
}

CallStatistics ChannelRtp::RTCPStatistics() const {
  std::lock_guard lock(mutex_);
  CallStatistics stats;
  stats.fractionLost = rtcp_.stat.rx.fraction_lost;
  // Packets that came late were first counted as lost, so they are taken off: 5 lost and 2
  // reordered give 3. The difference can be negative, hence the signed type and the clamp to
  // RTCP's 24-bit range.
  const std::int64_t lost = std::int64_t(rtcp_.stat.rx.loss) - std::int64_t(rtcp_.stat.rx.reorder);
  stats.cumulativeLost = static_cast<unsigned>(std::clamp<std::int64_t>(lost, 0, 0xFFFFFF));
  stats.extendedMax = rtcp_.rx_started ? rtcp_.seq_ctrl.cycles + rtcp_.seq_ctrl.max_seq : 0;
  // The session keeps jitter scaled by 16, as in RFC 3550.
  stats.jitterSamples = rtcp_.jitter >> 4;
  stats.rttMs = static_cast<int>(rtcp_.stat.rtt_us / 1000);
  stats.bytesSent = sentBytes_;
  stats.packetsSent = static_cast<int>(sentPackets_);
  stats.bytesReceived = receiveCounts_.bytes;
  stats.packetsReceived = static_cast<int>(receiveCounts_.packets);
  return stats;
}

std::vector<ReportBlock> ChannelRtp::RemoteReportBlocks() const {
  std::lock_guard lock(mutex_);
  // stat.tx holds what the peer reported about our stream, so there is no block before its first
  // report.
  if (rtcp_.stat.rr_count == 0) return {};
  ReportBlock block;
  block.sender_SSRC = remoteSsrc_;
  block.source_SSRC = ssrc_;
  block.fraction_lost = rtcp_.stat.tx.fraction_lost;
  block.cumulative_num_packets_lost = rtcp_.stat.tx.loss;
  // Microseconds to clock ticks: 20000 at 8000 Hz is 160. The product is taken in 64 bits, as 32
  // would overflow from about 0.54 s of jitter at that rate.
  block.interarrival_jitter = static_cast<unsigned>(std::uint64_t(rtcp_.stat.tx.jitter_us) * rtcpClock_ / 1000000);
  return {block};
}

ChannelReceiveCounts ChannelRtp::ReceiveCounts() const {
  std::lock_guard lock(mutex_);
  return receiveCounts_;
}
std::uint32_t ChannelRtp::SentPackets() const {
  std::lock_guard lock(mutex_);
  return sentPackets_;
}
std::uint32_t ChannelRtp::SentBytes() const {
  std::lock_guard lock(mutex_);
  return sentBytes_;
}

}  // namespace webrtc::voe
