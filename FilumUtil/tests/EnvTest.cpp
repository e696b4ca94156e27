/*
 * Exercises the environment helpers in two forms, against the live process environment and against
 * a list of name and value pairs held in memory. Calls return 1 when they did something, 0 when
 * there was nothing to do or find, and -1 for refused input. The reason is read from the
 * per-thread error directly after the call, before another call can replace it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Filum/Util/Env.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;

namespace {

class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The environment belongs to the process and outlives a test, so names set here are removed
    // again; the first test relies on FILUM_ENV_A being absent.
    for (const char* name : {"FILUM_ENV_A", "FILUM_ENV_EMPTY", "PATH_FILUM", "FILUM_\xC3\xA9"}) ::unsetenv(name);
  }
};

}  // namespace

TEST_F(EnvTest, GetSetUnsetOnTheLiveEnvironment) {
  std::string value = "untouched";
  EXPECT_EQ(Env::Get("FILUM_ENV_A", value), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NODATA);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(Env::Exists("FILUM_ENV_A"), 0);

  EXPECT_EQ(Env::Set("FILUM_ENV_A", "one", false), 1);
  EXPECT_EQ(Env::Set("FILUM_ENV_A", "two", false), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::RESOURCE_IN_USE);
  ASSERT_EQ(Env::Get("FILUM_ENV_A", value), 1);
  EXPECT_EQ(value, "one");
  EXPECT_EQ(Env::Set("FILUM_ENV_A", "two", true), 1);
  ASSERT_EQ(Env::Get("FILUM_ENV_A", value), 1);
  EXPECT_EQ(value, "two");

  EXPECT_EQ(Env::Unset("FILUM_ENV_A"), 1);
  EXPECT_EQ(Env::Exists("FILUM_ENV_A"), 0);
  EXPECT_EQ(Env::Unset("FILUM_ENV_A"), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_EFFECT);
}

TEST_F(EnvTest, EmptyValuesCaseAndRefusedNames) {
  ASSERT_EQ(Env::Set("FILUM_ENV_EMPTY", "", true), 1);
  // Starts non-empty so that the empty result is seen to be written.
  std::string value = "x";
  EXPECT_EQ(Env::Get("FILUM_ENV_EMPTY", value), 1);
  EXPECT_EQ(value, "");
  EXPECT_EQ(Env::Exists("FILUM_ENV_EMPTY"), 1);

  // Names are case-sensitive here, and a prefix of a name is not the name.
  ASSERT_EQ(Env::Set("PATH_FILUM", "p", true), 1);
  EXPECT_EQ(Env::Exists("Path_filum"), 0);
  EXPECT_EQ(Env::Get("Path_filum", value), 0);
  EXPECT_EQ(Env::Exists("PATH_FILU"), 0);

  // A name holding '=' could not be split from its value again, so it is refused.
  EXPECT_EQ(Env::Set("A=B", "x", true), -1);
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);
  EXPECT_EQ(Env::Set("", "x", true), -1);
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);
}

TEST_F(EnvTest, SnapshotAppendsEveryEntryInOrder) {
  ASSERT_EQ(Env::Set("FILUM_\xC3\xA9", "\xE2\x82\xAC=1", true), 1);
  // The pair already present must survive, since a snapshot appends to the list.
  Env::VariableList list{{"first", "kept"}};
  ASSERT_TRUE(Env::Snapshot(list));
  ASSERT_GT(list.size(), 1u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::string>{"first", "kept"}));
  size_t live = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) ++live;
  // One more than the live entries, for the "first" pair.
  EXPECT_EQ(list.size(), live + 1);
  std::string value;
  // The value is everything after the first '=', non-ASCII text included.
  ASSERT_EQ(Env::Get(list, "FILUM_\xC3\xA9", value), 1);
  EXPECT_EQ(value, "\xE2\x82\xAC=1");
}

TEST(EnvList, GetAndSetTakeTheFirstPairOfAName) {
  Env::VariableList list{{"", "=C:"}, {"A", "1"}, {"A", "2"}};
  std::string value;
  ASSERT_EQ(Env::Get(list, "A", value), 1);
  EXPECT_EQ(value, "1");
  ASSERT_EQ(Env::Get(list, "", value), 1);
  EXPECT_EQ(value, "=C:");
  EXPECT_EQ(Env::Get(list, "a", value), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NODATA);

  EXPECT_EQ(Env::Set(list, "A", "9", false), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::RESOURCE_IN_USE);
  // Overwriting changes the first A from 1 to 9 and leaves the second at 2; the unknown B goes to
  // the end.
  EXPECT_EQ(Env::Set(list, "A", "9", true), 1);
  EXPECT_EQ(Env::Set(list, "B", "3", false), 1);
  EXPECT_EQ(list, (Env::VariableList{{"", "=C:"}, {"A", "9"}, {"A", "2"}, {"B", "3"}}));
}
