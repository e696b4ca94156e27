// Packet captures: what the writer records is what capture tools and our reader read back;
// the replay hands recorded packets over at their recorded pace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pjmedia/pcap_capture_reader.h"
#include "pjmedia/pcap_capture_writer.h"
#include "pjmedia/pcap_replay.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLocal = 0x7F000001, kRemote = 0x0A000002;  // 127.0.0.1, 10.0.0.2
constexpr std::uint64_t kStartMicros = 1'700'000'000'123'000;       // UTC

std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

std::vector<std::uint8_t> rtp(std::uint16_t seq, std::size_t size) {
  std::vector<std::uint8_t> p(size, std::uint8_t(seq));
  p[0] = 0x80;
  p[1] = 96;
  p[2] = std::uint8_t(seq >> 8);
  p[3] = std::uint8_t(seq);
  for (int i = 4; i < 12; ++i) p[i] = std::uint8_t(i);
  return p;
}

std::vector<std::uint8_t> bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void save(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class PCapCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("pcap_capture_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Packets of the given sizes, one every 20 ms of the injected clock, sent and received in turn.
  fs::path capture(const std::vector<std::size_t>& sizes) {
    const fs::path path = dir / "media.pcap";
    std::uint64_t now = kStartMicros;
    auto writer = KS::PCapWriter::open(path.string(), [&] { return now; });
    EXPECT_NE(writer, nullptr);
    std::uint16_t seq = 100;
    for (std::size_t size : sizes) {
      const auto packet = rtp(seq++, size);
      if (seq % 2) {
        EXPECT_EQ(writer->write(packet.data(), packet.size(), kLocal, kRemote, 5004, 6004), 0);
      } else {
        EXPECT_EQ(writer->write(packet.data(), packet.size(), kRemote, kLocal, 6004, 5004), 0);
      }
      now += 20'000;
    }
    EXPECT_EQ(writer->write(nullptr, 10, kLocal, kRemote, 1, 2), -1);
    return path;
  }

  fs::path dir;
};

TEST_F(PCapCaptureTest, ToolsReadTheCaptureAsWritten) {
  const fs::path path = capture({200, 1500, 60});
  // A 1500-byte packet: a 16-byte record header, 42 bytes of headers and the packet.
  EXPECT_EQ(fs::file_size(path), 24u + (16 + 42) * 3 + 200 + 1500 + 60);
  const auto bytes = bytesOf(path);
  const std::size_t second = 24 + 16 + 42 + 200;
  std::uint32_t lengths[2];
  std::memcpy(lengths, &bytes[second + 8], 8);
  EXPECT_EQ(lengths[0], 1542u);
  EXPECT_EQ(lengths[1], 1542u);

  const std::string info = run("capinfos -E -l " + path.string() + " 2>/dev/null");
  EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
  EXPECT_NE(info.find("1048576"), std::string::npos) << info;

  const std::string fields =
      run("tshark -r " + path.string() +
          " -o ip.check_checksum:TRUE -T fields -E separator=, -e frame.time_epoch -e ip.src -e ip.dst"
          " -e udp.srcport -e udp.dstport -e udp.length -e ip.checksum.status -e frame.len 2>/dev/null");
  EXPECT_EQ(fields,
            "1700000000.123000000,10.0.0.2,127.0.0.1,5004,6004,208,1,242\n"
            "1700000000.143000000,127.0.0.1,10.0.0.2,6004,5004,1508,1,1542\n"
            "1700000000.163000000,10.0.0.2,127.0.0.1,5004,6004,68,1,102\n")
      << "checksum status 1 is good";
  // Decoded as RTP, the sequence numbers are the packets'.
  EXPECT_EQ(run("tshark -r " + path.string() + " -d udp.port==6004,rtp -d udp.port==5004,rtp -T fields -e rtp.seq 2>/dev/null"), "100\n101\n102\n");
}

// The same capture as written, in the other byte order, and cut to raw IPv4.
TEST_F(PCapCaptureTest, ReaderReadsEveryLayoutOfTheSamePackets) {
  const fs::path written = capture({200, 1500, 60});
  const fs::path raw = dir / "raw.pcap";
  run("editcap -F pcap -C 14 -T rawip " + written.string() + " " + raw.string());
  // Big-endian headers: every header field swapped.
  auto swapped = bytesOf(written);
  auto swap32 = [&](std::size_t at) { std::reverse(swapped.begin() + at, swapped.begin() + at + 4); };
  auto swap16 = [&](std::size_t at) { std::swap(swapped[at], swapped[at + 1]); };
  swap32(0), swap16(4), swap16(6), swap32(8), swap32(12), swap32(16), swap32(20);
  for (std::size_t at = 24; at < swapped.size();) {
    std::uint32_t captured;
    std::memcpy(&captured, &swapped[at + 8], 4);
    for (int i = 0; i < 4; ++i) swap32(at + 4 * i);
    at += 16 + captured;
  }
  const fs::path big = dir / "big.pcap";
  save(big, swapped);

  for (const fs::path& path : {written, raw, big}) {
    SCOPED_TRACE(path.filename());
    KS::PCapReader reader(path.string());
    ASSERT_EQ(reader.open(), 0);
    std::vector<std::pair<std::size_t, std::int64_t>> seen;
    for (std::uint16_t seq = 100; seq < 103; ++seq) {
      ASSERT_EQ(reader.readPacket(), 0);
      const auto expected = rtp(seq, reader.length());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reader.payload()));
      seen.emplace_back(reader.length(), reader.relativeMs());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::int64_t>>{{200, 0}, {1500, 20}, {60, 40}}));
    EXPECT_EQ(reader.readPacket(), KS::PCapReader::kEndOfFile);
    // Open starts over.
    ASSERT_EQ(reader.open(), 0);
    ASSERT_EQ(reader.readPacket(), 0);
    EXPECT_EQ(reader.length(), 200u);
  }
}

