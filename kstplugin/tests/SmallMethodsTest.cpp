// The small methods of the main object: versions, error texts, bandwidth information and the
// peer connection.
#include <algorithm>
#include <climits>

#include "MainObjectFixture.h"
#include "talk/tests/LogCapture.h"

namespace kst_test {
namespace {

// The rows sit on both sides of the table: 39 and 1000 above it, -1 and INT32_MIN below it. The
// lookup must therefore bound the code at both ends before using it as an index. Code 33, checked
// after the loop, shows that a code inside the table still gets its own text.
TEST_F(MainObjectTest, ErrorTextsOfCodesOutsideTheTableAreTheUnknownCodesText) {
  const std::string unknown = "Invalid error code. Greater than max error code. ";
  const struct {
    std::int32_t code;
    std::string text;
  } cases[] = {{39, unknown}, {1000, unknown}, {-1, unknown}, {INT32_MIN, unknown}};
  for (const auto& c : cases) EXPECT_EQ(call("getErrorString", {c.code}), FB::variant(c.text)) << c.code;
  EXPECT_EQ(call("getErrorString", {std::int32_t{33}}),
            FB::variant("Some meeting is already running on system"));
}

TEST_F(MainObjectTest, VersionsAgreeAndBandwidthInfoNeedsTheCallManager) {
  EXPECT_EQ(call("getVersion"), call("getBinaryVersion"));
  EXPECT_EQ(call("bandwidthInfo"), FB::variant(""));
  // The first bandwidthInfo call has to come before this line. Without a call manager the answer
  // is an empty string, while a call manager with no figures yet gives the empty object {}.
  RecordingCallManager& manager = startThreads();
  EXPECT_EQ(call("bandwidthInfo"), FB::variant("{}"));
  // The figures go in as video, then audio, and are expected back as audio, then video. The whole
  // text is compared, so the key order is part of the check.
  manager.setBandwidthInfo("video", 512);
  manager.setBandwidthInfo("audio", 40);
  EXPECT_EQ(call("bandwidthInfo"), FB::variant(R"({"audio":40,"video":512})"));
}

// The page's updatePlugin hands its functions on in its own order: success, failure, progress.
TEST_F(MainObjectTest, UpdatePluginReportsARefusedAddressToTheFailureFunction) {
  auto success = pageFunction(), failure = pageFunction(), progress = pageFunction();
  call("updatePlugin", {std::string("https://elsewhere.example/kstplugin_9.0.msi"), FB::JSObjectPtr(success),
                        FB::JSObjectPtr(failure), FB::JSObjectPtr(progress)});
  host->pump();
  // The failure function gets exactly one call with one argument, the code 16 as a 32-bit integer.
  EXPECT_EQ(failure->calls, (std::vector<FB::VariantList>{{std::int32_t{16}}}));
  EXPECT_TRUE(success->calls.empty());
  EXPECT_TRUE(progress->calls.empty());
}

TEST_F(MainObjectTest, NewPeerConnectionGivesTheCallObject) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  auto peer = call("newPeerConnection").convert_cast<FB::JSAPIPtr>();
  ASSERT_NE(peer, nullptr);
  // The searched text must match the logged line letter for letter, spelling included. A changed
  // log text would let this check pass without proving anything, but the matching check after the
  // second call would then fail.
  EXPECT_EQ(captured->take().find("Returing already create peerConnection"), std::string::npos);
  // The page has one peer connection per main object: asking again gives the same one.
  EXPECT_EQ(call("newPeerConnection").convert_cast<FB::JSAPIPtr>(), peer);
  EXPECT_NE(captured->take().find("Returing already create peerConnection"), std::string::npos);
  talk_base::testing::resetLogging();
  const std::vector<std::string> members = peer->getMemberNames();
  for (const char* name : {"localStreams", "remoteStreams", "onaddstream", "onremovestream", "addStream",
                           "removeStream", "bindStreamtoSlave", "bindSubStreamtoSlave", "releaseStreamFromSlave",
                           "makeCall", "makeCallWithURI", "makeCallWithURI2", "makeCallWithURI3",
                           "registerGetProxyCred", "continueMakeCallWithProxyAuth"}) {
    EXPECT_NE(std::find(members.begin(), members.end(), name), members.end()) << name;
  }
}

}  // namespace
}  // namespace kst_test
