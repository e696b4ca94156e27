/*
 * Turns a loss in dB and a talk-state pair into gains applied in place to the loudspeaker and
 * microphone frames, and mixes synthetic noise into the microphone's low band. Configure derives
 * the smoothing coefficients, window, FFT tables and buffers from the sample rate, and has to run
 * again before a new rate reaches them. On the microphone path, ProcessNearEnd first has
 * GenerateComfortNoise fill the noise frame, then blends it with the attenuated samples. Gains,
 * mix value, overlap and random state persist between frames, so frames must arrive in order and
 * one instance serves one stream.
 */
#include "audio/audio_processing/kst_dsp/kst_nonlinear_processor.h"

#include <algorithm>
#include <cmath>

#include "audio/common_audio/fft4g.h"

namespace {

// Time constants in s, [previous][current]; 20 s is practically frozen.
constexpr float kSpeakerRising[5][5] = {{20.0f, 0.04f, 20.0f, 0.1f, 0.04f},
                                        {0.5f, 20.0f, 20.0f, 0.1f, 0.04f},
                                        {0.5f, 0.04f, 20.0f, 0.1f, 0.04f},
                                        {0.5f, 0.04f, 20.0f, 20.0f, 0.04f},
                                        {0.5f, 0.04f, 20.0f, 0.1f, 0.04f}};
// With matching previous and current state, the diagonal freezes states 0 to 3, while state 4
// keeps moving. Columns 1 and 2 are mirrored between the tables: entering state 1 the speaker gain
// can rise but barely fall and the microphone gain can fall but barely rise; state 2 does the
// opposite.
constexpr float kSpeakerFalling[5][5] = {{20.0f, 20.0f, 0.025f, 0.02f, 0.15f},
                                         {0.4f, 20.0f, 0.025f, 0.02f, 0.15f},
                                         {0.4f, 20.0f, 20.0f, 0.02f, 0.15f},
                                         {0.4f, 20.0f, 0.025f, 20.0f, 0.15f},
                                         {0.4f, 20.0f, 0.025f, 0.02f, 0.15f}};
constexpr float kMicRising[5][5] = {{20.0f, 20.0f, 0.04f, 0.05f, 0.15f},
                                    {0.5f, 20.0f, 0.04f, 0.05f, 0.15f},
                                    {0.5f, 20.0f, 20.0f, 0.05f, 0.15f},
                                    {0.5f, 20.0f, 0.04f, 20.0f, 0.15f},
                                    {0.5f, 20.0f, 0.04f, 0.05f, 0.15f}};
constexpr float kMicFalling[5][5] = {{20.0f, 0.025f, 20.0f, 0.02f, 0.15f},
                                     {0.4f, 20.0f, 20.0f, 0.02f, 0.15f},
                                     {0.4f, 0.025f, 20.0f, 0.02f, 0.15f},
                                     {0.4f, 0.025f, 20.0f, 20.0f, 0.15f},
                                     {0.4f, 0.025f, 20.0f, 0.02f, 0.15f}};
constexpr float kMixTimes[5] = {0.8f, 0.35f, 0.35f, 0.25f, 0.25f};
// Indexed by current state; ProcessNearEnd turns it into a factor as 10^(dB/10), so 3 dB gives
// about 2 and -3 dB about 0.5.
constexpr float kMixLevelDb[5] = {0.0f, 3.0f, -3.0f, -1.5f, 3.0f};
// Index 0 applies while esm_active is zero, index 1 otherwise.
constexpr float kLevelOffset[2] = {1.5f, 3.0f}, kLevelLower[2] = {-36.0f, -30.0f}, kLevelUpper[2] = {-30.0f, -26.0f};

// Guards the five-wide tables: a state outside 0..4 takes the nearest end row or column.
int StateIndex(int state) { return std::clamp(state, 0, 4); }

// Toward zero into 16 bits, saturating: the mixed sum can leave the 16-bit range.
std::int16_t Saturate(float v) {
  // The negated comparison is also true for NaN, which becomes 0; casting NaN or an out-of-range
  // float to an integer would be undefined.
  if (!(v > -32768.0f)) return v != v ? 0 : -32768;
  if (v > 32767.0f) return 32767;
  return static_cast<std::int16_t>(v);
}

}  // namespace

