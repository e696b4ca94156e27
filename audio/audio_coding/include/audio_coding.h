// The engine's audio codecs: the send codecs and the receive table by RTP payload type. All
// codecs take and give 16 kHz mono 16-bit audio, the rate the engine records and plays at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace webrtc {

// The voice engine's codec description.
struct CodecInst {
  int pltype = -1;
  char plname[32] = {};
  int plfreq = 0;   // Hz
  int pacsize = 0;  // samples per packet
  int channels = 0;
  int rate = 0;     // bit/s
};

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // RTP clock in Hz (8000 for G.722 and G.711, 48000 for Opus).
  virtual int RtpClockRate() const = 0;
  // One frame of 16 kHz samples into one payload; false when the codec fails.
  virtual bool Encode(std::span<const int16_t> pcm16k, std::vector<uint8_t>& payload) = 0;
  // Loss fraction the peer reported (percent); Opus turns it into in-band FEC.
  virtual void SetPacketLossRate(int /*percent*/) {}
};

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  virtual int RtpClockRate() const = 0;
  // Appends the 16 kHz samples of one payload; false for a payload the codec rejects.
  virtual bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& pcm16k) = 0;
  // Forgets the stream's history (a new remote source).
  virtual void Reset() = 0;
  // Appends `samples` 16 kHz samples standing in for lost audio from the codec's own
  // concealment; false when the codec has none (the jitter buffer repeats pitch periods).
  virtual bool Conceal(int /*samples*/, std::vector<int16_t>& /*pcm16k*/) { return false; }
  // Appends the `samples` just before `nextPayload` recovered from its in-band redundancy;
  // false when the codec carries none.
  virtual bool DecodeFec(std::span<const uint8_t> /*nextPayload*/, int /*samples*/, std::vector<int16_t>& /*pcm16k*/) {
    return false;
  }
  // Whether a payload can carry the one before it: the jitter buffer then keeps a packet in
  // hand, so the next one is there when a lost one's turn comes.
  virtual bool CarriesRedundancy() const { return false; }
};

// The send codecs: PCMU 0, PCMA 8, G722 9 and OPUS 120. Null for any other payload type.
std::unique_ptr<AudioEncoder> CreateAudioEncoder(const CodecInst& codec);
// The receive table's audio codecs (0, 8, 9, 120); null for any other payload type.
std::unique_ptr<AudioDecoder> CreateAudioDecoder(int payloadType);

// The send codec description for a payload type (0, 8, 9, 120), with GetRecCodec's frequency
// as the RTP clock; false for any other.
bool SendCodecFor(int payloadType, CodecInst& codec);

// What the receive table does with a payload type.
enum class ReceivePayloadKind { kAudio, kComfortNoise, kRed, kTelephoneEvent, kUnknown };
inline constexpr int kComfortNoisePayloadType = 13;
inline constexpr int kRedPayloadType = 123;
inline constexpr int kTelephoneEventPayloadType = 96;
ReceivePayloadKind ReceivePayloadKindOf(int payloadType);

// One row of the receive table as the SDP names it (RFC 3551, 7587, 3389, 2198, 4733).
struct ReceiveFormat {
  int payloadType;
  const char* encodingName;
  int clockRate;  // the RTP clock
  int channels;
  ReceivePayloadKind kind;
};
// Every payload type the engine takes, audio codecs first in order of preference.
std::span<const ReceiveFormat> ReceiveFormats();

}  // namespace webrtc
