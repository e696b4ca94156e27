// Process CPU time per second of call: one library with two clients in one conference through
// an in-process audio server, both on the WAV-file devices (the library's one device pair),
// beside the engine loopback's two engines exchanging the same talker. The library's devices
// run on the real clock, so its run lasts as long as the talker; the loopback runs on injected
// clocks as fast as it can. Each reports cpu_ms_per_call_s; the ratio of the two is the cost
// of the library around the engine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "FakeAudioServer.h"
#include "voice/api/OVCCL.h"
#include "voice/engine/tools/engine_loopback.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kRate = 32000;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The talker both contenders send, written once.
struct Talker {
  Talker() : dir(fs::temp_directory_path() / ("ovccl_bench_" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    samples = ovc_loopback::Talker(kRate);
    ovc_loopback::WriteWav((dir / "talker.wav").string(), samples, kRate);
  }
  ~Talker() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  double Seconds() const { return static_cast<double>(samples.size()) / kRate; }
  fs::path dir;
  std::vector<float> samples;
};

Talker& TheTalker() {
  static Talker talker;
  return talker;
}

// Carries the library's packets to the server and the server's back in on a thread of its own,
// as a host's media thread would.
class Relay {
 public:
  Relay() : server_(Options()) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Add(OVCCL_ClientHandle handle) {
    const int id = server_.AddClient([this, handle](const fakeas::Bytes& datagram) {
      std::lock_guard<std::mutex> guard(lock_);
      toClients_.emplace_back(handle, datagram);
      wake_.notify_all();
    });
    std::lock_guard<std::mutex> guard(lock_);
    ids_[handle] = id;
  }
  static int32_t OnRtp(void* handle, const void* packet, int32_t size, void* context) {
    auto* self = static_cast<Relay*>(context);
    int id = -1;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      auto found = self->ids_.find(static_cast<OVCCL_ClientHandle>(reinterpret_cast<intptr_t>(handle)));
      if (found == self->ids_.end()) return 0;
      id = found->second;
    }
    self->server_.Receive(id, static_cast<const uint8_t*>(packet), static_cast<size_t>(size));
    return 0;
  }

 private:
  static fakeas::ServerOptions Options() {
    fakeas::ServerOptions options;
    options.protocols = "6";
    return options;
  }
  void Loop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      wake_.wait(guard, [this] { return stop_ || !toClients_.empty(); });
      if (stop_) return;
      auto [handle, datagram] = std::move(toClients_.front());
      toClients_.pop_front();
      guard.unlock();
      OVCCL_HandleRtpAudio(handle, datagram.data(), static_cast<int32_t>(datagram.size()));
      guard.lock();
    }
  }

  fakeas::FakeAudioServer server_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::pair<OVCCL_ClientHandle, fakeas::Bytes>> toClients_;
  std::map<OVCCL_ClientHandle, int> ids_;
  bool stop_ = false;
  std::thread thread_;
};

void LibraryTwoClients(benchmark::State& state) {
  Talker& talker = TheTalker();
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    Relay relay;
    OVCCL_Config config{};
    config.rtp_audio_callback = &Relay::OnRtp;
    config.callback_context = &relay;
    if (OVCCL_Initialize(&config, OVCCL_GetVersion()) != 0 ||
        OVCCL_SetFileAudioDevice((talker.dir / "talker.wav").c_str(), (talker.dir / "out.wav").c_str(), 0) != 0) {
      state.SkipWithError("the library did not start");
      break;
    }
    OVCCL_ClientHandle clients[2] = {0, 0};
    for (auto& c : clients) {
      OVCCL_CreateClient(&c);
      relay.Add(c);
    }
    const double before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto c : clients) OVCCL_StartRtpAudioCommunication(c, nullptr);
    const auto end = start + std::chrono::duration<double>(talker.Seconds());
    while (std::chrono::steady_clock::now() < end) {
      OVCCL_DoCallbacks();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    OVCCL_ClientStats stats{};
    OVCCL_GetClientStats(clients[1], &stats);
    for (auto c : clients) OVCCL_StopRtpAudioCommunication(c);
    cpu += ProcessCpuSeconds() - before;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["downlink_packets"] = static_cast<double>(stats.downlink_packet_count);
    for (auto c : clients) OVCCL_DestroyClient(c);
    OVCCL_Shutdown();
  }
  if (seconds > 0) state.counters["cpu_ms_per_call_s"] = 1000 * cpu / seconds;
}

void EngineLoopback(benchmark::State& state) {
  Talker& talker = TheTalker();
  double cpu = 0, seconds = 0;
  ovc_loopback::Row row;
  row.device_rate = kRate;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    const ovc_loopback::Result result = ovc_loopback::Run((talker.dir / "talker.wav").string(), row);
    cpu += ProcessCpuSeconds() - before;
    seconds += talker.Seconds();
    if (result.error != 0) {
      state.SkipWithError("the loopback failed");
      break;
    }
    benchmark::DoNotOptimize(result.output.data());
  }
  if (seconds > 0) state.counters["cpu_ms_per_call_s"] = 1000 * cpu / seconds;
}

}  // namespace

BENCHMARK(LibraryTwoClients)->Iterations(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(EngineLoopback)->Iterations(3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK_MAIN();
