#include "voice/api/client/MachineIdentifier.h"

#include <gtest/gtest.h>

#include <string>

#include "voice/common/Base64.h"

namespace OVConferenceClient {
namespace {

std::string Decoded(const std::string& identifier) {
  std::string padded = identifier;
  while (padded.size() % 4 != 0) padded.push_back('=');
  std::string out;
  OVC::Base64::Decode(padded, out);
  return out;
}

TEST(MachineIdentifier, LengthFollowsTheUserNameGroups) {
  struct Case {
    std::string user;
    size_t mixed;
    size_t identifier;
  } cases[] = {
      {"", 22, 30},           // one zero group
      {"abcdefgh", 22, 30},   // exactly one group
      {"abcdefghi", 33, 44},  // two groups
      {std::string(17, 'x'), 44, 59},
  };
  for (const auto& c : cases) {
    std::string id = ComputeMachineIdentifier(0x01D9A2B3C4D5E6F7LL, c.user);
    EXPECT_EQ(id.size(), c.identifier) << c.user;
    EXPECT_EQ(id.find('='), std::string::npos) << "no fill characters";
    EXPECT_EQ(Decoded(id).size(), c.mixed) << c.user;
  }
}

TEST(MachineIdentifier, InterleavesTimeAndUserText) {
  // A start time of 0 fills to a value whose text is fixed; the user text then differs by user.
  std::string a = Decoded(ComputeMachineIdentifier(0, "alice"));
  std::string b = Decoded(ComputeMachineIdentifier(0, "bob"));
  for (size_t i = 0; i < 22; i += 2) EXPECT_EQ(a[i], b[i]) << "time character " << i;
  EXPECT_NE(a, b);
  // Every character is 33 plus a 6-bit number.
  for (char c : a) {
    EXPECT_GE(c, 33);
    EXPECT_LT(c, 33 + 64);
  }
  // With two user groups the rest of the user text follows the interleaved part.
  std::string two = Decoded(ComputeMachineIdentifier(0, "abcdefghi"));
  EXPECT_EQ(two.substr(0, 22), Decoded(ComputeMachineIdentifier(0, "abcdefgh")).substr(0, 22));
}

TEST(MachineIdentifier, ChangesWithBootAndUserAndNotOtherwise) {
  EXPECT_EQ(ComputeMachineIdentifier(1234567, "carol"), ComputeMachineIdentifier(1234567, "carol"));
  EXPECT_NE(ComputeMachineIdentifier(1234567, "carol"), ComputeMachineIdentifier(1234568, "carol"));
  EXPECT_NE(ComputeMachineIdentifier(1234567, "carol"), ComputeMachineIdentifier(1234567, "carl"));
  // Characters above 127 widen with their sign and still give a full group.
  EXPECT_EQ(ComputeMachineIdentifier(0, "\xC3\xA9t\xC3\xA9").size(), 30u);
}

TEST(MachineIdentifier, ProcessWideTextIsComputedOnce) {
  const char* first = MachineIdentifier();
  EXPECT_EQ(MachineIdentifier(), first);
  EXPECT_STREQ(first, ComputeMachineIdentifier(SystemStartTime(), ProcessUserName()).c_str());
  EXPECT_GT(SystemStartTime(), 116444736000000000LL) << "boot time after 1970 in 100 ns since 1601";
}

}  // namespace
}  // namespace OVConferenceClient
