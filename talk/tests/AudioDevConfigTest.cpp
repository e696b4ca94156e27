// Per-model audio device settings: hardware ids, the model key and its look-up in config.xml's
// device entries, and a real sound server's devices read as Windows endpoints.
#include "talk/media/devices/audiodevconfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "talk/base/config_handler.h"
#include "platform/audio/AudioService.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/PulseAudioServer.h"

namespace {

using kst::platform::audio::AudioDevice;

// Holds the three out-parameters of the parsers together, so that a table row is compared in one
// EXPECT_EQ. The member order is class, vendor, product, while the parsers take vendor, product,
// class.
struct Parts {
  std::string deviceClass, vendor, product;
  bool operator==(const Parts&) const = default;
};
// Makes a failed comparison readable: GoogleTest prints Parts through this operator, for example
// as USB:046D:0A44. It has to stay in the namespace of Parts to be found.
std::ostream& operator<<(std::ostream& out, const Parts& p) {
  return out << p.deviceClass << ":" << p.vendor << ":" << p.product;
}

TEST(AudioDevConfig, HardwareIdsGiveClassVendorAndProduct) {
  const struct {
    const char* id;
    int formFactor;
    Parts expected;
  } rows[] = {
      {R"({1}.USB\VID_046D&PID_0A44&MI_00\7&2A0F2F7E&0&0000)", 5, {"USB", "046D", "0A44"}},
      {R"({1}.HDAUDIO\FUNC_01&VEN_10EC&DEV_0269&SUBSYS_17AA2215)", 1, {"HDAUDIO", "10EC", "0269"}},
      // A display sink is HDMI whatever its bus; its tags stay those of its bus.
      {R"({1}.HDAUDIO\FUNC_01&VEN_8086&DEV_2812)", kFormFactorDigitalDisplay, {"HDMI", "8086", "2812"}},
      {R"({1}.USB\VID_17E9&PID_4301)", kFormFactorDigitalDisplay, {"HDMI", "17E9", "4301"}},
      // Tags are case-sensitive; an id that ends early gives what is there.
      {R"({1}.USB\vid_046d&pid_0a44)", 1, {"USB", "", ""}},
      {R"({1}.USB\VID_04)", 1, {"USB", "04", ""}},
      {R"({1}.USB)", 1, {"USB", "", ""}},
      {"no full stop VEN_1234", 1, {"", "1234", ""}},
      {"", 1, {"", "", ""}},
  };
  for (const auto& row : rows) {
    // Starting from "old" shows that a part the id lacks is cleared and not left over: the row
    // that stops at {1}.USB must give empty vendor and product.
    Parts got{"old", "old", "old"};
    ParseHardwareIdWithHdmi(row.id, row.formFactor, got.vendor, got.product, got.deviceClass);
    EXPECT_EQ(got, row.expected) << row.id;
  }
}

// The class is treated differently from the two ids here: it is written only when a hash ends it,
// whereas vendor and product are cleared when their tags are missing.
TEST(AudioDevConfig, InterfacePathsGiveTheClassBeforeTheFirstHash) {
  const struct {
    const char* path;
    Parts expected;
  } rows[] = {
      {R"(\\?\USB#VID_046D&PID_0825&MI_02#6&1C1F8E2A&0&0002#{6994AD04})", {"USB", "046D", "0825"}},
      {R"(\\?\HDAUDIO#FUNC_01&VEN_10EC&DEV_0269#4&1A2B)", {"HDAUDIO", "10EC", "0269"}},
      // Without a hash the class stays as it was.
      {R"(\\?\ROOT)", {"kept", "", ""}},
      {"#VEN_1", {"", "1", ""}},
  };
  for (const auto& row : rows) {
    // The class gets a start value of its own, since the path without a hash must hand back "kept"
    // while both "old" values become empty.
    Parts got{"kept", "old", "old"};
    ParseHardwareIdVendorProduct(row.path, got.vendor, got.product, got.deviceClass);
    EXPECT_EQ(got, row.expected) << row.path;
  }
}

// Builds a configuration whose devices element holds exactly the given entries. The text is pasted
// in unescaped, so it must be well-formed XML; an empty string gives a configuration with no entry
// at all.
std::unique_ptr<ConfigHandler> poolWith(const std::string& devices) {
  auto pool = std::make_unique<ConfigHandler>("");
  const std::string xml = "<config><devices>" + devices + "</devices></config>";
  pool->parseConfigXML(xml.data(), xml.size());
  return pool;
}

// One entry with a single integer property. Id and name go into quoted attributes as they are, so
// neither may contain a double quote.
std::string device(const std::string& id, const std::string& name, int value) {
  return R"(<device id=")" + id + R"("><property name=")" + name + R"(" value=")" + std::to_string(value) +
         R"("/></device>)";
}

