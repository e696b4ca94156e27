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

// The client core's share-source call, reachable from the tests.
struct ShareManager : tamberSipManager {
  using tamberSipManager::selectShareSource;
  using tamberSipManager::tamberSipManager;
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
  ShareManager manager;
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

// The picker's lists as the test sets them; what was asked of it is recorded.
class ListedApplications : public talk_base::WindowPicker {
 public:
  struct Screen {
    int width, height;
  };

  bool Init() override { return true; }
  bool IsVisible(kst::platform::HWND) override { return true; }
  bool MoveToFront(kst::platform::HWND window) override {
    fronted.push_back(window);
    return true;
  }
  bool GetWindowList(talk_base::WindowDescriptionList*) override { return false; }
  bool GetDesktopList(talk_base::DesktopDescriptionList* list) override {
    for (std::size_t i = 0; i < screens.size(); ++i)
      list->push_back({static_cast<kst::platform::HMONITOR>(0x100 + i), static_cast<int>(i)});
    return !screens.empty();
  }
  bool GetWindowList(talk_base::ApplicationDescriptionList* list) override {
    *list = applications;
    return true;
  }
  bool GetDesktopDimensions(const talk_base::DesktopDescription& desktop, int* width, int* height) override {
    *width = screens.at(desktop.index).width;
    *height = screens.at(desktop.index).height;
    return true;
  }
  std::uint8_t* GetDesktopThumbnail(const talk_base::DesktopDescription&, int width, int height) override {
    return image(width, height);
  }
  std::uint8_t* GetWindowThumbnail(kst::platform::HWND, int, int) override { return nullptr; }
  std::uint8_t* GetWindowIcon(const talk_base::ApplicationDescription&, int width, int height) override {
    return image(width, height);
  }
  void FreeImageBuffer(std::uint8_t* image) override {
    ++freed;
    delete[] image;
  }
  void SetSharedSource(std::uint32_t processId, int monitorIndex) override {
    shared.emplace_back(processId, monitorIndex);
  }
  void StopWatchingSharedProcess() override { ++stoppedWatching; }
  bool IsSupported() override { return true; }

  std::uint8_t* image(int width, int height) {
    drawn.emplace_back(width, height);
    return new std::uint8_t[static_cast<std::size_t>(width) * height * 4]();
  }

  std::vector<Screen> screens;
  talk_base::ApplicationDescriptionList applications;
  std::vector<kst::platform::HWND> fronted;
  std::vector<std::pair<int, int>> drawn;  // image sizes asked for
  int freed = 0;
  std::vector<std::pair<std::uint32_t, int>> shared;
  int stoppedWatching = 0;
};

// Message 91 brings every window of the application with that id forward in list order; an
// id no listed application has, or no picker at all, moves nothing.
TEST(PlatformHooks, FocusBringsTheNamedApplicationsWindowsForward) {
  Manager m;
  m.manager.setWindowPicker(nullptr);
  ASSERT_TRUE(m.manager.post(MSG_SET_FOCUS_APP, std::uint32_t{17}));
  m.run();  // no picker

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

TEST(ScreenThumbnails, KeepTheScreensShapeInsideTheWantedBox) {
  const struct {
    int screenWidth, screenHeight, wantedWidth, wantedHeight;
    std::pair<std::int32_t, std::int32_t> size;
  } cases[] = {
      {1920, 1200, 320, 180, {288, 180}},  // wider box: the height fills it
      {1280, 1024, 320, 180, {225, 180}}, {1920, 1080, 320, 180, {320, 180}},  // the same shape
      {1080, 1920, 320, 180, {101, 180}}, {1920, 1080, 180, 320, {180, 101}},  // taller box: the width fills
                                                                               // it
      {1920, 1200, 0, 0, {0, 0}},         {1920, 1200, 320, -1, {0, 0}},      {0, 1200, 320, 180, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screenThumbnailSize(c.screenWidth, c.screenHeight, c.wantedWidth, c.wantedHeight), c.size)
        << c.screenWidth << "x" << c.screenHeight << " in " << c.wantedWidth << "x" << c.wantedHeight;
  }
}

// The width and height of a thumbnail's PNG, read from the data address's IHDR.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& uri) {
  const std::string prefix = "data:image/png;base64,";
  if (uri.compare(0, prefix.size(), prefix) != 0) return {0, 0};
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : uri.substr(prefix.size(), 32)) {
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> (count -= 8)));
  }
  // Signature (8), chunk length (4), "IHDR" (4), width, height.
  auto word = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | bytes[at + 2] << 8 |
           bytes[at + 3];
  };
  return {word(16), word(20)};
}

// The results on the queue thread, with the list each carries.
std::vector<std::pair<std::uint32_t, std::vector<ShareSourceInfo>>> takeLists(talk_base::Thread& queue) {
  talk_base::MessageList removed;
  queue.Clear(nullptr, talk_base::MQID_ANY, &removed);
  std::vector<std::pair<std::uint32_t, std::vector<ShareSourceInfo>>> out;
  for (talk_base::Message& msg : removed) {
    auto* list = dynamic_cast<talk_base::TypedMessageData<std::vector<ShareSourceInfo>>*>(msg.pdata);
    out.emplace_back(msg.message_id, list ? list->data() : std::vector<ShareSourceInfo>{});
    delete msg.pdata;
  }
  return out;
}