KstNonlinearProcessor* KstNonlinearProcessor::Create() { return new KstNonlinearProcessor(); }

void KstNonlinearProcessor::Destroy(KstNonlinearProcessor* processor) { delete processor; }

// Configures for the default 16000 Hz, so an instance has valid buffers even before Initialize.
KstNonlinearProcessor::KstNonlinearProcessor() { Configure(); }

void KstNonlinearProcessor::Initialize(int rate) {
  sample_rate = rate;
  // Any rate other than 8000 gets the 160-sample frame.
  frame_length = rate == 8000 ? 80 : 160;
  Configure();
}

// Lighter than Initialize: gains, smoothing coefficients, FFT size and noise buffers stay as the
// last Configure left them, which is why ProcessNearEnd also caps its count at
// configured_frame_length_.
void KstNonlinearProcessor::SetSampleRate(int rate) {
  sample_rate = rate;
  frame_length = rate == 8000 ? 80 : 160;
  LoadShapingFilters();
}

void KstNonlinearProcessor::LoadShapingFilters() {
  shaping_[0].Init();
  shaping_[0].SetCoefficients(944, 254, -34, 7221, -3198);
  shaping_[1].Init();
  shaping_[1].SetCoefficients(4012, -8024, 4012, 8002, -3913);
}

void KstNonlinearProcessor::Configure() {
  for (int p = 0; p < 5; ++p) {
    for (int c = 0; c < 5; ++c) {
      // The smoothing runs once per sample, hence a step of 1 rather than a frame length.
      speaker_rising_[p][c] = TimeConstantToCoef(kSpeakerRising[p][c], sample_rate, 1);
      speaker_falling_[p][c] = TimeConstantToCoef(kSpeakerFalling[p][c], sample_rate, 1);
      mic_rising_[p][c] = TimeConstantToCoef(kMicRising[p][c], sample_rate, 1);
      mic_falling_[p][c] = TimeConstantToCoef(kMicFalling[p][c], sample_rate, 1);
    }
    mix_coefficients_[p] = TimeConstantToCoef(kMixTimes[p], sample_rate, 1);
  }
  nfft = sample_rate == 8000 ? 128 : 256;
  nbins = nfft / 2 + 1;
  // R is the overlap between successive noise blocks, FFT size minus frame: 256 - 160 = 96, or 128
  // - 80 = 48 at 8000 Hz. The sine rise of one block meets the cosine-shaped fall of the previous
  // one; their squares sum to 1, so blocks with independent random phases keep constant noise
  // power across the seam.
  const int R = sample_rate == 8000 ? 48 : 96;
  window_.assign(static_cast<std::size_t>(nfft), 1.0f);
  for (int n = 0; n <= nfft; ++n) {
    float w = 1.0f;
    if (n <= R) {
      w = static_cast<float>(std::sin(M_PI * n / (2.0 * R)));
    } else if (n >= nfft - R) {
      w = static_cast<float>(std::sin(M_PI * (nfft - n) / (2.0 * R)));
    }
    if (n < nfft) window_[static_cast<std::size_t>(n)] = w;
  }
  configured_frame_length_ = std::min(frame_length, nfft);
  noise_spectrum_.assign(static_cast<std::size_t>(nbins), 0.0f);
  noise_frame_.assign(static_cast<std::size_t>(frame_length), 0.0f);
  random_.assign(static_cast<std::size_t>(std::max(frame_length, nbins)), 0);
  packed_.assign(static_cast<std::size_t>(nfft), 0.0f);
  overlap_.assign(static_cast<std::size_t>(nfft), 0.0f);
  fft_w_.assign(static_cast<std::size_t>(nfft), 0.0f);
  // A zero in the first element tells rdft to rebuild its tables, which is required whenever nfft
  // changes.
  fft_ip_.assign(static_cast<std::size_t>(nfft), 0);
  LoadShapingFilters();
  speaker_gain = microphone_gain = 1.0f;
  mix_value = 0.0f;
  comfort_noise_level_db = -36.0f;
  // A transform of zeros builds the FFT tables now instead of during the first audio frame, and
  // leaves packed_ at zero.
  rdft(static_cast<std::size_t>(nfft), 1, packed_.data(), fft_ip_.data(), fft_w_.data());
}

