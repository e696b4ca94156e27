// The call manager's own window picker on a display of the test's own: a monitor removed while
// a screen is shared, or the shared application ending, reaches the page as result 34, through
// the picker's loop thread and the SIP thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/peers/X11Target.h"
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

// Turns the SIP thread by hand until message 87 came and was handled (up to 10 s of real time:
// the watcher's checks and the half-second settling delay run on it), then takes the page's
// result 34.
std::optional<ScreenDeviceConfigChange> layoutChangeForThePage(talk_base::Thread& sip,
                                                               talk_base::Thread& queue) {
  bool handled = false;
  for (int waited = 0; !handled && waited < 100; ++waited) {
    talk_base::Message msg;
    if (!sip.Get(&msg, 100, false)) continue;
    if (msg.message_id == MSG_SCREEN_LAYOUT_CHANGED) {
      handled = true;
      sip.Dispatch(&msg);
    } else {
      delete msg.pdata;
    }
  }
  talk_base::MessageList page;
  queue.Clear(nullptr, API_MSG_SCREENS_CHANGED, &page);
  std::optional<ScreenDeviceConfigChange> change;
  for (talk_base::Message& msg : page) {
    if (auto* typed = dynamic_cast<talk_base::TypedMessageData<ScreenDeviceConfigChange>*>(msg.pdata);
        typed && page.size() == 1)
      change = typed->data();
    delete msg.pdata;
  }
  return change;
}

// The client core's share-source call, reachable from the tests.
struct ShareManager : tamberSipManager {
  using tamberSipManager::selectShareSource;
  using tamberSipManager::tamberSipManager;
};

// A started manager with its own picker, on threads the test turns by hand.
struct Manager {
  Manager() : manager(&sip, &results, &queue, SipManagerSettings{}) {
    // The user agent starts, as message 87's camera refresh needs it.
    talk_base::Message init;
    if (sip.Get(&init, 0, false) && init.message_id == MSG_INIT_SIP) sip.Dispatch(&init);
    dropAll(sip);
    dropAll(queue);
  }
  ~Manager() {
    dropAll(sip);
    dropAll(queue);
  }
  talk_base::Thread sip, queue;
  Results results;
  ShareManager manager;
};

struct RemovalCase {
  const char* removed;
  bool endSharing;
};
void PrintTo(const RemovalCase& c, std::ostream* out) {
  *out << c.removed;
}

class PickerLayout : public ::testing::TestWithParam<RemovalCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ready()); }
  kst::testing::XvfbDisplay xvfb_;
};

// RIGHT is shared: removing it ends the share, removing LEFT only changes the layout.
TEST_P(PickerLayout, MonitorRemovalReachesThePage) {
  // On a thread of its own, whose X connection ends with it before the server.
  std::thread([&] {
    Manager m;
    ASSERT_TRUE(m.manager.appSharingSupported());
    m.manager.selectShareSource(true, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\1", 0, 0);
    ASSERT_EQ(
        std::system((std::string("xrandr --delmonitor ") + GetParam().removed + " >/dev/null 2>&1").c_str()),
        0);
    ASSERT_TRUE(xvfb_.nudgeScreenSize());
    const std::optional<ScreenDeviceConfigChange> change = layoutChangeForThePage(m.sip, m.queue);
    ASSERT_TRUE(change.has_value());
    EXPECT_TRUE(change->layoutChanged);
    EXPECT_EQ(change->endSharing, GetParam().endSharing);
  }).join();
}

// The shared application is watched from the picker's own thread, though the share was chosen
// on the SIP thread: its end ends the share.
TEST_F(PickerLayout, SharedApplicationEndingEndsTheShare) {
  std::thread([&] {
    Manager m;
    auto target =
        std::make_unique<kst::appcapture::testing::X11Target>(std::vector<std::string>{"--title", "shared"});
    const unsigned pid = target->pid();
    m.manager.selectShareSource(true, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\0\\" + std::to_string(pid), 1,
                                0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    target.reset();  // reaped
    const std::optional<ScreenDeviceConfigChange> change = layoutChangeForThePage(m.sip, m.queue);
    ASSERT_TRUE(change.has_value());
    EXPECT_FALSE(change->layoutChanged);
    EXPECT_TRUE(change->endSharing);
  }).join();
}

INSTANTIATE_TEST_SUITE_P(Monitors, PickerLayout,
                         ::testing::Values(RemovalCase{"RIGHT", true}, RemovalCase{"LEFT", false}),
                         [](const auto& info) { return std::string(info.param.removed); });

}  // namespace
}  // namespace kst_loft
