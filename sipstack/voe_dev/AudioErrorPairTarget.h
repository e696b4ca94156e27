// What the voice engine's observer asks of the call manager for an audio error report:
// SIP-thread message 102 carrying a copy of the (function, result) pair.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

using AudioErrorPair = std::pair<std::string, std::string>;

inline constexpr std::uint32_t kMsgForwardPair = 102;

class AudioErrorPairTarget {
 public:
  // Into the manager's lock-free queue; the queue's answer.
  virtual bool queueAudioApiError(const AudioErrorPair& pair) = 0;
  // Posted to the SIP thread; 0 when there is none yet.
  virtual int postPairMessage(std::uint32_t id, const AudioErrorPair& pair) = 0;

 protected:
  ~AudioErrorPairTarget() = default;
};
