// The packet base of the audio-server protocol and of the RTP family: one buffer of
// encoded bytes, big-endian read and write primitives over it, the field visitor run in
// four modes, the packet error family and the checksummed variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Packet {

using Bytes = std::vector<uint8_t>;

enum class FieldMode { Encode = 0, Decode = 1, Print = 2, Describe = 3 };

// The packet errors: plain value types, thrown by value, not standard exceptions.
class Exception {
 public:
  Exception() : message_("General Exception") {}
  explicit Exception(std::string detail) : message_("General Exception"), detail_(std::move(detail)) {}
  const std::string& Message() const { return message_; }
  const std::string& Detail() const { return detail_; }

 protected:
  Exception(const char* message, std::string detail) : message_(message), detail_(std::move(detail)) {}

 private:
  std::string message_;
  std::string detail_;
};

class EndOfData : public Exception {
 public:
  explicit EndOfData(std::string detail = {}) : Exception("End of data", std::move(detail)) {}
};
class InvalidField : public Exception {
 public:
  explicit InvalidField(std::string detail = {}) : Exception("Invalid field", std::move(detail)) {}
};
class ExtraData : public Exception {
 public:
  explicit ExtraData(std::string detail = {}) : Exception("Extra data", std::move(detail)) {}
};
class UnsupportedVersion : public Exception {
 public:
  explicit UnsupportedVersion(std::string detail = {}) : Exception("Unsupported version", std::move(detail)) {}
};
class ChecksumFailed : public Exception {
 public:
  ChecksumFailed() : Exception("Invalid field", {}) {}
};

// A talker or client id: kind (only its low bit travels) and number; text "kind.number".
class LongId {
 public:
  LongId() = default;
  LongId(uint32_t kind, uint64_t number) : number(number), kind(kind) {}
  LongId(const LongId& other) : number(other.number), kind(other.kind) {}
  LongId& operator=(const LongId& other) {
    number = other.number;
    kind = other.kind;
    text_.clear();
    return *this;
  }
  static LongId AllOnes() { return LongId(UINT32_MAX, UINT64_MAX); }

  // Built on first use and kept.
  const std::string& ToString() const;
  bool operator==(const LongId& other) const { return kind == other.kind && number == other.number; }
  // By kind, then number.
  bool operator<(const LongId& other) const {
    return kind != other.kind ? kind < other.kind : number < other.number;
  }

  uint64_t number = 0;
  uint32_t kind = 0;

 private:
  mutable std::string text_;
};

// The first byte of a received buffer, 255 for an empty one.
uint8_t FirstByte(const uint8_t* data, size_t size);
inline uint8_t FirstByte(const Bytes& data) { return FirstByte(data.data(), data.size()); }

// A field of character type: 'c' and a blank before the decimal value; a zero value as
// the number alone.
void PrintCharField(std::ostream& out, uint8_t value);

class Packet {
 public:
  Packet() = default;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  virtual ~Packet() = default;
  virtual void VisitFields(FieldMode mode) {}
  virtual const Bytes& Encode();
  virtual void Decode();
  virtual std::string Describe();
  virtual std::string Print();
  virtual void BeginEncode();
  virtual void BeginDecode();
  virtual const Bytes& EndEncode() { return buffer; }
  virtual void EndDecode();

  const char* GetName() const { return name; }
  uint8_t GetType() const { return type; }
  const Bytes& GetBuffer() const { return buffer; }

  // Writers append at the end of the buffer.
  void WriteBit(bool value);
  void WriteBits(uint8_t value, uint32_t count);
  void WriteUInt8(uint8_t value) { buffer.push_back(value); }
  void WriteUInt16(uint16_t value);
  void WriteInt16(int16_t value) { WriteUInt16(static_cast<uint16_t>(value)); }
  void WriteUInt32(uint32_t value);
  void WriteInt32(int32_t value) { WriteUInt32(static_cast<uint32_t>(value)); }
  void WriteUInt64(uint64_t value);
  void WriteFloat(float value);
  void WriteVarLength(uint32_t value);
  void WriteVarUInt64(uint64_t value);
  void WriteString(const std::string& value);
  void WriteLongId(const LongId& value);
  void AppendBytes(const uint8_t* data, size_t count);

