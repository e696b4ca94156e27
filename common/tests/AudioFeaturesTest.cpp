/*
 * Checks that audio feature switches start with the right values, that SetAudioFeatures changes
 * the ones whose keys it knows, and that it logs what it did. The switches and the log are shared
 * by the whole process, so the fixture resets both around each test. Tests call SetAudioFeatures,
 * read the switches back through getAudioFeatures, and take the captured log text to compare names
 * and order.
 */
#include "common/AudioFeatures.h"

#include <gtest/gtest.h>

#include "talk/base/logging.h"
#include "talk/tests/LogCapture.h"

namespace {

// The switches are process-wide: each test starts from the library's initial values and
// leaves them so.
class AudioFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
  }
  void TearDown() override {
    talk_base::testing::resetLogging();
    reset();
  }
  // Puts switch 0 on and the rest off, the same state the first test expects of a fresh
  // AudioFeatures.
  static void reset() {
    for (std::size_t i = 0; i < kAudioFeatureCount; ++i) {
      getAudioFeatures().set(static_cast<AudioFeature>(i), i == 0);
    }
  }
  // Shared with the capture stream, which writes the text that the tests read here.
  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(AudioFeaturesTest, StartWithTypingDetectionOnly) {
  // A new object rather than the process-wide one, whose values the fixture has already
  // overwritten.
  AudioFeatures fresh;
  for (std::size_t i = 0; i < kAudioFeatureCount; ++i) {
    EXPECT_EQ(fresh.get(static_cast<AudioFeature>(i)), i == 0) << i;
  }
  EXPECT_EQ(kAudioFeatureKeys[7], "win_core_audio_dev_notify2");
  EXPECT_EQ(kAudioFeatureKeys[18], "");
  EXPECT_EQ(kAudioFeatureKeys[21], "subscribe_to_audio_session_events");
}

TEST_F(AudioFeaturesTest, KnownKeysSetTheirSwitchesInKeyOrderAndLog) {
  SetAudioFeatures({{"typing_detection", false}, {"aec_psycho_nlp", true}, {"unknown_feature", true}, {"", true}});
  AudioFeatures& flags = getAudioFeatures();
  // The fixture turned this switch on, so false shows that the call really changed it.
  EXPECT_FALSE(flags.get(AudioFeature::TypingDetection));
  EXPECT_TRUE(flags.get(AudioFeature::AecPsychoNlp));
  EXPECT_FALSE(flags.get(AudioFeature::Unused18));
  const std::string text = log_->take();
  const std::size_t nlp = text.find("SetAudioFeatures() aec_psycho_nlp = true");
  const std::size_t typing = text.find("SetAudioFeatures() typing_detection = false");
  ASSERT_NE(nlp, std::string::npos) << text;
  ASSERT_NE(typing, std::string::npos) << text;
  EXPECT_LT(nlp, typing);  // "aec..." sorts first
  EXPECT_EQ(text.find("unknown_feature"), std::string::npos);
}

TEST_F(AudioFeaturesTest, NamedLogTextsAndTheSpeakerUnmuteThatIsAlwaysOn) {
  // The request is false, yet both the switch and its log line must say true. The first two keys
  // are logged under other names, the third under its own.
  SetAudioFeatures({{"speaker_auto_system_unmute", false},
                    {"enable_custom_aec_win", true},
                    {"enable_core_audio_win", false}});
  AudioFeatures& flags = getAudioFeatures();
  EXPECT_TRUE(flags.get(AudioFeature::SpeakerAutoSystemUnmute));
  EXPECT_TRUE(flags.get(AudioFeature::EnableCustomAecWin));
  const std::string text = log_->take();
  EXPECT_NE(text.find("SetAudioFeatures() mSpeakerAutoUnmute = true"), std::string::npos) << text;
  EXPECT_NE(text.find("SetAudioFeatures() enable_custom_aec = true"), std::string::npos) << text;
  EXPECT_NE(text.find("SetAudioFeatures() enable_core_audio_win = false"), std::string::npos) << text;
}

}  // namespace
