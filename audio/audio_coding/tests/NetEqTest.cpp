// The jitter buffer over scripted arrivals: seeded network traces against its statistics and
// delay, what it drops and counts, and what it plays where audio is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio/audio_coding/include/neteq.h"
#include "audio/audio_coding/tests/NetEqTrace.h"
#include "audio/audio_coding/tests/SpeechSignal.h"

namespace webrtc {
namespace {

// Plays `arrivals` (in arrival order) through a buffer in 10 ms steps; reads the statistics at
// `resetMs` (starting the measured interval) and returns those read at the end.
struct Played {
  std::vector<std::int16_t> audio;
  NetworkStatistics stats;
};
Played Play(NetEq& neteq, std::vector<Sent> arrivals, std::int64_t endMs, std::int64_t resetMs = -1) {
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Sent& a, const Sent& b) { return a.arrivalMs < b.arrivalMs; });
  Played played;
  std::size_t next = 0;
  std::int16_t frame[160];
  for (std::int64_t now = 0; now < endMs; now += 10) {
    for (; next < arrivals.size() && arrivals[next].arrivalMs <= now; ++next) {
      EXPECT_TRUE(neteq.InsertPacket(arrivals[next].rtp, arrivals[next].payload, now));
    }
    if (now == resetMs) neteq.GetNetworkStatistics();
    neteq.GetAudio(frame, now);
    played.audio.insert(played.audio.end(), frame, frame + 160);
  }
  played.stats = neteq.GetNetworkStatistics();
  return played;
}

TEST(NetEqTest, SeededNetworkTracesMatchTheStatisticsAndTheTargetDelay) {
  struct Row {
    double loss;
    int jitterMs;
    double reorder;  // share of packets held back behind their successor
    int extraDelayMs;
  };
  const Row rows[] = {{0, 0, 0, 0},    {0.05, 0, 0, 0},    {0.15, 0, 0, 0},   {0, 30, 0, 0},  {0.05, 30, 0, 0},
                      {0.15, 30, 0, 0}, {0, 80, 0, 0},      {0.05, 80, 0, 0},  {0.15, 80, 0, 0}, {0.05, 30, 0.1, 0},
                      {0.05, 0, 0.1, 0}, {0.05, 30, 0, 100}};
  constexpr std::int64_t kWarmMs = 10000, kEndMs = 40000;
  const std::vector<Sent> stream = Encode(0, SpeechLike(16000 * (kEndMs + 1000) / 1000));
  int seed = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "loss " << row.loss << " jitter " << row.jitterMs << " reorder " << row.reorder
                                      << " extra " << row.extraDelayMs);
    std::mt19937 random(static_cast<unsigned>(seed++));
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<Sent> arrivals;
    int measured = 0, lost = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      Sent sent = stream[i];
      const bool inInterval = sent.arrivalMs >= kWarmMs && sent.arrivalMs < kEndMs - 300;
      measured += inInterval;
      if (unit(random) < row.loss) {
        lost += inInterval;
        continue;
      }
      sent.arrivalMs += 40 + static_cast<std::int64_t>(unit(random) * row.jitterMs);
      if (unit(random) < row.reorder) sent.arrivalMs += kPacketMs + 5;  // lands after the next one
      arrivals.push_back(std::move(sent));
    }
    NetEq neteq;
    neteq.SetExtraDelayMs(row.extraDelayMs);
    const NetworkStatistics stats = Play(neteq, arrivals, kEndMs, kWarmMs).stats;
    const double injected = 100.0 * lost / measured;
    EXPECT_NEAR(Percent(stats.currentPacketLossRate), injected, 1.0);
    EXPECT_NEAR(Percent(stats.currentExpandRate), injected, 2.0);
    EXPECT_NEAR(stats.medianWaitingTimeMs, stats.preferredBufferSize, 10);
    if (row.extraDelayMs == 0) {
      // No more delay than the lateness needs: a packet of median lateness (half the jitter)
      // plays within 10 ms of when the latest ones arrive.
      const int latestMs = row.jitterMs + (row.reorder > 0 ? kPacketMs + 5 : 0);
      EXPECT_LE(stats.medianWaitingTimeMs + row.jitterMs / 2, latestMs + 10);
    }
    EXPECT_GE(stats.minWaitingTimeMs, 0);
    if (row.extraDelayMs > 0) {
      EXPECT_GE(stats.medianWaitingTimeMs, row.extraDelayMs);
    }
    EXPECT_EQ(stats.preferredBufferSize, neteq.TargetDelayMs());
  }
}

