// The control exchange with the audio server: HANDSHAKE, HANDSHAKE_RESPONSE and REQUEST
// (each a map of named text fields) and NAME_UPDATE (names for talker ids with an
// embedded packet).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "voice/protocol/Packet.h"

namespace Packet {

using FieldMap = std::map<std::string, std::string>;

// A packet whose one member is a map of text fields: VarLength count, then key and value
// Strings in key order. On decoding the first occurrence of a key wins.
class FieldsPacket : public Packet {
 public:
  void VisitFields(FieldMode mode) override;

  FieldMap fields;

 protected:
  using Packet::Packet;
};

class Handshake : public FieldsPacket {
 public:
  static constexpr uint8_t kType = 191;
  Handshake() : FieldsPacket("HANDSHAKE", kType) {}
  Handshake(const uint8_t* data, size_t size);
};

class HandshakeResponse;

struct HandshakeResponseRecord {
  const HandshakeResponse* packet = nullptr;
  int32_t protocol = 0;  // 3 to 6, or 0 for a chosen version outside that range
  std::string externalId;
  uint64_t internalId = 0;
};

class HandshakeResponse : public FieldsPacket {
 public:
  static constexpr uint8_t kType = 190;
  HandshakeResponse() : FieldsPacket("HANDSHAKE_RESPONSE", kType) {}
  HandshakeResponse(const uint8_t* data, size_t size);
  // "Protocol", then "ExternalID", then "InternalID": the first failing field decides.
  HandshakeResponseRecord Read() const;
};

class Request : public FieldsPacket {
 public:
  static constexpr uint8_t kType = 187;
  Request() : FieldsPacket("REQUEST", kType) {}
  Request(const uint8_t* data, size_t size);
  // The value of "REQUEST_COMMAND", which must be "NEGOTIATE_PROTOCOL".
  std::string Command() const;
};

class NameUpdate : public Packet {
 public:
  static constexpr uint8_t kType = 242;
  NameUpdate() : Packet("NAME_UPDATE", kType) {}
  NameUpdate(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  std::vector<std::pair<uint64_t, std::string>> names;
  std::string audiopacket;
};

// The client's request for the names of internal talker ids; only ever sent.
class NameUpdateRequest : public Packet {
 public:
  static constexpr uint8_t kType = 241;
  NameUpdateRequest() : Packet("NAME_UPDATE_REQUEST", kType) {}
  void VisitFields(FieldMode mode) override;

  std::vector<uint64_t> ids;
};

// The entry of key: EndOfData when absent, InvalidField when its value is empty (both
// with the key as detail).
const FieldMap::value_type& FieldLookup(const FieldsPacket& packet, const std::string& key);

inline constexpr char kSupportedProtocolsField[] = "SupportedProtocols";
inline constexpr char kProtocolField[] = "Protocol";
inline constexpr char kExternalIdField[] = "ExternalID";
inline constexpr char kInternalIdField[] = "InternalID";
inline constexpr char kRequestCommandField[] = "REQUEST_COMMAND";
inline constexpr char kNegotiateProtocol[] = "NEGOTIATE_PROTOCOL";

}  // namespace Packet
