// Our gain control on a speech-like talker through a simulated microphone whose analog level
// scales the input, printed beside 0.3's adaptive analog gain control on the same input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/audio_processing/gain_control_core.h"

namespace webrtc {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;
constexpr int kTargetDbfs = 3;

using Samples = std::vector<std::int16_t>;

// A talker at `dbfs` while active over microphone noise at -70 dBFS.
Samples Talker(int seconds, float dbfs) {
  Samples s = echo_path::SpeechLike(seconds * kRate, 1357u);
  std::mt19937 gen(11u);
  std::normal_distribution<float> noise(0.0f, 10.0f);
  const float scale = std::pow(10.0f, (dbfs + 20.0f) / 20.0f);  // the source is at -20 dBFS
  for (auto& v : s) v = static_cast<std::int16_t>(std::clamp(v * scale + noise(gen), -32768.0f, 32767.0f));
  return s;
}

// The microphone spans -25 dB (level 0) to +25 dB (level 255), about 0 dB at 127.
float MicGain(int level) { return std::pow(10.0f, (50.0f * level / 255.0f - 25.0f) / 20.0f); }

double FramePower(const std::int16_t* s) {
  double sum = 0.0;
  for (int i = 0; i < kFrame; ++i) sum += double(s[i]) * s[i];
  return sum / kFrame;
}

double Dbfs(double power) { return 10.0 * std::log10(power / (32768.0 * 32768.0) + 1e-12); }

// The output's speech level over frames [first, last): the frames where the source talker is
// within 6 dB of its active level.
double SpeechLevelDbfs(const Samples& source, const Samples& out, int first, int last) {
  double active = 0.0;
  int count = 0;
  for (int f = 0; f < static_cast<int>(source.size()) / kFrame; ++f) {
    if (Dbfs(FramePower(&source[f * kFrame])) > -60.0) {
      active += FramePower(&source[f * kFrame]);
      ++count;
    }
  }
  active /= count;
  double sum = 0.0;
  int frames = 0;
  for (int f = first; f < last; ++f) {
    if (FramePower(&source[f * kFrame]) > active / 4.0) {
      sum += FramePower(&out[f * kFrame]);
      ++frames;
    }
  }
  return Dbfs(sum / frames);
}

// Runs the source through the microphone at the level the gain control asks for; the process
// function takes the microphone's frame and the level it was taken at and returns the next.
Samples RunMicrophone(const Samples& source, int level, const std::function<int(std::int16_t*, int)>& process) {
  Samples out(source.size());
  for (std::size_t at = 0; at + kFrame <= source.size(); at += kFrame) {
    const float gain = MicGain(level);
    for (int i = 0; i < kFrame; ++i) {
      out[at + i] = static_cast<std::int16_t>(std::clamp(source[at + i] * gain, -32768.0f, 32767.0f));
    }
    level = process(&out[at], level);
  }
  return out;
}

struct Module {
  explicit Module(int mode) {
    EXPECT_EQ(apm.set_sample_rate_hz(kRate), 0);
    GainControl* agc = apm.gain_control();
    EXPECT_EQ(agc->set_mode(mode), 0);
    EXPECT_EQ(agc->set_target_level_dbfs(kTargetDbfs), 0);
    EXPECT_EQ(agc->Enable(true), 0);
    frame.sample_rate_hz = kRate;
    frame.samples_per_channel = kFrame;
  }
  // One frame in place; the analog level for the next.
  int Process(std::int16_t* samples, int level) {
    std::copy_n(samples, kFrame, frame.data);
    EXPECT_EQ(apm.gain_control()->set_stream_analog_level(level), 0);
    EXPECT_EQ(apm.ProcessStream(&frame), 0);
    std::copy_n(frame.data, kFrame, samples);
    return apm.gain_control()->stream_analog_level();
  }
  AudioProcessingImpl apm{0};
  AudioFrame frame;
};

TEST(GainControlSignalTest, AnalogGainBringsQuietSpeechToTheTarget) {
  const Samples source = Talker(10, -35.0f);
  const int start = 127;
  Module ours(GainControl::kAdaptiveAnalog);
  int our_level = start;
  const Samples our_out = RunMicrophone(source, start, [&](std::int16_t* s, int level) {
    return our_level = ours.Process(s, level);
  });
  const double target = -(kTargetDbfs + GainControlCore::kSpeechCrestDb);
  const int frames = static_cast<int>(source.size()) / kFrame;
  const double ours_db = SpeechLevelDbfs(source, our_out, frames - 200, frames);

  echo_path::Apm03 apm03;
  ASSERT_TRUE(apm03.agc_create_analog != nullptr) << apm03.error;
  Apm03Agc* agc = apm03.agc_create_analog(kRate, kTargetDbfs);
  ASSERT_NE(agc, nullptr);
  int their_level = start;
  const Samples their_out = RunMicrophone(source, start, [&](std::int16_t* s, int level) {
    EXPECT_EQ(apm03.agc_process_analog(agc, s, level, &their_level), 0);
    return their_level;
  });
  apm03.agc_free(agc);
  const double theirs_db = SpeechLevelDbfs(source, their_out, frames - 200, frames);
  std::printf("speech at -35 dBFS after 10 s: ours %.2f dBFS at level %d, 0.3 %.2f dBFS at level %d, target %.0f\n",
              ours_db, our_level, theirs_db, their_level, target);
  EXPECT_NEAR(ours_db, target, 2.0);
}

// While the DSP controller does not allow adaptation (here: enabled and locally muted), loud
// input moves neither the digital gain nor the analog level.
TEST(GainControlSignalTest, EchoInputHoldsTheGain) {
  for (int mode : {GainControl::kAdaptiveAnalog, GainControl::kAdaptiveDigital}) {
    Module m(mode);
    ASSERT_EQ(m.apm.kst_dsp_controller()->Enable(true), 0);
    ASSERT_EQ(m.apm.kst_dsp_controller()->set_mute_status(true), 0);
    Samples source = Talker(10, -6.0f);
    float low = 1e9f, high = -1e9f;
    int level = 127;
    for (std::size_t at = 0; at + kFrame <= source.size(); at += kFrame) {
      level = m.Process(&source[at], level);
      GainControl::Statistics stats{};
      ASSERT_EQ(m.apm.gain_control()->GetStatistics(&stats), 0);
      ASSERT_EQ(stats[4], 1.0f);
      low = std::min(low, stats[2]);
      high = std::max(high, stats[2]);
    }
    EXPECT_LT(high - low, 0.1f) << "mode " << mode;
    if (mode == GainControl::kAdaptiveAnalog) EXPECT_EQ(level, 127);
  }
}

// A burst 10 dB over speech the gain has settled on: no output sample passes the ceiling.
TEST(GainControlSignalTest, LimiterHoldsABurst) {
  for (bool limiter : {true, false}) {
    Module m(GainControl::kAdaptiveDigital);
    ASSERT_EQ(m.apm.gain_control()->enable_limiter(limiter), 0);
    Samples source = Talker(8, -15.0f);
    for (std::size_t i = 5 * kRate; i < 6 * kRate; ++i) {
      source[i] = static_cast<std::int16_t>(std::clamp(source[i] * 3.1623f, -32768.0f, 32767.0f));
    }
    int peak = 0;
    for (std::size_t at = 0; at + kFrame <= source.size(); at += kFrame) {
      m.Process(&source[at], 0);
      for (int i = 0; i < kFrame; ++i) peak = std::max(peak, std::abs(int(source[at + i])));
    }
    std::printf("limiter %s: output peak %d\n", limiter ? "on" : "off", peak);
    if (limiter) {
      EXPECT_LE(peak, GainControlCore::kLimiterCeiling);
    } else {
      EXPECT_GT(peak, GainControlCore::kLimiterCeiling);
    }
  }
}

// The call's microphone as the sound server gives it: level 255 is the source at 100 %, and the
// server's volume is cubic (level 127 is -18 dB, 64 is -36 dB). A new level reaches the samples
// only kLag frames later: what is already captured was taken at the old one.
class ServerMicrophone {
 public:
  static constexpr int kLag = 30;
  float Gain() const { return std::pow(applied_ / 255.0f, 3.0f); }
  void Set(int level) {
    pending_.push_back(level);
    if (static_cast<int>(pending_.size()) > kLag) {
      applied_ = pending_.front();
      pending_.erase(pending_.begin());
    }
  }