// Which entry a device's parts select, from the most specific form to the most general.
TEST(AudioDevConfig, TheMostSpecificEntryWins) {
  const struct {
    const char* what;
    std::string entries;
    // 1 looks among the MIC entries and 2 among the SPK entries.
    int direction;
    Parts parts;
    int expected;  // the "which" value of the chosen entry, -1 for none
  } rows[] = {
      {"a vendor entry when no entry names the model",
       device("WIN:MIC:USB:046D", "which", 3) + device("MIC", "which", 8), 1, {"USB", "046D", "0A44"}, 3},
      {"the full key over the vendor", device("mic:usb:046d:0a44", "which", 2) + device("WIN:MIC:USB:046D", "which", 3),
       1, {"USB", "046D", "0A44"}, 2},
      {"the WIN: form over the plain one", device("WIN:MIC:USB:046D:0A44", "which", 1) + device("MIC:USB:046D:0A44", "which", 2),
       1, {"USB", "046D", "0A44"}, 1},
      {"a class entry", device("SPK:HDMI", "which", 6) + device("SPK", "which", 8), 2, {"HDMI", "8086", "2812"}, 6},
      {"the type word alone takes every microphone", device("MIC", "which", 8), 1, {"PCI", "1", "2"}, 8},
      {"a speaker is not a microphone", device("MIC", "which", 8), 2, {"USB", "046D", "0A44"}, -1},
      {"another vendor", device("WIN:MIC:USB:046D", "which", 3), 1, {"USB", "0D8C", "0014"}, -1},
  };
  for (const auto& row : rows) {
    const auto pool = poolWith(row.entries);
    // The seeded property tells two outcomes apart: a hit must replace the whole map, so that only
    // "which" remains, and a miss must leave the map as it was.
    AudioDevicePropertyMap properties{{"untouched", 1}};
    // The key is built from the same parts as the look-up gets. Entry ids match it whatever their
    // case: the row with mic:usb:046d:0a44 must be chosen for the vendor 046D and the product
    // 0A44.
    const std::string key = audioDeviceConfigKey(row.direction, row.parts.deviceClass, row.parts.vendor,
                                                 row.parts.product, true);
    // Vendor comes before class here, but after it in the key builder above. All are strings, so
    // the compiler would not notice a swap.
    const bool found = GetDeviceConfigProperties(row.direction, "dev", row.parts.vendor, row.parts.deviceClass, key,
                                                 properties, pool.get());
    EXPECT_EQ(found, row.expected >= 0) << row.what;
    if (row.expected >= 0) EXPECT_EQ(properties, (AudioDevicePropertyMap{{"which", row.expected}})) << row.what;
    else EXPECT_EQ(properties, (AudioDevicePropertyMap{{"untouched", 1}})) << row.what;
  }
  AudioDevicePropertyMap properties;
  // Without a configuration the look-up answers false, just as it does when no entry fits.
  EXPECT_FALSE(GetDeviceConfigProperties(1, "dev", "046D", "USB", "MIC:USB:046D:0A44", properties, nullptr));
}

// The answer means "excluded", not the value of the property. An entry with automatic 1, an entry
// with some other property at 0, and no entry at all each leave the device in use.
TEST(AudioDevConfig, OnlyAutomaticZeroExcludesADevice) {
  const struct {
    std::string entries;
    bool excluded;
  } rows[] = {
      {device("SPK:USB:046D:0A44", "automatic", 0), true},
      {device("SPK:USB:046D:0A44", "automatic", 1), false},
      {device("SPK:USB:046D:0A44", "aec_enabled", 0), false},
      {"", false},
  };
  for (const auto& row : rows) {
    const auto pool = poolWith(row.entries);
    EXPECT_EQ(GetAudioDeviceConfigValue(2, "dev", "046D", "USB", "SPK:USB:046D:0A44", pool.get()), row.excluded)
        << row.entries;
  }
}

TEST(AudioDevConfig, ServerDevicesReadAsWindowsEndpoints) {
  AudioDevice usb;
  usb.identifier = "alsa_output.usb-headset";
  usb.bus = "usb";
  // The ids are given in two spellings on purpose: 46d has to be padded to 046D, and 0x0a44 has to
  // lose its prefix and become 0A44.
  usb.vendorId = "46d";
  usb.productId = "0x0a44";
  EXPECT_EQ(hardwareIdStringOf(usb), R"({1}.USB\VID_046D&PID_0A44)");
  // The interface path separates its sections with hashes and ends in the server's own identifier,
  // unlike the hardware id above.
  EXPECT_EQ(interfacePathOf(usb), R"(\\?\USB#VID_046D&PID_0A44#alsa_output.usb-headset)");
  AudioDevice hdmi;
  hdmi.bus = "pci";
  hdmi.vendorId = "8086";
  hdmi.productId = "2812";
  // The profile is what makes this a display sink, as its bus is plain pci. The hardware id
  // therefore keeps PCI, and only the form factor says HDMI.
  hdmi.profile = "hdmi-stereo";
  EXPECT_EQ(hardwareIdStringOf(hdmi), R"({1}.PCI\VEN_8086&DEV_2812)");
  EXPECT_EQ(endpointFormFactorOf(hdmi), kFormFactorDigitalDisplay);
  AudioDevice virtualSink;
  EXPECT_EQ(hardwareIdStringOf(virtualSink), "");
  EXPECT_NE(endpointFormFactorOf(virtualSink), kFormFactorDigitalDisplay);
}

