/*
 * Carries the connection-setup packets, made of string key and value pairs, and the packets that
 * exchange names by 64-bit id. VisitFields handles the bytes without judging the pairs;
 * HandshakeResponse::Read and Request::Command then check the keys they need and throw on a
 * missing or unacceptable value. They therefore work on a packet whose fields have already been
 * decoded or filled in.
 */
#include "voice/protocol/ControlPackets.h"

#include <cctype>
#include <charconv>

#include "voice/protocol/SupportedVersions.h"

namespace Packet {

void FieldsPacket::VisitFields(FieldMode mode) {
  switch (mode) {
    case FieldMode::Encode:
      WriteVarLength(static_cast<uint32_t>(fields.size()));
      for (const auto& [key, value] : fields) {
        WriteString(key);
        WriteString(value);
      }
      break;
    case FieldMode::Decode: {
      fields.clear();
      uint32_t count = ReadVarLength();
      for (uint32_t i = 0; i < count; ++i) {
        // Key and value are read in separate statements because the evaluation order of function
        // arguments is not fixed; reading both inside the emplace call could swap them.
        std::string key = ReadString();
        std::string value = ReadString();
        fields.emplace(std::move(key), std::move(value));
      }
      break;
    }
    default:
      if (std::ostream* o = FieldLabel(mode, "fields", true)) {
        *o << "(size " << fields.size() << ")";
        for (const auto& [key, value] : fields) *o << ' ' << key << ": " << value;
      }
  }
}

Handshake::Handshake(const uint8_t* data, size_t size) : Handshake() {
  Receive(data, size);
  Decode();
}

HandshakeResponse::HandshakeResponse(const uint8_t* data, size_t size) : HandshakeResponse() {
  Receive(data, size);
  Decode();
}

Request::Request(const uint8_t* data, size_t size) : Request() {
  Receive(data, size);
  Decode();
}

NameUpdate::NameUpdate(const uint8_t* data, size_t size) : NameUpdate() {
  Receive(data, size);
  Decode();
}

void NameUpdate::VisitFields(FieldMode mode) {
  FieldList(
      mode, "names", names, true,
      [this](auto& entry) {
        WriteUInt64(entry.first);
        WriteString(entry.second);
      },
      [this](auto& entry) {
        entry.first = ReadUInt64();
        entry.second = ReadString();
      },
      [](std::ostream& o, auto& entry) { o << '(' << entry.first << ", " << entry.second << ')'; });
  FieldString(mode, "audiopacket", audiopacket, true);
}

void NameUpdateRequest::VisitFields(FieldMode mode) {
  FieldList(
      mode, "ids", ids, true, [this](uint64_t& id) { WriteUInt64(id); }, [this](uint64_t& id) { id = ReadUInt64(); },
      [](std::ostream& o, uint64_t& id) { o << id; });
}

// Tells the two failures apart: an absent key throws EndOfData, a present but empty value
// InvalidField, both naming the key. The result refers into the packet's own map, so it must not
// outlive that entry.
const FieldMap::value_type& FieldLookup(const FieldsPacket& packet, const std::string& key) {
  auto found = packet.fields.find(key);
  if (found == packet.fields.end()) throw EndOfData(key);
  if (found->second.empty()) throw InvalidField(key);
  return *found;
}

// The record keeps a pointer to this packet, so the packet must outlive any use of it.
HandshakeResponseRecord HandshakeResponse::Read() const {
  HandshakeResponseRecord record;
  record.packet = this;

  const std::string& protocol = FieldLookup(*this, kProtocolField).second;
  SupportedVersions versions;
  if (!versions.Parse(protocol)) throw InvalidField(protocol);
  // Text that cannot be parsed is an InvalidField; a list that parses but leaves no version chosen
  // (-1) is reported separately as UnsupportedVersion.
  if (versions.chosen() == -1) throw UnsupportedVersion(protocol);
  record.protocol = SupportedVersions::ValidateVersion(versions.chosen());

  record.externalId = FieldLookup(*this, kExternalIdField).second;

  // Stream-extraction rules: leading white space skipped, digits up to the first other
  // character; no digit or a value past 64 bits fails.
  const std::string& internal = FieldLookup(*this, kInternalIdField).second;
  // from_chars does not skip white space itself, hence the loop; two spaces and then 42x start at
  // index 2 and yield 42. The cast keeps isspace defined for bytes above 127.
  size_t start = 0;
  while (start < internal.size() && std::isspace(static_cast<unsigned char>(internal[start]))) ++start;
  auto [end, error] = std::from_chars(internal.data() + start, internal.data() + internal.size(), record.internalId);
  if (error != std::errc()) throw InvalidField(kInternalIdField);
  return record;
}

// Accepts a single command. It searches the map directly instead of using FieldLookup, so a
// refused value, even an empty one, is itself passed to the exception rather than the key.
std::string Request::Command() const {
  auto found = fields.find(kRequestCommandField);
  if (found == fields.end()) throw EndOfData(kRequestCommandField);
  if (found->second != kNegotiateProtocol) throw InvalidField(found->second);
  return found->second;
}

}  // namespace Packet
