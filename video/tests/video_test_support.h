// Shared fixtures of the video tests: patterned pictures, PSNR, event capture and a codec
// opened through the factory.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pjmedia/event.h"
#include "video/video_frame.h"

namespace videotest {

// A moving pattern: gradients and a square that travel with the frame number. Rows are
// written through plain pointers: unoptimised builds spent most of a codec test here otherwise.
inline void fillPattern(webrtc::I420VideoFrame* f, int n) {
  const int w = f->width(), h = f->height();
  const int stride0 = f->stride(0), stride1 = f->stride(1), stride2 = f->stride(2);
  uint8_t* const y0 = f->buffer(0);
  uint8_t* const u0 = f->buffer(1);
  uint8_t* const v0 = f->buffer(2);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = y0 + y * stride0;
    const bool box_rows = ((y - 2 * n) & 255) < 96;
    for (int x = 0; x < w; ++x) {
      const bool box = box_rows && ((x - 4 * n) & 255) < 96;
      row[x] = uint8_t(box ? 235 : ((x + y + 3 * n) * 255 / (w + h)) & 0xFF);
    }
  }
  for (int y = 0; y < (h + 1) / 2; ++y) {
    uint8_t* u = u0 + y * stride1;
    uint8_t* v = v0 + y * stride2;
    const uint8_t v_value = uint8_t(64 + ((y + 2 * n) % 128));
    for (int x = 0; x < (w + 1) / 2; ++x) {
      u[x] = uint8_t(64 + ((x + n) % 128));
      v[x] = v_value;
    }
  }
}

inline webrtc::I420VideoFrame* newFrame(int w, int h, int n) {
  auto* f = new webrtc::RefCountImpl<webrtc::I420VideoFrame>();
  f->AddRef();
  f->CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2);
  fillPattern(f, n);
  return f;
}

// PSNR of two packed I420 pictures of the same size, over all planes.
inline double psnr(const uint8_t* a, const uint8_t* b, size_t bytes) {
  // Summed as whole numbers: exact, and cheap in unoptimised builds.
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const int d = int(a[i]) - int(b[i]);
    sum += uint64_t(d * d);
  }
  const double se = double(sum);
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(bytes) / se);
}

// Records the events a publisher sends while it lives.
class EventLog {
 public:
  explicit EventLog(const void* publisher) : publisher_(publisher) {
    pjmedia_event_subscribe(nullptr, &EventLog::onEvent, this, publisher_);
  }
  ~EventLog() { pjmedia_event_unsubscribe(nullptr, &EventLog::onEvent, this, publisher_); }
  std::vector<pjmedia_event> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }
  static int count(const std::vector<pjmedia_event>& events, pjmedia_event_type type) {
    int n = 0;
    for (const auto& e : events) n += e.type == type;
    return n;
  }

 private:
  static pj_status_t onEvent(pjmedia_event* e, void* self) {
    auto* log = static_cast<EventLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->events_.push_back(*e);
    return PJ_SUCCESS;
  }
  const void* publisher_;
  std::mutex mutex_;
  std::vector<pjmedia_event> events_;
};

}  // namespace videotest
