// The call's jitter buffer beside speexdsp's on the same seeded arrival traces (20 ms PCMU
// packets; loss, jitter, reordering, a sender clock off by +-300 ppm), all in one run: the share
// of arrived packets not played because they came too late, and the mean delay from sending to
// playing, printed and kept as counters. Also the cost of 10 ms of output and of one get and put,
// first interleaved (20 ms of audio a unit), then as the usual per-contender runs.
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_coding/include/neteq.h"
#include "common/BenchMain.h"
#include "common/InterleavedBench.h"

namespace {

using webrtc::NetEq;

// One packet that got through: index counts sent packets, lost ones included, so gaps in it are
// the losses. Both times are in milliseconds.
struct Arrival {
  std::uint32_t index;
  double sendMs, arrivalMs;
};

struct TraceShape {
  double loss = 0;
  double jitterMs = 0;
  double reorder = 0;
  double driftPpm = 0;  // > 0: the sender's clock runs fast
};

// At 20 ms a packet, 15000 packets last 300 s, and the index stays below 65536, so the 16-bit
// sequence numbers made from it do not wrap.
constexpr std::uint32_t kPackets = 15000;  // 5 minutes

// Builds the arrivals in the order the receiver sees them. The generator is seeded by the caller,
// so equal shapes and seeds give the same trace to both contenders.
std::vector<Arrival> MakeTrace(const TraceShape& shape, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Arrival> trace;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    if (unit(random) < shape.loss) continue;
    const double sendMs = i * 20.0;
    // A fixed 40 ms transit plus uniform jitter from 0 up to jitterMs. Drift scales the send time:
    // at +300 ppm the last packet, sent at 299980 ms, comes about 90 ms earlier than it would
    // without drift.
    double arrival = sendMs * (1 - shape.driftPpm * 1e-6) + 40 + unit(random) * shape.jitterMs;
    // 25 ms is more than the packet spacing, so without jitter the packet falls behind its
    // successor: packet 1 would arrive at 20 + 40 + 25 = 85 ms, packet 2 at 80 ms.
    if (unit(random) < shape.reorder) arrival += 25;
    trace.push_back({i, sendMs, arrival});
  }
  // The playout loops walk the trace with one forward index and stop at the first packet not yet
  // due, so it must be sorted by arrival. Stable sorting keeps ties in send order.
  std::stable_sort(trace.begin(), trace.end(), [](const Arrival& a, const Arrival& b) { return a.arrivalMs < b.arrivalMs; });
  return trace;
}

struct Outcome {
  double lateLoss = 0;
  double meanDelayMs = 0;
};

// Encodes one 20 ms PCMU packet, 320 samples holding four whole periods of a 200 Hz tone. Every
// insertion reuses it, since only the timing differs between packets.
std::vector<std::uint8_t> Payload() {
  webrtc::CodecInst codec;
  webrtc::SendCodecFor(0, codec);
  auto encoder = webrtc::CreateAudioEncoder(codec);
  std::vector<std::int16_t> pcm(320);
  for (std::size_t n = 0; n < pcm.size(); ++n) pcm[n] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 200 * n / 16000.0));
  std::vector<std::uint8_t> payload;
  encoder->Encode(pcm, payload);
  return payload;
}

