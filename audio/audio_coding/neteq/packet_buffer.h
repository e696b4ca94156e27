// Received packets waiting for playout, ordered by their place on the 16 kHz timeline. It holds
// at most 2 s of audio in at most kMaxPackets packets: a packet beyond either flushes what is
// held.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace webrtc {

struct Packet {
  std::int64_t position = 0;  // first sample on the 16 kHz timeline
  int payloadType = -1;
  bool marker = false;
  bool redundant = false;     // a RED copy of a packet that did not come
  std::int64_t arrivalMs = 0;
  std::vector<std::uint8_t> payload;
};

class PacketBuffer {
 public:
  static constexpr std::int64_t kMaxSpanSamples = 2 * 16000;
  static constexpr std::size_t kMaxPackets = 400;  // 2 s of 5 ms packets
  enum class Result { kInserted, kDuplicate, kFlushed };

  // A packet at a position already held is a duplicate and dropped, unless the one held is a
  // redundant copy and this the real packet. kFlushed: the span or the count grew too large, so
  // every earlier packet was dropped (`flushed` of them) and this one kept.
  Result Insert(Packet packet, int& flushed);
  bool Empty() const { return packets_.empty(); }
  std::size_t Size() const { return packets_.size(); }
  const Packet* Front() const { return packets_.empty() ? nullptr : &packets_.begin()->second; }
  Packet PopFront();
  std::int64_t NewestPosition() const { return packets_.empty() ? 0 : packets_.rbegin()->first; }
  // Drops every packet; answers how many.
  int Flush();

 private:
  std::map<std::int64_t, Packet> packets_;
};

}  // namespace webrtc
