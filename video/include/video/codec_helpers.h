// Small helpers the encoders and decoders share: a moving average of frame durations, a
// frame-rate meter, a most-significant-bit-first bit reader and the key-frame-missing event.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pj/clock.h"
#include "pjmedia/format.h"

namespace kst::video {
// Log sender text "<prefix><address>" as printf's %p writes the address.
std::string tagFor(const char* prefix, const void* object);
}  // namespace kst::video

template <class T>
class MovingAverage;

// Average over the last `window` samples; removeSample undoes the most recent addSample.
template <>
class MovingAverage<unsigned long long> {
 public:
  MovingAverage();
  // Set by the owner before the first sample; empties the average.
  void setWindow(unsigned window);
  unsigned long long addSample(unsigned long long v);
  unsigned long long removeSample();
  unsigned long long average() const { return count_ ? total_ / count_ : 0; }
  unsigned count() const { return count_; }
  unsigned window() const { return window_; }

 private:
  std::vector<unsigned long long> samples_;
  unsigned writeIndex_ = 0;
  unsigned long long total_ = 0;
  unsigned window_ = 0;
  unsigned count_ = 0;
  std::string name_;
};

// Counts frames per one-second window; true at the end of a window of 5 fps or more.
class FrameRateMeter {
 public:
  explicit FrameRateMeter(const pj::Clock& clock = pj::SystemClock::instance());
  bool update();
  int lastRate() const { return lastRate_; }

 private:
  const pj::Clock& clock_;
  uint32_t windowStart_;
  int32_t count_ = 0;
  int32_t lastRate_ = 0;
};

// Reads bits most significant first; a read past the data gives 0 bits and marks the
// reader failed, so header parsing can refuse the unit.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  uint32_t readBits(int n);
  uint32_t readUnsignedExpGolomb();
  bool failed() const { return failed_; }

 private:
  const uint8_t* data_;
  size_t length_;
  int32_t bytePos_ = 0;
  int bitPos_ = 0;  // 0 is the most significant bit
  bool failed_ = false;
};

// Publishes the key-frame-missing event ('IFRM') from the codec to the default event manager.
void publishKeyFrameMissing(uint64_t timestamp, const void* codec);
// Publishes a codec event with its numbers (and, for 'FMCH', the new format) to the default
// event manager.
void publishCodecEvent(uint32_t type, uint64_t timestamp, const void* codec, std::initializer_list<int64_t> values,
                       const pjmedia_format* newFormat = nullptr);
