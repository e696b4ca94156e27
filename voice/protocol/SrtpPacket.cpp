/*
 * Splits SRTP and SRTCP packets into their clear header fields, encrypted portion and
 * authentication tag, and writes them back in the same order. No cryptography happens here: the
 * encrypted bytes and the tag are carried as they are. The tag length is not on the wire, so the
 * caller supplies it and Decode finds the tag by counting back from the end of the buffer. Input
 * that does not fit makes Decode throw, which the transformer uses as its structure check.
 */
#include "voice/protocol/SrtpPacket.h"

#include <sstream>

namespace Packet {

namespace {
constexpr size_t kSrtcpIndexSize = 4;
constexpr size_t kSrtcpMinimum = 12;  // header, sender SSRC and index word
constexpr uint32_t kEFlag = 0x80000000u;
}  // namespace

// ---- SRTP ----

SRTP::SRTP(uint32_t tagLength) : tagLength(tagLength) { name = "SRTP"; }

// NoDecode keeps the base constructor from parsing: a virtual call made there would run RTP's
// Decode, not this class's. Decoding therefore starts here, once tagLength is set.
SRTP::SRTP(const uint8_t* data, size_t size, uint32_t tagLength) : RTP(NoDecode{}, data, size), tagLength(tagLength) {
  name = "SRTP";
  Decode();
}

SRTP::SRTP(const RTP& rtp, uint32_t tagLength) : SRTP(tagLength) { CopyFields(rtp); }

// For 182 bytes with a 10-byte tag and a plain 12-byte header, tagStart is 172 and the encrypted
// portion is the 160 bytes from 12 to 171.
void SRTP::Decode() {
  BeginDecode();
  DecodeFixedHeader();
  // Must come before the subtraction, which would wrap around for a buffer shorter than the tag.
  if (buffer.size() < tagLength) throw EndOfData("Not enough data for auth tag");
  const size_t tagStart = buffer.size() - tagLength;
  authTag.assign(buffer.begin() + static_cast<std::ptrdiff_t>(tagStart), buffer.end());
  // The real pad count lies inside the encrypted portion.
  padCount = padding ? 255 : 0;
  // Testing readPos first keeps tagStart - readPos from wrapping. Two CSRCs need 8 bytes ahead of
  // the tag.
  if (!csrcs.empty() && (readPos > tagStart || csrcs.size() * 4 > tagStart - readPos))
    throw EndOfData("Too many CSRCs");
  for (uint32_t& csrc : csrcs) csrc = ReadUInt32();
  extensionProfile = 0;
  extensionData.clear();
  if (extension) {
    if (readPos > tagStart || tagStart - readPos < 4) throw EndOfData("No enough data for extension");
    extensionProfile = ReadUInt16();
    size_t words = ReadUInt16();
    // The length field counts 32-bit words after the 4-byte extension header, so a value of 2
    // means 8 bytes.
    if (words * 4 > tagStart - readPos) throw EndOfData("Extension too large");
    const uint8_t* data = ReadView(static_cast<uint32_t>(words * 4));
    if (data != nullptr) extensionData.assign(data, data + words * 4);
  }
  // Catches a packet whose header already reaches into the tag, such as 20 bytes with a 10-byte
  // tag: the header ends at 12 but the tag starts at 10. Equality is allowed and gives an empty
  // encrypted portion.
  if (readPos > tagStart) throw EndOfData("Not enough data for auth tag");
  encrypted.assign(buffer.begin() + readPos, buffer.begin() + static_cast<std::ptrdiff_t>(tagStart));
  readPos = static_cast<uint32_t>(buffer.size());
  EndDecode();
}

// The tag covers the header too, so changing a header field after protection makes the receiver's
// check fail.
const Bytes& SRTP::Encode() {
  BeginEncode();
  EncodeHeader();
  AppendBytes(encrypted.data(), encrypted.size());
  AppendBytes(authTag.data(), authTag.size());
  return EndEncode();
}

std::string SRTP::Print() {
  std::ostringstream text;
  text << PrintHeaderLine() << "\tpad count: " << unsigned{padCount} << "RTP marker: " << marker
       << ", timestamp: " << timestamp << ", sequence: " << sequenceNumber << ", SSRC: " << ssrc << "\n"
       << "\tRTP CSRC: ";
  for (uint32_t csrc : csrcs) text << csrc;
  text << "\tEncrypted portion size: " << encrypted.size() << "\n"
       << "\tAuth tag size: " << authTag.size() << "\n";
  return text.str();
}

// ---- SRTCP ----

SRTCP::SRTCP(uint32_t tagLength) : tagLength(tagLength) { name = "SRTCP"; }

SRTCP::SRTCP(uint32_t ssrcValue, uint32_t tagLength) : SRTCP(tagLength) {
  ssrc = ssrcValue;
  stampSsrc = true;
}

SRTCP::SRTCP(const uint8_t* data, size_t size, uint32_t tagLength)
    : RTCP(NoDecode{}, data, size), tagLength(tagLength) {
  name = "SRTCP";
  Decode();
}

// The index word is located from the end first, because its top bit decides how everything after
// the first header is read. With 42 bytes and a 10-byte tag it starts at 28; if the bit is set,
// bytes 8 to 27 are the encrypted portion.
void SRTCP::Decode() {
  BeginDecode();
  encrypted.clear();
  authTag.clear();
  Header first = ReadHeader();
  firstCount = first.count;
  firstPacketType = static_cast<uint8_t>(first.packetType);
  // Back from bytes to the wire form: a 28-byte element gives 6.
  firstLengthField = static_cast<uint16_t>(first.length / 4 - 1);
  // Keeps the subtraction below from wrapping; with a 10-byte tag the smallest accepted packet has
  // 22 bytes.
  if (buffer.size() < size_t{tagLength} + kSrtcpMinimum) throw EndOfData("Not enough packet size");
  const size_t indexStart = buffer.size() - tagLength - kSrtcpIndexSize;
  // Only a report or a BYE may lead a compound with more behind it.
  if (first.length < indexStart && first.packetType != 200 && first.packetType != 201 && first.packetType != 203)
    throw Exception("Invalid packet type");
  e = (buffer[indexStart] & 0x80) != 0;
  if (e) {
    senderSsrc = ReadUInt32();
    encrypted.assign(buffer.begin() + readPos, buffer.begin() + static_cast<std::ptrdiff_t>(indexStart));
    readPos = static_cast<uint32_t>(indexStart);
  } else {
    // With the E bit clear the elements are readable. The first header is already consumed, so it
    // is handed over instead of being read again.
    ParseElement(first);
    while (readPos < indexStart) ParseElement(ReadHeader());
  }
  if (readPos > indexStart) throw EndOfData("Not enough data for SRTCP index");
  index = ReadUInt32() & ~kEFlag;
  if (Remaining() < tagLength) throw EndOfData("Not enough data for auth tag");
  const uint8_t* tag = ReadView(tagLength);
  if (tag != nullptr) authTag.assign(tag, tag + tagLength);
  EndDecode();
}

const Bytes& SRTCP::Encode() {
  BeginEncode();
  if (e) {
    // The count shares its byte with the version and padding bits and has five bits of its own, so
    // 31 is the largest value.
    if (firstCount >= 32) throw Exception("Invalid Header");
    WriteUInt8(static_cast<uint8_t>(0x80 | firstCount));
    WriteUInt8(firstPacketType);
    WriteUInt16(firstLengthField);
    WriteUInt32(senderSsrc);
    AppendBytes(encrypted.data(), encrypted.size());
  } else {
    for (auto& element : elements) EncodeElement(*element);
  }
  // Index 5 is written as 0x80000005 when encrypted and as 0x00000005 when not.
  WriteUInt32((e ? kEFlag : 0) | (index & ~kEFlag));
  AppendBytes(authTag.data(), authTag.size());
  return EndEncode();
}

std::string SRTCP::Describe() { return "SRTCP packet\n"; }

std::string SRTCP::Print() {
  std::ostringstream text;
  text << "SRTCP packet" << "RTCPElements size: " << elements.size() << "\n"
       << "Packet encrypted?" << (e ? "YES" : "NO");
  if (e) {
    text << "Encrypted portion size" << encrypted.size() << "\n"
         << "Source id: " << senderSsrc << ", Index: " << index << ", tag_size: " << tagLength << "\n";
  } else {
    text << RTCP::Print();
  }
  return text.str();
}

}  // namespace Packet
