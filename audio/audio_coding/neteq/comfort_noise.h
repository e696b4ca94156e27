// RFC 3389 comfort noise: a level in -dBov and optional reflection coefficients shape white
// noise through an all-pole lattice. Without a packet from the peer the level follows the
// quietest recent audio, kept below -50 dBov.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace webrtc {

class ComfortNoise {
 public:
  static constexpr std::size_t kMaxOrder = 12;

  // False for an empty payload or one with more coefficients than the lattice holds.
  bool Update(std::span<const std::uint8_t> payload);
  // Follows the noise floor of decoded audio, one 10 ms frame at a time.
  void TrackFloor(std::span<const std::int16_t> frame);
  void Generate(int samples, std::vector<std::int16_t>& out);
  double Rms() const;
  void Reset();

 private:
  bool fromPeer_ = false;
  double peerRms_ = 0;
  double floorRms_ = 0;
  bool floorKnown_ = false;
  std::vector<double> reflection_;
  std::vector<double> state_;  // backward errors of the lattice
  std::uint32_t seed_ = 12345;
};

}  // namespace webrtc
