// The call manager's own window picker on a display of the test's own: a monitor removed while
// a screen is shared reaches the page as result 34, through the picker's loop thread and the
// SIP thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst_loft {
namespace {

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

void dropAll(talk_base::Thread& thread) {
  talk_base::MessageList removed;
  thread.Clear(nullptr, talk_base::MQID_ANY, &removed);
  for (talk_base::Message& msg : removed) delete msg.pdata;
}

// The client core's share-source call, reachable from the test.
struct ShareManager : tamberSipManager {
  using tamberSipManager::selectShareSource;
  using tamberSipManager::tamberSipManager;
};

struct RemovalCase {
  const char* removed;
  bool endSharing;
};
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.removed; }

class PickerLayout : public ::testing::TestWithParam<RemovalCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  kst::testing::XvfbDisplay xvfb_;
};

// RIGHT is shared: removing it ends the share, removing LEFT only changes the layout.
TEST_P(PickerLayout, MonitorRemovalReachesThePage) {
  // On a thread of its own, whose X connection ends with it before the server.
  std::thread([&] {
    talk_base::Thread sip, queue;
    Results results;
    ShareManager manager(&sip, &results, &queue, SipManagerSettings{});
    // The user agent starts, as message 87's camera refresh needs it.
    talk_base::Message init;
    if (sip.Get(&init, 0, false) && init.message_id == MSG_INIT_SIP) sip.Dispatch(&init);
    dropAll(sip);
    dropAll(queue);
    ASSERT_TRUE(manager.appSharingSupported());
    manager.selectShareSource(true, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\1", 0, 0);

    ASSERT_EQ(std::system((std::string("xrandr --delmonitor ") + GetParam().removed + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(xvfb_.nudgeScreenSize());
    // The watcher's check and the half-second settling delay run on real time.
    bool layoutMessage = false;
    for (int waited = 0; !layoutMessage && waited < 100; ++waited) {
      talk_base::Message msg;
      if (!sip.Get(&msg, 100, false)) continue;
      if (msg.message_id == MSG_SCREEN_LAYOUT_CHANGED) {
        layoutMessage = true;
        sip.Dispatch(&msg);
      } else {
        delete msg.pdata;
      }
    }
    ASSERT_TRUE(layoutMessage);
    talk_base::MessageList page;
    queue.Clear(nullptr, API_MSG_SCREENS_CHANGED, &page);
    ASSERT_EQ(page.size(), 1u);
    auto* change = dynamic_cast<talk_base::TypedMessageData<ScreenDeviceConfigChange>*>(page.front().pdata);
    ASSERT_NE(change, nullptr);
    EXPECT_TRUE(change->data().layoutChanged);
    EXPECT_EQ(change->data().endSharing, GetParam().endSharing);
    delete page.front().pdata;
    dropAll(sip);
    dropAll(queue);
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Monitors, PickerLayout,
                         ::testing::Values(RemovalCase{"RIGHT", true}, RemovalCase{"LEFT", false}),
                         [](const auto& info) { return std::string(info.param.removed); });

}  // namespace
}  // namespace kst_loft
