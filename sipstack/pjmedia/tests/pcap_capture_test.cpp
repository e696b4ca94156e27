// Packet captures: what the writer records is what capture tools and our reader read back;
// the replay hands recorded packets over at their recorded pace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <vector>

#include "pjmedia/pcap_capture_reader.h"
#include "pjmedia/pcap_capture_writer.h"
#include "pjmedia/endpoint.h"
#include "pjmedia/pcap_replay.h"
#include "pjmedia/transport_pcap.h"
#include "pjmedia/transport_send_time.h"
#include "pjmedia/transport_udp.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLocal = 0x7F000001, kRemote = 0x0A000002;  // 127.0.0.1, 10.0.0.2
// The 123 ms beyond the full second give the records a fraction that is not zero, so a lost or
// misplaced microsecond field shows.
constexpr std::uint64_t kStartMicros = 1'700'000'000'123'000;       // UTC

// Returns what the command prints on standard output. The exit status is not looked at, and a
// failed popen gives an empty string, so an absent tool shows up as a mismatch in the caller's
// comparison.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// Builds a version 2 RTP packet with payload type 96 and fixed timestamp and SSRC bytes. The rest
// is filled with the low byte of the sequence number, so a test can rebuild the expected packet
// from number and size alone. The size must be at least 12, the length of the header.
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
// The stream is a temporary, closed at the end of the statement, so the file is complete when the
// function returns.
void save(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class PCapCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of parallel runs apart, as TearDown deletes
    // the whole tree.
    dir = fs::temp_directory_path() / ("pcap_capture_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Packets of the given sizes, one every 20 ms of the injected clock, sent and received in turn.
  fs::path capture(const std::vector<std::size_t>& sizes) {
    const fs::path path = dir / "media.pcap";
    std::uint64_t now = kStartMicros;
    // The clock lambda reads now by reference, so each step of now in the loop sets the time of
    // the next record. The variable is declared before the writer and so outlives it.
    auto writer = KS::PCapWriter::open(path.string(), [&] { return now; });
    EXPECT_NE(writer, nullptr);
    std::uint16_t seq = 100;
    for (std::size_t size : sizes) {
      const auto packet = rtp(seq++, size);
      // seq has already moved on at this point: packet 100 takes the first branch, 101 the second.
      if (seq % 2) {
        EXPECT_EQ(writer->write(packet.data(), packet.size(), kLocal, kRemote, 5004, 6004), 0);
      } else {
        EXPECT_EQ(writer->write(packet.data(), packet.size(), kRemote, kLocal, 6004, 5004), 0);
      }
      now += 20'000;
    }
    // A null packet is refused and leaves nothing in the file; the exact file size checked in the
    // first test depends on that.
    EXPECT_EQ(writer->write(nullptr, 10, kLocal, kRemote, 1, 2), -1);
    return path;
  }

  fs::path dir;
};

// The 24 bytes are the global header. The 42 bytes in each record are 14 of Ethernet, 20 of IPv4
// and 8 of UDP, so three packets of 1760 bytes in all give a file of 1958 bytes.
TEST_F(PCapCaptureTest, ToolsReadTheCaptureAsWritten) {
  const fs::path path = capture({200, 1500, 60});
  // A 1500-byte packet: a 16-byte record header, 42 bytes of headers and the packet.
  EXPECT_EQ(fs::file_size(path), 24u + (16 + 42) * 3 + 200 + 1500 + 60);
  const auto bytes = bytesOf(path);
  // The second record starts at byte 282. Eight bytes into its header, after the two time fields,
  // come the captured and the original length; both are 1500 + 42, so the large packet was not
  // cut.
  const std::size_t second = 24 + 16 + 42 + 200;
  std::uint32_t lengths[2];
  std::memcpy(lengths, &bytes[second + 8], 8);
  EXPECT_EQ(lengths[0], 1542u);
  EXPECT_EQ(lengths[1], 1542u);

  // capinfos reports the link type with -E and the snapshot length with -l.
  const std::string info = run("capinfos -E -l " + path.string() + " 2>/dev/null");
  EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
  EXPECT_NE(info.find("1048576"), std::string::npos) << info;

  // tshark does not verify IPv4 checksums unless told to, hence the -o option. The UDP length
  // includes its 8-byte header, so 200 bytes of packet read as 208, and the frame length adds all
  // 42 header bytes, 242.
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
  // Cutting 14 bytes off the front of each packet removes the Ethernet header, and the new link
  // type says that the records now begin with IPv4.
  run("editcap -F pcap -C 14 -T rawip " + written.string() + " " + raw.string());
  // Big-endian headers: every header field swapped.
  auto swapped = bytesOf(written);
  auto swap32 = [&](std::size_t at) { std::reverse(swapped.begin() + at, swapped.begin() + at + 4); };
  auto swap16 = [&](std::size_t at) { std::swap(swapped[at], swapped[at + 1]); };
  // The global header in order: a 32-bit magic, two 16-bit version numbers, then four 32-bit
  // fields, of which the last is the link type.
  swap32(0), swap16(4), swap16(6), swap32(8), swap32(12), swap32(16), swap32(20);
  // The captured length is read before its bytes are swapped, because the step to the next record
  // needs it in host order. Only the four header fields are reversed; the packet bytes are in
  // network order in either layout and stay as they are.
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
    // Collects length and time of each record. Times count from the first record, so they come out
    // as 0, 20 and 40 ms for any of the three files.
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

// Some damage makes open fail, and then readPacket answers -1 too. Other damage is found only at
// the record: a file that stops early reads as its end, while a header that cannot be right is an
// error.
TEST_F(PCapCaptureTest, DamagedCapturesAreErrorsNeverShiftedPayloads) {
  const auto good = bytesOf(capture({200, 60}));
  const std::size_t first = 24;  // the first record header
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    int open;
    int read;  // of the first packet
  };
  // Overwrites one header field in place, in host byte order, and leaves the size of the file
  // alone.
  auto setLe32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
  // Byte 20 of the file is the link type, and eight bytes into a record header lies the captured
  // length. 41 is one byte too short for the 42 bytes of headers, and 42 + 2049 is one byte over
  // the payload limit. The byte 14 past the record header opens the IPv4 header: 0x46 claims six
  // words and so options, 0x65 claims version 6.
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
    // Each case starts from an undamaged copy, so the faults do not add up.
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
  // The three lengths differ, so a length is enough to tell which packet was delivered.
  const fs::path path = capture({100, 101, 102});  // at 0, 20 and 40 ms
  KS::PCapReader reader(path.string());
  ASSERT_EQ(reader.open(), 0);
  KS::PCapReplay replay(reader);
  std::vector<std::size_t> got;
  auto deliver = [&](const std::uint8_t*, std::size_t length) { got.push_back(length); };
  struct Step {
    std::int64_t now;
    std::vector<std::size_t> delivered;
  };
  // The first arrival sets the base: with 1000, the packets are due at 1000, 1020 and 1040. At
  // 1055 the last one goes out late, the file starts over with base 1055 and its first packet is
  // due at once. The second is then due at 1075, not at 1074. At 1200 the same happens again,
  // which makes 1220 the next due time.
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
  EXPECT_EQ(badReader.open(), -1);
  // Open has failed on this reader, so each arrival is answered with -1 and nothing is handed
  // over.
  KS::PCapReplay inert(badReader);
  int calls = 0;
  auto count = [&](const std::uint8_t*, std::size_t) { ++calls; };
  EXPECT_EQ(inert.onNetworkPacket(0, count), -1);
  EXPECT_EQ(calls, 0);

  // Cut inside the second record: its pass ends with the short read, the next starts over.
  auto cut = good;
  // The cut keeps the first record whole, then the header of the second and 20 bytes of its data.
  cut.resize(24 + 16 + 42 + 100 + 16 + 20);
  const fs::path cutPath = dir / "cut.pcap";
  save(cutPath, cut);
  KS::PCapReader cutReader(cutPath.string());
  ASSERT_EQ(cutReader.open(), 0);
  KS::PCapReplay replay(cutReader);
  // Only one packet can be read, and it is due immediately on each new base, so two passes run
  // into the end within this one call. The call then returns the end of file and does not start a
  // third pass.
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
        // The size carries the thread number: i % 7 stays below the step of 200, so (size - 60) /
        // 200 gives t back. For t = 2 and i = 10 the size is 463, and 403 / 200 is 2.
        const auto packet = rtp(std::uint16_t(i), std::size_t(60 + t * 200 + i % 7));
        writer->write(packet.data(), packet.size(), kLocal, kRemote, std::uint16_t(5000 + t), 6000);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The writer is released before the file is read, so that all records have reached it.
  writer.reset();
  KS::PCapReader reader(path.string());
  ASSERT_EQ(reader.open(), 0);
  int records = 0;
  while (reader.readPacket() == 0) {
    const std::size_t t = (reader.length() - 60) / 200;
    // The sequence number is taken from the packet itself and the whole packet rebuilt from it, so
    // bytes mixed in from another thread's record would break the comparison.
    const auto expected = rtp(reader.payload()[3] | reader.payload()[2] << 8, reader.length());
    ASSERT_LT(t, std::size_t(kThreads));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), reader.payload())) << "record " << records;
    ++records;
  }
  EXPECT_EQ(records, kThreads * kEach);
  EXPECT_EQ(run("tshark -r " + path.string() + " -T fields -e frame.number 2>/dev/null | wc -l"),
            std::to_string(kThreads * kEach) + "\n");
}