TEST(NetEqTest, ClockDriftIsReadFromTheFastestArrivals) {
  // The peer's clock runs 500 ppm slow (its 20 ms take 20.01 of ours), under 30 ms of jitter.
  std::vector<Sent> arrivals = Encode(0, SpeechLike(16000 * 30));
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(0, 30);
  for (Sent& sent : arrivals) sent.arrivalMs = std::llround(double(sent.arrivalMs) * 1.0005 + 40 + jitter(random));
  NetEq neteq;
  const NetworkStatistics stats = Play(neteq, arrivals, 30000, 5000).stats;
  EXPECT_NEAR(stats.clockDriftPPM, 500, 100);
  EXPECT_NEAR(Percent(stats.currentExpandRate), 0, 0.5);
}

TEST(NetEqTest, DuplicatesAndLatePacketsAreDroppedAndCounted) {
  std::vector<Sent> stream = Encode(0, SpeechLike(16000 * 2));
  std::vector<Sent> arrivals(stream.begin(), stream.begin() + 50);
  for (int i : {10, 20, 30}) arrivals.push_back(stream[static_cast<std::size_t>(i)]);  // duplicates, each 20 ms later
  for (Sent& sent : arrivals) sent.arrivalMs += 20;
  arrivals[40].arrivalMs += 80;  // after its turn to play at 830 ms
  // The first packet arrives at 20 ms and plays after the 10 ms target: the last one ends at
  // 1030 ms.
  NetEq neteq;
  const Played played = Play(neteq, arrivals, 1030);
  // 53 arrived; 3 duplicates and 1 late are discarded; no sequence number went missing.
  EXPECT_EQ(played.stats.currentPacketLossRate, 0);
  EXPECT_EQ(played.stats.currentDiscardRate, 4 * 16384 / 53);
  // The late packet's 20 ms were concealed.
  EXPECT_NEAR(Percent(played.stats.currentExpandRate), 100.0 * 320 / (1030 * 16), 0.1);
}

TEST(NetEqTest, ARunTooLongForTheBufferFlushesIt) {
  std::vector<Sent> stream = Encode(0, SpeechLike(16000 * 3));
  std::vector<Sent> arrivals(stream.begin(), stream.begin() + 5);
  for (Sent& sent : arrivals) sent.arrivalMs = 0;
  Sent far = stream[140];  // 2.8 s ahead of the first
  far.arrivalMs = 0;
  arrivals.push_back(far);
  NetEq neteq;
  Played played = Play(neteq, arrivals, 10);
  EXPECT_EQ(played.stats.currentDiscardRate, 5 * 16384 / 6);

  // A flood of packets a few ticks apart stays within the packet count.
  PacketBuffer buffer;
  int flushed = 0, flushes = 0;
  for (int i = 0; i < 1000; ++i) {
    Packet packet;
    packet.position = i;
    flushes += buffer.Insert(std::move(packet), flushed) == PacketBuffer::Result::kFlushed;
  }
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(buffer.Size(), 1000u - 2 * PacketBuffer::kMaxPackets);
}

TEST(NetEqTest, ABacklogFromAStalledPlayoutIsSkippedAtOnce) {
  // 440 Hz in PCMU; the playout stands still for one second while the packets keep coming
  // (the playout clock is this buffer's clock: they all arrive at one instant).
  std::vector<std::int16_t> tone(16000 * 4);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
  std::vector<Sent> arrivals = Encode(0, tone);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const auto at = static_cast<std::int64_t>(i) * kPacketMs;
    arrivals[i].arrivalMs = at < 200 ? at : at < 1200 ? 200 : at - 1000;
  }
  NetEq neteq;
  const Played played = Play(neteq, arrivals, 2800, 200);
  // The second in waiting went at once (about 50 of the 140 packets counted from the stall's
  // end), not 10 ms a step for a second.
  const double discarded = played.stats.currentDiscardRate * 140.0 / 16384;
  EXPECT_GE(discarded, 45);
  EXPECT_LE(discarded, 60);
  EXPECT_LE(played.stats.currentBufferSize, neteq.TargetDelayMs() + 40);
  // The tone plays on: its level in every 20 ms from 300 ms to the end stays within 1 dB of
  // the tone's, but in the one block of the cut.
  auto level = [&](std::size_t from) {
    double re = 0, im = 0;
    for (std::size_t i = from; i < from + 320; ++i) {
      re += played.audio[i] * std::cos(2 * M_PI * 440 * double(i) / 16000);
      im += played.audio[i] * std::sin(2 * M_PI * 440 * double(i) / 16000);
    }
    return 2 * std::sqrt(re * re + im * im) / 320;
  };
  int off = 0;
  for (std::size_t at = 16 * 300; at + 320 <= 16 * 2700; at += 320) off += std::fabs(20 * std::log10(level(at) / 8000)) > 1;
  EXPECT_LE(off, 1);
}

