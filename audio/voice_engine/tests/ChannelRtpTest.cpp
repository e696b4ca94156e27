// A channel's RTP over the external transport: two channels of one engine wired back to back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "audio/voice_engine/channel.h"
#include "audio/voice_engine/channel_rtp.h"
#include "audio/voice_engine/include/voe_audio_processing.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "pjmedia/rtp.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeClock.h"

namespace webrtc {
namespace {

// The bytes are the capture's own copy, so a test can feed them to another channel long after the
// send call has returned. The header is decoded from those same bytes.
struct Captured {
  pjmedia_rtp_hdr header;
  std::vector<std::uint8_t> bytes;
};

// Keeps what the channel sends and, when wired, hands each packet to another channel.
class CapturingTransport : public Transport {
 public:
  int SendPacket(int, const void* data, std::size_t length) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Captured packet{{}, std::vector<std::uint8_t>(bytes, bytes + length)};
    const std::uint8_t* payload = nullptr;
    std::size_t payloadLength = 0;
    // Decoding the raw bytes lets tests judge what is on the wire instead of what the channel
    // reports about itself. A packet that does not parse fails the test here but is still stored.
    EXPECT_EQ(pjmedia_rtp_decode_rtp(bytes, length, &packet.header, &payload, &payloadLength), 0);
    packets.push_back(packet);
    if (network != nullptr) network->ReceivedRTPPacket(peer, data, length);
    // The channel takes this as the transport's verdict. The packet is captured whatever the
    // value, so with 0 a test can see packets that were offered but not counted as sent.
    return answer;
  }
  int SendRTCPPacket(int, const void* data, std::size_t length) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    reports.emplace_back(bytes, bytes + length);
    ++rtcpSent;
    // The peer handles the report inside this call, so it has already taken the report in by the
    // time the sender's call returns.
    if (rtcpPeer != nullptr) rtcpPeer->ReceivedRTCPPacket(reports.back());
    return answer;
  }

  std::vector<std::vector<std::uint8_t>> reports;
  // Atomic so it can be read while another thread sends. The vectors have no such protection and
  // must not be read during a send on another thread.
  std::atomic<int> rtcpSent{0};
  voe::ChannelRtp* rtcpPeer = nullptr;

  std::vector<Captured> packets;
  VoENetwork* network = nullptr;
  int peer = -1;
  int answer = 1;
};

// Samples are at 16 kHz, so 320 of them are 20 ms, which the channel turns into one packet. The
// phase restarts at 0 on each call.
std::vector<std::int16_t> Tone(std::size_t samples, double amplitude) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t n = 0; n < samples; ++n)
    out[n] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * 440 * n / 16000.0));
  return out;
}

// Only the payload type is chosen; the other fields keep their defaults, so the channel has to
// work out the codec from the type.
CodecInst Codec(int pltype) {
  CodecInst inst;
  inst.pltype = pltype;
  return inst;
}

std::vector<std::uint8_t> RtpPacket(int pltype, std::uint16_t seq, std::uint32_t ssrc, std::vector<std::uint8_t> payload) {
  pjmedia_rtp_hdr header;
  header.pt = static_cast<std::uint8_t>(pltype);
  header.seq = seq;
  // A step of 160 is 20 ms of an 8 kHz clock, so consecutive sequence numbers give contiguous
  // audio: 3 gives 480. When the sequence wraps from 65535 to 0 the timestamp drops back to 0 too,
  // so a test that needs a steady clock across the wrap must write its own.
  header.ts = seq * 160u;
  header.ssrc = ssrc;
  std::vector<std::uint8_t> packet(12);
  pjmedia_rtp_encode_hdr(header, packet.data(), packet.size());
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

TEST(ChannelRtpTest, SetSequenceAndTimestampGoOnTheNextPacketsAndStepByTheRtpClock) {
  struct Row { int pltype; std::uint32_t step; };
  // The step is the RTP clock's advance per 20 ms packet, not the number of samples. Type 9 is
  // G.722, whose RTP clock runs at 8 kHz although its audio is 16 kHz, so 320 samples move it by
  // only 160.
  for (const Row row : {Row{120, 960}, Row{9, 160}, Row{8, 160}}) {
    SCOPED_TRACE(row.pltype);
    voe::ChannelRtp channel(0);
    CapturingTransport transport;
    ASSERT_TRUE(channel.RegisterTransport(transport));
    ASSERT_TRUE(channel.SetSendCodec(Codec(row.pltype)));
    channel.SetLocalSSRC(0x11223344u);
    channel.SetLocalSequenceNumber(65534);
    // This is 1024 ticks below the 32-bit wrap. With a step of 960 the third packet lands 1920
    // ticks on and wraps to 896; with 160 it stays below the wrap. The sequence number wraps at
    // the third packet in every row.
    channel.SetLocalTimestamp(0xFFFFFC00u);
    channel.SetSending(true);
    const auto audio = Tone(3 * 320, 8000);
    for (std::size_t at = 0; at < audio.size(); at += 160)  // 10 ms frames, as recorded
      channel.SendAudio(std::span(audio).subspan(at, 160));
    ASSERT_EQ(transport.packets.size(), 3u);
    const std::uint16_t sequences[] = {65534, 65535, 0};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& header = transport.packets[i].header;
      EXPECT_EQ(header.seq, sequences[i]);
      EXPECT_EQ(header.ts, static_cast<std::uint32_t>(0xFFFFFC00u + i * row.step));
      EXPECT_EQ(header.ssrc, 0x11223344u);
      EXPECT_EQ(header.pt, row.pltype);
      // The marker bit flags the start of a stretch of speech, so it belongs on the first packet
      // alone.
      EXPECT_EQ(header.m, i == 0);
    }
    // The two getters look in different directions: the sequence number is the one the next packet
    // will carry (1, after 65534, 65535 and 0), while the timestamp is that of the last packet
    // sent, two steps from the start and not three.
    EXPECT_EQ(channel.LocalSequenceNumber(), 1);
    EXPECT_EQ(channel.LocalTimestamp(), static_cast<std::uint32_t>(0xFFFFFC00u + 2 * row.step));
    EXPECT_EQ(channel.SentPackets(), 3u);
  }
}