// What a transport's user received.
struct Sink {
  // Guards both lists, which are filled by whichever thread delivers a packet while the test waits
  // on its own.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> rtp, rtcp;
  // Plain functions that fit the transport's callback type; the user pointer given to attach has
  // to be the Sink.
  static void onRtp(void* self, void* pkt, long size) { static_cast<Sink*>(self)->add(false, pkt, size); }
  static void onRtcp(void* self, void* pkt, long size) { static_cast<Sink*>(self)->add(true, pkt, size); }
  // Copies the packet, because the buffer belongs to the caller and need not last beyond the
  // callback.
  void add(bool isRtcp, void* pkt, long size) {
    std::lock_guard<std::mutex> l(m);
    auto* p = static_cast<const std::uint8_t*>(pkt);
    (isRtcp ? rtcp : rtp).emplace_back(p, p + size);
    cv.notify_all();
  }
  // The counts are totals since the Sink was made, not further arrivals. After ten seconds without
  // them it answers false, so a lost packet fails the test and does not hang it.
  bool wait(std::size_t nRtp, std::size_t nRtcp) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return rtp.size() >= nRtp && rtcp.size() >= nRtcp; });
  }
};

// Declared first in each test that uses it, so the media endpoint is destroyed after the
// transports made with it.
struct Endpoint {
  Endpoint() { EXPECT_EQ(pjmedia_endpt_create(nullptr, 0, &e), PJ_SUCCESS); }
  ~Endpoint() { pjmedia_endpt_destroy(e); }
  pjmedia_endpt* e = nullptr;
};