  // Readers check the bytes left before each read and raise EndOfData.
  bool ReadBit();
  uint8_t ReadBits(uint32_t count);
  uint8_t ReadUInt8();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  uint64_t ReadUInt64();
  float ReadFloat();
  uint32_t ReadVarLength();
  uint64_t ReadVarUInt64();
  std::string ReadString();
  LongId ReadLongId();
  // A view of the next count bytes inside the buffer (null for 0); nothing is copied.
  const uint8_t* ReadView(uint32_t count);

  size_t Remaining() const { return readPos <= buffer.size() ? buffer.size() - readPos : 0; }

 protected:
  Packet(const char* name, uint8_t type) : name(name), type(type) {}
  // Copies received bytes into the buffer; the derived constructor then runs Decode.
  void Receive(const uint8_t* data, size_t size) { buffer.assign(data, data + size); }
  void Need(size_t count) const;

  // The per-field step of a visitor, one per field kind.
  void FieldBit(FieldMode mode, const char* fieldName, bool& member, bool summary);
  void FieldUInt8(FieldMode mode, const char* fieldName, uint8_t& member, bool summary);
  void FieldUInt16(FieldMode mode, const char* fieldName, uint16_t& member, bool summary);
  void FieldInt16(FieldMode mode, const char* fieldName, int16_t& member, bool summary);
  void FieldUInt32(FieldMode mode, const char* fieldName, uint32_t& member, bool summary);
  void FieldInt32(FieldMode mode, const char* fieldName, int32_t& member, bool summary);
  void FieldUInt64(FieldMode mode, const char* fieldName, uint64_t& member, bool summary);
  void FieldFloat(FieldMode mode, const char* fieldName, float& member, bool summary);
  void FieldVarLength(FieldMode mode, const char* fieldName, uint32_t& member, bool summary);
  void FieldVarUInt64(FieldMode mode, const char* fieldName, uint64_t& member, bool summary);
  void FieldString(FieldMode mode, const char* fieldName, std::string& member, bool summary);
  void FieldLongId(FieldMode mode, const char* fieldName, LongId& member, bool summary);
  // A list: VarLength count, then each element through its own step. Decoding reads the
  // elements one by one, so a false count cannot make it allocate ahead of the bytes.
  template <typename T, typename Write, typename Read, typename Text>
  void FieldList(FieldMode mode, const char* fieldName, std::vector<T>& list, bool summary, Write write, Read read,
                 Text text);
  // "\n\t" name ": " when the mode prints this field; the stream to write the value to,
  // or null.
  std::ostream* FieldLabel(FieldMode mode, const char* fieldName, bool summary);

  // Runs the visitor in a text mode behind the header.
  std::string VisitText(FieldMode mode);
  void WriteHeader(std::ostream& text) const;

  const char* name = nullptr;
  uint8_t type = 0;
  std::ostream* out = nullptr;
  Bytes buffer;
  uint32_t readPos = 0;
  uint32_t bitBytePos = 0;
  uint32_t bitCount = 0;

 private:
  // Decoded views point into the received bytes; encoding the packet again keeps those
  // bytes here instead of overwriting them.
  Bytes decoded_;
  bool holdsDecoded_ = false;
};

template <typename T, typename Write, typename Read, typename Text>
void Packet::FieldList(FieldMode mode, const char* fieldName, std::vector<T>& list, bool summary, Write write,
                       Read read, Text text) {
  switch (mode) {
    case FieldMode::Encode:
      WriteVarLength(static_cast<uint32_t>(list.size()));
      for (T& element : list) write(element);
      break;
    case FieldMode::Decode: {
      list.clear();
      uint32_t count = ReadVarLength();
      for (uint32_t i = 0; i < count; ++i) {
        list.emplace_back();
        read(list.back());
      }
      break;
    }
    default:
      if (std::ostream* o = FieldLabel(mode, fieldName, summary)) {
        *o << "(size " << list.size() << ")";
        for (T& element : list) {
          *o << ' ';
          text(*o, element);
        }
      }
  }
}

// Packets of the NAT family: a 16-bit checksum of all bytes behind the fields.
class ChecksumPacket : public Packet {
 public:
  void BeginDecode() override;
  const Bytes& EndEncode() override;
  void EndDecode() override;

  uint16_t checksum = 0;

 protected:
  using Packet::Packet;
};

}  // namespace Packet

namespace OVCL {
// The library's 16-bit packet checksum (a shift register over big-endian byte pairs).
uint16_t packetChecksum(const uint8_t* data, size_t count);
}  // namespace OVCL
