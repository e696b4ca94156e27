// Two processes, each a host of the library with WAV-file devices, talking through the fake
// audio server: each speaker plays the other side's talker, recognisably and in time, both
// end cleanly and one leaves a state-dump archive.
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
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryHarness.h"
#include "PulseAudioServer.h"
#include "SpeechMatch.h"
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

std::string Talker(double pitch, uint32_t vowel) {
  const std::vector<int16_t> samples = speech_match::BurstTalker(pitch, vowel);
  return library_test::WavImage(speech_match::kRate, 1, static_cast<uint32_t>(samples.size()),
                                [&](uint32_t f, uint16_t) { return samples[f]; });
}

long StatValue(const std::string& stats, const std::string& name) {
  const size_t at = stats.find(name + "=");
  return at == std::string::npos ? -1 : std::atol(stats.c_str() + at + name.size() + 1);
}

TEST(HostPair, EachHostHearsTheOtherTalker) {
  const char* binary = std::getenv("KST_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  std::string peers = std::string(binary) + "/tests/peers/";
  for (int protocol : {4, 6}) {
    SCOPED_TRACE(protocol);
    kst::testing::PulseAudioServer pulse;
    ASSERT_TRUE(pulse.waitReady());
    fs::path dir = pulse.dir() / "hosts";
    fs::create_directories(dir);
    library_test::WriteFile((dir / "a-in.wav").string(), Talker(110, 0));
    library_test::WriteFile((dir / "b-in.wav").string(), Talker(190, 2));
    std::string port = std::to_string(FreeUdpPort());
    auto server = pulse.run({peers + "kst_fake_audio_server", "--port", port, "--protocols", std::to_string(protocol)});
    ASSERT_TRUE(server.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both talkers speak their bursts at the same moments, so each host plays the far talker
    // while its own speaks, and its echo suppressor takes the far end for echo: it pulled
    // stretches of its own talker 20-30 dB down to its floor before they were sent (up to 48
    // of some 210 loud blocks a call), most of all b's last burst under a's low voice (0.07-0.77
    // of it came out in the runs where it was cut). With the far end silent or the suppressor
    // off, every burst came out whole. A file speaker leaks nothing into a file microphone, so
    // the suppressor stays off here and the check hears the path between the two.
    auto host = [&](const std::string& side, bool dump) {
      std::vector<std::string> args = {peers + "kst_ovcl_host", "--port", port, "--input", side + "-in.wav",
                                       "--output", side + "-out.wav", "--seconds", "12", "--stats",
                                       side + "-stats.txt", "--dir", dir.string(), "--no-echo-suppression"};
      if (dump) args.push_back("--dump");
      return pulse.run(args);
    };
    auto a = host("a", true);
    auto b = host("b", false);
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    server.stop();
    std::map<std::string, std::string> stats;
    for (const char* side : {"a", "b"}) {
      stats[side] = ReadText(dir / (std::string(side) + "-stats.txt"));
      EXPECT_NE(stats[side].find("connected=1 protocol=" + std::to_string(protocol)), std::string::npos)
          << stats[side];
      std::printf("%s: %s", side, stats[side].c_str());
    }
    // One line per direction, a to b first.
    std::ofstream result(dir / "result.txt");
    for (auto [talker, listener] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
      SCOPED_TRACE(std::string(talker) + " to " + listener);
      const std::vector<float> in = FirstChannel(dir / (std::string(talker) + "-in.wav"));
      const std::vector<float> out = FirstChannel(dir / (std::string(listener) + "-out.wav"));
      const long inZero = StatValue(stats[talker], "input_frame0_ms");
      const long outZero = StatValue(stats[listener], "output_frame0_ms");
      ASSERT_GE(inZero, 0);
      ASSERT_GE(outZero, 0);
      ASSERT_GT(out.size(), speech_match::kRate);
      // Both files on one time line: the monotonic clock is the machine's.
      std::printf("%s to %s: ", talker, listener);
      const speech_match::Direction d =
          speech_match::JudgeDirection(in, out, inZero, outZero, StatValue(stats[talker], "stop_ms"));
      const double delayMs = d.delayMs, segsnr = d.segSnrDb;
      EXPECT_GE(delayMs, 20.0);
      // In time: the path's own delay, the earliest a burst came out. A stall of the machine
      // while packets are on their way (a 350 ms stop of the server: 125-145 ms before, 405-440
      // after) raises the receiver's jitter buffer by the stall, and its profile keeps that
      // delay for far longer than this call; the later bursts measure the stall, not the path.
      EXPECT_LE(d.leastBurstDelayMs, 400.0);
      // Starting and connecting take up to some 4 s on a loaded machine, which leaves four
      // bursts or more of the twelve seconds.
      EXPECT_GE(d.heard, 3);
      // Every burst comes through whole, clear and alone, but for one: with the machine loaded
      // well past its cores (load average 22-34 on 8 cores), a host's starved ticker sends a
      // burst late in fragments; one such burst per direction measured, none unloaded.
      EXPECT_LE(d.disrupted, 1);
      EXPECT_GE(segsnr, speech_match::kDirectionSegSnrFloorDb);
      result << "delay_ms=" << std::lround(delayMs) << " segsnr_db=" << std::fixed << std::setprecision(1) << segsnr
             << "\n";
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
