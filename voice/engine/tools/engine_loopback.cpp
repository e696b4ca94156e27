/*
 * Runs two complete engines against each other in simulated time and measures what one hears of
 * the other. Run feeds a WAV file to side A and a second talker to side B in fixed blocks, moves
 * the packets through two lossy links, and can add the echo of what A plays to A's microphone.
 * Within a block both sides capture first, then packets travel, then both sides play. FindBursts,
 * RmsDb and Measure afterwards compare input and output. Time and randomness come only from the
 * row, not from a wall clock.
 */
#include "voice/engine/tools/engine_loopback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "voice/engine/conference.h"
#include "voice/engine/device_db.h"
#include "voice/engine/engine.h"
#include "voice/engine/param_access.h"
#include "voice/engine/result.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/wav_file.h"

namespace ovc_loopback {

namespace {

constexpr uint32_t kBlockMs = 20;
constexpr uint32_t kBaseDelayUs = 30000;
constexpr float kDeviceLatencyMs = 50.0f;  // both devices of a side
constexpr uint32_t kFecDelayRow = 15, kFecBitrateRow = 16;  // conference parameter rows

// Handed to the engine by address. Releases are counted instead of freeing the bytes, so Run can
// check at the end that each packet came back exactly once.
struct Packet {
  std::vector<uint8_t> bytes;
  int releases = 0;
};

// Holds still until Run moves it, so all engine calls within a block see the same time.
struct Clock {
  uint32_t now_us = 0;
  static cdsp_time Read(void* context) { return cdsp_time{static_cast<Clock*>(context)->now_us}; }
};

struct InFlight {
  uint32_t arrival;  // block time in us since the start
  uint64_t order;
  std::vector<uint8_t> bytes;
};

// One side: its engine, lanes, conference and the packets it produced this block.
struct Side {
  Clock clock;
  cdsp_engine* engine = nullptr;
  // -1 means not opened, which lets Close skip whatever a failed Open never reached.
  int32_t in = -1, out = -1, conf = -1;
  std::vector<std::vector<uint8_t>> outbox;
  // A deque, because push_back must not move packets whose addresses the engine holds. Nothing is
  // erased before the final check.
  std::deque<Packet> packets;  // pushed into the engine; released through the callback

  // Copies the bytes, since the outbox is read only after the engine call has returned.
  static void Take(const cdsp_packet* p, void* context) {
    const auto* bytes = static_cast<const uint8_t*>(p->packet);
    static_cast<Side*>(context)->outbox.emplace_back(bytes, bytes + p->size);
  }
  static void Release(void*, void* packet) { static_cast<Packet*>(packet)->releases += 1; }
  static const uint8_t* Data(void*, void* packet) { return static_cast<Packet*>(packet)->bytes.data(); }

  // Stops at the first error and leaves what is already open to Close. The engine gets the
  // addresses of the clock and of this object, so a Side must not be moved after this call.
  int Open(uint32_t device_rate, uint32_t start_us, uint32_t switches) {
    clock.now_us = start_us;
    cdsp_config config{};
    config.max_input_lanes = 2;
    config.max_output_lanes = 2;
    config.max_conferences = 2;
    config.block_ms = kBlockMs;
    config.packet_release_fn = &Release;
    config.packet_data_fn = &Data;
    int r = cdsp_init_with_clock(&engine, &config, cdsp_clock_source{&Clock::Read, &clock});
    if (r != CDSP_OK) return r;
    cdsp_input_device_info record{};
    record.name = const_cast<char*>("loopback mic");
    record.latency_ms = kDeviceLatencyMs;
    record.switches = switches;
    record.mic_bulk_gain_frac = 1.0f;
    record.ref_bulk_gain_frac = 1.0f;
    record.expected_jitter_ms = 80;
    if ((r = cdsp_open_input_lane(engine, &in, device_rate, 0, &record)) != CDSP_OK) return r;
    cdsp_output_device_info* output = nullptr;
    if ((r = cdsp_default_output_device_info(&output)) != CDSP_OK) return r;
    output->switches = 15;
    output->latency_ms = kDeviceLatencyMs;
    r = cdsp_open_output_lane(engine, &out, device_rate, 0, 5, output);
    // The record is freed before the result is looked at, so a failed open does not leak it.
    cdsp_free_output_device_info(&output);
    if (r != CDSP_OK) return r;
    if ((r = cdsp_set_primary_input_lane(engine, in)) != CDSP_OK) return r;
    if ((r = cdsp_set_primary_output_lane(engine, out)) != CDSP_OK) return r;
    const cdsp_conf_config conference{15, 24000, 48000, 0};
    return cdsp_conf_open(engine, &conf, &conference, &Take, this, 5, 0, 0, 1);
  }
  // Zero leaves a parameter untouched, and the bitrate is set only if the delay was accepted.
  int SetFec(int32_t delay, int32_t bitrate) {
    int r = delay ? cdsp_conf_set_param(engine, conf, kFecDelayRow, 0, 1, &delay) : CDSP_OK;
    if (r == CDSP_OK && bitrate) r = cdsp_conf_set_param(engine, conf, kFecBitrateRow, 0, 1, &bitrate);
    return r;
  }

