/*
 * Keeps received packets sorted by position and, when span or count passes its limit, starts again
 * from the newcomer.
 */
#include "audio/audio_coding/neteq/packet_buffer.h"

namespace webrtc {

PacketBuffer::Result PacketBuffer::Insert(Packet packet, int& flushed) {
  flushed = 0;
  auto held = packets_.find(packet.position);
  if (held != packets_.end()) {
    if (!held->second.redundant || packet.redundant) return Result::kDuplicate;
    held->second = std::move(packet);
    return Result::kInserted;
  }
  Result result = Result::kInserted;
  // Both ends are checked since packets can come out of order: with only position 0 held, 32000 is
  // kept alongside it and 32001 flushes.
  if (!packets_.empty() && (packet.position - packets_.begin()->first > kMaxSpanSamples ||
                            packets_.rbegin()->first - packet.position > kMaxSpanSamples || packets_.size() >= kMaxPackets)) {
    flushed = Flush();
    result = Result::kFlushed;
  }
  packets_.emplace(packet.position, std::move(packet));
  return result;
}

// The buffer must not be empty, as begin() is dereferenced unchecked.
Packet PacketBuffer::PopFront() {
  Packet packet = std::move(packets_.begin()->second);
  packets_.erase(packets_.begin());
  return packet;
}

int PacketBuffer::Flush() {
  int count = 0;
  // Redundant copies are dropped too but not counted.
  for (const auto& [position, packet] : packets_) count += packet.redundant ? 0 : 1;
  packets_.clear();
  return count;
}

}  // namespace webrtc
