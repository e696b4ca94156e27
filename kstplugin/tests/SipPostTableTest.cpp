// Each script method that posts to the SIP thread posts the message and payload its area
// gives. One row per method; the recording call manager on the SIP thread reads the posts.
#include <functional>

#include "MainObjectFixture.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"

namespace kst_test {
namespace {

// Posted straight after each call: everything the call posted arrives before it.
constexpr std::uint32_t kEndOfCall = 0xFFFF;

struct PostRow {
  const char* method;
  FB::VariantList args;
  std::vector<std::uint32_t> ids;
  // Checks the payloads; null for messages without one.
  std::function<void(const std::vector<PostedMessage>&)> check;
};

std::vector<PostRow> postRows() {
  using namespace kst_loft;
  return {
      {"close", {}, {MSG_CLOSE}, [](const auto& posted) { EXPECT_EQ(posted[0].payload, nullptr); }},
      // Devices: the page's device choice, and the thumbnail sizes of the share lists.
      {"getUserMedia",
       {FB::VariantList{"Cam", "Mic", "Spk", "/dev/video0", "m1", "s1"}, FB::FBNull(), FB::FBNull()},
       {MSG_SELECT_AUTOMATIC_MIC},
       [](const auto& posted) {
         const LocalMediaInfo* choice = posted[0].template as<LocalMediaInfo>();
         ASSERT_NE(choice, nullptr);
         EXPECT_EQ(choice->Camera + choice->Microphone + choice->Speaker, "CamMicSpk");
         EXPECT_EQ(choice->CameraID + choice->MicrophoneID + choice->SpeakerID, "/dev/video0m1s1");
       }},
      {"enumerateScreenDevices", {FB::FBNull(), std::int32_t{160}}, {MSG_ENUMERATE_SCREEN_DEVICES},
       [](const auto& posted) {
         auto size = posted[0].template as<std::pair<std::int32_t, std::int32_t>>();
         ASSERT_NE(size, nullptr);
         EXPECT_EQ(*size, std::make_pair(160, 180));
       }},
      {"enumerateApplications", {FB::FBNull()}, {MSG_ENUMERATE_APPLICATIONS},
       [](const auto& posted) {
         auto size = posted[0].template as<std::pair<std::int32_t, std::int32_t>>();
         ASSERT_NE(size, nullptr);
         EXPECT_EQ(*size, std::make_pair(256, 256));
       }},
  };
}

class SipPostTable : public MainObjectTest {};

TEST_F(SipPostTable, EachMethodPostsItsMessageAndPayload) {
  RecordingCallManager& manager = startThreads();
  for (const PostRow& row : postRows()) {
    SCOPED_TRACE(row.method);
    manager.clearMessages();
    call(row.method, row.args);
    manager.post(kEndOfCall);
    std::vector<PostedMessage> posted;
    for (const PostedMessage& message : manager.waitForMessage(kEndOfCall)) {
      if (message.id != kEndOfCall) posted.push_back(message);
    }
    std::vector<std::uint32_t> ids;
    for (const PostedMessage& message : posted) ids.push_back(message.id);
    ASSERT_EQ(ids, row.ids);
    if (row.check) row.check(posted);
  }
}

}  // namespace
}  // namespace kst_test
