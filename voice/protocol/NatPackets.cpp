/*
 * Maps codec numbers to one-byte codes and moves the keep-alive pair in and out of a buffer. Both
 * directions search the same table, so one entry serves encoding and decoding alike. Each Encode
 * and Decode puts its fields between the Begin and End calls, which handle the type byte and the
 * checksum.
 */
#include "voice/protocol/NatPackets.h"

#include <iterator>

namespace Packet {

namespace {
struct CodecCode {
  uint32_t codec;
  uint8_t code;
};
constexpr CodecCode kCodecPrefer[] = {
    {OVCL_CODEC_OVC2_6, 0x13}, {OVCL_CODEC_OVC2_8, 0x14}, {OVCL_CODEC_OVC2_16, 0x15}, {OVCL_CODEC_OVC2_24, 0x16},
    {OVCL_CODEC_G711A, 0x48},  {OVCL_CODEC_G711U, 0x47},  {OVCL_CODEC_G722, 0x49},    {OVCL_CODEC_ILBC, 0x4A},
};
}  // namespace

uint8_t EncodeCodecPrefer(uint32_t codec) {
  for (const CodecCode& entry : kCodecPrefer)
    if (entry.codec == codec) return entry.code;
  // No entry has the code 0xFF, so DecodeCodecPrefer throws on it.
  return 0xFF;
}

uint32_t DecodeCodecPrefer(uint8_t code) {
  for (const CodecCode& entry : kCodecPrefer)
    if (entry.code == code) return entry.codec;
  throw InvalidField("Invalid codec_prefer");
}

Nat::Nat(const uint8_t* data, size_t size) : Nat() {
  Receive(data, size);
  Decode();
}

const Bytes& Nat::Encode() {
  BeginEncode();
  WriteLongId(id);
  WriteUInt8(EncodeCodecPrefer(codec_prefer));
  return EndEncode();
}

void Nat::Decode() {
  BeginDecode();
  id = ReadLongId();
  codec_prefer = DecodeCodecPrefer(ReadUInt8());
  EndDecode();
}

std::string Nat::Print() {
  return "NAT id: " + id.ToString() + ", codec_prefer: " + std::to_string(codec_prefer);
}

NatReply::NatReply(const uint8_t* data, size_t size) : NatReply() {
  Receive(data, size);
  Decode();
}

const Bytes& NatReply::Encode() {
  BeginEncode();
  WriteLongId(id);
  WriteUInt8(0);
  WriteUInt8(0);
  return EndEncode();
}

void NatReply::Decode() {
  BeginDecode();
  id = ReadLongId();
  // The two bytes may hold anything but must be consumed, since EndDecode throws on leftovers.
  ReadUInt8();
  ReadUInt8();
  EndDecode();
}

std::string NatReply::Print() { return "NATREPLY id: " + id.ToString(); }

}  // namespace Packet
