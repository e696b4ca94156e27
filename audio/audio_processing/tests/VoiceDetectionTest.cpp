// The capture voice detection on its own module: white noise, then a tone added to it that
// lifts the frames' power some dB. The likelihood sets how far above the noise a frame must
// stand to count as voice.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {
namespace {

// Fraction of the tone's frames (after its first 100 ms) reported as voice, and of the noise
// frames before it.
struct Activity {
  double tone = 0.0;
  double noise = 0.0;
};

Activity Detect(VoiceDetection::Likelihood likelihood, double frameAboveNoiseDb) {
  auto apm = AudioProcessing::Create(0);
  EXPECT_EQ(apm->Initialize(), 0);
  EXPECT_EQ(apm->voice_detection()->Enable(true), 0);
  EXPECT_EQ(apm->voice_detection()->set_likelihood(likelihood), 0);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 100.0);  // about -50 dB below full scale
  const double tonePower = 100.0 * 100.0 * (std::pow(10.0, frameAboveNoiseDb / 10.0) - 1.0);
  const double toneAmplitude = std::sqrt(2.0 * tonePower);
  Activity activity;
  int n = 0;
  for (int frameIndex = 0; frameIndex < 300; ++frameIndex) {
    AudioFrame frame;
    frame.sample_rate_hz = 16000;
    frame.samples_per_channel = 160;
    const bool tone = frameIndex >= 200;
    for (int i = 0; i < 160; ++i, ++n) {
      const double t = tone ? toneAmplitude * std::sin(2 * std::numbers::pi * 440 * n / 16000.0) : 0.0;
      frame.data[i] = static_cast<std::int16_t>(std::lround(t + noise(random)));
    }
    EXPECT_EQ(apm->ProcessStream(&frame), 0);
    const bool voice = frame.vad_activity == AudioFrame::kVadActive;
    EXPECT_EQ(voice, apm->voice_detection()->stream_has_voice());
    if (tone && frameIndex >= 210) activity.tone += voice / 90.0;
    if (!tone && frameIndex >= 20) activity.noise += voice / 180.0;
  }
  return activity;
}

TEST(VoiceDetectionTest, TheLikelihoodSetsHowFarAboveTheNoiseVoiceMustBe) {
  struct Row {
    VoiceDetection::Likelihood likelihood;
    double frameAboveNoiseDb;
    bool voice;
  };
  using V = VoiceDetection;
  const Row rows[] = {
      {V::kHighLikelihood, 4, true},      {V::kModerateLikelihood, 4, false},
      {V::kModerateLikelihood, 8.5, true}, {V::kLowLikelihood, 8.5, false},
      {V::kLowLikelihood, 14, true},       {V::kVeryLowLikelihood, 14, false},
      {V::kVeryLowLikelihood, 20, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "likelihood " << row.likelihood << ", frames " << row.frameAboveNoiseDb << " dB");
    const Activity activity = Detect(row.likelihood, row.frameAboveNoiseDb);
    if (row.voice) {
      EXPECT_GE(activity.tone, 0.9);
    } else {
      EXPECT_LE(activity.tone, 0.1);
    }
    EXPECT_LE(activity.noise, 0.05);  // steady noise is never voice
  }
}

TEST(VoiceDetectionTest, SettingsAndTheFrameWithoutDetection) {
  auto apm = AudioProcessing::Create(0);
  ASSERT_EQ(apm->Initialize(), 0);
  VoiceDetection& vad = *apm->voice_detection();
  EXPECT_EQ(vad.likelihood(), VoiceDetection::kLowLikelihood);
  EXPECT_EQ(vad.set_likelihood(static_cast<VoiceDetection::Likelihood>(4)), AudioProcessing::kBadParameterError);
  EXPECT_EQ(vad.likelihood(), VoiceDetection::kLowLikelihood);
  // Off, the frame's activity stays unknown.
  AudioFrame frame;
  frame.sample_rate_hz = 16000;
  frame.samples_per_channel = 160;
  frame.data[0] = 30000;
  ASSERT_EQ(apm->ProcessStream(&frame), 0);
  EXPECT_EQ(frame.vad_activity, AudioFrame::kVadUnknown);
}

}  // namespace
}  // namespace webrtc