TEST(ChannelRtpTest, SilenceAndMuteSkipPacketsKeepTheClockAndMarkTheNextOne) {
  voe::ChannelRtp channel(0);
  CapturingTransport transport;
  ASSERT_TRUE(channel.RegisterTransport(transport));
  ASSERT_TRUE(channel.SetSendCodec(Codec(9)));
  // Without voice detection the silent block would be sent as an ordinary packet and the gap
  // checked below would not appear.
  channel.SetVADStatus(true);
  channel.SetLocalTimestamp(1000);
  channel.SetSending(true);
  const auto speech = Tone(320, 8000);
  const std::vector<std::int16_t> silence(320, 0);
  channel.SendAudio(speech);
  channel.SendAudio(silence);
  channel.SendAudio(speech);
  channel.SetInputMute(true);
  channel.SendAudio(speech);
  channel.SetInputMute(false);
  channel.SendAudio(speech);
  channel.SendAudio(speech);
  ASSERT_EQ(transport.packets.size(), 4u);
  // Six blocks go in and each moves the clock by 160. The silent one would have been 1160 and the
  // muted one 1480, so those values are absent, and the packet after each gap carries the marker.
  const std::uint32_t timestamps[] = {1000, 1320, 1640, 1800};
  const bool markers[] = {true, true, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(transport.packets[i].header.ts, timestamps[i]) << i;
    EXPECT_EQ(transport.packets[i].header.m, markers[i]) << i;
    // Sequence numbers stay contiguous over the gaps, so a receiver does not mistake silence for
    // loss. They are compared with the first packet's because the test sets no starting number.
    EXPECT_EQ(transport.packets[i].header.seq, static_cast<std::uint16_t>(transport.packets[0].header.seq + i));
  }
}

TEST(ChannelRtpTest, APacketCountsAsSentOnlyWhenTheTransportTakesIt) {
  voe::ChannelRtp channel(0);
  CapturingTransport transport;
  // An answer of 0 means the transport did not take the packet. Both packets of the first tone
  // still reach it, yet neither enters the channel's count.
  transport.answer = 0;
  ASSERT_TRUE(channel.RegisterTransport(transport));
  ASSERT_TRUE(channel.SetSendCodec(Codec(0)));
  channel.SetSending(true);
  channel.SendAudio(Tone(640, 8000));
  EXPECT_EQ(transport.packets.size(), 2u);
  EXPECT_EQ(channel.SentPackets(), 0u);
  transport.answer = 1;
  channel.SendAudio(Tone(320, 8000));
  EXPECT_EQ(channel.SentPackets(), 1u);
  // Only payload is counted: 20 ms of PCMU is 160 bytes, and the 12-byte RTP header would have
  // made it 172.
  EXPECT_EQ(channel.SentBytes(), 160u);
}

