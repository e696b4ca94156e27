// The capture chain as a call sets it up (high-pass filter, the standard canceller at high
// suppression with drift compensation, the DSP controller and non-linear processor in "Monitor",
// adaptive analog gain through a simulated microphone, high noise suppression) on two voiced
// talkers: ours throughout, the far end's in 3 s blocks. Measured as the far end hears it: our
// talker's per-frame gain against its single-talk median, its segmental SNR, the echo left, and
// each figure again with one stage left out, so a fault shows where it comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"

namespace webrtc {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kSeconds = 24;
constexpr int kFarBlockS = 3;

using Samples = std::vector<std::int16_t>;

// A voiced talker: a gliding pitch with formant-weighted partials, syllables at `syllableHz` and
// a pause every 1.7 s, `dbfs` while active.
Samples Voiced(double pitchHz, double syllableHz, double dbfs, double phaseShift) {
  Samples out(static_cast<std::size_t>(kRate) * kSeconds);
  double phase = 0;
  std::vector<double> v(out.size());
  double sum = 0;
  std::size_t active = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate + phaseShift;
    const double pitch = pitchHz * (1 + 0.25 * std::sin(2 * M_PI * 0.37 * t) * std::sin(2 * M_PI * 1.3 * t));
    phase += 2 * M_PI * pitch / kRate;
    const double syllable = std::pow(std::max(0.0, std::sin(2 * M_PI * syllableHz * t)), 0.6);
    const bool pause = std::fmod(t, 1.7) > 1.45;
    double x = 0;
    const double f1 = 500 + 200 * std::sin(2 * M_PI * 0.9 * t),
                 f2 = 1500 + 400 * std::sin(2 * M_PI * 0.6 * t);
    for (int h = 1; h * pitch < 3800; ++h) {
      const double f = h * pitch;
      const double w = 1 / (1 + std::pow((f - f1) / 150, 2)) + 0.6 / (1 + std::pow((f - f2) / 250, 2)) + 0.05;
      x += w / std::sqrt(h) * std::sin(h * phase + h);
    }
    v[i] = pause ? 0 : syllable * x;
    if (v[i] != 0) {
      sum += v[i] * v[i];
      ++active;
    }
  }
  const double scale = 32768 * std::pow(10, dbfs / 20) / std::sqrt(sum / std::max<std::size_t>(active, 1));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::clamp(v[i] * scale, -32768.0, 32767.0));
  return out;
}

bool FarTalksAt(double t) {
  return std::fmod(t, 2.0 * kFarBlockS) >= kFarBlockS;
}

// The far talker in blocks: silent for the first block, then talking and silent in turn.
Samples FarInBlocks() {
  Samples far = Voiced(210, 4.3, -20, 7.3);
  for (std::size_t i = 0; i < far.size(); ++i)
    if (!FarTalksAt(static_cast<double>(i) / kRate)) far[i] = 0;
  return far;
}

// The speaker heard by the microphone `delayMs` late, -10 dB, with a short decaying tail.
Samples Echo(const Samples& far, int delayMs) {
  Samples echo(far.size());
  const int delay = delayMs * kRate / 1000;
  std::vector<double> taps(240);
  std::mt19937 gen(5u);
  std::normal_distribution<double> n(0, 1);
  double energy = 0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    taps[k] = (k == 0 ? 1.0 : 0.3 * n(gen)) * std::exp(-static_cast<double>(k) / 40);
    energy += taps[k] * taps[k];
  }
  for (double& t : taps) t *= std::pow(10, -10.0 / 20) / std::sqrt(energy);
  for (std::size_t i = delay; i < far.size(); ++i) {
    double y = 0;
    for (std::size_t k = 0; k < taps.size() && k + delay <= i; ++k) y += taps[k] * far[i - delay - k];
    echo[i] = static_cast<std::int16_t>(std::clamp(y, -32768.0, 32767.0));
  }
  return echo;
}

// What our chain removes or adds, one stage at a time.
enum class Leave { Nothing, Canceller, Controller, Gain, Suppressor, AllButFilter };
const char* Name(Leave l) {
  switch (l) {
    case Leave::Nothing:
      return "whole chain";
    case Leave::Canceller:
      return "no canceller";
    case Leave::Controller:
      return "no DSP controller/NLP";
    case Leave::Gain:
      return "no gain control";
    case Leave::Suppressor:
      return "no noise suppression";
    case Leave::AllButFilter:
      return "high-pass filter alone";
  }
  return "";
}

struct ChainRun {
  Samples out;
  int finalLevel = 0;
};

