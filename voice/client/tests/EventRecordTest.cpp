// Field texts, enumeration names and sentences of the service provider's event records.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "voice/client/EventRecord.h"

namespace {

namespace ER = OVCL::EventRecord;

// A closing brace inside a value gains a backslash while an opening one does not, so "{x}}" is
// rendered as "{x\}\}"; the key "K{" is written unchanged. Values without a name still give a
// complete field, such as AlarmType 7 with "unknown alarm".
TEST(EventRecord, FieldsAndNames) {
  OVCL_DeviceId id{};
  // The first byte is rendered as the leading "ab" and the other 23 zero bytes as the 46 zeros
  // after it.
  id.bytes[0] = 0xab;
  // Format is read as a set of bits: 3 is 1 + 2 and lists two names. 16 alone gives "No Output
  // Format", but 0x1c is 4 + 8 + 16, and there that name is left out beside the other two.
  struct Case {
    std::string got, want;
  } cases[] = {
      {ER::addField("K", "a}b"), "K:{a\\}b}"},
      {ER::addField("K{", "{x}}"), "K{:{{x\\}\\}}"},
      {ER::Format(0), "Format:{Default Format}"},
      {ER::Format(3), "Format:{Mono Format, Ostrel Headphone Format}"},
      {ER::Format(16), "Format:{No Output Format}"},
      {ER::Format(0x1c), "Format:{5.1 Surround Format, Ostrel Conference Phone Format}"},
      {ER::AlarmType(3), "AlarmType:{network uplink alarm}"},
      {ER::AlarmType(5), "AlarmType:{network uplink alarm}"},
      {ER::AlarmType(4), "AlarmType:{network downlink alarm}"},
      {ER::AlarmType(6), "AlarmType:{network downlink alarm}"},
      {ER::AlarmType(7), "AlarmType:{unknown alarm}"},
      {ER::AlarmSeverity(-1), "AlarmSeverity:{unknown level}"},
      {ER::Direction(0), "Direction:{Input/Output Unknown}"},
      {ER::Direction(2), "Direction:{Output}"},
      {ER::TunnelId(""), "TunnelId:{Undefined}"},
      {ER::TunnelMode(3), "TunnelMode:{TLS}"},
      {ER::TunnelType(2), "TunnelType:{DODU}"},
      {ER::VolumeMute(1, true), "SystemSpeakerMute:{true}"},
      {ER::VolumeLevel(2, 0.456), "MicrophoneVolume:{0.46}"},
      {ER::VolumeLevel(9, 1), "UnknownSystemVolumeChangeType:{1.00}"},
      {ER::NoDevice("Input"), "Input:{No Device}"},
      {ER::Device(id), "GUID:{ab" + std::string(46, '0') + "}"},
      {ER::ClientMessage("01", "hi"), "ClientMessage01:{hi}"},
      {OVCL::VppVersionText(), "2.17.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Direction 3 has two number columns, which stay as empty quotes when no numbers are passed;
// direction 2 has one.
TEST(EventRecord, DeviceFieldColumnsFollowTheDirection) {
  OVCL_DeviceInfo info{};
  std::memset(info.name, 'n', sizeof info.name);  // no terminator: the name stops at 255
  info.physical_type = 4;
  info.supported_formats = 1;
  const std::string name(255, 'n'), tail = "\"Mono Format\",\"" + std::string(48, '0') + "\"";
  info.direction = 3;
  EXPECT_EQ(ER::DeviceField("D", info), "D:{\"" + name + "\",\"Input/Output\",\"Headset\",\"\",\"\"," + tail + "}");
  EXPECT_EQ(ER::DeviceField("D", info, std::make_pair(7u, 9u)),
            "D:{\"" + name + "\",\"Input/Output\",\"Headset\",\"7\",\"9\"," + tail + "}");
  // With a single column, the pair (7, 9) shows its second number, 9, while a lone 5 is shown as
  // given.
  info.direction = 2;
  EXPECT_EQ(ER::DeviceField("D", info, std::make_pair(7u, 9u)),
            "D:{\"" + name + "\",\"Output\",\"Headset\",\"9\"," + tail + "}");
  EXPECT_EQ(ER::DeviceField("D", info, 5u), "D:{\"" + name + "\",\"Output\",\"Headset\",\"5\"," + tail + "}");
}

TEST(EventRecord, Sentences) {
  EXPECT_EQ(ER::describeAlarm("Mic", 12, 3, 60),
            "Name:{Mic} used for Duration:{12} seconds with Changes:{3} in the last 60 seconds");
  EXPECT_EQ(ER::describeNetwork("UDP", 5, 0, 60),
            "Connected over NetworkType:{UDP} for Duration:{5} seconds with Changes:{0} in the last 60 seconds");
  EXPECT_EQ(ER::describeLatency(40, 60, 120, 300),
            "Network latency contributed by UplinkJitterBuffer:{40} ms, DownlinkJitterBuffer:{60} ms, and "
            "AverageRoundTripTime:{120} ms with MaxRoundTripTime:{300} ms");
  // The call takes no time, so only the shape can be checked; regex_match must cover the whole
  // string, closing brace included.
  EXPECT_TRUE(std::regex_match(ER::Timestamp("LogGeneratedAt"),
                               std::regex(R"(LogGeneratedAt:\{\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\})")));
}

}  // namespace