TEST(NetEqTest, ASenderThatStallsIsHeldForAndTheToneGoesOnInPhase) {
  // 440 Hz in PCMU. At 1 s the sender stalls: then either it goes on from where it was (every
  // later packet comes that much late), or it catches up (the stalled packets come at once).
  struct Row {
    int stallMs;
    bool catchUp;
  };
  for (const Row row : {Row{300, false}, Row{150, true}}) {
    SCOPED_TRACE(::testing::Message() << "stall " << row.stallMs << (row.catchUp ? " caught up" : " fallen behind"));
    std::vector<std::int16_t> tone(16000 * 4);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0));
    std::vector<Sent> arrivals = Encode(0, tone);
    for (Sent& sent : arrivals) {
      if (sent.arrivalMs < 1000) continue;
      sent.arrivalMs = row.catchUp ? std::max<std::int64_t>(sent.arrivalMs, 1000 + row.stallMs) : sent.arrivalMs + row.stallMs;
    }
    NetEq neteq;
    const Played played = Play(neteq, arrivals, 4000 + row.stallMs, 500);
    // Late is not lost: every packet played.
    EXPECT_EQ(played.stats.currentDiscardRate, 0);
    EXPECT_LE(played.stats.currentBufferSize, neteq.TargetDelayMs() + 40);
    if (row.catchUp) {
      EXPECT_GT(played.stats.currentAccelerateRate, 0) << "the delay the stall added is given back";
    }
    // From 100 ms after the late audio resumed, each 20 ms holds the tone at its level: a
    // stretch or cut of a whole number of periods keeps its phase (a 10 ms cut of 440 Hz
    // turns it by 144 degrees, and a block holding one loses about 10 dB).
    auto level = [&](std::size_t from) {
      double re = 0, im = 0;
      for (std::size_t i = from; i < from + 320; ++i) {
        re += played.audio[i] * std::cos(2 * M_PI * 440 * double(i) / 16000);
        im += played.audio[i] * std::sin(2 * M_PI * 440 * double(i) / 16000);
      }
      return 2 * std::sqrt(re * re + im * im) / 320;
    };
    int off = 0;
    for (std::size_t at = 16 * std::size_t(1200 + row.stallMs); at + 320 <= 16 * std::size_t(3900); at += 320) {
      off += std::fabs(20 * std::log10(std::max(level(at), 1.0) / 8000)) > 1;
    }
    EXPECT_EQ(off, 0);
  }
}

TEST(NetEqTest, ConcealmentPerCodecThenComfortNoise) {
  // A 440 Hz tone cut off: each codec conceals the first 20 ms close to the tone; the pitch
  // repetition of G.722 fades to silence within 60 ms, then plays noise at the background level.
  std::vector<std::int16_t> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 16000.0) + (i * 7919 % 61) - 30);
  for (int payloadType : {0, 9, 120}) {
    SCOPED_TRACE(payloadType);
    std::vector<Sent> arrivals = Encode(payloadType, tone);
    NetEq neteq;
    const Played played = Play(neteq, arrivals, 1400);
    // The tone's last sample plays at 1000 ms + the pre-roll: the target, and the first packet
    // arriving 20 ms in.
    const std::size_t cut = static_cast<std::size_t>(tone.size() + 16 * (20 + neteq.TargetDelayMs()));
    auto rms = [&](std::size_t from, std::size_t count) {
      double energy = 0;
      for (std::size_t i = from; i < from + count; ++i) energy += double(played.audio[i]) * played.audio[i];
      return std::sqrt(energy / double(count));
    };
    EXPECT_GT(rms(cut - 320, 320), 4000);
    EXPECT_GT(rms(cut, 160), 2000) << "the first 10 ms of concealment carry on the tone";
    if (payloadType == 9) {
      EXPECT_LT(rms(cut + 16 * 60, 1600), 150) << "faded, then quiet comfort noise";
      EXPECT_GT(rms(cut + 16 * 60, 1600), 3);
    }
  }
}

