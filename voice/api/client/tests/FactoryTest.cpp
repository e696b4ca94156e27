#include "voice/api/client/ClientFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfLibFakes.h"
#include "voice/api/client/ClientCallsImpl.h"
#include "voice/api/client/TunnelApi.h"

namespace OVConferenceClient {
namespace {

// The texts a frontend without a router kept, as "ID level text".
std::vector<std::string> Taken(Filum::Util::LogFrontend& log) {
  std::vector<std::string> out;
  while (Filum::Util::LogRecord* record = log.PopRecord()) {
    out.push_back(record->messageId + " " + std::to_string(record->level) + " " + record->Text());
    delete record;
  }
  return out;
}

TEST(ClientFactory, SipModeClientsAndClonesUseUpIds) {
  ConfClientFactory factory;
  Filum::Util::LogFrontend log("OVCCL");
  OVCCL_Config config{};  // no RTP-audio callback: the library's own SIP mode
  auto first = factory.CreateClient(nullptr, config, log);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetId(), 1);
  EXPECT_EQ(first->StartRtpAudioCommunication(ProtocolSettings(nullptr, nullptr), nullptr, nullptr), 38);
  EXPECT_EQ(factory.CreateClone(*first, log), nullptr);
  EXPECT_EQ(factory.GetNextClientId(), 3) << "the clone used up id 2";
  const auto lines = Taken(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " 512 CreateClient : Creating client object with id: 1");
  EXPECT_EQ(lines[1], " 512 CreateClient : Creating client object clone with id: 2");
  factory.ResetClientIds();
  EXPECT_EQ(factory.GetNextClientId(), 1);
}

// Records of the global log's channel, as "source ID level text".
class GlobalCapture : public Filum::Util::LogTarget {
 public:
  explicit GlobalCapture(OVCL::GlobalLog& global) : LogTarget(global.Router(), global.Router()->Channel(), 1000) {
    SetLevelMask(Filum::Util::kAllLevelsMask);
    AttachRouter(global.Router());
    global.Router()->RebuildRoutes();
  }
  ~GlobalCapture() override { DetachRouter(); }
  void Write(const Filum::Util::LogRecord* record) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(record->source + " " + record->messageId + " " + std::to_string(record->level) + " " +
                     record->Text());
  }
  std::vector<std::string> Take(OVCL::GlobalLog& global) {
    global.Router()->FlushAll();
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(TunnelRegistry, FollowsTheLibraryThroughInitialiseAndShutdown) {
  OVCL::GlobalLog global;
  GlobalCapture capture(global);
  TunnelApi tunnels(global);
  int library = 0;
  OVCCL_Config config{};
  struct Step {
    int32_t (*run)(TunnelApi&, const OVCCL_Config&, void*);
    int32_t result;
    const char* line;
  } steps[] = {
      {[](TunnelApi& t, const OVCCL_Config&, void*) { return t.Shutdown(); }, 1,
       "TUNNEL_API TUNNEL_API006 64 Tunnel API is not yet initialized."},
      {[](TunnelApi& t, const OVCCL_Config& c, void*) { return t.Initialize(&c, sizeof c, nullptr); }, 6,
       "TUNNEL_API TUNNEL_API003 16 Invalid parameters when initializing the Tunnel API."},
      {[](TunnelApi& t, const OVCCL_Config& c, void* l) { return t.Initialize(&c, sizeof c, l); }, 0, nullptr},
      {[](TunnelApi& t, const OVCCL_Config& c, void* l) { return t.Initialize(&c, sizeof c, l); }, 1,
       "TUNNEL_API TUNNEL_API004 64 Tunnel API is already initialized."},
      {[](TunnelApi& t, const OVCCL_Config&, void*) { return t.OnTick(0, 0); }, 0, nullptr},
      {[](TunnelApi& t, const OVCCL_Config&, void*) { return t.Shutdown(); }, 1,
       "TUNNEL_API TUNNEL_API005 64 Tunnel API doesn't contain any tunnel."},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(step.run(tunnels, config, &library), step.result) << (step.line ? step.line : "");
    const auto lines = capture.Take(global);
    if (step.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], step.line);
    }
  }
}

// A tunnel of the SIP mode, counting what the registry asks of it.
struct CountingTunnel : TunnelApi::Tunnel {
  std::atomic<int>* ticks;
  std::atomic<int>* shutdowns;
  CountingTunnel(std::atomic<int>* t, std::atomic<int>* s) : ticks(t), shutdowns(s) {}
  int32_t OnTick(int64_t, int64_t) override {
    ++*ticks;
    return 0;
  }
  int32_t Shutdown() override {
    ++*shutdowns;
    return 0;
  }
};

TEST(TunnelRegistry, TheTickThreadTicksRegisteredTunnels) {
  ovccl_test::Library library(/*realCalls=*/true);
  auto* calls = dynamic_cast<ClientCallsImpl*>(&library.lib->Calls());
  ASSERT_NE(calls, nullptr);
  std::atomic<int> ticks{0}, shutdowns{0};
  calls->Tunnels().AddTunnel(1, std::make_unique<CountingTunnel>(&ticks, &shutdowns));
  ovccl_test::Host host;
  OVCCL_Config config = ovccl_test::HostConfig(host);
  ASSERT_EQ(library.lib->Initialize(&config, nullptr, "2.8.1"), 0);
  EXPECT_TRUE(ovccl_test::Eventually([&] { return ticks.load() >= 2; }));
  EXPECT_EQ(library.lib->Shutdown(), 0);
  EXPECT_EQ(shutdowns.load(), 1);
}

}  // namespace
}  // namespace OVConferenceClient
