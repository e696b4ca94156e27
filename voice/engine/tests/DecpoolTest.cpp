/*
 * Drives received audio frames through the decoder pool, the frame mixer and a lane's set of
 * decoders, and checks the samples that come out. Small owners (Record, Pool, Lane) create the
 * engine objects and free them at scope end. Most cases feed one stage by hand; the last runs a
 * synthetic talker through packing, jitter buffer, payload reader and decoder set and scores the
 * result. In the decoder-set cases each block follows one order: take a decoder by find or next,
 * decode into its planes, then sweep.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/decpool.h"
#include "voice/engine/jbuf.h"
#include "voice/engine/netout.h"
#include "voice/engine/output_decoder.h"
#include "voice/engine/payload.h"
#include "voice/engine/sf_kernels.h"
#include "voice/engine/tests/ConverterFixture.h"

namespace {

// Owns one 32 kHz, 20 ms frame record. Creation is checked with EXPECT because GoogleTest's fatal
// assertions cannot be used in a constructor.
struct Record {
  explicit Record(uint32_t kind, uint32_t embed = 1) {
    const pspace_config config{kind, 32000, 20, 5, 48000, 48000, embed};
    EXPECT_EQ(pspace_create(&r, &config), 0);
  }
  ~Record() { pspace_destroy(&r); }
  pspace* r = nullptr;
};

struct Pool {
  explicit Pool(decpool_config config) { EXPECT_EQ(decpool_new(&p, &config), 0); }
  ~Pool() { decpool_delete(&p); }
  decpool* p = nullptr;
};

// One voiced frame, then ten frames of activity 1 that ask for a fade. The gain holds at 1 for
// five of them and then follows 0.5 * (1 + cos(7.5 degrees * k)): k = 4 gives 0.5 * (1 + 0.8660) =
// 0.9330.
TEST(Decpool, FadeFollowsTheFramesAfterVoice) {
  Pool pool({1, 32000, 20, PSPACE_KIND_CODED});
  Record frame(PSPACE_KIND_CODED);
  frame.r->activity = 2;
  EXPECT_FLOAT_EQ(decpool_frame_info(pool.p, frame.r), 1.0f);
  frame.r->activity = 1;
  frame.r->fade_request = 1;
  const float expected[] = {1, 1, 1, 1, 1, 0.9957f, 0.9830f, 0.9619f, 0.9330f, 0.8967f};
  for (float gain : expected) EXPECT_NEAR(decpool_frame_info(pool.p, frame.r), gain, 5e-5);
  // The ten frames after the voiced one are counted on the record; the voiced frame itself is not.
  EXPECT_EQ(frame.r->activity_count, 10u);
  // A missing frame gets full gain, even in the middle of the fade.
  EXPECT_FLOAT_EQ(decpool_frame_info(pool.p, nullptr), 1.0f);
  const decpool_config ilbc{1, 32000, 20, 128};
  size_t size = 0;
  // With no pool and a size pointer the call already checks the kind, so an unsupported one is
  // refused at this step.
  EXPECT_EQ(decpool_create(nullptr, &size, &ilbc), -3);  // no iLBC decoder
  const decpool_config unknown{1, 32000, 20, 3};
  EXPECT_EQ(decpool_create(nullptr, &size, &unknown), -3);
}

// A sound-field frame through a translating pool: each of the four planes holds the same
// spectrum, so each synthesises the same samples (slots 1-3 also serve the transform group).
TEST(Decpool, TranslatingPoolSynthesisesEachFieldPlaneOnce) {
  // The spectrum changes with every block, so history carried wrongly from one block to the next
  // would show as a difference between planes. The comparison can be exact because each plane does
  // the same arithmetic on the same input.
  Pool pool({3, 32000, 20, PSPACE_KIND_TRANSFORM});
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> out(kDecpoolPlanes, std::vector<float>(640));
  float* planes[kDecpoolPlanes];
  for (uint32_t i = 0; i < kDecpoolPlanes; ++i) planes[i] = out[i].data();
  std::vector<float> spectrum(640);
  for (int block = 0; block < 4; ++block) {
    Record frame(PSPACE_KIND_TRANSFORM);
    for (float& v : spectrum) v = noise(random);
    for (uint32_t format : {PSPACE_MONO, PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3})
      ASSERT_GT(pspace_attach_buffer(frame.r, spectrum.data(), 2560, format, PSPACE_KIND_TRANSFORM), 0);
    ASSERT_EQ(decpool_decode(nullptr, pool.p, frame.r, planes, nullptr, nullptr), 0);
    for (uint32_t plane = 1; plane <= 3; ++plane)
      for (size_t i = 0; i < 640; ++i) ASSERT_EQ(out[plane][i], out[0][i]) << "block " << block << " plane " << plane;
  }
}

// A frame of another duration is concealed as a loss: the output equals that of a lost frame.
TEST(Decpool, FrameOfAnotherDurationIsConcealed) {
  const std::vector<float> talker = voicetables::TestTalker(32000, 0.2);
  Pool a({1, 32000, 20, PSPACE_KIND_PCM});
  Pool b({1, 32000, 20, PSPACE_KIND_PCM});
  Record frame(PSPACE_KIND_PCM);
  pspace_attach_buffer(frame.r, talker.data(), 2560, PSPACE_MONO, PSPACE_KIND_PCM);
  // The pool works in 20 ms blocks, so a 10 ms label makes the frame unusable, although its buffer
  // holds a full 640 samples.
  frame.r->frame_ms = 10;
  frame.r->fade_request = 1;
  // The two outputs start with different values, so the comparison of all five planes also proves
  // that the decoder writes every sample: one left alone would read 1 in x and 2 in y.
  std::vector<float> x(640 * 5, 1.0f), y(640 * 5, 2.0f);
  float* xp[5] = {&x[0], &x[640], &x[1280], &x[1920], &x[2560]};
  float* yp[5] = {&y[0], &y[640], &y[1280], &y[1920], &y[2560]};
  float angle = 0, gain = 0;
  EXPECT_EQ(decpool_decode(nullptr, a.p, frame.r, xp, &angle, &gain), 0);
  EXPECT_EQ(decpool_decode(nullptr, b.p, nullptr, yp, &angle, &gain), 0);
  EXPECT_EQ(x, y);
  // The variable starts at 0, so the 1.0 was written by a call: a concealed block does not fade
  // here, even though the first frame asked for it.
  EXPECT_EQ(gain, 1.0f);
}

// Standard payloads from the outgoing stage reach the pool through the payload reader and play
// back at the engine rate: a 1 kHz tone stays a 1 kHz tone.
TEST(Decpool, StandardPayloadsThroughReaderAndPool) {
  // Each codec gets its own stage, reader and pool, so no filter or sequence state passes from one
  // codec to the next. The pool is built for the block kind that the codec table gives, the same
  // kind the reader must put on each unpacked frame.
  for (int codec : {5, 6, 7, 17}) {
    SCOPED_TRACE(codec);
    netout* stage = nullptr;
    const netout_config oc{codec, 0, 64000, 0, 0, 32000, 20, 1, PSPACE_KIND_PCM, 0, 0, 0, nullptr, nullptr};
    ASSERT_EQ(netout_new(&oc, &stage), 0);
    payload_reader* reader = nullptr;
    const payload_reader_config rc{codec, 1, 20};
    ASSERT_EQ(payload_reader_new(&rc, &reader), 0);
    Pool pool({1, 32000, 20, cdsp_codec_block_kind(codec)});
    Record pcm(PSPACE_KIND_PCM);
    Record received(PSPACE_KIND_CODED, 0);
    std::vector<float> tone(640), out(5 * 640);
    double at_tone = 0, total = 0;
    for (uint32_t block = 0; block < 20; ++block) {
      // The phase runs on across blocks; restarting it in each block would be harmless only
      // because a block holds a whole number of periods.
      for (uint32_t i = 0; i < 640; ++i) tone[i] = float(0.3 * std::sin(2 * M_PI * 1000.0 * (block * 640 + i) / 32000.0));
      pspace_attach_buffer(pcm.r, tone.data(), 2560, PSPACE_MONO, PSPACE_KIND_PCM);
      pcm.r->activity = 2;
      // At 64000 bit/s a 20 ms payload is 160 bytes, so 200 leaves room for a header.
      std::vector<uint8_t> packet(200);
      netout_begin_packet(stage, packet.data(), 200, 0);
      ASSERT_EQ(netout_pack(stage, nullptr, pcm.r, nullptr), 0);
      // The update call returns the packet's length, and its clock advances 20000 microseconds per
      // block. Shrinking the vector leaves the bytes where the stage wrote them.
      packet.resize(size_t(netout_update(stage, block * 20000)));
      payload_reader_load(reader, packet.data(), uint32_t(packet.size()));
      uint32_t word = 0;
      ASSERT_EQ(payload_reader_unpack(reader, received.r, &word), 0);
      EXPECT_EQ(received.r->kind, cdsp_codec_block_kind(codec));
      float* planes[5] = {&out[0], &out[640], &out[1280], &out[1920], &out[2560]};
      ASSERT_EQ(decpool_decode(nullptr, pool.p, received.r, planes, nullptr, nullptr), 0);
      // The first five blocks, 100 ms, stay out of the sums so that the start of the stream does
      // not weigh on the result. That leaves the 15 blocks the level check divides by.
      if (block < 5) continue;
      // Correlation with the 1 kHz pair over the block.
      double c = 0, q = 0, e = 0;
      // 640 samples at 32 kHz hold exactly 20 periods of 1 kHz, so cosine and sine are orthogonal
      // over the block and the unknown delay of the codec does not matter. For a pure tone of
      // amplitude A, c² + q² = (320A)², and twice that over 640 is 320A², which equals e; the
      // ratio is then 1.
      for (uint32_t i = 0; i < 640; ++i) {
        const double w = 2 * M_PI * 1000.0 * i / 32000.0;
        c += out[i] * std::cos(w);
        q += out[i] * std::sin(w);
        e += double(out[i]) * out[i];
      }
      at_tone += 2.0 * (c * c + q * q) / 640.0;
      total += e;
    }
    EXPECT_GT(at_tone / total, 0.9);
    // A sine of amplitude 0.3 has a mean power of 0.045, so the floor is 0.0225 per sample.
    EXPECT_GT(total / (15 * 640), 0.3 * 0.3 / 2 * 0.5);  // the level is kept (within 3 dB)
    payload_reader_free(&reader);
    netout_free(&stage);
  }
}

// One input of the mixer: a transform frame whose mono plane is 0.25 throughout, so a sum of two
// reads 0.5. The level is set only when with_level is true, and the extension only when its type
// is not 0. The info word tells the sources apart in the result.
struct Source {
  Source(float level_db, bool with_level, uint8_t ext_type, uint32_t info) : rec(PSPACE_KIND_TRANSFORM) {
    plane.assign(640, 0.25f);
    pspace_attach_buffer(rec.r, plane.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
    rec.r->activity = 2;
    if (with_level) pspace_set_level(rec.r, level_db_to_q15(level_db));
    if (ext_type) {
      const uint8_t data[2] = {ext_type, 9};
      pspace_set_ext(rec.r, ext_type, data, 2);
    }
    rec.r->info_valid = 1;
    rec.r->info_a = info;
    rec.r->mode_word = 7;
  }
  // Declared before the record, so the record is destroyed first, while the floats it was given
  // still exist.
  std::vector<float> plane;
  Record rec;
};

// One mix and one output record serve all three blocks, so each begin must also clear what the
// block before it left behind.
TEST(Decpool, MixKeepsTheLoudestAndTheHighestExtension) {
  Record out(PSPACE_KIND_TRANSFORM);
  decpool_mix mix;
  {  // extensions 3 and 5: the type 5 one is written, as 5 | 1
    Source quiet(-30, true, 5, 1), loud(-10, true, 3, 2);
    decpool_mix_begin(&mix, out.r, 1);
    decpool_mix_add(&mix, &loud.rec.r[0]);
    // The source with the higher extension type is the quieter one and comes second, so neither
    // loudness nor order can be what selects it.
    decpool_mix_add(&mix, &quiet.rec.r[0]);
    decpool_mix_finish(&mix);
    EXPECT_EQ(out.r->ext_type, 5);
    EXPECT_EQ(out.r->ext_length, 2u);
    EXPECT_EQ(out.r->info_a, 1u);  // every source carried an extension: the holder's words
    const auto* y = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_MONO, nullptr));
    EXPECT_FLOAT_EQ(y[100], 0.5f);
    // Levels add as powers: -10 dB and -30 dB give 0.1 + 0.001 = 0.101, or -9.96 dB.
    EXPECT_NEAR(level_q15_to_db(out.r->level_q15), 10 * std::log10(0.1 + 0.001), 0.05);
  }
  {  // a source without a level adds its plane but is never the loudest
    Source unlevelled(0, false, 0, 3), levelled(-40, true, 0, 4);
    decpool_mix_begin(&mix, out.r, 1);
    decpool_mix_add(&mix, unlevelled.rec.r);
    decpool_mix_add(&mix, levelled.rec.r);
    decpool_mix_finish(&mix);
    // Without extensions the info words come from the loudest source. The 0 dB passed for the
    // first source was never set on its record, so the one at -40 dB wins.
    EXPECT_EQ(out.r->info_a, 4u);
    // The first mix left an extension in this record, so this also shows that it was dropped.
    EXPECT_FALSE(pspace_has_tag(out.r, PSPACE_TAG_EXT));
    const auto* y = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_MONO, nullptr));
    EXPECT_FLOAT_EQ(y[0], 0.5f);
  }
  {  // one source's mode word passes through
    Source one(-20, true, 0, 5);
    one.rec.r->mode_word = 2;
    decpool_mix_begin(&mix, out.r, 1);
    // After begin the word is all ones, meaning that no source has given one yet.
    EXPECT_EQ(out.r->mode_word, uint32_t(-1));
    decpool_mix_add(&mix, one.rec.r);
    decpool_mix_finish(&mix);
    EXPECT_EQ(out.r->mode_word, 2u);
    EXPECT_EQ(out.r->frame_flag, 1u);
  }
}

// Transform frames: the louder one keeps its band matrix and the quieter one is turned into
// it on the band group (coefficients 6-479) before it is added, so the order of the adds
// changes nothing but rounding.
TEST(Decpool, TransformMixerTurnsTheQuieterFrame) {
  struct Frame {
    Frame(float level_db, const float* params, float value) : rec(PSPACE_KIND_TRANSFORM) {
      // Fills the 3x3 band matrix from three parameters; its nine floats are the 36 bytes attached
      // below.
      sf_matrix_from_params(record, params);
      for (uint32_t i = 0; i < 3; ++i) {
        // Each plane is constant, at 1, 2 and 3 times the value, so the expected sums can be
        // worked out by hand for each coefficient.
        planes[i].assign(640, value * float(i + 1));
        pspace_attach_buffer(rec.r, planes[i].data(), 2560, PSPACE_GROUP_1 << i, PSPACE_KIND_TRANSFORM);
      }
      pspace_attach_buffer(rec.r, record, 36, PSPACE_GROUP_PARAMS, PSPACE_KIND_TRANSFORM);
      rec.r->activity = 2;
      pspace_set_level(rec.r, level_db_to_q15(level_db));
    }
    float record[9];
    std::vector<float> planes[3];
    Record rec;
  };
  const float loud_params[3] = {0.3f, 1.0f, 0.2f}, quiet_params[3] = {0.6f, -2.0f, 1.1f};
  Frame loud(-10, loud_params, 0.5f), quiet(-30, quiet_params, 0.25f);
  // What the quiet frame adds, turned into the loud one's frame: loud · quietᵀ.
  float turn[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      turn[3 * r + c] = 0;
      // The column index c picks a row of the quiet matrix, which is what multiplying by its
      // transpose means.
      for (int k = 0; k < 3; ++k) turn[3 * r + c] += loud.record[3 * r + k] * quiet.record[3 * c + k];
    }
  std::vector<std::vector<float>> results;
  // In the second pass the quiet frame is already in the mix when the louder one arrives. The
  // result must still carry the loud matrix and the same planes.
  for (bool loud_first : {true, false}) {
    Record out(PSPACE_KIND_TRANSFORM);
    decpool_mix mix;
    decpool_mix_begin(&mix, out.r, 4);
    decpool_mix_add(&mix, loud_first ? loud.rec.r : quiet.rec.r);
    decpool_mix_add(&mix, loud_first ? quiet.rec.r : loud.rec.r);
    decpool_mix_finish(&mix);
    const auto* m = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_GROUP_PARAMS, nullptr));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], loud.record[i], 1e-6) << loud_first;
    // This is the level of the loudest frame, not the power sum: -9.96 dB would fall outside the
    // tolerance.
    EXPECT_NEAR(mix.transform_level_db, -10.0f, 0.01f);
    std::vector<float> y;
    for (uint32_t i = 0; i < 3; ++i) {
      const auto* p = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_GROUP_1 << i, nullptr));
      y.insert(y.end(), p, p + 640);
    }
    for (uint32_t r = 0; r < 3; ++r) {
      // Row r of the turn applied to the quiet planes (0.25, 0.5, 0.75), with 0.25 taken out.
      // Outside the band group the planes add without a turn, so channel 0 reads 0.5 + 0.25 = 0.75
      // there.
      const float turned = 0.25f * (turn[3 * r] + 2 * turn[3 * r + 1] + 3 * turn[3 * r + 2]);
      EXPECT_NEAR(y[r * 640 + 100], 0.5f * float(r + 1) + turned, 1e-5) << r;  // inside the band group
      EXPECT_NEAR(y[r * 640 + 2], 0.5f * float(r + 1) + 0.25f * float(r + 1), 1e-5) << r;  // below it
      EXPECT_NEAR(y[r * 640 + 600], 0.5f * float(r + 1) + 0.25f * float(r + 1), 1e-5) << r;  // above it
    }
    results.push_back(y);
  }
  for (size_t k = 0; k < results[0].size(); ++k) ASSERT_NEAR(results[0][k], results[1][k], 1e-5) << k;
}

// The single transform concealer: a coded three-channel frame plays on the three field planes
// as the converter's decoding of it sounds through the band translators (the two differ only
// in the noise fill); once the frames stop, the pool reports that it has finished.
TEST(Decpool, TransformConcealerPlaysACodedField) {
  Pool pool({4, 32000, 20, PSPACE_KIND_CODED});
  ASSERT_NE(pool.p, nullptr);
  Converter encoder(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED, 3, 24000, 48000);
  // This converter decodes the same coded frames to transform planes and serves as the reference
  // for the pool.
  Converter decoder(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 5, 24000, 48000);
  // One synthesis per field plane, kept for the whole run, because each carries its own overlap
  // from block to block as the pool's output does.
  pspace_translator* synthesis[3] = {};
  const pspace_translator_config tc{3, 640, 640};
  for (auto& t : synthesis) ASSERT_EQ(pspace_translator_new(&t, &tc), 0);
  std::vector<float> planes[3];
  for (uint32_t c = 0; c < 3; ++c) {
    planes[c].resize(640);
    for (uint32_t k = 0; k < 640; ++k)
      planes[c][k] = float(0.02 * (c + 1) * std::sin(0.3 * k + c) * std::exp(-double(k) / 200.0));
  }
  Record in(PSPACE_KIND_TRANSFORM), coded(PSPACE_KIND_CODED), back(PSPACE_KIND_TRANSFORM);
  const uint32_t field[3] = {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3};
  for (uint32_t c = 0; c < 3; ++c) pspace_attach_buffer(in.r, planes[c].data(), 2560, field[c], PSPACE_KIND_TRANSFORM);
  // The planes no concealer writes start as anything but numbers: they must read as silence.
  std::vector<float> out(5 * 640, std::numeric_limits<float>::quiet_NaN()), spectrum(1280), reference(640);
  float* outputs[5] = {&out[0], &out[640], &out[1280], &out[1920], &out[2560]};
  double signal = 0, error = 0;
  for (int block = 0; block < 3; ++block) {
    ASSERT_EQ(ovc3_codec_process(nullptr, encoder.c, in.r, coded.r, 4, 24000, 48000), 0);
    // Four groups mark a three-channel frame; without this check a mono result could reach the
    // comparison.
    ASSERT_EQ(pspace_groups(coded.r), 4u);
    coded.r->activity = 2;
    ASSERT_EQ(decpool_decode(nullptr, pool.p, coded.r, outputs, nullptr, nullptr), 0);
    // NaN is not equal to 0, so a plane the pool left unwritten fails here.
    for (const float* silent : {outputs[0], outputs[4]})
      ASSERT_TRUE(std::all_of(silent, silent + 640, [](float x) { return x == 0.0f; }));
    ASSERT_EQ(ovc3_codec_process(nullptr, decoder.c, coded.r, back.r, 2, 0, 0), 0);
    for (uint32_t c = 0; c < 3; ++c) {
      const auto* x = static_cast<const float*>(pspace_get_buffer(back.r, field[c], nullptr));
      ASSERT_NE(x, nullptr);
      std::fill(spectrum.begin(), spectrum.end(), 0.0f);
      // The translator takes 1280 values, with the 640 coefficients in the even places and zeros
      // in the odd ones.
      for (uint32_t k = 0; k < 640; ++k) spectrum[2 * k] = x[k];
      pspace_translator_process(synthesis[c], spectrum.data(), reference.data());
      for (uint32_t k = 0; k < 640; ++k) {
        signal += double(reference[k]) * reference[k];
        error += double(reference[k] - outputs[1 + c][k]) * (reference[k] - outputs[1 + c][k]);
      }
    }
  }
  ASSERT_GT(signal, 0.0);
  // Error a tenth of the signal power is allowed, since the noise fill of the two decoders
  // differs.
  EXPECT_GT(10 * std::log10(signal / error), 10.0);
  EXPECT_EQ(decpool_finished(pool.p), 0);
  int blocks = 0;
  // With no more frames the pool conceals for a while and then reports its end. The limit of 10
  // keeps the loop finite if it never does; the accepted range is 2 to 6 blocks.
  while (!decpool_finished(pool.p) && blocks < 10) {
    ASSERT_EQ(decpool_decode(nullptr, pool.p, nullptr, outputs, nullptr, nullptr), 0);
    ++blocks;
  }
  EXPECT_GE(blocks, 2);
  EXPECT_LE(blocks, 6);
  for (auto& t : synthesis) pspace_translator_free(&t);
}

// A lane's set of decoders, with time-sample frames (each decoder keeps playing while it gets
// frames and finishes on the first block without one).
struct Lane {
  Lane() {
    // The leading 0 makes the entries decoder pools, which is what Render casts them to; the
    // converter set passes 1 instead. The set has 32 entries, the number the first test fills.
    const decoder_set_config config{0, 32000, 32, 20, 24000, 48000, 8};
    EXPECT_EQ(output_decoder_create(&set, &config), 0);
    pspace_attach_buffer(frame.r, samples.data(), 2560, PSPACE_MONO, PSPACE_KIND_PCM);
  }
  ~Lane() { output_decoder_destroy(&set); }
  void Render(void* d, bool with_frame) {
    float* planes[5] = {out.data(), out.data() + 640, out.data() + 1280, out.data() + 1920, out.data() + 2560};
    decpool_decode(nullptr, static_cast<decpool*>(d), with_frame ? frame.r : nullptr, planes, nullptr, nullptr);
  }
  // Counts occupied entries; a released one is a null slot.
  uint32_t Live() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < set->entries; ++i) n += set->slots[i] ? 1 : 0;
    return n;
  }
  decoder_set* set = nullptr;
  std::vector<float> samples = std::vector<float>(640, 0.1f);
  std::vector<float> out = std::vector<float>(640 * 5);
  Record frame{PSPACE_KIND_PCM};
};

// Fills all 32 entries and shows that a further source is turned away until one of them is
// released.
TEST(OutputDecoder, SourcesWaitForAFreeEntry) {
  Lane lane;
  for (uint32_t source = 0; source < 32; ++source) {
    void* d = output_decoder_find(lane.set, 1, source, lane.frame.r, nullptr);
    ASSERT_NE(d, nullptr);
    lane.Render(d, true);
  }
  // A full set returns null; it does not evict a decoder that is still playing.
  EXPECT_EQ(output_decoder_find(lane.set, 1, 32, lane.frame.r, nullptr), nullptr);
  output_decoder_sweep(lane.set);
  EXPECT_EQ(lane.Live(), 32u);
  // Source 5 falls silent: rendered once without a frame, it is released at the sweep.
  for (uint32_t source = 0; source < 32; ++source)
    lane.Render(output_decoder_find(lane.set, 1, source, lane.frame.r, nullptr), source != 5);
  output_decoder_sweep(lane.set);
  EXPECT_EQ(lane.Live(), 31u);
  uint32_t index = 99;
  EXPECT_NE(output_decoder_find(lane.set, 1, 32, lane.frame.r, &index), nullptr);
  // The new source takes over the entry that source 5 gave up.
  EXPECT_EQ(index, 5u);
  // A frame with nothing bound never makes a decoder.
  Record empty(PSPACE_KIND_PCM);
  EXPECT_EQ(output_decoder_find(lane.set, 2, 0, empty.r, nullptr), nullptr);
}

TEST(OutputDecoder, ConferencesTakeOnlyTheirOwnDecoders) {
  Lane lane;
  // Sources 0, 2 and 4 go to conference 1 and sources 1, 3 and 5 to conference 2, filling the
  // slots in that order.
  for (uint32_t source = 0; source < 6; ++source) lane.Render(output_decoder_find(lane.set, 1 + source % 2, source, lane.frame.r, nullptr), true);
  // Ends the block: decoders taken in it can be handed out again in the next one.
  output_decoder_sweep(lane.set);
  // Conference 1 gets a frame for source 2 only; its other decoders come from next_of.
  ASSERT_NE(output_decoder_find(lane.set, 1, 2, lane.frame.r, nullptr), nullptr);
  std::vector<uint32_t> rest;
  uint32_t index = 0;
  // Each call takes one more decoder of conference 1 that this block has not used yet, and returns
  // null when there is none. Source 2 was taken by find, so 0 and 4 remain.
  while (void* d = output_decoder_next_of(lane.set, 1, &index)) {
    rest.push_back(lane.set->slots[index]->key2);
    lane.Render(d, true);
  }
  EXPECT_EQ(rest, (std::vector<uint32_t>{0, 4}));
  // Conference 2's decoders were not taken: the sweep leaves them alone, and they are next.
  output_decoder_sweep(lane.set);
  // All six are still there, including the three of conference 2 that had no call in this block.
  EXPECT_EQ(lane.Live(), 6u);
  std::vector<uint32_t> other;
  while (output_decoder_next(lane.set, &index)) other.push_back(lane.set->slots[index]->key);
  // After the sweep, next walks the whole set in slot order regardless of conference, so the keys
  // alternate as they were created.
  EXPECT_EQ(other, (std::vector<uint32_t>{1, 2, 1, 2, 1, 2}));
}

// A set of own-codec converters: each source's coded frames become transform planes, exactly
// as a converter alone decodes them; without frames the last one repeats twice, fading, and the
// entry goes at the sweep of the block that emptied it.
TEST(OutputDecoder, ConverterSetDecodesUntilTheRepeatsRunOut) {
  const decoder_set_config config{1, 32000, 32, 20, 24000, 48000, PSPACE_KIND_CODED};
  decoder_set* set = nullptr;
  ASSERT_EQ(output_decoder_create(&set, &config), 0);
  std::vector<float> talker(640);
  for (size_t i = 0; i < talker.size(); ++i) talker[i] = float(2000.0 * std::sin(0.07 * double(i)));
  Record plane(PSPACE_KIND_TRANSFORM), coded(PSPACE_KIND_CODED), out(PSPACE_KIND_TRANSFORM, 0),
      alone_out(PSPACE_KIND_TRANSFORM, 0);
  pspace_attach_buffer(plane.r, talker.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
  Converter encoder(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED);
  // Given the same rates as the set's configuration, so that its output can be compared bit for
  // bit with the set's converter.
  Converter alone_converter(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 3, 24000, 48000);
  ovc3_codec* alone = alone_converter.c;
  ASSERT_EQ(ovc3_codec_process(nullptr, encoder.c, plane.r, coded.r, 1, 24000, 0), 0);
  ASSERT_EQ(coded.r->formats, uint32_t{PSPACE_MONO});

  auto* d = static_cast<ovc3_codec*>(output_decoder_find(set, 3, 9, coded.r, nullptr));
  ASSERT_NE(d, nullptr);
  // The same conference and source give the same converter again, even within one block.
  EXPECT_EQ(output_decoder_find(set, 3, 9, coded.r, nullptr), d);
  for (int block = 0; block < 4; ++block) {
    const pspace* frame = block == 0 ? coded.r : nullptr;
    // The decoder must be taken again in each block, because the sweep at the end of the loop
    // closes the block before.
    if (block > 0) ASSERT_EQ(output_decoder_next_of(set, 3, nullptr), d);
    ASSERT_EQ(ovc3_codec_process(nullptr, d, frame, out.r, 1, 0, 0), 0);
    ASSERT_EQ(ovc3_codec_process(nullptr, alone, frame, alone_out.r, 1, 0, 0), 0);
    uint32_t n = 0, m = 0;
    const auto* got = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_MONO, &n));
    const auto* want = static_cast<const float*>(pspace_get_buffer(alone_out.r, PSPACE_MONO, &m));
    // Block 0 decodes the frame and blocks 1 and 2 repeat it, each giving 640 floats, or 2560
    // bytes. Block 3 has nothing left and binds no plane.
    ASSERT_EQ(n, block < 3 ? 2560u : 0u) << block;
    ASSERT_EQ(m, n);
    if (n) EXPECT_EQ(std::memcmp(got, want, n), 0);
    // Gains are 0.66 and 0.33 for the two repeats; in block 3 the gain still reads 0.33 although
    // no plane comes with it.
    if (block > 0) EXPECT_FLOAT_EQ(pspace_port_gain(out.r), block == 1 ? 0.66f : 0.33f);
    output_decoder_sweep(set);
    // The sweep of block 3 empties the slot; until then the converter has to survive each sweep.
    EXPECT_EQ(set->slots[0] != nullptr, block < 3) << block;
  }
  output_decoder_destroy(&set);
}

// The whole downlink for one talker: the outgoing stage's payloads (codec 15, 24000 bit/s)
// through the jitter buffer, the payload reader and a lane's decoder, against the talker.
double DownlinkSnr(double loss, uint32_t origin_us, uint32_t* delay_frames, std::vector<float>* samples = nullptr) {
  // Returns the mean signal-to-noise ratio in dB at the best delay and stores that delay in
  // frames. The loss is the probability of dropping a packet, and origin_us is the clock value at
  // which the run starts.
  const uint32_t n = 640;
  const std::vector<float> talker = voicetables::TestTalker(32000, 10.0);
  netout* stage = nullptr;
  const netout_config oc{15, 0, 24000, 24000, 24000, 32000, 20, 1, PSPACE_KIND_TRANSFORM, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(netout_new(&oc, &stage), 0);
  jbuf* buffer = nullptr;
  // Jitter buffer entries carry pointers into these packets, so all of them are kept until the run
  // ends.
  std::vector<std::vector<uint8_t>> packets;
  const jbuf_config jc{0, nullptr, nullptr, 1023, 0, 0, 20, 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(jbuf_new(&jc, &buffer), 0);
  payload_reader* reader = nullptr;
  const payload_reader_config rc{15, 1, 20};
  EXPECT_EQ(payload_reader_new(&rc, &reader), 0);
  decoder_set* lane = nullptr;
  const decoder_set_config dc{0, 32000, 32, 20, 24000, 48000, 8};
  EXPECT_EQ(output_decoder_create(&lane, &dc), 0);
  pspace_translator* analysis = nullptr;
  const pspace_translator_config tc{3, n, n};
  pspace_translator_new(&analysis, &tc);

  Record transform(PSPACE_KIND_TRANSFORM);
  Record coded(PSPACE_KIND_CODED, 0);
  std::vector<float> spectrum(2 * n), values(n), out(5 * n), played;
  // The fixed seed drops the same packets in each run with the same loss, which the comparison of
  // two runs in the test below depends on.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0, 1);
  packets.reserve(talker.size() / n);
  for (size_t at = 0; at + n <= talker.size(); at += n) {
    pspace_translator_analyse(analysis, talker.data() + at, spectrum.data());
    // Only the even places of the analysis output are coefficients for the frame, the counterpart
    // of how a spectrum is filled for synthesis.
    for (uint32_t k = 0; k < n; ++k) values[k] = spectrum[2 * k];
    // The record is reused, so the plane of the previous block is unbound first.
    pspace_remove_all(transform.r);
    pspace_attach_buffer(transform.r, values.data(), n * 4, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
    transform.r->activity = 2;
    packets.emplace_back(1288);
    netout_begin_packet(stage, packets.back().data(), 1288, 0);
    EXPECT_EQ(netout_pack(stage, nullptr, transform.r, nullptr), 0);
    packets.back().resize(size_t(netout_update(stage, uint32_t(at / n * 20000))));
    uint32_t seq = 0, tbn = 0, voice = 0, fec = 0;
    ovc_parse_payload_header(15, packets.back().data(), uint32_t(packets.back().size()), &seq, &tbn, &voice, &fec);
    // The draws lie in [0, 1), so a loss of 0 keeps every packet.
    if (unit(rng) >= loss) {
      jbuf_entry e{};
      e.payload = packets.back().data();
      e.length = uint32_t(packets.back().size());
      e.seq = seq;
      e.talk_burst = tbn;
      e.voice = voice;
      e.arrival_us = origin_us + uint32_t(at / n * 20000 + 30000);
      jbuf_insert(buffer, &e);
    }
    jbuf_entry got{};
    // One pull per block, at the same clock value as the arrival. Anything but a played entry
    // leaves the frame null, and the decoder then conceals.
    const int result = jbuf_pull(buffer, &got, origin_us + uint32_t(at / n * 20000 + 30000));
    pspace* frame = nullptr;
    if (result == JBUF_PLAYED) {
      payload_reader_load(reader, got.payload, got.length);
      pspace_remove_all(coded.r);
      uint32_t word = 0;
      if (payload_reader_unpack(reader, coded.r, &word) == 0) frame = coded.r;
    }
    float* planes[5] = {&out[0], &out[n], &out[2 * n], &out[3 * n], &out[4 * n]};
    // Only a real frame may create a decoder; without one, an existing decoder is asked to go on.
    // If there is none, as before the first packet is played, the block is silence.
    void* d = frame ? output_decoder_find(lane, 1, 1, frame, nullptr) : output_decoder_next_of(lane, 1, nullptr);
    if (d) decpool_decode(nullptr, static_cast<decpool*>(d), frame, planes, nullptr, nullptr);
    else std::fill(out.begin(), out.end(), 0.0f);
    output_decoder_sweep(lane);
    // Only the first plane, the mono one, is scored.
    played.insert(played.end(), out.begin(), out.begin() + n);
  }
  // The talker's delay through the buffer and the transforms, in whole frames: the best match.
  double best = -100;
  for (uint32_t lag = 0; lag < 16; ++lag) {
    double sum = 0;
    int frames = 0;
    // Sample at + i of the output is compared with the talker lag frames earlier; starting at lag
    // * n keeps that index from going below zero.
    for (size_t at = lag * n; at + n <= played.size(); at += n) {
      double signal = 0, error = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const double x = talker[at - lag * n + i];
        signal += x * x;
        error += (x - played[at + i]) * (x - played[at + i]);
      }
      // Frames with a mean square under 0.0001 are skipped, since a ratio taken in a pause would
      // distort the mean.
      if (signal < 1e-4 * n) continue;
      // The ratio is averaged in dB per frame, so loud frames do not hide errors in soft ones. The
      // floor on the error avoids a division by zero.
      sum += 10 * std::log10(signal / std::max(error, 1e-20));
      ++frames;
    }
    const double snr = frames ? sum / frames : -100;
    // A strict comparison keeps the shortest delay on a tie. The caller's delay stays unwritten if
    // no lag scores above -100.
    if (snr > best) {
      best = snr;
      *delay_frames = lag;
    }
  }
  if (samples) *samples = played;
  pspace_translator_free(&analysis);
  output_decoder_destroy(&lane);
  payload_reader_free(&reader);
  jbuf_free(&buffer);
  netout_free(&stage);
  return best;
}

TEST(Downlink, TalkerThroughBufferPoolAndDecoderSet) {
  uint32_t delay = 0, lossy_delay = 0;
  const double clean = DownlinkSnr(0.0, 0, &delay);
  EXPECT_GE(clean, 20.0);  // the codec's own floor at 24000 bit/s is 20.6 dB
  EXPECT_EQ(delay, 7u);    // six blocks of buffer depth and one of the transforms
  std::vector<float> from_zero, from_wrap;
  const double lossy = DownlinkSnr(0.05, 0, &lossy_delay, &from_zero);
  // Five percent loss may cost at most 6 dB against the clean run.
  EXPECT_GE(lossy, clean - 6.0);
  // The engine clock wrapping 5 s into the run changes no decoded sample.
  DownlinkSnr(0.05, 0xFFFFFFFFu - 5000000u + 1u, &lossy_delay, &from_wrap);
  // Block b arrives at the origin plus b * 20000 + 30000 microseconds, so the 32-bit clock passes
  // zero between blocks 248 and 249. The samples can match exactly only if the buffer compares
  // times by wrapping differences.
  EXPECT_EQ(from_zero, from_wrap);
  RecordProperty("clean_snr_db", std::to_string(clean));
  RecordProperty("lossy_snr_db", std::to_string(lossy));
  std::printf("downlink SNR %.2f dB clean, %.2f dB with 5%% loss, delay %u frames\n", clean, lossy, delay);
}

}  // namespace
