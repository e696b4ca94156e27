/*
 * Checks the helpers that build folder paths, plugin names, colours and registry keys, using fake
 * platform services and a scratch directory. The fakes are not passed to the helpers: constructing
 * one is enough for the helpers to use it. The plugin path and log name are process-wide settings,
 * so the fixture clears them after a test. Log output goes into a shared text, and take() returns
 * and empties it, which lets a test tie an error to the call that caused it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/ksthelpers.h"
#include "platform/fake/FakeKeyValueStore.h"
#include "platform/fake/FakeKnownFolders.h"
#include "platform/fake/ScratchDir.h"
#include "talk/tests/LogCapture.h"

namespace KST {
namespace {

namespace fs = std::filesystem;
using talk_base::testing::CapturedText;
using talk_base::testing::CaptureStream;

class KstHelpersTest : public ::testing::Test {
 protected:
  // Timestamps are switched off so that a captured line starts with its severity, as the check for
  // "ERROR(ksthelpers.cpp:" at position 0 needs.
  KstHelpersTest() {
    talk_base::testing::resetLogging();
    talk_base::LogMessage::LogTimestamps(false);
    talk_base::LogMessage::AddLogToStream(new CaptureStream(log_), talk_base::LS_INFO);
  }
  ~KstHelpersTest() override {
    talk_base::testing::resetLogging();
    setPluginPath("");
    setLogName("");
  }

  kst::platform::ScratchDir scratch_;
  // Declaration order matters here: root_ is initialised from scratch_, and folders_ from root_.
  const fs::path root_ = scratch_.path();
  // The base folders end in a slash because the helpers append "Kestrin" directly to them.
  kst::platform::FakeKnownFolders folders_{(root_ / "low").string() + "/", (root_ / "local").string() + "/"};
  std::shared_ptr<CapturedText> log_ = std::make_shared<CapturedText>();
};

TEST_F(KstHelpersTest, PathsFromBaseFoldersPluginPathAndLogName) {
  const std::string low = (root_ / "low").string() + "/";
  setPluginPath("/opt/x/npkst.so");
  setLogName("meeting42");
  EXPECT_EQ(getMakerDataFolder(), low + "Kestrin");
  EXPECT_EQ(getMakerLocalFolder(), (root_ / "local").string() + "/Kestrin");
  EXPECT_EQ(getDataFolder(), low + "Kestrin/kstplugin");
  EXPECT_EQ(getLogsFolder(), low + "Kestrin/kstplugin/logs");
  EXPECT_EQ(getDownloadsFolder(), low + "Kestrin/kstplugin/downloads");
  EXPECT_EQ(getPluginFolder(), "/opt/x");
  EXPECT_EQ(getUpdaterPath(), "/opt/x/kstupdateplugin.exe");
  EXPECT_EQ(getConfigFolder(), "/opt/x/config/");
  EXPECT_EQ(getConfigXmlPath(), "/opt/x/config/config.xml");
  EXPECT_EQ(getLogFilePrefix(), low + "Kestrin/kstplugin/logs/meeting42_");
  setLogName("");
  // An empty log name still leaves the underscore, so the prefix ends in "logs/_".
  EXPECT_EQ(getLogFilePrefix(), low + "Kestrin/kstplugin/logs/_");
  EXPECT_EQ(log_->take(), "");

  setPluginPath("npkst.so");  // no folder part
  // Without a separator the whole string comes back as the folder, and the config path is built
  // below it. The error in the log is the sign that this happened.
  EXPECT_EQ(getPluginFolder(), "npkst.so");
  EXPECT_EQ(getConfigXmlPath(), "npkst.so/config/config.xml");
  EXPECT_NE(log_->take().find("ERROR(ksthelpers.cpp:"), std::string::npos);
}

TEST_F(KstHelpersTest, PcapsFolderIsCreatedOneLevelDeep) {
  EXPECT_THROW(getPcapsFolder(), fs::filesystem_error);  // the data folder does not exist yet
  // Creates the whole parent chain, so getPcapsFolder has just the last level to add. Calling it
  // again must accept the existing folder and return the same path.
  fs::create_directories(getDataFolder());
  const std::string pcaps = getPcapsFolder();
  EXPECT_EQ(pcaps, getDataFolder() + "/pcaps/");
  EXPECT_TRUE(fs::is_directory(pcaps));
  EXPECT_EQ(getPcapsFolder(), pcaps);
}

TEST_F(KstHelpersTest, MissingBaseFolderRaises) {
  // Replaces the fixture's fake for this test; with empty base folders the helper throws instead
  // of returning a relative path.
  kst::platform::FakeKnownFolders none("", "");
  EXPECT_THROW(getLogsFolder(), std::runtime_error);
}

TEST_F(KstHelpersTest, PluginNamesAndColours) {
  // Colour 1 gives the prefix r, 2 gives g and 3 gives none. An existing lower-case prefix is
  // dropped first, so "rkstplugin" with colour 2 becomes "gkstplugin". A capital R is not taken as
  // a prefix and stays.
  struct NameCase {
    const char* base;
    int color;
    const char* name;
  } names[] = {
      {"rkstplugin", 2, "gkstplugin"}, {"kstplugin", 1, "rkstplugin"},  {"kstplugin", 3, "kstplugin"},
      {"gkstplugin", 3, "kstplugin"},  {"Rkstplugin", 3, "Rkstplugin"},
  };
  for (const auto& c : names) EXPECT_EQ(getPluginName(c.base, c.color), c.name) << c.base << " " << c.color;
  EXPECT_EQ(log_->take(), "");
  EXPECT_EQ(getPluginName("kstplugin", 7), "");
  std::string error = log_->take();
  EXPECT_EQ(error.rfind("ERROR(ksthelpers.cpp:", 0), 0u) << error;
  EXPECT_NE(error.find("): Invalid plugin color 7\n"), std::string::npos) << error;

  // Unlike the name lookup, colour detection ignores case. It needs the full "kstplugin" stem:
  // "kstplug.msi" stops short, so it gives 0 and an error that quotes the file name.
  struct ColorCase {
    const char* file;
    int color;
  } colors[] = {
      {"RKSTPLUGIN_1.0.msi", 1},
      {"gkstplugin.msi", 2},
      {"kstplugin.msi", 3},
      {"KstPlugin", 3},
      {"kstplug.msi", 0},
      {"kstplugi", 0},
      {"", 0},
  };
  for (const auto& c : colors) {
    EXPECT_EQ(getPluginColor(c.file), c.color) << c.file;
    std::string logged = log_->take();
    if (c.color == 0) {
      EXPECT_NE(logged.find(std::string("): Invalid plugin color ") + c.file + "\n"), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(KstHelpersTest, RegistryNamesAndUninstallValue) {
  kst::platform::FakeKeyValueStore store;
  EXPECT_EQ(getRegistryKeyName("kstplugin"), "HKCU\\Software\\Kestrin\\kstplugin");
  EXPECT_EQ(getPluginRegistryKey(1), "HKCU\\Software\\Kestrin\\rkstplugin");
  const std::string longName(200, 'n');  // kept whole: no fixed-size buffer cuts it
  EXPECT_EQ(getRegistryKeyName(longName), "HKCU\\Software\\Kestrin\\" + longName);

  EXPECT_EQ(getPluginUninstallValue(2), "");
  // The two escaped bytes are one UTF-8 character and must come back unchanged. The second escape
  // ends at the s, which is not a hex digit. The value belongs to colour 2, so colour 3 still
  // reads as empty.
  store.writeValue("HKCU\\Software\\Kestrin\\gkstplugin", "Uninstall", "/opt/k\xc3\xa9strin/uninstall");
  EXPECT_EQ(getPluginUninstallValue(2), "/opt/k\xc3\xa9strin/uninstall");
  EXPECT_EQ(getPluginUninstallValue(3), "");
}

TEST_F(KstHelpersTest, FixedValuesAndNoElevationPolicyHere) {
  EXPECT_EQ(getPluginVersion(), "2.240.19.5");
  EXPECT_EQ(getInstallType(), "user");
  EXPECT_EQ(getPackageType(), "");
  EXPECT_EQ(defaultBrowserName(), "Browser");
  refreshElevationPolicy();
  EXPECT_EQ(log_->take(), "");
}

TEST_F(KstHelpersTest, LatestLogFileIsTheLastWritten) {
  EXPECT_EQ(getLatestLogFile(), "");
  const fs::path logs = getLogsFolder();
  // The subfolder is newer than the backdated files below, so getting b.log back also shows that
  // folders are not candidates.
  fs::create_directories(logs / "sub");
  // The temporary stream closes at the end of its statement, before the write time is set; a later
  // flush would overwrite that time.
  auto touch = [&](const char* name, int age) {
    std::ofstream(logs / name) << name;
    fs::last_write_time(logs / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  };
  touch("a.log", 300);
  touch("b.log", 100);
  touch("c.log", 200);
  EXPECT_EQ(getLatestLogFile(), (logs / "b.log").string());
}

}  // namespace
}  // namespace KST
