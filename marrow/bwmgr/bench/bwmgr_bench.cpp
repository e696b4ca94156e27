// Per-packet cost of both engines over 10^6 synthetic packets, beside the cheapest possible
// receive-side estimator (a one-second byte meter) as the reference.
#include <benchmark/benchmark.h>

#include <vector>

#include "bwmgr/src/bwmgr.h"
#include "bwmgr/src/kstwebrtcbwmgr.h"
#include "bwmgr/src/rate_statistics.h"
#include "talk/bench/InterleavedRepetitions.h"

namespace {

using namespace bwmgr;

// The stream is filled to this many received packets, so simulated losses come on top and do not
// lower the item count.
constexpr int kPackets = 1000000;

struct Packet {
  int64_t arrivalMs;
  RtpPacketInfo info;
};

// 30 frames a second of four 1000-byte packets (about 1 Mbit/s), a few ms of jitter and one
// packet in 200 lost.
const std::vector<Packet>& syntheticStream() {
  // Built once, on the first call. Each benchmark calls this ahead of its timed loop, so
  // generation stays out of the measurement and all of them read the same packets.
  static const std::vector<Packet> packets = [] {
    std::vector<Packet> out;
    out.reserve(kPackets);
    uint32_t lcg = 12345;
    uint16_t seq = 0;
    for (int i = 0; out.size() < kPackets; ++i) {
      const int frame = i / 4;
      // Packets of a frame leave at 0, 8, 16 and 24 ms, and the next frame starts at 33. Jitter is
      // at most 3 ms, below the smallest gap of 8, so arrival times never go backwards.
      const int64_t sendMs = frame * 33 + (i % 4) * 8;
      lcg = lcg * 1664525u + 1013904223u;
      const int64_t jitter = (lcg >> 24) % 4;
      if ((lcg >> 8) % 200 == 0) {
        // A lost packet uses up its sequence number without being stored, which leaves the gap an
        // engine sees as loss.
        ++seq;
        continue;
      }
      Packet p;
      p.arrivalMs = 1000000 + sendMs + 20 + jitter;
      p.info.arrivalTimeMs = p.arrivalMs;
      p.info.timestamp = static_cast<uint32_t>(frame * 3000);
      p.info.sequenceNumber = seq++;
      p.info.size = 1020;
      p.info.hasAbsoluteSendTime = true;
      // Seconds in 6.18 fixed point, kept to 24 bits: 1000 ms gives 262144, and the value wraps
      // every 64 s.
      p.info.absoluteSendTime = static_cast<uint32_t>(((sendMs << 18) / 1000) & 0xFFFFFF);
      out.push_back(p);
    }
    return out;
  }();
  return packets;
}

BwMgrConfig benchConfig(SmartPointer<ManualClock> clock) {
  BwMgrConfig config;
  config.mIncomingEnabled = true;
  config.mMediaTypesForDelay = kMediaVideo;
  config.mMediaTypesForInLoss = kMediaVideo;
  config.mMediaTypesForOutLoss = 0;
  config.mIncomingMaxBitrate = 4032000;
  config.mClock = clock;
  // Discards log output so that its cost stays out of the timings.
  config.mLogFunction = [](void*, int, const char*, va_list) {};
  return config;
}

template <class Engine>
void runEngine(benchmark::State& state) {
  const auto& packets = syntheticStream();
  for (auto _ : state) {
    // A fresh clock and engine for each iteration, so no pass starts from the state the last one
    // reached. Their construction is timed too.
    SmartPointer<ManualClock> clock(new ManualClock(1000000));
    Engine engine(benchConfig(clock));
    for (const Packet& p : packets) {
      // The clock moves to the arrival time first, so the engine's current time agrees with the
      // packet it is given.
      clock->setMs(static_cast<uint64_t>(p.arrivalMs));
      engine.onRtpPacket(kMediaVideo, p.info, kPacketAsReceived);
      engine.process(kMediaVideo);
    }
    benchmark::DoNotOptimize(engine.getIncomingBitrate());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

void BM_DelayBasedEngine(benchmark::State& state) { runEngine<webrtc::KstWebrtcBwMgr>(state); }
void BM_StateMachineEngine(benchmark::State& state) { runEngine<BwMgr>(state); }

void BM_ReferenceByteMeter(benchmark::State& state) {
  const auto& packets = syntheticStream();
  for (auto _ : state) {
    webrtc::RateStatistics meter;
    uint32_t rate = 0;
    for (const Packet& p : packets) {
      meter.update(p.info.size, p.arrivalMs);
      // Read after every packet, to match the process call per packet in runEngine.
      rate = meter.rate(p.arrivalMs);
    }
    benchmark::DoNotOptimize(rate);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

BENCHMARK(BM_ReferenceByteMeter)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(WithQuartiles);
BENCHMARK(BM_DelayBasedEngine)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(WithQuartiles);
BENCHMARK(BM_StateMachineEngine)->Unit(benchmark::kMillisecond)->Iterations(3)->Apply(WithQuartiles);

}  // namespace

int main(int argc, char** argv) { return RunInterleavedRepetitions(argc, argv); }
