// The talker records inside audio packets and the two dictionary synchronisation
// packets, DICTSYNC (58) and DICTSYNCREPLY (59).
//
//   Talker:               shortId (1) | level (1)
//   TalkerDictChange:     shortId (1) | LongId     | level (1)
//   TalkerDictChange_5:   shortId (1) | String name | level (1)
//   DICTSYNC:             type | LongId ID | Bit flags [| sequence (1) | Bit revert]
//   DICTSYNCREPLY:        type | sequence (1)
#pragma once

#include <cstdint>
#include <string>

#include "voice/protocol/Packet.h"

namespace Packet {

// shortId: bits 0-6 the dictionary index, bit 7 the entry's generation bit.
class Talker {
 public:
  Talker() = default;
  Talker(uint8_t shortId, uint8_t level) : shortId(shortId), level(level) {}
  virtual void Write(Packet& packet) const;
  virtual void Read(Packet& packet);
  virtual ~Talker() = default;

  uint8_t shortId = 0;
  uint8_t level = 0;
};

class TalkerDictChange : public Talker {
 public:
  TalkerDictChange() = default;
  TalkerDictChange(uint8_t shortId, const LongId& longId, uint8_t level)
      : Talker(shortId, level), longId(longId) {}
  void Write(Packet& packet) const override;
  void Read(Packet& packet) override;

  LongId longId = LongId::AllOnes();
};

class TalkerDictChange_5 : public Talker {
 public:
  TalkerDictChange_5() = default;
  TalkerDictChange_5(uint8_t shortId, std::string name, uint8_t level)
      : Talker(shortId, level), name(std::move(name)) {}
  void Write(Packet& packet) const override;
  void Read(Packet& packet) override;

  std::string name;
};

class DictionarySync : public Packet {
 public:
  static constexpr uint8_t kType = 58;
  DictionarySync() : Packet("DICTSYNC", kType) {}
  DictionarySync(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  LongId ID = LongId::AllOnes();
  bool using_talking_flags = false;
  uint8_t dictionary_sequence = 0;
  bool dictionary_revert_request = false;
};

class DictionarySyncReply : public Packet {
 public:
  static constexpr uint8_t kType = 59;
  DictionarySyncReply() : Packet("DICTSYNCREPLY", kType) {}
  DictionarySyncReply(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  uint8_t dictionary_sequence = 0;
};

}  // namespace Packet
