/*
 * Provides small tools for the codecs: log tags, a moving average, a frame rate meter, a bit
 * reader and event publishing. The moving average can take back its newest samples as well as add
 * new ones. The bit reader records a read past the end in a flag and keeps returning zeros instead
 * of stopping.
 */
#include "video/codec_helpers.h"

#include <cstdio>
#include <iterator>
#include <sstream>

#include "pj/log.h"
#include "pjmedia/event.h"

namespace kst::video {
std::string tagFor(const char* prefix, const void* object) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%p", prefix, object);
  return text;
}
}  // namespace kst::video

MovingAverage<unsigned long long>::MovingAverage() {
  std::ostringstream s;
  s << "movAvg" << static_cast<const void*>(this);
  name_ = s.str();
}

void MovingAverage<unsigned long long>::setWindow(unsigned window) {
  window_ = window;
  samples_.clear();
  samples_.reserve(window);
  writeIndex_ = 0;
  total_ = 0;
  count_ = 0;
}

unsigned long long MovingAverage<unsigned long long>::addSample(unsigned long long v) {
  // A window of 0 holds nothing: the average stays 0.
  if (window_ == 0) return 0;
  // Once the vector is full it serves as a ring, and the value being overwritten leaves the total
  // first. count_ grows here only after a removal has freed a slot.
  if (samples_.size() >= window_) {
    total_ -= samples_[writeIndex_];
    samples_[writeIndex_] = v;
    if (count_ < window_) ++count_;
  } else {
    samples_.push_back(v);
    ++count_;
  }
  total_ += v;
  PJ_LOG(6, (name_.c_str(), "adding sample %llu to buffer at index %u. m_total=%llu, buffer size=%u, avg=%llu", v,
             writeIndex_, total_, count_, average()));
  writeIndex_ = (writeIndex_ + 1) % window_;
  return average();
}

unsigned long long MovingAverage<unsigned long long>::removeSample() {
  if (count_ == 0 || window_ == 0) return 0;
  writeIndex_ = writeIndex_ == 0 ? window_ - 1 : writeIndex_ - 1;
  const unsigned long long v = samples_[writeIndex_];
  total_ -= v;
  --count_;
  PJ_LOG(6, (name_.c_str(), "removing sample %llu from buffer at index %u. m_total=%llu, buffer size=%u, avg=%llu", v,
             writeIndex_, total_, count_, average()));
  // A full vector keeps its length and gets a zero, so the next addSample at this slot subtracts
  // nothing; a shorter one shrinks, so push_back lands on writeIndex_ again.
  if (samples_.size() >= window_)
    samples_[writeIndex_] = 0;
  else
    samples_.pop_back();
  return v;
}

FrameRateMeter::FrameRateMeter(const pj::Clock& clock) : clock_(clock), windowStart_(uint32_t(clock.nowMs())) {}

bool FrameRateMeter::update() {
  ++count_;
  const uint32_t now = uint32_t(clock_.nowMs());
  // Unsigned subtraction stays right when the 32-bit time wraps, and waiting for more than 1000 ms
  // keeps the divisor below at 1 or more.
  const uint32_t elapsed = now - windowStart_;
  if (elapsed <= 1000) return false;
  lastRate_ = count_ / int32_t(elapsed / 1000);
  windowStart_ = now;
  count_ = 0;
  return lastRate_ >= 5;
}

uint32_t BitReader::readBits(int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (!data_ || size_t(bytePos_) >= length_) {
      failed_ = true;
    } else {
      bit = (data_[bytePos_] >> (7 - bitPos_)) & 1u;
      if (++bitPos_ == 8) bitPos_ = 0, ++bytePos_;
    }
    value = (value << 1) | bit;
  }
  return value;
}

// Counts leading zeros, then reads that many bits: 00101 gives zeros = 2 and rest = 1, so the
// result is 3 + 1 = 4. Without the failed_ test the loop would never end once the data runs out.
uint32_t BitReader::readUnsignedExpGolomb() {
  int zeros = 0;
  while (readBits(1) == 0) {
    if (failed_) return 0;
    ++zeros;
  }
  const uint32_t rest = readBits(zeros);
  return (1u << (zeros % 32)) - 1 + rest;
}

// Values beyond the event's slots are dropped, and the null manager means PJMEDIA's default one.
void publishCodecEvent(uint32_t type, uint64_t timestamp, const void* codec, std::initializer_list<int64_t> values,
                       const pjmedia_format* newFormat) {
  pjmedia_event event;
  pjmedia_event_init(&event, type, timestamp, codec);
  size_t i = 0;
  for (int64_t v : values)
    if (i < std::size(event.values)) event.values[i++] = v;
  if (newFormat) event.new_fmt = *newFormat;
  pjmedia_event_publish(nullptr, codec, &event, PJMEDIA_EVENT_PUBLISH_DEFAULT);
}

void publishKeyFrameMissing(uint64_t timestamp, const void* codec) {
  publishCodecEvent(PJMEDIA_EVENT_KEYFRAME_MISSING, timestamp, codec, {int64_t(timestamp)});
}
