// Streams bound to video tiles through the peer connection: the tile the page names by its
// identity, the renderer the call manager is given, the tile's bound-connection slot and the
// lifetime of what a binding holds.
#include "MainObjectFixture.h"
#include "PageValues.h"
#include "PeerConnectionAPI.h"
#include "WinKstRenderer.h"
#include "kstpluginslave.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "pjmedia/rdc_input.h"

namespace kst_test {
namespace {

class StreamBinding : public MainObjectTest {
 protected:
  StreamBinding() {
    tile->SetHost(host);
    tileApi = std::dynamic_pointer_cast<kstpluginslaveAPI>(tile->getRootJSAPI());
    identity = tileApi->getID();
  }

  std::shared_ptr<PeerConnectionAPI> newPeerConnection() {
    return std::dynamic_pointer_cast<PeerConnectionAPI>(
        call("newPeerConnection").convert_cast<FB::JSAPIPtr>());
  }
  static std::shared_ptr<MediaStreamAPI> stream(const std::string& label, std::int32_t index) {
    auto made = std::make_shared<MediaStreamAPI>(std::weak_ptr<kstplugin>());
    made->setLabel(label);
    made->setIndex(index);
    return made;
  }
  // The renderer and slot of the last renderer hand-over the call manager got.
  static kst_loft::remote_renderer lastSlot(RecordingCallManager& manager) {
    kst_loft::remote_renderer found{nullptr, -1};
    for (const auto& m : manager.waitForMessage(kst_loft::MSG_SET_RENDERER_SLOT))
      if (const auto* r = m.as<kst_loft::remote_renderer>(); r && m.id == kst_loft::MSG_SET_RENDERER_SLOT)
        found = *r;
    return found;
  }

  void enableFeature(const std::string& name) {
    call("enableMeetingFeatures",
         {FB::JSObjectPtr(std::make_shared<PageValues>(
             host, std::vector<std::pair<std::string, FB::variant>>{{name, true}}))});
  }

  std::shared_ptr<kstpluginslave> tile = std::make_shared<kstpluginslave>("application/x-kstpluginslave");
  std::shared_ptr<kstpluginslaveAPI> tileApi;
  std::uint64_t identity = 0;
};

TEST_F(StreamBinding, ABoundRemoteStreamGivesTheCallManagerTheTilesRendererUntilReleased) {
  enableFeature("join_flow_3_widget");
  RecordingCallManager& manager = startThreads();
  auto pc = newPeerConnection();
  auto remote = stream("remoteMediaStream", 1);
  EXPECT_EQ(pc->addStream(remote), 3) << "not bound to a tile";

  // Numbers no live tile gave are refused: another tile's high half, an unused handle.
  for (std::uint64_t unknown : {identity | (std::uint64_t{1} << 32), identity + 1000, std::uint64_t{0}}) {
    pc->bindStreamtoSlave(remote, unknown);
    EXPECT_EQ(pc->addStream(remote), 3) << unknown;
  }
  EXPECT_FALSE(tileApi->hasBoundPeerConnection());
  EXPECT_FALSE(tileApi->joinFlow3Widget());

  pc->bindStreamtoSlave(remote, identity);
  EXPECT_TRUE(tileApi->hasBoundPeerConnection());
  EXPECT_TRUE(tileApi->joinFlow3Widget());
  EXPECT_EQ(remote->tileBinding().identity, identity);
  EXPECT_EQ(pc->addStream(remote), 0);
  const kst_loft::remote_renderer slot = lastSlot(manager);
  EXPECT_EQ(slot.renderer, static_cast<void*>(tileApi->mainRenderer()->externalRenderer()));
  EXPECT_EQ(slot.slot, 1);
  kst_loft::SipManager* seen = nullptr;
  EXPECT_TRUE(tileApi->withBoundCallManager([&](kst_loft::SipManager& m) { seen = &m; }));
  EXPECT_EQ(seen, &manager) << "the tile reaches the call manager through its connection";

  // The call manager withdraws the stream: the page hears of it once, the list forgets it.
  auto removed = pageFunction();
  pc->set_onremovestream(removed);
  postResult(API_MSG_REMOVE_STREAM, new talk_base::TypedMessageData<std::int32_t>(1));
  drainQueue();
  host->pump();
  ASSERT_EQ(removed->calls.size(), 1u);
  EXPECT_EQ(removed->calls[0][0].convert_cast<FB::JSAPIPtr>(), remote);
  EXPECT_TRUE(pc->get_remoteStreams().empty());

  pc->releaseStreamFromSlave(remote);
  EXPECT_FALSE(tileApi->hasBoundPeerConnection());
  EXPECT_FALSE(tileApi->withBoundCallManager([](kst_loft::SipManager&) {}));
  EXPECT_EQ(remote->tileBinding().renderer, nullptr);
  EXPECT_EQ(remote->tileBinding().identity, identity) << "the identity stays";
  EXPECT_EQ(pc->addStream(remote), 3);
}

// A local stream on a tile starts the camera preview and hands the tile's renderer to the self
// view; when the preview request is refused the page hears a failure, not success.
TEST_F(StreamBinding, ALocalStreamAnswersSuccessOnlyWhenThePreviewRequestArrives) {
  RecordingCallManager& manager = startThreads();
  auto pc = newPeerConnection();
  auto local = stream("localMediaStream", 0);
  pc->bindStreamtoSlave(local, identity);
  ASSERT_EQ(pc->addStream(local), 0);
  const auto arrived = manager.waitForMessage(kst_loft::MSG_SET_LOCAL_WINDOW);
  std::vector<std::uint32_t> ids;
  void* window = nullptr;
  for (const auto& m : arrived) {
    ids.push_back(m.id);
    if (const auto* w = m.as<void*>(); w && m.id == kst_loft::MSG_SET_LOCAL_WINDOW) window = *w;
  }
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(ids.end() - 2, ids.end()),
            (std::vector<std::uint32_t>{kst_loft::MSG_TURN_CAPTURER_ON, kst_loft::MSG_SET_LOCAL_WINDOW}));
  EXPECT_EQ(window, static_cast<void*>(tileApi->mainRenderer()->externalRenderer()));

