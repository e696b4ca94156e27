// The two-band split of 32000 Hz audio into 16000 Hz low and high bands, and the merge back.
//
// A quadrature-mirror pair built from one 64-tap linear-phase low-pass h (a Kaiser-windowed
// sinc, beta 8, cut-off 0.258 of the input rate, tuned so |H(w)|^2 + |H(pi - w)|^2 stays within
// 0.04 dB): the high band uses h[n] * (-1)^n, the merge 2h and -2h[n] * (-1)^n. The aliasing of
// the two bands cancels exactly and a split followed by a merge is the input delayed by
// kDelaySamples with that ripple. Both halves run polyphase at the band rate.
#pragma once

#include <array>
#include <cstdint>

namespace webrtc {

class SplittingFilter {
 public:
  static constexpr int kTaps = 64;
  static constexpr int kDelaySamples = kTaps - 1;  // at the full rate

  SplittingFilter();
  // in holds 2 * band_length samples (band_length at most 480); low and high receive band_length samples each.
  void Analysis(const std::int16_t* in, int band_length, std::int16_t* low, std::int16_t* high);
  // The inverse: 2 * band_length samples into out.
  void Synthesis(const std::int16_t* low, const std::int16_t* high, int band_length, std::int16_t* out);

 private:
  static constexpr int kPhaseTaps = kTaps / 2;
  static constexpr int kMaxBandLength = 480;
  // A phase's inputs: the last kPhaseTaps of the frame before, then this frame's.
  using Line = std::array<float, kPhaseTaps + kMaxBandLength>;
  // Writes sum over k of taps[k] * line[kPhaseTaps + m - k] for each m, times gain, then keeps
  // the line's last kPhaseTaps inputs at its start for the next frame.
  static void Filter(Line& line, const std::array<float, kPhaseTaps>& taps, int length, float gain, float* out);

  // Polyphase halves of h: even[k] = h[2k], odd[k] = h[2k + 1].
  std::array<float, kPhaseTaps> even_{};
  std::array<float, kPhaseTaps> odd_{};
  // Analysis: the even inputs, and the odd ones one sample late (output m takes x[2m - 1]).
  Line analysis_even_{};
  Line analysis_odd_{};
  // Synthesis: the bands' difference feeds the even outputs, their sum the odd ones.
  Line synthesis_difference_{};
  Line synthesis_sum_{};
  std::array<float, kMaxBandLength> even_out_{};
  std::array<float, kMaxBandLength> odd_out_{};
};

}  // namespace webrtc