TEST(ChannelRtpTest, ReceivedPacketsDecodeByPayloadTypeAndMalformedOnesAreDropped) {
  voe::ChannelRtp channel(0);
  const std::vector<std::uint8_t> pcmu(160, 0xFF);
  struct Row { const char* name; std::vector<std::uint8_t> packet; bool accepted; };
  // In the RED rows 0x80 says another block header follows and names payload type 0. The next
  // three bytes hold a 14-bit timestamp offset and a 10-bit length, so 0x00 0xA0 0x02 is offset 40
  // and length 2. The lone 0x00 is the primary's header. Of the four 0xFF bytes the first two are
  // then redundant and the last two primary. With length 9 the block runs past the end, and with
  // length 1 and a single byte nothing is left for the primary.
  const Row rows[] = {
      {"PCMU", RtpPacket(0, 1, 7, pcmu), true},
      {"truncated header", std::vector<std::uint8_t>{0x80, 0x00, 0x00}, false},
      {"version 1", [&] { auto p = RtpPacket(0, 2, 7, pcmu); p[0] = 0x40; return p; }(), false},
      {"unknown payload type", RtpPacket(18, 3, 7, {1, 2, 3}), false},
      {"empty audio", RtpPacket(8, 4, 7, {}), false},
      {"comfort noise", RtpPacket(13, 5, 7, {40}), true},
      {"telephone event", RtpPacket(96, 6, 7, {1, 0x8A, 0, 160}), true},
      {"short telephone event", RtpPacket(96, 7, 7, {1, 0x8A, 0}), false},
      {"RED with PCMU primary and one redundant block",
       RtpPacket(123, 8, 7, {0x80, 0x00, 0xA0, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"RED block longer than the packet", RtpPacket(123, 9, 7, {0x80, 0x00, 0xA0, 0x09, 0x00, 0xFF}), false},
      {"RED header cut short", RtpPacket(123, 10, 7, {0x80, 0x00}), false},
      {"RED without primary", RtpPacket(123, 11, 7, {0x80, 0x00, 0xA0, 0x01, 0x00, 0xFF}), false},
      {"RED of telephone events", RtpPacket(123, 12, 7, {96, 1, 2, 3, 4}), false},
  };
  // The totals are built from the table, so a new row needs no change here. The comfort noise and
  // telephone event counts below are fixed at one and do need one.
  std::uint32_t dropped = 0, accepted = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(channel.ReceivedRTPPacket(row.packet), row.accepted) << row.name;
    row.accepted ? ++accepted : ++dropped;
  }
  const auto counts = channel.ReceiveCounts();
  EXPECT_EQ(counts.packets, accepted);
  EXPECT_EQ(counts.dropped, dropped);
  EXPECT_EQ(counts.comfortNoise, 1u);
  EXPECT_EQ(counts.telephoneEvents, 1u);
  EXPECT_EQ(channel.RemoteSSRC(), 7u);
  CodecInst rec;
  ASSERT_TRUE(channel.GetRecCodec(rec));
  // The last packet accepted was RED with type 123, and comfort noise came before it, but the
  // codec reported is that of the audio carried inside.
  EXPECT_EQ(rec.pltype, 0);
  EXPECT_EQ(rec.plfreq, 8000);
}

TEST(ChannelRtpTest, ANewRemoteSourceFlushesTheJitterBuffer) {
  voe::ChannelRtp channel(0);
  // Five packets of loud mu-law wait; then another source sends quiet ones.
  for (std::uint16_t seq = 1; seq <= 10; ++seq) {
    // In mu-law 0x80 decodes to 32124, close to full scale, and 0xFE to 8. Any sample left over
    // from the first source would therefore break the limit of 100 below.
    ASSERT_TRUE(channel.ReceivedRTPPacket(RtpPacket(0, seq, seq <= 5 ? 7 : 8, std::vector<std::uint8_t>(160, seq <= 5 ? 0x80 : 0xFE))));
  }
  EXPECT_EQ(channel.RemoteSSRC(), 8u);
  // These 1600 samples are 100 ms at 16 kHz, exactly the length of the second source's five 20 ms
  // packets.
  std::vector<std::int16_t> played(16000 / 10);
  channel.GetPlayoutAudio(played);
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](std::int16_t s) { return std::abs(s) < 100; }))
      << "nothing of the first source is left to play";
  const NetworkStatistics stats = channel.GetNetworkStatistics();
  // The rate is a fraction scaled so that 16384 is one: five of the ten packets were flushed,
  // which gives 8192.
  EXPECT_EQ(stats.currentDiscardRate, 5 * 16384 / 10);
}