// Runs the look-ups against a sound server of the test's own, with the log captured, because some
// outcomes show only in the log lines.
class AudioDevConfigPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.waitReady());
    // Streams left by an earlier test go first, and time stamps are turned off, so that the
    // captured text holds only what this test logs.
    talk_base::testing::resetLogging();
    talk_base::LogMessage::LogTimestamps(false);
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  }
  void TearDown() override { talk_base::testing::resetLogging(); }
  // A null sink that carries the given properties, as a real card's sink would.
  void loadSink(const std::string& name, const std::string& properties) {
    // The double quotes are for the module's argument parser: they keep several space-separated
    // properties together as one value. A failed ASSERT here leaves only this helper, not the test
    // that calls it.
    ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=" + name + " 'sink_properties=\"" + properties +
                            "\"'"));
  }

  kst::testing::PulseAudioServer pulse;
  std::shared_ptr<talk_base::testing::CapturedText> log = std::make_shared<talk_base::testing::CapturedText>();
};

TEST_F(AudioDevConfigPulse, AUsbSinkGetsItsModelKeyAndEntry) {
  ASSERT_TRUE(isAudioSessionAvailable());
  loadSink("usbspk", "device.bus=usb device.vendor.id=046d device.product.id=0a44 device.description=Headset");
  loadSink("hdmispk", "device.bus=pci device.vendor.id=8086 device.product.id=2812 device.profile.name=hdmi-stereo");
  // The USB entry carries the WIN: form and two properties, and both must arrive. The HDMI entry
  // is a class entry that excludes its devices.
  const auto pool = poolWith(R"(<device id="WIN:SPK:USB:046D:0A44"><property name="aec_enabled" value="0"/>)"
                                      R"(<property name="spk_auto_system_unmute" value="1"/></device>)" +
                                      device("SPK:HDMI", "automatic", 0));
  AudioDevicePropertyMap properties;
  std::string key;
  EXPECT_TRUE(GetDeviceConfigForDevice(2, "usbspk", properties, key, pool.get()));
  // The key handed back is the plain one, although the entry that matched has the WIN: form; the
  // log line names the matching entry.
  EXPECT_EQ(key, "SPK:USB:046D:0A44");
  EXPECT_EQ(properties, (AudioDevicePropertyMap{{"aec_enabled", 0}, {"spk_auto_system_unmute", 1}}));
  EXPECT_NE(log->take().find("GetDeviceConfigProperties Loaded audio device config for: device. id: usbspk from key: "
                             "WIN:SPK:USB:046D:0A44 with device key: WIN:SPK:USB:046D:0A44"),
            std::string::npos);

  std::string vendor, product, deviceClass;
  // With false the key comes without its type word, so the exclusion check below has to put "SPK:"
  // in front itself. The pci bus has become HDMI through the sink's profile.
  EXPECT_TRUE(BuildAudioDeviceConfigKey(2, "hdmispk", vendor, product, deviceClass, key, false));
  EXPECT_EQ(key, "HDMI:8086:2812");
  EXPECT_TRUE(GetAudioDeviceConfigValue(2, "hdmispk", vendor, deviceClass, "SPK:" + key, pool.get()));

  // The wave path finds a device by its exact name only.
  EXPECT_TRUE(GetAudioHardwareIdFromDeviceIdWave(2, "Headset", vendor, product, deviceClass));
  // The three strings still held the HDMI sink's parts, so these values must have been written by
  // the look-up by name.
  EXPECT_EQ((Parts{deviceClass, vendor, product}), (Parts{"USB", "046D", "0A44"}));
  // One letter short is no match, and neither is the full name when asked for as a microphone.
  EXPECT_FALSE(GetAudioHardwareIdFromDeviceIdWave(2, "Headse", vendor, product, deviceClass));
  EXPECT_FALSE(GetAudioHardwareIdFromDeviceIdWave(1, "Headset", vendor, product, deviceClass));
}

TEST_F(AudioDevConfigPulse, ADeviceWithoutHardwareIdIsNotFound) {
  const auto pool = poolWith(device("SPK", "which", 1));
  AudioDevicePropertyMap properties;
  std::string key;
  // vsink names no bus: not identified, so not even the general entry applies.
  EXPECT_FALSE(GetDeviceConfigForDevice(2, "vsink", properties, key, pool.get()));
  // The type word and three empty parts, each after its colon. The key is filled in although the
  // look-up fails.
  EXPECT_EQ(key, "SPK:::");
  EXPECT_TRUE(properties.empty());
  const std::string text = log->take();
  // The friendly name is the fallback when no hardware id can be read. It is found and logged
  // here, yet it does not identify the device.
  EXPECT_NE(text.find("Getting PKEY_AudioHardwareIdString with GUID: vsink failed. Try getting its friendly name."),
            std::string::npos);
  EXPECT_NE(text.find("Device Friendly name: VirtualSink"), std::string::npos);
  std::string vendor, product, deviceClass;
  EXPECT_FALSE(GetAudioHardwareIdFromDeviceIdCore(2, "no-such-sink", vendor, product, deviceClass));
}

}  // namespace
