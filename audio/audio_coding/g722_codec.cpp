// G.722 at 64 kbit/s through libspandsp. Its RTP clock stays 8 kHz (RFC 3551 4.5.2).
#include "audio/audio_coding/g722_codec.h"

extern "C" {
#include <spandsp.h>
}

namespace webrtc {
namespace {

// Owns a libspandsp state that carries over from packet to packet, so each stream needs its own
// encoder. If the state could not be allocated, Encode returns false.
class G722Encoder final : public AudioEncoder {
 public:
  G722Encoder() : state_(g722_encode_init(nullptr, 64000, 0)) {}
  ~G722Encoder() override { g722_encode_free(state_); }
  int RtpClockRate() const override { return 8000; }
  bool Encode(std::span<const int16_t> pcm16k, std::vector<uint8_t>& payload) override {
    if (state_ == nullptr) return false;
    // At 64 kbit/s two samples make one byte, so 320 samples need 160; the extra byte leaves room
    // for an odd count. The payload is then cut to the length written.
    payload.resize(pcm16k.size() / 2 + 1);
    const int length = g722_encode(state_, payload.data(), pcm16k.data(), static_cast<int>(pcm16k.size()));
    payload.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return length > 0;
  }

 private:
  g722_encode_state_t* state_;
};

class G722Decoder final : public AudioDecoder {
 public:
  G722Decoder() : state_(g722_decode_init(nullptr, 64000, 0)) {}
  ~G722Decoder() override { g722_decode_free(state_); }
  int RtpClockRate() const override { return 8000; }
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& pcm16k) override {
    if (state_ == nullptr || payload.empty()) return false;
    // Decoded audio is appended after what pcm16k already holds. Each byte gives two samples, 160
    // bytes making 320, and when nothing is decoded the second resize restores the old length.
    const size_t start = pcm16k.size();
    pcm16k.resize(start + payload.size() * 2);
    const int samples = g722_decode(state_, pcm16k.data() + start, payload.data(), static_cast<int>(payload.size()));
    pcm16k.resize(start + (samples > 0 ? static_cast<size_t>(samples) : 0));
    return samples > 0;
  }
  void Reset() override { g722_decode_init(state_, 64000, 0); }

 private:
  g722_decode_state_t* state_;
};

}  // namespace

std::unique_ptr<AudioEncoder> CreateG722Encoder() { return std::make_unique<G722Encoder>(); }
std::unique_ptr<AudioDecoder> CreateG722Decoder() { return std::make_unique<G722Decoder>(); }

}  // namespace webrtc
