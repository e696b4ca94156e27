/*
 * Turns RTP packets and RTCP compounds into wire bytes and back, all through one buffer and read
 * position held by the packet. Encoding clears the buffer, appends header and body and returns a
 * reference to that buffer, so the result lasts only until the packet is encoded or filled again.
 * Decoding rewinds, reads the fields in wire order and must end exactly on the last byte. An RTCP
 * compound is a loop over this: one header, then the element it announces, until the buffer is
 * used up. Bad input is reported by exceptions.
 */
#include "voice/protocol/RtpPacket.h"

#include <algorithm>
#include <sstream>

namespace Packet {

namespace {
constexpr size_t kEncodeReserve = 10240;
constexpr uint32_t kRtcpHeaderSize = 4;

UnsupportedVersion WrongVersion(unsigned version) {
  return UnsupportedVersion("RTP version was " + std::to_string(version) + " not 2");
}

// Rounds up to a 32-bit word boundary and leaves aligned values alone: 12 stays 12, 13 becomes 16.
uint32_t RoundUp4(uint32_t value) { return (value + 3) & ~3u; }
}  // namespace

// ---- framing ----

void FramedPacket::BeginEncode() {
  buffer.clear();
  // Clearing keeps the capacity, so a packet that is encoded repeatedly reuses its storage instead
  // of growing it byte by byte each time.
  if (buffer.capacity() < kEncodeReserve) buffer.reserve(kEncodeReserve);
}

// Resets the byte and bit cursors but leaves the buffer alone, so the same bytes can be decoded
// again.
void FramedPacket::BeginDecode() { readPos = bitBytePos = bitCount = 0; }

void FramedPacket::EndDecode() {
  // Decoders that copy straight from the buffer must move readPos to the end themselves, or this
  // check throws.
  if (readPos != buffer.size()) throw ExtraData();
}

// ---- RTP ----

RTP::RTP(const uint8_t* data, size_t size) : RTP() {
  // Decode throws on malformed bytes, so the caller gets either a fully parsed packet or an
  // exception.
  Receive(data, size);
  Decode();
}

// The list is kept by hand: a field added to RTP but not here would silently keep its old value in
// the target.
void RTP::CopyFields(const RTP& other) {
  version = other.version;
  payloadType = other.payloadType;
  extension = other.extension;
  padding = other.padding;
  padCount = other.padCount;
  marker = other.marker;
  timestamp = other.timestamp;
  sequenceNumber = other.sequenceNumber;
  ssrc = other.ssrc;
  csrcs = other.csrcs;
  payload = other.payload;
  extensionProfile = other.extensionProfile;
  extensionData = other.extensionData;
  paddingData = other.paddingData;
}


void RTP::EncodeHeader() {
  // The first byte below has version 2 built in as 0x80, so another value in the field is refused
  // rather than silently replaced.
  if (version != 2) throw WrongVersion(version);
  // Version, padding, extension and CSRC count share this byte: version 2 with padding and two
  // CSRCs gives 0xA2.
  WriteUInt8(static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | (csrcs.size() & 0x0F)));
  WriteUInt8(static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F)));
  WriteUInt16(sequenceNumber);
  WriteUInt32(timestamp);
  WriteUInt32(ssrc);
  for (uint32_t csrc : csrcs) WriteUInt32(csrc);
  if (extension) {
    WriteUInt16(extensionProfile);
    // The extension length is sent in 32-bit words, so 6 bytes could not be expressed; 8 bytes are
    // sent as length 2.
    if (extensionData.size() % 4 != 0) throw ExtraData();
    WriteUInt16(static_cast<uint16_t>(extensionData.size() / 4));
    AppendBytes(extensionData.data(), extensionData.size());
  }
}

const Bytes& RTP::Encode() {
  BeginEncode();
  EncodeHeader();
  AppendBytes(payload.data(), payload.size());
  if (padding) {
    // padCount includes its own byte, which is written last: a count of 4 means three bytes of
    // paddingData and then the 4.
    if (padCount > 1) AppendBytes(paddingData.data(), paddingData.size());
    WriteUInt8(padCount);
  }
  return EndEncode();
}