void KstNonlinearProcessor::SetNoiseSpectrum(const float* spectrum) {
  // Reads nbins values as set by the last Configure; a null pointer keeps the previous spectrum.
  if (spectrum != nullptr) std::copy(spectrum, spectrum + nbins, noise_spectrum_.begin());
}

void KstNonlinearProcessor::SetComfortNoiseLevel(float db) {
  const int i = esm_active != 0 ? 1 : 0;
  // For an input of -35 dB, the inactive case gives -33.5, inside its limits; the active case
  // gives -32, raised to its lower limit of -30.
  const float v = std::min(std::max(db + kLevelOffset[i], kLevelLower[i]), kLevelUpper[i]);
  comfort_noise_level_db = AsymmetricSmooth(v, 0.95f, 0.95f, comfort_noise_level_db);
}

// Advances the random state and, in spectrum mode, the overlap buffer, so an extra call within a
// frame would drop a stretch of noise from the output.
void KstNonlinearProcessor::GenerateComfortNoise(int count) {
  count = std::clamp(count, 0, configured_frame_length_);
  auto draw = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Keeping 31 bits and shifting by 16 leaves 0..32767, which fits a non-negative int16.
      random_state_ = (random_state_ * 69069u + 1u) & 0x7FFFFFFFu;
      random_[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(random_state_ >> 16);
    }
  };
  // Clearing first means that kNoComfortNoise yields silence and that nothing stale remains past
  // count.
  std::fill(noise_frame_.begin(), noise_frame_.end(), 0.0f);
  if (comfort_noise_mode == kShapedWhiteNoise) {
    draw(count);
    for (int i = 0; i < count; ++i) {
      random_[static_cast<std::size_t>(i)] = UniformToWhite(random_[static_cast<std::size_t>(i)]);
    }
    shaping_[0].Filter(random_.data(), count);
    shaping_[1].Filter(random_.data(), count);
    const float gain = 2.0f * FastPow(10.0f, comfort_noise_level_db / 10.0f);
    for (int i = 0; i < count; ++i) noise_frame_[static_cast<std::size_t>(i)] = random_[static_cast<std::size_t>(i)] * gain;
  } else if (comfort_noise_mode == kSpectrumNoise) {
    std::vector<float>& N = noise_spectrum_;
    // Smooths across frequency, up and then down so neither direction is favoured. It works on the
    // stored spectrum itself, so one that is not refreshed is smoothed again the next frame.
    for (int k = 1; k < nbins; ++k) N[k] = AsymmetricSmooth(N[k], 0.1f, 0.8f, N[k - 1]);
    for (int k = nbins - 2; k >= 0; --k) N[k] = AsymmetricSmooth(N[k], 0.1f, 0.8f, N[k + 1]);
    draw(nbins);
    packed_[0] = 0.0f;
    packed_[1] = 0.0f;
    for (int k = 1; k < nbins - 1; ++k) {
      // The factor is 2π/32768, mapping the draw onto a full turn: 16384 gives π. Magnitude comes
      // from the spectrum, only the phase is random.
      const float phase = static_cast<float>(random_[static_cast<std::size_t>(k)]) * 0.00019174760f;
      packed_[2 * k] = std::cos(phase) * N[k];
      packed_[2 * k + 1] = -std::sin(phase) * N[k];
    }
    rdft(static_cast<std::size_t>(nfft), -1, packed_.data(), fft_ip_.data(), fft_w_.data());
    const float scale = 2.0f / static_cast<float>(nfft);
    for (int i = 0; i < nfft; ++i) overlap_[i] += packed_[i] * window_[i] * scale;
    for (int i = 0; i < count; ++i) noise_frame_[i] = std::clamp(overlap_[i], -32768.0f, 32767.0f);
    // The shift is a whole configured frame even when count is shorter; the zeroed tail is where
    // the next block adds in.
    const auto hop = static_cast<std::ptrdiff_t>(configured_frame_length_);
    std::copy(overlap_.begin() + hop, overlap_.end(), overlap_.begin());
    std::fill(overlap_.end() - hop, overlap_.end(), 0.0f);
  }
}