std::unique_ptr<pjmedia_transport_udp> udpOnLoopback() {
  pj_sockaddr local;
  // Port 0 lets the system pick free ports, so tests running side by side do not collide. The
  // ports in use are read back from the transport.
  pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
  std::unique_ptr<pjmedia_transport_udp> tp;
  EXPECT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);
  return tp;
}

TEST_F(PCapCaptureTest, SaverRecordsBothDirectionsBetweenTheTransportsAddresses) {
  Endpoint endpt;
  auto a = udpOnLoopback(), b = udpOnLoopback();
  a->set_remote(b->rtp_addr(), b->rtcp_addr());
  b->set_remote(a->rtp_addr(), a->rtcp_addr());
  // The addresses are copied now, because a and b are handed to their saver layers further down
  // and are null after release.
  const pj_sockaddr aRtpAddr = a->rtp_addr(), aRtcpAddr = a->rtcp_addr();
  const pj_sockaddr bRtpAddr = b->rtp_addr(), bRtcpAddr = b->rtcp_addr();
  const unsigned aRtp = pj_sockaddr_get_port(&aRtpAddr), aRtcp = pj_sockaddr_get_port(&aRtcpAddr);
  const unsigned bRtp = pj_sockaddr_get_port(&bRtpAddr), bRtcp = pj_sockaddr_get_port(&bRtcpAddr);
  const fs::path path = dir / "media.pcap";
  auto writer = KS::PCapWriter::open(path.string());
  pjmedia_transport* saver = nullptr;
  pjmedia_transport* bare = nullptr;
  // A successful create takes over the transport below it, hence release. From then on own1 and
  // own2 hold the layers.
  ASSERT_EQ(pjmedia_transport_pcapsaver_create(endpt.e, a.release(), writer.get(), &saver), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_transport_pcapsaver_create(endpt.e, b.release(), nullptr, &bare), PJ_SUCCESS);
  std::unique_ptr<pjmedia_transport> own1(saver), own2(bare);
  Sink sa, sb;
  ASSERT_EQ(saver->attach(&sa, &Sink::onRtp, &Sink::onRtcp), PJ_SUCCESS);
  ASSERT_EQ(bare->attach(&sb, &Sink::onRtp, &Sink::onRtcp), PJ_SUCCESS);

  const auto out = rtp(7, 40), in = rtp(9, 30);
  const std::vector<std::uint8_t> report = {0x81, 0xC8, 0x00, 0x01, 1, 2, 3, 4};
  // We speak first: nothing has come from the far end yet, so the records of what we send name
  // where the transport sends it.
  ASSERT_EQ(saver->send_rtp(out.data(), out.size()), PJ_SUCCESS);
  ASSERT_EQ(saver->send_rtp(out.data(), out.size()), PJ_SUCCESS);
  ASSERT_EQ(saver->send_rtcp(report.data(), report.size()), PJ_SUCCESS);
  ASSERT_TRUE(sb.wait(2, 1));
  ASSERT_EQ(bare->send_rtp(in.data(), in.size()), PJ_SUCCESS);
  ASSERT_TRUE(sa.wait(1, 0));  // the two sockets' arrivals are recorded in a known order
  // Only the first four bytes of the report are sent, so this record has UDP length 12 and cannot
  // be confused with the 16 of the full report.
  ASSERT_EQ(bare->send_rtcp(report.data(), 4), PJ_SUCCESS);
  ASSERT_TRUE(sa.wait(1, 1));
  EXPECT_EQ(sa.rtp[0], in);  // passed on unchanged
  EXPECT_EQ(sb.rtp[0], out);

  // Both layers count what passes, with or without a writer, also from above another layer.
  pjmedia_transport* replay = nullptr;
  // A reader layer without a file goes on top of the saver. The counts are then asked of the upper
  // layer and have to be found in the saver below it; a bare UDP transport has none and answers
  // PJ_ENOTFOUND.
  ASSERT_EQ(pjmedia_transport_pcapreader_create(endpt.e, own1.release(), nullptr, &replay), PJ_SUCCESS);
  own1.reset(replay);
  pjmedia_pcapsaver_counts ca, cb;
  ASSERT_EQ(pjmedia_transport_pcapsaver_get_counts(replay, &ca), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_transport_pcapsaver_get_counts(bare, &cb), PJ_SUCCESS);
  EXPECT_EQ(std::vector<std::uint32_t>({ca.rtp_sent, ca.rtcp_sent, ca.rtp_received, ca.rtcp_received}),
            std::vector<std::uint32_t>({2, 1, 1, 1}));
  EXPECT_EQ(std::vector<std::uint32_t>({cb.rtp_sent, cb.rtcp_sent, cb.rtp_received, cb.rtcp_received}),
            std::vector<std::uint32_t>({1, 1, 2, 1}));
  auto plain = udpOnLoopback();
  EXPECT_EQ(pjmedia_transport_pcapsaver_get_counts(plain.get(), &ca), PJ_ENOTFOUND);
  // The saver keeps a plain pointer to the writer, so the layers go first. Releasing the writer
  // then completes the file before tshark reads it.
  own1.reset();
  writer.reset();

  // The UDP length is the payload plus 8: the 40-byte packet gives 48, the 8-byte report 16 and
  // the 30-byte packet 38.
  const auto line = [](unsigned from, unsigned to, std::size_t udpLength) {
    return "127.0.0.1," + std::to_string(from) + ",127.0.0.1," + std::to_string(to) + "," + std::to_string(udpLength) + "\n";
  };
  EXPECT_EQ(run("tshark -r " + path.string() + " -T fields -E separator=, -e ip.src -e udp.srcport -e ip.dst"
                " -e udp.dstport -e udp.length 2>/dev/null"),
            line(aRtp, bRtp, 48) + line(aRtp, bRtp, 48) + line(aRtcp, bRtcp, 16) + line(bRtp, aRtp, 38) +
                line(bRtcp, aRtcp, 12));

  // The leading + turns each lambda into a plain function pointer, which gives both the one type
  // that the list needs.
  for (auto create : {+[](pjmedia_endpt* e, pjmedia_transport* t, pjmedia_transport** o) {
                        return pjmedia_transport_pcapsaver_create(e, t, nullptr, o);
                      },
                      +[](pjmedia_endpt* e, pjmedia_transport* t, pjmedia_transport** o) {
                        return pjmedia_transport_pcapreader_create(e, t, nullptr, o);
                      }}) {
    // A refused create leaves the transport with its caller, so get is passed here and tp still
    // frees it.
    auto tp = udpOnLoopback();
    pjmedia_transport* made = nullptr;
    EXPECT_EQ(create(nullptr, tp.get(), &made), PJ_EINVAL);
    EXPECT_EQ(create(endpt.e, tp.get(), nullptr), PJ_EINVAL);
    EXPECT_EQ(made, nullptr);
  }
}

