// Feeds a stream the recorded packets of a capture at their recorded pace instead of the
// network's, paced by the arrival of the network's packets; the file repeats without end.
#pragma once

#include <cstdint>
#include <functional>

#include "pjmedia/pcap_capture_reader.h"

namespace KS {

class PCapReplay {
 public:
  using Deliver = std::function<void(const std::uint8_t* packet, std::size_t length)>;

  // A reader that is not open leaves the replay inert: nothing is ever delivered.
  explicit PCapReplay(PCapReader& reader) : reader_(reader) {}

  // One network packet arrived (and is dropped) at nowMs: delivers every recorded packet due.
  // The last read status (0, or the error that stopped this pass).
  int onNetworkPacket(std::int64_t nowMs, const Deliver& deliver);

 private:
  PCapReader& reader_;
  bool atStart_ = true;
  bool pending_ = false;
  std::int64_t baseMs_ = 0;
};

}  // namespace KS
