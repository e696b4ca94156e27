// Shared helpers of the media stack's tests: a log recorder and a hand-driven clock.
#pragma once
#include <pj/log.h>

#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

// Records every log line (level 6 and below) while alive.
class LogRecorder {
 public:
  LogRecorder() {
    lines().clear();
    old_level_ = pj_log_get_level();
    old_func_ = pj_log_get_log_func();
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char* data, int len) { lines().emplace_back(data, size_t(len)); });
  }
  ~LogRecorder() {
    pj_log_set_log_func(old_func_);
    pj_log_set_level(old_level_);
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  int old_level_;
  pj_log_func old_func_;
};

// Clock the tests move by hand.
inline int64_t& fake_now_us() {
  static int64_t now = 1'700'000'000'000'000;
  return now;
}
inline int64_t fake_clock_us() { return fake_now_us(); }
inline int64_t fake_clock_ms() { return fake_now_us() / 1000; }
inline void advance_ms(int64_t ms) { fake_now_us() += ms * 1000; }

}  // namespace media_test