  RecordingCallManager::refuse({kst_loft::MSG_TURN_CAPTURER_ON});
  EXPECT_EQ(pc->addStream(local), 4);
  RecordingCallManager::refuse({});
}

// Shared content shows at once while two others are in a remote-control session; removing it
// stops its drawing, also when the stream was never listed.
TEST_F(StreamBinding, ContentShowsDuringOthersRemoteControlAndStopsWhenRemoved) {
  RecordingCallManager& manager = startThreads();
  auto pc = newPeerConnection();
  auto content = stream("remoteContentStream", 2);
  pc->bindStreamtoSlave(content, identity);
  WinKstRenderer& renderer = *tileApi->mainRenderer();
  ASSERT_EQ(pc->addStream(content), 0);
  EXPECT_FALSE(renderer.remoteCursorEnabled) << "no remote-control session";
  ASSERT_EQ(pc->removeStream(content), 0);

  manager.rdcMode = kst_loft::RDC_OTHERS;
  ASSERT_EQ(pc->addStream(content), 0);
  EXPECT_TRUE(renderer.remoteCursorEnabled);
  ASSERT_EQ(pc->removeStream(content), 0);
  EXPECT_FALSE(renderer.remoteCursorEnabled);
  renderer.enableCursorOverlay(true);
  auto main = stream("remoteMediaStream", 1);
  pc->bindSubStreamtoSlave(main, identity);
  ASSERT_EQ(pc->addStream(main), 0);  // the list is not empty, the content is not in it
  EXPECT_EQ(pc->removeStream(content), 2);
  EXPECT_FALSE(renderer.remoteCursorEnabled);
  EXPECT_EQ(renderer.renderingState, 1) << "the tile still draws its pictures";
}

// A renderer that keeps the remote cursor positions it is given.
struct CursorRecordingRenderer final : WinKstRenderer {
  CursorRecordingRenderer() : WinKstRenderer(true) {}
  void setCursorPosition(int x, int y) override {
    if (remoteCursorEnabled) positions.emplace_back(x, y);
  }
  std::vector<std::pair<int, int>> positions;
};

// While two others are in a remote-control session, the controller's cursor is drawn over the
// shared content: shown by the indication, moved and shaped by the input records, hidden and
// reset when the session ends.
TEST_F(StreamBinding, OthersRemoteControlDrawsTheirCursorOverTheSharedContent) {
  startThreads();
  auto pc = newPeerConnection();
  auto added = pageFunction();
  pc->set_onaddstream(added);
  postResult(API_MSG_CREATE_REMOTE_STREAM,
             new talk_base::TypedMessageData<CreateRemoteStream>({"remoteContentStream", "", 0, 0, 2}));
  drainQueue();
  host->pump();
  ASSERT_EQ(added->calls.size(), 1u);
  auto content = std::dynamic_pointer_cast<MediaStreamAPI>(added->calls[0][0].convert_cast<FB::JSAPIPtr>());
  ASSERT_NE(content, nullptr);
  auto renderer = std::make_shared<CursorRecordingRenderer>();
  content->tileBinding().renderer = renderer;

  auto record = [](std::uint32_t flags, std::uint32_t value) {
    kst_rdc_input r;
    r.flags = flags;
    r.value = value;
    return r;
  };
  using Strings = std::pair<std::string, std::string>;
  postResult(API_MSG_RDC_INDICATION, new talk_base::TypedMessageData<Strings>({"a", "b"}));
  postResult(API_MSG_RDC_INPUT, new talk_base::TypedMessageData<std::vector<kst_rdc_input>>(
                                    {record(0x80000000u, (200u << 16) | 100u), record(0x20000000u, 7),
                                     record(0x00000001u, 5)}));
  drainQueue();
  EXPECT_TRUE(renderer->remoteCursorEnabled);
  EXPECT_EQ(renderer->positions, (std::vector<std::pair<int, int>>{{100, 200}}));
  EXPECT_EQ(renderer->cursorType, 7);

  postResult(API_MSG_RDC_INDICATION, new talk_base::TypedMessageData<Strings>({"0000", "b"}));
  drainQueue();
  EXPECT_FALSE(renderer->remoteCursorEnabled);
  EXPECT_EQ(renderer->cursorType, 0);
}

TEST_F(StreamBinding, ASubStreamTakesTheTilesSecondRendererAndLeavesTheSlotAlone) {
  auto pc = newPeerConnection();
  auto content = stream("remoteContentStream", 2);
  pc->bindSubStreamtoSlave(content, identity);
  const auto renderer = content->tileBinding().renderer;
  ASSERT_NE(renderer, nullptr);
  EXPECT_NE(renderer, tileApi->mainRenderer());
  EXPECT_FALSE(tileApi->hasBoundPeerConnection());
  auto again = stream("remoteContentStream", 2);
  pc->bindSubStreamtoSlave(again, identity);
  EXPECT_EQ(again->tileBinding().renderer, renderer) << "made once";
  EXPECT_EQ(pc->addStream(content), 4) << "listed, but no call manager to tell";
}

// mixStreams and SeparateStreams move the page's local stream between the tile's sub-stream and
// main renderers through the peer connection; without one they do nothing.
TEST_F(StreamBinding, MixAndSeparateMoveTheLocalStreamBetweenTheTilesRenderers) {
  startThreads();
  call("mixStreams", {identity});  // no peer connection yet
  auto success = pageFunction();
  const FB::VariantList choice{std::string("Cam"), std::string("Mic"), std::string("Spk"),
                               std::string("c"),   std::string("m"),   std::string("s")};
  ASSERT_EQ(call("getUserMedia", {FB::variant(choice), FB::JSObjectPtr(success), FB::JSObjectPtr()})
                .convert_cast<std::int32_t>(),
            0);
  postResult(API_MSG_CREATE_LOCAL_STREAM, new talk_base::TypedMessageData<CreateLocalStreams>({1, 1}));
  drainQueue();
  host->pump();
  ASSERT_EQ(success->calls.size(), 1u);
  auto local = std::dynamic_pointer_cast<MediaStreamAPI>(success->calls[0].at(0).convert_cast<FB::JSAPIPtr>());
  ASSERT_NE(local, nullptr);
  auto pc = newPeerConnection();

  call("mixStreams", {identity});
  const auto sub = local->tileBinding().renderer;
  ASSERT_NE(sub, nullptr);
  EXPECT_NE(sub, tileApi->mainRenderer());
  EXPECT_FALSE(tileApi->hasBoundPeerConnection());
  ASSERT_EQ(pc->get_localStreams().size(), 1u);
  EXPECT_EQ(pc->get_localStreams()[0].convert_cast<FB::JSAPIPtr>(), local);

  call("SeparateStreams", {identity});
  EXPECT_EQ(local->tileBinding().renderer, tileApi->mainRenderer());
  EXPECT_TRUE(tileApi->hasBoundPeerConnection());
  ASSERT_EQ(pc->get_localStreams().size(), 1u);
  EXPECT_EQ(pc->get_localStreams()[0].convert_cast<FB::JSAPIPtr>(), local);
}

TEST_F(StreamBinding, ABindingKeepsItsRendererWhenTheTileGoesAndAGoneTileCannotBeNamed) {
  auto pc = newPeerConnection();
  auto first = stream("remoteMediaStream", 1);
  pc->bindStreamtoSlave(first, identity);
  std::weak_ptr<WinKstRenderer> renderer = first->tileBinding().renderer;
  std::weak_ptr<kstpluginslaveAPI> script = tileApi;
  tile.reset();
  tileApi.reset();
  EXPECT_FALSE(renderer.expired()) << "the call manager may still draw with it";
  pc->releaseStreamFromSlave(first);
  EXPECT_TRUE(renderer.expired());
  EXPECT_TRUE(script.expired());
  auto second = stream("remoteMediaStream", 1);
  pc->bindStreamtoSlave(second, identity);
  EXPECT_EQ(second->tileBinding().renderer, nullptr);
}

}  // namespace
}  // namespace kst_test
