/*
 * Writes and reads the wire format, big-endian with variable-length integers and packed bits, and
 * computes the checksum that ChecksumPacket appends. A subclass can list its fields once in
 * VisitFields, and Encode, Decode, Describe and Print run that list in different modes through the
 * Field steps. Begin and End calls frame the work: they reset the cursors, handle the type byte
 * and reject leftover bytes. Reads advance readPos through buffer and throw on short input, so
 * fields must be visited in the order they were written.
 */
#include "voice/protocol/Packet.h"

#include <cstring>
#include <sstream>

namespace Packet {

namespace {
constexpr size_t kEncodeReserve = 10240;

// Number of 7-bit groups a value needs: at least one, then enough for its highest set bit.
template <typename T>
int GroupCount(T value) {
  int bits = 0;
  while (value != 0) {
    ++bits;
    value >>= 1;
  }
  // 300 has 9 bits and needs (9 + 6) / 7 = 2 groups; 0 still takes one byte.
  return bits == 0 ? 1 : (bits + 6) / 7;
}

template <typename T>
void WriteGroups(Bytes& buffer, T value) {
  int groups = GroupCount(value);
  // The highest group goes first, and 0x80 marks that more follow: 300 becomes 82 2C.
  for (int g = groups - 1; g >= 0; --g) {
    uint8_t byte = static_cast<uint8_t>((value >> (7 * g)) & 0x7F);
    if (g != 0) byte |= 0x80;
    buffer.push_back(byte);
  }
}
}  // namespace

const std::string& LongId::ToString() const {
  if (text_.empty()) text_ = std::to_string(kind) + "." + std::to_string(number);
  return text_;
}

uint8_t FirstByte(const uint8_t* data, size_t size) { return size == 0 || data == nullptr ? 255 : data[0]; }

void PrintCharField(std::ostream& out, uint8_t value) {
  if (value != 0) out << '\'' << static_cast<char>(value) << "' ";
  out << static_cast<unsigned>(value);
}

const Bytes& Packet::Encode() {
  BeginEncode();
  VisitFields(FieldMode::Encode);
  return EndEncode();
}

void Packet::Decode() {
  BeginDecode();
  VisitFields(FieldMode::Decode);
  EndDecode();
}

std::string Packet::Describe() { return VisitText(FieldMode::Describe); }
std::string Packet::Print() { return VisitText(FieldMode::Print); }

void Packet::WriteHeader(std::ostream& text) const {
  if (name != nullptr) {
    text << name;
    return;
  }
  text << "PACKET TYPE ";
  PrintCharField(text, type);
  text << " (No packet type name)";
}

std::string Packet::VisitText(FieldMode mode) {
  std::ostringstream text;
  WriteHeader(text);
  out = &text;
  try {
    VisitFields(mode);
  } catch (...) {
    // text dies with this call, so out must not keep pointing at it when a field throws.
    out = nullptr;
    throw;
  }
  out = nullptr;
  return text.str();
}

void Packet::BeginEncode() {
  readPos = bitBytePos = bitCount = 0;
  if (holdsDecoded_) {
    // Pointers handed out by ReadView point into the received bytes. Moving the vector aside keeps
    // its storage, where clearing and refilling it would overwrite what they show.
    decoded_ = std::move(buffer);
    buffer = Bytes();
    holdsDecoded_ = false;
  }
  buffer.clear();
  if (buffer.capacity() < kEncodeReserve) buffer.reserve(kEncodeReserve);
  WriteUInt8(type);
}

void Packet::BeginDecode() {
  readPos = bitBytePos = bitCount = 0;
  holdsDecoded_ = true;
  type = ReadUInt8();
}

void Packet::EndDecode() {
  if (readPos != buffer.size()) throw ExtraData();
}

void Packet::Need(size_t count) const {
  // Comparing with the bytes left avoids readPos + count, which could wrap; the first test keeps
  // the subtraction from doing so.
  if (readPos > buffer.size() || buffer.size() - readPos < count) throw EndOfData();
}

// Bits fill a shared byte from the top, and bitBytePos remembers it while whole bytes are appended
// behind it. Writing bit 1, the byte 05 and bit 1 gives C0 05, not three bytes; a ninth bit opens
// a new byte.
void Packet::WriteBit(bool value) {
  if (bitCount == 0 || bitCount == 8) {
    buffer.push_back(0);
    bitBytePos = static_cast<uint32_t>(buffer.size() - 1);
    bitCount = 0;
  }
  if (value) buffer[bitBytePos] |= static_cast<uint8_t>(0x80u >> bitCount);
  ++bitCount;
}

bool Packet::ReadBit() {
  if (bitCount == 0 || bitCount == 8) {
    Need(1);
    bitBytePos = readPos++;
    bitCount = 0;
  }
  bool set = (buffer[bitBytePos] & (0x80u >> bitCount)) != 0;
  ++bitCount;
  return set;
}

static void CheckBitCount(uint32_t count) {
  if (count == 0) throw InvalidField("Count is 0");
  if (count > 8) throw InvalidField("Count is greater than sizeof char");
}

void Packet::WriteBits(uint8_t value, uint32_t count) {
  CheckBitCount(count);
  for (uint32_t i = count; i > 0; --i) WriteBit(((value >> (i - 1)) & 1) != 0);
}

uint8_t Packet::ReadBits(uint32_t count) {
  CheckBitCount(count);
  uint8_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value = static_cast<uint8_t>((value << 1) | (ReadBit() ? 1 : 0));
  return value;
}

void Packet::WriteUInt16(uint16_t value) {
  buffer.push_back(static_cast<uint8_t>(value >> 8));
  buffer.push_back(static_cast<uint8_t>(value));
}

void Packet::WriteUInt32(uint32_t value) {
  WriteUInt16(static_cast<uint16_t>(value >> 16));
  WriteUInt16(static_cast<uint16_t>(value));
}

void Packet::WriteUInt64(uint64_t value) {
  WriteUInt32(static_cast<uint32_t>(value >> 32));
  WriteUInt32(static_cast<uint32_t>(value));
}

void Packet::WriteFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteUInt32(bits);
}

