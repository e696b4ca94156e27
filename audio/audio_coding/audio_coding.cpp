/*
 * Ties RTP payload types to codecs through two constant tables, one for sending and one for
 * receiving, and builds the matching encoder or decoder. On the send side SendCodecFor turns a
 * payload type into a CodecInst, which CreateAudioEncoder then takes. The factories switch on the
 * payload type themselves, so a new codec needs its table rows and its cases kept in step.
 */
#include "audio/audio_coding/include/audio_coding.h"

#include <cstring>

#include "audio/audio_coding/g711_codec.h"
#include "audio/audio_coding/g722_codec.h"
#include "audio/audio_coding/opus_codec.h"

namespace webrtc {
namespace {

struct SendCodecRow {
  int pltype;
  const char* plname;
  int rtpClock;
  int pacsize;
  int rate;
};

// pacsize counts the 20 ms frame in 16 kHz engine samples.
constexpr SendCodecRow kSendCodecs[] = {
    {0, "PCMU", 8000, 320, 64000},
    {8, "PCMA", 8000, 320, 64000},
    {9, "G722", 8000, 320, 64000},
    {120, "OPUS", 48000, 320, 32000},
};

// The last three rows have kinds of their own, so that ReceivePayloadKindOf can tell them from
// speech.
constexpr ReceiveFormat kReceiveFormats[] = {
    {120, "opus", 48000, 2, ReceivePayloadKind::kAudio},
    {9, "G722", 8000, 1, ReceivePayloadKind::kAudio},
    {0, "PCMU", 8000, 1, ReceivePayloadKind::kAudio},
    {8, "PCMA", 8000, 1, ReceivePayloadKind::kAudio},
    {kRedPayloadType, "red", 8000, 1, ReceivePayloadKind::kRed},
    {kComfortNoisePayloadType, "CN", 8000, 1, ReceivePayloadKind::kComfortNoise},
    {kTelephoneEventPayloadType, "telephone-event", 8000, 1, ReceivePayloadKind::kTelephoneEvent},
};

}  // namespace

std::span<const ReceiveFormat> ReceiveFormats() { return kReceiveFormats; }

// On an unlisted payload type this returns false and leaves codec as it was.
bool SendCodecFor(int payloadType, CodecInst& codec) {
  for (const SendCodecRow& row : kSendCodecs) {
    if (row.pltype != payloadType) continue;
    codec = CodecInst{};
    codec.pltype = row.pltype;
    // The copy stops one short of the array, so the last byte keeps what CodecInst{} put there.
    std::strncpy(codec.plname, row.plname, sizeof(codec.plname) - 1);
    codec.plfreq = row.rtpClock;
    codec.pacsize = row.pacsize;
    codec.channels = 1;
    codec.rate = row.rate;
    return true;
  }
  return false;
}

std::unique_ptr<AudioEncoder> CreateAudioEncoder(const CodecInst& codec) {
  switch (codec.pltype) {
    case 0: return CreateG711Encoder(false);
    case 8: return CreateG711Encoder(true);
    case 9: return CreateG722Encoder();
    // A rate of zero or less falls back to 32000, the rate in the OPUS send row.
    case 120: return CreateOpusEncoder(codec.rate > 0 ? codec.rate : 32000);
    default: return nullptr;
  }
}

std::unique_ptr<AudioDecoder> CreateAudioDecoder(int payloadType) {
  switch (payloadType) {
    case 0: return CreateG711Decoder(false);
    case 8: return CreateG711Decoder(true);
    case 9: return CreateG722Decoder();
    case 120: return CreateOpusDecoder();
    default: return nullptr;
  }
}

ReceivePayloadKind ReceivePayloadKindOf(int payloadType) {
  for (const ReceiveFormat& format : kReceiveFormats)
    if (format.payloadType == payloadType) return format.kind;
  return ReceivePayloadKind::kUnknown;
}

}  // namespace webrtc
