// Two library processes in one conference through the fake audio server, each hearing the
// other through WAV-file devices.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PulseAudioServer.h"
#include "SpeechMatch.h"
#include "voice/engine/wav_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 32000;

long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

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

void WriteWav16(const fs::path& path, const std::vector<int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(data);
  for (int16_t v : samples) u16(static_cast<uint16_t>(v));
}

// The first channel of a WAV file and its rate.
std::vector<float> FirstChannel(const fs::path& path, uint32_t* rate) {
  wav_file reader{};
  std::vector<float> out;
  if (wav_open_read_file(&reader, path.c_str(), nullptr) < 0) return out;
  const uint32_t channels = wav_format(&reader)->channels;
  *rate = wav_format(&reader)->sample_rate;
  const uint64_t frames = wav_frame_count(&reader);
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

std::map<std::string, std::string> Summary(const fs::path& status) {
  std::ifstream in(status);
  std::string line;
  std::map<std::string, std::string> out;
  while (std::getline(in, line)) {
    if (line.rfind("summary ", 0) != 0) continue;
    std::istringstream fields(line.substr(8));
    std::string field;
    while (fields >> field) {
      const auto eq = field.find('=');
      if (eq != std::string::npos) out[field.substr(0, eq)] = field.substr(eq + 1);
    }
  }
  return out;
}

class HostPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("KST_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    peers_ = std::string(binary) + "/tests/peers/";
    talkers_[0] = speech_match::BurstTalker(110, 0);
    talkers_[1] = speech_match::BurstTalker(190, 2);
  }
  void Keep(const fs::path& dir, const std::vector<std::string>& names) {
    const char* keep = std::getenv("KST_VOICE_KEEP");
    if (keep == nullptr) return;
    fs::create_directories(keep);
    for (const auto& name : names) {
      if (fs::exists(dir / name)) fs::copy_file(dir / name, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    }
  }
  void Record(const std::string& line) {
    results_ += line + "\n";
    std::printf("%s\n", line.c_str());
  }
  // How one side's speaker carried the other side's microphone: in time, clear, and silent
  // between bursts. `inZero` and `outZero` put both files on one time line: when each one's
  // first frame was due on the monotonic clock; `stopMs` is when the talker's host stopped.
  // With `timed` false the files' first frames are only known to within the tools' start-up
  // and buffering, and the delay and the disruptions are reported, not held (through the
  // sound servers up to two bursts per direction came out short, the last cut by the stop).
  void Check(const std::string& what, const fs::path& inPath, const fs::path& outPath, long inZero, long outZero,
             long stopMs, bool timed = true) {
    SCOPED_TRACE(what);
    uint32_t rate = 0;
    const std::vector<float> in = FirstChannel(inPath, &rate);
    ASSERT_EQ(rate, kRate);
    const std::vector<float> out = FirstChannel(outPath, &rate);
    ASSERT_EQ(rate, kRate);
    ASSERT_GT(out.size(), kRate);
    ASSERT_GE(inZero, 0);
    ASSERT_GE(outZero, 0);
    std::printf("%s: ", what.c_str());
    const speech_match::Direction d = speech_match::JudgeDirection(in, out, inZero, outZero, stopMs);
    char line[256];
    std::snprintf(line, sizeof line, "%s delay_ms=%ld segsnr_db=%.1f heard=%d disrupted=%d loudest_gap_dbfs=%.1f",
                  what.c_str(), std::lround(d.delayMs), d.segSnrDb, d.heard, d.disrupted, d.loudestGapDbfs);
    Record(line);
    // Twelve seconds of talk less starting and connecting leave four bursts or more.
    EXPECT_GE(d.heard, 3);
    EXPECT_GE(d.segSnrDb, speech_match::kDirectionSegSnrFloorDb);
    if (!timed) return;
    // Every burst whole, clear and with silence before it, but for one a starved ticker may
    // send late in fragments on a loaded machine (as for the inner library's two hosts).
    EXPECT_LE(d.disrupted, 1);
    // 126-251 ms measured at load averages up to 11 on 8 cores; at 15-34, with other builds
    // running beside the five processes of this check, 146-659 ms: the jitter buffers grow
    // after the library kept a received packet for up to 0.6 s while connecting. Each burst
    // is looked for up to a second late, and so is the whole.
    EXPECT_GE(d.delayMs, 20.0);
    EXPECT_LE(d.delayMs, 1000.0);
  }
  // Each host's status summary: the server's protocol, CONNECTED reported, and connected soon.
  void CheckConnected(std::map<std::string, std::string>& s, int protocol) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s["protocol"], std::to_string(protocol));
    EXPECT_GE(std::stoll(s["connected_ms"]), 0) << "a status callback said CONNECTED";
    // Connecting is timed from the moment the start call returned, when the client's RTP audio
    // runs. The call itself waits for the device manager's start-up work on the library
    // thread, which enumerates the sound server: 1.1-2.7 s with a reachable PulseAudio daemon
    // at a load average of 11 on 8 cores, 2-66 ms with none; from there to CONNECTED took
    // 0.1-0.55 s.
    const long long start = std::stoll(s["start_ms"]), started = std::stoll(s["started_ms"]);
    const long long connected = std::stoll(s["connected_state_ms"]);
    std::printf(
        "start call %lld ms, then first sent %lld, first received %lld, connected %lld; longest hand-in %s ms at %lld\n",
        started - start, std::stoll(s["first_sent_ms"]) - started, std::stoll(s["first_received_ms"]) - started,
        connected - started, s["longest_handle_ms"].c_str(), std::stoll(s["longest_handle_at_ms"]) - started);
    ASSERT_GE(started, start);
    EXPECT_GE(connected, started);
    EXPECT_LE(connected - started, 2000) << "connected within 2 s of starting RTP audio";
  }

  std::string peers_;
  std::vector<int16_t> talkers_[2];
  std::string results_;
};

