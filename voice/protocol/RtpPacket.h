// RTP (RFC 3550 §5.1) and RTCP compound packets (§6.4-6.6) on the packet base, with
// their own framing instead of the type-prefixed field codec.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   |                           timestamp                           |
//   |                             SSRC                              |
//   |                 CSRC list (CC words)                          |
//   | [profile | length in words] [extension words]                 |
//   | payload ...                   [padding ... | pad count]       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "voice/protocol/Packet.h"

namespace Packet {

// The RTP family carries no type byte: encoding starts from an empty buffer and decoding
// from its first byte.
class FramedPacket : public Packet {
 public:
  void BeginEncode() override;
  void BeginDecode() override;
  const Bytes& EndEncode() override { return buffer; }
  void EndDecode() override;

 protected:
  using Packet::Packet;
};

class RTP : public FramedPacket {
 public:
  static constexpr size_t kHeaderSize = 12;

  RTP() : FramedPacket("RTP", 0) {}
  explicit RTP(const Bytes& data) : RTP(data.data(), data.size()) {}
  RTP(const uint8_t* data, size_t size);

  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override;
  std::string Print() override;

  // Takes every field of another packet (not its buffer).
  void CopyFields(const RTP& other);

  uint8_t version = 2;
  uint8_t payloadType = 0;
  bool extension = false;
  bool padding = false;
  uint8_t padCount = 0;
  bool marker = false;
  uint32_t timestamp = 0;
  uint16_t sequenceNumber = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  Bytes payload;
  uint16_t extensionProfile = 0;
  Bytes extensionData;
  Bytes paddingData;  // the padding without its final count byte

 protected:
  struct NoDecode {};
  RTP(NoDecode, const uint8_t* data, size_t size) : RTP() { Receive(data, size); }
  // Header, CSRCs and extension as RTP writes them; the version check included.
  void EncodeHeader();
  // The first twelve bytes; throws UnsupportedVersion for a version other than 2.
  void DecodeFixedHeader();
  std::string PrintHeaderLine();
};

namespace RTCPElements {

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  uint32_t cumulativeLost = 0;  // 24 bits on the wire
  uint32_t highestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

class RTCPPacketBase {
 public:
  explicit RTCPPacketBase(uint32_t packetType) : packetType(packetType) {}
  virtual uint32_t Size() const = 0;
  virtual uint32_t Type() const { return packetType; }
  virtual ~RTCPPacketBase() = default;
  virtual void Print(std::ostream& out) const = 0;

  uint8_t padding = 0;
  uint8_t count = 0;
  uint32_t packetType;
  uint16_t length = 0;  // bytes, header included
};

class ServerReport : public RTCPPacketBase {
 public:
  static constexpr uint32_t kType = 200;
  ServerReport() : RTCPPacketBase(kType) {}
  uint32_t Size() const override { return 28 + 24 * static_cast<uint32_t>(blocks.size()); }
  void Print(std::ostream& out) const override;

  uint32_t senderSsrc = 0;
  uint64_t ntpTimestamp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<ReportBlock> blocks;
};

class ReceiverReport : public RTCPPacketBase {
 public:
  static constexpr uint32_t kType = 201;
  ReceiverReport() : RTCPPacketBase(kType) {}
  uint32_t Size() const override { return 8 + 24 * static_cast<uint32_t>(blocks.size()); }
  void Print(std::ostream& out) const override;

  uint32_t senderSsrc = 0;
  std::vector<ReportBlock> blocks;
};

class SDESPacket : public RTCPPacketBase {
 public:
  static constexpr uint32_t kType = 202;
  static constexpr uint8_t kCname = 1;
  // Texts longer than a length byte holds are cut to 255 bytes, in Size and on the wire.
  static constexpr size_t kMaxText = 255;
  struct Item {
    uint8_t type = 0;
    std::string text;
  };
  struct Chunk {
    uint32_t ssrc = 0;
    std::vector<Item> items;
    uint32_t Size() const;
  };
  SDESPacket() : RTCPPacketBase(kType) {}
  uint32_t Size() const override;
  void Print(std::ostream& out) const override;

  std::vector<Chunk> chunks;
};

class ByePacket : public RTCPPacketBase {
 public:
  static constexpr uint32_t kType = 203;
  static constexpr size_t kMaxReason = 255;
  ByePacket() : RTCPPacketBase(kType) {}
  uint32_t Size() const override;
  void Print(std::ostream& out) const override;

  std::vector<uint32_t> ssrcs;
  std::string reason;
};

class AppSpecificPacket : public RTCPPacketBase {
 public:
  static constexpr uint32_t kType = 204;
  AppSpecificPacket() : RTCPPacketBase(kType) {}
  uint32_t Size() const override { return 0; }
  void Print(std::ostream& out) const override { out << "Packet type: " << kType << "\n"; }
};

}  // namespace RTCPElements

class RTCP : public FramedPacket {
 public:
  RTCP() : FramedPacket("RTCP", 0) {}
  explicit RTCP(uint32_t ssrc) : FramedPacket("RTCP", 0), ssrc(ssrc), stampSsrc(true) {}
  explicit RTCP(const Bytes& data) : RTCP(data.data(), data.size()) {}
  RTCP(const uint8_t* data, size_t size);

  const Bytes& Encode() override;
  void Decode() override;
  std::string Describe() override;
  std::string Print() override;
  // Also drops the elements of an earlier decoding.
  void BeginDecode() override;

  std::vector<std::unique_ptr<RTCPElements::RTCPPacketBase>> elements;
  uint32_t ssrc = 0;
  bool stampSsrc = false;

 protected:
  struct NoDecode {};
  RTCP(NoDecode, const uint8_t* data, size_t size) : RTCP() { Receive(data, size); }
  struct Header {
    uint8_t padding = 0;
    uint8_t count = 0;
    uint32_t packetType = 0;
    uint32_t length = 0;  // bytes, header included
    uint32_t start = 0;   // offset of the header's first byte
  };
  Header ReadHeader();
  // Parses the element behind a header just read and appends it (APP is dropped).
  void ParseElement(const Header& header);
  void EncodeElement(RTCPElements::RTCPPacketBase& element);
  void WriteHeader(uint8_t count, uint32_t packetType, uint32_t size);
  std::string PrintElements();
};

}  // namespace Packet
