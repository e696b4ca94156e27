// Input: one received packet of the custom-logging pair, picked by its first byte. A packet
// that decodes must print and encode again, and its encoding must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "voice/api/CustomClientLogging.h"

namespace {

using Packet::ConferenceClient::CustomClientLogging;
using Packet::ConferenceClient::CustomClientLoggingResponse;

std::unique_ptr<Packet::Packet> Make(uint8_t type, const uint8_t* data, size_t size) {
  if (type == CustomClientLogging::kType) return std::make_unique<CustomClientLogging>(data, size);
  if (type == CustomClientLoggingResponse::kType)
    return std::make_unique<CustomClientLoggingResponse>(data, size);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Try both decoders on every input, so neither depends on the first byte to be reached.
  for (uint8_t type : {CustomClientLogging::kType, CustomClientLoggingResponse::kType}) {
    std::unique_ptr<Packet::Packet> packet;
    try {
      packet = Make(type, data, size);
    } catch (const Packet::Exception&) {
      continue;
    }
    packet->Print();
    packet->Describe();
    Packet::Bytes first = packet->Encode();
    std::unique_ptr<Packet::Packet> again = Make(type, first.data(), first.size());
    if (!again || again->Encode() != first) __builtin_trap();
  }
  return 0;
}
