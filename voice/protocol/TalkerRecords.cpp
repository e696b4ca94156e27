/*
 * Writes the talker records and the two dictionary synchronisation packets and reads them back. A
 * record's Write and Read go through its fields in the same order, and that order is the wire
 * format. The packets list their fields once in VisitFields, and their byte constructors run
 * Receive and then Decode over that list.
 */
#include "voice/protocol/TalkerRecords.h"

namespace Packet {

void Talker::Write(Packet& packet) const {
  packet.WriteUInt8(shortId);
  packet.WriteUInt8(level);
}

void Talker::Read(Packet& packet) {
  shortId = packet.ReadUInt8();
  level = packet.ReadUInt8();
}

void TalkerDictChange::Write(Packet& packet) const {
  packet.WriteUInt8(shortId);
  packet.WriteLongId(longId);
  packet.WriteUInt8(level);
}

void TalkerDictChange::Read(Packet& packet) {
  shortId = packet.ReadUInt8();
  longId = packet.ReadLongId();
  level = packet.ReadUInt8();
}

void TalkerDictChange_5::Write(Packet& packet) const {
  packet.WriteUInt8(shortId);
  packet.WriteString(name);
  packet.WriteUInt8(level);
}

void TalkerDictChange_5::Read(Packet& packet) {
  shortId = packet.ReadUInt8();
  name = packet.ReadString();
  level = packet.ReadUInt8();
}

DictionarySync::DictionarySync(const uint8_t* data, size_t size) : DictionarySync() {
  Receive(data, size);
  Decode();
}

void DictionarySync::VisitFields(FieldMode mode) {
  FieldLongId(mode, "ID", ID, true);
  FieldBit(mode, "using_talking_flags", using_talking_flags, true);
  // When decoding, the flag has just been read and decides whether the two fields follow, so it
  // has to be visited before them.
  if (using_talking_flags) {
    FieldUInt8(mode, "dictionary_sequence", dictionary_sequence, true);
    FieldBit(mode, "dictionary_revert_request", dictionary_revert_request, true);
  }
}

DictionarySyncReply::DictionarySyncReply(const uint8_t* data, size_t size) : DictionarySyncReply() {
  Receive(data, size);
  Decode();
}

void DictionarySyncReply::VisitFields(FieldMode mode) {
  FieldUInt8(mode, "dictionary_sequence", dictionary_sequence, true);
}

}  // namespace Packet
