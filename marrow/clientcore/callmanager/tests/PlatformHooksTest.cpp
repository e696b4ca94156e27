// The platform's first look at the call's audio events, and a shared application brought to
// the front.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "sipstack/voe_dev/KSTObserver.h"
#include "video/picker/WindowPicker.h"

namespace kst_loft {
namespace {

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

// A started manager on threads the test turns by hand.
struct Manager {
  Manager() : manager(&sip, &results, &queue, SipManagerSettings{}) {
    talk_base::Message init;
    if (sip.Get(&init, 0, false) && init.message_id == MSG_INIT_SIP) sip.Dispatch(&init);
    takeAll(queue);
    takeAll(sip);
  }
  ~Manager() {
    takeAll(queue);
    takeAll(sip);
  }
  // The ids waiting on a thread, delayed ones included; they are dropped.
  static std::vector<std::uint32_t> takeAll(talk_base::Thread& thread) {
    talk_base::MessageList removed;
    thread.Clear(nullptr, talk_base::MQID_ANY, &removed);
    std::vector<std::uint32_t> ids;
    for (talk_base::Message& msg : removed) {
      ids.push_back(msg.message_id);
      delete msg.pdata;
    }
    return ids;
  }
  void run() {
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) sip.Dispatch(&msg);
  }
  talk_base::Thread sip, queue;
  Results results;
  tamberSipManager manager;
};

// Each 'AUDI' row the platform takes goes to its own place; a sub-type it does not know
// ('NSTA') and an 'AEAA' of another event type are left to the client core.
TEST(PlatformHooks, AudioEventsThePlatformTakesAndTheOnesItLeaves) {
  const std::string api = "waveIn", error = "busy";
  const pjmedia_event_audio_api_error apiError{api.data(), api.size(), error.data(), error.size()};
  const std::int32_t level = 7;
  const std::map<std::string, std::int32_t> settings{{"aec", 1}};
  const EsmStateRecord esm{};
  const EcStarvationRecord starvation{};
  const pjmedia_aud_dev_stats netStats{};
  struct Row {
    const char* name;
    pjmedia_event_type type, subtype;
    const void* data;
    std::vector<std::uint32_t> sip, page;
  };
  const Row rows[] = {
      {"AEAA", PJMEDIA_EVENT_AUDIO, PJMEDIA_EVENT_AUDIO_API_ERROR, &apiError, {}, {API_MSG_AUDIO_API_ERROR}},
      {"MICA", PJMEDIA_EVENT_AUDIO, kAudioMicAnimation, &level, {}, {API_MSG_MIC_ANIMATION}},
      {"AECC", PJMEDIA_EVENT_AUDIO, kAudioSettingsChange, &settings, {MSG_SET_AUDIO_SETTINGS}, {}},
      {"ESMN", PJMEDIA_EVENT_AUDIO, kAudioEsmNotify, &esm, {MSG_ESM_STATS}, {}},
      {"ECBS", PJMEDIA_EVENT_AUDIO, kAudioEcBufferStarvation, &starvation, {MSG_EC_STARVATION_STATS}, {}},
      // The client core's own row: the network statistics go to its loss monitor.
      {"NSTA", PJMEDIA_EVENT_AUDIO, kAudioNetworkStats, &netStats, {MSG_AUDIO_NETMON}, {}},
      {"AEAA of another type", PJMEDIA_FOURCC('V', 'I', 'D', 'E'), PJMEDIA_EVENT_AUDIO_API_ERROR, &apiError, {}, {}},
  };
  Manager m;
  for (const Row& row : rows) {
    pjmedia_event event;
    event.type = row.type;
    event.subtype = row.subtype;
    event.data = const_cast<void*>(row.data);
    m.manager.onMediaEvent(m.manager.callId(), 0, event);
    EXPECT_EQ(Manager::takeAll(m.sip), row.sip) << row.name;
    EXPECT_EQ(Manager::takeAll(m.queue), row.page) << row.name;
  }
}

// The picker's application list as the test sets it; the windows brought forward, in order.
class ListedApplications : public talk_base::WindowPicker {
 public:
  bool Init() override { return true; }
  bool IsVisible(kst::platform::HWND) override { return true; }
  bool MoveToFront(kst::platform::HWND window) override {
    fronted.push_back(window);
    return true;
  }
  bool GetWindowList(talk_base::WindowDescriptionList*) override { return false; }
  bool GetDesktopList(talk_base::DesktopDescriptionList*) override { return false; }
  bool GetWindowList(talk_base::ApplicationDescriptionList* list) override {
    *list = applications;
    return true;
  }
  bool GetDesktopDimensions(const talk_base::DesktopDescription&, int*, int*) override { return false; }
  std::uint8_t* GetDesktopThumbnail(const talk_base::DesktopDescription&, int, int) override { return nullptr; }
  std::uint8_t* GetWindowThumbnail(kst::platform::HWND, int, int) override { return nullptr; }
  std::uint8_t* GetWindowIcon(const talk_base::ApplicationDescription&, int, int) override { return nullptr; }
  void FreeImageBuffer(std::uint8_t*) override {}
  void SetSharedSource(std::uint32_t, int) override {}
  void StopWatchingSharedProcess() override {}
  bool IsSupported() override { return true; }

  talk_base::ApplicationDescriptionList applications;
  std::vector<kst::platform::HWND> fronted;
};

// Message 91 brings every window of the application with that id forward in list order; an
// id no listed application has, or no picker at all, moves nothing.
TEST(PlatformHooks, FocusBringsTheNamedApplicationsWindowsForward) {
  Manager m;
  ASSERT_TRUE(m.manager.post(MSG_SET_FOCUS_APP, std::uint32_t{17}));
  m.run();  // no picker yet

  ListedApplications picker;
  picker.applications.push_back({.processId = 5, .windows = {{.window = 0x51}}});
  picker.applications.push_back({.processId = 17, .windows = {{.window = 0x171}, {.window = 0x172}}});
  m.manager.setWindowPicker(&picker);
  const struct {
    std::uint32_t id;
    std::vector<kst::platform::HWND> fronted;
  } cases[] = {{17, {0x171, 0x172}}, {5, {0x51}}, {99, {}}};
  for (const auto& c : cases) {
    picker.fronted.clear();
    ASSERT_TRUE(m.manager.post(MSG_SET_FOCUS_APP, c.id));
    m.run();
    EXPECT_EQ(picker.fronted, c.fronted) << c.id;
  }
  m.manager.setWindowPicker(nullptr);
}

}  // namespace
}  // namespace kst_loft
