// Concealment for codecs without their own: the last pitch period of the played audio repeated,
// fading to silence over 60 ms. Also stretches the audio when the buffer wants more delay
// (then without fading).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

// The pitch period (2.5 to 20 ms) whose repetition best continues `audio`, in samples; 0 when
// `audio` is too short to tell (under 12.5 ms).
std::size_t PitchLag(std::span<const std::int16_t> audio);

class Expand {
 public:
  static constexpr int kFadeSamples = 16000 * 60 / 1000;

  // Starts a run from the audio played last (at least two pitch periods of it).
  void Start(std::span<const std::int16_t> history, bool fade);
  // Appends the run's next samples.
  void Generate(int samples, std::vector<std::int16_t>& out);
  // The samples Generate would append next, without moving on (what a merge fades from).
  void Peek(int samples, std::vector<std::int16_t>& out) const;
  // Samples produced since Start.
  int Produced() const { return produced_; }
  // The period the run repeats, in samples.
  int Period() const { return static_cast<int>(period_.size()); }

 private:
  std::int16_t At(int produced, std::size_t phase) const;
  std::vector<std::int16_t> period_;
  std::size_t phase_ = 0;
  int produced_ = 0;
  bool fade_ = true;
};

}  // namespace webrtc