// Late losses from each 2 s interval's discard share of that interval's arrivals; the delay as
// the mean transit plus the mean time waiting in the buffer.
Outcome RunOurs(const std::vector<Arrival>& trace) {
  static const std::vector<std::uint8_t> payload = Payload();
  NetEq neteq;
  std::size_t next = 0, arrivedInInterval = 0;
  double late = 0, waitingSum = 0, transitSum = 0;
  int intervals = 0;
  std::int16_t frame[160];
  // Three seconds past the last arrival give the buffer time to play what it still holds. Reading
  // back() needs a trace with at least one packet.
  const double endMs = trace.back().arrivalMs + 3000;
  for (std::int64_t now = 0; now < endMs; now += 10) {
    // Packets go in at the first 10 ms tick at or after their arrival, before the output of that
    // tick is pulled. The transit is measured up to that tick.
    for (; next < trace.size() && trace[next].arrivalMs <= double(now); ++next) {
      NetEq::RtpInfo rtp;
      rtp.payloadType = 0;
      rtp.sequenceNumber = static_cast<std::uint16_t>(trace[next].index);
      // PCMU's RTP clock is 8 kHz, so a 20 ms packet advances the timestamp by 160.
      rtp.timestamp = trace[next].index * 160;
      neteq.InsertPacket(rtp, payload, now);
      transitSum += double(now) - trace[next].sendMs;
      ++arrivedInInterval;
    }
    neteq.GetAudio(frame, now);
    // Reads the statistics on the last tick of each 2 s interval, and once more on the final tick
    // to cover a shorter last interval.
    if (now % 2000 == 1990 || now + 10 >= endMs) {
      const webrtc::NetworkStatistics stats = neteq.GetNetworkStatistics();
      // The discard rate is a fraction scaled by 16384. With 100 arrivals a rate of 164 gives
      // 1.001, rounded to one late packet.
      late += std::round(stats.currentDiscardRate / 16384.0 * double(arrivedInInterval));
      arrivedInInterval = 0;
      // Intervals without a positive waiting time stay out of the mean, which would otherwise be
      // pulled down by stretches such as the drained tail.
      if (stats.maxWaitingTimeMs > 0 || stats.meanWaitingTimeMs > 0) {
        waitingSum += stats.meanWaitingTimeMs;
        ++intervals;
      }
    }
  }
  // The transit is averaged over all arrived packets, while the waiting time is a mean of interval
  // means, each interval weighing the same.
  return {late / double(trace.size()), transitSum / double(trace.size()) + (intervals ? waitingSum / intervals : 0)};
}

// Plays the trace through speexdsp in 20 ms steps. Timestamps and spans are in milliseconds here,
// not RTP units, to match the step of 20 given at init.
Outcome RunSpeex(const std::vector<Arrival>& trace) {
  JitterBuffer* buffer = jitter_buffer_init(20);
  // Sized for every sent packet rather than the arrived ones, because it is looked up by packet
  // index.
  std::vector<double> sendMs(kPackets);
  for (const Arrival& a : trace) sendMs[a.index] = a.sendMs;
  std::size_t next = 0, played = 0;
  double delaySum = 0;
  char byte = 0;
  const double endMs = trace.back().arrivalMs + 3000;
  for (std::uint32_t block = 0; block * 20.0 < endMs; ++block) {
    const double now = block * 20.0;
    for (; next < trace.size() && trace[next].arrivalMs <= now; ++next) {
      // The payload is a single dummy byte, as only timing is measured. The index travels in
      // user_data so that the packet coming out can be matched to its send time.
      JitterBufferPacket p{&byte, 1, static_cast<std::uint32_t>(std::llround(trace[next].sendMs)), 20,
                           static_cast<std::uint16_t>(trace[next].index), trace[next].index};
      jitter_buffer_put(buffer, &p);
    }
    char data[8];
    JitterBufferPacket out{data, sizeof data, 0, 0, 0, 0};
    spx_int32_t offset = 0;
    // Results other than JITTER_BUFFER_OK yield no packet, so they count neither as played nor
    // towards the delay.
    if (jitter_buffer_get(buffer, &out, 20, &offset) == JITTER_BUFFER_OK) {
      ++played;
      delaySum += now - sendMs[out.user_data];
    }
    // Each get is followed by one tick, which tells the buffer that another 20 ms step has passed.
    jitter_buffer_tick(buffer);
  }
  jitter_buffer_destroy(buffer);
  // Arrived packets that never came out are the loss. The delay is averaged over played packets
  // only, unlike the transit part in RunOurs.
  return {1.0 - double(played) / double(trace.size()), played ? delaySum / double(played) : 0};
}

