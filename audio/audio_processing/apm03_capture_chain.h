// 0.3's high-pass filter, echo cancellation, noise suppression and gain control as one capture
// chain, fed the frames, stream delay and far end our chain would have had: the reference a
// call's sent voice is measured beside.
#pragma once

#include <memory>

#include "audio/apm03/apm03.h"

namespace webrtc {

struct Apm03Library;
struct AudioFrame;

class Apm03CaptureChain {
 public:
  // Null when the 0.3 library is missing or refuses the rate.
  static std::unique_ptr<Apm03CaptureChain> Create(int sample_rate);
  ~Apm03CaptureChain();
  Apm03CaptureChain(const Apm03CaptureChain&) = delete;
  Apm03CaptureChain& operator=(const Apm03CaptureChain&) = delete;

  int sample_rate() const { return sample_rate_; }
  // Mono frames of 10 ms at sample_rate(), each with the settings of the moment (applied when
  // they change, so a far frame finds the canceller on as the next near frame will); 0, or
  // 0.3's error code.
  int Render(const AudioFrame& far, const Apm03ChainSettings& settings);
  // Processes `near` in place; `level` is the microphone level the frame was taken at,
  // `new_level` the one 0.3 wants next.
  int Capture(AudioFrame& near, const Apm03ChainSettings& settings, int delay_ms, int level, int& new_level);

 private:
  Apm03CaptureChain(const Apm03Library& library, Apm03Chain* chain, int sample_rate);
  int Apply(const Apm03ChainSettings& settings);

  const Apm03Library& library_;
  Apm03Chain* chain_;
  int sample_rate_;
  bool configured_ = false;
  Apm03ChainSettings applied_{};
};

}  // namespace webrtc
