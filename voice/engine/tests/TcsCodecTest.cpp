/*
 * Checks the TCS frame encoder and decoder against each other, against fixed headers, error codes
 * and norms, and against the bit budget of a 20 ms frame. Tests on spectral coefficients go
 * through EncodeCoefficients and EncodeDecode, which keep no state, so a frame there depends on
 * nothing before it. Tests on the talker's samples keep an Encoder, which must be fed consecutive
 * frames in order. Hand-written and damaged frames go to Decode alone. A failed encode leaves the
 * decoder uncalled, so the encoder's result has to be looked at before the decoder's.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/engine/bit_reader.h"
#include "voice/engine/plc.h"
#include "voice/engine/scratch.h"
#include "voice/engine/tcs_tables.h"
#include "voice/engine/tcsd.h"
#include "voice/engine/tcse.h"
#include "voice/engine/translator.h"

namespace {

// Owns one encoder for a test's scope. The default member values are set before the constructor's
// body runs, so tcse_new finds a null state and its return value is not overwritten. A refused
// configuration throws nothing; it only shows in the result.
struct Encoder {
  explicit Encoder(tcse_config config) { result = tcse_new(&state, &config); }
  ~Encoder() { tcse_free(&state); }
  tcse* state = nullptr;
  int result = 0;
};

struct Coded {
  int result = 0;
  std::vector<uint8_t> bytes;
  // Bytes of the core frame and of its extension; the tests here read only the first.
  uint32_t sizes[2] = {0, 0};
};

// Encodes one frame of rate / 50 coefficients. The buffer is sized for the top bitrate, and its
// 0xEE fill keeps a byte the encoder did not write from passing for a zero it did write. An error
// is handed back, not asserted, since some tests expect one.
Coded EncodeCoefficients(uint32_t rate, uint32_t layer_format, const float* coefficients, uint32_t bitrate) {
  const tcse_core_config config{rate, 1, 0, layer_format};
  Coded c;
  c.bytes.assign(tcse_max_bytes(48000), 0xEE);
  c.result = tcse_process_mono(nullptr, &config, coefficients, bitrate, c.sizes, c.bytes.data());
  return c;
}

// Decodes one frame that has no extension. Without a seed the decoder draws no noise, so bands at
// level 0 come out as exact zeros and can be compared with equality.
int Decode(uint32_t rate, uint32_t form, const uint8_t* bytes, uint32_t size, float* out, tcsd_frame_info* info,
           uint32_t* seed = nullptr) {
  const tcsd_core_config config{rate, 1, 0, form};
  const uint32_t sizes[2] = {size, 0};
  float* outputs[1] = {out};
  return tcsd_decode_frame(&config, nullptr, outputs, seed, sizes, bytes, 1.0f, info);
}

struct RoundTrip {
  Coded coded;
  // Stays 0 when the encoder failed and the decoder was not run, so it means success only together
  // with a zero coded.result.
  int decoded = 0;
  std::vector<float> out;
  tcsd_frame_info info{};
};

RoundTrip EncodeDecode(uint32_t rate, uint32_t form, const std::vector<float>& coefficients, uint32_t bitrate) {
  RoundTrip r;
  r.coded = EncodeCoefficients(rate, form, coefficients.data(), bitrate);
  r.out.assign(rate / 50, 0.0f);
  if (r.coded.result == 0) r.decoded = Decode(rate, form, r.coded.bytes.data(), r.coded.sizes[0], r.out.data(), &r.info);
  return r;
}

// A fixed spectrum whose envelope fades slowly, from 0.05 at the bottom to 0.05 / 7.39 = 0.0068 at
// coefficient 639, so the upper bands still hold something to code.
std::vector<float> ToneCoefficients(uint32_t frame) {
  std::vector<float> c(frame);
  for (uint32_t k = 0; k < frame; ++k) c[k] = 0.05f * std::sin(0.37f * k) / (1.0f + 0.01f * k);
  return c;
}

TEST(TcsEncoder, CreateAndCoreErrors) {
  struct Case {
    tcse_config config;
    int result;
  };
  // Layer format 1 passes in the first row but is refused in the last, where the third value is 1:
  // the combination is what gives -4.
  const Case cases[] = {{{32000, 1, 0, 1}, 0}, {{16000, 0, 0, 0}, 0}, {{44100, 1, 0, 1}, -3},
                        {{32000, 1, 5, 1}, -6}, {{32000, 1, 0, 2}, -4}, {{32000, 1, 1, 1}, -4}};
  for (const Case& c : cases) {
    Encoder e(c.config);
    EXPECT_EQ(e.result, c.result) << c.config.sample_rate << " " << c.config.mode << " " << c.config.layer_format;
  }
  const std::vector<float> coefficients = ToneCoefficients(640);
  EXPECT_EQ(EncodeCoefficients(32000, 1, coefficients.data(), 10000).result, -3);
  EXPECT_EQ(EncodeCoefficients(32000, 0, coefficients.data(), 24000).result, -4);
  // 24000 bit/s over 50 frames a second is 480 bits, or 60 bytes. Just past the top bitrate the
  // answer is 0, so a caller has to test for that before sizing a buffer.
  EXPECT_EQ(tcse_max_bytes(24000), 60u);
  EXPECT_EQ(tcse_max_bytes(48001), 0u);
}

TEST(TcsEncoder, LayoutsAndHeaders) {
  struct Case {
    uint32_t rate, form, bitrate;
    uint32_t n_norm, n_coded;
    uint32_t header;  // the first byte
    uint32_t header_bits;
  };
  // In the rows with an 8-bit header, the top four bits are n_coded less 12 and the low three are
  // n_norm less n_coded. 0x65 is 0110 0101: 6 + 12 = 18 coded bands and 18 + 5 = 23 norms.
  const Case cases[] = {
      {32000, 1, 24000, 23, 18, 0x65, 8},  // 0110 0101
      {32000, 1, 6400, 18, 12, 0x06, 8},
      {32000, 1, 48000, 26, 19, 0x77, 8},
      {16000, 0, 6400, 18, 12, 7, 3},
      {16000, 1, 24000, 19, 19, 0x70, 8},
      {8000, 0, 16000, 13, 13, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.bitrate);
    const RoundTrip r = EncodeDecode(c.rate, c.form, ToneCoefficients(c.rate / 50), c.bitrate);
    ASSERT_EQ(r.coded.result, 0);
    ASSERT_EQ(r.decoded, 0);
    EXPECT_LE(r.coded.sizes[0] * 8, c.bitrate / 50);
    // A 3-bit header shares its byte with the start of the first norm; shifting by 8 - 3 = 5 drops
    // those bits.
    EXPECT_EQ(r.coded.bytes[0] >> (8 - c.header_bits), c.header);
    const tcsd_frame_info& info = r.info;
    EXPECT_EQ(info.n_norm, c.n_norm);
    EXPECT_EQ(info.n_coded, c.n_coded);
    EXPECT_LE(info.bits_read, c.bitrate / 50);
  }
}

TEST(TcsEncoder, SilentFrameNormsAndFields) {
  const RoundTrip r = EncodeDecode(32000, 1, std::vector<float>(640, 0.0f), 24000);
  ASSERT_EQ(r.coded.result, 0);
  ASSERT_EQ(r.decoded, 0);
  const tcsd_frame_info& info = r.info;
  ASSERT_EQ(info.n_norm, 23u);
  // The first norm cannot go below -28, and each later one may drop by at most 16 from its
  // neighbour: -28, -44, -60, then -76, which stops at the floor of -64.
  EXPECT_EQ(info.norm[0], -28);
  EXPECT_EQ(info.norm[1], -44);
  EXPECT_EQ(info.norm[2], -60);
  for (uint32_t b = 3; b < 23; ++b) EXPECT_EQ(info.norm[b], -64) << b;
  // Header, norms, offset and count are all there; the decoder read to their end.
  EXPECT_GE(info.bits_read, 8u + 5 + 10);
  for (float v : r.out) EXPECT_EQ(v, 0.0f);
}

TEST(TcsEncoder, NonFiniteInputStaysInsideTheBudget) {
  std::vector<float> frame = ToneCoefficients(640);
  // The bad values are spread over the spectrum. At 6400 bit/s the 18 norms end at coefficient
  // 287, so the one at 300 lies outside the bands sent, while at the higher bitrates more bands
  // are described.
  frame[3] = std::nanf("");
  frame[40] = INFINITY;
  frame[300] = -INFINITY;
  for (uint32_t bitrate : {6400u, 24000u, 48000u}) {
    const RoundTrip r = EncodeDecode(32000, 1, frame, bitrate);
    ASSERT_EQ(r.coded.result, 0) << bitrate;
    EXPECT_LE(r.coded.sizes[0] * 8, bitrate / 50);
    ASSERT_EQ(r.decoded, 0) << bitrate;
    for (float v : r.out) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(TcsCodec, ScratchArenaGivesTheSameFramesAndIsEmptyAfterwards) {
  const std::vector<float> pcm = voicetables::TestTalker(32000, 0.2);
  // Two encoders, because encoding samples carries state: each sees every frame once and in the
  // same order, so any difference in the bytes comes from where the working memory was taken.
  Encoder with({32000, 0, 0, 1}), without({32000, 0, 0, 1});
  plc* concealer = nullptr;
  const plc_config pc{32000, 0, 0, 1, 1, 0};
  ASSERT_EQ(cdsp_plc_create(&concealer, &pc), 0);
  cdsp_scratch* arena = nullptr;
  const uint32_t size = 32768;
  ASSERT_EQ(cdsp_scratch_create(&arena, &size), 0);
  std::vector<uint8_t> a(tcse_max_bytes(24000)), b(a.size());
  std::vector<float> out(640);
  float* outputs[1] = {out.data()};
  for (size_t at = 0; at + 640 <= pcm.size(); at += 640) {
    uint32_t sa[2] = {0, 0}, sb[2] = {0, 0};
    ASSERT_EQ(tcse_encode_pcm(arena, with.state, pcm.data() + at, 24000, sa, a.data()), 0);
    ASSERT_EQ(tcse_encode_pcm(nullptr, without.state, pcm.data() + at, 24000, sb, b.data()), 0);
    // Whole buffers are compared, not just the coded part. Both start zeroed, so a stray write
    // past the frame's size on one side also shows.
    ASSERT_EQ(a, b);
    // An empty arena after each call shows that the call gave back all it took; a small leak per
    // frame would otherwise go unseen until the arena ran out.
    EXPECT_EQ(arena->top, arena->base);
    ASSERT_EQ(cdsp_plc_process(concealer, arena, sa[0], a.data(), outputs, 1.0f, nullptr), 0);
    EXPECT_EQ(arena->top, arena->base);
  }
  // An arena too small for the encoder's work fails the frame and still pops its mark.
  cdsp_scratch* tiny = nullptr;
  const uint32_t tiny_size = 256;
  ASSERT_EQ(cdsp_scratch_create(&tiny, &tiny_size), 0);
  uint32_t sizes[2] = {0, 0};
  EXPECT_EQ(tcse_encode_pcm(tiny, with.state, pcm.data(), 24000, sizes, a.data()), -5);
  EXPECT_EQ(tiny->top, tiny->base);
  cdsp_scratch_destroy(&tiny);
  cdsp_scratch_destroy(&arena);
  cdsp_plc_destroy(&concealer);
}

TEST(TcsEncoder, NormLimiting) {
  // Traced: the first norm becomes -28. Backward, band 3 rises to 10 - 15 = -5, band 2 to -5 - 15
  // = -20, band 1 stays at 40, and the first rises to 40 - 25 = 15 and is capped at 3. Forward,
  // band 1 falls to 3 + 15 = 18, band 2 rises to 18 - 16 = 2, and -5 and 10 already fit.
  int32_t norms[5] = {-64, 40, -64, -64, 10};
  tcse_limit_norms(norms, 5, 15, -16);
  // Raised to -28; walking back, each band is lifted to 15 below its successor (the first to
  // 25), then capped at 3; walking forward, each is kept within -16..15 of the previous one.
  const int32_t expected[5] = {3, 18, 2, -5, 10};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(norms[i], expected[i]) << i;
}

// Encodes the talker at one rate and bitrate through the encoder's own translator and back.
double SegmentalSnr(uint32_t rate, uint32_t bitrate, const std::vector<float>& pcm, uint32_t* worst_bits) {
  const uint32_t frame = rate / 50;
  Encoder e({rate, 0, 0, rate == 32000 ? 1u : 0u});
  pspace_translator* synth = nullptr;
  const pspace_translator_config tc{3, frame, frame};
  pspace_translator_new(&synth, &tc);
  std::vector<uint8_t> bytes(tcse_max_bytes(48000));
  std::vector<float> coefficients(frame), spectrum(2 * frame), out(frame);
  double snr_sum = 0;
  int frames = 0;
  *worst_bits = 0;
  for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
    uint32_t sizes[2] = {0, 0};
    // Failures come back as values far below every floor, so the caller's comparison fails on
    // them: -100 for the encoder, -200 for the decoder.
    if (tcse_encode_pcm(nullptr, e.state, pcm.data() + at, bitrate, sizes, bytes.data()) != 0) return -100;
    *worst_bits = std::max(*worst_bits, sizes[0] * 8);
    if (Decode(rate, rate == 32000 ? 1 : 0, bytes.data(), sizes[0], coefficients.data(), nullptr) != 0) return -200;
    for (uint32_t k = 0; k < frame; ++k) {
      spectrum[2 * k] = coefficients[k];
      spectrum[2 * k + 1] = 0;
    }
    pspace_translator_process(synth, spectrum.data(), out.data());
    // The output lags the input by one frame, so the first output has no input to be compared
    // with. This skip, like the one for quiet frames, comes after the synthesis, which has to take
    // every frame to keep its state in step.
    if (at == 0) continue;
    double signal = 0, error = 0;
    for (uint32_t i = 0; i < frame; ++i) {
      const double x = pcm[at - frame + i];
      signal += x * x;
      error += (x - out[i]) * (x - out[i]);
    }
    if (signal < 1e-4 * frame) continue;  // quiet frames (below -40 dB) do not count
    // The mean is taken over dB values, so a soft frame weighs as much as a loud one. The lower
    // bound on the error keeps an exact frame from dividing by zero.
    snr_sum += 10 * std::log10(signal / std::max(error, 1e-20));
    ++frames;
  }
  pspace_translator_free(&synth);
  return frames ? snr_sum / frames : 0;
}

TEST(TcsCodec, SegmentalSnrRisesWithTheBitrate) {
  // Measured once with the frozen books on 10 s of the test talker at 32000 Hz (dB). Above
  // 11200 bit/s every coded band reaches the finest level, whose step bounds the SNR.
  const double floors[kTcsBitrates] = {15.77, 19.52, 20.38, 20.56, 20.59, 20.60, 20.60, 20.60,
                                       20.61, 20.61, 20.61, 20.61, 20.61, 20.61, 20.61};
  const std::vector<float> pcm = voicetables::TestTalker(32000, 10.0);
  double previous = -1e9;
  for (uint32_t i = 0; i < kTcsBitrates; ++i) {
    // The table counts bits per frame; 128 bits 50 times a second are 6400 bit/s. The floors above
    // follow the table's order.
    const uint32_t bitrate = kTcsFrameBits[i] * 50;
    uint32_t worst = 0;
    const double snr = SegmentalSnr(32000, bitrate, pcm, &worst);
    EXPECT_GE(snr, floors[i] - 0.05) << bitrate;
    // Neighbouring bitrates may tie or dip slightly, so a loss of up to 0.5 dB is let through; the
    // starting value of -1e9 lets the first one pass.
    EXPECT_GE(snr, previous - 0.5) << bitrate;
    EXPECT_LE(worst, kTcsFrameBits[i]);
    previous = snr;
  }
}

TEST(TcsCodec, BudgetHoldsForOneMinuteAtEveryRateAndBitrate) {
  for (uint32_t rate : {8000u, 16000u, 32000u}) {
    const std::vector<float> pcm = voicetables::TestTalker(rate, 60.0);
    const uint32_t frame = rate / 50;
    for (uint32_t i = 0; i < kTcsBitrates; ++i) {
      // A new encoder for each bitrate, so that no state from the last run reaches this one. One
      // minute is 3000 frames, and only the largest is compared with the budget, which gives one
      // message per run.
      Encoder e({rate, 0, 0, rate == 32000 ? 1u : 0u});
      std::vector<uint8_t> bytes(tcse_max_bytes(48000));
      uint32_t worst = 0;
      for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
        uint32_t sizes[2] = {0, 0};
        ASSERT_EQ(tcse_encode_pcm(nullptr, e.state, pcm.data() + at, kTcsFrameBits[i] * 50, sizes, bytes.data()), 0);
        worst = std::max(worst, sizes[0] * 8);
      }
      EXPECT_LE(worst, kTcsFrameBits[i]) << rate << " " << kTcsFrameBits[i];
    }
  }
}

TEST(TcsDecoder, ExtendsUncodedBandsFromLowerCoefficients) {
  // 16 kHz at 6400 bit/s: layout 7, 18 norms, 12 coded bands; bands 12-17 (coefficients
  // 144-287) are rebuilt from coefficient 24 on, shaped by the 0.9 tilt.
  const RoundTrip r = EncodeDecode(16000, 0, ToneCoefficients(320), 6400);
  ASSERT_EQ(r.decoded, 0);
  const std::vector<float>& out = r.out;
  const tcsd_frame_info& info = r.info;
  ASSERT_EQ(info.n_norm, 18u);
  ASSERT_EQ(info.n_coded, 12u);
  // Finds the band with start <= k < next start. It has no upper bound of its own, so k must lie
  // below the table's last start.
  auto band_of = [](uint32_t k) {
    uint32_t b = 0;
    while (kTcsBandStart[b + 1] <= k) ++b;
    return b;
  };
  // Undoes the decoder's scaling: a norm counts half powers of two, so two steps double the
  // amplitude, and the frame length adds 1 / sqrt(320).
  auto normalised = [&](uint32_t k) { return out[k] * std::sqrt(320.0) / std::exp2(info.norm[band_of(k)] / 2.0); };
  double energy = 0;
  for (uint32_t k = 144; k < 288; ++k) {
    // The shape falls from 1 at coefficient 144 to about 0.415 at 287. From 264 on, the source
    // index 24 + k - 144 reaches 144, itself a rebuilt coefficient, so the tilt is applied twice
    // there.
    const double shape = 0.1 + (1 - (k - 144) * 0.004545) * 0.9;
    EXPECT_NEAR(normalised(k), normalised(24 + k - 144) * std::sqrt(0.91) * shape, 1e-4) << k;
    energy += out[k] * out[k];
  }
  // Without this, an extension of nothing but zeros would satisfy the comparison above.
  EXPECT_GT(energy, 0);
  for (uint32_t k = 288; k < 320; ++k) EXPECT_EQ(out[k], 0.0f);
}

TEST(TcsDecoder, RefusesMalformedFrames) {
  std::vector<float> out(640);
  tcsd_frame_info info{};
  // Header form 1 with N_coded 20 and N_norm 22: no encoder writes that pair.
  const uint8_t bad_pair[8] = {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Decode(32000, 1, bad_pair, sizeof(bad_pair), out.data(), &info), -5);
  // A valid header cut short inside the norms.
  const std::vector<float> coefficients = ToneCoefficients(640);
  const Coded coded = EncodeCoefficients(32000, 1, coefficients.data(), 24000);
  ASSERT_EQ(coded.result, 0);
  // Three bytes leave 16 bits after the header for 23 norms, and no norm code is shorter than one
  // bit.
  EXPECT_EQ(Decode(32000, 1, coded.bytes.data(), 3, out.data(), &info), -5);
  EXPECT_EQ(Decode(32000, 1, coded.bytes.data(), 0, out.data(), &info), -5);
  // Rates and forms.
  EXPECT_EQ(Decode(32000, 0, coded.bytes.data(), coded.sizes[0], out.data(), &info), -3);
  EXPECT_EQ(Decode(44100, 1, coded.bytes.data(), coded.sizes[0], out.data(), &info), -3);
  EXPECT_EQ(Decode(32000, 3, coded.bytes.data(), coded.sizes[0], out.data(), &info), -4);
  // The converter's entry bounds both parts below 121 bytes and takes a sound field only in
  // header form 2.
  float* outputs[1] = {out.data()};
  const tcsd_core_config mono{32000, 1, 0, 1}, field{32000, 1, 1, 1};
  const uint32_t good[2] = {coded.sizes[0], 0}, long_core[2] = {121, 0}, long_extension[2] = {coded.sizes[0], 121};
  // The oversized claims stay inside the buffer: a core of at most 60 bytes and an extension of
  // 121 make 181, below 200. The refusal thus comes from the size check and not from running out
  // of bytes.
  std::vector<uint8_t> padded(coded.bytes);
  padded.resize(200, 0);
  EXPECT_EQ(tcsd_timed_decode(&mono, nullptr, outputs, nullptr, long_core, padded.data(), 1.0f, 0), -5);
  EXPECT_EQ(tcsd_timed_decode(&mono, nullptr, outputs, nullptr, long_extension, padded.data(), 1.0f, 0), -5);
  EXPECT_EQ(tcsd_timed_decode(&field, nullptr, outputs, nullptr, good, padded.data(), 1.0f, 0), -8);
  uint32_t seed = 1;
  // The same frame is accepted with lawful sizes, so the refusals above were not due to its
  // contents.
  EXPECT_EQ(tcsd_timed_decode(&mono, nullptr, outputs, &seed, good, padded.data(), 1.0f, 1), 0);
}

TEST(TcsDecoder, IntraSymbolSixteenKeepsTheNormAndLevelZeroIsSilentWithoutSeed) {
  // 8 kHz, header form 0: layout code, first norm -28, twelve intra "no change" codes, offset
  // -21 (every band at level 0), no fine steps.
  uint8_t bytes[8] = {};
  cdsp_bit_writer w;
  cdsp_bit_writer_init(&w, sizeof(bytes), bytes);
  ASSERT_EQ(cdsp_bit_writer_write(&w, 2, 3), 0);
  ASSERT_EQ(cdsp_bit_writer_write(&w, 0, 5), 0);
  const tcs_prefix_code& intra = tcs_norm_intra();
  // Symbol 16 has the two-bit code 11, so the frame takes 3 + 5 + 12 * 2 + 5 + 5 = 42 of its 64
  // bits, and the rest stay zero.
  for (int b = 1; b < 13; ++b) ASSERT_EQ(cdsp_bit_writer_write(&w, intra.codes[16], intra.lengths[16]), 0);
  ASSERT_EQ(cdsp_bit_writer_write(&w, 0, 5), 0);
  ASSERT_EQ(cdsp_bit_writer_write(&w, 0, 5), 0);
  // Filled with ones, so the silence checked below must have been written by the decoder.
  std::vector<float> out(160, 1.0f);
  tcsd_frame_info info{};
  ASSERT_EQ(Decode(8000, 0, bytes, sizeof(bytes), out.data(), &info), 0);
  for (uint32_t b = 0; b < 13; ++b) {
    EXPECT_EQ(info.norm[b], -28) << b;
    EXPECT_EQ(info.level[b], 0) << b;
  }
  for (float v : out) EXPECT_EQ(v, 0.0f);
  // With a seed word the same frame is noise at 0.6.
  uint32_t seed = 1;
  ASSERT_EQ(Decode(8000, 0, bytes, sizeof(bytes), out.data(), &info, &seed), 0);
  EXPECT_NE(seed, 1u);
  EXPECT_NE(out[0], 0.0f);
}

}  // namespace