// A member that, like the ICE transport, hands packets over under its own lock and takes the same
// lock to answer get_info. When the sending thread asks it for its addresses, a packet arrives
// on another thread: the saver must not hold its own lock while it asks, or the two wait for
// each other.
class OneLockMember : public pjmedia_transport {
 public:
  pj_status_t attach(void* user, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb) override {
    user_ = user;
    rtp_cb_ = rtp_cb;
    return PJ_SUCCESS;
  }
  void detach() override {}
  pj_status_t send_rtp(const void*, size_t) override { return PJ_SUCCESS; }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
  // The question is const, so the lock, the deliveries and the counter that it changes are
  // mutable.
  pj_status_t get_info(pjmedia_transport_info* info) const override {
    *info = pjmedia_transport_info{};  // no address known yet: asked again at each packet
    // The extra delivery is started for the marked thread alone. A default thread id matches no
    // running thread, so questions asked before the test sets sender_ just take the lock and
    // return.
    if (std::this_thread::get_id() == sender_) {
      // The future is stored because the destructor of one from std::async waits for its task.
      // Dropping it here would block the sender before the timed wait could notice anything.
      deliveries_.push_back(std::async(std::launch::async, [this] {
        std::lock_guard<std::recursive_mutex> l(lock_);
        auto p = rtp(5, 20);
        rtp_cb_(user_, p.data(), long(p.size()));
      }));
      // Bounded only so that the fault shows as a failure: a free receive path takes
      // microseconds. One that waits on the sender holds our lock: answer without it.
      if (deliveries_.back().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ++blocked_;
        return PJ_SUCCESS;
      }
    }
    // This is the other half of the deadlock: a sender that held the saver's lock here would wait
    // for a delivery that holds this one.
    std::lock_guard<std::recursive_mutex> l(lock_);
    return PJ_SUCCESS;
  }
  // Waits until each started delivery has returned, after which the test may read the results
  // without a lock.
  void settle() {
    for (auto& d : deliveries_) d.wait();
  }
  std::thread::id sender_;
  mutable unsigned blocked_ = 0;