// The received audio goes through the noise suppression and gain control the page set for it
// before it is played.
TEST(ChannelRtpTest, ReceivedAudioIsProcessedAsSet) {
  // Mu-law (G.711) of a steady white noise.
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, 600.0f);
  const auto ulaw = [](int sample) {
    const int sign = sample < 0 ? 0x80 : 0;
    // The bias of 0x84 guarantees that bit 7 or a higher one is set, so the search below ends with
    // a valid exponent, and the clip keeps the sum within 32767. For example 600 becomes 732,
    // whose top bit is bit 9: exponent 2, mantissa 6, and the inverted byte is 0xD9, which decodes
    // to 588.
    int magnitude = std::min(std::abs(sample), 32635) + 0x84;
    int exponent = 7;
    for (int mask = 0x4000; (magnitude & mask) == 0 && exponent > 0; mask >>= 1) --exponent;
    const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | exponent << 4 | mantissa));
  };
  const auto noisePacket = [&](std::uint16_t seq) {
    std::vector<std::uint8_t> payload(160);
    for (auto& b : payload) b = ulaw(static_cast<int>(gauss(random)));
    return RtpPacket(0, seq, 7, payload);
  };
  // Sixteen seconds played with the settings: the fixed digital gain rises a couple of dB a
  // second, so its full compression gain shows only seconds in.
  const auto played = [&](const voe::Channel::RxProcessing& settings) {
    voe::Channel channel(0, 0);
    channel.set_rx_processing(settings);
    // Every run must hear the same noise, or a difference in output could not be put down to the
    // settings. The distribution is reset as well because it may hold back a value from the
    // previous run.
    random.seed(7);
    gauss.reset();
    std::vector<std::int16_t> all;
    std::uint16_t seq = 1;
    for (int frame = 0; frame < 1600; ++frame) {
      // A packet holds 20 ms and each playout call takes 10 ms, so one packet every second frame
      // keeps the buffer supplied at the pace it drains.
      if (frame % 2 == 0) EXPECT_TRUE(channel.rtp().ReceivedRTPPacket(noisePacket(seq++)));
      std::vector<std::int16_t> out(160);
      channel.GetAudioFrame(out);
      all.insert(all.end(), out.begin(), out.end());
    }
    return all;
  };
  // Of the second half.
  const auto rms = [](const std::vector<std::int16_t>& samples) {
    double energy = 0;
    for (std::size_t i = samples.size() / 2; i < samples.size(); ++i) energy += double(samples[i]) * samples[i];
    return std::sqrt(energy / double(samples.size() / 2));
  };
  voe::Channel::RxProcessing plain;
  const std::vector<std::int16_t> untouched = played(plain);
  // Two runs of pure silence would be equal as well, so the noise must be shown to come through
  // before the comparisons below mean anything.
  ASSERT_GT(rms(untouched), 10.0);
  // Repeating the plain run proves that playout is deterministic. Without that, the inequality for
  // noise suppression would show nothing.
  EXPECT_EQ(played(plain), untouched);
  voe::Channel::RxProcessing suppressed;
  suppressed.nsEnabled = true;
  suppressed.nsMode = kNsVeryHighSuppression;
  EXPECT_NE(played(suppressed), untouched);
  voe::Channel::RxProcessing raised;
  raised.agcEnabled = true;
  raised.agcMode = kAgcFixedDigital;
  raised.compressionGaindB = 20;
  // A factor of 2 is about 6 dB, well short of the 20 dB asked for, which leaves room for the slow
  // rise and for limiting.
  EXPECT_GT(rms(played(raised)), rms(untouched) * 2.0);
}

TEST(ChannelRtpTest, ARedundantCopyStandsInForALostPacket) {
  // RED packets of PCMU, each with the previous packet as its redundant block (offset 160 ticks,
  // 160 bytes); packet 5 is lost and its copy comes with packet 6.
  voe::ChannelRtp channel(0);
  auto red = [](std::uint16_t seq) {
    // The offset of 160 is split over two bytes: 160 >> 6 is 2, and the low six bits, 32, shifted
    // left by two give 128. The two bits left free there are the top of the 10-bit length, which
    // are 0 for 160.
    std::vector<std::uint8_t> payload = {0x80, 160 >> 6, (160 & 0x3F) << 2, 160, 0x00};
    payload.insert(payload.end(), 160, static_cast<std::uint8_t>(0x80 + seq - 1));  // previous
    payload.insert(payload.end(), 160, static_cast<std::uint8_t>(0x80 + seq));      // this one
    return RtpPacket(123, seq, 7, payload);
  };
  std::vector<std::int16_t> frame(160);
  for (std::uint16_t seq = 1; seq <= 20; ++seq) {
    if (seq != 5) {
      ASSERT_TRUE(channel.ReceivedRTPPacket(red(seq)));
    }
    // Two calls play 20 ms, one packet's worth, and they run for the missing packet as well. Its
    // copy therefore has to come out of the buffer in time.
    channel.GetPlayoutAudio(frame);
    channel.GetPlayoutAudio(frame);
  }
  const NetworkStatistics stats = channel.GetNetworkStatistics();
  // The packet still counts as lost, 1 in 20 or 819 of 16384. The expand rate of 0 is what shows
  // that its copy was played and no audio had to be invented.
  EXPECT_EQ(stats.currentPacketLossRate, 16384 / 20);
  EXPECT_EQ(stats.currentExpandRate, 0);
}

