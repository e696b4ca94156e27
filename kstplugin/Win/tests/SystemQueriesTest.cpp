/*
 * Checks the functions that report on the host system by giving them fixed input and comparing the
 * results with tables of expected values. Parsers receive their text directly, functions that read
 * a file get a path in a scratch directory or one that does not exist, and the .NET queries read a
 * fake registry filled by each test. A few checks also ask the running machine, and these assert
 * only what is expected of any host the tests run on.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/fake/ScratchDir.h"
#include "talk/base/logging.h"
#include "talk/tests/LogCapture.h"
#include "winUtils.h"

namespace {

using kst::platform::ScratchDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it.
void writeFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(UserPrivilege, AdministratorsAreRootOrAdministrationGroupMembers) {
  struct Case {
    std::uint32_t uid;
    std::vector<std::string> groups;
    std::int32_t state;
  };
  // User id 0 needs no group, and otherwise one matching group is enough. Names must match exactly
  // and in case, so "Sudo" and "sudoers" leave the user at 1.
  const Case cases[] = {
      {0, {}, 0},
      {1000, {"users", "sudo"}, 0},
      {1000, {"wheel"}, 0},
      {1000, {"admin"}, 0},
      {1000, {"users", "Sudo", "sudoers"}, 1},
      {1000, {}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(privilegeStateFor(c.uid, c.groups), c.state) << c.uid;
  EXPECT_EQ(privilegeText(0), "Admin");
  EXPECT_EQ(privilegeText(1), "Standard");
  EXPECT_EQ(privilegeText(2), "Unknown");
  // The running process always has a group list, so the answer is never unknown.
  const UserPrivilege mine = queryUserPrivilege();
  EXPECT_NE(mine.state, 2);
  // Only root has a certain answer; for another user it depends on the groups of whoever runs the
  // test.
  if (geteuid() == 0) {
    EXPECT_EQ(mine.state, 0);
  }
}

TEST(UacSettings, AllFourValuesOrTheEmptyTree) {
  // The fields are positional: the elevation type comes first and EnableLUA last. The output sorts
  // the names alphabetically and writes each number as a quoted string.
  EXPECT_EQ(uacSettingsJson(UacPolicy{3, 5, 3, 1}),
            "{\n"
            "    \"ConsentPromptBehaviorAdmin\": \"5\",\n"
            "    \"ConsentPromptBehaviorUser\": \"3\",\n"
            "    \"EnableLUA\": \"1\",\n"
            "    \"ProcessElevationType\": \"3\"\n"
            "}\n");
  // Missing EnableLUA (or an unreadable token) leaves the empty tree although the others exist.
  EXPECT_EQ(uacSettingsJson(UacPolicy{3, 5, 3, std::nullopt}), "{\n}\n");
  EXPECT_EQ(uacSettingsJson(UacPolicy{std::nullopt, 5, 3, 1}), "{\n}\n");
  // The host running the tests has no such policy to read, so the real query ends in the empty
  // tree as well.
  EXPECT_EQ(uacSettingsJson(queryUacPolicy()), "{\n}\n");
}

// Answers from the maps a test fills, with full key paths joined by backslashes. An absent entry
// gives nullopt, which differs from a key that exists with an empty list of subkeys. Lookups are
// exact and case-sensitive.
class FakeRegistry : public RegistryView {
 public:
  std::map<std::string, std::vector<std::string>> keys;
  std::map<std::pair<std::string, std::string>, std::string> strings;
  std::map<std::pair<std::string, std::string>, std::uint32_t> dwords;

  std::optional<std::vector<std::string>> subKeys(const std::string& key) const override {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> readString(const std::string& key, const std::string& name) const override {
    auto it = strings.find({key, name});
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint32_t> readDword(const std::string& key, const std::string& name) const override {
    auto it = dwords.find({key, name});
    if (it == dwords.end()) return std::nullopt;
    return it->second;
  }
};

const std::string kNdp = "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP";

TEST(DotNetVersions, OwnVersionsThenSubKeysThenTheReleaseName) {
  FakeRegistry registry;
  // v3.5 has a version of its own and is listed directly. v4 has none, so its subkeys Client and
  // Full are listed under their own names. CDF does not begin with a lower-case v and adds
  // nothing.
  registry.keys[kNdp] = {"CDF", "v3.5", "v4", "v4.0", "V9"};
  registry.strings[{kNdp + "\\v3.5", "Version"}] = "3.5.30729.4926";
  registry.keys[kNdp + "\\v4"] = {"Client", "Full"};
  registry.strings[{kNdp + "\\v4\\Client", "Version"}] = "4.7.02053";
  registry.strings[{kNdp + "\\v4\\Full", "Version"}] = "4.7.02053";
  registry.keys[kNdp + "\\v4.0"] = {"Client"};  // no version anywhere: contributes nothing
  registry.strings[{kNdp + "\\V9", "Version"}] = "9";  // not a lower-case v
  // 461308 lies above the highest threshold, 394802, so the release name added at the end is
  // "4.6.2 or later", although the subkeys say 4.7.
  registry.dwords[{kNdp + "\\v4\\Full", "Release"}] = 461308;
  EXPECT_EQ(dotNetVersions(registry),
            ".Net v3.5.30729.4926, .Net Client v4.7.02053, .Net Full v4.7.02053, .Net v4.6.2 or later");

  EXPECT_EQ(dotNetVersions(FakeRegistry()), "");
  EXPECT_EQ(getDotNetVersionsText(), "");
}

TEST(DotNetVersions, ReleaseNumbersNameTheFourFiveAndFourSixFamilies) {
  // The numbers are lower bounds. 378388 is one below the first bound and gets no name, and 394801
  // is one below the last and still counts as 4.6.1.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {378388, ""},
      {378389, ".Net v4.5"},
      {378675, ".Net v4.5.1"},
      {379893, ".Net v4.5.2"},
      {393295, ".Net v4.6"},
      {394254, ".Net v4.6.1"},
      {394801, ".Net v4.6.1"},
      {394802, ".Net v4.6.2 or later"},
  };
  for (const auto& [release, name] : cases) {
    FakeRegistry registry;
    // The key exists but lists no versions, so the release name stands alone, without a separator
    // before it.
    registry.keys[kNdp] = {};
    registry.dwords[{kNdp + "\\v4\\Full", "Release"}] = release;
    EXPECT_EQ(dotNetVersions(registry), name) << release;
  }
}

TEST(PowerScheme, LogsTheActiveProfileOrTheFailure) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  ScratchDir dir("kst-power");
  writeFile(dir / "platform_profile", "balanced\n");
  logActivePowerScheme((dir / "platform_profile").string());
  EXPECT_NE(captured->take().find("Active power scheme: balanced\n"), std::string::npos);
  writeFile(dir / "empty", "");
  // An empty file counts as a failure just like a missing one, so no blank profile name is logged.
  for (const char* path : {"empty", "missing"}) {
    logActivePowerScheme((dir / path).string());
    EXPECT_NE(captured->take().find("Failed to determine the active power scheme"), std::string::npos) << path;
  }
  talk_base::testing::resetLogging();
}

TEST(CameraName, HexadecimalIdsOfTheDevicePathInDecimal) {
  // Up to four hexadecimal digits are read after each marker, in either case, and printed in
  // decimal: 046d is 4 * 256 + 6 * 16 + 13 = 1133. Reading stops at the first other character, so
  // 12zz gives 0x12 = 18 and zz12 gives nothing. A missing id leaves its place empty.
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1d4a&0&0000#{65e8773d}",
       "UVC Camera VendorID_1133 ProductID_2085"},
      {"USB#VID_FFFF&PID_0001", "UVC Camera VendorID_65535 ProductID_1"},
      {"usb#vid_046d&mi_00", "UVC Camera VendorID_1133 ProductID_"},
      {"/dev/video0", "UVC Camera VendorID_ ProductID_"},
      {"usb#vid_4", "UVC Camera VendorID_4 ProductID_"},  // fewer than four digits at the end
      {"usb#vid_zz12&pid_12zz", "UVC Camera VendorID_ ProductID_18"},
      {"", "UVC Camera VendorID_ ProductID_"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(parseUsbVidPid(path), name) << path;
}

TEST(CursorShapes, RemoteShapesMapToSystemCursors) {
  // Several shapes share one cursor, for example 2, 7 and 8. Values outside the known shapes, such
  // as 24 and -1, fall back to 32512, the Windows arrow.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 32512},  {1, 32513},  {2, 32649},  {7, 32649},  {8, 32649},  {3, 32644},  {9, 32644},
      {10, 32644}, {4, 32645},  {11, 32645}, {12, 32645}, {5, 32515},  {6, 32648},  {13, 32512},
      {16, 32512}, {17, 32514}, {18, 32516}, {19, 32642}, {20, 32643}, {21, 32646}, {22, 32650},
      {23, 32651}, {24, 32512}, {-1, 32512},
  };
  for (const auto& [shape, cursor] : cases) EXPECT_EQ(cursorIdForType(shape), cursor) << shape;
}

TEST(FrameInterval, WholeMillisecondsAndNoDivisionByZero) {
  // The division rounds down: 1000 / 15 is 66, and 2000 frames per second give 0. Zero and
  // negative rates take 33, the interval for 30.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {15, 66}, {30, 33}, {1000, 1}, {2000, 0}, {0, 33}, {-5, 33},
  };
  for (const auto& [fps, interval] : cases) EXPECT_EQ(frameIntervalForFps(fps), interval) << fps;
}

TEST(DnsServers, NameServersOfTheResolverConfigurationInOrder) {
  // Leading blanks and tabs are accepted, and a carriage return at the end is dropped. The
  // commented line, the keyword without an address and the longer word "nameservers" add nothing.
  // The last line counts although it has no line break.
  const std::string conf =
      "# generated\n"
      "search example.test\n"
      "nameserver 10.0.0.2\n"
      "  nameserver\t192.168.1.1   # trailing words are ignored\n"
      ";nameserver 1.1.1.1\n"
      "nameserver fe80::1%eth0\r\n"
      "nameserver\n"
      "nameservers 9.9.9.9\n"
      "options ndots:2\n"
      "nameserver 127.0.0.53";
  // The entry already present shows that the parser appends to the list instead of replacing it.
  std::vector<std::string> servers{"kept"};
  parseResolverNameServers(conf, servers);
  EXPECT_EQ(servers, (std::vector<std::string>{"kept", "10.0.0.2", "192.168.1.1", "fe80::1%eth0", "127.0.0.53"}));

  ScratchDir dir("kst-dns");
  writeFile(dir / "resolv.conf", conf);
  servers.clear();
  EXPECT_EQ(getDnsServers(servers, (dir / "resolv.conf").string()), 0);
  EXPECT_EQ(servers.size(), 4u);
  // A file that cannot be read returns 1 and leaves the four servers found before untouched.
  EXPECT_EQ(getDnsServers(servers, (dir / "missing").string()), 1);
  EXPECT_EQ(servers.size(), 4u);
}

TEST(WlanSignal, FirstAssociatedInterfaceOrAStatus) {
  const std::string heading =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
  struct Case {
    std::string rows;
    std::int32_t quality;
    std::int32_t status;
  };
  // Quality is twice the level plus 100, clamped to 0 to 100: -56 gives 88, -40 would give 120 and
  // becomes 100, -120 becomes 0. A positive level is first lowered by 256, so 200 counts as -56. A
  // link value of 0 means not associated, and the row is passed over, which is why wlp2s0 supplies
  // the 60.
  const Case cases[] = {
      {"", 0, -1},
      {" wlan0: 0000    0.  -256.  -256.       0      0      0      0      0        0\n", 0, -1},
      {" wlan0: 0000   54.  -56.  -256        0      0      0      0     28        0\n", 88, 0},
      {" wlan0: 0000   70.  -40.  -256        0      0      0      0      0        0\n", 100, 0},
      {" wlan0: 0000   20.  200.  -256        0      0      0      0      0        0\n", 88, 0},  // 256 - 56
      {" wlan0: 0000   5.  -120.  -256        0      0      0      0      0        0\n", 0, 0},
      {" wlan0: 0000    0.  -90.  -256 0 0 0 0 0 0\n wlp2s0: 0000   40.  -70.  -256 0 0 0 0 0 0\n", 60, 0},
      {" wlan0: garbage\n", 0, -1},
      // Levels far outside any radio's range clamp instead of overflowing.
      {" wlan0: 0000   5.  2060135594.  -256        0      0      0      0      0        0\n", 100, 0},
      {" wlan0: 0000   5.  -2060135594.  -256        0      0      0      0      0        0\n", 0, 0},
  };
  for (const Case& c : cases) {
    const WlanSignal signal = parseWirelessTable(heading + c.rows);
    EXPECT_EQ(signal.quality, c.quality) << c.rows;
    EXPECT_EQ(signal.status, c.status) << c.rows;
  }
  // Status -2 means the table could not be read, as opposed to -1 for a table without an
  // associated interface.
  const WlanSignal unreadable = getWlanSignalQuality("/nonexistent/wireless");
  EXPECT_EQ(unreadable.status, -2);
  EXPECT_EQ(unreadable.quality, 0);
}

}  // namespace