// The microphone's analog level scales what it delivers: 255 is full volume, the server's cube law.
double MicGain(int level) {
  return std::pow(std::clamp(level, 0, 255) / 255.0, 3);
}

// The device reports 60 ms for the first 3 s and `laterReportMs` from then on. Far and microphone
// frames come in turns of `run` frames each (a sound server under load delivers them in bursts).
ChainRun Process(const Samples& far, const Samples& mic, Leave leave, int laterReportMs = 60, int run_frames = 1) {
  auto apm = AudioProcessing::Create(0);
  apm->set_sample_rate_hz(kRate);
  apm->Initialize();
  apm->high_pass_filter()->Enable(true);
  if (leave != Leave::AllButFilter && leave != Leave::Canceller) {
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->set_suppression_level(EchoCancellation::kHighSuppression);
    apm->echo_cancellation()->enable_metrics(true);
    apm->echo_cancellation()->enable_drift_compensation(true);
    apm->echo_cancellation()->set_taillength_ms(50);
  }
  if (leave != Leave::AllButFilter && leave != Leave::Controller) {
    apm->kst_dsp_controller()->Enable(true);
    apm->kst_nonlinear_processor()->Enable(true);
    apm->kst_dsp_controller()->set_echo_control_mode(0);
    apm->kst_dsp_controller()->set_echo_suppression_level(0);
    apm->kst_nonlinear_processor()->set_comfort_noise_mode(1);
  }
  if (leave != Leave::AllButFilter && leave != Leave::Gain) {
    apm->gain_control()->set_mode(GainControl::kAdaptiveAnalog);
    apm->gain_control()->Enable(true);
    apm->gain_control()->set_target_level_dbfs(6);
    apm->gain_control()->set_compression_gain_db(9);
    apm->gain_control()->enable_limiter(true);
  }
  if (leave != Leave::AllButFilter && leave != Leave::Suppressor) {
    apm->noise_suppression()->set_level(NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
  }
  ChainRun run;
  run.out.resize(mic.size());
  int level = 255;
  AudioFrame farFrame, nearFrame;
  for (AudioFrame* f : {&farFrame, &nearFrame}) {
    f->sample_rate_hz = kRate;
    f->samples_per_channel = kFrame;
  }
  const std::size_t run_samples = static_cast<std::size_t>(run_frames) * kFrame;
  for (std::size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
    for (std::size_t f = at; at % run_samples == 0 && f < at + run_samples && f + kFrame <= far.size(); f += kFrame) {
      std::copy_n(far.data() + f, kFrame, farFrame.data);
      apm->AnalyzeReverseStream(&farFrame);
    }
    const double g = MicGain(level);
    for (int i = 0; i < kFrame; ++i)
      nearFrame.data[i] = static_cast<std::int16_t>(std::lround(mic[at + i] * g));
    apm->set_stream_delay_ms(at < 3u * kRate ? 60 : laterReportMs);
    if (apm->echo_cancellation()->is_enabled()) apm->echo_cancellation()->set_stream_drift_samples(0);
    if (apm->gain_control()->is_enabled()) apm->gain_control()->set_stream_analog_level(level);
    apm->ProcessStream(&nearFrame);
    if (apm->gain_control()->is_enabled()) level = apm->gain_control()->stream_analog_level();
    std::copy_n(nearFrame.data, kFrame, run.out.data() + at);
  }
  run.finalLevel = level;
  return run;
}

double Db(double p) {
  return 10 * std::log10(std::max(p, 1e-12));
}

struct Figures {
  double singleMedian = 0, doubleMedian = 0, within3 = 0, segSnr = 0, echoDb = 0;
  // The segmental SNR over single-talk and double-talk frames alone.
  double segSnrSingle = 0, segSnrDouble = 0;
  // What the chain sends while our talker pauses and the far end is silent (dBFS).
  double idleDbfs = NAN;
  // Share of the first second's active frames within 6 dB of the single-talk gain or above, and
  // the first of them that is (ms).
  double onset = 0;
  int firstWholeMs = -1;
  int latency = 0;
};

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The chain's latency: the lag (0..20 ms) at which the output best matches the talker.
int Latency(const Samples& talker, const Samples& out) {
  int best = 0;
  double bestScore = -1;
  for (int lag = 0; lag <= 320; ++lag) {
    double c = 0, e = 0;
    for (std::size_t i = 2 * kRate; i + lag < out.size() && i < 8u * kRate; ++i) {
      c += double(talker[i]) * out[i + lag];
      e += double(out[i + lag]) * out[i + lag];
    }
    const double score = c / std::sqrt(std::max(e, 1.0));
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// Per 20 ms frame of our talker (active: within 30 dB of its loudest frame): the first second
// for the onset alone, the rest for gain and SNR.
Figures Measure(const Samples& talker, const Samples& far, const Samples& out, bool nearTalks) {
  Figures f;
  const int hop = 2 * kFrame;
  f.latency = nearTalks ? Latency(talker, out) : 0;
  std::vector<double> single, dbl, all, snr, snrSingle, snrDouble;
  double loudest = -200;
  for (std::size_t at = 0; at + hop <= talker.size(); at += hop) {
    double e = 0;
    for (int i = 0; i < hop; ++i) e += double(talker[at + i]) * talker[at + i];
    loudest = std::max(loudest, Db(e / hop));
  }
  std::vector<std::pair<std::size_t, double>> first;
  double echoOut = 0, farIn = 0, idleOut = 0;
  std::size_t idleFrames = 0;
  for (std::size_t at = 0; at + hop + f.latency <= out.size(); at += hop) {
    double xx = 0, xy = 0, yy = 0, ff = 0;
    for (int i = 0; i < hop; ++i) {
      const double x = talker[at + i], y = out[at + f.latency + i];
      xx += x * x, xy += x * y, yy += y * y, ff += double(far[at + i]) * far[at + i];
    }
    const double t = double(at) / kRate;
    const bool farAround = FarTalksAt(t - 0.3) || FarTalksAt(t) || FarTalksAt(t + 0.1);
    const bool farThroughout = FarTalksAt(t - 0.3) && FarTalksAt(t) && FarTalksAt(t + 0.1);
    const bool active = nearTalks && Db(xx / hop) > loudest - 30;
    if (!nearTalks && t >= 2 && farThroughout) echoOut += yy, farIn += ff;
    if (t >= 1 && xx == 0 && !farAround) idleOut += yy, idleFrames += hop;
    if (!active) continue;
    if (at < std::size_t(kRate)) {
      double yy0 = 0;
      for (int i = 0; i < hop; ++i) yy0 += double(out[at + f.latency + i]) * out[at + f.latency + i];
      first.emplace_back(at, Db(yy0 / hop) - Db(xx / hop));
      continue;
    }
    const double a = xy / std::max(xx, 1.0);
    double noise = 0;
    for (int i = 0; i < hop; ++i) noise += std::pow(out[at + f.latency + i] - a * talker[at + i], 2);
    const double gain = Db(yy / hop) - Db(xx / hop);
    all.push_back(gain);
    if (!farAround) single.push_back(gain);
    if (farThroughout) dbl.push_back(gain);
    snr.push_back(std::clamp(Db(a * a * xx / std::max(noise, 1e-9)), -10.0, 60.0));
    if (!farAround) snrSingle.push_back(snr.back());
    if (farThroughout) snrDouble.push_back(snr.back());
  }
  f.singleMedian = Median(single);
  f.doubleMedian = Median(dbl);
  std::size_t within = 0;
  for (double g : all) within += std::fabs(g - f.singleMedian) <= 3;
  f.within3 = all.empty() ? NAN : double(within) / all.size();
  double s = 0;
  for (double v : snr) s += v;
  f.segSnr = snr.empty() ? NAN : s / snr.size();
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? NAN : sum / v.size();
  };
  f.segSnrSingle = mean(snrSingle);
  f.segSnrDouble = mean(snrDouble);
  f.echoDb = farIn > 0 ? Db(echoOut / farIn) : NAN;
  if (idleFrames > 0) f.idleDbfs = Db(idleOut / idleFrames) - Db(32768.0 * 32768.0);
  std::size_t whole = 0;
  for (const auto& [at, gain] : first) {
    if (gain < f.singleMedian - 6) continue;
    ++whole;
    if (f.firstWholeMs < 0) f.firstWholeMs = static_cast<int>(at * 1000 / kRate);
  }
  f.onset = first.empty() ? NAN : double(whole) / first.size();
  return f;
}

struct Room {
  const char* name;
  bool echo, nearTalks;
  // The echo's delay beyond the 60 ms the device reports.
  bool unreported = false;
  // What the device reports after the first 3 s.
  int laterReportMs = 60;
  // Far and microphone frames in turns of this many.
  int runFrames = 1;
};

class CaptureChainTalkers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    talker = new Samples(Voiced(120, 3.7, -26, 0));
    far = new Samples(FarInBlocks());
    echo = new Samples(Echo(*far, 60));
    lateEcho = new Samples(Echo(*far, 60 + 70));
  }
  static void TearDownTestSuite() {
    delete talker;
    delete far;
    delete echo;
    delete lateEcho;
  }
  static Figures RoomFigures(const Room& room, Leave leave, int* level = nullptr) {
    Samples mic(talker->size());
    std::mt19937 gen(3u);
    std::normal_distribution<double> noise(0, 3);  // about -80 dBFS
    for (std::size_t i = 0; i < mic.size(); ++i) {
      const Samples& heard = room.unreported ? *lateEcho : *echo;
      const double v = (room.nearTalks ? (*talker)[i] : 0) + (room.echo ? heard[i] : 0) + noise(gen);
      mic[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    const ChainRun run = Process(*far, mic, leave, room.laterReportMs, room.runFrames);
    if (level) *level = run.finalLevel;
    // Our talker as the high-pass filter alone gives it: what the rest of the chain should keep.
    const Figures f = Measure(Filtered(), *far, run.out, room.nearTalks);
    std::printf(
        "room %s, %-22s: single-talk gain %6.1f dB, double-talk %6.1f dB, within 3 dB %3.0f %%, "
        "seg SNR %5.1f dB (%.1f / %.1f), idle %5.1f dBFS, echo %6.1f dB, onset %3.0f %% (whole from %d ms), "
        "latency %d, level %d\n",
        room.name, Name(leave), f.singleMedian, f.doubleMedian, 100 * f.within3, f.segSnr, f.segSnrSingle,
        f.segSnrDouble, f.idleDbfs, f.echoDb, 100 * f.onset, f.firstWholeMs, f.latency, run.finalLevel);
    return f;
  }
  static const Samples& Filtered() {
    static const Samples filtered = Process(Samples(talker->size(), 0), *talker, Leave::AllButFilter).out;
    return filtered;
  }
  static Samples* talker;
  static Samples* far;
  static Samples* echo;
  static Samples* lateEcho;
};
Samples* CaptureChainTalkers::talker = nullptr;
Samples* CaptureChainTalkers::far = nullptr;
Samples* CaptureChainTalkers::echo = nullptr;
Samples* CaptureChainTalkers::lateEcho = nullptr;

// Each stage's share, printed; the whole chain's figures are the next tests' business.
TEST_F(CaptureChainTalkers, StagesOneByOne) {
  for (const Room& room :
       {Room{"a", false, true}, Room{"b", true, false}, Room{"c", true, true},
        Room{"b, 70 ms unreported", true, false, true}, Room{"c, 70 ms unreported", true, true, true}}) {
    for (Leave leave : {Leave::Canceller, Leave::Controller, Leave::Gain, Leave::Suppressor})
      RoomFigures(room, leave);
  }
}

// No echo path: the far end's talk changes nothing of ours (once cut by up to 20 dB whenever
// the far end talked), and the chain adds little noise.
TEST_F(CaptureChainTalkers, WithoutEchoOurTalkerIsWholeWhileTheFarEndTalks) {
  const Figures f = RoomFigures(Room{"a", false, true}, Leave::Nothing);
  EXPECT_GE(f.within3, 0.9);
  EXPECT_NEAR(f.doubleMedian, f.singleMedian, 1.5);
  EXPECT_GE(f.segSnr, 30);
  // While the far end talks too (the canceller's overdrive on the near talker once left 26 dB,
  // and its random cuts of bins where two independent talkers seemed coherent 35 dB).
  EXPECT_GE(f.segSnrDouble, 37);
}

// Our talker speaks from the first frame: the noise suppressor once took that talker for the
// noise and sent the first 0.6 s 18 dB low (onset 34 %).
TEST_F(CaptureChainTalkers, ATalkerFromTheFirstFrameIsSentWhole) {
  const Figures f = RoomFigures(Room{"a", false, true}, Leave::Nothing);
  EXPECT_GE(f.onset, 0.9);
  EXPECT_EQ(f.firstWholeMs, 0);
}

// The far end alone through the echo path: 30 dB down or more, also when the echo lies 70 ms
// beyond the delay the device reports (the filter spans 48 ms from it), and when the report
// rises onto the echo after the canceller started.
TEST_F(CaptureChainTalkers, EchoIsRemovedAlsoBeyondTheReportedDelay) {
  for (const Room& room : {Room{"b", true, false}, Room{"b, 70 ms unreported", true, false, true},
                           Room{"b, report rising by 70 ms at 3 s, frames in turns of 8", true, false, true, 130, 8}}) {
    const Figures f = RoomFigures(room, Leave::Nothing);
    EXPECT_LE(f.echoDb, -30) << room.name;
  }
}

// Our talker alone, pausing every 1.7 s: once the gain has settled, the chain's gain over each
// half second (least squares against the high-pass filter alone) stays within 0.8 dB. The
// compressor's envelope once released through every pause, so its gain crept up there and fell
// back at the next syllable: the talker swung by 1.0 dB here, and a call's recording replayed
// lost 5 dB of segmental SNR to it.
TEST_F(CaptureChainTalkers, ATalkerWithPausesKeepsASteadyGain) {
  const ChainRun run = Process(Samples(talker->size(), 0), *talker, Leave::Nothing);
  const Samples& reference = Filtered();
  const int lag = Latency(reference, run.out);
  double lowest = 100, highest = -100;
  for (std::size_t at = 8 * kRate; at + kRate / 2 + lag <= run.out.size(); at += kRate / 2) {
    double xx = 0, xy = 0;
    for (std::size_t i = at; i < at + kRate / 2; ++i) {
      xx += double(reference[i]) * reference[i];
      xy += double(reference[i]) * run.out[i + lag];
    }
    const double gain = 20 * std::log10(std::max(xy / std::max(xx, 1.0), 1e-6));
    lowest = std::min(lowest, gain);
    highest = std::max(highest, gain);
  }
  std::printf("talker with pauses: half-second gain %.2f..%.2f dB, level %d\n", lowest, highest, run.finalLevel);
  EXPECT_LE(highest - lowest, 0.8);
}

// A steady 1 kHz tone at `dbfs` RMS, sounding `onMs` of every `periodMs`, with the microphone's
// faint noise.
Samples GatedTone(double dbfs, int onMs, int periodMs) {
  Samples out(static_cast<std::size_t>(kRate) * kSeconds);
  std::mt19937 gen(11u);
  std::normal_distribution<double> noise(0, 3);
  const double amplitude = 32768 * std::sqrt(2.0) * std::pow(10, dbfs / 20);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool on = static_cast<int>(i * 1000 / kRate) % periodMs < onMs;
    const double tone = on ? amplitude * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate) : 0;
    out[i] = static_cast<std::int16_t>(std::lround(tone + noise(gen)));
  }
  return out;
}