void Compare(benchmark::State& state, TraceShape shape) {
  // The benchmark argument picks the seed; the trace is built outside the timed loop.
  const auto trace = MakeTrace(shape, 1 + static_cast<unsigned>(state.range(0)));
  Outcome ours, speex;
  for (auto _ : state) {
    ours = RunOurs(trace);
    speex = RunSpeex(trace);
  }
  state.counters["ours_late_loss"] = ours.lateLoss;
  state.counters["ours_delay_ms"] = ours.meanDelayMs;
  state.counters["speex_late_loss"] = speex.lateLoss;
  state.counters["speex_delay_ms"] = speex.meanDelayMs;
  std::printf("loss %.2f jitter %.0f reorder %.2f drift %+.0f ppm: ours late %.4f delay %.1f ms, speex late %.4f delay %.1f ms\n",
              shape.loss, shape.jitterMs, shape.reorder, shape.driftPpm, ours.lateLoss, ours.meanDelayMs,
              speex.lateLoss, speex.meanDelayMs);
}

TraceShape Shape(double loss, double jitterMs, double reorder = 0, double driftPpm = 0) { return {loss, jitterMs, reorder, driftPpm}; }

// The argument is the source line of the row, so each row has its own seed, and moving a row to
// another line changes its trace and its figures. One fixed iteration replays the five minutes
// once.
#define KST_TRACE(name, ...) \
  BENCHMARK_CAPTURE(Compare, name, Shape(__VA_ARGS__))->Arg(__LINE__)->Iterations(1)->Unit(benchmark::kMillisecond)
KST_TRACE(loss0_jitter0, 0, 0);
KST_TRACE(loss5_jitter0, 0.05, 0);
KST_TRACE(loss15_jitter0, 0.15, 0);
KST_TRACE(loss0_jitter30, 0, 30);
KST_TRACE(loss5_jitter30, 0.05, 30);
KST_TRACE(loss15_jitter30, 0.15, 30);
KST_TRACE(loss0_jitter80, 0, 80);
KST_TRACE(loss5_jitter80, 0.05, 80);
KST_TRACE(loss15_jitter80, 0.15, 80);
KST_TRACE(loss5_jitter30_reorder10, 0.05, 30, 0.1);
KST_TRACE(jitter30_drift_plus300, 0, 30, 0, 300);
KST_TRACE(jitter30_drift_minus300, 0, 30, 0, -300);

// Steady state on a 30 ms jitter trace: 10 ms of our output (with the packet put in when due)
// beside speexdsp's get and put of one 20 ms packet.
void OursTenMs(benchmark::State& state) {
  static const std::vector<std::uint8_t> payload = Payload();
  // Shape and seed match those in SpeexGetPut and InterleavedTable, so all three replay the same
  // arrivals.
  const auto trace = MakeTrace(Shape(0, 30), 5);
  NetEq neteq;
  std::size_t next = 0;
  std::int64_t now = 0;
  std::int16_t frame[160];
  for (auto _ : state) {
    // The replay starts again from index and time zero with the same sequence numbers and
    // timestamps, so the buffer is flushed along with the rewind, outside the timing.
    if (next == trace.size()) {
      state.PauseTiming();
      neteq.Flush();
      next = 0;
      now = 0;
      state.ResumeTiming();
    }
    for (; next < trace.size() && trace[next].arrivalMs <= double(now); ++next) {
      NetEq::RtpInfo rtp;
      rtp.payloadType = 0;
      rtp.sequenceNumber = static_cast<std::uint16_t>(trace[next].index);
      rtp.timestamp = trace[next].index * 160;
      neteq.InsertPacket(rtp, payload, now);
    }
    neteq.GetAudio(frame, now);
    benchmark::DoNotOptimize(frame[0]);
    // Packets are 20 ms long, so on average only every other iteration has one to insert.
    now += 10;
  }
}
BENCHMARK(OursTenMs);