TEST(NetEqTest, OpusRecoversALostPacketFromTheNextOnesRedundancy) {
  // Every tenth packet lost; the error over the lost stretches, with and without the in-band
  // redundancy the encoder adds when the peer reports losses. The tone jumps to another pitch
  // every 20 ms, so repeating the last period cannot guess the lost one.
  std::vector<std::int16_t> source(16000 * 4);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> pitch(250, 900);
  double phase = 0, frequency = 300;
  for (std::size_t n = 0; n < source.size(); ++n) {
    if (n % 320 == 0) frequency = pitch(random);
    phase += 2 * M_PI * frequency / 16000;
    source[n] = static_cast<std::int16_t>(8000 * std::sin(phase));
  }
  auto lostError = [&](int lossPercent) {
    std::vector<Sent> arrivals = Encode(120, source, lossPercent);
    for (Sent& sent : arrivals) sent.arrivalMs += 20;
    std::vector<Sent> kept;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      if (i % 10 != 5) kept.push_back(arrivals[i]);
    }
    NetEq neteq;
    const std::vector<std::int16_t> played = Play(neteq, kept, 4200).audio;
    // The lag that aligns the first second's received stretches best.
    auto error = [&](int lag, bool lostOnly) {
      double err = 0, energy = 0;
      for (std::size_t i = 0; i < (lostOnly ? arrivals.size() : 50); ++i) {
        if ((i % 10 == 5) != lostOnly) continue;
        for (std::size_t n = i * 320; n < i * 320 + 320 && n + lag < played.size(); ++n) {
          const double d = double(source[n]) - played[n + lag];
          err += d * d;
          energy += double(source[n]) * source[n];
        }
      }
      return err / energy;
    };
    int bestLag = 0;
    for (int lag = 0; lag < 1600; ++lag) {
      if (error(lag, false) < error(bestLag, false)) bestLag = lag;
    }
    return error(bestLag, true);
  };
  const double concealed = lostError(0), recovered = lostError(30);
  EXPECT_LT(recovered, 0.5);
  EXPECT_LT(recovered, concealed / 2) << "concealed " << concealed << ", recovered " << recovered;
}

TEST(NetEqTest, ComfortNoisePacketsFillTheSilenceAtTheirLevel) {
  std::vector<Sent> arrivals = Encode(0, SpeechLike(16000 / 2));
  NetEq neteq;
  Sent noise;
  noise.rtp.payloadType = kComfortNoisePayloadType;
  noise.rtp.sequenceNumber = static_cast<std::uint16_t>(arrivals.back().rtp.sequenceNumber + 1);
  noise.payload = {40};  // -40 dBov, no spectral shape
  noise.arrivalMs = 510;
  std::int16_t frame[160];
  std::vector<std::int16_t> out;
  for (std::int64_t now = 0; now < 1500; now += 10) {
    for (Sent& sent : arrivals) {
      if (sent.arrivalMs == now - 20) neteq.InsertPacket(sent.rtp, sent.payload, now);
    }
    if (now == noise.arrivalMs) {
      EXPECT_TRUE(neteq.InsertComfortNoise(noise.rtp, noise.payload, now));
    }
    neteq.GetAudio(frame, now);
    if (now >= 1000) out.insert(out.end(), frame, frame + 160);
  }
  EXPECT_EQ(neteq.LastOperation(), NetEq::Operation::kComfortNoise);
  double energy = 0;
  for (std::int16_t s : out) energy += double(s) * s;
  EXPECT_NEAR(20 * std::log10(std::sqrt(energy / double(out.size())) / 32767), -40, 1);
  const NetworkStatistics stats = neteq.GetNetworkStatistics();
  EXPECT_EQ(stats.currentExpandRate, 0);
  EXPECT_EQ(stats.currentPacketLossRate, 0);
  // More coefficients than the lattice holds, or nothing: refused.
  EXPECT_FALSE(neteq.InsertComfortNoise(noise.rtp, std::vector<std::uint8_t>(14, 100), 1500));
  EXPECT_FALSE(neteq.InsertComfortNoise(noise.rtp, {}, 1500));
}

}  // namespace
}  // namespace webrtc
