// Input: one received audio-server packet. The class is picked by its first byte as the
// receive path does; a packet that decodes must print and encode again, and its encoding
// must decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "voice/protocol/AudioPackets.h"
#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/NatPackets.h"
#include "voice/protocol/TalkerRecords.h"

namespace {

// A type has to be listed here to be exercised; for others the result is null and the run ends
// early. The constructors decode as they build, so a malformed packet leaves this function as an
// exception.
std::unique_ptr<Packet::Packet> Make(uint8_t type, const uint8_t* data, size_t size) {
  switch (type) {
    case Packet::Handshake::kType: return std::make_unique<Packet::Handshake>(data, size);
    case Packet::HandshakeResponse::kType: return std::make_unique<Packet::HandshakeResponse>(data, size);
    case Packet::Request::kType: return std::make_unique<Packet::Request>(data, size);
    case Packet::NameUpdate::kType: return std::make_unique<Packet::NameUpdate>(data, size);
    case Packet::Nat::kType: return std::make_unique<Packet::Nat>(data, size);
    case Packet::NatReply::kType: return std::make_unique<Packet::NatReply>(data, size);
    case Packet::DictionarySync::kType: return std::make_unique<Packet::DictionarySync>(data, size);
    case Packet::DictionarySyncReply::kType: return std::make_unique<Packet::DictionarySyncReply>(data, size);
    case Packet::Audio_3::kType: return std::make_unique<Packet::Audio_3>(data, size);
    case Packet::Audio_OVC3::kType: return std::make_unique<Packet::Audio_OVC3>(data, size);
    case Packet::AudioPos_3::kType: return std::make_unique<Packet::AudioPos_3>(data, size);
    case Packet::AudioPos_5::kType: return std::make_unique<Packet::AudioPos_5>(data, size);
    case Packet::InterserverAudio::kType: return std::make_unique<Packet::InterserverAudio>(data, size);
    case Packet::TranscoderAudio::kType: return std::make_unique<Packet::TranscoderAudio>(data, size);
    default: return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input gives 255 instead of a read past the end.
  const uint8_t type = Packet::FirstByte(data, size);
  std::unique_ptr<Packet::Packet> packet;
  try {
    packet = Make(type, data, size);
  } catch (const Packet::Exception&) {
    return 0;
  }
  if (!packet) return 0;
  // The texts are dropped; the calls are there to run the printing code on whatever was decoded.
  // They stand outside a try, so a throw from them counts as a failure.
  packet->Print();
  packet->Describe();
  // Read() is a further step on a response whose fields have already decoded, and it may still
  // refuse the content. That is accepted, and the round trip below goes on.
  if (auto* response = dynamic_cast<Packet::HandshakeResponse*>(packet.get())) {
    try {
      response->Read();
    } catch (const Packet::Exception&) {
    }
  }
  if (auto* request = dynamic_cast<Packet::Request*>(packet.get())) {
    try {
      request->Command();
    } catch (const Packet::Exception&) {
    }
  }
  // Encoding a decoded packet keeps its views valid; the second round is stable.
  Packet::Bytes first = packet->Encode();
  // Not in a try: the codec has to accept its own output. The comparison is with the first
  // encoding and not with the input, since input may use longer forms: 81 80 80 80 80 05 is read
  // as the length 5, which is written as 05.
  std::unique_ptr<Packet::Packet> again = Make(type, first.data(), first.size());
  if (!again || again->Encode() != first) __builtin_trap();
  return 0;
}