// RFC 3550 A.3 by hand: expected = highest extended number - first + 1; lost = expected - received
// (duplicates count as received, so they can hide a loss as the RFC says).
TEST(ChannelRtpTest, ReceiveStatisticsFollowTheScriptedStream) {
  struct Row { const char* name; std::vector<int> offsets; };  // sequence offsets from 65530
  // Every row opens with 0 and 1 in order, so the source is established before anything is lost,
  // repeated or swapped. Offset 6 is where the 16-bit number wraps to 0.
  const Row rows[] = {
      {"in order across the wrap", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"single losses", {0, 1, 3, 4, 6, 7, 9}},
      {"a burst", {0, 1, 2, 7, 8, 9}},
      {"reordered once the source is valid", {0, 1, 2, 4, 3, 5, 7, 6, 8}},
      {"duplicates", {0, 1, 1, 2, 3, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    voe::ChannelRtp channel(0);
    int highest = 0;
    for (int offset : row.offsets) {
      const auto seq = static_cast<std::uint16_t>(65530 + offset);
      ASSERT_TRUE(channel.ReceivedRTPPacket(RtpPacket(0, seq, 0x55, std::vector<std::uint8_t>(160, 0xFF))));
      highest = std::max(highest, offset);
    }
    const auto stats = channel.RTCPStatistics();
    const int expected = highest + 1;
    // The extended number keeps counting past 16 bits: offset 9 gives 65539, which is one full
    // cycle plus 3.
    EXPECT_EQ(stats.extendedMax, 65530u + highest);
    // Single losses: highest 9, so 10 expected, 7 received and 3 lost. Duplicates: 5 expected but
    // 7 received, and the negative result is held at 0.
    EXPECT_EQ(stats.cumulativeLost, static_cast<unsigned>(std::max<int>(0, expected - static_cast<int>(row.offsets.size()))));
    EXPECT_EQ(stats.packetsReceived, static_cast<int>(row.offsets.size()));
  }
}

// Time in microseconds for channels built with ScriptedClockUs. It is global because the channel
// is given a plain function, and it keeps its value from one test to the next, so a test sets it
// before feeding packets.
std::int64_t scriptedNowUs = 0;
std::int64_t ScriptedClockUs() { return scriptedNowUs; }

// RFC 3550 A.8 in floating point, beside the channel: J += (|D(i-1,i)| - J) / 16 with transit
// times in the 8 kHz RTP clock. The channel starts its sum after the source's first packets, a
// start the 1/16 decay forgets long before the 500th packet.
TEST(ChannelRtpTest, JitterAndLossesMatchAnIndependentComputationOnAScriptedClock) {
  struct Row { const char* name; int jitterMs; double loss; };
  const Row rows[] = {
      {"steady", 0, 0}, {"20 ms jitter", 20, 0}, {"60 ms jitter", 60, 0}, {"5 % random loss, 20 ms jitter", 20, 0.05}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> unit(0, 1);
    voe::ChannelRtp channel(0, ScriptedClockUs);
    double jitter = 0;
    std::int64_t previousTransit = 0, lastArrival = 0;
    int received = 0, highest = 0;
    for (int i = 0; i < 500; ++i) {
      // A lost packet still uses up its index, so the next one arrives with a gap in both sequence
      // number and timestamp.
      if (unit(random) < row.loss) continue;
      const std::int64_t nominal = 1'000'000'000 + std::int64_t{i} * 20'000;
      // Arrivals may bunch up but never swap, since a delay of up to 60 ms exceeds the 20 ms
      // spacing. If one packet is held until 70 ms and the next would come at 45 ms, that one is
      // moved to 70 ms as well.
      lastArrival = std::max(lastArrival, nominal + static_cast<std::int64_t>(unit(random) * row.jitterMs * 1000));
      scriptedNowUs = lastArrival;
      const auto timestamp = static_cast<std::uint32_t>(i * 160);
      auto packet = RtpPacket(0, static_cast<std::uint16_t>(65300 + i), 0x77, std::vector<std::uint8_t>(160, 0xFF));
      // Overwrites the header's big-endian timestamp in bytes 4 to 7. RtpPacket would derive it
      // from the 16-bit sequence number, which wraps at i = 236 and would show up as a huge jump
      // in transit time.
      for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * b));
      ASSERT_TRUE(channel.ReceivedRTPPacket(packet));
      // Arrival time is converted to 8 kHz ticks before the subtraction. An undelayed packet 1
      // arrives at tick 8000160 with timestamp 160, the same transit of 8000000 as packet 0, so
      // the steady row yields no jitter.
      const std::int64_t transit = static_cast<std::int64_t>(static_cast<std::uint32_t>(lastArrival * 8000 / 1'000'000)) - timestamp;
      if (received > 0) jitter += (std::abs(static_cast<double>(transit - previousTransit)) - jitter) / 16;
      previousTransit = transit;
      ++received;
      highest = i;
    }
    const auto stats = channel.RTCPStatistics();
    // This counts from packet 0, while a receiver counts from the first packet it gets. A
    // different seed must therefore let packet 0 through.
    EXPECT_EQ(stats.cumulativeLost, static_cast<unsigned>(highest + 1 - received));
    EXPECT_EQ(stats.extendedMax, 65300u + highest);
    EXPECT_NEAR(stats.jitterSamples, jitter, 1.0);
    if (row.jitterMs > 0) {
      EXPECT_GT(jitter, 8.0);  // the script did jitter: over 1 ms
    }
  }
}