TEST_F(PCapCaptureTest, DamagedCapturesAreErrorsNeverShiftedPayloads) {
  const auto good = bytesOf(capture({200, 60}));
  const std::size_t first = 24;  // the first record header
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    int open;
    int read;  // of the first packet
  };
  auto setLe32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
  const std::vector<Case> cases = {
      {"bad magic", [](auto& b) { b[0] ^= 0xFF; }, -1, -1},
      {"other link type", [&](auto& b) { setLe32(b, 20, 105); }, -1, -1},
      {"short global header", [](auto& b) { b.resize(20); }, -1, -1},
      {"record cut short", [&](auto& b) { b.resize(first + 16 + 42 + 100); }, 0, KS::PCapReader::kEndOfFile},
      {"record header cut short", [&](auto& b) { b.resize(first + 10); }, 0, KS::PCapReader::kEndOfFile},
      {"captured shorter than its headers", [&](auto& b) { setLe32(b, first + 8, 41); }, 0, -1},
      {"captured length huge", [&](auto& b) { setLe32(b, first + 8, 0xFFFFFFF0); }, 0, -1},
      {"payload over 2048", [&](auto& b) { setLe32(b, first + 8, 42 + 2049); }, 0, -1},
      {"IPv4 options", [&](auto& b) { b[first + 16 + 14] = 0x46; }, 0, -1},
      {"not IPv4", [&](auto& b) { b[first + 16 + 14] = 0x65; }, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.damage(bytes);
    const fs::path path = dir / "damaged.pcap";
    save(path, bytes);
    KS::PCapReader reader(path.string());
    EXPECT_EQ(reader.open(), c.open);
    EXPECT_EQ(reader.readPacket(), c.read);
  }
  KS::PCapReader missing((dir / "none.pcap").string());
  EXPECT_EQ(missing.open(), -1);
  EXPECT_EQ(KS::PCapWriter::open((dir / "no" / "such" / "dir.pcap").string()), nullptr);
}

TEST_F(PCapCaptureTest, ReplayDeliversAtTheRecordedOffsetsAndStartsOver) {
  const fs::path path = capture({100, 101, 102});  // at 0, 20 and 40 ms
  KS::PCapReader reader(path.string());
  KS::PCapReplay replay(reader, reader.open() == 0);
  std::vector<std::size_t> got;
  auto deliver = [&](const std::uint8_t*, std::size_t length) { got.push_back(length); };
  struct Step {
    std::int64_t now;
    std::vector<std::size_t> delivered;
  };
  const std::vector<Step> steps = {
      {1000, {100}}, {1019, {}}, {1020, {101}},
      {1055, {102, 100}},  // the end: the file starts over on a new base at this arrival
      {1074, {}},          {1075, {101}}, {1200, {102, 100}}, {1219, {}}, {1220, {101}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    got.clear();
    EXPECT_EQ(replay.onNetworkPacket(step.now, deliver), 0);
    EXPECT_EQ(got, step.delivered);
  }
}

TEST_F(PCapCaptureTest, ReplayOfAnUnreadableFileDeliversNothingAndEndsOnDamage) {
  const auto good = bytesOf(capture({100, 101}));
  auto bad = good;
  bad[0] = 0;
  const fs::path badPath = dir / "bad.pcap";
  save(badPath, bad);
  KS::PCapReader badReader(badPath.string());
  KS::PCapReplay inert(badReader, badReader.open() == 0);
  int calls = 0;
  auto count = [&](const std::uint8_t*, std::size_t) { ++calls; };
  EXPECT_EQ(inert.onNetworkPacket(0, count), -1);
  EXPECT_EQ(calls, 0);

  // Cut inside the second record: its pass ends with the short read, the next starts over.
  auto cut = good;
  cut.resize(24 + 16 + 42 + 100 + 16 + 20);
  const fs::path cutPath = dir / "cut.pcap";
  save(cutPath, cut);
  KS::PCapReader cutReader(cutPath.string());
  KS::PCapReplay replay(cutReader, cutReader.open() == 0);
  EXPECT_EQ(replay.onNetworkPacket(0, count), KS::PCapReader::kEndOfFile);
  EXPECT_EQ(calls, 2);  // the first packet, then once more after starting over
}

// Audio, video and content streams send and receive at once into one file.
TEST_F(PCapCaptureTest, RecordsFromManyThreadsStayWhole) {
  const fs::path path = dir / "threads.pcap";
  auto writer = KS::PCapWriter::open(path.string());
  ASSERT_NE(writer, nullptr);
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto packet = rtp(std::uint16_t(i), std::size_t(60 + t * 200 + i % 7));
        writer->write(packet.data(), packet.size(), kLocal, kRemote, std::uint16_t(5000 + t), 6000);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer.reset();
  KS::PCapReader reader(path.string());
  ASSERT_EQ(reader.open(), 0);
  int records = 0;
  while (reader.readPacket() == 0) {
    const std::size_t t = (reader.length() - 60) / 200;
    const auto expected = rtp(reader.payload()[3] | reader.payload()[2] << 8, reader.length());
    ASSERT_LT(t, std::size_t(kThreads));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), reader.payload())) << "record " << records;
    ++records;
  }
  EXPECT_EQ(records, kThreads * kEach);
  EXPECT_EQ(run("tshark -r " + path.string() + " -T fields -e frame.number 2>/dev/null | wc -l"),
            std::to_string(kThreads * kEach) + "\n");
}

}  // namespace
