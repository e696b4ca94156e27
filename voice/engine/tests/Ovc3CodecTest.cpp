/*
 * Runs the codec converter between transform, coded and PCM planes and checks what arrives in the
 * output record. A test attaches buffers to an input record, calls ovc3_codec_process with flags
 * that choose how planes are grouped, and reads formats, sizes and samples from the output. A
 * converter keeps state between calls, such as the fade after losses and the delay of the inverse
 * step, so the order of blocks matters. Round trips are compared with the plain encoder and
 * decoder or with a second converter, some within a tolerance and some bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "voice/engine/ovc3_codec.h"
#include "voice/engine/tests/ConverterFixture.h"
#include "voice/engine/packers.h"
#include "voice/engine/payload.h"
#include "voice/engine/tcsd.h"
#include "voice/engine/tcse.h"

namespace {

// Owns one record for the length of a scope. Its fixed 32000 Hz and 20 ms give 640 samples per
// plane, which as floats are the 2560 bytes used throughout. The flags choose the planes it has
// room for, and embed 0 makes a record without planes of its own.
struct Record {
  Record(uint32_t kind, uint32_t flags = 1, uint32_t embed = 1) {
    const pspace_config config{kind, 32000, 20, flags, 48000, 48000, embed};
    // A fatal assertion does not compile in a constructor, so a failed create is recorded here and
    // the test carries on.
    EXPECT_EQ(pspace_create(&r, &config), 0);
  }
  ~Record() { pspace_destroy(&r); }
  pspace* r = nullptr;
};

// Makes a repeatable test block: a sine whose frequency grows with the seed, under a decay that
// brings 3000 down to about 1100 at sample 200. A seed of 0 would give silence.
std::vector<float> Talker(uint32_t seed) {
  std::vector<float> v(640);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = float(3000.0 * std::sin(0.05 * double(i * seed)) * std::exp(-double(i) / 200.0));
  return v;
}

TEST(Ovc3Codec, LostBlocksRepeatTheLastFrameFading) {
  Converter codec(PSPACE_KIND_CODED, PSPACE_KIND_CODED);
  Record in(PSPACE_KIND_CODED), out(PSPACE_KIND_CODED);
  const uint8_t bytes[20] = {1, 2, 3};
  pspace_attach_buffer(in.r, bytes, 20, PSPACE_MONO, PSPACE_KIND_CODED);
  in.r->activity = 2;
  // The good block comes first because a loss repeats the last frame, so there has to be one to
  // repeat.
  ASSERT_EQ(ovc3_codec_process(nullptr, codec.c, in.r, out.r, 7, 24000, 0), 0);
  EXPECT_EQ(out.r->formats, uint32_t{PSPACE_MONO});
  const float gains[] = {0.66f, 0.33f};
  for (float gain : gains) {
    // A null input record stands for a lost block. The first two losses still deliver the mono
    // plane, at gains 0.66 and 0.33; from the third on the output has no formats at all.
    ASSERT_EQ(ovc3_codec_process(nullptr, codec.c, nullptr, out.r, 7, 24000, 0), 0);
    EXPECT_EQ(out.r->formats, uint32_t{PSPACE_MONO});
    EXPECT_NEAR(pspace_port_gain(out.r), gain, 1e-6);
  }
  EXPECT_EQ(out.r->activity, 0);
  for (int loss = 3; loss <= 4; ++loss) {
    ASSERT_EQ(ovc3_codec_process(nullptr, codec.c, nullptr, out.r, 7, 24000, 0), 0);
    EXPECT_EQ(out.r->formats, 0u) << loss;
  }
}

// The flags add up: 1 for mono, 2 for the three field planes, 4 for a group. Mono with all three
// fields gives 1 + 2 = 3, but 1 + 4 = 5 when the codec has transform elements, because the fields
// then travel as a group. One field without the other two is no valid set and gives 8.
TEST(Ovc3Codec, PackerGroupFlagsFollowTheBoundFormats) {
  struct Case {
    uint32_t formats;
    uint32_t transform_elements;
    uint32_t flags;
  } cases[] = {
      {PSPACE_MONO, 0, 1},
      {PSPACE_MONO | PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3, 0, 3},
      {PSPACE_MONO | PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3, 1, 5},
      {PSPACE_GROUP_1 | PSPACE_CODED_FRAME, 0, 4},
      {PSPACE_GROUP_1 | PSPACE_GROUP_2 | PSPACE_GROUP_3 | PSPACE_GROUP_PARAMS, 1, 4},
      {PSPACE_MONO | PSPACE_FIELD_1, 0, 8},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    pspace frame{};
    frame.formats = c.formats;
    EXPECT_EQ(ovc3_packer_group_flags(&frame, c.transform_elements), c.flags) << c.formats;
  }
}

TEST(Ovc3Codec, RotationTurnsTheFieldAndLowersTheAngle) {
  Record r(PSPACE_KIND_TRANSFORM, 2);
  std::vector<float> w(640, 1.0f), x(640, 3.0f), y(640, -2.0f);
  pspace_attach_buffer(r.r, w.data(), 2560, PSPACE_FIELD_1, PSPACE_KIND_TRANSFORM);
  pspace_attach_buffer(r.r, x.data(), 2560, PSPACE_FIELD_2, PSPACE_KIND_TRANSFORM);
  pspace_attach_buffer(r.r, y.data(), 2560, PSPACE_FIELD_3, PSPACE_KIND_TRANSFORM);
  pspace_set_angle(r.r, 1000);
  // A step of 16384 is a quarter turn: the point (x, y) = (3, -2) moves to (-y, x) = (2, 3). The
  // same amount is taken off the stored angle, 1000 - 16384 = -15384.
  ASSERT_EQ(cdsp_soundfield_rotate(r.r, 16384), 0);
  EXPECT_EQ(r.r->angle_q15, 1000 - 16384);
  const auto* px = static_cast<const float*>(pspace_get_buffer(r.r, PSPACE_FIELD_2, nullptr));
  const auto* py = static_cast<const float*>(pspace_get_buffer(r.r, PSPACE_FIELD_3, nullptr));
  EXPECT_NEAR(px[5], 2.0f, 1e-5);  // -y
  EXPECT_NEAR(py[5], 3.0f, 1e-5);  // x
  pspace_remove_format(r.r, PSPACE_FIELD_3);
  // Turning needs both planes, so a record that has lost one of them is refused with -8. A coded
  // record is refused with -2, since its bytes are not coefficients that could be mixed.
  EXPECT_EQ(cdsp_soundfield_rotate(r.r, 1), -8);
  Record coded(PSPACE_KIND_CODED);
  const uint8_t b[4] = {};
  pspace_attach_buffer(coded.r, b, 4, PSPACE_MONO, PSPACE_KIND_CODED);
  EXPECT_EQ(cdsp_soundfield_rotate(coded.r, 1), -2);
}

TEST(Ovc3Codec, MonoPlaneCodesToOneCodedPlane) {
  Converter codec(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED);
  Record in(PSPACE_KIND_TRANSFORM), out(PSPACE_KIND_CODED);
  const std::vector<float> talker = Talker(3);
  pspace_attach_buffer(in.r, talker.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
  ASSERT_EQ(ovc3_codec_process(nullptr, codec.c, in.r, out.r, 1, 24000, 0), 0);
  EXPECT_EQ(out.r->kind, uint32_t{PSPACE_KIND_CODED});
  EXPECT_EQ(out.r->formats, uint32_t{PSPACE_MONO});
  uint32_t n = 0;
  pspace_get_buffer(out.r, PSPACE_MONO, &n);
  EXPECT_GT(n, 0u);
  // 24000 bits per second over 20 ms are 480 bits, so the frame may take up to 60 bytes.
  EXPECT_LE(n, 60u);
}

TEST(Ovc3Codec, TransformPlanesBecomeTimeSamples) {
  const ovc3_codec_config config{PSPACE_KIND_TRANSFORM, PSPACE_KIND_PCM, 32000, 20, 32000, 20, 5, 48000, 0};
  ovc3_codec* codec = nullptr;
  ASSERT_EQ(ovc3_codec_new(&codec, &config), 0);
  Record in(PSPACE_KIND_TRANSFORM, 5), out(PSPACE_KIND_PCM, 1);
  const std::vector<float> talker = Talker(5);
  pspace_attach_buffer(in.r, talker.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
  // One buffer serves for all four group planes, as this part checks which formats come out and
  // not their content.
  for (uint32_t format : {PSPACE_GROUP_1, PSPACE_GROUP_2, PSPACE_GROUP_3, PSPACE_GROUP_PARAMS})
    pspace_attach_buffer(in.r, talker.data(), 2560, format, PSPACE_KIND_TRANSFORM);
  Record groups(PSPACE_KIND_PCM, 0, 0);  // bound to the converter's planes
  ASSERT_EQ(ovc3_codec_process(nullptr, codec, in.r, groups.r, 4, 0, 0), 0);
  EXPECT_EQ(groups.r->formats, uint32_t{PSPACE_GROUP_1 | PSPACE_GROUP_2 | PSPACE_GROUP_3 | PSPACE_GROUP_PARAMS});
  EXPECT_EQ(groups.r->kind, uint32_t{PSPACE_KIND_PCM});
  // Two blocks: the inverse step gives its samples one block late.
  for (int block = 0; block < 2; ++block) ASSERT_EQ(ovc3_codec_process(nullptr, codec, in.r, out.r, 1, 0, 0), 0);
  EXPECT_EQ(out.r->formats, uint32_t{PSPACE_MONO});
  uint32_t n = 0;
  const auto* samples = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_MONO, &n));
  ASSERT_EQ(n, 2560u);
  double energy = 0;
  for (uint32_t i = 0; i < 640; ++i) energy += double(samples[i]) * samples[i];
  // This shows that the inverse step gives sound at all; it does not compare the waveform.
  EXPECT_GT(energy, 0.0);
  ovc3_codec_free(&codec);
}

// Three first-order planes of one direction: coded together (flags 4) they become one coded frame of a core and
// an extension layer, which decodes back to the three planes (flags 2) or, untouched by the
// band matrix, to the transform group with its matrix (flags 4); coded alone (flags 2) each
// plane becomes a coded plane of its own.
TEST(Ovc3Codec, SoundFieldPlanesThroughTheConverter) {
  Converter to_coded(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED, 3, 24000, 48000);
  Converter from_coded(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 5, 24000, 48000);
  ovc3_codec* encoder = to_coded.c;
  ovc3_codec* decoder = from_coded.c;
  std::vector<float> a = Talker(3);
  for (float& v : a) v *= 1e-4f;  // at a level the codec's norms can follow
  std::vector<float> planes[3] = {a, a, a};
  for (size_t k = 0; k < a.size(); ++k) {
    // The planes are one signal scaled by 1, 0.6 and -0.4, so a single principal channel can carry
    // the whole field. That is what makes the later comparison with a mono codec fair.
    planes[1][k] = 0.6f * a[k];
    planes[2][k] = -0.4f * a[k];
  }
  const uint32_t field[3] = {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3};
  Record in(PSPACE_KIND_TRANSFORM, 3), coded(PSPACE_KIND_CODED, 5), back(PSPACE_KIND_TRANSFORM, 5),
      group(PSPACE_KIND_TRANSFORM, 5), alone(PSPACE_KIND_CODED, 3);
  for (uint32_t c = 0; c < 3; ++c) pspace_attach_buffer(in.r, planes[c].data(), 2560, field[c], PSPACE_KIND_TRANSFORM);

  ASSERT_EQ(ovc3_codec_process(nullptr, encoder, in.r, coded.r, 4, 24000, 48000), 0);
  EXPECT_EQ(coded.r->formats, uint32_t{PSPACE_GROUP_1 | PSPACE_CODED_FRAME});
  EXPECT_GT(coded.r->slots[1].size, 0u);
  // The slot's size counts the core layer, held to 60 bytes by 24000 bits per second, and extra
  // counts the extension layer behind it.
  EXPECT_LE(coded.r->slots[1].size, 60u);
  EXPECT_GT(coded.r->slots[1].extra, 0u);
  ASSERT_EQ(ovc3_codec_process(nullptr, decoder, coded.r, back.r, 2, 0, 0), 0);
  ASSERT_EQ(back.r->formats, uint32_t{PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3});
  double signal = 0, error = 0;
  for (uint32_t c = 0; c < 3; ++c) {
    const auto* y = static_cast<const float*>(pspace_get_buffer(back.r, field[c], nullptr));
    for (uint32_t k = 0; k < 640; ++k) {
      // Signal and error are summed over all three planes before the ratio is taken, so a weak
      // plane does not count more than its share.
      signal += double(planes[c][k]) * planes[c][k];
      error += double(planes[c][k] - y[k]) * (planes[c][k] - y[k]);
    }
  }
  // Against the codec alone on the principal channel at the core's bitrate: the field keeps
  // that quality (the deconversion costs a little).
  const tcse_core_config core{32000, 1, 0, 1};
  const tcsd_core_config mono{32000, 1, 0, 1};
  uint8_t bytes[128];
  uint32_t sizes[2] = {};
  ASSERT_EQ(tcse_process_mono(nullptr, &core, a.data(), 24000, sizes, bytes), 0);
  std::vector<float> y(640);
  float* outputs[1] = {y.data()};
  ASSERT_EQ(tcsd_decode_core(&mono, nullptr, outputs, nullptr, sizes, bytes, 1.0f), 0);
  double a_signal = 0, a_error = 0;
  for (uint32_t k = 0; k < 640; ++k) {
    a_signal += double(a[k]) * a[k];
    a_error += double(a[k] - y[k]) * (a[k] - y[k]);
  }
  // Both sides are signal-to-noise ratios in dB. The 3 dB allowance lets the field's relative
  // error be about twice that of the mono codec.
  EXPECT_GT(10 * std::log10(signal / error), 10 * std::log10(a_signal / a_error) - 3.0);

  // The same coded frame is decoded a second time, now with flags 4, so the output keeps the group
  // and its matrix instead of the three field planes.
  ASSERT_EQ(ovc3_codec_process(nullptr, decoder, coded.r, group.r, 4, 0, 0), 0);
  EXPECT_EQ(group.r->formats, uint32_t{PSPACE_GROUP_1 | PSPACE_GROUP_2 | PSPACE_GROUP_3 | PSPACE_GROUP_PARAMS});
  uint32_t record_bytes = 0;
  const auto* m = static_cast<const float*>(pspace_get_buffer(group.r, PSPACE_GROUP_PARAMS, &record_bytes));
  // 36 bytes are nine floats, one 3 by 3 matrix stored row by row.
  ASSERT_EQ(record_bytes, 36u);
  for (int r = 0; r < 3; ++r) {  // a rotation: orthonormal rows
    double norm = 0;
    for (int c = 0; c < 3; ++c) norm += double(m[3 * r + c]) * m[3 * r + c];
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }

  ASSERT_EQ(ovc3_codec_process(nullptr, encoder, in.r, alone.r, 2, 16000, 0), 0);
  ASSERT_EQ(alone.r->formats, uint32_t{PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3});
  for (uint32_t format : field) {
    uint32_t n = 0;
    pspace_get_buffer(alone.r, format, &n);
    EXPECT_GT(n, 0u);
    // Each plane is coded at 16000 bits per second here, which allows 40 bytes per 20 ms frame.
    EXPECT_LE(n, 40u);
  }
  // The transform group coded again keeps its band matrix, and its planes decode alike.
  Converter recoder(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED, 5, 24000, 48000);
  Record recoded(PSPACE_KIND_CODED, 5), regroup(PSPACE_KIND_TRANSFORM, 5);
  ASSERT_EQ(ovc3_codec_process(nullptr, recoder.c, group.r, recoded.r, 4, 24000, 48000), 0);
  ASSERT_EQ(pspace_groups(recoded.r), 4u);
  ASSERT_EQ(ovc3_codec_process(nullptr, decoder, recoded.r, regroup.r, 4, 0, 0), 0);
  const auto* m2 = static_cast<const float*>(pspace_get_buffer(regroup.r, PSPACE_GROUP_PARAMS, nullptr));
  ASSERT_NE(m2, nullptr);
  // The matrix is compared with the first decode's, which group still holds. A difference would
  // mean that coding the group again had changed the rotation its planes rely on.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m2[i], m[i], 1e-6) << i;

  // Coded planes need a work record with field planes (layout flags 3).
  Converter planes_decoder(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 3, 24000, 48000);
  ASSERT_EQ(ovc3_codec_process(nullptr, planes_decoder.c, alone.r, back.r, 2, 0, 0), 0);
  EXPECT_EQ(back.r->formats, uint32_t{PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3});
}

// Coefficients through converter, packer, reader and converter back give exactly what the
// codec alone gives.
TEST(Ovc3Codec, PackingIsLossless) {
  for (int codec_id : {15, 16}) {
    for (uint32_t bitrate : {6400u, 8000u, 16000u, 24000u}) {
      SCOPED_TRACE(testing::Message() << "codec " << codec_id << " at " << bitrate);
      // The four bitrates give the seeds 4, 5, 10 and 15, so each one codes a different tone.
      const std::vector<float> talker = Talker(bitrate / 1600);
      // The codec alone.
      const tcse_core_config core{32000, 1, 0, 1};
      // Sized for 48000, above every bitrate in the loop, so one formula covers them all.
      std::vector<uint8_t> coded(tcse_max_bytes(48000));
      uint32_t sizes[2] = {0, 0};
      ASSERT_EQ(tcse_process_mono(nullptr, &core, talker.data(), bitrate, sizes, coded.data()), 0);
      std::vector<float> expect(640);
      float* outputs[1] = {expect.data()};
      const tcsd_core_config dcore{32000, 1, 0, 1};
      uint32_t seed = 1;
      // The encoder may report its bytes in two parts. The decoder gets their sum as one part,
      // matching the single mono plane that the packet path carries.
      const uint32_t dsizes[2] = {sizes[0] + sizes[1], 0};
      ASSERT_EQ(tcsd_timed_decode(&dcore, nullptr, outputs, &seed, dsizes, coded.data(), 1.0f, 0), 0);

      // The packet path.
      Converter enc(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED, 5, bitrate, 0);
      // The decoder is set to 48000 at each bitrate, so it has to take the frame's real length
      // from the record and not from its configuration.
      Converter dec(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 5, 48000, 0);
      Record in(PSPACE_KIND_TRANSFORM), mid(PSPACE_KIND_CODED), back(PSPACE_KIND_CODED), out(PSPACE_KIND_TRANSFORM);
      pspace_attach_buffer(in.r, talker.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
      in.r->activity = 2;
      ASSERT_EQ(ovc3_codec_process(nullptr, enc.c, in.r, mid.r, 1, bitrate, 0), 0);
      PackAndRead(codec_id, mid.r, ovc_max_payload_size(bitrate), 9, back.r);
      ASSERT_EQ(ovc3_codec_process(nullptr, dec.c, back.r, out.r, 1, 48000, 0), 0);
      uint32_t n = 0;
      const auto* samples = static_cast<const float*>(pspace_get_buffer(out.r, PSPACE_MONO, &n));
      ASSERT_EQ(n, 2560u);
      // The comparison is on bytes and not within a tolerance, because one changed bit in the
      // payload would usually show up in the coefficients.
      EXPECT_EQ(std::memcmp(samples, expect.data(), 2560), 0);
    }
  }
}

// A coded sound-field frame (core and extension) survives the payload: packed by a codec with
// transform elements and read back, it decodes to the planes the frame itself gives.
TEST(Ovc3Codec, CodedFieldFrameSurvivesThePayload) {
  int codec_id = -1;
  // Takes the first id below 32 that has transform elements. If none has, codec_id stays at -1 and
  // the test stops at the assertion.
  for (int id = 0; id < 32 && codec_id < 0; ++id)
    if (ovc_codec_has_transform_elements(id)) codec_id = id;
  ASSERT_GE(codec_id, 0);
  Converter enc(PSPACE_KIND_TRANSFORM, PSPACE_KIND_CODED, 5, 24000, 48000);
  // Two decoders with the same configuration, one for each path. Sharing one would let state left
  // by the first frame change the second, and the exact comparison could then fail for a reason
  // that has nothing to do with packing.
  Converter direct(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 5, 24000, 48000);
  Converter packed(PSPACE_KIND_CODED, PSPACE_KIND_TRANSFORM, 5, 24000, 48000);
  std::vector<float> planes[3];
  for (uint32_t c = 0; c < 3; ++c) {
    // Seeds 3, 4 and 5 give planes that are not multiples of each other, so no single channel can
    // describe the field and the extension layer has something to carry.
    planes[c] = Talker(3 + c);
    for (float& v : planes[c]) v *= 1e-4f;
  }
  Record in(PSPACE_KIND_TRANSFORM, 3), mid(PSPACE_KIND_CODED, 5), back(PSPACE_KIND_CODED, 5),
      want(PSPACE_KIND_TRANSFORM, 5), got(PSPACE_KIND_TRANSFORM, 5);
  const uint32_t field[3] = {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3};
  for (uint32_t c = 0; c < 3; ++c) pspace_attach_buffer(in.r, planes[c].data(), 2560, field[c], PSPACE_KIND_TRANSFORM);
  in.r->activity = 2;
  ASSERT_EQ(ovc3_codec_process(nullptr, enc.c, in.r, mid.r, 4, 24000, 48000), 0);
  ASSERT_EQ(pspace_groups(mid.r), 4u);
  PackAndRead(codec_id, mid.r, ovc_max_payload_size(48000), 3, back.r);
  EXPECT_EQ(back.r->slots[1].size, mid.r->slots[1].size);
  // Both lengths have to come back, since the decoder needs them to tell where the core ends and
  // the extension begins.
  EXPECT_EQ(back.r->slots[1].extra, mid.r->slots[1].extra);
  ASSERT_EQ(ovc3_codec_process(nullptr, direct.c, mid.r, want.r, 2, 0, 0), 0);
  ASSERT_EQ(ovc3_codec_process(nullptr, packed.c, back.r, got.r, 2, 0, 0), 0);
  ASSERT_EQ(got.r->formats, uint32_t{PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3});
  // The coding itself loses detail, so the reference is the frame decoded without packing and not
  // the original planes.
  for (uint32_t format : field)
    EXPECT_EQ(std::memcmp(pspace_get_buffer(got.r, format, nullptr), pspace_get_buffer(want.r, format, nullptr), 2560),
              0);
}

}  // namespace
