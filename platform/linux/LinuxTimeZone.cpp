#include "platform/TimeZone.h"

#include <time.h>

#include <mutex>

#include "platform/ServiceSlot.h"

namespace kst::platform {
namespace {

class LinuxTimeZone final : public TimeZone {
 public:
  std::tm toLocalTime(std::int64_t unixSeconds) override {
    std::tm out{};
    time_t t = static_cast<time_t>(unixSeconds);
    ::localtime_r(&t, &out);
    return out;
  }
  std::optional<int> standardBiasMinutes() override {
    // tzset fills the global 'timezone' with the standard offset in seconds west of UTC,
    // which is the same sign convention as a bias.
    static std::once_flag once;
    std::call_once(once, [] { ::tzset(); });
    return static_cast<int>(::timezone / 60);
  }
};

ServiceSlot<TimeZone>& slot() {
  static auto* s = new ServiceSlot<TimeZone>(*new LinuxTimeZone);
  return *s;
}

}  // namespace

TimeZone& timeZone() {
  return slot().get();
}
void setTimeZone(TimeZone* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