void RTP::DecodeFixedHeader() {
  uint8_t first = ReadUInt8();
  version = first >> 6;
  if (version != 2) throw WrongVersion(version);
  padding = (first & 0x20) != 0;
  extension = (first & 0x10) != 0;
  // Only makes room for the CSRCs, as zeros; Decode fills in the values after its bounds checks.
  csrcs.assign(first & 0x0F, 0);
  uint8_t second = ReadUInt8();
  marker = (second & 0x80) != 0;
  payloadType = second & 0x7F;
  sequenceNumber = ReadUInt16();
  timestamp = ReadUInt32();
  ssrc = ReadUInt32();
}

// Finds the end of the payload first, from the pad count in the last byte, then checks each
// variable part against that end. Example: 20 bytes with a pad count of 4 and no CSRCs or
// extension give end = 16, payload bytes 12 to 15 and padding from byte 16.
void RTP::Decode() {
  BeginDecode();
  if (buffer.empty()) throw EndOfData();
  // The padding bit is read directly from the first byte because the header is not decoded yet.
  padCount = (buffer[0] & 0x20) != 0 ? buffer.back() : 0;
  if (buffer.size() < padCount) throw EndOfData("Padcount too large");
  size_t csrcCount = buffer[0] & 0x0F;
  DecodeFixedHeader();
  size_t end = buffer.size() - padCount;
  // Must come before the subtraction below, which is unsigned and would wrap: 14 bytes with a pad
  // count of 4 give end = 10, inside the 12-byte header.
  if (end < readPos) throw EndOfData("Padcount too large");
  if (csrcCount * 4 > end - readPos) throw EndOfData("Too many CSRCs");
  for (uint32_t& csrc : csrcs) csrc = ReadUInt32();
  extensionProfile = 0;
  extensionData.clear();
  if (extension) {
    extensionProfile = ReadUInt16();
    size_t words = ReadUInt16();
    // The four bytes just read may have run into the padding; without this check end - readPos
    // would wrap in the next line.
    if (readPos > end) throw EndOfData("Padcount too large to read extension type or size");
    if (words * 4 > end - readPos) throw EndOfData("Extension too large");
    const uint8_t* data = ReadView(static_cast<uint32_t>(words * 4));
    if (data != nullptr) extensionData.assign(data, data + words * 4);
  }
  // An end equal to readPos is valid and gives an empty payload.
  payload.assign(buffer.begin() + readPos, buffer.begin() + static_cast<std::ptrdiff_t>(end));
  readPos = static_cast<uint32_t>(end);
  paddingData.clear();
  // Leaves out the final count byte, which Encode writes from padCount. With a count of 0 or 1
  // there is nothing to keep.
  if (padCount > 1) paddingData.assign(buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.end() - 1);
  // Payload and padding were copied without moving the cursor, so it is set to the end here for
  // EndDecode to accept.
  readPos = static_cast<uint32_t>(buffer.size());
  EndDecode();
}

std::string RTP::Describe() {
  std::ostringstream text;
  text << "RTP version: ";
  PrintCharField(text, version);
  text << ", payload_type: ";
  PrintCharField(text, payloadType);
  return text.str();
}

std::string RTP::PrintHeaderLine() {
  std::ostringstream text;
  // The unsigned conversion makes the stream print a number; a uint8_t would come out as a
  // character.
  text << "RTP version: " << unsigned{version} << ", payload_type: " << unsigned{payloadType}
       << ", extension: " << extension << ", padding: " << padding << "\n";
  return text.str();
}

std::string RTP::Print() {
  std::ostringstream text;
  text << PrintHeaderLine() << "\tRTP marker: " << marker << ", timestamp: " << timestamp
       << ", sequence: " << sequenceNumber << ", SSRC: " << ssrc << "\n"
       << "\tPayload size: " << payload.size() << "\n"
       << "\tRTP CSRC: ";
  for (uint32_t csrc : csrcs) text << csrc;
  return text.str();
}

// ---- RTCP elements ----