  void Close() {
    // Conference and lanes go before the engine that owns them. Clearing the pointer makes a
    // second call do nothing, and a side that never opened returns here.
    if (!engine) return;
    if (conf >= 0) cdsp_conf_close(engine, conf);
    if (in >= 0) cdsp_close_input_lane(engine, in);
    if (out >= 0) cdsp_close_output_lane(engine, out);
    cdsp_shutdown(engine);
    engine = nullptr;
  }

  int Capture(float* samples, uint32_t frames) {
    void* ptr = samples;
    const cdsp_channel_buffers chunk{1, 1, CDSP_SAMPLE_FLOAT32, &ptr};
    return cdsp_process_input(engine, in, &chunk, frames, cdsp_time{clock.now_us});
  }
  int Play(float* samples, uint32_t frames) {
    void* ptr = samples;
    const cdsp_channel_buffers chunk{1, 1, CDSP_SAMPLE_FLOAT32, &ptr};
    return cdsp_pull_output(engine, out, &chunk, frames, cdsp_time{clock.now_us}, 1);
  }
  int Receive(const std::vector<uint8_t>& bytes) {
    packets.push_back({bytes, 0});
    cdsp_packet p{&packets.back(), uint32_t(bytes.size()), clock.now_us, 1, 0, 0, 0};
    const int r = cdsp_conf_push_packet(engine, conf, &p);
    // A refused packet gets no release callback, so its release is counted by hand to keep the
    // count at one.
    if (r != CDSP_OK) packets.back().releases += 1;  // still ours
    return r;
  }
};

// The network from one side to the other: a base delay, Gaussian jitter, random loss.
class Link {
 public:
  Link(const Row& row, uint32_t seed) : row_(row), random_(seed) {}
  void Send(std::vector<uint8_t> bytes, uint32_t now) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // All three numbers are drawn even for a packet that is then dropped, so a change of loss or
    // jitter does not shift the random sequence of later packets. The lower bound on u1 keeps log
    // away from zero.
    const double u1 = std::max(uniform(random_), 1e-12), u2 = uniform(random_), drop = uniform(random_);
    if (drop < row_.loss) return;
    const double gauss = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    // Box-Muller noise scaled to microseconds. It is cut at -29000, so a packet takes at least 1
    // ms and can never arrive in the block that sent it. Negative jitter wraps in the unsigned sum
    // below and comes out right: -5000 gives a delay of 25000.
    const double jitter = std::max(-double{kBaseDelayUs} + 1000.0, gauss * row_.jitter_ms * 1000.0);
    queue_.push_back({now + kBaseDelayUs + static_cast<uint32_t>(std::lround(jitter)), order_++, std::move(bytes)});
  }
  // Packets that have arrived by `now`, in arrival order.
  std::vector<std::vector<uint8_t>> Arrived(uint32_t now) {
    // Jitter can put a later packet ahead of an earlier one. The stable sort keeps sending order
    // for equal arrival times.
    std::stable_sort(queue_.begin(), queue_.end(),
                     [](const InFlight& a, const InFlight& b) { return a.arrival < b.arrival; });
    std::vector<std::vector<uint8_t>> out;
    // Delivery happens on block boundaries: a packet sent at 0 with no jitter is due at 30000 and
    // handed over at 40000.
    while (!queue_.empty() && queue_.front().arrival <= now) {
      out.push_back(std::move(queue_.front().bytes));
      queue_.pop_front();
    }
    return out;
  }