// Our SR reaches the peer after 40 ms, the peer answers 100 ms later and the answer takes 40 ms:
// the round trip is the 80 ms on the wire, the peer's delay taken out by its DLSR.
TEST(ChannelRtpTest, AReflectedReportGivesTheScriptedRoundTrip) {
  for (const std::int64_t oneWayMs : {0, 40, 250}) {
    SCOPED_TRACE(oneWayMs);
    voe::ChannelRtp alice(0, ScriptedClockUs), bob(1, ScriptedClockUs);
    // The transports are left unwired so that the test can move the clock between sending a report
    // and delivering it.
    CapturingTransport toBob, toAlice;
    ASSERT_TRUE(alice.RegisterTransport(toBob));
    ASSERT_TRUE(bob.RegisterTransport(toAlice));
    ASSERT_TRUE(alice.SetSendCodec(Codec(0)));
    alice.SetSending(true);
    const std::int64_t start = 5'000'000'000;
    scriptedNowUs = start;
    alice.SendAudio(Tone(320, 8000));
    // Bob has to hear Alice's audio first, because his report block about her is what carries the
    // timing she needs.
    for (const auto& packet : toBob.packets) ASSERT_TRUE(bob.ReceivedRTPPacket(packet.bytes));
    // This call only starts the report schedule, which runs on the millisecond argument. The
    // scripted clock is separate and stamps the reports, so the test advances the two together.
    alice.ProcessRtcp(0);
    bob.ProcessRtcp(0);
    scriptedNowUs = start + 1'000'000;
    alice.ProcessRtcp(1000);
    ASSERT_EQ(toBob.reports.size(), 1u);
    scriptedNowUs += oneWayMs * 1000;
    ASSERT_TRUE(bob.ReceivedRTCPPacket(toBob.reports[0]));
    scriptedNowUs += 100'000;
    // Past Bob's own first second, so his report is due. For 40 ms Alice sends at 1000, Bob
    // receives at 1040 and answers at 1140, and she hears it at 1180: 180 less his 100 ms delay is
    // 80.
    bob.ProcessRtcp(1000 + oneWayMs + 100);
    ASSERT_EQ(toAlice.reports.size(), 1u);
    scriptedNowUs += oneWayMs * 1000;
    ASSERT_TRUE(alice.ReceivedRTCPPacket(toAlice.reports[0]));
    EXPECT_NEAR(alice.RTCPStatistics().rttMs, 2 * oneWayMs, 1);
  }
}