void Packet::WriteVarLength(uint32_t value) { WriteGroups(buffer, value); }
void Packet::WriteVarUInt64(uint64_t value) { WriteGroups(buffer, value); }

void Packet::WriteString(const std::string& value) {
  WriteVarLength(static_cast<uint32_t>(value.size()));
  AppendBytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

void Packet::WriteLongId(const LongId& value) {
  // Only the lowest bit of kind is sent, in the shared bit byte. In a fresh packet body, kind 1
  // number 5 followed by kind 0 number 7 gives 80 05 07, so the second id's kind sits before the
  // first number.
  WriteBit((value.kind & 1) != 0);
  WriteVarUInt64(value.number);
}

void Packet::AppendBytes(const uint8_t* data, size_t count) {
  if (count != 0) buffer.insert(buffer.end(), data, data + count);
}

uint8_t Packet::ReadUInt8() {
  Need(1);
  return buffer[readPos++];
}

uint16_t Packet::ReadUInt16() {
  Need(2);
  uint16_t value = static_cast<uint16_t>((buffer[readPos] << 8) | buffer[readPos + 1]);
  readPos += 2;
  return value;
}

uint32_t Packet::ReadUInt32() {
  Need(4);
  uint32_t value = (uint32_t{buffer[readPos]} << 24) | (uint32_t{buffer[readPos + 1]} << 16) |
                   (uint32_t{buffer[readPos + 2]} << 8) | buffer[readPos + 3];
  readPos += 4;
  return value;
}

uint64_t Packet::ReadUInt64() {
  // Checks all eight bytes first, so a short buffer throws before readPos moves.
  Need(8);
  uint64_t high = ReadUInt32();
  return (high << 32) | ReadUInt32();
}

float Packet::ReadFloat() {
  uint32_t bits = ReadUInt32();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Shifts in 7 bits per byte until a byte without 0x80; bits beyond the value's width are lost.
template <typename T>
static T ReadGroups(Packet& packet) {
  T value = 0;
  uint8_t byte;
  do {
    byte = packet.ReadUInt8();
    // 82 2C gives 2, then 2 * 128 + 44 = 300.
    value = static_cast<T>((value << 7) | (byte & 0x7F));
  } while ((byte & 0x80) != 0);
  return value;
}

uint32_t Packet::ReadVarLength() { return ReadGroups<uint32_t>(*this); }
uint64_t Packet::ReadVarUInt64() { return ReadGroups<uint64_t>(*this); }

std::string Packet::ReadString() {
  uint32_t count = ReadVarLength();
  // Checked before the string is built, so a length beyond the data throws instead of reading past
  // the buffer or allocating for it.
  Need(count);
  std::string value(reinterpret_cast<const char*>(buffer.data() + readPos), count);
  readPos += count;
  return value;
}

LongId Packet::ReadLongId() {
  LongId id;
  id.kind = ReadBit() ? 1 : 0;
  id.number = ReadVarUInt64();
  return id;
}

// Hands out a pointer into buffer instead of a copy, so it is good only while those bytes stay in
// place; a count of 0 gives null.
const uint8_t* Packet::ReadView(uint32_t count) {
  if (uint64_t{readPos} + count > UINT32_MAX) throw EndOfData();
  Need(count);
  if (count == 0) return nullptr;
  const uint8_t* view = buffer.data() + readPos;
  readPos += count;
  return view;
}

std::ostream* Packet::FieldLabel(FieldMode mode, const char* fieldName, bool summary) {
  if (out == nullptr) return nullptr;
  if (mode == FieldMode::Print || (mode == FieldMode::Describe && summary)) {
    *out << "\n\t" << fieldName << ": ";
    return out;
  }
  return nullptr;
}

// One step for every fixed kind: writer, reader, and the text the stream gives the value.
#define PACKET_FIELD_STEP(Kind, Type, Writer, Reader, TextExpr)                           \
  void Packet::Field##Kind(FieldMode mode, const char* fieldName, Type& member, bool summary) { \
    switch (mode) {                                                                       \
      case FieldMode::Encode: Writer(member); break;                                      \
      case FieldMode::Decode: member = Reader(); break;                                   \
      default:                                                                            \
        if (std::ostream* o = FieldLabel(mode, fieldName, summary)) { TextExpr; }         \
    }                                                                                     \
  }

// Int16 and Int32 are read unsigned and converted on assignment, so FF FF becomes -1 as an Int16.
PACKET_FIELD_STEP(Bit, bool, WriteBit, ReadBit, *o << (member ? 1 : 0))
PACKET_FIELD_STEP(UInt8, uint8_t, WriteUInt8, ReadUInt8, PrintCharField(*o, member))
PACKET_FIELD_STEP(UInt16, uint16_t, WriteUInt16, ReadUInt16, *o << member)
PACKET_FIELD_STEP(Int16, int16_t, WriteInt16, ReadUInt16, *o << member)
PACKET_FIELD_STEP(UInt32, uint32_t, WriteUInt32, ReadUInt32, *o << member)
PACKET_FIELD_STEP(Int32, int32_t, WriteInt32, ReadUInt32, *o << member)
PACKET_FIELD_STEP(UInt64, uint64_t, WriteUInt64, ReadUInt64, *o << member)
PACKET_FIELD_STEP(Float, float, WriteFloat, ReadFloat, *o << member)
PACKET_FIELD_STEP(VarLength, uint32_t, WriteVarLength, ReadVarLength, *o << member)
PACKET_FIELD_STEP(VarUInt64, uint64_t, WriteVarUInt64, ReadVarUInt64, *o << member)
PACKET_FIELD_STEP(String, std::string, WriteString, ReadString, *o << member)
PACKET_FIELD_STEP(LongId, LongId, WriteLongId, ReadLongId, *o << member.ToString())
#undef PACKET_FIELD_STEP

void ChecksumPacket::BeginDecode() {
  Packet::BeginDecode();
  // Type byte and checksum at least; anything shorter cannot hold a checksum.
  if (buffer.size() < 3) throw EndOfData();
  checksum = static_cast<uint16_t>((buffer[buffer.size() - 2] << 8) | buffer[buffer.size() - 1]);
  // With the checksum cut off, both the checksum test and the leftover test in EndDecode see only
  // the type byte and the fields.
  buffer.resize(buffer.size() - 2);
}

const Bytes& ChecksumPacket::EndEncode() {
  WriteUInt16(OVCL::packetChecksum(buffer.data(), buffer.size()));
  return buffer;
}

void ChecksumPacket::EndDecode() {
  // The fields are already decoded here, so they count only once Decode returns without throwing.
  // Testing the checksum first reports a damaged packet with leftover bytes as ChecksumFailed
  // rather than ExtraData.
  if (OVCL::packetChecksum(buffer.data(), buffer.size()) != checksum) throw ChecksumFailed();
  Packet::EndDecode();
}

}  // namespace Packet