 private:
  Row row_;
  std::mt19937 random_;
  std::deque<InFlight> queue_;
  uint64_t order_ = 0;
};

}  // namespace

// Speech-like bursts at -26 dB, an RMS of about 0.05. With four bursts or fewer the signal is left
// at its full length.
std::vector<float> Talker(uint32_t rate) {
  const double rms = std::pow(10.0, -26.0 / 20.0);
  std::vector<float> x = signals::TalkerBursts(rate, 10.0, 1.2, 0.8, rms, 0.5).signal;
  // Four bursts, then as much silence as between them.
  const auto bursts = FindBursts(x, rate);
  if (bursts.size() > 4) x.resize(bursts[3].second + size_t(rate) * 8 / 10);
  return x;
}

int WriteWav(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  wav_file f{};
  int r = wav_open_write_file(&f, path.c_str(), 0, rate, 1, 0, 16);
  if (r != 0) return r;
  r = wav_begin_data(&f);
  std::vector<int16_t> pcm(samples.size());
  // Rounds and clamps, so 1.0 becomes 32767 instead of overflowing to -32768.
  for (size_t i = 0; i < samples.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::clamp(std::lround(samples[i] * 32768.0f), -32768l, 32767l));
  void* ptr = pcm.data();
  const cdsp_channel_buffers source{1, 1, CDSP_SAMPLE_INT16, &ptr};
  if (r == 0 && !pcm.empty()) r = wav_write_frames(&f, &source, uint32_t(pcm.size()));
  // Runs even after a failed write, and the first error is the one returned. Empty input skips the
  // write and gives a file without samples.
  const int finished = wav_finish(&f);
  wav_close(&f);
  return r != 0 ? r : finished;
}

int ReadWav(const std::string& path, std::vector<float>* samples, uint32_t* rate) {
  wav_file f{};
  int r = wav_open_read_file(&f, path.c_str(), nullptr);
  if (r < 0) return r;
  const uint32_t channels = f.format.channels;
  const uint64_t frames = wav_frame_count(&f);
  // The bound is checked before the buffer is allocated, and it keeps the cast to a 32-bit frame
  // count below exact.
  if (channels == 0 || frames > (uint64_t{1} << 28)) {
    wav_close(&f);
    return -1;
  }
  std::vector<float> interleaved(size_t(frames) * channels);
  std::vector<void*> ptrs(channels);
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = interleaved.data() + c;
  const cdsp_channel_buffers d{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, ptrs.data()};
  uint32_t got = 0;
  r = wav_read_frames(&f, &d, uint32_t(frames), &got);
  *rate = f.format.sample_rate;
  wav_close(&f);
  // A positive result is a short read, not a failure; got then sets the length. Only the first
  // channel is kept.
  if (r < 0) return r;
  samples->resize(got);
  for (uint32_t i = 0; i < got; ++i) (*samples)[i] = interleaved[size_t(i) * channels];
  return 0;
}

// Builds the path from A's speaker to its microphone: a pure delay, then a tail scaled to a total
// energy of 0.1, which is -10 dB. The tail must contain a nonzero sample.
std::vector<float> Room(uint32_t rate, double tail_ms) {
  std::vector<float> tail = signals::RoomImpulse(rate, tail_ms / 1000.0);
  double energy = 0;
  for (float v : tail) energy += double{v} * v;
  const double gain = std::sqrt(0.1 / energy);
  // Both device latencies and 5 ms more: 105 ms, or 5040 zeros at 48000 Hz. Run depends on this
  // being longer than a block, because the echo may only use samples already played.
  std::vector<float> h(size_t((2 * kDeviceLatencyMs + 5.0f) * float(rate) / 1000.0f), 0.0f);
  for (float v : tail) h.push_back(float(v * gain));
  return h;
}

