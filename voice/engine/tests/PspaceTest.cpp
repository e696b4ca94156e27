/*
 * Checks the pspace record, which carries one block's audio planes or coded bytes together with
 * level, gain, angle and tags. The tests follow a record from its config, which fixes the slot
 * sizes, through attaching buffers to copying, filtering and clearing. The main split is between
 * records that own slot memory, where attach copies the bytes, and reference records, which keep
 * the caller's pointer. The last test covers the conversions between decibels, power, angles and
 * Q15 integers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "voice/engine/pspace.h"
#include "voice/engine/result.h"

namespace {

// Creates a record and destroys it at the end of the scope. The constructor uses EXPECT because
// ASSERT returns from the function, which gtest does not support in constructors; a failed create
// is therefore reported but does not stop the test.
struct Record {
  explicit Record(const pspace_config& config) { EXPECT_EQ(pspace_create(&record, &config), CDSP_OK); }
  ~Record() { pspace_destroy(&record); }
  pspace* operator->() const { return record; }
  pspace* record = nullptr;
};

// An owning record: 20 ms at 32000 Hz are 640 samples, so each float plane takes 2560 bytes.
constexpr pspace_config kOwnedTransform{PSPACE_KIND_TRANSFORM, 32000, 20, PSPACE_EMBED_MAIN | PSPACE_EMBED_FIELD, 0, 0, 1};
// With no embedded slots the record only points at the caller's buffers, which must outlive their
// use through it.
constexpr pspace_config kReference{PSPACE_KIND_TRANSFORM, 32000, 20, 0, 0, 0, 0};
// Slot sizes follow from the last two rates: 24000 * 0.020 / 8 = 60 bytes for slot 0 and 48000 *
// 0.020 / 8 = 120 bytes for slot 1.
constexpr pspace_config kOwnedCoded{PSPACE_KIND_CODED, 32000, 20, PSPACE_EMBED_MAIN | PSPACE_EMBED_GROUP, 24000, 48000, 1};

TEST(Pspace, CreateSizesAndClearedState) {
  struct Case {
    pspace_config config;
    int result;
    uint32_t capacity[5];
    uint32_t frame_ms;
  };
  // Transform planes are sized by rate, so 16000 Hz gives 320 floats or 1280 bytes. They also
  // depend on PSPACE_EMBED_MAIN: with only the field and group flags no slot gets memory. Kind 256
  // has 50 bytes either way but reports frame_ms as 30 when given 30, and as 0 when given 20.
  const Case cases[] = {
      {kOwnedTransform, CDSP_OK, {2560, 2560, 2560, 2560, 0}, 20},
      {{PSPACE_KIND_TRANSFORM, 16000, 20, PSPACE_EMBED_MAIN | PSPACE_EMBED_GROUP, 0, 0, 1}, CDSP_OK, {1280, 1280, 1280, 1280, 1280}, 20},
      {{PSPACE_KIND_TRANSFORM, 16000, 20, PSPACE_EMBED_FIELD | PSPACE_EMBED_GROUP, 0, 0, 1}, CDSP_OK, {0, 0, 0, 0, 0}, 20},
      {{PSPACE_KIND_PCM, 8000, 10, PSPACE_EMBED_GROUP, 0, 0, 1}, CDSP_OK, {0, 0, 0, 0, 0}, 10},
      {kOwnedCoded, CDSP_OK, {60, 120, 0, 0, 0}, 20},
      {{PSPACE_KIND_CODED, 32000, 20, PSPACE_EMBED_MAIN, 64000, 0, 1}, CDSP_OK, {0, 0, 0, 0, 0}, 20},
      {{256, 8000, 20, PSPACE_EMBED_MAIN, 0, 0, 1}, CDSP_OK, {50, 0, 0, 0, 0}, 0},
      {{256, 8000, 30, PSPACE_EMBED_MAIN, 0, 0, 1}, CDSP_OK, {50, 0, 0, 0, 0}, 30},
      {{16, 8000, 30, PSPACE_EMBED_MAIN, 0, 0, 1}, CDSP_OK, {160, 0, 0, 0, 0}, 0},
      {{1024, 8000, 20, PSPACE_EMBED_MAIN, 0, 0, 1}, CDSP_OK, {20, 0, 0, 0, 0}, 20},
      {kReference, CDSP_OK, {0, 0, 0, 0, 0}, 20},
      {{3, 8000, 20, 1, 0, 0, 1}, CDSP_ERR_UNSUPPORTED, {}, 0},
      {{2048, 8000, 20, 1, 0, 0, 1}, CDSP_ERR_UNSUPPORTED, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.kind);
    pspace* record = nullptr;
    ASSERT_EQ(pspace_create(&record, &c.config), c.result);
    // A refused config must leave the pointer null, so there is nothing to destroy.
    if (c.result != CDSP_OK) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    // The config's kind sets only the sizes; the record itself stays empty until a buffer is
    // attached.
    EXPECT_EQ(record->kind, PSPACE_KIND_EMPTY);
    EXPECT_EQ(record->tag_flags, 0x30u);
    EXPECT_EQ(record->formats, 0u);
    EXPECT_EQ(record->frame_ms, c.frame_ms);
    // Ownership follows the config even where no slot gets memory, as in the 8000 Hz PCM row.
    EXPECT_EQ(record->owns_memory, c.config.embed);
    for (int slot = 0; slot < 5; ++slot) {
      EXPECT_EQ(record->slots[slot].capacity, c.capacity[slot]) << slot;
      EXPECT_EQ(record->slots[slot].data != nullptr, c.capacity[slot] != 0) << slot;
    }
    pspace_destroy(&record);
    EXPECT_EQ(record, nullptr);
  }
}

TEST(Pspace, RelayoutClearsARecordForTheNextBlock) {
  Record record(kOwnedTransform);
  const std::vector<float> plane(640, 0.5f);
  // Attach returns the number of bytes it took. This call and the setters below dirty the record
  // so that the relayout has something to clear.
  ASSERT_EQ(pspace_attach_buffer(record.record, plane.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM), 2560);
  pspace_set_angle(record.record, 77);
  pspace_set_voice_bits(record.record, 5);
  pspace_set_ext(record.record, 3, reinterpret_cast<const uint8_t*>("abc"), 3);
  // Laying out the same record again must bring back the state after create: the tag flags return
  // to 0x30 and the first sample goes from 0.5 to 0.
  ASSERT_EQ(pspace_layout(record.record, nullptr, &kOwnedTransform), CDSP_OK);
  EXPECT_EQ(record->kind, PSPACE_KIND_EMPTY);
  EXPECT_EQ(record->formats, 0u);
  EXPECT_EQ(record->tag_flags, 0x30u);
  EXPECT_EQ(record->voice_bits, 0u);
  EXPECT_EQ(record->ext_length, 0u);
  EXPECT_EQ(static_cast<float*>(record->slots[0].data)[0], 0.0f);
}

TEST(Pspace, AttachKeepsOneKindAndRefusesWhatDoesNotFit) {
  Record owned(kOwnedTransform);
  std::vector<float> planes(4 * 640);
  // Each sample equals its index, so the plane that starts at 640 must begin with 640.0 in the
  // copy.
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = static_cast<float>(i);
  ASSERT_EQ(pspace_attach_buffer(owned.record, planes.data(), 2560, PSPACE_MONO, PSPACE_KIND_TRANSFORM), 2560);
  ASSERT_EQ(pspace_attach_buffer(owned.record, planes.data() + 640, 2560, PSPACE_FIELD_1, PSPACE_KIND_TRANSFORM), 2560);
  EXPECT_NE(owned->slots[0].data, planes.data()) << "an owning record copies";
  EXPECT_EQ(static_cast<float*>(owned->slots[1].data)[0], 640.0f);

  const uint8_t coded[10] = {};
  // The record already holds transform data, so coded bytes are refused and nothing in it changes.
  // Refusals can be positive numbers, so a result above zero does not by itself mean that the
  // bytes were taken.
  EXPECT_EQ(pspace_attach_buffer(owned.record, coded, 10, PSPACE_GROUP_1, PSPACE_KIND_CODED), 2);
  EXPECT_EQ(owned->kind, PSPACE_KIND_TRANSFORM);
  EXPECT_EQ(owned->formats, uint32_t{PSPACE_MONO | PSPACE_FIELD_1});
  // One float more than the 2560-byte slot. A buffer that does not fit gives 4 plus twice the slot
  // index, here 8 for slot 2. GROUP_PARAMS belongs to slot 4, which has no memory in this record,
  // so even 4 bytes give 12.
  EXPECT_EQ(pspace_attach_buffer(owned.record, planes.data(), 2564, PSPACE_FIELD_2, PSPACE_KIND_TRANSFORM), 4 + 2 * 2);
  EXPECT_EQ(pspace_attach_buffer(owned.record, planes.data(), 4, PSPACE_GROUP_PARAMS, PSPACE_KIND_TRANSFORM), 4 + 2 * 4);
  // 3 has two bits set and so names no single format.
  EXPECT_EQ(pspace_attach_buffer(owned.record, planes.data(), 4, 3, PSPACE_KIND_TRANSFORM), CDSP_ERR_UNSUPPORTED);
  EXPECT_EQ(owned->formats, uint32_t{PSPACE_MONO | PSPACE_FIELD_1});

  Record reference(kReference);
  // The vector holds only 10240 bytes, but a reference record has no capacity to check and stores
  // pointer and size as given. It also takes the PCM kind although its config says transform,
  // because it was still empty.
  ASSERT_EQ(pspace_attach_buffer(reference.record, planes.data(), 99999, PSPACE_FIELD_3, PSPACE_KIND_PCM), 99999);
  uint32_t size = 0;
  EXPECT_EQ(pspace_get_buffer(reference.record, PSPACE_FIELD_3, &size), planes.data());
  EXPECT_EQ(size, 99999u);
  pspace_remove_format(reference.record, PSPACE_FIELD_3);
  EXPECT_EQ(pspace_get_buffer(reference.record, PSPACE_FIELD_3, &size), nullptr);
  EXPECT_EQ(reference->kind, PSPACE_KIND_PCM) << "only remove_all empties the kind";
  pspace_remove_all(reference.record);
  EXPECT_EQ(reference->kind, PSPACE_KIND_EMPTY);
}

TEST(Pspace, FormatSlotsAndGroupSummaries) {
  // The index is the bit number. Bits 1 to 3, 4 to 6 and 8 share slots 1 to 3, so a field buffer
  // and a group buffer of the same number cannot sit in one record side by side.
  const int slots[] = {0, 1, 2, 3, 1, 2, 3, 4, 1};
  for (int bit = 0; bit < 9; ++bit) EXPECT_EQ(pspace_format_index(1u << bit), slots[bit]) << bit;
  // No bit, several bits and the first bit past the table all give -1.
  EXPECT_EQ(pspace_format_index(0), -1);
  EXPECT_EQ(pspace_format_index(3), -1);
  EXPECT_EQ(pspace_format_index(512), -1);

  struct Case {
    uint32_t formats;
    bool transform, soundfield;
    uint32_t groups;
  };
  // The summary adds 1 for mono, 2 for a sound field and 4 for a complete group. 0xF0 is complete
  // with four buffers and 0x110 with a coded frame. Mixing field and group bits (0x12) or missing
  // one of the four (0x70) gives 8 instead.
  const Case cases[] = {
      {0, false, false, 0},       {1, false, false, 1},     {0x0E, false, true, 2},   {0x0F, false, true, 3},
      {0xF0, true, false, 4},     {0xF1, true, false, 5},   {0x110, true, false, 4},  {0x111, true, false, 5},
      {0x12, false, false, 8},    {0x13, false, false, 8},  {0x70, false, false, 8},
  };
  for (const Case& c : cases) {
    pspace record{};
    record.formats = c.formats;
    EXPECT_EQ(pspace_is_transform(&record), c.transform) << c.formats;
    EXPECT_EQ(pspace_has_soundfield(&record), c.soundfield) << c.formats;
    EXPECT_EQ(pspace_groups(&record), c.groups) << c.formats;
  }
}

TEST(Pspace, CopyKeepsTheSelectedGroups) {
  Record source(kOwnedTransform);
  std::vector<float> plane(640, 0.25f);
  for (uint32_t format : {PSPACE_MONO, PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3})
    ASSERT_EQ(pspace_attach_buffer(source.record, plane.data(), 2560, format, PSPACE_KIND_TRANSFORM), 2560);
  pspace_set_level(source.record, 1234);
  pspace_set_gain(source.record, 0.5f);

  Record copy(kOwnedTransform);
  // Only the format bits are filtered, from 0x0F to 0x0E; level and gain travel with the copy
  // whatever is kept.
  pspace_copy(copy.record, source.record, PSPACE_KEEP_FIELD);
  EXPECT_EQ(copy->formats, 0x0Eu);
  EXPECT_EQ(copy->kind, PSPACE_KIND_TRANSFORM);
  EXPECT_EQ(copy->level_q15, 1234);
  EXPECT_EQ(pspace_port_gain(copy.record), 0.5f);
  EXPECT_EQ(copy->owns_memory, 1u);
  EXPECT_NE(copy->slots[1].data, source->slots[1].data);
  // Slot 3, sample 639 is the very end of the last plane, so a copy that stopped short would show
  // here.
  EXPECT_EQ(static_cast<float*>(copy->slots[3].data)[639], 0.25f);

  // Source and target may be the same record; the copy then works as a filter that drops the other
  // groups in place.
  pspace_copy(source.record, source.record, PSPACE_KEEP_MONO);
  EXPECT_EQ(source->formats, uint32_t{PSPACE_MONO});
  EXPECT_EQ(source->kind, PSPACE_KIND_TRANSFORM);
}

TEST(Pspace, CodedTransformFramesTravelAsOneFrame) {
  uint8_t payload[70];
  for (int i = 0; i < 70; ++i) payload[i] = static_cast<uint8_t>(i);
  Record reference({PSPACE_KIND_CODED, 32000, 20, 0, 24000, 48000, 0});
  // The 70 bytes go in as one frame of 60 plus 10 more, which slot 1 keeps apart as size and
  // extra.
  ASSERT_EQ(pspace_port_refresh(reference.record, payload, 60, 10), CDSP_OK);
  ASSERT_EQ(pspace_attach_buffer(reference.record, payload, 5, PSPACE_MONO, PSPACE_KIND_CODED), 5);
  // The refresh sets GROUP_1 and CODED_FRAME together (0x110), the pair that counts as a transform
  // without the other group buffers.
  EXPECT_EQ(reference->formats, uint32_t{PSPACE_MONO | PSPACE_GROUP_1 | PSPACE_CODED_FRAME});
  EXPECT_TRUE(pspace_is_transform(reference.record));

  for (uint32_t keep : {uint32_t{PSPACE_KEEP_GROUP}, uint32_t{PSPACE_KEEP_GROUP | PSPACE_KEEP_MONO}}) {
    // Slot 1 of this record has 120 bytes, enough for the 60 + 10 of the frame.
    Record copy(kOwnedCoded);
    pspace_copy(copy.record, reference.record, keep);
    EXPECT_EQ(copy->kind, PSPACE_KIND_CODED);
    EXPECT_EQ(copy->formats & uint32_t{PSPACE_GROUP_1 | PSPACE_CODED_FRAME}, uint32_t{PSPACE_GROUP_1 | PSPACE_CODED_FRAME});
    EXPECT_EQ((copy->formats & PSPACE_MONO) != 0, (keep & PSPACE_KEEP_MONO) != 0);
    EXPECT_EQ(copy->slots[1].size, 60u);
    EXPECT_EQ(copy->slots[1].extra, 10u);
    EXPECT_EQ(std::memcmp(copy->slots[1].data, payload, 70), 0);
  }

  // A frame larger than the owned slot stays marked, without its bytes.
  Record small({PSPACE_KIND_CODED, 32000, 20, PSPACE_EMBED_GROUP, 6400, 6400, 1});
  // 6400 at 20 ms gives a slot of 16 bytes, too few for 70, yet the call succeeds. The format bits
  // alone thus do not prove that there are bytes to read; the size does.
  ASSERT_EQ(pspace_port_refresh(small.record, payload, 60, 10), CDSP_OK);
  EXPECT_EQ(small->formats, uint32_t{PSPACE_GROUP_1 | PSPACE_CODED_FRAME});
  EXPECT_EQ(small->slots[1].size, 0u);
  EXPECT_EQ(small->slots[1].extra, 0u);

  Record planes(kOwnedTransform);
  const float value = 1.0f;
  ASSERT_EQ(pspace_attach_buffer(planes.record, &value, 4, PSPACE_MONO, PSPACE_KIND_TRANSFORM), 4);
  // A record that already holds transform planes refuses the coded frame and answers with its own
  // kind.
  EXPECT_EQ(pspace_port_refresh(planes.record, payload, 60, 10), static_cast<int>(PSPACE_KIND_TRANSFORM));
}

TEST(Pspace, TagsAndExtension) {
  Record record(kReference);
  // Without a gain set, the record reads as unity gain.
  EXPECT_EQ(pspace_port_gain(record.record), 1.0f);
  // 15 is the largest id accepted; 16 is dropped without a result and without setting the tag.
  pspace_set_object_id(record.record, 16);
  EXPECT_FALSE(pspace_has_tag(record.record, PSPACE_TAG_OBJECT));
  pspace_set_object_id(record.record, 15);
  EXPECT_TRUE(pspace_has_tag(record.record, PSPACE_TAG_OBJECT));
  EXPECT_EQ(record->object_id, 15);

  pspace_set_voice_bits(record.record, 1);
  // Voice bits add up, so 1 and 4 make 5. The test asks for all the given bits: 3 fails because
  // bit 2 was never set.
  pspace_set_voice_bits(record.record, 4);
  EXPECT_TRUE(pspace_test_voice_bits(record.record, 5));
  EXPECT_FALSE(pspace_test_voice_bits(record.record, 3));
  pspace_clear_voice_bits(record.record);
  EXPECT_FALSE(pspace_test_voice_bits(record.record, 1));

  uint8_t data[80];
  for (int i = 0; i < 80; ++i) data[i] = static_cast<uint8_t>(i);
  // Type starts at 9 to show that get_ext writes 0 when there is no extension. The call takes no
  // buffer size, so out must have room for the maximum of 63 bytes.
  uint8_t type = 9, out[63] = {};
  EXPECT_EQ(pspace_get_ext(record.record, &type, out), 0u);
  EXPECT_EQ(type, 0);
  // 80 bytes are cut to 63. The flag set next shares the type's lowest bit, so type 6 reads back
  // as 7.
  pspace_set_ext(record.record, 6, data, 80);
  pspace_set_ext_flag(record.record);
  EXPECT_EQ(pspace_get_ext(record.record, &type, out), 63u);
  EXPECT_EQ(type, 7);
  EXPECT_EQ(out[62], 62);
  pspace_remove_ext(record.record);
  EXPECT_FALSE(pspace_has_tag(record.record, PSPACE_TAG_EXT));
  EXPECT_EQ(pspace_get_ext(record.record, &type, out), 0u);

  pspace_set_mode(record.record, 2);
  pspace_increment_mode(record.record);
  EXPECT_EQ(record->mode_word, 3u);
  pspace_clear_mode(record.record);
  EXPECT_EQ(record->mode_word, 0u);
}

TEST(Pspace, Q15LevelsAnglesAndValues) {
  struct Level {
    double db;
    int32_t q15;
  };
  // The scale maps -100 to 0 dB onto 0 to 32768, so -50 gives 16384. The top saturates at 32767,
  // but the bottom does not: -110 gives -3276.8, rounded to -3277.
  for (const Level& c : {Level{-100, 0}, Level{0, 32767}, Level{10, 32767}, Level{-110, -3277}, Level{-50, 16384}}) {
    EXPECT_EQ(level_db_to_q15(c.db), c.q15) << c.db;
  }
  EXPECT_NEAR(level_q15_to_db(0), -100.0, 1e-9);
  EXPECT_NEAR(level_q15_to_db(32767), 0.0, 0.01);
  // 1e-12 is -120 dB and still gives 0, so the power conversion, unlike the one from decibels,
  // stops at the bottom of the scale.
  EXPECT_EQ(level_power_to_q15(1e-12), 0);
  EXPECT_EQ(level_power_to_q15(2.0), 32767);
  EXPECT_NEAR(level_q15_to_power(level_power_to_q15(0.01)), 0.01, 0.0001);

  struct Angle {
    double radians;
    int32_t q15;
  };
  // Half a turn is 32768 steps and the result wraps like a 16-bit integer, so pi and -pi both
  // become -32768. 2.5 pi is 81920, less a full turn of 65536 leaves 16384.
  for (const Angle& c : {Angle{M_PI, -32768}, Angle{-M_PI, -32768}, Angle{0, 0}, Angle{M_PI / 2, 16384},
                         Angle{-M_PI / 2, -16384}, Angle{3 * M_PI, -32768}, Angle{2.5 * M_PI, 16384}}) {
    EXPECT_EQ(angle_rad_to_q15(c.radians), c.q15) << c.radians;
  }
  EXPECT_EQ(angle_deg_to_q15(90), 16384);
  EXPECT_EQ(angle_deg_to_q15(-270), 16384);
  EXPECT_DOUBLE_EQ(angle_q15_to_deg(16384), 90.0);

  // 1.0 would be 32768, one more than 16 signed bits can hold, so it saturates.
  EXPECT_EQ(unit_to_q15(1.0), 32767);
  EXPECT_EQ(unit_to_q15(0.5), 16384);
  EXPECT_DOUBLE_EQ(unit_from_q15(16384), 0.5);
  EXPECT_EQ(q15_saturate_count(40000), 0x7FFFu);
  EXPECT_EQ(q15_saturate_count(12), 12u);
  // Unlike the conversions above, this sum wraps at both ends instead of saturating, which is what
  // angles need.
  EXPECT_EQ(q15_wrap_add(32767, 1), -32768);
  EXPECT_EQ(q15_wrap_add(-32768, -1), 32767);
  EXPECT_EQ(q15_wrap_add(100, 200), 300);
}

}  // namespace