TEST(ChannelRtpTest, ReportsCarrySenderInfoAndTheirAnswerGivesTheRoundTrip) {
  voe::ChannelRtp alice(0), bob(1);
  CapturingTransport toBob, toAlice;
  toBob.rtcpPeer = &bob;
  toAlice.rtcpPeer = &alice;
  ASSERT_TRUE(alice.RegisterTransport(toBob));
  ASSERT_TRUE(bob.RegisterTransport(toAlice));
  alice.SetLocalSSRC(0xA11CE);
  bob.SetLocalSSRC(0xB0B);
  ASSERT_TRUE(alice.SetSendCodec(Codec(0)));
  alice.SetSending(true);
  alice.SendAudio(Tone(320 * 5, 8000));
  for (const auto& packet : toBob.packets) ASSERT_TRUE(bob.ReceivedRTPPacket(packet.bytes));
  alice.ProcessRtcp(0);
  alice.ProcessRtcp(999);
  EXPECT_TRUE(toBob.reports.empty());  // the first report waits 1 s
  alice.ProcessRtcp(1000);
  ASSERT_EQ(toBob.reports.size(), 1u);
  // This refers into the reports vector, which may reallocate when another report is stored, so it
  // must not be used after the later ProcessRtcp calls.
  const auto& sr = toBob.reports[0];
  ASSERT_GE(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);  // SR while sending, SDES behind it
  EXPECT_EQ(sr[4] << 24 | sr[5] << 16 | sr[6] << 8 | sr[7], 0xA11CE);
  EXPECT_EQ(sr[20] << 24 | sr[21] << 16 | sr[22] << 8 | sr[23], 5);  // packets sent
  // The RTCP length field counts 32-bit words less one, so a sender report without report blocks
  // holds 6 and is 28 bytes long. The next packet of the compound starts there, and its second
  // byte is its type.
  const std::size_t srLength = (static_cast<std::size_t>(sr[2] << 8 | sr[3]) + 1) * 4;
  ASSERT_GT(sr.size(), srLength + 1);
  EXPECT_EQ(sr[srLength + 1], 202);
  alice.ProcessRtcp(2000);
  EXPECT_EQ(toBob.reports.size(), 1u);  // the next comes 2.5-7.5 s later
  // The first report left at 1000, so the next falls between 3500 and 8500. At 2000 none can be
  // due, and at 8500 one must be.
  alice.ProcessRtcp(8500);
  EXPECT_EQ(toBob.reports.size(), 2u);

  bob.ProcessRtcp(0);
  bob.ProcessRtcp(1000);
  ASSERT_EQ(toAlice.reports.size(), 1u);
  EXPECT_EQ(toAlice.reports[0][1], 201);  // RR: bob does not send
  const auto blocks = alice.RemoteReportBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].source_SSRC, 0xA11CEu);
  EXPECT_EQ(blocks[0].cumulative_num_packets_lost, 0u);
  EXPECT_EQ(bob.RemoteSSRC(), 0xA11CEu);
  // These channels run on the real clock, so only a loose upper bound can be checked.
  EXPECT_LT(alice.RTCPStatistics().rttMs, 1000);
  // The second byte, 0x60, is 96, which is not an RTCP packet type.
  EXPECT_FALSE(alice.ReceivedRTCPPacket(std::vector<std::uint8_t>{0x80, 0x60, 0, 1, 0, 0, 0, 0}));
}

// Holds each report in the transport until released; counts the audio packets.
struct HeldReportsTransport : CapturingTransport {
  int SendPacket(int channel, const void* data, std::size_t length) override {
    // The packet is stored before the count rises, so whoever sees the count reach 5 knows that
    // five packets have arrived.
    const int answer = CapturingTransport::SendPacket(channel, data, length);
    std::lock_guard lock(mutex);
    ++sent;
    changed.notify_all();
    return answer;
  }
  int SendRTCPPacket(int channel, const void* data, std::size_t length) override {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    // Waiting gives up the mutex. If it stayed locked, SendPacket would block on it and the
    // transport itself would hold back the audio this test watches.
    changed.wait(lock, [&] { return released; });
    return CapturingTransport::SendRTCPPacket(channel, data, length);
  }
  // Bounded wait for a state of the transport.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mutex);
    // The condition is evaluated under the mutex, so it may read the plain fields. On timeout the
    // result is false, which turns a stall into a failed check instead of a hang.
    return changed.wait_for(lock, std::chrono::seconds(10), pred);
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  int sent = 0;
};

// Reports leave from a thread that does not run real-time; one held on its way out (its thread
// waiting for a processor, or a slow transport) holds back none of the audio's packets.
TEST(ChannelRtpTest, AReportHeldOnItsWayOutHoldsBackNoAudio) {
  HeldReportsTransport transport;
  voe::ChannelRtp channel(0);
  ASSERT_TRUE(channel.RegisterTransport(transport));
  ASSERT_TRUE(channel.SetSendCodec(Codec(0)));
  channel.SetSending(true);
  std::thread reporter([&] {
    channel.ProcessRtcp(0);
    channel.ProcessRtcp(1000);  // due: held in the transport
  });
  // Audio starts only after this wait, so that its packets meet a report that is already stuck in
  // the transport.
  const bool held = transport.waitFor([&] { return transport.held; });
  std::thread audio([&] { channel.SendAudio(Tone(320 * 5, 8000)); });
  const bool allSent = transport.waitFor([&] { return transport.sent == 5; });
  {
    std::lock_guard lock(transport.mutex);
    // The release comes whatever the two waits returned, and both threads are joined before any
    // ASSERT. An early return with a thread still joinable would terminate the process.
    transport.released = true;
  }
  transport.changed.notify_all();
  audio.join();
  reporter.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(allSent);
  EXPECT_EQ(transport.rtcpSent, 1);
  EXPECT_EQ(channel.SentPackets(), 5u);
}