Result Run(const std::string& input_wav, const Row& row) {
  Result result;
  uint32_t rate = 0;
  if ((result.error = ReadWav(input_wav, &result.input, &rate)) != 0) return result;
  if (rate != row.device_rate) {
    result.error = CDSP_ERR_RATE;
    return result;
  }
  const uint32_t frames = rate * kBlockMs / 1000;
  // Whole blocks of input plus 50 of silence, one second, so that delayed speech can still come
  // out.
  const size_t blocks = result.input.size() / frames + 50;  // and a tail for the delay
  std::vector<float> a_in(result.input);
  a_in.resize(blocks * frames, 0.0f);
  // B talks back: the same talker at another time.
  std::vector<float> b_in = !row.back.empty() ? row.back
                                              : signals::TalkerBursts(rate, double(blocks * frames) / rate, 1.2, 0.8,
                                                                      std::pow(10.0, -26.0 / 20.0), 1.5)
                                                    .signal;
  b_in.resize(blocks * frames, 0.0f);
  result.back = b_in;
  const std::vector<float> room = row.room_tail_ms > 0 ? Room(rate, row.room_tail_ms) : std::vector<float>{};
  // What A has played so far; its room echo joins A's microphone.
  std::vector<float> a_played, a_mic(frames);
  // Skips the leading zeros of the room once, instead of multiplying by them for each sample.
  size_t room_start = 0;
  while (room_start < room.size() && room[room_start] == 0.0f) ++room_start;

  Side a, b;
  // Different seeds keep loss and jitter in the two directions from being copies of each other.
  Link ab(row, row.seed), ba(row, row.seed + 1);
  if ((result.error = a.Open(rate, row.start_us, row.switches)) == 0) result.error = b.Open(rate, row.start_us, row.switches);
  if (result.error == 0 && (result.error = a.SetFec(row.fec_delay, row.fec_bitrate)) == 0)
    result.error = b.SetFec(row.fec_delay, row.fec_bitrate);
  std::vector<float> played(frames), discard(frames);
  for (size_t n = 0; n < blocks && result.error == 0; ++n) {
    const uint32_t t = uint32_t(n) * kBlockMs * 1000;
    // The engines see the start offset, but the links use t, counted from zero. A start close to
    // the 32-bit limit therefore wraps only the engine clocks and not the arrival times.
    a.clock.now_us = b.clock.now_us = row.start_us + t;
    for (uint32_t i = 0; i < frames; ++i) {
      const size_t at = n * frames + i;
      double echo = 0;
      // The room's delay exceeds a block: only samples already played are heard (at - k below
      // what A has played, k at most at).
      const size_t k_from = std::max(room_start, at >= a_played.size() ? at - a_played.size() + 1 : 0);
      // Stops at the first sample of the run, so at - k never goes below zero.
      const size_t k_to = std::min(room.size(), at + 1);
      const float* h = room.data();
      const float* p = a_played.data();
      for (size_t k = k_from; k < k_to; ++k) echo += double{h[k]} * p[at - k];
      a_mic[i] = a_in[n * frames + i] + float(echo);
    }
    int r = a.Capture(a_mic.data(), frames);
    if (r == 0) r = b.Capture(b_in.data() + n * frames, frames);
    for (auto& bytes : a.outbox) {
      // Recorded before the link, so the list also holds packets that are lost later. The next use
      // moves the bytes away, so this copy has to come first.
      result.payloads.push_back(bytes);
      result.send_block.push_back(uint32_t(n));
      ab.Send(std::move(bytes), t);
    }
    a.outbox.clear();
    for (auto& bytes : b.outbox) ba.Send(std::move(bytes), t);
    b.outbox.clear();
    for (const auto& bytes : ab.Arrived(t)) b.Receive(bytes);
    for (const auto& bytes : ba.Arrived(t)) a.Receive(bytes);
    if (r == 0) r = a.Play(discard.data(), frames);
    // Added after the microphone block was made, so this block is heard as echo only in later
    // ones.
    if (!room.empty()) a_played.insert(a_played.end(), discard.begin(), discard.begin() + frames);
    if (r == 0) r = b.Play(played.data(), frames);
    result.output.insert(result.output.end(), played.begin(), played.end());
    result.error = r;
  }
  // Both engines are shut down before the releases are counted, as they may hold packets until
  // then.
  a.Close();
  b.Close();
  for (const Side* side : {&a, &b})
    for (const Packet& p : side->packets)
      if (p.releases != 1 && result.error == 0) result.error = -1000;  // a packet not given back once
  // Keeps at most half a second beyond the input.
  result.output.resize(std::min(result.output.size(), result.input.size() + size_t(rate / 2)));
  return result;
}

