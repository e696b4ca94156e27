// Two processes, each a host of the library with WAV-file devices, talking through the fake
// audio server: both connect, end cleanly and one leaves a state-dump archive.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "LibraryHarness.h"
#include "PulseAudioServer.h"
#include "voice/engine/wav_file.h"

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

// The first channel of a float WAV file a file speaker wrote.
std::vector<float> FirstChannel(const fs::path& path) {
  wav_file reader{};
  std::vector<float> out;
  if (wav_open_read_file(&reader, path.c_str(), nullptr) < 0) return out;
  uint32_t channels = wav_format(&reader)->channels;
  uint64_t frames = wav_frame_count(&reader);
  std::vector<float> all(frames * channels);
  std::vector<void*> pointers(channels);
  for (uint32_t c = 0; c < channels; ++c) pointers[c] = all.data() + c;
  cdsp_channel_buffers destination{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, pointers.data()};
  uint32_t read = 0;
  wav_read_frames(&reader, &destination, static_cast<uint32_t>(frames), &read);
  wav_close(&reader);
  for (uint32_t f = 0; f < read; ++f) out.push_back(all[static_cast<size_t>(f) * channels]);
  return out;
}

// Amplitude of one frequency over the samples (Goertzel).
double ToneAmplitude(const std::vector<float>& x, double hz) {
  double w = 2 * M_PI * hz / 32000.0, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / static_cast<double>(x.size());
}

// Bursts of a tone at 32 kHz: 600 ms on, 400 ms off, for longer than a host talks: a file
// microphone plays its file once.
std::string Talker(double hz) {
  return library_test::WavImage(32000, 1, 32000 * 12, [hz](uint32_t f, uint16_t) {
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
                                       "--output", side + "-out.wav", "--seconds", "8", "--stats",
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
    }
    // Each speaker plays the other side's tone, not its own, and is silent between bursts.
    std::ofstream result(dir / "result.txt");
    for (auto [side, other, mine] : {std::tuple{"a", 660.0, 440.0}, std::tuple{"b", 440.0, 660.0}}) {
      std::vector<float> heard = FirstChannel(dir / (std::string(side) + "-out.wav"));
      ASSERT_GT(heard.size(), 32000u);
      double otherTone = ToneAmplitude(heard, other), ownTone = ToneAmplitude(heard, mine);
      // 100 ms windows: how many carry the other side's tone, and how many are silent. How long
      // the two overlap depends on when each process got going, so the whole file's average
      // is only a figure.
      int quiet = 0, carrying = 0, first = -1, last = -1, longestLack = 0;
      for (size_t at = 0; at + 3200 <= heard.size(); at += 3200) {
        std::vector<float> window(heard.begin() + at, heard.begin() + at + 3200);
        double energy = 0;
        for (float v : window) energy += v * v;
        quiet += 10 * std::log10(energy / 3200 + 1e-20) <= -60;
        if (ToneAmplitude(window, other) > 0.01) {
          if (first >= 0) longestLack = std::max(longestLack, static_cast<int>(at / 3200) - last - 1);
          ++carrying;
          last = static_cast<int>(at / 3200);
          if (first < 0) first = last;
        }
      }
      // From the first burst heard to the last, every burst comes through. A pause is 4 windows;
      // the jitter buffer may start a burst's playout up to some 300 ms later than the last one's
      // (5 measured); a lost burst leaves 10 or more.
      const int span = last - first + 1;
      double ratio = 20 * std::log10(otherTone / (ownTone + 1e-12));
      result << side << " other_tone=" << otherTone << " own_tone_ratio_db=" << ratio << " carrying_100ms=" << carrying
             << " heard_span_100ms=" << span << " quiet_100ms=" << quiet << "\n";
      std::printf("%s hears: other tone %.4f, %.1f dB over its own, %d of %d windows with it, at most %d in a row "
                  "without, %d quiet 100 ms windows\n",
                  side, otherTone, ratio, carrying, span, longestLack, quiet);
      // Talk is heard from the moment both are connected to the end of the eight seconds; on a
      // loaded machine starting and connecting take up to some 4 s (spans of 37-65 measured).
      EXPECT_GE(span, 20);
      EXPECT_LE(longestLack, 8);
      EXPECT_GT(ratio, 20.0);
      EXPECT_GT(quiet, 0);
    }
    result.close();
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
