/*
 * Converts between millisecond timestamps, broken-down calendar fields and text. BreakDown and
 * ToMs form a round trip through std::tm, and Normalise, IsValid, Compare and both additions rest
 * on it, so the C library does the carrying of out-of-range fields. Formatting and parsing cut the
 * format at each %<digits>q fraction, handle that fraction here, and pass the pieces between to
 * strftime or to ParseInto. The fields count months and days from zero, and a fraction is a
 * numerator with its own divisor.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/time_fns";

// Callers pass their own __LINE__, which tells apart the many checks that share this one error
// code.
void SetUndefined(uint32_t line) {
  SetThreadError(Error(UtilError::UNDEFINED.Category(), UtilError::UNDEFINED.Code(), Any(), nullptr, kSource, line));
}

// Zero or a negative n gives 1. 10^18 is the largest power that fits, so an n read from a format
// must be bounded before the call.
int64_t Pow10(int n) {
  int64_t value = 1;
  while (n-- > 0) value *= 10;
  return value;
}

}  // namespace

// A deadline counts as passed when it is reached, and also when it lies more than maxAhead in the
// future. Only the second case writes aheadOut: with now 100, deadline 5000 and maxAhead 1000 it
// returns true and stores 4900.
bool ElapsedExceeds(int64_t now, int64_t deadline, int64_t maxAhead, int64_t* aheadOut) {
  if (now >= deadline) return true;
  if (deadline - now > maxAhead) {
    if (aheadOut != nullptr) *aheadOut = deadline - now;
    return true;
  }
  return false;
}

// 1234 ms becomes 1 second and 234000 microseconds; the seconds are narrowed to 32 bits.
SecondsMicros SplitMs(int64_t ms) {
  int64_t magnitude = ms < 0 ? -ms : ms;
  return {static_cast<int32_t>(ms / 1000), static_cast<int32_t>((magnitude % 1000) * 1000)};
}

// Shifts the fields to the std::tm bases: year 2024 becomes 124 and day 0 becomes tm_mday 1, while
// months count from zero on both sides. std::tm has no place for the fraction, so callers must
// carry it separately.
void TimeFields::ToTm(std::tm* tm) const {
  *tm = std::tm{};
  tm->tm_sec = second;
  tm->tm_min = minute;
  tm->tm_hour = hour;
  tm->tm_mday = day + 1;
  tm->tm_mon = month;
  tm->tm_year = year - 1900;
  tm->tm_wday = weekday;
  tm->tm_yday = yearDay;
  // Reduced to its sign, because mktime reads a negative value as "work out daylight saving
  // yourself".
  tm->tm_isdst = dst < 0 ? -1 : dst > 0 ? 1 : 0;
}

// Inverse of ToTm. It leaves fraction and fractionDivisor as they were, so callers that need a new
// fraction set it afterwards.
void TimeFields::FromTm(const std::tm& tm) {
  second = tm.tm_sec;
  minute = tm.tm_min;
  hour = tm.tm_hour;
  day = tm.tm_mday - 1;
  month = tm.tm_mon;
  year = tm.tm_year + 1900;
  weekday = tm.tm_wday;
  yearDay = tm.tm_yday;
  dst = tm.tm_isdst < 0 ? -1 : tm.tm_isdst > 0 ? 1 : 0;
}

bool BreakDownTime(int64_t ms, int mode, std::tm* tmOut) {
  time_t seconds = static_cast<time_t>(ms / 1000);
  *tmOut = std::tm{};
  if (mode != kTimeModeUtc && mode != kTimeModeLocal) return true;
  std::tm* result = mode == kTimeModeUtc ? gmtime_r(&seconds, tmOut) : localtime_r(&seconds, tmOut);
  if (result == nullptr) {
    *tmOut = std::tm{};
    SetUndefined(__LINE__);
    return false;
  }
  return true;
}

bool BreakDown(int64_t ms, TimeFields* fieldsOut, int mode) {
  std::tm tm;
  BreakDownTime(ms, mode, &tm);
  fieldsOut->FromTm(tm);
  // Division truncates toward zero, so the remainder keeps the sign of ms: -2500 gives the time at
  // second -2 and a fraction of -500, which ToMs adds back to -2500.
  fieldsOut->fraction = static_cast<int32_t>(ms - (ms / 1000) * 1000);
  fieldsOut->fractionDivisor = 1000;
  return fieldsOut->year != 0;
}

// Accepts fields outside their usual ranges, since timegm and mktime carry them; Normalise and the
// additions depend on that. The fraction is cut to whole milliseconds, so 1/3 adds 333, and one
// above 1 adds whole seconds too. msOut is written only on success.
bool TimeFields::ToMs(int64_t* msOut, int mode) const {
  // A zero divisor cannot describe a fraction; refuse it instead of dividing by it.
  if ((mode != kTimeModeUtc && mode != kTimeModeLocal) || fractionDivisor == 0) {
    SetUndefined(__LINE__);
    return false;
  }
  std::tm tm;
  // The library adjusts this local tm, not the fields, and ignores the weekday and day of the year
  // on input.
  ToTm(&tm);
  time_t seconds = mode == kTimeModeUtc ? timegm(&tm) : mktime(&tm);
  if (seconds == static_cast<time_t>(-1)) {
    SetUndefined(__LINE__);
    return false;
  }
  *msOut = static_cast<int64_t>(seconds) * 1000 + static_cast<int64_t>(fraction) * 1000 / fractionDivisor;
  return true;
}

// Carries out-of-range fields by going to milliseconds and back, which also recomputes weekday and
// yearDay and sets the divisor to 1000. Second 75 becomes second 15 of the next minute. On failure
// the object is unchanged.
bool TimeFields::Normalise(int mode) {
  int64_t ms;
  if (!ToMs(&ms, mode)) return false;
  TimeFields copy;
  if (!BreakDown(ms, &copy, mode)) return false;
  *this = copy;
  return true;
}

// A date is valid if the round trip gives back the same fields. 30 February returns as a day in
// March, so it fails. The fraction is checked apart, as an oversized one would otherwise show up
// only as changed seconds.
bool TimeFields::IsValid() const {
  int64_t ms;
  if (!ToMs(&ms, kTimeModeUtc)) return false;
  TimeFields again;
  BreakDown(ms, &again, kTimeModeUtc);
  return again.year == year && again.month == month && again.day == day && again.hour == hour &&
         again.minute == minute && again.second == second && fractionDivisor != 0 && fraction >= 0 &&
         fraction < fractionDivisor;
}

// Orders by UTC milliseconds, so 1 minute equals 60 seconds and differences below a millisecond
// vanish. Fields that convert sort above fields that don't; if neither side converts, the raw
// fields decide, from year down to fraction.
int TimeFields::Compare(const TimeFields& other) const {
  int64_t a, b;
  bool okA = ToMs(&a, kTimeModeUtc);
  bool okB = other.ToMs(&b, kTimeModeUtc);
  if (okA && okB) return a < b ? -1 : a > b ? 1 : 0;
  if (okA) return 1;
  if (okB) return -1;
  const int32_t mine[] = {year, month, day, hour, minute, second};
  const int32_t theirs[] = {other.year, other.month, other.day, other.hour, other.minute, other.second};
  for (int i = 0; i < 6; ++i)
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  if (fraction == other.fraction && fractionDivisor == other.fractionDivisor) return 0;
  // Compare fraction/divisor exactly: cross-multiply with the divisors' signs taken out.
  __int128 left = static_cast<__int128>(fraction) * other.fractionDivisor;
  __int128 right = static_cast<__int128>(other.fraction) * fractionDivisor;
  // Cross-multiplying by divisors of opposite sign reverses the order. For 1/-2 against 1/3 the
  // products are 3 and -2; swapped, they rightly put -1/2 first.
  if ((fractionDivisor < 0) != (other.fractionDivisor < 0)) std::swap(left, right);
  return left < right ? -1 : left > right ? 1 : 0;
}

int64_t TimeFields::FractionMs() const {
  return fractionDivisor == 0 ? 0 : static_cast<int64_t>(fraction) * 1000 / fractionDivisor;
}

// Adds field by field and lets Normalise carry, so 31 January plus one month runs over into March;
// AddCalendar stops at the month's end instead. The object changes only if the sum can be
// normalised.
bool TimeFields::operator+=(const TimeFields& delta) {
  TimeFields copy = *this;
  copy.year += delta.year;
  copy.month += delta.month;
  copy.day += delta.day;
  copy.hour += delta.hour;
  copy.minute += delta.minute;
  copy.second += delta.second;
  // Fractions may have different divisors, so they meet in milliseconds: 700 + 600 gives one extra
  // second and a fraction of 300.
  int64_t ms = FractionMs() + delta.FractionMs();
  copy.second += static_cast<int32_t>(ms / 1000);
  copy.fraction = static_cast<int32_t>(ms % 1000);
  copy.fractionDivisor = 1000;
  if (!copy.Normalise(kTimeModeUtc)) return false;
  *this = copy;
  return true;
}

// Adds years and months without spilling into a following month, and remembers the cut days in
// carryDays for the next call. In a common year, 31 January plus a month gives 28 February with 3
// days carried; another month gives 28 March, and the 3 days bring it back to the 31st. carryDays
// must not be null and should be kept between the steps of one series.
bool TimeFields::AddCalendar(const TimeFields& delta, int32_t* carryDays) {
  TimeFields copy = *this;
  if (!copy.Normalise(kTimeModeUtc)) return false;
  // Taken after normalising, so that a later difference in the day can only come from the year and
  // month step.
  int32_t d0 = copy.day;
  copy.year += delta.year;
  copy.month += delta.month;
  if (!copy.Normalise(kTimeModeUtc)) return false;
  int32_t d1 = copy.day;
  if (d1 == d0) {
    if (*carryDays > 0) {
      int32_t carry = *carryDays;
      *carryDays = 0;
      copy.day += carry;
      if (!copy.Normalise(kTimeModeUtc)) return false;
      // The target month is too short for the full carry. From 28 February with 3 carried, two
      // months on gives 28 April, then 31 April, which becomes 1 May: one day is carried on and
      // the date falls back to 30 April.
      if (copy.day != d0 + carry) {
        *carryDays += copy.day + 1;
        copy.day = -1;
        if (!copy.Normalise(kTimeModeUtc)) return false;
      }
    }
  } else {
    *carryDays += d1 + 1;
    // Day -1 is tm_mday 0, which the library turns into the last day of the month before, the
    // month that was asked for.
    copy.day = -1;
    if (!copy.Normalise(kTimeModeUtc)) return false;
  }
  // Days and times are added only after the month step is settled, so they may cross into another
  // month freely.
  copy.day += delta.day;
  copy.hour += delta.hour;
  copy.minute += delta.minute;
  copy.second += delta.second;
  int64_t ms = copy.FractionMs() + delta.FractionMs();
  copy.second += static_cast<int32_t>(ms / 1000);
  copy.fraction = static_cast<int32_t>(ms % 1000);
  copy.fractionDivisor = 1000;
  if (!copy.Normalise(kTimeModeUtc)) return false;
  *this = copy;
  return true;
}

// Uses the fewest digits whose power of ten reaches the divisor: 5/1000 prints "005" and 30/60
// prints "50". Divisors up to 10 give one digit, and a zero divisor prints "0".
std::string TimeFields::FractionString() const {
  int n = 1;
  if (fractionDivisor > 10) {
    n = 0;
    while (Pow10(n) < fractionDivisor) ++n;
  }
  int64_t value = fractionDivisor == 0 ? 0 : static_cast<int64_t>(fraction) * Pow10(n) / fractionDivisor;
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%0*lld", n, static_cast<long long>(value));
  return buffer;
}

// Month and day print as stored, counted from zero, so 1 January shows as 0:0.
std::ostream& operator<<(std::ostream& out, const TimeFields& f) {
  out << f.year << ":" << f.month << ":" << f.day << ":" << f.hour << ":" << f.minute << ":" << f.second << "."
      << f.FractionString() << ", is_dst:" << (f.dst != 0 ? "YES" : "NO ") << ", dow:" << f.weekday
      << ", doy:" << f.yearDay;
  return out;
}

namespace {

// Formats one literal piece of a format (strftime directives, no fraction) onto text. A
// marker character after the piece tells an empty result apart from a buffer too small.
bool FormatPiece(std::string* text, const std::string& piece, const std::tm& tm) {
  if (piece.empty()) return true;
  std::string marked = piece + "\x01";
  std::vector<char> buffer(4 * marked.size() + 50);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // strftime returns 0 when the buffer is too small, and the marker rules out every other cause
    // of a 0 for an empty expansion, so growing and retrying is the right answer.
    size_t n = strftime(buffer.data(), buffer.size(), marked.c_str(), &tm);
    if (n > 0) {
      text->append(buffer.data(), n - 1);
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
  SetUndefined(__LINE__);
  return false;
}

}  // namespace

// Writes textOut only on success. Each piece before a fraction goes through strftime, the fraction
// is printed by hand, and scanning resumes after the 'q'.
bool FormatTimeFields(std::string* textOut, const std::string& format, const TimeFields& fields) {
  if (format.empty()) {
    textOut->clear();
    return true;
  }
  // Works on a normalised copy, so the weekday and day of the year that strftime prints match the
  // date, whatever the caller had stored.
  TimeFields copy = fields;
  copy.Normalise(kTimeModeUtc);
  std::tm tm;
  copy.ToTm(&tm);
  std::string text;
  size_t pieceStart = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && isdigit(static_cast<unsigned char>(format[j]))) ++j;
    if (j < format.size() && format[j] == 'q') {
      if (!FormatPiece(&text, format.substr(pieceStart, i - pieceStart), tm)) return false;
      size_t digits = j - i - 1;
      if (digits == 0 || digits > 14) {
        SetUndefined(__LINE__);
        return false;
      }
      // Up to 14 digits: read as 64-bit, since the width may not fit an int.
      const long long width = std::stoll(format.substr(i + 1, digits));
      // 10^n must fit the 64-bit value.
      if (width > 18) {
        SetUndefined(__LINE__);
        return false;
      }
      const int n = static_cast<int>(width);
      if (n > 0) {
        // 128 bits because a fraction times 10^18 can pass 64. With 250/1000, %2q prints "25" and
        // %6q prints "250000"; surplus digits are cut, not rounded.
        __int128 value = copy.fractionDivisor == 0
                             ? 0
                             : static_cast<__int128>(copy.fraction) * Pow10(n) / copy.fractionDivisor;
        char buffer[64];
        snprintf(buffer, sizeof buffer, "%0*lld", n, static_cast<long long>(value));
        text += buffer;
      }
      i = j + 1;
      pieceStart = i;
      continue;
    }
    // Skips both characters of "%%", so "%%3q" stays literal text for strftime and isn't taken as
    // a fraction.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      i += 2;
      continue;
    }
    ++i;
  }
  if (pieceStart < format.size() && !FormatPiece(&text, format.substr(pieceStart), tm)) return false;
  *textOut = text;
  return true;
}

// mode matters only for the breakdown. The fields are then formatted as plain wall-clock values,
// which the UTC normalising in FormatTimeFields doesn't shift.
bool FormatTimeMs(std::string* textOut, const std::string& format, int64_t ms, int mode) {
  TimeFields fields;
  BreakDown(ms, &fields, mode);
  return FormatTimeFields(textOut, format, fields);
}

// An empty result can mean a failure or a format that yields no text; FormatTimeFields tells the
// two apart.
std::string FormatTime(const std::string& format, const TimeFields& fields) {
  std::string text;
  return FormatTimeFields(&text, format, fields) ? text : std::string();
}

std::string FormatTime(const std::string& format, int64_t ms, int mode) {
  std::string text;
  return FormatTimeMs(&text, format, ms, mode) ? text : std::string();
}

namespace {

// The position in these tables is stored directly as tm_wday or tm_mon, so their order must stay.
const char* const kWeekdayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kWeekdayAbbreviations[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthAbbreviations[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMorning[] = {"am", "a.m."};
const char* const kAfternoon[] = {"pm", "p.m."};
const char kDateFormat[] = "%m/%d/%y";
const char kTimeFormat[] = "%H:%M:%S";

bool PrefixNoCase(const char* text, const char* name) {
  for (; *name != '\0'; ++name, ++text)
    if (*text == '\0' || tolower(static_cast<unsigned char>(*text)) != tolower(static_cast<unsigned char>(*name)))
      return false;
  return true;
}

// Index of the first full name, then of the first abbreviation, that prefixes the text.
int MatchName(const char** text, const char* const* names, const char* const* abbreviations, int count) {
  // Full names go first: if "Mon" were tried before "Monday", the "day" would be left over and
  // break the match of what follows.
  for (const char* const* list : {names, abbreviations}) {
    for (int i = 0; i < count; ++i) {
      if (PrefixNoCase(*text, list[i])) {
        *text += strlen(list[i]);
        return i;
      }
    }
  }
  return -1;
}

// Reads up to maxDigits digits, fewer if the text has fewer, so "7/4/24" suits %m/%d/%y. On
// failure neither text nor out moves.
bool ReadNumber(const char** text, int maxDigits, int low, int high, int* out) {
  const char* p = *text;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long long value = 0;
  int digits = 0;
  while (digits < maxDigits && isdigit(static_cast<unsigned char>(*p))) {
    if (++digits >= 10) return false;
    value = value * 10 + (*p - '0');
    ++p;
  }
  if (value < low || value > high) return false;
  *out = static_cast<int>(value);
  *text = p;
  return true;
}

// Returns the first character not consumed, or null on a mismatch; leftover text is the caller's
// concern. It writes into tm as it goes, so a failed parse can leave part of it changed. Year and
// hour parts that depend on each other wait in locals until the format ends, so %p may come before
// %I.
const char* ParseInto(const char* text, const char* format, std::tm* tm) {
  int century = -1;
  int twoDigitYear = -1;
  int hour12 = -1;
  bool sawDesignator = false;
  bool afternoon = false;
  const char* f = format;
  while (*f != '\0' && *text != '\0') {
    if (*f != '%') {
      if (*f != *text) return nullptr;
      ++f;
      ++text;
      continue;
    }
    ++f;
    char directive = *f;
    if (directive == '\0') return nullptr;
    ++f;
    int value = 0;
    switch (directive) {
      case '%':
        if (*text != '%') return nullptr;
        ++text;
        break;
      case 'a':
      case 'A':
        value = MatchName(&text, kWeekdayNames, kWeekdayAbbreviations, 7);
        if (value < 0) return nullptr;
        tm->tm_wday = value;
        break;
      case 'b':
      case 'B':
      case 'h':
        value = MatchName(&text, kMonthNames, kMonthAbbreviations, 12);
        if (value < 0) return nullptr;
        tm->tm_mon = value;
        break;
      case 'C':
        if (!ReadNumber(&text, 2, 19, 99, &century)) return nullptr;
        break;
      case 'd':
        if (!ReadNumber(&text, 2, 1, 31, &tm->tm_mday)) return nullptr;
        break;
      case 'D':
        // The nested call has its own locals and settles its two-digit year before it returns.
        if ((text = ParseInto(text, kDateFormat, tm)) == nullptr) return nullptr;
        break;
      case 'H':
        if (!ReadNumber(&text, 2, 0, 23, &tm->tm_hour)) return nullptr;
        break;
      case 'I':
        if (!ReadNumber(&text, 2, 1, 12, &hour12)) return nullptr;
        break;
      case 'j':
        if (!ReadNumber(&text, 3, 1, 366, &value)) return nullptr;
        tm->tm_yday = value - 1;
        break;
      case 'm':
        if (!ReadNumber(&text, 2, 1, 12, &value)) return nullptr;
        tm->tm_mon = value - 1;
        break;
      case 'M':
        if (!ReadNumber(&text, 2, 0, 59, &tm->tm_min)) return nullptr;
        break;
      case 'n':
      case 't':
        while (isspace(static_cast<unsigned char>(*text))) ++text;
        break;
      case 'p':
        if (MatchName(&text, kMorning, kMorning, 2) >= 0) {
          afternoon = false;
        } else if (MatchName(&text, kAfternoon, kAfternoon, 2) >= 0) {
          afternoon = true;
        } else {
          return nullptr;
        }
        sawDesignator = true;
        break;
      case 'R':
        if ((text = ParseInto(text, "%H:%M", tm)) == nullptr) return nullptr;
        break;
      case 'S':
        if (!ReadNumber(&text, 2, 0, 60, &tm->tm_sec)) return nullptr;
        break;
      case 'T':
      case 'X':
        if ((text = ParseInto(text, kTimeFormat, tm)) == nullptr) return nullptr;
        break;
      case 'w':
        if (!ReadNumber(&text, 1, 0, 6, &tm->tm_wday)) return nullptr;
        break;
      case 'x':
        if ((text = ParseInto(text, kDateFormat, tm)) == nullptr) return nullptr;
        break;
      case 'y':
        if (!ReadNumber(&text, 2, 0, 99, &twoDigitYear)) return nullptr;
        break;
      case 'Y':
        // Takes up to nine digits greedily, so a separator must follow: in "20240131" it swallows
        // all eight.
        if (!ReadNumber(&text, 9, 1900, 999999999, &value)) return nullptr;
        tm->tm_year = value - 1900;
        break;
      default:
        return nullptr;
    }
  }
  // The text ran out first, so the format isn't fully matched.
  if (*f != '\0') return nullptr;
  if (century >= 0) {
    // Century 20 with year 24 gives 124, and a century alone means its first year. Without one, 68
    // becomes 2068 and 69 becomes 1969.
    tm->tm_year = century * 100 - 1900 + (twoDigitYear >= 0 ? twoDigitYear : 0);
  } else if (twoDigitYear >= 0) {
    tm->tm_year = twoDigitYear < 69 ? twoDigitYear + 100 : twoDigitYear;
  }
  if (sawDesignator || hour12 >= 0) {
    int hour = hour12 >= 0 ? hour12 : tm->tm_hour;
    if (hour > 12) return nullptr;
    // The modulo turns 12 am into 0 and 12 pm into 12, while 3 pm becomes 15.
    tm->tm_hour = hour % 12 + (afternoon ? 12 : 0);
  }
  return text;
}

}  // namespace

const char* ParseTime(const char* text, const char* format, std::tm* tm) {
  if (text == nullptr || format == nullptr || tm == nullptr) return nullptr;
  return ParseInto(text, format, tm);
}

// Returns the number of characters consumed, 0 for an empty format, or -1. Parsing goes into local
// copies, so fields changes only on success.
int32_t ParseTimeFields(const char* text, const char* format, TimeFields* fields) {
  if (format == nullptr || *format == '\0') return 0;
  if (strstr(format, "%C") != nullptr || strstr(format, "%y") != nullptr) return -1;
  if (text == nullptr || fields == nullptr) {
    SetUndefined(__LINE__);
    return -1;
  }
  std::tm tm;
  // Starting from the caller's values keeps each field that the format doesn't mention.
  fields->ToTm(&tm);
  int32_t fraction = fields->fraction;
  int32_t divisor = fields->fractionDivisor;
  const char* position = text;
  std::string rest(format);
  size_t pieceStart = 0;
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] != '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < rest.size() && isdigit(static_cast<unsigned char>(rest[j]))) ++j;
    if (j < rest.size() && rest[j] == 'q') {
      size_t digits = j - i - 1;
      // More than nine digits would not fit the divisor.
      if (digits == 0 || digits > 9) {
        SetUndefined(__LINE__);
        return -1;
      }
      // The text before the fraction must match first, since that is what moves position to the
      // fraction's digits.
      position = ParseInto(position, rest.substr(pieceStart, i - pieceStart).c_str(), &tm);
      if (position == nullptr) {
        SetUndefined(__LINE__);
        return -1;
      }
      const long long width = std::stoll(rest.substr(i + 1, digits));
      // The divisor 10^n must fit 32 bits.
      if (width > 9) {
        SetUndefined(__LINE__);
        return -1;
      }
      const int n = static_cast<int>(width);
      int64_t value = 0;
      // Exactly n digits are required: for %3q, "250" gives 250/1000, but "25" fails. %0q reads
      // nothing and keeps the old fraction.
      for (int k = 0; k < n; ++k, ++position) {
        if (!isdigit(static_cast<unsigned char>(*position))) {
          SetUndefined(__LINE__);
          return -1;
        }
        value = value * 10 + (*position - '0');
      }
      if (n > 0) {
        fraction = static_cast<int32_t>(value);
        divisor = static_cast<int32_t>(Pow10(n));
      }
      i = j + 1;
      pieceStart = i;
      continue;
    }
    if (i + 1 < rest.size() && rest[i + 1] == '%') {
      i += 2;
      continue;
    }
    ++i;
  }
  position = ParseInto(position, rest.substr(pieceStart).c_str(), &tm);
  if (position == nullptr) {
    SetUndefined(__LINE__);
    return -1;
  }
  TimeFields result = *fields;
  result.FromTm(tm);
  result.fraction = fraction;
  result.fractionDivisor = divisor;
  // Year 0 here means that neither the format nor the caller supplied a year.
  if (result.year == 0) {
    SetUndefined(__LINE__);
    return -1;
  }
  *fields = result;
  return static_cast<int32_t>(position - text);
}

// A failure returns default fields and leaves consumedOut untouched, so a caller who must notice
// it should preset that value.
TimeFields ParseTimeValue(const char* text, const char* format, int32_t* consumedOut) {
  TimeFields fields;
  int32_t consumed = ParseTimeFields(text, format, &fields);
  if (consumed < 0) return TimeFields();
  if (consumedOut != nullptr) *consumedOut = consumed;
  return fields;
}

}  // namespace Filum::Util
