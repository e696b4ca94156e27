/*
 * Sets the field order of the telemetry packets, with one list per class serving whichever mode is
 * passed in. VisitCommon holds the leading fields a pair of classes shares; the classes ending in
 * 4 put their two counters behind it and before the tail. The byte constructors load the packet
 * and decode it at once, so malformed input shows up as an exception from the constructor.
 */
#include "voice/protocol/TelemetryPackets.h"

#include <sstream>

namespace Packet {

std::ostream& operator<<(std::ostream& out, const NtlRecord& record) {
  out << "seq: ";
  PrintCharField(out, record.seq);
  return out << ", net_data size: " << record.net_data.size() << ", jbuf_data size: " << record.jbuf_data.size();
}

ClientTelemetry::ClientTelemetry(const uint8_t* data, size_t size) : ClientTelemetry() {
  Receive(data, size);
  Decode();
}

// The calls stand in wire order, so moving one changes both report packets. Sequence 7, jitter 10,
// delay 40, 200 normal, 3 concealed, 1 event and a set flag give 07 00 0A 00 28 00 C8 00 03 00 01
// 80.
void ClientTelemetry::VisitCommon(FieldMode mode) {
  FieldUInt8(mode, "timestamp_sequence", timestamp_sequence, true);
  FieldUInt16(mode, "jitter", jitter, true);
  FieldUInt16(mode, "delay_average", delay_average, true);
  FieldUInt16(mode, "normal_packets", normal_packets, true);
  FieldUInt16(mode, "concealed_packets", concealed_packets, true);
  FieldUInt16(mode, "conceal_events", conceal_events, true);
  FieldBit(mode, "request_ntl", request_ntl, true);
}

void ClientTelemetry::VisitFields(FieldMode mode) {
  VisitCommon(mode);
  FieldUInt8(mode, "last_ntl_sequence", last_ntl_sequence, true);
}

// Delegates to its own default constructor, not to the base's byte constructor: a virtual call
// made there would reach ClientTelemetry::VisitFields and miss the two counters.
ClientTelemetry4::ClientTelemetry4(const uint8_t* data, size_t size) : ClientTelemetry4() {
  Receive(data, size);
  Decode();
}

void ClientTelemetry4::VisitFields(FieldMode mode) {
  VisitCommon(mode);
  // The counters come before last_ntl_sequence, so extending the base's VisitFields would give a
  // different layout.
  FieldUInt16(mode, "disruptions", disruptions, true);
  FieldUInt16(mode, "disruption_events", disruption_events, true);
  FieldUInt8(mode, "last_ntl_sequence", last_ntl_sequence, true);
}

std::string ClientTelemetry4::Values() const {
  std::ostringstream text;
  // unsigned{} makes the stream print a number; a uint8_t would go out as a character.
  text << "  timestamp_sequence: " << unsigned{timestamp_sequence} << ", jitter: " << jitter
       << ", delay_average: " << delay_average << ", normal_packets: " << normal_packets
       << ", concealed_packets: " << concealed_packets << ", disruptions: " << disruptions
       << ", disruption_events: " << disruption_events;
  return text.str();
}

ClientTelemetryReply::ClientTelemetryReply(const uint8_t* data, size_t size) : ClientTelemetryReply() {
  Receive(data, size);
  Decode();
}

void ClientTelemetryReply::VisitCommon(FieldMode mode) {
  FieldUInt8(mode, "timestamp_sequence", timestamp_sequence, true);
  FieldUInt16(mode, "jitter", jitter, true);
  FieldUInt16(mode, "jitter_buffer_size", jitter_buffer_size, true);
  FieldUInt16(mode, "normal_packets", normal_packets, true);
  FieldUInt16(mode, "concealed_packets", concealed_packets, true);
  FieldUInt16(mode, "corrected_packets", corrected_packets, true);
  FieldUInt16(mode, "conceal_events", conceal_events, true);
}

void ClientTelemetryReply::VisitNtl(FieldMode mode) {
  // Length in the variable form, then the bytes: 200 bytes are preceded by 81 48.
  auto writeBytes = [this](Bytes& bytes) {
    WriteVarLength(static_cast<uint32_t>(bytes.size()));
    AppendBytes(bytes.data(), bytes.size());
  };
  auto readBytes = [this](Bytes& bytes) {
    uint32_t count = ReadVarLength();
    // Throws EndOfData when fewer than count bytes are left, before anything is copied. The assign
    // then copies, so the record does not point into the packet's buffer; a count of 0 leaves it
    // empty.
    const uint8_t* view = ReadView(count);
    bytes.assign(view, view + count);
  };
  FieldList(
      mode, "ntl", ntl, true,
      [&](NtlRecord& record) {
        WriteUInt8(record.seq);
        writeBytes(record.net_data);
        writeBytes(record.jbuf_data);
      },
      [&](NtlRecord& record) {
        record.seq = ReadUInt8();
        readBytes(record.net_data);
        readBytes(record.jbuf_data);
      },
      [](std::ostream& o, NtlRecord& record) { o << record; });
}

void ClientTelemetryReply::VisitFields(FieldMode mode) {
  VisitCommon(mode);
  VisitNtl(mode);
}

ClientTelemetryReply4::ClientTelemetryReply4(const uint8_t* data, size_t size) : ClientTelemetryReply4() {
  Receive(data, size);
  Decode();
}

void ClientTelemetryReply4::VisitFields(FieldMode mode) {
  VisitCommon(mode);
  // Visited before the trace records, which keeps the list of varying length at the end of the
  // packet.
  FieldUInt16(mode, "disruptions", disruptions, true);
  FieldUInt16(mode, "disruption_events", disruption_events, true);
  VisitNtl(mode);
}

std::string ClientTelemetryReply4::Values() const {
  std::ostringstream text;
  text << "  timestamp_sequence: " << unsigned{timestamp_sequence} << ", jitter: " << jitter
       << ", normal_packets: " << normal_packets << ", concealed_packets: " << concealed_packets
       << ", corrected_packets: " << corrected_packets << ", conceal_events: " << conceal_events
       << ", disruptions: " << disruptions << ", disruption_events: " << disruption_events;
  return text.str();
}

}  // namespace Packet