// Returns half-open ranges from the first nonzero sample to one past the last. Only exact zeros
// count as silence, so the signal must be clean between bursts.
std::vector<std::pair<size_t, size_t>> FindBursts(const std::vector<float>& x, uint32_t rate) {
  std::vector<std::pair<size_t, size_t>> bursts;
  // 0.4 s, or 19200 samples at 48000 Hz. Shorter pauses stay inside a burst.
  const size_t min_gap = rate * 4 / 10;
  size_t i = 0;
  while (i < x.size()) {
    while (i < x.size() && x[i] == 0.0f) ++i;
    if (i == x.size()) break;
    const size_t start = i;
    size_t last = i, zeros = 0;
    for (; i < x.size() && zeros < min_gap; ++i) {
      if (x[i] != 0.0f) last = i, zeros = 0;
      else ++zeros;
    }
    bursts.push_back({start, last + 1});
    i = last + 1;
  }
  return bursts;
}

// An empty range gives -200 dB, the same as pure silence, where the small constant keeps log10
// away from zero: 10 * log10(1e-20) = -200.
double RmsDb(const std::vector<float>& x, size_t from, size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return -200.0;
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return 10.0 * std::log10(e / double(to - from) + 1e-20);
}

// Finds the delay with the highest correlation to the input burst, then the level change at that
// delay, then an SNR averaged over short segments. The burst must lie inside the input, and the
// later steps are only as good as the delay found first.
Burst Measure(const std::vector<float>& in, const std::vector<float>& out, uint32_t rate,
              std::pair<size_t, size_t> burst, double from_ms, double to_ms, double cap_db) {
  Burst m{};
  const size_t lo = size_t(from_ms * rate / 1000), hi = size_t(to_ms * rate / 1000);
  double best = -1e300;
  size_t lag = lo;
  // Coarse search every 4 samples, then refined around the best.
  // Plain pointers and one bound per lag: unoptimised builds spend most of a measurement here otherwise.
  auto correlation = [&](size_t d) {
    double s = 0;
    // Limits the sum to samples where i + d is still inside the output.
    const size_t end = std::min(burst.second, out.size() > d ? out.size() - d : 0);
    const float* x = in.data();
    const float* y = out.data() + d;
    for (size_t i = burst.first; i < end; ++i) s += double(x[i]) * y[i];
    return s;
  };
  for (size_t d = lo; d <= hi; d += 4)
    if (const double c = correlation(d); c > best) best = c, lag = d;
  // Tests single lags around the coarse winner without going below lo. The limit follows lag as it
  // improves, so the search moves on while the correlation keeps rising.
  for (size_t d = lag > lo + 4 ? lag - 4 : lo; d <= lag + 4 && d <= hi; ++d)
    if (const double c = correlation(d); c > best) best = c, lag = d;
  m.delay_ms = double(lag) * 1000.0 / rate;
  m.level_db = RmsDb(out, burst.first + lag, burst.second + lag) - RmsDb(in, burst.first, burst.second);
  // Segmental SNR over 20 ms segments, the output scaled to the input's level.
  const double gain = std::pow(10.0, -m.level_db / 20.0);
  // At 48000 Hz these are 960 and 2880 samples: the first 60 ms of the burst are not scored.
  const size_t segment = rate / 50, skip = rate * 60 / 1000;
  double sum = 0;
  int count = 0;
  for (size_t s = burst.first + skip; s + segment <= burst.second; s += segment) {
    double signal = 0, noise = 0;
    for (size_t i = s; i < s + segment && i + lag < out.size(); ++i) {
      const double d = in[i] - gain * out[i + lag];
      signal += double(in[i]) * in[i];
      noise += d * d;
    }
    // A silent input segment has no meaningful ratio and is left out of the average.
    if (signal <= 0) continue;
    // Each segment is limited, so one perfect or one lost segment cannot dominate the mean. Noise
    // of a tenth of the signal energy scores 10 dB, and zero noise scores cap_db.
    sum += std::clamp(10.0 * std::log10(signal / (noise + 1e-20)), -10.0, cap_db);
    ++count;
  }
  // With no segment scored, the result is the same floor as for a lost one.
  m.snr_db = count ? sum / count : -10.0;
  return m;
}

}  // namespace ovc_loopback