namespace RTCPElements {

namespace {
void PrintBlocks(std::ostream& out, const std::vector<ReportBlock>& blocks) {
  for (const ReportBlock& b : blocks) {
    out << "\tREPORT BLOCK\n"
        << "\tSource id: " << b.ssrc << ", Fractional lost: " << unsigned{b.fractionLost} << "\n"
        << "\tSCumulative Packets Lost: " << b.cumulativeLost << ", Highest Sequence: " << b.highestSequence << "\n"
        << "\tJitter: " << b.jitter << ", Last SR time: " << b.lsr << ", Delay since last SR: " << b.dlsr << "\n";
  }
}
// Caps a text in the size calculations just as EncodeElement caps it on the wire; if the two
// differed, the header length would be wrong.
size_t TextLength(const std::string& text, size_t limit) { return std::min(text.size(), limit); }
}  // namespace

void ServerReport::Print(std::ostream& out) const {
  out << "Packet type: " << kType << ", Size: " << Size() << ", Sender id: " << senderSsrc << "\n"
      << "\tSender info: Ntp timestamp: " << ntpTimestamp << ", rtp timestamp: " << rtpTimestamp << "\n"
      << "\tSend octet count: " << octetCount << ", send packet count: " << packetCount << "\n";
  PrintBlocks(out, blocks);
}

void ReceiverReport::Print(std::ostream& out) const {
  out << "Packet type: " << kType << ", Size: " << Size() << ", Sender id: " << senderSsrc << "\n";
  PrintBlocks(out, blocks);
}

uint32_t SDESPacket::Chunk::Size() const {
  uint32_t size = 4;
  for (const Item& item : items) size += 2 + static_cast<uint32_t>(TextLength(item.text, kMaxText));
  // The added 1 is the zero byte that ends the item list. One item of 5 characters gives 4 + 2 + 5
  // + 1 = 12; with 6 characters it is 13, rounded up to 16.
  return RoundUp4(size + 1);
}

uint32_t SDESPacket::Size() const {
  uint32_t size = kRtcpHeaderSize;
  for (const Chunk& chunk : chunks) size += chunk.Size();
  return size;
}

void SDESPacket::Print(std::ostream& out) const {
  out << "Packet type: " << kType << ", Size: " << Size() << "\n";
  for (const Chunk& chunk : chunks) {
    out << "\tSDES CHUNK\n\tSource id: " << chunk.ssrc << "\n";
    for (const Item& item : chunk.items)
      out << "\tSDES ELEMENT\n\tSDES Element type: " << unsigned{item.type} << ", Data: " << item.text << "\n";
  }
}

uint32_t ByePacket::Size() const {
  uint32_t size = kRtcpHeaderSize + 4 * static_cast<uint32_t>(ssrcs.size());
  size_t reasonLength = TextLength(reason, kMaxReason);
  // The 1 is the length byte of the reason: 3 characters take 4 bytes, 4 characters take 8. An
  // empty reason adds nothing, not even a length byte.
  if (reasonLength > 0) size += RoundUp4(static_cast<uint32_t>(1 + reasonLength));
  return size;
}

void ByePacket::Print(std::ostream& out) const {
  out << "Packet type: " << kType << ", Size: " << Size() << "\n";
  for (uint32_t s : ssrcs) out << "SSRC: " << s << "\n";
  out << "\tReason: " << reason << "\n";
}

}  // namespace RTCPElements

// ---- RTCP ----

using namespace RTCPElements;

RTCP::RTCP(const uint8_t* data, size_t size) : RTCP() {
  Receive(data, size);
  Decode();
}

void RTCP::BeginDecode() {
  FramedPacket::BeginDecode();
  elements.clear();
}

RTCP::Header RTCP::ReadHeader() {
  Header header;
  header.start = readPos;
  uint8_t first = ReadUInt8();
  if ((first >> 6) != 2) throw WrongVersion(first >> 6);
  header.count = first & 0x1F;
  header.padding = (first >> 5) & 1;
  header.packetType = ReadUInt8();
  // A type outside 200 to 204 fails the whole decoding; it is not skipped as an unknown element.
  if (header.packetType < ServerReport::kType || header.packetType > AppSpecificPacket::kType)
    throw Exception("Invalid RTCP packet type");
  // The wire holds the length in words minus one: 6 means 28 bytes, a sender report without
  // blocks.
  header.length = (uint32_t{ReadUInt16()} + 1) * 4;
  return header;
}

static ReportBlock ReadBlock(Packet& p) {
  ReportBlock b;
  b.ssrc = p.ReadUInt32();
  // One word carries two fields: 0x40000005 is a loss fraction of 64 (of 256) and 5 packets lost
  // in total.
  uint32_t word = p.ReadUInt32();
  b.fractionLost = static_cast<uint8_t>(word >> 24);
  b.cumulativeLost = word & 0xFFFFFF;
  b.highestSequence = p.ReadUInt32();
  b.jitter = p.ReadUInt32();
  b.lsr = p.ReadUInt32();
  b.dlsr = p.ReadUInt32();
  return b;
}

