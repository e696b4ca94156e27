// The small methods of the main object: versions, error texts, bandwidth information and the
// methods whose work arrives with later build steps.
#include <climits>

#include "MainObjectFixture.h"

namespace kst_test {
namespace {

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
  RecordingCallManager& manager = startThreads();
  EXPECT_EQ(call("bandwidthInfo"), FB::variant("{}"));
  manager.setBandwidthInfo("video", 512);
  manager.setBandwidthInfo("audio", 40);
  EXPECT_EQ(call("bandwidthInfo"), FB::variant(R"({"audio":40,"video":512})"));
}

TEST_F(MainObjectTest, MethodsOfLaterStepsSayTheyAreNotAvailableYet) {
  EXPECT_THROW(
      {
        try {
          call("newPeerConnection");
        } catch (const FB::script_error& e) {
          EXPECT_STREQ(e.what(), "newPeerConnection is not available yet");
          throw;
        }
      },
      FB::script_error);
}

}  // namespace
}  // namespace kst_test
