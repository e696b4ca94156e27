// One-channel resampler of 16-bit samples over speexdsp's resampler.
#pragma once

#include <cstddef>
#include <cstdint>

struct SpeexResamplerState_;

class SpeexResampler {
 public:
  SpeexResampler() = default;
  SpeexResampler(const SpeexResampler&) = delete;
  SpeexResampler& operator=(const SpeexResampler&) = delete;
  ~SpeexResampler();

  // One channel at the given quality (0..10). 0, or speexdsp's error code.
  int Init(int in_rate, int out_rate, int quality);
  int SetRate(int in_rate, int out_rate);
  // Returns the samples written to out (at most capacity); consumes all of in when out has room.
  std::size_t Process(const std::int16_t* in, std::size_t count, std::int16_t* out, std::size_t capacity);
  bool ok() const { return state_ != nullptr; }

 private:
  SpeexResamplerState_* state_ = nullptr;
};
