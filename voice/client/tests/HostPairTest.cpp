// Two processes, each a host of the library with WAV-file devices, talking through the fake
// audio server: both connect, end cleanly and one leaves a state-dump archive.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryHarness.h"
#include "PulseAudioServer.h"

namespace {

namespace fs = std::filesystem;

uint16_t FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

std::vector<std::string> ArchiveMembers(const fs::path& path) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) names.push_back(archive_entry_pathname(entry));
  }
  archive_read_free(a);
  return names;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bursts of a tone at 32 kHz: 600 ms on, 400 ms off.
std::string Talker(double hz) {
  return library_test::WavImage(32000, 1, 32000 * 4, [hz](uint32_t f, uint16_t) {
    bool on = (f % 32000) < 19200;
    return static_cast<int16_t>(on ? 8000 * std::sin(2 * M_PI * hz * f / 32000.0) : 0);
  });
}

TEST(HostPair, BothHostsConnectThroughTheServer) {
  const char* binary = std::getenv("KST_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  std::string peers = std::string(binary) + "/tests/peers/";
  for (int protocol : {4, 6}) {
    SCOPED_TRACE(protocol);
    kst::testing::PulseAudioServer pulse;
    ASSERT_TRUE(pulse.waitReady());
    fs::path dir = pulse.dir() / "hosts";
    fs::create_directories(dir);
    library_test::WriteFile((dir / "a-in.wav").string(), Talker(440));
    library_test::WriteFile((dir / "b-in.wav").string(), Talker(660));
    std::string port = std::to_string(FreeUdpPort());
    auto server = pulse.run({peers + "kst_fake_audio_server", "--port", port, "--protocols", std::to_string(protocol)});
    ASSERT_TRUE(server.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto host = [&](const std::string& side, bool dump) {
      std::vector<std::string> args = {peers + "kst_ovcl_host", "--port", port, "--input", side + "-in.wav",
                                       "--output", side + "-out.wav", "--seconds", "5", "--stats",
                                       side + "-stats.txt", "--dir", dir.string()};
      if (dump) args.push_back("--dump");
      return pulse.run(args);
    };
    auto a = host("a", true);
    auto b = host("b", false);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    server.stop();
    for (const char* side : {"a", "b"}) {
      std::string stats = ReadText(dir / (std::string(side) + "-stats.txt"));
      EXPECT_NE(stats.find("connected=1 protocol=" + std::to_string(protocol)), std::string::npos) << stats;
      std::printf("%s: %s", side, stats.c_str());
      EXPECT_GT(fs::file_size(dir / (std::string(side) + "-out.wav")), 44u);
    }
    std::vector<std::string> members;
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("OVCL_dump_", 0) == 0) {
        ++archives;
        members = ArchiveMembers(entry.path());
      }
    }
    EXPECT_EQ(archives, 1);
    auto holds = [&](const std::string& part) {
      int n = 0;
      for (const auto& m : members) n += m.find(part) != std::string::npos;
      return n;
    };
    EXPECT_EQ(holds("state/ovcl_lib.txt"), 1);
    EXPECT_EQ(holds("state/device_manager.txt"), 1);
    EXPECT_EQ(holds("_client.txt"), 1);
    EXPECT_EQ(holds(".ntl"), 4);
    if (std::getenv("KST_VOICE_KEEP") != nullptr) {
      fs::path keep = fs::path(std::getenv("KST_VOICE_KEEP")) / ("protocol" + std::to_string(protocol));
      fs::create_directories(keep);
      fs::copy(dir, keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace
