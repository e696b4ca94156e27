// Protected packets (RFC 3711): the clear RTP header or first RTCP header, the encrypted
// portion and the authentication tag, parsed to check a received packet's structure
// before it is unprotected and to carry a protected packet for sending.
//
//   SRTP:  RTP header | CSRCs | [extension] | encrypted portion | auth tag
//   SRTCP: first header (4) | sender SSRC (4) | encrypted rest | E | index (31) | auth tag
#pragma once

#include <cstdint>

#include "voice/protocol/RtpPacket.h"

namespace Packet {

class SRTP : public RTP {
 public:
  SRTP(const Bytes& data, uint32_t tagLength) : SRTP(data.data(), data.size(), tagLength) {}
  SRTP(const uint8_t* data, size_t size, uint32_t tagLength);
  explicit SRTP(uint32_t tagLength);
  SRTP(const RTP& rtp, uint32_t tagLength);

  const Bytes& Encode() override;
  void Decode() override;
  std::string Print() override;

  Bytes encrypted;
  uint32_t tagLength;
  Bytes authTag;
};

class SRTCP : public RTCP {
 public:
  SRTCP(const Bytes& data, uint32_t tagLength) : SRTCP(data.data(), data.size(), tagLength) {}
  SRTCP(const uint8_t* data, size_t size, uint32_t tagLength);
  explicit SRTCP(uint32_t tagLength);
  SRTCP(uint32_t ssrc, uint32_t tagLength);

  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override;
  std::string Print() override;

  // The first element's header and sender SSRC as read in clear.
  uint8_t firstCount = 0;
  uint8_t firstPacketType = 0;
  uint16_t firstLengthField = 0;  // 32-bit words minus one, as on the wire
  uint32_t senderSsrc = 0;
  Bytes encrypted;
  bool e = false;
  uint32_t index = 0;  // 31 bits
  uint32_t tagLength;
  Bytes authTag;
};

}  // namespace Packet