namespace OVCL {

namespace {
// v × x^(steps) modulo x^16 + x^10 + x^8 + x^6 + x^5 + x^3 + x^2 + x.
uint16_t ShiftSteps(uint16_t value, int steps) {
  for (int i = 0; i < steps; ++i) {
    bool top = (value & 0x8000) != 0;
    value = static_cast<uint16_t>(value << 1);
    // 0x056E is the polynomial without x^16, the term that has just been shifted out: bits 10, 8,
    // 6, 5, 3, 2 and 1.
    if (top) value ^= 0x056E;
  }
  return value;
}
}  // namespace

// The result is the XOR of each word after mixing with state, not the final state itself; state
// carries the effect of earlier words forward. Two bytes 12 34 give 0x1234, and a count of 0 gives
// 0.
uint16_t packetChecksum(const uint8_t* data, size_t count) {
  uint16_t state = 0;
  uint16_t sum = 0;
  size_t k = 0;
  for (; k + 1 < count; k += 2) {
    uint16_t word = static_cast<uint16_t>((data[k] << 8) | data[k + 1]);
    uint16_t v = state ^ word;
    sum ^= v;
    state = ShiftSteps(v, 16);
  }
  if (k < count) {
    // The last byte of an odd count fills the high half of the final term, and the low half comes
    // from eight more steps. A single byte 01 gives u = 0x01, t = 0x056E and the sum 0x0105.
    uint8_t u = static_cast<uint8_t>((state >> 8) ^ data[k]);
    uint16_t t = ShiftSteps(static_cast<uint16_t>(u << 8), 8);
    sum ^= static_cast<uint16_t>((u << 8) | (t >> 8));
  }
  return sum;
}

}  // namespace OVCL
