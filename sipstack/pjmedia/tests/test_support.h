// Shared helpers of the media stack's tests: a log recorder and a hand-driven clock.
#pragma once
#include <pj/log.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace media_test {

// Records every log line (level 6 and below) while alive; stream threads may log meanwhile.
class LogRecorder {
 public:
  LogRecorder() {
    lines().clear();
    old_level_ = pj_log_get_level();
    old_func_ = pj_log_get_log_func();
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char* data, int len) {
      std::lock_guard<std::mutex> l(mutex());
      lines().emplace_back(data, size_t(len));
    });
  }
  ~LogRecorder() {
    pj_log_set_log_func(old_func_);
    pj_log_set_level(old_level_);
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  size_t count(const std::string& needle) const {
    std::lock_guard<std::mutex> hold(mutex());
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string all() const {
    std::lock_guard<std::mutex> hold(mutex());
    std::string text;
    for (const auto& l : lines()) text += l;
    return text;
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

// The RTP packet with an abs-send-time extension (RFC 5285 one-byte header, ID 3) put
// after its fixed header.
inline std::vector<uint8_t> with_abs_send_time(const std::vector<uint8_t>& p, uint32_t time) {
  std::vector<uint8_t> out(p.begin(), p.begin() + 12);
  out[0] |= 0x10;
  const uint8_t ext[8] = {0xBE, 0xDE, 0x00, 0x01, 0x32, uint8_t(time >> 16), uint8_t(time >> 8), uint8_t(time)};
  out.insert(out.end(), ext, ext + 8);
  out.insert(out.end(), p.begin() + 12, p.end());
  return out;
}

}  // namespace media_test
