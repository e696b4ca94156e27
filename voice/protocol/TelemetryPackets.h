// The once-a-second telemetry report of a client (CLIENT_TELEMETRY, CLIENT_TELEMETRY4)
// and the audio server's reply (CLIENT_TELEMETRY_REPLY, CLIENT_TELEMETRY_REPLY4), which
// may carry network trace log records.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "voice/protocol/Packet.h"

namespace Packet {

// One network trace log record of a reply.
struct NtlRecord {
  uint8_t seq = 0;
  // Both blocks are carried as raw bytes with a length in front; the codec does not look inside
  // them.
  Bytes net_data;
  Bytes jbuf_data;
};
std::ostream& operator<<(std::ostream& out, const NtlRecord& record);

class ClientTelemetry : public Packet {
 public:
  static constexpr uint8_t kType = 60;
  ClientTelemetry() : Packet("CLIENT_TELEMETRY", kType) {}
  ClientTelemetry(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  uint8_t timestamp_sequence = 0;
  uint16_t jitter = 0;
  uint16_t delay_average = 0;
  uint16_t normal_packets = 0;
  uint16_t concealed_packets = 0;
  uint16_t conceal_events = 0;
  bool request_ntl = false;
  // On the wire even when request_ntl is false, so the packet's length does not depend on the
  // flag.
  uint8_t last_ntl_sequence = 0;

 protected:
  // Lets a derived class pass its own name and type, which the public default constructor fixes to
  // this class's.
  ClientTelemetry(const char* name, uint8_t type) : Packet(name, type) {}
  // Ends at request_ntl. last_ntl_sequence is left to VisitFields, because ClientTelemetry4 has
  // two counters in between.
  void VisitCommon(FieldMode mode);
};

class ClientTelemetry4 : public ClientTelemetry {
 public:
  // Hides the base's 60 rather than overriding it: the constant goes by the class named in the
  // code, while an object's type comes from its constructor or from the byte it decoded.
  static constexpr uint8_t kType = 16;
  ClientTelemetry4() : ClientTelemetry("CLIENT_TELEMETRY4", kType) {}
  ClientTelemetry4(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;
  // The one-line text of debug logs.
  std::string Values() const;

  uint16_t disruptions = 0;
  uint16_t disruption_events = 0;
};

class ClientTelemetryReply : public Packet {
 public:
  static constexpr uint8_t kType = 61;
  ClientTelemetryReply() : Packet("CLIENT_TELEMETRY_REPLY", kType) {}
  ClientTelemetryReply(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  uint8_t timestamp_sequence = 0;
  uint16_t jitter = 0;
  uint16_t jitter_buffer_size = 0;
  uint16_t normal_packets = 0;
  uint16_t concealed_packets = 0;
  uint16_t corrected_packets = 0;
  uint16_t conceal_events = 0;
  // The records own their bytes, so a copy of the list stays valid after the packet is gone.
  std::vector<NtlRecord> ntl;

 protected:
  ClientTelemetryReply(const char* name, uint8_t type) : Packet(name, type) {}
  void VisitCommon(FieldMode mode);
  // Separate from VisitCommon so that ClientTelemetryReply4 can visit its own counters between the
  // two.
  void VisitNtl(FieldMode mode);
};

class ClientTelemetryReply4 : public ClientTelemetryReply {
 public:
  static constexpr uint8_t kType = 17;
  ClientTelemetryReply4() : ClientTelemetryReply("CLIENT_TELEMETRY_REPLY4", kType) {}
  ClientTelemetryReply4(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;
  std::string Values() const;

  uint16_t disruptions = 0;
  uint16_t disruption_events = 0;
};

}  // namespace Packet