 private:
  mutable std::vector<std::future<void>> deliveries_;
  // Recursive, because a delivery holds it while calling up, and a layer that asks get_info from
  // inside that callback comes back on the same thread.
  mutable std::recursive_mutex lock_;
  void* user_ = nullptr;
  pjmedia_transport_rx_cb rtp_cb_ = nullptr;
};

TEST_F(PCapCaptureTest, SaverAsksItsMemberWithoutHoldingItsLock) {
  Endpoint endpt;
  auto writer = KS::PCapWriter::open((dir / "media.pcap").string());
  // The saver owns the member once it is created. The plain pointer is kept for the checks and is
  // good for as long as own lives.
  auto* member = new OneLockMember;
  pjmedia_transport* saver = nullptr;
  ASSERT_EQ(pjmedia_transport_pcapsaver_create(endpt.e, member, writer.get(), &saver), PJ_SUCCESS);
  std::unique_ptr<pjmedia_transport> own(saver);
  Sink sink;
  ASSERT_EQ(saver->attach(&sink, &Sink::onRtp, &Sink::onRtcp), PJ_SUCCESS);
  // Set after attach, so that a question asked while attaching starts no delivery.
  member->sender_ = std::this_thread::get_id();
  const auto out = rtp(7, 40);
  ASSERT_EQ(saver->send_rtp(out.data(), out.size()), PJ_SUCCESS);
  member->settle();
  // Clearing the mark keeps questions from this thread, during teardown for example, from starting
  // another delivery.
  member->sender_ = {};
  EXPECT_EQ(member->blocked_, 0u) << "a packet arriving waited for the sender's question to the member";
  // One packet sent led to one question and so to exactly one delivery, which reached the user
  // through the saver.
  EXPECT_EQ(sink.rtp.size(), 1u);
}

