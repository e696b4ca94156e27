// The per-media send and receive limits of a call, and the split of the video send rate
// between the camera video and the shared content. SIP thread only; rates in bit/s.
#pragma once

#include <array>
#include <cstdint>

namespace kst_loft {

class BandwidthPolicy {
 public:
  // Entry indexes.
  enum Kind : int { kAudioOut = 0, kVideoOut = 1, kContentOut = 2, kAudioIn = 3, kVideoIn = 4, kContentIn = 5 };
  static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
  static constexpr std::uint32_t kMaxRate = 4032000;
  static constexpr std::uint32_t kContentRate = 512000;
  static constexpr std::uint32_t kMinVideoRate = 64000;

  struct Limits {
    std::uint32_t a = kNoLimit, b = kNoLimit, c = kNoLimit, d = kNoLimit;
    std::uint32_t effective = kNoLimit;
  };

  BandwidthPolicy() { reset(true); }

  // At every call placement; the adaptive split is off under "vi_bwmgr2".
  void reset(bool adaptiveContentSplit);
  void setLimit(int kind, std::uint32_t value);
  std::uint32_t effectiveLimit(int kind) const;
  void splitSendRates(std::uint32_t& videoOut, std::uint32_t& contentOut, bool contentEnabled) const;
  void configureVideoAndContent();
  void configureVideoOnly();

  Limits& entry(int kind) { return limits_[static_cast<std::size_t>(kind)]; }
  const Limits& entry(int kind) const { return limits_[static_cast<std::size_t>(kind)]; }
  bool contentAllowed = false;
  bool adaptiveContentSplit() const { return adaptive_; }

 private:
  std::uint32_t videoTotal() const;
  std::array<Limits, 6> limits_{};
  bool adaptive_ = true;
};

}  // namespace kst_loft