// An iteration covers 20 ms of audio, twice that of OursTenMs, so double the other's time before
// comparing.
void SpeexGetPut(benchmark::State& state) {
  const auto trace = MakeTrace(Shape(0, 30), 5);
  JitterBuffer* buffer = jitter_buffer_init(20);
  std::size_t next = 0;
  std::uint32_t block = 0;
  char byte = 0;
  for (auto _ : state) {
    if (next == trace.size()) {
      state.PauseTiming();
      jitter_buffer_reset(buffer);
      next = 0;
      block = 0;
      state.ResumeTiming();
    }
    const double now = block * 20.0;
    for (; next < trace.size() && trace[next].arrivalMs <= now; ++next) {
      JitterBufferPacket p{&byte, 1, static_cast<std::uint32_t>(std::llround(trace[next].sendMs)), 20,
                           static_cast<std::uint16_t>(trace[next].index), trace[next].index};
      jitter_buffer_put(buffer, &p);
    }
    char data[8];
    JitterBufferPacket out{data, sizeof data, 0, 0, 0, 0};
    spx_int32_t offset = 0;
    benchmark::DoNotOptimize(jitter_buffer_get(buffer, &out, 20, &offset));
    jitter_buffer_tick(buffer);
    ++block;
  }
  jitter_buffer_destroy(buffer);
}
BENCHMARK(SpeexGetPut);

// The two steady-state runs above interleaved, one unit 20 ms of audio each (two of our 10 ms
// outputs, one speexdsp get and put); speexdsp the reference.
void InterleavedTable() {
  static const std::vector<std::uint8_t> payload = Payload();
  const auto trace = MakeTrace(Shape(0, 30), 5);
  NetEq neteq;
  std::size_t ours_next = 0;
  std::int64_t ours_now = 0;
  std::int16_t frame[160];
  auto ours = [&] {
    // Two 10 ms outputs make up the 20 ms unit. The end of the trace is checked before each half,
    // and the rewind counts as part of the unit.
    for (int half = 0; half < 2; ++half) {
      if (ours_next == trace.size()) {
        neteq.Flush();
        ours_next = 0;
        ours_now = 0;
      }
      for (; ours_next < trace.size() && trace[ours_next].arrivalMs <= double(ours_now); ++ours_next) {
        NetEq::RtpInfo rtp;
        rtp.payloadType = 0;
        rtp.sequenceNumber = static_cast<std::uint16_t>(trace[ours_next].index);
        rtp.timestamp = trace[ours_next].index * 160;
        neteq.InsertPacket(rtp, payload, ours_now);
      }
      neteq.GetAudio(frame, ours_now);
      benchmark::DoNotOptimize(frame[0]);
      ours_now += 10;
    }
  };
  JitterBuffer* buffer = jitter_buffer_init(20);
  std::size_t speex_next = 0;
  std::uint32_t block = 0;
  char byte = 0;
  auto speex = [&] {
    if (speex_next == trace.size()) {
      jitter_buffer_reset(buffer);
      speex_next = 0;
      block = 0;
    }
    const double now = block * 20.0;
    for (; speex_next < trace.size() && trace[speex_next].arrivalMs <= now; ++speex_next) {
      JitterBufferPacket p{&byte, 1, static_cast<std::uint32_t>(std::llround(trace[speex_next].sendMs)), 20,
                           static_cast<std::uint16_t>(trace[speex_next].index), trace[speex_next].index};
      jitter_buffer_put(buffer, &p);
    }
    char data[8];
    JitterBufferPacket out{data, sizeof data, 0, 0, 0, 0};
    spx_int32_t offset = 0;
    benchmark::DoNotOptimize(jitter_buffer_get(buffer, &out, 20, &offset));
    jitter_buffer_tick(buffer);
    ++block;
  };
  // Both lambdas hold references to locals of this function, and the speexdsp buffer may be
  // destroyed only after the runs are over.
  RunInterleaved("20 ms of playout, 30 ms jitter trace", {{"speexdsp", speex}, {"ours", ours}}, 41, 500);
  jitter_buffer_destroy(buffer);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTable);
}
