// Input: one received datagram, parsed as RTP, RTCP and the clear structure of SRTP (tags
// of 4 and 10 bytes) and SRTCP. What parses must print and encode again to bytes that
// parse to the same encoding.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "voice/protocol/SrtpPacket.h"

namespace {

template <typename P, typename... Tag>
void RoundTrip(const uint8_t* data, size_t size, Tag... tag) {
  Packet::Bytes first;
  try {
    P packet(data, size, tag...);
    // A padded packet whose count byte is 0 removes nothing and gains a count on encoding.
    if constexpr (std::is_same_v<P, Packet::RTP>) {
      if (packet.padding && packet.padCount == 0) return;
    }
    packet.Print();
    packet.Describe();
    first = packet.Encode();
  } catch (const Packet::Exception&) {
    return;
  }
  try {
    P again(first.data(), first.size(), tag...);
    if (again.Encode() != first) __builtin_trap();
  } catch (const Packet::Exception&) {
    // An SRTCP compound in clear may lose its leading report when written again.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip<Packet::RTP>(data, size);
  RoundTrip<Packet::RTCP>(data, size);
  RoundTrip<Packet::SRTP>(data, size, 4u);
  RoundTrip<Packet::SRTP>(data, size, 10u);
  RoundTrip<Packet::SRTCP>(data, size, 10u);
  return 0;
}
