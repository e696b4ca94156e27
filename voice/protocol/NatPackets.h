// NAT (type 29) and NATREPLY (type 30): the client's keep-alive to the audio server and
// its answer, both checksummed.
//
//   NAT:      type | LongId id | codec_prefer code | checksum (2)
//   NATREPLY: type | LongId id | 00 | 00           | checksum (2)
#pragma once

#include <cstdint>

#include "voice/client/OVCL_Codec.h"
#include "voice/protocol/Packet.h"

namespace Packet {

class Nat : public ChecksumPacket {
 public:
  static constexpr uint8_t kType = 29;
  Nat() : ChecksumPacket("NAT", kType) {}
  Nat(const uint8_t* data, size_t size);
  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override { return Print(); }
  std::string Print() override;

  LongId id = LongId::AllOnes();
  uint32_t codec_prefer = OVCL_CODEC_OVC2_24;  // a client codec number
};

class NatReply : public ChecksumPacket {
 public:
  static constexpr uint8_t kType = 30;
  NatReply() : ChecksumPacket("NATREPLY", kType) {}
  NatReply(const uint8_t* data, size_t size);
  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override { return Print(); }
  std::string Print() override;

  LongId id = LongId::AllOnes();
};

// The one-byte wire code of a codec number; 0xFF for a number without one.
uint8_t EncodeCodecPrefer(uint32_t codec);
// The codec number of a wire code; InvalidField "Invalid codec_prefer" outside the table.
uint32_t DecodeCodecPrefer(uint8_t code);

}  // namespace Packet
