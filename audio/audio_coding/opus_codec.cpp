// Opus through libopus: encoded at the engine's 16 kHz mono for voice, stamped on the 48 kHz
// RTP clock that RFC 7587 fixes whatever the coded bandwidth.
#include "audio/audio_coding/opus_codec.h"

#include <opus/opus.h>

namespace webrtc {
namespace {
constexpr int kEngineRate = 16000;
constexpr int kMaxPayload = 1500;
constexpr int kMaxFrameSamples = kEngineRate * 120 / 1000;  // opus's longest frame

// If libopus cannot create its state, encoder_ stays null: the object still exists, but Encode
// answers false and SetPacketLossRate does nothing.
class OpusEncoderImpl final : public AudioEncoder {
 public:
  explicit OpusEncoderImpl(int bitRate) {
    int error = 0;
    encoder_ = opus_encoder_create(kEngineRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (encoder_ == nullptr) return;
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitRate));
    // This only permits FEC; libopus spends bits on it once SetPacketLossRate has reported a loss
    // above zero.
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(10));
  }
  ~OpusEncoderImpl() override { opus_encoder_destroy(encoder_); }
  int RtpClockRate() const override { return 48000; }
  // The input must be exactly one Opus frame long, such as 320 samples for 20 ms; at another
  // length libopus returns an error, which leaves the payload empty and answers false.
  bool Encode(std::span<const int16_t> pcm16k, std::vector<uint8_t>& payload) override {
    if (encoder_ == nullptr) return false;
    payload.resize(kMaxPayload);
    const int length = opus_encode(encoder_, pcm16k.data(), static_cast<int>(pcm16k.size()), payload.data(), kMaxPayload);
    payload.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return length > 0;
  }
  void SetPacketLossRate(int percent) override {
    if (encoder_ != nullptr) opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(percent < 0 ? 0 : percent > 100 ? 100 : percent));
  }

 private:
  OpusEncoder* encoder_ = nullptr;
};

class OpusDecoderImpl final : public AudioDecoder {
 public:
  OpusDecoderImpl() {
    int error = 0;
    decoder_ = opus_decoder_create(kEngineRate, 1, &error);
  }
  ~OpusDecoderImpl() override { opus_decoder_destroy(decoder_); }
  int RtpClockRate() const override { return 48000; }
  // Appends to `pcm16k`. The packet's duration is not known beforehand, so room for the longest
  // frame is added and then trimmed: a 20 ms packet grows it by 1920 samples and keeps 320. On an
  // error it returns to its old size.
  bool Decode(std::span<const uint8_t> payload, std::vector<int16_t>& pcm16k) override {
    if (decoder_ == nullptr || payload.empty()) return false;
    const size_t start = pcm16k.size();
    pcm16k.resize(start + kMaxFrameSamples);
    const int samples = opus_decode(decoder_, payload.data(), static_cast<opus_int32>(payload.size()),
                                    pcm16k.data() + start, kMaxFrameSamples, 0);
    pcm16k.resize(start + (samples > 0 ? static_cast<size_t>(samples) : 0));
    return samples > 0;
  }
  void Reset() override {
    if (decoder_ != nullptr) opus_decoder_ctl(decoder_, OPUS_RESET_STATE);
  }
  // Null data tells opus_decode that the packet was lost, so it extrapolates from the decoder's
  // state.
  bool Conceal(int samples, std::vector<int16_t>& pcm16k) override { return Run(nullptr, 0, samples, 0, pcm16k); }
  bool CarriesRedundancy() const override { return true; }
  // The packet after the lost one may carry a coarse copy of the lost frame, which is what this
  // decodes; its own frame still needs a Decode call afterwards. An empty payload is refused
  // because libopus would take it as a loss.
  bool DecodeFec(std::span<const uint8_t> nextPayload, int samples, std::vector<int16_t>& pcm16k) override {
    return !nextPayload.empty() && Run(nextPayload.data(), nextPayload.size(), samples, 1, pcm16k);
  }

 private:
  // Loss concealment and FEC decode whole 2.5 ms steps: the request is rounded up to one and
  // the surplus dropped, so exactly `samples` are appended.
  bool Run(const uint8_t* data, size_t length, int samples, int fec, std::vector<int16_t>& pcm16k) {
    // 1920 is itself a multiple of the step, so rounding up an accepted request cannot pass the
    // longest frame.
    if (decoder_ == nullptr || samples <= 0 || samples > kMaxFrameSamples) return false;
    constexpr int kStep = kEngineRate / 400;
    // With a step of 40 samples, a request for 100 asks for 120 and drops the last 20.
    const int asked = (samples + kStep - 1) / kStep * kStep;
    std::vector<int16_t> out(static_cast<size_t>(asked));
    const int got = opus_decode(decoder_, data, static_cast<opus_int32>(length), out.data(), asked, fec);
    // Negative error codes end here too, before anything is appended.
    if (got < samples) return false;
    pcm16k.insert(pcm16k.end(), out.begin(), out.begin() + samples);
    return true;
  }

  OpusDecoder* decoder_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioEncoder> CreateOpusEncoder(int bitRate) { return std::make_unique<OpusEncoderImpl>(bitRate); }
std::unique_ptr<AudioDecoder> CreateOpusDecoder() { return std::make_unique<OpusDecoderImpl>(); }

}  // namespace webrtc
