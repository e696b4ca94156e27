// The capture voice detection on its own module: white noise, then a tone added to it that
// lifts the frames' power some dB. The decisions are 0.3's detector's, frame for frame.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio/audio_processing/apm03_library.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {
namespace {

// Fraction of the tone's frames (after its first 100 ms) reported as voice, and of the noise
// frames before it.
struct Activity {
  double tone = 0.0;
  double noise = 0.0;
  std::vector<bool> ours, direct;  // every frame's decision, ours and a 0.3 instance's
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
  const Apm03Library* library = Apm03Library::Get();
  EXPECT_NE(library, nullptr) << Apm03Library::LoadError();
  Apm03Handle direct(library->vad_create(16000, likelihood), library->vad_free);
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
    activity.direct.push_back(library->vad_process(direct.get(), frame.data) == 1);
    EXPECT_EQ(apm->ProcessStream(&frame), 0);
    const bool voice = frame.vad_activity == AudioFrame::kVadActive;
    EXPECT_EQ(voice, apm->voice_detection()->stream_has_voice());
    activity.ours.push_back(voice);
    if (tone && frameIndex >= 210) activity.tone += voice / 90.0;
    if (!tone && frameIndex >= 20) activity.noise += voice / 180.0;
  }
  return activity;
}

TEST(VoiceDetectionTest, DecisionsAre03sForEveryLikelihood) {
  using V = VoiceDetection;
  for (V::Likelihood likelihood : {V::kVeryLowLikelihood, V::kLowLikelihood, V::kModerateLikelihood, V::kHighLikelihood}) {
    for (double above_noise_db : {4.0, 14.0, 30.0}) {
      SCOPED_TRACE(testing::Message() << "likelihood " << likelihood << ", frames " << above_noise_db << " dB");
      const Activity activity = Detect(likelihood, above_noise_db);
      EXPECT_EQ(activity.ours, activity.direct);
    }
  }
  // A loud tone is voice to the most willing detector.
  EXPECT_GE(Detect(V::kHighLikelihood, 30.0).tone, 0.5);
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
