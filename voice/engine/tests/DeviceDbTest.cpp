/*
 * Exercises the database check, the input and output lookups and the JSON form of a key on
 * payloads assembled by the helper header. Payloads shortened or altered by one byte must be
 * refused; well-formed ones are then searched with a key that changes between calls. A lookup
 * hands its record back through a pointer argument, falling back to one named "default", and the
 * test frees that record before reusing the pointer. Entry names are single digits, so the
 * returned name shows which entry won.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "voice/engine/device_db.h"
#include "voice/engine/tests/DeviceDbTestUtil.h"

namespace {

using namespace device_db_test;

// Interface, rid and host_api are nonzero here, so an entry that leaves them at 0 can match only
// if 0 accepts any value.
cdsp_device_key Key() {
  return cdsp_device_key{"Headset X", "board", 1, 1151, 292, 3, "Linux", "6.1", 2, 0, 0, 0};
}

TEST(DeviceDb, VerifyRefusesBadLengthsAndOverrunningEntries) {
  const std::vector<uint8_t> good = Payload({Entry{}, Entry{}});
  EXPECT_EQ(cdsp_verify_database(good.data(), good.size()), 0);
  EXPECT_EQ(cdsp_verify_database(good.data(), good.size() - 1), CDSP_DB_INVALID);
  std::vector<uint8_t> overrun = good;
  // Offset 16, just after the header, is the low byte of the first entry's length: 173 becomes
  // 174, while the header's body size still fits the buffer.
  overrun[16] += 1;  // first entry claims one byte more
  EXPECT_EQ(cdsp_verify_database(overrun.data(), overrun.size()), CDSP_DB_INVALID);
  std::vector<uint8_t> fewer = good;
  fewer[8] = 1;  // one entry counted, two present
  EXPECT_EQ(cdsp_verify_database(fewer.data(), fewer.size()), CDSP_DB_INVALID);
  std::vector<uint8_t> magic = good;
  magic[1] = 'X';
  EXPECT_EQ(cdsp_verify_database(magic.data(), magic.size()), CDSP_DB_INVALID);

  // A payload that fails the check is never walked: the default record comes back.
  const cdsp_device_key key = Key();
  cdsp_input_device_info* in = nullptr;
  // The lookup receives no buffer length, so it has only the sizes written in the payload to go
  // by.
  cdsp_get_input_device_info(&key, &in, overrun.data());
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in->name, "default");
  cdsp_free_input_device_info(&in);
  EXPECT_EQ(in, nullptr);
}

TEST(DeviceDb, MatchingRules) {
  Entry android;
  android.name = "1";
  android.os_name = "Android";
  Entry other_vid;
  other_vid.name = "2";
  other_vid.vid = 99;
  Entry wildcard;
  wildcard.name = "3";
  wildcard.vid = 1151;
  wildcard.pid = 292;
  wildcard.gains = std::vector<float>(56, 0.5f);
  wildcard.sections = 4;
  // Identical to the entry before it except for the name, so getting "3" back proves that the
  // first match in payload order wins.
  Entry later = wildcard;
  later.name = "4";
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const std::vector<uint8_t> payload = Payload({android, other_vid, wildcard, later}, big_endian);
    ASSERT_EQ(cdsp_verify_database(payload.data(), payload.size()), 0);
    cdsp_device_key key = Key();
    // A null system name in the key must not match the entry that asks for Android, which comes
    // first in the payload.
    key.os_name = nullptr;
    cdsp_input_device_info* in = nullptr;
    cdsp_get_input_device_info(&key, &in, payload.data());
    EXPECT_STREQ(in->name, "3");
    EXPECT_EQ(in->vid, 1151);
    EXPECT_EQ(in->os_name, nullptr);
    EXPECT_EQ(in->sample_rate, 16000u);
    EXPECT_FLOAT_EQ(in->latency_ms, 30.0f);
    ASSERT_EQ(in->band_gains_count, 56u);
    EXPECT_FLOAT_EQ(in->band_gains[55], 0.5f);
    ASSERT_EQ(in->band_gains2_count, 1u);
    EXPECT_EQ(in->band_gains2[0], 7);
    EXPECT_EQ(in->mic_bulk_gain_shift, -2);
    EXPECT_EQ(in->expected_jitter_ms, 60u);
    cdsp_free_input_device_info(&in);

    cdsp_output_device_info* out = nullptr;
    // The entries store type 0, yet 3 is expected back, both from a match and from the default
    // record: the type follows the key.
    key.type = 3;
    cdsp_get_output_device_info(&key, &out, payload.data());
    EXPECT_STREQ(out->name, "3");
    EXPECT_EQ(out->type, 3u);
    ASSERT_NE(out->eq, nullptr);
    EXPECT_EQ(out->eq->section_count, 4);
    EXPECT_FLOAT_EQ(out->eq->sections[79], 79.0f);
    EXPECT_FLOAT_EQ(out->eq->gain, 0.75f);
    EXPECT_FLOAT_EQ(out->limiter_threshold, -3.0f);
    cdsp_free_output_device_info(&out);

    key.vid = 1;  // nothing matches now
    cdsp_get_output_device_info(&key, &out, payload.data());
    EXPECT_STREQ(out->name, "default");
    EXPECT_EQ(out->type, 3u);
    EXPECT_EQ(out->switches, 15u);
    EXPECT_FLOAT_EQ(out->gain_offset, 1.0f);
    EXPECT_FLOAT_EQ(out->limiter_threshold, -6.0f);
    cdsp_free_output_device_info(&out);
  }
  // A plain entry: no tables, no equaliser.
  const std::vector<uint8_t> plain = Payload({Entry{}});
  const cdsp_device_key key = Key();
  cdsp_input_device_info* in = nullptr;
  cdsp_get_input_device_info(&key, &in, plain.data());
  EXPECT_EQ(in->band_gains, nullptr);
  EXPECT_EQ(in->band_gains_count, 0u);
  cdsp_free_input_device_info(&in);
  cdsp_output_device_info* out = nullptr;
  cdsp_get_output_device_info(&key, &out, plain.data());
  EXPECT_STREQ(out->name, "0");
  EXPECT_EQ(out->eq, nullptr);
  cdsp_free_output_device_info(&out);

  // The plain entry would accept any key, but a null key must still give the default values, such
  // as a jitter of 80 rather than the entry's 60.
  cdsp_get_input_device_info(nullptr, &in, plain.data());
  EXPECT_EQ(in->switches, 0x23Eu);
  EXPECT_FLOAT_EQ(in->mic_bulk_gain_frac, 1.0f);
  EXPECT_EQ(in->expected_jitter_ms, 80u);
  cdsp_free_input_device_info(&in);
  cdsp_free_input_device_info(nullptr);
}

TEST(DeviceDb, Json) {
  cdsp_device_key key = Key();
  key.hardware = nullptr;
  char out[CDSP_DEVICE_JSON_SIZE];
  cdsp_device_json(&key, out);
  EXPECT_STREQ(out,
               "{\"name\": \"Headset X\", \"hardware\": null,\"interface\": 1,\"vid\": 1151,\"pid\": 292,"
               "\"rid\": 3,\"os_name\": \"Linux\",\"os_version\": \"6.1\",\"host_api\": 2,\"mode\": 0}");
  const std::string long_name(400, 'a');
  key.name = long_name.c_str();
  cdsp_device_json(&key, out);
  // A 400-character name is cut to 253, and the closing quote and comma must survive the cut.
  // Position 1 is just after the opening brace.
  EXPECT_EQ(std::string(out).find("\"name\": \"" + std::string(253, 'a') + "\", "), 1u);
}

}  // namespace
