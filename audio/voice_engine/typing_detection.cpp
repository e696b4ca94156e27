/*
 * Charges a penalty on frames close to a key press and flags typing once it passes the threshold.
 */
#include "audio/voice_engine/typing_detection.h"

#include <climits>

namespace webrtc::voe {

std::optional<bool> TypingDetection::Process(bool keyPressed) {
  if (keyPressed) {
    framesSinceTyping_ = 0;
  } else if (framesSinceTyping_ < INT_MAX) {
    ++framesSinceTyping_;
  }
  if (framesSinceTyping_ < parameters_.typeEventDelay) {
    // With the defaults, one press charges two frames and peaks at 199, under the threshold of
    // 300.
    if (penalty_ < 10 * parameters_.costPerTyping) penalty_ += parameters_.costPerTyping;
    detected_ = penalty_ > parameters_.reportingThreshold;
  } else {
    detected_ = false;
  }
  if (penalty_ <= 0) return std::nullopt;
  penalty_ -= parameters_.penaltyDecay;
  if (penalty_ < 0) penalty_ = 0;
  return detected_;
}

}  // namespace webrtc::voe
