/*
 * Checks time points counted in 100-ns units, the UTC text format and the conversion to local
 * time. Expected values are fixed, apart from the checks that read the current clock. Local time
 * depends on the process's TZ variable, so that test sets a zone through a scope object that puts
 * the old one back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "voice/common/Exception.h"
#include "voice/common/TimePoint.h"

namespace OVC {
namespace {

TEST(OvcTimePoint, SetAtConstructionAndElapsedTruncatesTowardZero) {
  TimePoint now;
  EXPECT_TRUE(now.IsSet());
  EXPECT_EQ(now.ElapsedMs(now), 0);
  EXPECT_FALSE(TimePoint::FromUnits(0).IsSet());
  // 100-ns units since 1970: the current time is past 2020-01-01.
  EXPECT_GT(now.Units(), 1577836800LL * 10000000);

  // One millisecond is 10000 units. A delta of -15000 is -1.5 ms and must give -1, where rounding
  // down would give -2.
  TimePoint base = TimePoint::FromUnits(1000000000);
  struct Case {
    int64_t delta;
    int64_t ms;
  } cases[] = {{15000, 1}, {-15000, -1}, {9999, 0}, {-9999, 0}, {20000, 2}, {-10000000, -1000}};
  for (const Case& c : cases)
    EXPECT_EQ(base.ElapsedMs(TimePoint::FromUnits(base.Units() + c.delta)), c.ms) << c.delta;

  TimePoint reset = TimePoint::FromUnits(5);
  reset.Reset();
  // Equality is allowed because the clock may not have advanced between the two readings.
  EXPECT_GE(reset.Units(), now.Units());
}

TEST(OvcTimeText, UtcTexts) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970-01-01_00-00-00"},
      {86399, "1970-01-01_23-59-59"},
      {1488722829, "2017-03-05_14-07-09"},
      {951782400, "2000-02-29_00-00-00"},
      {4102444799LL, "2099-12-31_23-59-59"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatUtcTime(seconds), text) << seconds;

  try {
    // The year of this value does not fit a broken-down time, so the conversion has to fail.
    FormatUtcTime(INT64_MAX);
    ADD_FAILURE() << "expected a throw";
  } catch (const Exception& caught) {
    EXPECT_STREQ(caught.what(), "Can not get UTC time.");
  }
}

// Sets the process's time zone for one test.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    // A variable that was absent before is removed again, since an empty TZ is not the same as
    // none.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(OvcTimeText, LocalTimeOneHourEastOfUtc) {
  ZoneScope zone("XXX-1");  // POSIX zones count west as positive
  // 86400 is midnight UTC on 2 January 1970, so one hour east it is 01:00 on the same day.
  std::tm local = ToLocalTime(86400);
  EXPECT_EQ(local.tm_year, 70);
  EXPECT_EQ(local.tm_mon, 0);
  EXPECT_EQ(local.tm_mday, 2);
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_min, 0);
  EXPECT_EQ(local.tm_sec, 0);
  EXPECT_EQ(local.tm_wday, 5);  // a Friday
  EXPECT_EQ(local.tm_yday, 1);
  EXPECT_EQ(local.tm_isdst, 0);

  try {
    ToLocalTime(INT64_MAX);
    ADD_FAILURE() << "expected a throw";
  } catch (const Exception& caught) {
    EXPECT_STREQ(caught.what(), "Can not convert time value.");
  }
}

}  // namespace
}  // namespace OVC