 private:
  std::vector<int> pending_;
  int applied_ = 255;
};

// The capture chain as a call sets it up (conference canceller, noise suppression, the DSP
// controller in Monitor, adaptive analog gain at 6 dBOv with 9 dB compression), the microphone
// starting at 255 and hearing `near` plus the far end `far` 40 ms late. Returns the output and
// the lowest level the gain asked for.
Samples CallChain(const Samples& near, const Samples& far, int* lowest, int* last) {
  Module m(GainControl::kAdaptiveAnalog);
  EXPECT_EQ(m.apm.gain_control()->set_target_level_dbfs(6), 0);
  EXPECT_EQ(m.apm.gain_control()->set_compression_gain_db(9), 0);
  EXPECT_EQ(m.apm.echo_cancellation()->Enable(true), 0);
  EXPECT_EQ(m.apm.noise_suppression()->Enable(true), 0);
  EXPECT_EQ(m.apm.kst_dsp_controller()->Enable(true), 0);
  EXPECT_EQ(m.apm.kst_dsp_controller()->set_echo_control_mode(0), 0);
  ServerMicrophone mic;
  Samples out(near.size());
  int level = 255;
  *lowest = level;
  AudioFrame render;
  render.sample_rate_hz = kRate;
  render.samples_per_channel = kFrame;
  for (std::size_t at = 0; at + kFrame <= near.size(); at += kFrame) {
    std::copy_n(&far[at], kFrame, render.data);
    m.apm.AnalyzeReverseStream(&render);
    for (int i = 0; i < kFrame; ++i) {
      const float echo = at + i >= 640 ? 0.5f * far[at + i - 640] : 0.0f;
      out[at + i] = static_cast<std::int16_t>(std::clamp((near[at + i] + echo) * mic.Gain(), -32768.0f, 32767.0f));
    }
    m.apm.set_stream_delay_ms(40);
    level = m.Process(&out[at], level);
    *lowest = std::min(*lowest, level);
    mic.Set(level);
  }
  *last = level;
  return out;
}

// A near talker 6 dB over the target on a microphone at full volume: the gain lowers the level
// while the controller hears near-end talk, and the talker leaves at the target, the level
// settled far above where speech would fall out of its measure.
TEST(GainControlSignalTest, CallMicrophoneSettlesANearTalkerAtTheTarget) {
  const Samples near = Talker(20, -12.0f), silent(near.size(), 0);
  int lowest = 0, last = 0;
  const Samples out = CallChain(near, silent, &lowest, &last);
  const int frames = static_cast<int>(near.size()) / kFrame;
  const double speech = SpeechLevelDbfs(near, out, frames - 500, frames);
  std::printf("near talker at -12 dBFS: %.1f dBFS over the last 5 s, level %d (lowest %d), target -18\n", speech,
              last, lowest);
  EXPECT_NEAR(speech, -18.0, 3.0);
  EXPECT_LT(lowest, 255);
  EXPECT_GE(lowest, 150);
}

// The far end alone, loud in the microphone: the controller hears far-end talk, so the echo never
// moves the level.
TEST(GainControlSignalTest, CallMicrophoneKeepsItsLevelUnderFarEndEcho) {
  const Samples far = Talker(10, -6.0f), silent(far.size(), 0);
  int lowest = 0, last = 0;
  CallChain(silent, far, &lowest, &last);
  EXPECT_EQ(lowest, 255);
}

}  // namespace
}  // namespace webrtc