void KstNonlinearProcessor::DumpControl(bool near_side) {
  bool& open = near_side ? near_dumps_open_ : far_dump_open_;
  DumpFile& file = near_side ? mic_loss_dump_ : speaker_loss_dump_;
  // Files are opened and closed here, on the processing calls, so a request from EnableDumps or
  // DisableDumps takes effect at the next frame of that side. A new prefix is not picked up while
  // a file is still open.
  if (dumps_requested_ && !open) {
    file.Open(dump_prefix_, near_side ? "kst_nlp_micloss" : "kst_nlp_spkrloss", dump_instance_, ".float32");
    open = true;
  } else if (!dumps_requested_ && open) {
    file.Close();
    open = false;
  }
}

void KstNonlinearProcessor::ProcessNearEnd(std::int16_t* low, std::int16_t* high, float loss_db, int previous,
                                           int current, int count) {
  DumpControl(true);
  count = std::min({count, frame_length, configured_frame_length_});
  if (low == nullptr || count < 1) return;
  const int p = StateIndex(previous), c = StateIndex(current);
  // A negative loss counts as 0, so the target never amplifies; 10 dB gives a factor of 0.1 on the
  // sample values.
  const float g = FastPow(10.0f, -std::max(loss_db, 0.0f) / 10.0f);
  const float m = FastPow(10.0f, kMixLevelDb[c] / 10.0f);
  GenerateComfortNoise(count);
  for (int i = 0; i < count; ++i) {
    microphone_gain = AsymmetricSmooth(g, mic_rising_[p][c], mic_falling_[p][c], microphone_gain);
    mix_value = AsymmetricSmooth(m, mix_coefficients_[c], mix_coefficients_[c], mix_value);
    // The noise weight grows as the gain drops: with gain 0.1 and mix value 1 it is 1.9, with gain
    // 1 just the mix value. The high band gets the same gain but no noise.
    low[i] = Saturate((1.0f - microphone_gain + mix_value) * noise_frame_[i] + low[i] * microphone_gain);
    if (high != nullptr) high[i] = Saturate(high[i] * microphone_gain);
  }
  mic_loss_dump_.Write(&microphone_gain, 1);
}

void KstNonlinearProcessor::ProcessFarEnd(std::int16_t* low, std::int16_t* high, float loss_db, int previous,
                                          int current, int count) {
  DumpControl(false);
  count = std::min(count, frame_length);
  if (low == nullptr || count < 1) return;
  const int p = StateIndex(previous), c = StateIndex(current);
  const float g = FastPow(10.0f, -std::max(loss_db, 0.0f) / 10.0f);
  for (int i = 0; i < count; ++i) {
    // Smoothing inside the loop carries the gain across frame borders, so a jump in loss becomes a
    // ramp instead of a click.
    speaker_gain = AsymmetricSmooth(g, speaker_rising_[p][c], speaker_falling_[p][c], speaker_gain);
    low[i] = Saturate(low[i] * speaker_gain);
    if (high != nullptr) high[i] = Saturate(high[i] * speaker_gain);
  }
}

void KstNonlinearProcessor::EnableDumps(const std::string& prefix, unsigned instance) {
  dump_prefix_ = prefix;
  dump_instance_ = instance;
  dumps_requested_ = true;
}

void KstNonlinearProcessor::DisableDumps() { dumps_requested_ = false; }
