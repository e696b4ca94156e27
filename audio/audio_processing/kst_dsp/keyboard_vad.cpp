/*
 * Band-limits each frame, turns its energy into a fast level F and a slow level S, and compares F
 * with a threshold built on S. The outcome is smoothed into P, whose own threshold gives the
 * decision. Configure has to run for the actual rate and frame length before Process, because it
 * sets the smoothing and filter coefficients and the buffer size.
 */
#include "audio/audio_processing/kst_dsp/keyboard_vad.h"

#include <algorithm>
#include <cmath>

#include "audio/common_audio/signal_processing/energy.h"

namespace webrtc {

KeyboardVad::KeyboardVad() : frame_(static_cast<std::size_t>(frame_length), 0) {
  high_pass_.Init();
  low_pass_.Init();
}

void KeyboardVad::Configure(int rate, int frame_length_) {
  sample_rate = rate;
  frame_length = std::max(frame_length_, 1);
  fast_rising = TimeConstantToCoef(0.3f, rate, frame_length);
  fast_falling = TimeConstantToCoef(0.175f, rate, frame_length);
  // S rises over 20 s but falls with a zero time constant, so it follows the low points of F and
  // acts as a noise floor.
  slow_rising = TimeConstantToCoef(20.0f, rate, frame_length);
  slow_falling = TimeConstantToCoef(0.0f, rate, frame_length);
  decision_rising = TimeConstantToCoef(0.01f, rate, frame_length);
  decision_falling = TimeConstantToCoef(1.2f, rate, frame_length);
  frame_.assign(static_cast<std::size_t>(frame_length), 0);
  if (rate == 8000) {
    high_pass_.SetCoefficients(3769, -7537, 3769, 7511, -3467);
    low_pass_.SetCoefficients(400, 800, 400, 3862, -1365);
  } else if (rate == 16000) {
    high_pass_.SetCoefficients(3929, -7858, 3929, 7851, -3769);
    low_pass_.SetCoefficients(123, 245, 123, 5957, -2351);
  } else {
    high_pass_.SetCoefficients(4012, -8023, 4012, 8021, -3929);
    low_pass_.SetCoefficients(35, 69, 35, 7061, -3103);
  }
}

void KeyboardVad::Reset() {
  decision = false;
  P = 0.0f;
  S = -1.0f;
  high_pass_.Reset();
  low_pass_.Reset();
}

void KeyboardVad::Process(const std::int16_t* samples, int count) {
  count = std::min(count, frame_length);
  if (samples == nullptr || count < 1) return;
  std::copy(samples, samples + count, frame_.begin());
  high_pass_.Filter(frame_.data(), count);
  low_pass_.Filter(frame_.data(), count);
  int scale = 0;
  const float energy = static_cast<float>(WebRtcSpl_Energy(frame_.data(), static_cast<std::size_t>(count), &scale)) * 1.8626451e-9f;
  const float e = static_cast<float>(std::sqrt(static_cast<double>(energy)));
  // A level that is not above 0 counts as unset and starts at the current value, without a slow
  // climb.
  F = F > 0.0f ? AsymmetricSmooth(e, fast_rising, fast_falling, F) : e;
  S = S > 0.0f ? AsymmetricSmooth(F, slow_rising, slow_falling, S) : F;
  // Both thresholds sit lower while the decision is on and higher while it is off, so small swings
  // do not toggle it.
  activity_threshold = ApplyDbGain(S * 2.5f + 0.12f, decision ? -0.25f : 0.25f);
  P = AsymmetricSmooth(F > activity_threshold ? 1.0f : 0.0f, decision_rising, decision_falling, P);
  decision_threshold = ApplyDbGain(0.3f, decision ? -0.5f : 0.5f);
  decision = P > decision_threshold;
}

void KeyboardVad::EnableDumps(const std::string& prefix, unsigned instance) { dumps_.Enable(prefix, instance); }

void KeyboardVad::DisableDumps() { dumps_.Disable(); }

}  // namespace webrtc