class ChannelRtpEngineTest : public ::testing::Test {
 protected:
  ChannelRtpEngineTest() {
    kst::platform::audio::AudioDevice mic;
    mic.identifier = "mic";
    sound.addDevice(kst::platform::audio::Target::Source, mic);
    sound.setDefault(kst::platform::audio::Target::Source, "mic");
    engine = VoiceEngine::Create();
    base = VoEBase::GetInterface(engine);
    codec = VoECodec::GetInterface(engine);
    network = VoENetwork::GetInterface(engine);
    rtp = VoERTP_RTCP::GetInterface(engine);
  }
  ~ChannelRtpEngineTest() override {
    // The engine is stopped while its interfaces are still held; they are then released, and the
    // engine is deleted last.
    base->Terminate();
    rtp->Release();
    network->Release();
    codec->Release();
    base->Release();
    VoiceEngine::Delete(engine);
  }

  // The sound service is constructed with this clock, so the clock has to be declared first.
  kst::platform::FakeClock clock;
  kst::platform::audio::FakeAudioService sound{clock};
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoECodec* codec = nullptr;
  VoENetwork* network = nullptr;
  VoERTP_RTCP* rtp = nullptr;
};

TEST_F(ChannelRtpEngineTest, InterfacesReachTheChannelAndAnswerErrors) {
  CapturingTransport transport;
  unsigned ssrc = 0;
  // Before Init even a plain getter is refused, and the reason is read through LastError rather
  // than from the return value.
  EXPECT_EQ(rtp->GetLocalSSRC(0, ssrc), -1);
  EXPECT_EQ(base->LastError(), kVoENotInitialized);
  ASSERT_EQ(base->Init(), 0);
  const int channel = base->CreateChannel();
  EXPECT_EQ(rtp->GetLocalSSRC(channel + 5, ssrc), -1);
  EXPECT_EQ(base->LastError(), kVoEChannelNotFound);
  EXPECT_EQ(codec->SetSendCodec(channel, Codec(18)), -1);
  EXPECT_EQ(base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(codec->SetSendCodec(channel, Codec(120)), 0);
  EXPECT_EQ(network->RegisterExternalTransport(channel, transport), 0);
  // A second registration is refused even for the same transport; the channel must be deregistered
  // first.
  EXPECT_EQ(network->RegisterExternalTransport(channel, transport), -1);
  EXPECT_EQ(rtp->SetLocalSSRC(channel, 0xCAFEu), 0);
  EXPECT_EQ(rtp->GetLocalSSRC(channel, ssrc), 0);
  EXPECT_EQ(ssrc, 0xCAFEu);
  EXPECT_EQ(rtp->SetLocalSequenceNumber(channel, 65534), 0);
  std::uint16_t sequence = 0;
  EXPECT_EQ(rtp->GetLocalSequenceNumber(channel, sequence), 0);
  EXPECT_EQ(sequence, 65534);
  const auto packet = RtpPacket(0, 1, 0xBEEF, std::vector<std::uint8_t>(160, 0xFF));
  EXPECT_EQ(network->ReceivedRTPPacket(channel, packet.data(), packet.size()), 0);
  EXPECT_EQ(rtp->GetRemoteSSRC(channel, ssrc), 0);
  EXPECT_EQ(ssrc, 0xBEEFu);
  // Five bytes cannot hold the 12-byte RTP header.
  EXPECT_EQ(network->ReceivedRTPPacket(channel, packet.data(), 5), -1);
  EXPECT_EQ(base->StartSend(channel), 0);
  EXPECT_EQ(base->StopSend(channel), 0);
  // The transport is local to the test body and is gone before the fixture's destructor runs, so
  // it has to be detached here.
  EXPECT_EQ(network->DeRegisterExternalTransport(channel), 0);
  EXPECT_EQ(transport.rtcpSent.load(), 0);  // the first report waits 1 s
  EXPECT_EQ(network->DeRegisterExternalTransport(channel), -1);
}

}  // namespace
}  // namespace webrtc
