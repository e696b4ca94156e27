// PCMU and PCMA: 8 kHz G.711 behind the 16 kHz engine rate.
#include "audio/audio_coding/g711_codec.h"

#include "audio/audio_coding/half_band_filter.h"
#include "audio/audio_coding/include/g711.h"

namespace webrtc {
namespace {

class G711Encoder final : public AudioEncoder {
 public:
  explicit G711Encoder(bool alaw) : alaw_(alaw) {}
  int RtpClockRate() const override { return 8000; }
  bool Encode(std::span<const int16_t> pcm16k, std::vector<uint8_t>& payload) override {
    narrow_.clear();
    filter_.Decimate(pcm16k, narrow_);
    payload.clear();
    for (int16_t sample : narrow_) payload.push_back(alaw_ ? LinearToAlaw(sample) : LinearToUlaw(sample));
    return true;
  }

 private:
  const bool alaw_;
  HalfBandFilter filter_;
  std::vector<int16_t> narrow_;
};

class G711Decoder final : public AudioDecoder {
 public:
  explicit G711Decoder(bool alaw) : alaw_(alaw) {}
  int RtpClockRate() const override { return 8000; }
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& pcm16k) override {
    narrow_.clear();
    for (uint8_t code : payload) narrow_.push_back(alaw_ ? AlawToLinear(code) : UlawToLinear(code));
    filter_.Interpolate(narrow_, pcm16k);
    return true;
  }
  void Reset() override { filter_.Reset(); }

 private:
  const bool alaw_;
  HalfBandFilter filter_;
  std::vector<int16_t> narrow_;
};

}  // namespace

std::unique_ptr<AudioEncoder> CreateG711Encoder(bool alaw) { return std::make_unique<G711Encoder>(alaw); }
std::unique_ptr<AudioDecoder> CreateG711Decoder(bool alaw) { return std::make_unique<G711Decoder>(alaw); }

}  // namespace webrtc
