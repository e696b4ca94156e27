// A speaker loaded into a private PulseAudio daemon mid-meeting: the device manager's change
// becomes message 83, which finds the new speaker, refreshes the stack's device list and tells
// the page (result 5).
#include <gtest/gtest.h>

#include <pjmedia/audiodev.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/audio/AudioService.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "tests/peers/PulseAudioServer.h"

namespace kst_loft {
namespace {

namespace audio = kst::platform::audio;

struct Results : talk_base::MessageHandler {
  void OnMessage(talk_base::Message*) override {}
};

bool stackLists(const std::string& identifier) {
  for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS && identifier == info.driver) return true;
  }
  return false;
}

TEST(DeviceArrivalPulse, LoadedSpeakerIsFoundAndReported) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  // The process's service reaches this daemon once it has reconnected.
  bool reached = false;
  for (int i = 0; i < 500 && !reached; ++i) {
    audio::AudioError error = audio::AudioError::Other;
    const auto sinks = audio::audioService().devices(audio::Target::Sink, &error);
    reached = error == audio::AudioError::None &&
              std::any_of(sinks.begin(), sinks.end(), [](const auto& d) { return d.identifier == "vsink"; });
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reached);
  pjmedia_aud_subsys_init();
  AudioFeatures soundFeatures;
  ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(soundFeatures, nullptr)), PJ_SUCCESS);

  talk_base::Thread sip, queue;
  Results results;
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    sip.Clear(&manager);  // the start-up request: the lists are read directly
    manager.postLocalDevices();
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) delete msg.pdata;
    ASSERT_FALSE(stackLists("newspk"));

    ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=newspk"));
    // The change arrives on the server's thread and is posted 150 ms later; bounded wait.
    ASSERT_TRUE(sip.Get(&msg, 10000, false));
    ASSERT_EQ(msg.message_id, MSG_DEVICES_CHANGED);
    sip.Dispatch(&msg);

    std::vector<ChangeDevInfo> changes;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      auto* typed = dynamic_cast<talk_base::TypedMessageData<std::vector<ChangeDevInfo>>*>(payload.get());
      if (msg.message_id == API_MSG_DEVICES_CHANGED && typed) changes = typed->data();
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].type, 2);
    EXPECT_EQ(changes[0].action, 1);
    EXPECT_EQ(changes[0].guid, "newspk");
    EXPECT_TRUE(stackLists("newspk"));
    sip.Clear(&manager);
  }
  pjmedia_aud_subsys_shutdown();
}

}  // namespace
}  // namespace kst_loft
