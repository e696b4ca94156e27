// A client's log channels: records reach the host's callback as deferred callbacks and the
// configured file, filtered by the configured level.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ClientHarness.h"
#include "voice/client/ClientLogging.h"

namespace {

using client_test::ClientRig;
using client_test::World;

struct Received {
  std::vector<std::string> lines;  // "level id text"
  static void Take(void* context, int32_t level, const char* id, const char* text) {
    static_cast<Received*>(context)->lines.push_back(std::to_string(level) + " " + id + " " + text);
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct LoggedClient {
  Filum::Util::LogRouter router{200};
  OVCL::CallbackQueue callbacks;
  OVCL::ClientLogging logging{&router, &callbacks, nullptr};
  client_test::ScriptedDevices devices;
  client_test::Host host;
  OVCL::Client client;
  LoggedClient(World& w) : client(&devices, &w.timers, &w.network, logging.Log(), logging.ApiLog()) {
    client.UseLogging(&logging);
  }
  void Deliver() {
    router.FlushAll();
    callbacks.runAll();
  }
};

TEST(ClientLogging, RecordsReachTheCallbackAndTheFileAtTheConfiguredLevel) {
  char pattern[] = "/tmp/ovcllogXXXXXX";
  std::string dir = mkdtemp(pattern);
  World w;
  LoggedClient c(w);
  Received got;
  OVCL_ClientConfig config = ClientRig::Config(&c.host);
  config.logging.level = 3;  // no level of the logging service
  EXPECT_EQ(c.client.Configure(&config), 20);

  std::string path = dir + "/client.log";
  config.logging.level = OVCL_LOG_DEBUG;  // API lines are DEBUG records
  config.logging.callback = &Received::Take;
  config.logging.context = &got;
  config.logging.file = path.c_str();
  ASSERT_EQ(c.client.Configure(&config), 0);
  c.Deliver();
  EXPECT_EQ(got.Count("128 OVCL01 Client configured"), 1);
  EXPECT_EQ(got.Count("512 API OVCL::Client::Configure : result:0"), 1);  // the API channel too
  std::string file = ReadFile(path);
  EXPECT_NE(file.find("Client configured"), std::string::npos) << file;
  EXPECT_NE(file.find("OVCL::Client::Configure : result:0"), std::string::npos);

  // Nothing reaches the host before it collects its callbacks.
  got.lines.clear();
  c.logging.Log()->Log("T1", Filum::Util::WARNING, "%s", "held");
  c.router.FlushAll();
  EXPECT_TRUE(got.lines.empty());
  c.callbacks.runAll();
  EXPECT_EQ(got.Count("32 T1 held"), 1);

  // WARNING and worse only: an INFO record goes nowhere.
  OVCL_LoggingConfig warnings{OVCL_LOG_WARNING, nullptr, 0, &Received::Take, &got};
  ASSERT_EQ(c.logging.Configure(warnings), 0);
  got.lines.clear();
  c.logging.Log()->Log("T2", Filum::Util::INFO, "%s", "quiet");
  c.logging.Log()->Log("T3", Filum::Util::ERROR, "%s", "loud");
  c.Deliver();
  EXPECT_EQ(got.Count("quiet"), 0);
  EXPECT_EQ(got.Count("16 T3 loud"), 1);
  EXPECT_EQ(ReadFile(path).find("quiet"), std::string::npos);

  // Level 0 stands for INFO and worse; without a callback the records only go to the file.
  OVCL_LoggingConfig defaults{0, nullptr, 0, nullptr, nullptr};
  ASSERT_EQ(c.logging.Configure(defaults), 0);
  EXPECT_EQ(c.logging.CurrentMask(), 254);
  got.lines.clear();
  c.logging.Log()->Log("T4", Filum::Util::INFO, "%s", "filed");
  c.Deliver();
  EXPECT_TRUE(got.lines.empty());
  EXPECT_NE(ReadFile(path).find("filed"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
