// Our channel's packets, written to a pcap, decoded by GStreamer's depayloaders and decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/audio_coding/tests/SpeechSignal.h"
#include "audio/voice_engine/channel_rtp.h"

namespace webrtc {
namespace {

constexpr std::uint16_t kRtpPort = 5004;  // only a field in the file; nothing listens

// Most significant byte first, the network order of the Ethernet, IP and UDP fields.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) { out.push_back(v >> 8); out.push_back(v & 0xFF); }
// Least significant byte first on every host, the order this file's pcap headers use; the packets
// inside keep network order.
void PutLe32(std::ofstream& out, std::uint32_t v) {
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(bytes, 4);
}

// Writes each RTP packet as Ethernet/IPv4/UDP from 127.0.0.1:40000 to 127.0.0.1:5004, 20 ms
// apart, and each RTCP packet from port 40001 to 5005 (or from the ports given).
class PcapTransport : public Transport {
 public:
  explicit PcapTransport(const std::filesystem::path& path, std::uint16_t from = 40000, std::uint16_t to = kRtpPort)
      : out_(path, std::ios::binary), from_(from), to_(to) {
    // The pcap file header: the magic number for microsecond stamps, the version, two zero words,
    // the largest packet length and link type 1, Ethernet. The version word holds two 16-bit
    // numbers, so in little-endian order 0x00040002 reads as 2, then 4.
    for (std::uint32_t word : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) PutLe32(out_, word);
  }
  // The clock moves on after the write, so the first packet is stamped 0 and 50 packets cover one
  // second. The answer 1 makes the channel count the packet as sent.
  int SendPacket(int, const void* data, std::size_t length) override {
    Write(from_, to_, data, length);
    micros_ += 20000;
    ++packets;
    return 1;
  }
  // Stamped with the current time without advancing it, so reports do not disturb the 20 ms
  // spacing of the RTP packets.
  int SendRTCPPacket(int, const void* data, std::size_t length) override {
    Write(static_cast<std::uint16_t>(from_ + 1), static_cast<std::uint16_t>(to_ + 1), data, length);
    return 1;
  }
  // Sets the stamp of the next record, counted from the capture's start.
  void SetMicros(std::uint64_t micros) { micros_ = micros; }

 private:
  // Builds the whole frame in memory, because the record header in front of it needs its length.
  // The 12 zero bytes stand in for the two MAC addresses, and 0x0800 marks the payload as IPv4.
  void Write(std::uint16_t from, std::uint16_t to, const void* data, std::size_t length) {
    std::vector<std::uint8_t> frame(12, 0);
    Put16(frame, 0x0800);
    // The IP length covers both headers: a 172-byte RTP packet gives 200 here and 180 in the UDP
    // header.
    const auto ipLength = static_cast<std::uint16_t>(20 + 8 + length);
    const std::uint8_t ip[20] = {0x45, 0, std::uint8_t(ipLength >> 8), std::uint8_t(ipLength), 0, 0, 0x40, 0, 64, 17, 0, 0,
                                 127, 0, 0, 1, 127, 0, 0, 1};
    frame.insert(frame.end(), ip, ip + 20);
    // The IPv4 header checksum: the ten 16-bit words from offset 14 are added while the checksum
    // field is still zero, carries are folded back into the low 16 bits, and the complement goes
    // into bytes 24 and 25, which are bytes 10 and 11 of the IP header.
    std::uint32_t sum = 0;
    for (int i = 14; i < 34; i += 2) sum += frame[i] << 8 | frame[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    frame[24] = static_cast<std::uint8_t>(~sum >> 8);
    frame[25] = static_cast<std::uint8_t>(~sum);
    Put16(frame, from);
    Put16(frame, to);
    Put16(frame, static_cast<std::uint16_t>(8 + length));
    // A UDP checksum of 0 means none was computed, which IPv4 allows.
    Put16(frame, 0);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    frame.insert(frame.end(), bytes, bytes + length);
    // The record header: seconds, microseconds, then the captured and the original length, equal
    // because nothing is cut off.
    PutLe32(out_, 1000 + micros_ / 1000000);
    PutLe32(out_, micros_ % 1000000);
    PutLe32(out_, static_cast<std::uint32_t>(frame.size()));
    PutLe32(out_, static_cast<std::uint32_t>(frame.size()));
    out_.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }

 public:
  int packets = 0;

 private:
  std::ofstream out_;
  std::uint16_t from_, to_;
  std::uint64_t micros_ = 0;
};

// A missing file gives an empty vector, which then fails the callers' size check; an odd last byte
// is dropped. Samples are read in host order, so the S16LE data needs a little-endian host.
std::vector<std::int16_t> ReadRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::int16_t> samples;
  std::int16_t sample;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof(sample))) samples.push_back(sample);
  return samples;
}

