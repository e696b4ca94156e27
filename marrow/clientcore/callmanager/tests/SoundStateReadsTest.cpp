// The page's sound-state reads on the call manager, with the audio feature switch that makes
// it read the devices directly.
#include <gtest/gtest.h>

#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/SipManager.h"

namespace {

// The switches are process-wide: the one this test turns on is off again after it.
class SoundStateReads : public ::testing::Test {
 protected:
  void SetUp() override { getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, false); }
  void TearDown() override { getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, false); }
};

// A platform that answers the level polls, which the plug-in's own does not serve yet.
class PollingManager : public kst_loft::tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  bool platformHandles(std::uint32_t id) const override {
    return id == kst_loft::MSG_POLL_SOUND_SETTINGS || id == kst_loft::MSG_POLL_MIC_SPEAKER ||
           tamberSipManager::platformHandles(id);
  }
};

// The page's state reads answer the kept values; only without direct device reads do they
// start a measurement on the SIP thread, and never a second while one runs.
TEST_F(SoundStateReads, StartMeasurementsUnlessTheDeviceIsReadDirectly) {
  talk_base::Thread sip;
  PollingManager manager(&sip, nullptr, nullptr, SipManagerSettings{});
  auto drain = [&] {
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      delete msg.pdata;
    }
    return ids;
  };
  ASSERT_EQ(drain(), std::vector<std::uint32_t>{kst_loft::MSG_INIT_SIP});  // the start-up request
  manager.keptSpeakerVolume = 128;
  manager.keptMicVolume = 255;
  manager.keptMicMute = true;
  bool muted = true;
  std::int32_t volume = 0;
  manager.probeSoundSettings(muted);
  EXPECT_FALSE(muted);
  manager.probeSoundSetting(volume);
  EXPECT_EQ(volume, 128);
  manager.postPollMicSpeaker2(muted);
  EXPECT_TRUE(muted);
  manager.postPollMicSpeaker3(volume);
  EXPECT_EQ(volume, 255);
  EXPECT_EQ(drain(), (std::vector<std::uint32_t>{kst_loft::MSG_POLL_SOUND_SETTINGS, kst_loft::MSG_POLL_MIC_SPEAKER}));

  manager.speakerLevelCountdown = 0;
  manager.micLevelCountdown = 0;
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  manager.keptSpeakerVolume = 0;  // a volume of 0 counts as muted
  manager.probeSoundSettings(muted);
  EXPECT_TRUE(muted);
  manager.postPollMicSpeaker3(volume);
  EXPECT_TRUE(drain().empty());
}

}  // namespace
