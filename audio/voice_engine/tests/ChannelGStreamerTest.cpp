// Our channel's packets, written to a pcap, decoded by GStreamer's depayloaders and decoders.
#include <gtest/gtest.h>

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

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) { out.push_back(v >> 8); out.push_back(v & 0xFF); }
void PutLe32(std::ofstream& out, std::uint32_t v) {
  const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(bytes, 4);
}

// Writes each RTP packet as Ethernet/IPv4/UDP from 127.0.0.1 to 127.0.0.1:5004, 20 ms apart.
class PcapTransport : public Transport {
 public:
  explicit PcapTransport(const std::filesystem::path& path) : out_(path, std::ios::binary) {
    for (std::uint32_t word : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) PutLe32(out_, word);
  }
  int SendPacket(int, const void* data, std::size_t length) override {
    std::vector<std::uint8_t> frame(12, 0);
    Put16(frame, 0x0800);
    const auto ipLength = static_cast<std::uint16_t>(20 + 8 + length);
    const std::uint8_t ip[20] = {0x45, 0, std::uint8_t(ipLength >> 8), std::uint8_t(ipLength), 0, 0, 0x40, 0, 64, 17, 0, 0,
                                 127, 0, 0, 1, 127, 0, 0, 1};
    frame.insert(frame.end(), ip, ip + 20);
    std::uint32_t sum = 0;
    for (int i = 14; i < 34; i += 2) sum += frame[i] << 8 | frame[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    frame[24] = static_cast<std::uint8_t>(~sum >> 8);
    frame[25] = static_cast<std::uint8_t>(~sum);
    Put16(frame, 40000);
    Put16(frame, kRtpPort);
    Put16(frame, static_cast<std::uint16_t>(8 + length));
    Put16(frame, 0);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    frame.insert(frame.end(), bytes, bytes + length);
    PutLe32(out_, 1000 + micros_ / 1000000);
    PutLe32(out_, micros_ % 1000000);
    PutLe32(out_, static_cast<std::uint32_t>(frame.size()));
    PutLe32(out_, static_cast<std::uint32_t>(frame.size()));
    out_.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    micros_ += 20000;
    ++packets;
    return 1;
  }
  int SendRTCPPacket(int, const void*, std::size_t) override { return 1; }
  int packets = 0;

 private:
  std::ofstream out_;
  std::uint64_t micros_ = 0;
};

std::vector<std::int16_t> ReadRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::int16_t> samples;
  std::int16_t sample;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof(sample))) samples.push_back(sample);
  return samples;
}

TEST(ChannelGStreamerTest, GStreamerDecodesWhatTheChannelSends) {
  struct Row { int pltype; const char* caps; const char* depay; const char* decoder; double minCorrelation; };
  // Opus at 32 kbit/s shapes its noise perceptually, so its waveform match is looser.
  const Row rows[] = {
      {0, "clock-rate=8000,encoding-name=PCMU,payload=0", "rtppcmudepay", "mulawdec", 0.95},
      {8, "clock-rate=8000,encoding-name=PCMA,payload=8", "rtppcmadepay", "alawdec", 0.95},
      {9, "clock-rate=8000,encoding-name=G722,payload=9", "rtpg722depay", "avdec_g722", 0.95},
      {120, "clock-rate=48000,encoding-name=OPUS,payload=120", "rtpopusdepay", "opusdec", 0.9},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("voe_gst_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::int16_t> source = SpeechLike(16000 * 10);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.decoder);
    const auto pcap = dir / "channel.pcap";
    const auto raw = dir / "decoded.raw";
    {
      PcapTransport transport(pcap);
      voe::ChannelRtp channel(0);
      ASSERT_TRUE(channel.RegisterTransport(transport));
      CodecInst codec;
      codec.pltype = row.pltype;
      ASSERT_TRUE(channel.SetSendCodec(codec));
      channel.SetSending(true);
      for (std::size_t at = 0; at < source.size(); at += 160) channel.SendAudio(std::span(source).subspan(at, 160));
      ASSERT_EQ(transport.packets, 500);
    }
    const std::string command = "gst-launch-1.0 -q filesrc location=" + pcap.string() +
                                " ! pcapparse dst-port=5004 ! 'application/x-rtp,media=audio," + row.caps + "' ! " +
                                row.depay + " ! " + row.decoder +
                                " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=16000,channels=1"
                                " ! filesink location=" + raw.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto decoded = ReadRaw(raw);
    EXPECT_GE(decoded.size(), source.size() * 9 / 10);
    EXPECT_GE(AlignedCorrelation(source, decoded, 400), row.minCorrelation);
  }
  std::filesystem::remove_all(dir);
}

// The other way: GStreamer's encoders and payloaders write RFC 4571 framed RTP into a file that
// our channel receives and decodes.
TEST(ChannelGStreamerTest, TheChannelDecodesWhatGStreamerSends) {
  struct Row { int pltype; const char* encoder; const char* pay; double minCorrelation; };
  const Row rows[] = {
      {0, "mulawenc", "rtppcmupay", 0.95},
      {8, "alawenc", "rtppcmapay", 0.95},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("voe_gst_in_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::int16_t> source = SpeechLike(16000 * 10);
  const auto sourceFile = dir / "source.raw";
  std::ofstream(sourceFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(source.data()), static_cast<std::streamsize>(source.size() * 2));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoder);
    const auto stream = dir / "stream.rtp";
    const std::string command = "gst-launch-1.0 -q filesrc location=" + sourceFile.string() +
                                " ! rawaudioparse format=pcm pcm-format=s16le sample-rate=16000 num-channels=1"
                                " ! audioconvert ! audioresample ! " + row.encoder + " ! " + row.pay +
                                " ! rtpstreampay ! filesink location=" + stream.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(stream, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    voe::ChannelRtp channel(0);
    std::vector<std::int16_t> decoded;
    for (std::size_t at = 0; at + 2 <= bytes.size();) {
      const std::size_t length = static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
      ASSERT_LE(at + 2 + length, bytes.size());
      const std::span packet(bytes.data() + at + 2, length);
      at += 2 + length;
      ASSERT_TRUE(channel.ReceivedRTPPacket(packet));
      // 16 kHz samples per packet: two per byte for G.711 and G.722, 20 ms for Opus.
      const std::size_t samples = row.pltype == 120 ? 320 : (length - 12) * 2;
      const std::size_t start = decoded.size();
      decoded.resize(start + samples);
      channel.GetPlayoutAudio(std::span(decoded).subspan(start));
    }
    CodecInst received;
    ASSERT_TRUE(channel.GetRecCodec(received));
    EXPECT_EQ(received.pltype, row.pltype);
    EXPECT_EQ(channel.ReceiveCounts().dropped, 0u);
    EXPECT_GE(decoded.size(), source.size() * 9 / 10);
    EXPECT_GE(AlignedCorrelation(source, decoded, 400), row.minCorrelation);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace webrtc
