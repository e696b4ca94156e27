#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "FB/PluginEvents.h"
#include "FB/PluginWindow.h"
#include "PluginFactory.h"
#include "common/VoiceLibrary.h"
#include "common/ksthelpers.h"
#include "kstloguploader.h"
#include "kstplugin.h"
#include "kstpluginslave.h"
#include "talk/base/logging.h"
#include "talk/tests/LogCapture.h"
#include "BuildPath.h"

namespace {

// Creating plug-in objects starts the file logger; its thread is stopped before the process
// exits rather than left running into static destruction.
class StopFileLogger : public ::testing::Environment {
 public:
  void TearDown() override { talk_base::LogMessage::LogToStream(nullptr, talk_base::LS_NONE); }
};
const auto* const stopFileLogger = ::testing::AddGlobalTestEnvironment(new StopFileLogger);

TEST(PluginFactory, ChoosesTheObjectByMimeSubstring) {
  enum Kind { Main, Tile, Diagnostic };
  struct Case {
    const char* mimetype;
    Kind kind;
  } cases[] = {
      {"application/x-kstpluginslave,version=2.240.19.5", Tile},
      {"application/x-kstpluginslave", Tile},
      {"application/x-kstloguploader,version=2.240.19.5", Diagnostic},
      {"application/x-kstloguploader", Diagnostic},
      {"application/x-kstplugin,version=2.240.19.5", Main},
      {"application/x-kstplugin", Main},
      {"application/x-pluginslave-loguploader", Tile},  // both substrings: the tile wins
      {"application/x-kstPluginSlave", Main},           // the test is case-sensitive
      {"text/plain", Main},
  };
  auto factory = getFactoryInstance();
  for (const auto& c : cases) {
    auto plugin = factory->createPlugin(c.mimetype);
    ASSERT_TRUE(plugin) << c.mimetype;
    EXPECT_EQ(bool(std::dynamic_pointer_cast<kstpluginslave>(plugin)), c.kind == Tile) << c.mimetype;
    EXPECT_EQ(bool(std::dynamic_pointer_cast<kstloguploader>(plugin)), c.kind == Diagnostic) << c.mimetype;
    EXPECT_EQ(bool(std::dynamic_pointer_cast<kstplugin>(plugin)), c.kind == Main) << c.mimetype;
  }
}

TEST(PluginModule, MimeDescriptionListsTheSixTypes) {
  EXPECT_EQ(getFactoryInstance()->getMIMEDescription(),
            "application/x-kstplugin,version=2.240.19.5::Kestrin Video Plugin;"
            "application/x-kstpluginslave,version=2.240.19.5::Kestrin Video Support Plugin;"
            "application/x-kstloguploader,version=2.240.19.5::Kestrin Diagnostic Plugin;"
            "application/x-kstplugin::Kestrin Video Plugin;"
            "application/x-kstpluginslave::Kestrin Video Support Plugin;"
            "application/x-kstloguploader::Kestrin Diagnostic Plugin;");
}

// Module start loads the voice library from the plug-in's folder; stop unloads it; a
// later start loads it again; without the library the module still starts.
TEST(PluginModule, StartAndStopLoadTheVoiceLibraryFromThePluginFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kst-module-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto factory = getFactoryInstance();

  FB::PluginCore::setFSPath((dir / "libnpkstplugin.so").string());
  factory->globalPluginInitialize();
  EXPECT_EQ(KST::voiceLibraryHandle(), nullptr) << "no library beside the plug-in";
  factory->globalPluginDeinitialize();

  fs::copy_file(kst::testing::BuildPath(KST_VOICE_LIBRARY_BUILT), dir / KST::kVoiceLibraryFile);
  for (int round = 0; round < 2; ++round) {
    factory->globalPluginInitialize();
    EXPECT_NE(KST::voiceLibraryHandle(), nullptr) << "round " << round;
    factory->globalPluginDeinitialize();
    EXPECT_EQ(KST::voiceLibraryHandle(), nullptr) << "round " << round;
  }
  fs::remove_all(dir);
}

struct WindowlessWindow final : FB::PluginWindow {
  bool isWindowless() const override { return true; }
  unsigned long getWindowId() const override { return 0; }
};

// A page may hold the diagnostic object alone: it is then the one that gives the plug-in's folder.
TEST(DiagnosticObject, ReadyGivesThePluginFolderAndWindowDetachIsLogged) {
  auto plugin = getFactoryInstance()->createPlugin("application/x-kstloguploader");
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  KST::setPluginPath("");
  FB::PluginCore::setFSPath("/opt/kst/libnpkstplugin.so");
  plugin->onPluginReady();
  EXPECT_EQ(KST::getPluginFolder(), "/opt/kst");

  WindowlessWindow window;
  FB::DetachedEvent detached;
  EXPECT_TRUE(plugin->HandleEvent(&detached, &window));
  const std::string log = captured->take();
  EXPECT_NE(log.find("onPluginReady 0"), std::string::npos) << log;
  EXPECT_NE(log.find("OnWindowUnAttached "), std::string::npos) << log;
  plugin.reset();
  talk_base::testing::resetLogging();
  KST::setPluginPath("");
}

// A page may hold video tiles before its main object is ready: a tile gives the plug-in's folder too.
TEST(VideoTileObject, ReadyGivesThePluginFolder) {
  auto plugin = getFactoryInstance()->createPlugin("application/x-kstpluginslave");
  KST::setPluginPath("");
  FB::PluginCore::setFSPath("/opt/kst/libnpkstplugin.so");
  plugin->onPluginReady();
  EXPECT_EQ(KST::getPluginFolder(), "/opt/kst");
  plugin.reset();
  KST::setPluginPath("");
}

// The threads of this process named `name`.
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

// Module stop ends the log file's thread: left running, it went on into the process's exit (or
// past the module's unloading) with the last lines still to encrypt.
TEST(PluginModule, StopEndsTheFileLoggersThread) {
  auto factory = getFactoryInstance();
  factory->globalPluginInitialize();
  factory->createPlugin("application/x-kstplugin");  // the first object starts the file logger
  // The thread names itself once it runs.
  for (int i = 0; i < 1000 && threadsNamed("LoggerThread") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(threadsNamed("LoggerThread"), 1);
  factory->globalPluginDeinitialize();
  EXPECT_EQ(threadsNamed("LoggerThread"), 0);
}

}  // namespace
