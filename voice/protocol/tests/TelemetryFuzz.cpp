// Input: one received telemetry reply (or report). A reply that decodes must feed the
// statistics without fault and encode to bytes that read back as themselves.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "voice/protocol/NetStatistics.h"
#include "voice/protocol/TelemetryPackets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static OVCL::NetStatistics stats;
  static bool ready = (stats.SetProtocol(4), true);
  (void)ready;
  try {
    switch (data[0]) {
      case Packet::ClientTelemetryReply4::kType: {
        Packet::ClientTelemetryReply4 reply(data, size);
        stats.OnReply4(reply);
        // Lengths may come in longer forms than ours; our encoding must read back as itself.
        Packet::Bytes again = reply.Encode();
        Packet::ClientTelemetryReply4 back(again.data(), again.size());
        if (back.Encode() != again) __builtin_trap();
        (void)reply.Print();
        (void)reply.Values();
        break;
      }
      case Packet::ClientTelemetryReply::kType: {
        Packet::ClientTelemetryReply reply(data, size);
        stats.OnReply(reply);
        Packet::Bytes again = reply.Encode();
        Packet::ClientTelemetryReply back(again.data(), again.size());
        if (back.Encode() != again) __builtin_trap();
        (void)reply.Print();
        break;
      }
      case Packet::ClientTelemetry::kType: {
        Packet::ClientTelemetry report(data, size);
        (void)report.Print();
        break;
      }
      case Packet::ClientTelemetry4::kType: {
        Packet::ClientTelemetry4 report(data, size);
        (void)report.Describe();
        break;
      }
      default:
        break;
    }
  } catch (const Packet::Exception&) {
  }
  return 0;
}
