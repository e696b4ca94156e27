/*
 * Each packet lists its fields in one VisitFields, steered by the mode argument, and the
 * constructors taking bytes start from the default one, then receive and decode.
 */
#include "voice/api/CustomClientLogging.h"

namespace Packet::ConferenceClient {

CustomClientLogging::CustomClientLogging(const uint8_t* data, size_t size) : CustomClientLogging() {
  Receive(data, size);
  Decode();
}

void CustomClientLogging::VisitFields(FieldMode mode) {
  FieldUInt32(mode, "serial_no", serial_no, true);
  FieldList(
      mode, "log_entries", log_entries, true,
      [this](LogEntry& entry) {
        // The reading lambda below takes the two strings in this same order; changing one without
        // the other would swap category and content.
        WriteString(entry.category);
        WriteString(entry.content);
      },
      [this](LogEntry& entry) {
        entry.category = ReadString();
        entry.content = ReadString();
      },
      [](std::ostream& out, const LogEntry& entry) {
        out << "category: " << entry.category << " content: " << entry.content;
      });
}

CustomClientLoggingResponse::CustomClientLoggingResponse(const uint8_t* data, size_t size)
    : CustomClientLoggingResponse() {
  Receive(data, size);
  Decode();
}

void CustomClientLoggingResponse::VisitFields(FieldMode mode) {
  FieldUInt32(mode, "serial_no", serial_no, true);
}

}  // namespace Packet::ConferenceClient