// Each layer names, on attach and on detach, the stream it serves, whichever way it was made.
TEST_F(PCapCaptureTest, LayersNameTheStreamTheyServe) {
  Endpoint endpt;
  using Make = std::function<pj_status_t(pjmedia_transport*, pjmedia_transport**)>;
  // The same checks run for each way of making a layer, the saver once with a null writer pointer
  // and once with an empty slot.
  const std::vector<std::pair<std::string, Make>> layers = {
      {"saver with a writer", [&](auto* t, auto** o) { return pjmedia_transport_pcapsaver_create(endpt.e, t, nullptr, o); }},
      {"saver with a slot",
       [&](auto* t, auto** o) {
         return pjmedia_transport_pcapsaver_create(endpt.e, t, std::make_shared<const KS::PCapWriterSlot>(), o);
       }},
      {"reader", [&](auto* t, auto** o) { return pjmedia_transport_pcapreader_create(endpt.e, t, nullptr, o); }},
      {"send time", [&](auto* t, auto** o) { return pjmedia_transport_send_time_create(endpt.e, t, {}, o); }},
  };
  for (const auto& [name, make] : layers) {
    SCOPED_TRACE(name);
    media_test::LogRecorder log;
    pjmedia_transport* layer = nullptr;
    ASSERT_EQ(make(udpOnLoopback().release(), &layer), PJ_SUCCESS);
    std::unique_ptr<pjmedia_transport> own(layer);
    Sink stream;
    // The stream is the user pointer given to attach, printed with %p just as the log line is
    // expected to show it.
    char self[32];
    std::snprintf(self, sizeof self, "%p", static_cast<void*>(&stream));
    ASSERT_EQ(layer->attach(&stream, &Sink::onRtp, &Sink::onRtcp), PJ_SUCCESS);
    layer->detach();
    EXPECT_EQ(log.count(std::string("Attaching transport for stream ") + self), 1u) << log.all();
    EXPECT_EQ(log.count(std::string("Detaching transport for stream ") + self), 1u) << log.all();
    // Finding the prefix at position 0 means the name starts with it, so the creation messages are
    // checked for both kinds of saver.
    if (name.rfind("saver", 0) == 0) {
      EXPECT_EQ(log.count("pjmedia_transport_pcapsaver_create: creating pcapsaver transport"), 1u);
      EXPECT_EQ(log.count("pjmedia_transport_papsaver_create: pcapsaver transport created"), 1u);
    }
  }
}