TEST(ChannelGStreamerTest, GStreamerDecodesWhatTheChannelSends) {
  struct Row { int pltype; const char* caps; const char* depay; const char* decoder; };
  const Row rows[] = {
      {0, "clock-rate=8000,encoding-name=PCMU,payload=0", "rtppcmudepay", "mulawdec"},
      {8, "clock-rate=8000,encoding-name=PCMA,payload=8", "rtppcmadepay", "alawdec"},
      {9, "clock-rate=8000,encoding-name=G722,payload=9", "rtpg722depay", "avdec_g722"},
      {120, "clock-rate=48000,encoding-name=OPUS,payload=120", "rtpopusdepay", "opusdec"},
  };
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("voe_gst_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::int16_t> source = SpeechLike(16000 * 10);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.decoder);
    const auto pcap = dir / "channel.pcap";
    const auto raw = dir / "decoded.raw";
    {
      // The inner scope matters: destroying the transport flushes and closes the capture before
      // gst-launch reads it. The channel is declared later and so is destroyed first, while its
      // transport still exists.
      PcapTransport transport(pcap);
      voe::ChannelRtp channel(0);
      ASSERT_TRUE(channel.RegisterTransport(transport));
      CodecInst codec;
      codec.pltype = row.pltype;
      ASSERT_TRUE(channel.SetSendCodec(codec));
      channel.SetSending(true);
      // Blocks of 160 samples are 10 ms at 16 kHz. The 160000 samples make 1000 calls, and with
      // two blocks to a 20 ms packet that is 500 packets.
      for (std::size_t at = 0; at < source.size(); at += 160) channel.SendAudio(std::span(source).subspan(at, 160));
      ASSERT_EQ(transport.packets, 500);
    }
    // A capture does not say what its RTP carries, so the caps name the clock rate, encoding and
    // payload type for the depayloader. The port filter keeps out RTCP, which goes to 5005.
    const std::string command = "gst-launch-1.0 -q filesrc location=" + pcap.string() +
                                " ! pcapparse dst-port=5004 ! 'application/x-rtp,media=audio," + row.caps + "' ! " +
                                row.depay + " ! " + row.decoder +
                                " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1"
                                " ! filesink location=" + raw.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto decoded = ReadRaw(raw);
    // At least 144000 of the 160000 samples must arrive, which leaves room for what codecs and
    // resamplers hold back at the ends. The codecs are lossy, so the signals are compared by
    // correlation, not sample by sample.
    EXPECT_GE(decoded.size(), source.size() * 9 / 10);
    EXPECT_GE(AlignedCorrelation(source, decoded, 400), 0.95);
  }
  std::filesystem::remove_all(dir);
}

// The other way: GStreamer's encoders and payloaders write RTP packets into files that our
// channel receives and decodes.
TEST(ChannelGStreamerTest, TheChannelDecodesWhatGStreamerSends) {
  struct Row { int pltype; const char* encoder; const char* pay; };
  const Row rows[] = {
      {0, "mulawenc", "rtppcmupay"},
      {8, "alawenc", "rtppcmapay"},
      {9, "avenc_g722", "rtpg722pay"},
      {120, "opusenc", "rtpopuspay pt=120"},  // its own default, 96, is our telephone-event
  };
  const auto dir = std::filesystem::temp_directory_path() / ("voe_gst_in_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::int16_t> source = SpeechLike(16000 * 10);
  const auto sourceFile = dir / "source.raw";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first pipeline opens it.
  std::ofstream(sourceFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(source.size() * 2));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoder);
    // One file per packet: filesink behind rtpstreampay loses the framing of a long stream.
    const auto packets = dir / "packets";
    // Emptied for each codec, or packets left by a longer earlier run would be read as part of
    // this one.
    std::filesystem::remove_all(packets);
    std::filesystem::create_directories(packets);
    const std::string command = "gst-launch-1.0 -q filesrc location=" + sourceFile.string() +
                                " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=16000 num-channels=1"
                                " ! audioconvert ! audioresample ! " + row.encoder + " ! " + row.pay +
                                " ! multifilesink location=" + (packets / "%05d.rtp").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(packets), {});
    // A directory is listed in no particular order. The zero-padded numbers make the order of
    // names the order of sending.
    std::sort(files.begin(), files.end());
    voe::ChannelRtp channel(0);
    std::vector<std::int16_t> decoded;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<std::uint8_t> packet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The 12 is the fixed RTP header, which holds as long as packets carry no CSRC list or
      // extension. A 172-byte G.711 packet has 160 payload bytes and so yields 320 samples, 20 ms.
      const std::size_t length = packet.size();
      ASSERT_TRUE(channel.ReceivedRTPPacket(packet)) << file;
      // 16 kHz samples per packet: two per byte for G.711 and G.722, 20 ms for Opus.
      const std::size_t samples = row.pltype == 120 ? 320 : (length - 12) * 2;
      // Each packet is followed by a pull of just the audio it carries, so playout keeps pace with
      // arrival without a real clock.
      const std::size_t start = decoded.size();
      decoded.resize(start + samples);
      channel.GetPlayoutAudio(std::span(decoded).subspan(start));
    }
    CodecInst received;
    ASSERT_TRUE(channel.GetRecCodec(received));
    EXPECT_EQ(received.pltype, row.pltype);
    EXPECT_EQ(channel.ReceiveCounts().dropped, 0u);
    EXPECT_GE(decoded.size(), source.size() * 9 / 10);
    EXPECT_GE(AlignedCorrelation(source, decoded, 400), 0.95);
  }
  std::filesystem::remove_all(dir);
}

