/*
 * Compares the text forms of result codes, enums, masks, device records, configurations,
 * statistics and switches with exact strings, and checks how device ids and device infos compare.
 * Printers that write to a stream are run through one helper that returns what they wrote;
 * functions that return text are called directly. The tests share no state: records start zeroed
 * and get only the values under test, so the zeros and nulls left in them are part of the expected
 * text. Changing a label, the field order or a space in a printer therefore fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "voice/client/OVCL_Text.h"

namespace OVCL {
namespace {

// Runs a printer on a fresh stream with default formatting, so no width or precision carries over
// from an earlier call.
template <typename F, typename... A>
std::string Text(F print, const A&... args) {
  std::ostringstream out;
  print(out, args...);
  return out.str();
}

TEST(OvclResultText, KnownCodesAndUnknownOnes) {
  EXPECT_STREQ(ErrorToString(0), "No Error");
  EXPECT_STREQ(ErrorToString(2), "Client library uninitialized: call OVCL_Initialize");
  EXPECT_STREQ(ErrorToString(32), "Device database structure is corrupted");
  // 33 lies just past the highest code checked above, and the negative values must reach the
  // fallback rather than be used as an index.
  for (int32_t code : {33, -1, 1000, INT32_MIN}) EXPECT_STREQ(ErrorToString(code), "Unknown error") << code;
}

TEST(OvclEnumText, NamesAndUnknownForms) {
  using Print = std::ostream& (*)(std::ostream&, int32_t);
  // The printers share one signature, so a single table covers them. An unlisted value prints the
  // UNKNOWN name with its number. Physical type 0 is a listed value that happens to be called
  // UNKNOWN, so it has no number, while 7 has one.
  struct Case {
    Print print;
    int32_t value;
    const char* text;
  } cases[] = {
      {printCodec, 8, "OVCL_CODEC_ILBC"},
      {printCodec, 9, "OVCL_CODEC_UNKNOWN (9)"},
      {printLogLevel, 512, "OVCL_LOG_DEBUG"},
      {printLogLevel, 256, "OVCL_LOG_LEVEL_UNKNOWN (256)"},
      {printPhysicalType, 0, "OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN"},
      {printPhysicalType, 7, "OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN (7)"},
      {printClientProtocol, 255, "OVCL_CLIENT_PROTOCOL_RTP"},
      {printClientProtocol, 1, "OVCL_CLIENT_PROTOCOL_UNKNOWN (1)"},
      {printAudioSubSystem, -3, "OVCL_AUDIO_SUBSYSTEM_UNKNOWN (-3)"},
      {printDirection, 3, "OVCL_DIRECTION_INPUT_AND_OUTPUT"},
      {printOutputFormat, 2, "OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE"},
      {printOutputFormat, 8, "OVCL_OUTPUT_FORMAT_TORVA"},
      {printWaveFormatType, 2, "OVCL_WAVFORMAT_UNKNOWN (2)"},
      {printSpeakerTest, 3, "OVCL_SPKTEST_UNKNOWN (3)"},
      {printDumpType, 3, "OVCL_DUMP_TYPE_UNKNOWN (3)"},
      {printDeviceChange, 4, "OVCL_DEVICE_CHANGE_PROPERTIES"},
      {printDeviceType, 4, "OVCL_DEVICE_TYPE_UNKNOWN (4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.print, c.value), c.text);
}

TEST(OvclEnumText, MasksListEachBitNeverTheCombinedName) {
  EXPECT_EQ(directionMaskToString(0), "NONE");
  // printDirection gives 3 a name of its own, but as a mask it is split into bits 1 and 2.
  EXPECT_EQ(directionMaskToString(3), "OVCL_DIRECTION_INPUT | OVCL_DIRECTION_OUTPUT");
  EXPECT_EQ(directionMaskToString(4), "OVCL_DIRECTION_UNKNOWN (4)");
  // 5 is 1 + 4: the known bit by name, then the unknown bit with its value.
  EXPECT_EQ(directionMaskToString(5), "OVCL_DIRECTION_INPUT | OVCL_DIRECTION_UNKNOWN (4)");
  // The top bit must be reached as well, and its value prints as a signed 32-bit number.
  EXPECT_EQ(directionMaskToString(0x80000000u), "OVCL_DIRECTION_UNKNOWN (-2147483648)");
  EXPECT_EQ(outputFormatMaskToString(0), "NONE");
  EXPECT_EQ(outputFormatMaskToString(3), "OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE");
  EXPECT_EQ(outputFormatMaskToString(16), "OVCL_OUTPUT_FORMAT_UNKNOWN (16)");
}

TEST(OvclDeviceId, TextAndByteOrder) {
  // 24 bytes at two hex digits each make 48 characters, with leading zeros kept.
  EXPECT_EQ(deviceIdToString(OVCL_NO_DEVICE), std::string(48, '0'));
  // Byte 0 is printed first, so an id whose first byte is 2 starts with "02".
  EXPECT_EQ(deviceIdToString(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER), "02" + std::string(46, '0'));
  OVCL_DeviceId a{}, b{};
  for (int i = 0; i < 24; ++i) a.bytes[i] = b.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(deviceIdToString(a).substr(0, 6), "a0a1a2");
  // The ids now differ in the last byte only, so a comparison that stops early would call them
  // equal. As signed bytes 0x80 would be -128 and sort before 0x7f.
  a.bytes[23] = 0x7f;
  b.bytes[23] = 0x80;
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a < b);  // bytes compare unsigned
  EXPECT_FALSE(b < a);
  // Inserted out of order on purpose: the follower id starts with 01 and must sort before a0, and
  // b must come last.
  std::map<OVCL_DeviceId, int> byId{{b, 2}, {a, 1}, {OVCL_DEFAULT_AUDIO_FOLLOWER, 0}};
  EXPECT_EQ(byId.begin()->second, 0);
  EXPECT_EQ(byId.rbegin()->second, 2);
}

TEST(OvclDeviceInfo, InequalityIgnoresPhysicalTypeAndNameTail) {
  OVCL_DeviceInfo a{};
  // Fills indexes 0 to 254; the zero from the initialisation stays at 255 as the terminator.
  std::memset(a.name, 'x', 255);
  OVCL_DeviceInfo b = a;
  b.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_HEADSET;
  EXPECT_FALSE(a != b);
  a.name[255] = 'y';  // no terminator at all: still only 255 characters count
  EXPECT_FALSE(a != b);
  // Index 254 is the last character that counts.
  b.name[254] = 'z';
  EXPECT_TRUE(a != b);
  // Makes the two equal again, so the next check rests on the default communication device alone.
  b = a;
  b.default_communication_device = OVCL_DIRECTION_OUTPUT;
  EXPECT_TRUE(a != b);
  // The text stops at 255 characters too.
  EXPECT_NE(Text(printDeviceInfo, a).find(" name:" + std::string(255, 'x') + " direction:NONE"), std::string::npos);
}

TEST(OvclRecordText, DeviceInfoAndWaveFormat) {
  OVCL_DeviceInfo info{};
  info.id = OVCL_DEFAULT_AUDIO_FOLLOWER;
  std::strcpy(info.name, "Default Audio Device");
  // Inside a device record type and physical_type print as plain numbers, unlike the masks around
  // them, which print names.
  info.type = OVCL_DEVICE_TYPE_FOLLOWER;
  info.direction = 3;
  info.supported_formats = 3;
  // The default device fields are direction masks, not flags, so 1 prints as the input direction.
  info.default_audio_device = 1;
  EXPECT_EQ(Text(printDeviceInfo, info),
            "{ id:01" + std::string(46, '0') +
                " name:Default Audio Device direction:OVCL_DIRECTION_INPUT | OVCL_DIRECTION_OUTPUT"
                " supported_formats:OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE"
                " default_audio_device:OVCL_DIRECTION_INPUT default_communication_device:NONE type:2 physical_type:0}");
  // The text has its own order: channels come first although they are the last member set here.
  EXPECT_EQ(Text(printWaveFormat, OVCL_WaveFormat{OVCL_WAVFORMAT_IEEE_FLOAT, 48000, 2}),
            "{ channels:2 format:OVCL_WAVFORMAT_IEEE_FLOAT sampling_rate:48000}");
}

TEST(OvclRecordText, ConfigurationsPrintNullsAndLeaveOutSecrets) {
  OVCL_LoggingConfig logging{};
  logging.level = 256;
  EXPECT_EQ(Text(printLoggingConfig, logging),
            "{ level:OVCL_LOG_LEVEL_UNKNOWN (256) file:(NULL) use_native_logger:False callback:0 context:0}");

  OVCL_ClientConfig config{};
  // The largest 64-bit value would show a signed or narrowed print at once.
  config.client_id = UINT64_MAX;
  config.codec = OVCL_CODEC_G722;
  config.rtp_payload_type = 9;
  config.enabled_srtp = 1;
  config.crypto_suite = 2;
  config.local_port = 5004;
  config.server_address = "127.0.0.1";
  // The key and its length are set, yet the expected line has no field for them. As the whole line
  // is compared, printing either would fail the test.
  static const uint8_t key[30] = {0x5a};
  config.downlink_key.key = key;
  config.downlink_key.length = 30;
  config.logging.level = OVCL_LOG_DEBUG;
  config.logging.file = "c.log";
  // A value other than 1 shows that the flag is tested against zero and not against one.
  config.logging.use_native_logger = 7;
  std::string text = Text(printClientConfig, &config);
  EXPECT_EQ(text,
            "{ client_id: 18446744073709551615 codec: 7 rtp_payload_type: 9 enabled_srtp: 1 crypto_suite:2"
            " logging: { level:OVCL_LOG_DEBUG file:c.log use_native_logger:True callback:0 context:0}"
            " transport: { callback: 0 context:0 local_port:5004 server_address:127.0.0.1 server_port:0}}");
  EXPECT_EQ(Text(printClientConfig, static_cast<const OVCL_ClientConfig*>(nullptr)), "(NULL)");
  // This printer takes an untyped pointer and prints only empty braces for one that isn't null, so
  // passing another record type does no harm.
  EXPECT_EQ(Text(printClientInternalConfig, static_cast<const void*>(&config)), "{}");
  EXPECT_EQ(Text(printClientInternalConfig, static_cast<const void*>(nullptr)), "(NULL)");

  OVCL_LibraryConfig library{};
  library.subsystem = OVCL_AUDIO_SUBSYSTEM_PULSEAUDIO;
  EXPECT_EQ(Text(printLibraryConfig, library),
            "{ subsystem:OVCL_AUDIO_SUBSYSTEM_PULSEAUDIO subsystem_options:0 device_change_callback:0"
            " logging:{ level:OVCL_LOG_DEFAULT file:(NULL) use_native_logger:False callback:0 context:0} context:0}");
}

TEST(OvclRecordText, StatisticsLabelsAndHistograms) {
  OVCL_ClientStats stats{};
  stats.in_jitter = 17;
  // Default stream precision is six significant digits, so a third prints as 0.333333.
  stats.in_packet_loss_percent = 1.0f / 3.0f;
  stats.audio_stats.snr = 12.5f;
  stats.uplink_packet_corrected_count = 4;
  std::string text = Text(printClientStats, stats);
  // rfind with position 0 only matches at the start, so this checks the prefix. The 40 characters
  // of a label include its leading space and colon: " audio_stats:" is 13, leaving 27 spaces.
  EXPECT_EQ(text.rfind("{ audio_stats:" + std::string(27, ' ') + "{ avg_gain:0 mic_clipping:0 output_level:0 ser:0"
                       " snr:12.5 transmit_level:0}", 0), 0u);
  EXPECT_NE(text.find(" in_jitter:" + std::string(29, ' ') + "17 in_latency:"), std::string::npos);
  EXPECT_NE(text.find(" in_packet_loss_percent:" + std::string(16, ' ') + "0.333333 "), std::string::npos);
  EXPECT_NE(text.find(" uplink_packet_corrected_count:" + std::string(9, ' ') + "4}"), std::string::npos);
  // Every field's label pads to 40 characters: 32 fields.
  size_t labels = 0;
  // Counting colons counts labels, as no value contains one. The extra 6 belong to the nested
  // audio_stats record, whose labels aren't padded.
  for (size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) ++labels;
  EXPECT_EQ(labels, 32u + 6u);

  OVCL_ClientTotals totals{};
  // Set so that its absence from the exact line below proves the id is left out.
  std::strcpy(totals.external_id, "never printed");
  totals.local_port = 40000;
  // 2^40 needs more than 32 bits, so a narrowed total would print as 0.
  totals.in_data_total = 1ull << 40;
  // Setting the first entry of one histogram and the last of the other shows that all ten are
  // printed, in index order.
  totals.delay_percentile[0] = 3;
  totals.jitter_percentile[9] = 65535;
  totals.voice_level = -42.25f;
  EXPECT_EQ(Text(printClientTotals, totals),
            "{ audio_total:0 avg_rtt_to_as:0 conceals_total:0 delay_percentile: 3 0 0 0 0 0 0 0 0 0 echo_high:0"
            " in_data_total:1099511627776 in_packets_total:0 jitter_percentile: 0 0 0 0 0 0 0 0 0 65535"
            " last_rtt_to_as:0 local_port:40000 max_rtt_to_as:0 noise_high:0 out_data_total:0 out_packets_total:0"
            " voice_level:-42.25 voice_level_low:0}");
}

TEST(OvclSwitchText, TriStateAndBothLayouts) {
  // Only the sign decides: below zero is OFF, above zero ON, and zero leaves the default.
  EXPECT_EQ(switchToString(-5), "OFF");
  EXPECT_EQ(switchToString(7), "ON");
  EXPECT_EQ(switchToString(0), "DEFAULT");

  OVCL_ProcessingSwitches s{};
  s.acoustic_echo_supression = 1;
  s.non_stationary_noise_suppression = -1;
  s.comfort_noise_generation = 2;
  s.output_static_equalization = -2;
  s.forward_error_correction = 1;
  std::string line = Text(printProcessingSwitches, s);
  EXPECT_EQ(line.rfind("{ input:{ dynamic_equalization:DEFAULT noise_suppression:DEFAULT regularization:DEFAULT"
                       " acoustic_echo_supression:ON", 0), 0u);
  EXPECT_NE(line.find(" non_stationary_noise_suppression:OFF} output:{ comfort_noise_generation:ON reverb:DEFAULT"
                      " limiter:DEFAULT static_equalization:OFF irs_receive_filter:DEFAULT} conference:{"
                      " jitter_buffer:DEFAULT soundfield_downlink_gating:DEFAULT forward_error_correction:ON} }"),
            std::string::npos);

  // This layout takes the switches as three plain arrays, one per group, in print order. output[0]
  // is therefore comfort noise generation, and conference[2] is forward error correction, the very
  // last line.
  int32_t input[12] = {}, output[5] = {-1, 0, 0, 0, 0}, conference[3] = {0, 0, 3};
  std::ostringstream out;
  printProcessingSwitchesMultiline(out, input, output, conference);
  std::string lines = out.str();
  EXPECT_EQ(lines.rfind("\tinput:\n\t\tdynamic_equalization: DEFAULT\n", 0), 0u);
  EXPECT_NE(lines.find("\toutput:\n\t\tcomfort_noise_generation: OFF\n"), std::string::npos);
  const std::string tail =
      "\tconference:\n\t\tjitter_buffer: DEFAULT\n\t\tsoundfield_downlink_gating: DEFAULT\n"
      "\t\tforward_error_correction: ON\n";
  // Must stop the test when it fails, because the subtraction below would wrap for a text shorter
  // than the tail.
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(lines.substr(lines.size() - tail.size()), tail);
}

}  // namespace
}  // namespace OVCL
