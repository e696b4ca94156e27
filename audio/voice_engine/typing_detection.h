// Keyboard typing detection of the capture path, once per 10 ms frame: key presses raise a
// penalty that decays frame by frame; while it is above zero the frame's typing flag goes to
// the audio processing.
#pragma once

#include <optional>

namespace webrtc::voe {

class TypingDetection {
 public:
  struct Parameters {
    int timeWindow = 10;  // not used by the detection
    int costPerTyping = 100;
    int reportingThreshold = 300;
    int penaltyDecay = 1;
    int typeEventDelay = 2;
  };

  void SetParameters(const Parameters& parameters) { parameters_ = parameters; }
  Parameters parameters() const { return parameters_; }
  // The frame's flag for the processing, or nothing when the penalty is spent (the processing
  // keeps the flag it had).
  std::optional<bool> Process(bool keyPressed);
  // Frames since the last key press.
  int FramesSinceTyping() const { return framesSinceTyping_; }
  // The flag of the last frame, also when not passed on.
  bool Detected() const { return detected_; }

 private:
  Parameters parameters_;
  int framesSinceTyping_ = 0;
  int penalty_ = 0;
  bool detected_ = false;
};

}  // namespace webrtc::voe
