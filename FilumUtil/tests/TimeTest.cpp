/*
 * Checks clock conversion, calendar arithmetic, and the formatting and parsing of times against
 * fixed values. TimeFields counts months and days from zero while the text forms made by the
 * format directives count from one, so many expected numbers differ by one between the two. Tests
 * that depend on ticks install a fake clock; the rest work on explicit fields or UTC milliseconds,
 * so the local time zone plays no part.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

using namespace Filum::Util;

namespace {

// Installs itself as the process-wide clock source for its lifetime, and the destructor passes
// nullptr to uninstall. Instances must not overlap, because the first one destroyed would also
// remove the other. At the default 10 MHz, ten ticks make a microsecond.
class FakeClock : public ClockSource {
 public:
  FakeClock() { SetClockSource(this); }
  ~FakeClock() override { SetClockSource(nullptr); }
  int64_t Ticks() override { return ticks; }
  int64_t Frequency() override { return frequency; }
  int64_t UtcMs() override { return utcMs; }
  int64_t ticks = 0;
  int64_t frequency = 10000000;
  int64_t utcMs = 0;
};

// Starts from a zeroed tm, so fields the format does not mention stay 0. end receives the position
// after the last character used, or null on failure; a caller that leaves it out sees failure only
// through the fields.
std::tm Parse(const char* text, const char* format, const char** end = nullptr) {
  std::tm tm{};
  const char* position = ParseTime(text, format, &tm);
  if (end != nullptr) *end = position;
  return tm;
}

}  // namespace

TEST(TimeFunctions, Arithmetic) {
  EXPECT_EQ(SplitMs(-1500).seconds, -1);
  EXPECT_EQ(SplitMs(-1500).microseconds, 500000);
  EXPECT_EQ(SplitMs(2500).seconds, 2);
  EXPECT_EQ(SplitMs(2500).microseconds, 500000);
  // The 999 microseconds below a whole millisecond are dropped, not rounded up.
  EXPECT_EQ(ToMs(2, 500999), 2500);
  EXPECT_EQ(TimeDiff(kTimeInfinite, 5), kTimeInfinite);
  EXPECT_EQ(TimeDiff(10, 15), -5);

  int64_t now = 1000000, ahead = 0;
  // The second time acts as a due time and 4000 as the furthest it may plausibly lie ahead. 1000
  // ahead is not yet due, 0 ahead is due, and 5000 ahead passes the limit and counts as due too.
  // ahead receives the distance.
  EXPECT_FALSE(ElapsedExceeds(now, now + 1000, 4000, &ahead));
  EXPECT_TRUE(ElapsedExceeds(now, now, 4000, &ahead));
  EXPECT_EQ(ahead, 0);
  EXPECT_TRUE(ElapsedExceeds(now, now + 5000, 4000, &ahead));
  EXPECT_EQ(ahead, 5000);
}

TEST(TimeFunctions, TickConversionsOnAFakeClock) {
  FakeClock clock;
  // 10^13 ticks at 10 MHz: the scale drops to 100000 and the frequency is divided by 10.
  EXPECT_EQ(TicksToUs(0, 10000000000000LL), 1000000000000LL);
  EXPECT_EQ(TicksToUs(5, 5 + 25), 2);
  // 25 ticks are 2.5 microseconds. The result is cut towards zero, giving -2 here and not -3.
  EXPECT_EQ(TicksToSignedUs(-25), -2);
  EXPECT_EQ(UsToTicks(3), 30);
  clock.ticks = 123456789;
  // 123456789 ticks divided by 10 give 12345678 microseconds, and another 1000 gives 12345
  // milliseconds, both cut down.
  EXPECT_EQ(GetMonotonicUs(), 12345678);
  EXPECT_EQ(GetMonotonicMs(), 12345);
  clock.utcMs = 42;
  EXPECT_EQ(GetUtcTimeMs(), 42);
  EXPECT_DOUBLE_EQ(TicksToSeconds(0, 5000000), 0.5);
}

TEST(TimeFields, NormaliseCompareAndAdd) {
  // Month 1, day 29 is 30 February. 2016 is a leap year with 29 days in February, so the date
  // moves one day on to 1 March, which is month 2, day 0.
  TimeFields february30(2016, 1, 29, 0, 0, 0);
  ASSERT_TRUE(february30.Normalise(kTimeModeUtc));
  EXPECT_EQ(february30.month, 2);
  EXPECT_EQ(february30.day, 0);
  EXPECT_FALSE(TimeFields(2016, 1, 29, 0, 0, 0).IsValid());
  EXPECT_TRUE(TimeFields(2016, 2, 0, 0, 0, 0).IsValid());

  EXPECT_EQ(TimeFields(2016, 1, 29, 0, 0, 0).Compare(TimeFields(2016, 2, 0, 0, 0, 0)), 0);
  EXPECT_LT(TimeFields(2016, 2, 0, 0, 0, 0, 1, 1000), TimeFields(2016, 2, 0, 0, 0, 0, 2, 1000));
  // A zero divisor cannot be converted; such a record sorts below any convertible one.
  TimeFields broken(2016, 2, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ(broken.Compare(TimeFields(1970, 0, 0, 0, 0, 0)), -1);

  // 900/1000 plus 200/1000 makes one second and 100/1000. The carried second runs from 23:59:59 on
  // 31 December through every field into 2017.
  TimeFields t(2016, 11, 30, 23, 59, 59, 900, 1000);
  ASSERT_TRUE(t += TimeFields(0, 0, 0, 0, 0, 0, 200, 1000));
  EXPECT_EQ(t.year, 2017);
  EXPECT_EQ(t.month, 0);
  EXPECT_EQ(t.day, 0);
  EXPECT_EQ(t.second, 0);
  EXPECT_EQ(t.fraction, 100);
}

TEST(TimeFields, AddCalendarKeepsTheStartingDay) {
  TimeFields t(2015, 0, 30, 12, 0, 0);
  // Holds the days cut off when the target month is too short, and must be passed on to the next
  // call. 31 January becomes 28 February with 3 days kept; the next month adds them back, 27 + 3 =
  // 30, which is 31 March.
  int32_t carry = 0;
  TimeFields oneMonth(0, 1, 0, 0, 0, 0);
  ASSERT_TRUE(t.AddCalendar(oneMonth, &carry));
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 27);  // 28 February
  EXPECT_EQ(carry, 3);
  ASSERT_TRUE(t.AddCalendar(oneMonth, &carry));
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 30);  // 31 March
  EXPECT_EQ(carry, 0);
}

TEST(TimeFields, TextForms) {
  TimeFields t(2016, 2, 6, 9, 5, 3, 42, 1000, 0, 1, 66);
  std::ostringstream out;
  out << t;
  // The stream form prints the raw zero-based month and day, unlike FormatTime. The fraction is
  // padded to the digits of its divisor, so 42 of 1000 becomes 042.
  EXPECT_EQ(out.str(), "2016:2:6:9:5:3.042, is_dst:NO , dow:1, doy:66");
  EXPECT_EQ(TimeFields(2016, 0, 0, 0, 0, 0, 7, 100).FractionString(), "07");
  EXPECT_EQ(TimeFields(2016, 0, 0, 0, 0, 0, 3, 10).FractionString(), "3");
}

TEST(TimeFormat, Directives) {
  EXPECT_EQ(FormatTime(kFileTimeFormat, 0, kTimeModeUtc), "1970-01-01_00.00.00");
  EXPECT_EQ(FormatTime(kLogTimeFormat, TimeFields(2016, 2, 6, 9, 5, 3, 42, 1000)), "2016-03-07 09:05:03.042");
  EXPECT_EQ(FormatTime(kUtcTimeFormat, 1457341503042LL, kTimeModeUtc), "2016/03/07 09:05:03 (UTC)");
  // The number before q is the count of digits wanted: 7/100 is .07, so three digits give 070, one
  // digit is cut to 0 and none gives nothing. Digits beyond the third are zeros, which is why
  // 123456 millionths print as 123000.
  struct Case {
    int32_t fraction, divisor;
    const char* format;
    const char* text;
  } cases[] = {{7, 100, "%3q", "070"},        {7, 100, "%1q", "0"},          {7, 100, "%0q", ""},
               {7, 100, "%6q", "070000"},     {123456, 1000000, "%6q", "123000"},
               {7, 100, "100%% %3q", "100% 070"}, {7, 100, "%S.%3q%3q", "00.070070"},
               {7, 100, "%p", "AM"}};
  for (const Case& c : cases) {
    std::string text = "unchanged";
    ASSERT_TRUE(FormatTimeFields(&text, c.format, TimeFields(2016, 0, 0, 0, 0, 0, c.fraction, c.divisor)))
        << c.format;
    EXPECT_EQ(text, c.text) << c.format;
  }
  SetThreadError(kNoError);
  std::string text;
  // A q without a width is an error, not a default width, and it is reported through the thread
  // error.
  EXPECT_FALSE(FormatTimeFields(&text, "%q", TimeFields(2016, 0, 0, 0, 0, 0)));
  EXPECT_EQ(Error::FromThreadError(), UtilError::UNDEFINED);
  EXPECT_FALSE(FormatTimeFields(&text, "%123456789012345q", TimeFields(2016, 0, 0, 0, 0, 0)));
  // A width whose power of ten does not fit 64 bits is refused, not overflowed.
  EXPECT_TRUE(FormatTimeFields(&text, "%18q", TimeFields(2016, 0, 0, 0, 0, 0, 7, 100)));
  // The 18 digits are 07 and sixteen zeros. 10 to the 18th still fits a signed 64-bit value, whose
  // limit is about 9.2 times that; 10 to the 19th does not.
  EXPECT_EQ(text, "070000000000000000");
  EXPECT_FALSE(FormatTimeFields(&text, "%19q", TimeFields(2016, 0, 0, 0, 0, 0, 7, 100)));
  // Widths beyond an int are refused too, not thrown out of the parse.
  EXPECT_FALSE(FormatTimeFields(&text, "%3000000000q", TimeFields(2016, 0, 0, 0, 0, 0, 7, 100)));
  TimeFields fields;
  EXPECT_EQ(ParseTimeFields("1", "%3000000000q", &fields), -1);
}

TEST(TimeParse, Directives) {
  std::tm tm = Parse("07/04/99", "%D");
  EXPECT_EQ(tm.tm_mon, 6);
  EXPECT_EQ(tm.tm_mday, 4);
  EXPECT_EQ(tm.tm_year, 99);
  // tm_year counts from 1900, so two-digit 68 is read as 2068 while 99 above is 1999.
  EXPECT_EQ(Parse("07/04/68", "%D").tm_year, 168);
  EXPECT_EQ(Parse("11:30 pm", "%I:%M %p").tm_hour, 23);
  // Twelve is the special hour: 12 am is hour 0 and 12 pm stays 12, where other pm hours gain 12.
  EXPECT_EQ(Parse("12:00 am", "%I:%M %p").tm_hour, 0);
  EXPECT_EQ(Parse("12:00 P.M.", "%I:%M %p").tm_hour, 12);
  EXPECT_EQ(Parse("Wednesday march", "%a %b").tm_wday, 3);
  EXPECT_EQ(Parse("wed MAR", "%a %b").tm_mon, 2);
  // Century and year combine to 20 * 100 + 16 - 1900 = 116.
  EXPECT_EQ(Parse("20 16", "%C %y").tm_year, 116);
  // The text counts days of the year from 1 and tm_yday from 0.
  EXPECT_EQ(Parse("060", "%j").tm_yday, 59);

  const char* end = nullptr;
  const char* text = "2016-03";
  Parse(text, "%Y", &end);
  // Success does not need the whole text: the end pointer stops after the four digits and leaves
  // "-03" unread.
  EXPECT_EQ(end, text + 4);
  // In order: an hour beyond the 12-hour clock, text that ends before the format, a year below the
  // range, an hour above 23, a literal that differs, a lone percent sign and an unknown directive.
  const char* rejected[][2] = {{"13:00 pm", "%I:%M %p"}, {"2016", "%Y-%m"}, {"1899", "%Y"}, {"24", "%H"},
                               {"x", "y"},               {"5", "%"},        {"5", "%Q"}};
  for (auto& c : rejected) {
    Parse(c[0], c[1], &end);
    EXPECT_EQ(end, nullptr) << c[0] << " / " << c[1];
  }
}

TEST(TimeParse, FieldsWithFraction) {
  TimeFields fields;
  EXPECT_EQ(ParseTimeFields("2016-03-07 09:05:03.042", kLogTimeFormat, &fields), 23);
  EXPECT_EQ(fields.year, 2016);
  EXPECT_EQ(fields.month, 2);
  EXPECT_EQ(fields.day, 6);
  EXPECT_EQ(fields.fraction, 42);
  EXPECT_EQ(fields.fractionDivisor, 1000);

  TimeFields untouched;
  // The format wants exactly three fraction digits and gets two. The result is -1, and the fields
  // keep their old values.
  EXPECT_EQ(ParseTimeFields("2016-03-07 09:05:03.04", kLogTimeFormat, &untouched), -1);
  EXPECT_EQ(untouched.year, 0);

  // Sets a marker error first, to show that a failed parse leaves the thread error alone.
  SetThreadError(UtilError::NODATA);
  EXPECT_EQ(ParseTimeFields("16-03-07", "%y-%m-%d", &fields), -1);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NODATA);
  EXPECT_EQ(ParseTimeFields("anything", "", &fields), 0);

  // 99 is a marker: a refused parse must not write the count. The second parse uses all six
  // characters of "2020 7" and sets it to 6.
  int32_t consumed = 99;
  TimeFields value = ParseTimeValue("03:04", "%H:%M", &consumed);  // year stays 0: refused
  EXPECT_EQ(consumed, 99);
  EXPECT_FALSE(value.IsSet());
  value = ParseTimeValue("2020 7", "%Y %1q", &consumed);
  EXPECT_EQ(consumed, 6);
  EXPECT_EQ(value.fraction, 7);
  EXPECT_EQ(value.fractionDivisor, 10);

  // The divisor is 32 bits: more than nine fraction digits are refused, not overflowed.
  EXPECT_EQ(ParseTimeFields("2020 123456789", "%Y %9q", &fields), 14);
  // Nine digits need a divisor of 10 to the 9th, the largest power of ten a signed 32-bit value
  // can hold.
  EXPECT_EQ(fields.fractionDivisor, 1000000000);
  EXPECT_EQ(ParseTimeFields("2020 1234567890", "%Y %10q", &fields), -1);
  EXPECT_EQ(ParseTimeFields("2020 12345678901234567890123", "%Y %62q", &fields), -1);
}

TEST(TimeFormat, RoundTripThroughParser) {
  // The epoch, an ordinary moment, 29 February 2000 with 999 ms, and the last second of 2099. The
  // log format keeps milliseconds, so the way back must be exact.
  for (int64_t ms : {0LL, 1457341503042LL, 951782400999LL, 4102444799001LL}) {
    std::string text = FormatTime(kLogTimeFormat, ms, kTimeModeUtc);
    TimeFields fields;
    ASSERT_EQ(ParseTimeFields(text.c_str(), kLogTimeFormat, &fields), static_cast<int32_t>(text.size())) << text;
    int64_t back = 0;
    ASSERT_TRUE(fields.ToMs(&back, kTimeModeUtc));
    EXPECT_EQ(back, ms);
  }
}
