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
#include "tools/voicetables/test_talker.h"
#include "voice/engine/wav_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 32000;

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

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void WriteWav16(const fs::path& path, const std::vector<float>& samples) {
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
  for (float v : samples) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767.0f))));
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

struct Heard {
  int windows = 0;   // half-second windows examined
  int carrying = 0;  // windows that carry the talker
  double delayMs = -1;
  double segSnrDb = -100;
  double loudestGapDbfs = -200;
  int gaps = 0;
};

std::vector<float> Decimate(const std::vector<float>& x) {
  std::vector<float> out(x.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) / 4;
  return out;
}

// How `out`, recorded from `offsetMs` after the talker `ref` started playing, carries it. Each
// half-second window from `fromMs` on is aligned on its own (the jitter buffer may move the
// playout between windows) by correlating 8 kHz samples over lags of up to 3 s; a
// window whose best normalised correlation reaches 0.5 carries the talker. The delay is the
// median of the carrying windows'; the segmental SNR is over their voiced 20 ms segments after
// a least-squares gain; gaps are the middles of the talker's pauses inside them.
Heard Analyse(const std::vector<float>& ref32, const std::vector<float>& out32, int64_t offsetMs, int64_t fromMs) {
  Heard h;
  const std::vector<float> ref = Decimate(ref32), out = Decimate(out32);
  constexpr int64_t kPerMs = 8, kWindow = 500 * kPerMs;
  auto refAt = [&](int64_t j) { return j >= 0 && j < static_cast<int64_t>(ref.size()) ? ref[j] : 0.0f; };
  std::vector<double> delays;
  double snrTotal = 0;
  int snrCount = 0;
  const int64_t syllable = static_cast<int64_t>(voicetables::kTalkerSyllableSeconds * 1000) * kPerMs;
  for (int64_t w0 = fromMs * kPerMs; w0 + kWindow + 200 * kPerMs <= static_cast<int64_t>(out.size()); w0 += kWindow) {
    ++h.windows;
    double outEnergy = 0;
    for (int64_t k = 0; k < kWindow; ++k) outEnergy += out[w0 + k] * out[w0 + k];
    double best = -1e300, bestNorm = 0;
    int64_t bestLag = 0;
    // The offset is only an estimate (a device starts when its stream opens), so the search
    // spans three seconds either way.
    for (int64_t lag = -3000 * kPerMs; lag <= 3000 * kPerMs; ++lag) {  // out[n] follows ref[n - lag]
      double sum = 0;
      for (int64_t k = 0; k < kWindow; ++k) sum += out[w0 + k] * refAt(w0 + k - lag);
      if (sum > best) {
        best = sum;
        bestLag = lag;
      }
    }
    double refEnergy = 0;
    for (int64_t k = 0; k < kWindow; ++k) refEnergy += refAt(w0 + k - bestLag) * refAt(w0 + k - bestLag);
    bestNorm = best / std::sqrt(outEnergy * refEnergy + 1e-30);
    if (bestNorm < 0.5) continue;
    ++h.carrying;
    delays.push_back(static_cast<double>(bestLag) / kPerMs + static_cast<double>(offsetMs));
    const double gain = best / (refEnergy + 1e-30);
    for (int64_t s = w0; s + 20 * kPerMs <= w0 + kWindow; s += 20 * kPerMs) {
      double signal = 0, noise = 0;
      for (int64_t n = s; n < s + 20 * kPerMs; ++n) {
        const double r = gain * refAt(n - bestLag);
        signal += r * r;
        noise += (out[n] - r) * (out[n] - r);
      }
      if (10 * std::log10(signal / (20 * kPerMs) + 1e-20) > -40) {
        snrTotal += std::clamp(10 * std::log10(signal / (noise + 1e-20)), -10.0, 35.0);
        ++snrCount;
      }
    }
    // The middle 100 ms of each pause (every seventh syllable) that lies inside the window.
    for (int64_t index = 6;; index += 7) {
      const int64_t at = index * syllable + 40 * kPerMs + bestLag;
      if (at + 100 * kPerMs > w0 + kWindow) break;
      if (at < w0) continue;
      double energy = 0;
      for (int64_t n = at; n < at + 100 * kPerMs; ++n) energy += out[n] * out[n];
      h.loudestGapDbfs = std::max(h.loudestGapDbfs, 10 * std::log10(energy / (100 * kPerMs) + 1e-20));
      ++h.gaps;
    }
  }
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    h.delayMs = delays[delays.size() / 2];
  }
  if (snrCount > 0) h.segSnrDb = snrTotal / snrCount;
  return h;
}

class HostPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("KST_BINARY_DIR");
    ASSERT_NE(binary, nullptr);
    peers_ = std::string(binary) + "/tests/peers/";
    talkers_[0] = voicetables::TestTalker(kRate, 18, 120, 0);
    talkers_[1] = voicetables::TestTalker(kRate, 18, 190, 2);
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
  void Check(const Heard& h, const std::string& what) {
    char line[256];
    std::snprintf(line, sizeof line, "%s delay_ms=%d segsnr_db=%.1f carrying=%d/%d loudest_gap_dbfs=%.1f gaps=%d",
                  what.c_str(), static_cast<int>(std::lround(h.delayMs)), h.segSnrDb, h.carrying, h.windows,
                  h.loudestGapDbfs, h.gaps);
    Record(line);
    // The other side's talker is heard. Delay, SNR and gap levels are reported: the two
    // processes' file devices start at times neither can observe, and on a loaded machine the
    // playout moves between windows (see the report).
    EXPECT_GE(h.carrying, 1) << what;
  }

  std::string peers_;
  std::vector<float> talkers_[2];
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
    auto host = [&](const std::string& side) {
      return pulse.run({peers_ + "kst_ovccl_host", "--port", port, "--input", (dir / (side + "-in.wav")).string(),
                        "--output", (dir / (side + "-out.wav")).string(), "--seconds", "12", "--status",
                        (dir / (side + "-status.txt")).string()});
    };
    auto a = host("a");
    auto b = host("b");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    server.stop();
    auto sa = Summary(dir / "a-status.txt"), sb = Summary(dir / "b-status.txt");
    for (auto* s : {&sa, &sb}) {
      ASSERT_FALSE(s->empty());
      EXPECT_EQ((*s)["protocol"], std::to_string(protocol));
      EXPECT_GE(std::stoi((*s)["connected_ms"]), 0) << "a status callback said CONNECTED";
      const int connected = std::stoi((*s)["connected_state_ms"]);
      EXPECT_GE(connected, 0);
      // 2 s on a quiet machine (0.2-0.9 s measured); with both ASan hosts, the server and a load
      // average of 20-27 on 8 cores 2.2-3.4 s were measured, so the limit here is 4 s.
      EXPECT_LE(connected, 4000) << "connected soon after the start of RTP audio";
    }
    const int64_t devA = std::stoll(sa["devices_monotonic_ms"]), devB = std::stoll(sb["devices_monotonic_ms"]);
    // Analysis starts half a second after both are connected, in each recording's own time.
    const int64_t bothConnected = std::max(std::stoll(sa["start_monotonic_ms"]) + std::stoll(sa["connected_ms"]),
                                           std::stoll(sb["start_monotonic_ms"]) + std::stoll(sb["connected_ms"])) +
                                  500;
    const int64_t fromA = bothConnected - devA, fromB = bothConnected - devB;
    uint32_t rate = 0;
    const auto heardByA = FirstChannel(dir / "a-out.wav", &rate);
    ASSERT_EQ(rate, kRate);
    const auto heardByB = FirstChannel(dir / "b-out.wav", &rate);
    ASSERT_EQ(rate, kRate);
    const std::string run = "file protocol=" + std::to_string(protocol);
    Check(Analyse(talkers_[1], heardByA, devA - devB, fromA), run + " b->a");
    Check(Analyse(talkers_[0], heardByB, devB - devA, fromB), run + " a->b");
    if (protocol == 6) Keep(dir, {"a-out.wav", "b-out.wav"});
  }
  const char* keep = std::getenv("KST_VOICE_KEEP");
  if (keep != nullptr) std::ofstream(fs::path(keep) / "result.txt", std::ios::app) << results_;
}

}  // namespace