// Time moves only when the test sets it, and both channels read the same clock, so the report
// times can be computed exactly. The clock is a plain function without arguments, hence the
// variable outside it.
std::int64_t scriptedNowUs = 0;
std::int64_t ScriptedClockUs() { return scriptedNowUs; }

// What tshark reads in a capture's RTCP, one line per packet, fields split by '|'.
std::vector<std::vector<std::string>> TsharkRtcp(const std::filesystem::path& pcap, const std::string& fields) {
  // The -d option has port 5005 read as RTCP, which tshark could not tell from the port alone. A
  // field that occurs several times in a packet is joined with commas, as in "200,202".
  const std::string command = "tshark -r " + pcap.string() + " -d udp.port==5005,rtcp -Y rtcp -T fields -E separator='|'"
                              " -E aggregator=, " + fields + " 2>/dev/null";
  std::vector<std::vector<std::string>> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  // No lines at all, which the callers' count of one packet turns into a failure.
  if (pipe == nullptr) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> values;
    // Empty fields keep their place: "a||b" gives three values. For the last field find answers
    // npos, and substr cuts the oversized count at the end of the line.
    for (std::size_t at = 0;;) {
      const std::size_t bar = line.find('|', at);
      values.push_back(line.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    lines.push_back(values);
  }
  ::pclose(pipe);
  return lines;
}

// Passes what it writes to the peer channel as well.
class ForwardingPcap final : public PcapTransport {
 public:
  // Holds a reference, so the peer must outlive this transport.
  ForwardingPcap(const std::filesystem::path& path, std::uint16_t from, voe::ChannelRtp& peer)
      : PcapTransport(path, from), peer_(peer) {}
  // The peer gets the packet inside the sender's own call, so it arrives at the scripted time of
  // sending.
  int SendPacket(int channel, const void* data, std::size_t length) override {
    peer_.ReceivedRTPPacket(std::span(static_cast<const std::uint8_t*>(data), length));
    return PcapTransport::SendPacket(channel, data, length);
  }
  int SendRTCPPacket(int channel, const void* data, std::size_t length) override {
    // Copied, because the bytes are the sender's and the test delivers them after this call has
    // returned.
    held.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    return PcapTransport::SendRTCPPacket(channel, data, length);
  }
  std::vector<std::uint8_t> held;  // the last report, delivered when the test says

 private:
  voe::ChannelRtp& peer_;
};

// One second of PCMU from alice to bob; alice's SR with SDES, then bob's RR 100 ms after the SR
// reached him, both as a peer's analyser reads them off the wire.
TEST(ChannelGStreamerTest, TsharkReadsOurSenderAndReceiverReports) {
  const auto dir = std::filesystem::temp_directory_path() / ("voe_rtcp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  voe::ChannelRtp alice(0, ScriptedClockUs), bob(1, ScriptedClockUs);
  // Microseconds since 1970, with an uneven part below the second so that the NTP fraction is
  // tested too.
  const std::int64_t srAtUs = 1'700'000'000'123'456;
  {
    ForwardingPcap toBob(dir / "alice.pcap", 40000, bob), toAlice(dir / "bob.pcap", 41000, alice);
    ASSERT_TRUE(alice.RegisterTransport(toBob));
    ASSERT_TRUE(bob.RegisterTransport(toAlice));
    alice.SetLocalSSRC(0xA11CE);
    bob.SetLocalSSRC(0xB0B);
    CodecInst pcmu;
    pcmu.pltype = 0;
    ASSERT_TRUE(alice.SetSendCodec(pcmu));
    alice.SetSending(true);
    scriptedNowUs = srAtUs - 1'000'000;
    // First calls, one second before the report. The single RTCP packet expected in each capture
    // means that these must send nothing.
    alice.ProcessRtcp(0);
    bob.ProcessRtcp(0);
    const std::vector<std::int16_t> source = SpeechLike(16000);
    // 50 steps of 320 samples, 20 ms each, bring the clock from one second before srAtUs exactly
    // to srAtUs.
    for (std::size_t at = 0; at < source.size(); at += 320) {
      scriptedNowUs += 20'000;
      alice.SendAudio(std::span(source).subspan(at, 320));
    }
    scriptedNowUs = srAtUs;
    toBob.SetMicros(1'000'000);
    alice.ProcessRtcp(1000);
    ASSERT_FALSE(toBob.held.empty());
    // Bob receives the report at the very time it was sent, so the delay he reports starts from
    // srAtUs.
    ASSERT_TRUE(bob.ReceivedRTCPPacket(toBob.held));
    scriptedNowUs = srAtUs + 100'000;
    toAlice.SetMicros(1'100'000);
    bob.ProcessRtcp(1100);
    ASSERT_FALSE(toAlice.held.empty());
    // Both channels outlive this block but the transports do not, so they are deregistered first.
    // The block's end also closes the captures for tshark.
    alice.DeRegisterTransport();
    bob.DeRegisterTransport();
  }
  const auto sr = TsharkRtcp(dir / "alice.pcap", "-e rtcp.pt -e rtcp.senderssrc -e rtcp.sender.packetcount -e rtcp.sdes.text");
  ASSERT_EQ(sr.size(), 1u);
  ASSERT_EQ(sr[0].size(), 4u);
  // One compound packet: a sender report (200) followed by the source description (202).
  EXPECT_EQ(sr[0][0], "200,202");
  // Base 0 accepts the number in hexadecimal with 0x or in decimal, whichever tshark prints.
  EXPECT_EQ(std::stoul(sr[0][1], nullptr, 0), 0xA11CEu);
  EXPECT_EQ(sr[0][2], "50");
  EXPECT_FALSE(sr[0][3].empty());  // the CNAME
  const auto rr = TsharkRtcp(dir / "bob.pcap",
                             "-e rtcp.pt -e rtcp.senderssrc -e rtcp.ssrc.identifier -e rtcp.ssrc.cum_nr"
                             " -e rtcp.ssrc.lsr -e rtcp.ssrc.dlsr");
  ASSERT_EQ(rr.size(), 1u);
  ASSERT_EQ(rr[0].size(), 6u);
  // Bob has sent no RTP, so his is a receiver report (201).
  EXPECT_EQ(rr[0][0], "201,202");
  EXPECT_EQ(std::stoul(rr[0][1], nullptr, 0), 0xB0Bu);
  EXPECT_EQ(std::stoul(rr[0][2], nullptr, 0), 0xA11CEu);
  EXPECT_EQ(rr[0][3], "0");
  // LSR: the middle 32 bits of the SR's NTP time; DLSR: 100 ms in 1/65536 s.
  const std::uint64_t seconds = static_cast<std::uint64_t>(srAtUs / 1'000'000) + 2208988800u;
  // The part below the second in units of 1/2^32 s: 123456 microseconds become 530239482. It is
  // widened to 64 bits before the shift, which would overflow 32.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(srAtUs % 1'000'000) << 32) / 1'000'000;
  // The low 16 bits of the seconds and the high 16 of the fraction: 3908988800 s leaves 0x6F80 and
  // the fraction 0x1F9A, so the LSR is 0x6F801F9A.
  const auto lsr = static_cast<std::uint32_t>((seconds & 0xFFFF) << 16 | fraction >> 16);
  EXPECT_EQ(std::stoul(rr[0][4], nullptr, 0), lsr);
  // A tenth of 65536 is 6553.6, but the field is an integer, so 6553 and 6554 both pass.
  EXPECT_NEAR(static_cast<double>(std::stoul(rr[0][5], nullptr, 0)), 6553.6, 1.0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webrtc