void RTCP::ParseElement(const Header& h) {
  // Counts from the header's first byte, because h.length includes the four header bytes already
  // read.
  auto consumed = [&] { return readPos - h.start; };
  auto skipToWord = [&] {
    while (readPos % 4 != 0) ReadUInt8();
  };
  auto fill = [&](RTCPPacketBase& e) {
    e.padding = h.padding;
    e.count = h.count;
    e.length = static_cast<uint16_t>(h.length);
  };
  switch (h.packetType) {
    case ServerReport::kType: {
      auto sr = std::make_unique<ServerReport>();
      fill(*sr);
      sr->senderSsrc = ReadUInt32();
      sr->ntpTimestamp = ReadUInt64();
      sr->rtpTimestamp = ReadUInt32();
      sr->packetCount = ReadUInt32();
      sr->octetCount = ReadUInt32();
      // The header count says how many blocks follow. Words left after them within the element's
      // length are read and dropped, so the next header is read from the right place.
      for (uint8_t i = 0; i < h.count; ++i) sr->blocks.push_back(ReadBlock(*this));
      while (consumed() < h.length) ReadUInt32();
      elements.push_back(std::move(sr));
      break;
    }
    case ReceiverReport::kType: {
      auto rr = std::make_unique<ReceiverReport>();
      fill(*rr);
      rr->senderSsrc = ReadUInt32();
      for (uint8_t i = 0; i < h.count; ++i) rr->blocks.push_back(ReadBlock(*this));
      while (consumed() < h.length) ReadUInt32();
      elements.push_back(std::move(rr));
      break;
    }
    case SDESPacket::kType: {
      auto sdes = std::make_unique<SDESPacket>();
      fill(*sdes);
      if (h.length > kRtcpHeaderSize) {
        // The chunks are bounded by the element length, not by the header count. An element of
        // just four bytes has none.
        while (consumed() < h.length) {
          SDESPacket::Chunk& chunk = sdes->chunks.emplace_back();
          chunk.ssrc = ReadUInt32();
          // A type of zero ends the item list and has no length byte after it.
          for (uint8_t itemType = ReadUInt8(); itemType != 0; itemType = ReadUInt8()) {
            SDESPacket::Item& item = chunk.items.emplace_back();
            item.type = itemType;
            uint8_t length = ReadUInt8();
            const uint8_t* text = ReadView(length);
            if (text != nullptr) item.text.assign(reinterpret_cast<const char*>(text), length);
          }
          // Each chunk is zero-filled to a word boundary, and the next SSRC starts there.
          skipToWord();
        }
      }
      elements.push_back(std::move(sdes));
      break;
    }
    case ByePacket::kType: {
      auto bye = std::make_unique<ByePacket>();
      fill(*bye);
      for (uint8_t i = 0; i < h.count; ++i) bye->ssrcs.push_back(ReadUInt32());
      // Bytes left after the SSRCs mean that a reason is present; otherwise it stays empty.
      if (consumed() < h.length) {
        uint8_t length = ReadUInt8();
        const uint8_t* text = ReadView(length);
        if (text != nullptr) bye->reason.assign(reinterpret_cast<const char*>(text), length);
      }
      skipToWord();
      elements.push_back(std::move(bye));
      break;
    }
    default:  // APP: consumed and dropped
      if (h.length > kRtcpHeaderSize)
        while (consumed() < h.length) ReadUInt32();
  }
}

// An empty buffer yields no elements. If a later element throws, those parsed before it stay in
// the list.
void RTCP::Decode() {
  BeginDecode();
  while (readPos < buffer.size()) ParseElement(ReadHeader());
  EndDecode();
}

void RTCP::WriteHeader(uint8_t count, uint32_t packetType, uint32_t size) {
  WriteUInt8(static_cast<uint8_t>(0x80 | count));
  WriteUInt8(static_cast<uint8_t>(packetType));
  // The inverse of the calculation in ReadHeader: 28 bytes are written as 6. The size must be a
  // multiple of four.
  WriteUInt16(static_cast<uint16_t>(size / 4 - 1));
}

