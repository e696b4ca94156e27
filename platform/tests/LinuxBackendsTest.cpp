/*
 * Tests the Linux folder lookup against environment variables, and the clock slot against a fake.
 * Both touch process-wide state, so scopes undo the changes: EnvGuard restores its variable on
 * destruction, and FakeClock answers for clock() only until its block ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Clock.h"
#include "platform/KnownFolders.h"
#include "platform/fake/FakeClock.h"

namespace kst::platform {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate getenv's pointer; had_ tells an
    // empty variable from an unset one.
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(LinuxKnownFolders, XdgDataHomeFirstThenHome) {
  EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(knownFolders().localAppDataLow(), "/tmp/xdg-data/");
  // A relative path does not count, so the lookup falls back to HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(knownFolders().localAppDataLow(), "/home/someone/.local/share/");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(knownFolders().localAppData(), "/home/someone/.local/share/");
}

TEST(PlatformSlots, FakeReplacesBackendWhileItLives) {
  std::int64_t real = clock().unixSeconds();
  {
    FakeClock fake(100, 7);
    EXPECT_EQ(clock().unixSeconds(), 100);
    EXPECT_EQ(clock().millisecond(), 7);
    // 7 + 1995 = 2002 ms, which carries two seconds and leaves 2 ms.
    fake.advanceMs(1995);
    EXPECT_EQ(clock().unixSeconds(), 102);
    EXPECT_EQ(clock().millisecond(), 2);
  }
  EXPECT_GE(clock().unixSeconds(), real);
}

}  // namespace
}  // namespace kst::platform