TEST_F(PCapCaptureTest, ReaderLayerFeedsTheFileInPlaceOfTheNetwork) {
  Endpoint endpt;
  const fs::path recorded = capture({100, 101, 102});  // at 0, 20 and 40 ms
  const fs::path bad = dir / "bad.pcap";
  // Four bytes are less than a global header, so open fails on this file. Its result is ignored
  // below on purpose: the layer must cope with a reader that has nothing to give.
  save(bad, {1, 2, 3, 4});
  for (const fs::path& path : {recorded, bad}) {
    SCOPED_TRACE(path.filename());
    auto a = udpOnLoopback(), b = udpOnLoopback();
    a->set_remote(b->rtp_addr(), b->rtcp_addr());
    b->set_remote(a->rtp_addr(), a->rtcp_addr());
    KS::PCapReader reader(path.string());
    reader.open();
    // Atomic, because the layer may read the clock on the thread that receives while the test
    // changes it.
    std::atomic<std::int64_t> now{5000};
    pjmedia_transport* replay = nullptr;
    ASSERT_EQ(pjmedia_transport_pcapreader_create(endpt.e, a.release(), &reader, &replay, [&] { return now.load(); }),
              PJ_SUCCESS);
    std::unique_ptr<pjmedia_transport> own1(replay), own2(b.release());
    Sink sink, far;
    ASSERT_EQ(replay->attach(&sink, &Sink::onRtp, &Sink::onRtcp), PJ_SUCCESS);
    ASSERT_EQ(own2->attach(&far, &Sink::onRtp, &Sink::onRtcp), PJ_SUCCESS);
    // The network packet is longer than any recorded one, so its length would stand out if it got
    // through.
    const auto network = rtp(1, 500);
    const std::vector<std::uint8_t> report = {0x81, 0xC8, 0x00, 0x01, 1, 2, 3, 4};
    // RTCP passes; it also tells when the RTP sent before it has been taken.
    ASSERT_EQ(own2->send_rtp(network.data(), network.size()), PJ_SUCCESS);
    ASSERT_EQ(own2->send_rtcp(report.data(), report.size()), PJ_SUCCESS);
    ASSERT_TRUE(sink.wait(0, 1));
    // The first arrival, at 5000, set the base and brought the 100-byte packet. 20 ms later the
    // 101-byte one is due, while the third, due at 5040, is not reached.
    now = 5020;
    ASSERT_EQ(own2->send_rtp(network.data(), network.size()), PJ_SUCCESS);
    ASSERT_EQ(own2->send_rtcp(report.data(), report.size()), PJ_SUCCESS);
    ASSERT_TRUE(sink.wait(0, 2));
    // The transports are still attached and may deliver, so the lists are read under the lock.
    std::lock_guard<std::mutex> l(sink.m);
    std::vector<std::size_t> lengths;
    for (const auto& p : sink.rtp) lengths.push_back(p.size());
    // With the unreadable file no RTP arrives at all: the network packets are dropped, not passed
    // on as a substitute. RTCP comes through in both cases.
    EXPECT_EQ(lengths, path == recorded ? std::vector<std::size_t>({100, 101}) : std::vector<std::size_t>{});
    EXPECT_EQ(sink.rtcp[0], report);
  }
}

}  // namespace