// The largest level change between neighbouring 10 ms frames of the tone's bursts after
// `settledS` seconds, a burst's first and last 30 ms left out (dB).
double LargestStepWithinBursts(const Samples& out, double settledS, int onMs, int periodMs) {
  double largest = 0, previous = NAN;
  for (std::size_t at = static_cast<std::size_t>(settledS * kRate); at + kFrame <= out.size(); at += kFrame) {
    const int ms = static_cast<int>(at * 1000 / kRate) % periodMs;
    if (ms < 30 || ms + 10 > onMs - 30) {
      previous = NAN;
      continue;
    }
    double e = 0;
    for (int i = 0; i < kFrame; ++i) e += double(out[at + i]) * out[at + i];
    const double level = Db(e / kFrame);
    if (!std::isnan(previous)) largest = std::max(largest, std::fabs(level - previous));
    previous = level;
  }
  return largest;
}

// A steady talker leaves the chain steady once the gain has settled: a tone, also one sounding
// in bursts 6 dB over the target level. The gain control once judged the level on what left the
// chain, so the compressor's lift answered every cut of the analog level and the bursts still
// stepped by 1.3 dB 20 s into the call.
TEST(CaptureChainSteadyTalker, ASteadyToneLeavesTheChainSteady) {
  struct Tone {
    double dbfs;
    int onMs, periodMs;
  };
  for (const Tone& t : {Tone{-26, 24000, 24000}, Tone{-12, 400, 1000}}) {
    const Samples tone = GatedTone(t.dbfs, t.onMs, t.periodMs);
    const ChainRun run = Process(Samples(tone.size(), 0), tone, Leave::Nothing);
    const double step = LargestStepWithinBursts(run.out, 12.0, t.onMs, t.periodMs);
    std::printf("tone at %.0f dBFS, %d of %d ms: largest frame-to-frame step %.2f dB, level %d\n", t.dbfs,
                t.onMs, t.periodMs, step, run.finalLevel);
    EXPECT_LE(step, 0.5) << "tone at " << t.dbfs << " dBFS, " << t.onMs << " of " << t.periodMs << " ms";
  }
}

}  // namespace
}  // namespace webrtc
