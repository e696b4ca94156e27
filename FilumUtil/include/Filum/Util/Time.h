// Clocks and calendar: the monotonic counter in micro- and milliseconds, the UTC wall clock,
// sleeping, the broken-down calendar record TimeFields, and a formatter and parser of
// calendar text that add the fraction-of-second directive %nq to the strftime directives.
#pragma once

#include <ctime>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "Filum/Util/Lock.h"

namespace Filum::Util {

inline constexpr char kUtcTimeFormat[] = "%Y/%m/%d %H:%M:%S (UTC)";
inline constexpr char kFileTimeFormat[] = "%Y-%m-%d_%H.%M.%S";
inline constexpr char kLogTimeFormat[] = "%Y-%m-%d %H:%M:%S.%3q";

inline constexpr int kTimeModeUtc = 0;
inline constexpr int kTimeModeLocal = 1;

// Where the clocks come from; tests install their own.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual int64_t Ticks() = 0;
  virtual int64_t Frequency() = 0;  // ticks per second
  virtual int64_t UtcMs() = 0;
};
// Null restores the system clocks. The source must outlive its installation.
void SetClockSource(ClockSource* source);

int64_t GetTicks();
int64_t QueryFrequency();
int64_t GetMonotonicUs();
int64_t GetMonotonicMs();
int64_t TicksToUs(int64_t startTicks, int64_t endTicks);
int64_t TicksToSignedUs(int64_t ticks);
int64_t UsToTicks(int64_t us);
int64_t TicksDiff(int64_t startTicks, int64_t endTicks);
double TicksToSeconds(int64_t startTicks, int64_t endTicks);
int64_t GetUtcTimeMs();
void SleepMs(int64_t timeoutMs);

inline int64_t TimeDiff(int64_t a, int64_t b) { return a == kTimeInfinite ? kTimeInfinite : a - b; }
// True when now is not before deadline, or (with aheadOut set) when the deadline lies more
// than maxAhead in the future, which tells of a skewed clock.
bool ElapsedExceeds(int64_t now, int64_t deadline, int64_t maxAhead, int64_t* aheadOut);

struct SecondsMicros {
  int32_t seconds;
  int32_t microseconds;
};
SecondsMicros SplitMs(int64_t ms);
inline int64_t ToMs(int64_t seconds, int64_t microseconds) { return seconds * 1000 + microseconds / 1000; }
inline int64_t ToMs(const SecondsMicros& pair) { return ToMs(pair.seconds, pair.microseconds); }

struct TimeFields {
  int32_t year = 0;
  int32_t month = 0;  // 0 = January
  int32_t day = 0;    // 0 = the first of the month
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t fraction = 0;
  int32_t fractionDivisor = 1000;
  int32_t dst = 0;
  int32_t weekday = 0;
  int32_t yearDay = 0;

  TimeFields() = default;
  TimeFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
             int32_t fraction = 0, int32_t fractionDivisor = 1000, int32_t dst = 0, int32_t weekday = 0,
             int32_t yearDay = 0)
      : year(year), month(month), day(day), hour(hour), minute(minute), second(second), fraction(fraction),
        fractionDivisor(fractionDivisor), dst(dst), weekday(weekday), yearDay(yearDay) {}

  bool ToMs(int64_t* msOut, int mode) const;
  bool Normalise(int mode);
  bool IsValid() const;
  bool IsSet() const { return year != 0; }
  int Compare(const TimeFields& other) const;
  bool operator==(const TimeFields& other) const { return Compare(other) == 0; }
  bool operator<(const TimeFields& other) const { return Compare(other) < 0; }
  bool operator+=(const TimeFields& delta);
  bool AddCalendar(const TimeFields& delta, int32_t* carryDays);
  void SetMilliseconds(int32_t ms) {
    fraction = ms;
    fractionDivisor = 1000;
  }
  int64_t FractionMs() const;
  std::string FractionString() const;

  void ToTm(std::tm* tm) const;
  void FromTm(const std::tm& tm);
};
std::ostream& operator<<(std::ostream& out, const TimeFields& fields);

bool BreakDownTime(int64_t ms, int mode, std::tm* tmOut);
bool BreakDown(int64_t ms, TimeFields* fieldsOut, int mode);

bool FormatTimeFields(std::string* textOut, const std::string& format, const TimeFields& fields);
bool FormatTimeMs(std::string* textOut, const std::string& format, int64_t ms, int mode);
std::string FormatTime(const std::string& format, const TimeFields& fields);
std::string FormatTime(const std::string& format, int64_t ms, int mode);

// Returns the position after the parsed text, or null.
const char* ParseTime(const char* text, const char* format, std::tm* tm);
// Characters consumed, 0 for an empty format, -1 on failure.
int32_t ParseTimeFields(const char* text, const char* format, TimeFields* fields);
TimeFields ParseTimeValue(const char* text, const char* format, int32_t* consumedOut);

}  // namespace Filum::Util