TEST_F(HostPair, FileDevicesHearEachOtherThroughTheServer) {
  for (int protocol : {4, 6}) {
    SCOPED_TRACE(protocol);
    kst::testing::PulseAudioServer pulse;
    ASSERT_TRUE(pulse.waitReady());
    const fs::path dir = pulse.dir() / "hosts";
    fs::create_directories(dir);
    WriteWav16(dir / "a-in.wav", talkers_[0]);
    WriteWav16(dir / "b-in.wav", talkers_[1]);
    const std::string port = std::to_string(FreeUdpPort());
    auto server = pulse.run({peers_ + "kst_fake_audio_server", "--port", port, "--protocols", std::to_string(protocol)});
    ASSERT_TRUE(server.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both talkers speak their bursts at the same moments, so each host plays the far talker
    // while its own speaks, and its echo suppressor takes the far end for echo and pulls
    // stretches of its own talker down before they are sent: with two busy loops on the test's
    // cores, bursts after the first came out at 0.29-0.78 of their length in 4 of 5 runs, two
    // in one direction once, and directions at 6.2-11.2 dB segmental SNR; with it off every
    // such burst came out at 0.98 or more and every direction at 10.5-13.6 dB in 7 runs. A file
    // speaker leaks nothing into a file microphone, so the suppressor stays off here, as for the
    // inner library's two hosts, and the check hears the path between the two.
    auto host = [&](const std::string& side) {
      return pulse.run({peers_ + "kst_ovccl_host", "--port", port, "--input", (dir / (side + "-in.wav")).string(),
                        "--output", (dir / (side + "-out.wav")).string(), "--seconds", "12",
                        // The library's default FEC mode (a copy two packets late at 16 kbit/s):
                        // the copy is not played beside the primary frame, so the speech comes
                        // through as without FEC (it came at 3.4-4.2 dB segmental SNR against
                        // 8.7-9.8 dB while it was).
                        "--no-echo-suppression", "--status",
                        (dir / (side + "-status.txt")).string()});
    };
    auto a = host("a");
    auto b = host("b");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    server.stop();
    auto sa = Summary(dir / "a-status.txt"), sb = Summary(dir / "b-status.txt");
    CheckConnected(sa, protocol);
    CheckConnected(sb, protocol);
    const std::string run = "file protocol=" + std::to_string(protocol);
    // A burst counts when both hosts still ran.
    const long stop = std::min(std::stol(sa["stop_ms"]), std::stol(sb["stop_ms"]));
    Check(run + " a->b", dir / "a-in.wav", dir / "b-out.wav", std::stol(sa["input_frame0_ms"]),
          std::stol(sb["output_frame0_ms"]), stop);
    Check(run + " b->a", dir / "b-in.wav", dir / "a-out.wav", std::stol(sb["input_frame0_ms"]),
          std::stol(sa["output_frame0_ms"]), stop);
    if (protocol == 6) Keep(dir, {"a-out.wav", "b-out.wav"});
  }
  const char* keep = std::getenv("KST_VOICE_KEEP");
  if (keep != nullptr) std::ofstream(fs::path(keep) / "result.txt", std::ios::app) << results_;
}

// Each host on its own sound server: its microphone is the default source, a null sink's
// monitor that `pacat` plays the talker into, and its speaker the default sink, whose monitor
// `parec` records. Each file's first frame is due about when its tool was started, so the
// delay is reported, not held. The player keeps a second buffered: with 20 ms it ran dry on a
// loaded machine and its underruns stretched the talk (each burst some 300 ms later than the
// one before, most cut short).
TEST_F(HostPair, PulseAudioFixturesHearEachOtherThroughTheServer) {
  constexpr int kProtocol = 6;
  constexpr long kPlayerLatencyMs = 1000;
  kst::testing::PulseAudioServer pulse[2];
  const char* sides[2] = {"a", "b"};
  for (auto& p : pulse) ASSERT_TRUE(p.waitReady());
  const fs::path dir = pulse[0].dir() / "hosts";
  fs::create_directories(dir);
  WriteWav16(dir / "a-in.wav", talkers_[0]);
  WriteWav16(dir / "b-in.wav", talkers_[1]);
  const std::string port = std::to_string(FreeUdpPort());
  auto server = pulse[0].run({peers_ + "kst_fake_audio_server", "--port", port, "--protocols", std::to_string(kProtocol)});
  ASSERT_TRUE(server.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kst::testing::PulseAudioServer::Client recorder[2], player[2], host[2];
  long recordZero[2] = {}, playZero[2] = {};
  for (int i = 0; i < 2; ++i) {
    const std::string side = sides[i];
    recordZero[i] = MonotonicMs();
    recorder[i] = pulse[i].run({"parec", "--device=vsink.monitor", "--format=s16le", "--rate=32000", "--channels=1",
                                "--latency-msec=20", "--file-format=wav", (dir / ("pa-" + side + ".wav")).string()});
    host[i] = pulse[i].run({peers_ + "kst_ovccl_host", "--port", port, "--pulse", "--seconds", "12", "--fec-mode", "1",
                            "--status", (dir / (side + "-status.txt")).string()});
  }
  // The talk starts once both hosts run; the bursts start half a second into it.
  for (int i = 0; i < 2; ++i) {
    playZero[i] = MonotonicMs();
    player[i] = pulse[i].run({"pacat", "--playback", "--device=vsrc",
                              "--latency-msec=" + std::to_string(kPlayerLatencyMs), "--file-format=wav",
                              (dir / (std::string(sides[i]) + "-in.wav")).string()});
  }
  EXPECT_EQ(host[0].wait(), 0);
  EXPECT_EQ(host[1].wait(), 0);
  for (int i = 0; i < 2; ++i) {
    player[i].stop();
    recorder[i].stop();
  }
  server.stop();
  auto sa = Summary(dir / "a-status.txt"), sb = Summary(dir / "b-status.txt");
  CheckConnected(sa, kProtocol);
  CheckConnected(sb, kProtocol);
  const std::string run = "pulse protocol=" + std::to_string(kProtocol);
  // The recorders outlive the hosts: a burst counts when both hosts still ran.
  const long stop = std::min(std::stol(sa["stop_ms"]), std::stol(sb["stop_ms"]));
  // The tools' start-up puts the files on one time line only to within a second or so: the
  // talk is found within three seconds either way and the bursts are judged from 100 ms
  // before it, so the delays reported are from there.
  auto aligned = [&](const fs::path& inPath, const fs::path& outPath, long inZero, long outZero) {
    uint32_t rate = 0;
    const std::vector<float> in = FirstChannel(inPath, &rate), out = FirstChannel(outPath, &rate);
    const long ms = kRate / 1000;
    const speech_match::Pair pair(in, out, (inZero - outZero) * ms);
    const long lag = pair.BestLag(0, out.size(), -3000 * ms, 3000 * ms).first / ms;
    return inZero + lag - 100;
  };
  const long aZero = aligned(dir / "a-in.wav", dir / "pa-b.wav", playZero[0], recordZero[1]);
  const long bZero = aligned(dir / "b-in.wav", dir / "pa-a.wav", playZero[1], recordZero[0]);
  Check(run + " a->b", dir / "a-in.wav", dir / "pa-b.wav", aZero, recordZero[1], stop, false);
  Check(run + " b->a", dir / "b-in.wav", dir / "pa-a.wav", bZero, recordZero[0], stop, false);
  Keep(dir, {"pa-a.wav", "pa-b.wav"});
  const char* keep = std::getenv("KST_VOICE_KEEP");
  if (keep != nullptr) std::ofstream(fs::path(keep) / "result.txt", std::ios::app) << results_;
}

}  // namespace
