// The client's log entries for the audio server (CUSTOM_CLIENT_LOGGING) and the server's
// acknowledgement of a reliably sent one (CUSTOM_CLIENT_LOGGING_RESPONSE).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "voice/protocol/Packet.h"

namespace Packet::ConferenceClient {

struct LogEntry {
  std::string category;
  std::string content;
};

class CustomClientLogging : public Packet {
 public:
  static constexpr uint8_t kType = 192;
  CustomClientLogging() : Packet("CUSTOM_CLIENT_LOGGING", kType) {}
  CustomClientLogging(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  uint32_t serial_no = 0;
  std::vector<LogEntry> log_entries;
};

class CustomClientLoggingResponse : public Packet {
 public:
  static constexpr uint8_t kType = 193;
  CustomClientLoggingResponse() : Packet("CUSTOM_CLIENT_LOGGING_RESPONSE", kType) {}
  CustomClientLoggingResponse(const uint8_t* data, size_t size);
  void VisitFields(FieldMode mode) override;

  uint32_t serial_no = 0;
};

}  // namespace Packet::ConferenceClient
