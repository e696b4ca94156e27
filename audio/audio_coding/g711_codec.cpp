// PCMU and PCMA: 8 kHz G.711 behind the 16 kHz engine rate.
#include "audio/audio_coding/g711_codec.h"

#include "audio/audio_coding/half_band_filter.h"
#include "audio/audio_coding/include/g711.h"

extern "C" {
#include <spandsp.h>
}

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

// Losses are concealed on the 8 kHz signal by libspandsp's G.711 concealment, which also
// smooths the first packet after a loss. Its history is a ring that it straightens at the first
// concealed sample with a copy that overlaps unless the ring starts at its beginning, so it is
// handed the last kPlcHistory samples in one piece just before each concealment (which puts it
// there) rather than every packet.
class G711Decoder final : public AudioDecoder {
 public:
  explicit G711Decoder(bool alaw) : alaw_(alaw), plc_(plc_init(nullptr)) { Reset(); }
  ~G711Decoder() override { plc_free(plc_); }
  int RtpClockRate() const override { return 8000; }
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& pcm16k) override {
    narrow_.clear();
    for (uint8_t code : payload) narrow_.push_back(alaw_ ? AlawToLinear(code) : UlawToLinear(code));
    if (concealing_ && plc_ != nullptr) plc_rx(plc_, narrow_.data(), static_cast<int>(narrow_.size()));
    concealing_ = false;
    recent_.insert(recent_.end(), narrow_.begin(), narrow_.end());
    recent_.erase(recent_.begin(), recent_.end() - kPlcHistory);
    filter_.Interpolate(narrow_, pcm16k);
    return true;
  }
  void Reset() override {
    filter_.Reset();
    recent_.assign(kPlcHistory, 0);
    concealing_ = false;
    if (plc_ != nullptr) plc_init(plc_);
  }
  bool Conceal(int samples, std::vector<int16_t>& pcm16k) override {
    if (plc_ == nullptr || samples <= 0 || samples % 2 != 0) return false;
    if (!concealing_) {
      std::vector<int16_t> history(recent_);
      plc_rx(plc_, history.data(), static_cast<int>(history.size()));
      concealing_ = true;
    }
    narrow_.assign(static_cast<size_t>(samples / 2), 0);
    plc_fillin(plc_, narrow_.data(), static_cast<int>(narrow_.size()));
    filter_.Interpolate(narrow_, pcm16k);
    return true;
  }

 private:
  static constexpr std::ptrdiff_t kPlcHistory = 280;  // libspandsp's, 35 ms
  const bool alaw_;
  HalfBandFilter filter_;
  std::vector<int16_t> narrow_;
  std::vector<int16_t> recent_;  // the last kPlcHistory samples decoded
  bool concealing_ = false;
  plc_state_t* plc_;
};

}  // namespace

std::unique_ptr<AudioEncoder> CreateG711Encoder(bool alaw) { return std::make_unique<G711Encoder>(alaw); }
std::unique_ptr<AudioDecoder> CreateG711Decoder(bool alaw) { return std::make_unique<G711Decoder>(alaw); }

}  // namespace webrtc