// Message 86: every screen named and identified by its number, its thumbnail in the screen's
// shape within the wanted box; 0 x 0 draws nothing.
TEST(ScreenLists, ScreensWithThumbnailsOfTheirShape) {
  Manager m;
  ListedApplications picker;
  picker.screens = {{1920, 1200}, {1280, 1024}};
  m.manager.setWindowPicker(&picker);
  const std::string device = "{7306149c-b8c7-4227-9946-6d6316edc64f}\\";

  ASSERT_TRUE(m.manager.post(MSG_ENUMERATE_SCREEN_DEVICES, std::pair<std::int32_t, std::int32_t>(320, 180)));
  m.run();
  auto results = takeLists(m.queue);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, API_MSG_SCREEN_LIST);
  const std::vector<ShareSourceInfo>& screens = results[0].second;
  ASSERT_EQ(screens.size(), 2u);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{288, 180}, {225, 180}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(screens[i].index, i);
    EXPECT_EQ(screens[i].name, "Screen Share " + std::to_string(i + 1));
    EXPECT_EQ(screens[i].id, device + std::to_string(i));
    EXPECT_EQ(pngSize(screens[i].thumbnail), sizes[i]) << i;
  }
  EXPECT_EQ(picker.freed, 2);

  picker.drawn.clear();
  ASSERT_TRUE(m.manager.post(MSG_ENUMERATE_SCREEN_DEVICES, std::pair<std::int32_t, std::int32_t>(0, 0)));
  m.run();
  results = takeLists(m.queue);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].second.size(), 2u);
  EXPECT_TRUE(results[0].second[0].thumbnail.empty());
  EXPECT_TRUE(picker.drawn.empty());
  m.manager.setWindowPicker(nullptr);
}

// Message 88: each application under the screen-share id with its process id, its texts and
// windows as the picker gives them, and a thumbnail of exactly the wanted size.
TEST(ScreenLists, ApplicationsWithTheirWindowsAndThumbnails) {
  Manager m;
  ListedApplications picker;
  picker.applications.push_back({.processId = 4242,
                                 .name = "/usr/bin/xterm",
                                 .description = "Terminal",
                                 .productName = "X",
                                 .integrity = "unknown",
                                 .windows = {{.window = 0x400001, .title = "one", .monitorIndex = 1},
                                             {.window = 0x400002, .title = "two", .slideShow = 1}}});
  m.manager.setWindowPicker(&picker);
  for (const auto wanted :
       {std::pair<std::int32_t, std::int32_t>(64, 48), std::pair<std::int32_t, std::int32_t>(0, 48)}) {
    ASSERT_TRUE(m.manager.post(MSG_ENUMERATE_APPLICATIONS, wanted));
    m.run();
    const auto results = takeLists(m.queue);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, API_MSG_APPLICATION_LIST);
    ASSERT_EQ(results[0].second.size(), 1u);
    const ShareSourceInfo& app = results[0].second[0];
    EXPECT_EQ(app.name, "Screen Share 1");
    EXPECT_EQ(app.id, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\0\\4242");
    EXPECT_EQ(app.application, "/usr/bin/xterm");
    EXPECT_EQ(app.filedescription, "Terminal");
    EXPECT_EQ(app.productname, "X");
    EXPECT_EQ(app.integritylevel, "unknown");
    ASSERT_EQ(app.windows.size(), 2u);
    EXPECT_EQ(app.windows[0].id, 0x400001u);
    EXPECT_EQ(app.windows[0].title, "one");
    EXPECT_EQ(app.windows[0].monitor, 1);
    EXPECT_FALSE(app.windows[0].slideShow);
    EXPECT_TRUE(app.windows[1].slideShow);
    if (wanted.first > 0) {
      EXPECT_EQ(pngSize(app.thumbnail), (std::pair<std::uint32_t, std::uint32_t>(64, 48)));
    } else {
      EXPECT_TRUE(app.thumbnail.empty());
    }
  }
  EXPECT_EQ(picker.drawn, (std::vector<std::pair<int, int>>{{64, 48}}));
  m.manager.setWindowPicker(nullptr);
}

// Selecting a screen shares its monitor, selecting an application watches its process and
// brings the given window forward; a release stops the watch.
TEST(ScreenLists, ShareSourceReachesThePicker) {
  Manager m;
  ListedApplications picker;
  m.manager.setWindowPicker(&picker);
  const std::string device = "{7306149c-b8c7-4227-9946-6d6316edc64f}\\";
  EXPECT_TRUE(m.manager.selectShareSource(true, device + "2", 0, 0));
  EXPECT_TRUE(m.manager.selectShareSource(true, device + "0\\4242", 1, 0x400001));
  EXPECT_TRUE(m.manager.selectShareSource(false, "", 1, 0));
  EXPECT_EQ(picker.shared, (std::vector<std::pair<std::uint32_t, int>>{{0, 2}, {4242, 0}}));
  EXPECT_EQ(picker.fronted, (std::vector<kst::platform::HWND>{0x400001}));
  EXPECT_EQ(picker.stoppedWatching, 1);
  m.manager.setWindowPicker(nullptr);
}

}  // namespace
}  // namespace kst_loft