// The header goes out before the body, so its length comes from Size(), which has to match the
// bytes written here exactly. A change to an element's layout therefore needs the same change in
// its Size(). The count and length used are also stored back into the element.
void RTCP::EncodeElement(RTCPPacketBase& element) {
  auto writeBlocks = [&](const std::vector<ReportBlock>& blocks) {
    for (const ReportBlock& b : blocks) {
      WriteUInt32(b.ssrc);
      WriteUInt32((uint32_t{b.fractionLost} << 24) | (b.cumulativeLost & 0xFFFFFF));
      WriteUInt32(b.highestSequence);
      WriteUInt32(b.jitter);
      WriteUInt32(b.lsr);
      WriteUInt32(b.dlsr);
    }
  };
  // A count of 32 or more has no room in the header: the element is left out.
  auto countFits = [](size_t count) { return count < 32; };
  switch (element.Type()) {
    case ServerReport::kType: {
      auto& sr = static_cast<ServerReport&>(element);
      // Replaces whatever the report held; the constructor that takes an SSRC turns this on.
      if (stampSsrc) sr.senderSsrc = ssrc;
      if (!countFits(sr.blocks.size())) return;
      sr.count = static_cast<uint8_t>(sr.blocks.size());
      sr.length = static_cast<uint16_t>(sr.Size());
      WriteHeader(sr.count, ServerReport::kType, sr.Size());
      WriteUInt32(sr.senderSsrc);
      WriteUInt64(sr.ntpTimestamp);
      WriteUInt32(sr.rtpTimestamp);
      WriteUInt32(sr.packetCount);
      WriteUInt32(sr.octetCount);
      writeBlocks(sr.blocks);
      break;
    }
    case ReceiverReport::kType: {
      auto& rr = static_cast<ReceiverReport&>(element);
      if (!countFits(rr.blocks.size())) return;
      rr.count = static_cast<uint8_t>(rr.blocks.size());
      rr.length = static_cast<uint16_t>(rr.Size());
      WriteHeader(rr.count, ReceiverReport::kType, rr.Size());
      WriteUInt32(rr.senderSsrc);
      writeBlocks(rr.blocks);
      break;
    }
    case SDESPacket::kType: {
      auto& sdes = static_cast<SDESPacket&>(element);
      if (!countFits(sdes.chunks.size())) return;
      sdes.count = static_cast<uint8_t>(sdes.chunks.size());
      sdes.length = static_cast<uint16_t>(sdes.Size());
      WriteHeader(sdes.count, SDESPacket::kType, sdes.Size());
      for (const SDESPacket::Chunk& chunk : sdes.chunks) {
        WriteUInt32(chunk.ssrc);
        for (const SDESPacket::Item& item : chunk.items) {
          size_t length = std::min(item.text.size(), SDESPacket::kMaxText);
          WriteUInt8(item.type);
          WriteUInt8(static_cast<uint8_t>(length));
          AppendBytes(reinterpret_cast<const uint8_t*>(item.text.data()), length);
        }
        // One zero always ends the items, even on a word boundary, and the loop then fills the
        // word. Measuring by the buffer works because each element starts at a multiple of four.
        WriteUInt8(0);
        while (buffer.size() % 4 != 0) WriteUInt8(0);
      }
      break;
    }
    case ByePacket::kType: {
      auto& bye = static_cast<ByePacket&>(element);
      if (!countFits(bye.count)) return;
      bye.length = static_cast<uint16_t>(bye.Size());
      WriteHeader(bye.count, ByePacket::kType, bye.Size());
      for (uint32_t s : bye.ssrcs) WriteUInt32(s);
      size_t length = std::min(bye.reason.size(), ByePacket::kMaxReason);
      if (length > 0) {
        WriteUInt8(static_cast<uint8_t>(length));
        AppendBytes(reinterpret_cast<const uint8_t*>(bye.reason.data()), length);
        // Starts from the length byte plus the text: a reason of 5 characters fills 6 bytes and
        // gets two zeros.
        for (size_t field = 1 + length; field % 4 != 0; ++field) WriteUInt8(0);
      }
      break;
    }
    default:  // APP is never written
      break;
  }
}

const Bytes& RTCP::Encode() {
  BeginEncode();
  // Elements go out in list order, and an empty list gives an empty buffer.
  for (auto& element : elements) EncodeElement(*element);
  return EndEncode();
}

std::string RTCP::Describe() { return "RTCP PACKET - RTCPElements size: " + std::to_string(elements.size()); }

std::string RTCP::PrintElements() {
  std::ostringstream text;
  for (const auto& element : elements) element->Print(text);
  return text.str();
}

std::string RTCP::Print() { return Describe() + "\n" + PrintElements(); }

}  // namespace Packet
