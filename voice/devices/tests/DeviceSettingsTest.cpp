/*
 * Checks how a device entry turns into the engine's descriptions and settings, and how those
 * settings turn into stream parameters. An entry from headset() becomes a key, the key and a table
 * of overrides become a settings record, and the mode and format checks read such records to fill
 * DeviceParams. The settings records are allocated for the caller, who frees them. RecordingLog
 * keeps the messages, because a rejected value shows up both in the result and in the log.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "voice/devices/DeviceSettings.h"
#include "voice/devices/tests/RecordingLog.h"

namespace OVCL {
namespace {

// The smallest sub-system that the description functions accept. Its audio sub-system number and
// its OS name are the useful answers; it lists no devices and every look-up fails.
class Subsystem : public SubSystem {
 public:
  int32_t GetAudioSubSystem() override { return 1; }
  const char* GetOsName() override { return "Linux"; }
  // The comma stores the zero count first and then returns 0 as the result.
  int32_t GetDeviceList(SSDevice*, uint32_t* count) override { return *count = 0, 0; }
  int32_t GetDevice(const OVCL_DeviceId*, SSDevice&) override { return UnknownDevice; }
  bool HasDevice(const OVCL_DeviceId*) override { return false; }
  int32_t StartDevice(DeviceHandle) override { return 0; }
  int32_t StopDevice(DeviceHandle) override { return 0; }
  int32_t CloseDevice(DeviceHandle) override { return 0; }
  void StateDump(const std::string&, Filum::Util::StateDumper*) override {}
};

SSDevice headset() {
  SSDevice e;
  e.hardware_id = {"usb-headset", 2, 0x1234, 0x5678, 9};
  e.ovcl_device.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_HEADSET;
  e.processing[1] = true;  // p1 -> 0x4
  e.processing[8] = true;
  return e;
}

TEST(DeviceSettingsTest, DescriptionsCarryTheEntryInEngineCodes) {
  RecordingLog log;
  Subsystem s;
  SSDevice e = headset();
  cdsp_device_key in = DeviceSettingsOf::logInputDeviceInfo(&log, &s, e);
  EXPECT_EQ(in.host_api, 3u);
  EXPECT_EQ(in.interface, 1u);
  EXPECT_EQ(in.mode, 1u);
  EXPECT_EQ(in.type, 1u);
  // The two flags set in headset() land on their own bits: processing[1] gives 0x4 and
  // processing[8] gives 0x100, together 0x104.
  EXPECT_EQ(in.processing, 0x104u);
  EXPECT_EQ(in.rid, 9);
  EXPECT_STREQ(in.name, "usb-headset");
  EXPECT_TRUE(log.HasText("rev: 9"));
  cdsp_device_key out = DeviceSettingsOf::logOutputDeviceInfo(&log, &s, e);
  // The entry's revision 9 is left out for an output, both here and in the log text.
  EXPECT_EQ(out.rid, 0);
  EXPECT_EQ(out.type, 6u);
  // Looks at the newest line alone, since the input's description logged earlier does contain the
  // revision.
  EXPECT_EQ(log.lines.back().text.find("rev"), std::string::npos);
}

TEST(DeviceSettingsTest, DefaultInputRecordWithOverrides) {
  RecordingLog log;
  Subsystem s;
  SSDevice e = headset();
  cdsp_device_key key = DeviceSettingsOf::logInputDeviceInfo(&log, &s, e);
  // A zero leaves its switch at the default, so this table shows the plain defaults.
  int32_t none[12] = {};
  cdsp_input_device_info* r = DeviceSettingsOf::applyInputOverrides(&log, key, none, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "default");
  EXPECT_FLOAT_EQ(r->latency_ms, 50.0f);
  EXPECT_EQ(r->switches, 0x23eu);
  EXPECT_EQ(r->expected_jitter_ms, 80u);
  EXPECT_TRUE(log.HasText("mic_bulk_gain: 1.000000, 0.000000dB"));
  EXPECT_TRUE(log.HasText("ref_bulk_gain: 1.000000, 0.000000dB"));
  // The same pointer takes the next record, so this one has to be freed first or it would leak.
  cdsp_free_input_device_info(&r);

  // -1 clears a switch and +1 sets one, with the index as the bit number: 0x23e without bit 1
  // (0x2) is 0x23c, and bit 11 (0x1000) makes it 0x123c.
  int32_t overrides[12] = {0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, +1};
  r = DeviceSettingsOf::applyInputOverrides(&log, key, overrides, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->switches, 0x123cu);
  cdsp_free_input_device_info(&r);
}

TEST(DeviceSettingsTest, GainsAndModes) {
  // The second argument acts as a power of two: 0.5 * 4 is 2.0, and with -1 it is 0.5 / 2, or
  // 0.25.
  EXPECT_DOUBLE_EQ(bulkGain(0.5f, 2), 2.0);
  EXPECT_NEAR(20 * std::log10(bulkGain(0.5f, 2)), 6.02, 0.01);
  EXPECT_DOUBLE_EQ(bulkGain(0.5f, -1), 0.25);

  RecordingLog log;
  cdsp_input_device_info settings = {};
  // Phone mode 3 is refused: it is logged and becomes 0, while the preset and the block size next
  // to it still pass through.
  settings.android_phone_mode = 3;
  settings.android_recording_preset = 2;
  settings.block_size = 160;
  SubSystem::DeviceParams p = DeviceSettingsOf::checkEngineModes(&log, &settings);
  EXPECT_TRUE(log.Has("OVCLDMDEV22", "(3)"));
  EXPECT_EQ(p.android_phone_mode, 0u);
  EXPECT_EQ(p.android_recording_preset, 2u);
  EXPECT_EQ(p.block_size_override, 160u);
  EXPECT_EQ(p.channels, 1u);
  EXPECT_EQ(DeviceSettingsOf::checkEngineModes(&log, nullptr).channels, 1u);
}

TEST(DeviceSettingsTest, OutputFormats) {
  struct Row {
    // A default request picks the richest supported format, an unsupported one falls back to what
    // the mask offers, and an empty mask still ends in mono. With 0x3 (mono and headphone) a
    // surround request therefore becomes headphone.
    uint32_t supported, requested, chosen;
  } rows[] = {{0x3, OVCL_OUTPUT_FORMAT_51SURROUND, OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE},
              {0x3, OVCL_OUTPUT_FORMAT_DEFAULT, OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE},
              {0x7, OVCL_OUTPUT_FORMAT_DEFAULT, OVCL_OUTPUT_FORMAT_51SURROUND},
              {0x3, OVCL_OUTPUT_FORMAT_MONO, OVCL_OUTPUT_FORMAT_MONO},
              {0x0, OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE, OVCL_OUTPUT_FORMAT_MONO}};
  for (const Row& r : rows) EXPECT_EQ(chooseOutputFormat(r.supported, r.requested), r.chosen) << r.supported;

  RecordingLog log;
  EXPECT_EQ(DeviceSettingsOf::checkFormat(&log, OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE), 3u);
  EXPECT_EQ(DeviceSettingsOf::checkFormat(&log, OVCL_OUTPUT_FORMAT_DOZI), 8u);
  EXPECT_TRUE(log.Has("OVCLDMDEV06"));
  // A format the check does not know gives zero channels and a log line instead of a guess. The
  // missing settings record is accepted here.
  EXPECT_EQ(DeviceSettingsOf::checkFormatAndModes(&log, nullptr, 16).channels, 0u);
  EXPECT_TRUE(log.Has("OVCLDMDEV07", "(16)"));
  cdsp_output_device_info out = {};
  out.startup_delay_ms = 40;
  SubSystem::DeviceParams p = DeviceSettingsOf::checkFormatAndModes(&log, &out, OVCL_OUTPUT_FORMAT_51SURROUND);
  EXPECT_EQ(p.channels, 5u);
  EXPECT_EQ(p.android_mode_settle_duration, 40u);
}

TEST(DeviceSettingsTest, Texts) {
  EXPECT_EQ(printProcessingMask(0x23e), "NS|REG|AES|AGC|DRC|MIX");
  // 0x40 has no name, so its decimal value 64 is printed.
  EXPECT_EQ(printProcessingMask(0x40), "UNKNOWN(64)");
  EXPECT_EQ(printProcessingMask(0), "");
  EXPECT_EQ(printProcessingMask2(0x1f), "CNG|REV|LIM|EQ|IRS");
  // The unknown part shows the whole mask, not the remainder: bit 0x1 prints as CNG, yet the
  // number is 33 and not 32.
  EXPECT_EQ(printProcessingMask2(0x21), "CNG|UNKNOWN(33)");
  EXPECT_EQ(printPhoneMode(2), "IN_COMM");
  EXPECT_EQ(printStreamType(1), "VOICE");
  EXPECT_EQ(printRecordingPreset(7), "UNKNOWN(7)");
}

}  // namespace
}  // namespace OVCL
