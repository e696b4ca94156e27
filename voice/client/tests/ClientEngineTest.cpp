// Two clients whose conferences the device manager opened in one engine, talking through the
// fake audio server's relay: coded frames of one conference reach the other's.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ClientHarness.h"
#include "ManagerRig.h"
#include "voice/engine/conference.h"
#include "voice/engine/pool.h"
#include "voice/engine/pspace.h"

namespace {

using client_test::ClientRig;
using client_test::World;

// The manager as the clients see it, keeping what each conference was handed and the engine's answer.
class PushRecorder : public OVCL::DeviceManagerInterface {
 public:
  explicit PushRecorder(OVCL::DeviceManager* m) : manager(m) {}
  int32_t AddClient(OVCL::Client* c) override { return manager->AddClient(c); }
  void RemoveClient(OVCL::Client* c) override { manager->RemoveClient(c); }
  int32_t SetConferenceParam(int32_t id, uint32_t p, int32_t v) override { return manager->SetConferenceParam(id, p, v); }
  int32_t SetConferenceParamFloat(int32_t id, uint32_t p, float v) override {
    return manager->SetConferenceParamFloat(id, p, v);
  }
  int32_t GetConferenceParamFloat(int32_t id, uint32_t p, float* v) override {
    return manager->GetConferenceParamFloat(id, p, v);
  }
  int32_t ConferenceParamRange(uint32_t p, int32_t* a, int32_t* b, int32_t* c) override {
    return manager->ConferenceParamRange(p, a, b, c);
  }
  int32_t ConferenceParamRangeFloat(uint32_t p, float* a, float* b, float* c) override {
    return manager->ConferenceParamRangeFloat(p, a, b, c);
  }
  int32_t PushPacket(int32_t id, const uint8_t* data, uint32_t size, uint16_t seq, uint32_t ts, bool m) override {
    int32_t r = manager->PushPacket(id, data, size, seq, ts, m);
    std::lock_guard<std::mutex> guard(lock);
    pushed.push_back({id, std::vector<uint8_t>(data, data + size), r});
    return r;
  }
  int32_t SendDtmf(int32_t id, const uint32_t* t, uint32_t n) override { return manager->SendDtmf(id, t, n); }
  int32_t CancelDtmf(int32_t id) override { return manager->CancelDtmf(id); }
  int32_t StartBridge(int32_t id, int32_t other) override { return manager->StartBridge(id, other); }
  int32_t StopBridge(int32_t id, int32_t other) override { return manager->StopBridge(id, other); }
  void GetStats(OVCL_AudioStats* s) override { manager->GetStats(s); }
  void GetLevelStats(OVCL_ClientTotals* t) override { manager->GetLevelStats(t); }
  int32_t GetConferenceStats(int32_t id, OVCL::EngineConferenceStats* s) override {
    return manager->GetConferenceStats(id, s);
  }

  struct Push {
    int32_t conference;
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  std::vector<Push> Pushed(int32_t conference) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Push> out;
    for (const Push& p : pushed) {
      if (p.conference == conference) out.push_back(p);
    }
    return out;
  }

  OVCL::DeviceManager* manager;
  std::mutex lock;
  std::vector<Push> pushed;
};

// One voiced capture block through a conference's uplink, as the input lane hands it over.
void Capture(OVCL::DeviceManager& manager, int32_t conference, uint32_t block, int32_t activity = 3) {
  pspace* record = nullptr;
  const pspace_config config{PSPACE_KIND_TRANSFORM, 32000, 20, 1, 0, 0, 0};
  ASSERT_EQ(pspace_create(&record, &config), 0);
  std::vector<float> values(640);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.02f * static_cast<float>((i * 7 + block) % 13) / 13.0f;
  pspace_attach_buffer(record, values.data(), static_cast<uint32_t>(values.size() * 4), PSPACE_MONO,
                       PSPACE_KIND_TRANSFORM);
  record->activity = activity;
  auto* pool = manager.GetEngine()->conferences;
  void* element = cdsp_pool_acquire(pool, conference, true);
  ASSERT_NE(element, nullptr);
  cdsp_conf_process_inlane_data(*static_cast<cdsp_conf**>(element), record, static_cast<uint32_t>(activity),
                                block == 0, static_cast<uint32_t>(activity), block == 0,
                                cdsp_time{block * 20000u});
  cdsp_pool_release(pool, conference);
  pspace_destroy(&record);
}

// The client's audio datagrams the host has sent so far.
int AudioSent(ClientRig& rig) { return rig.host.Count(62); }

TEST(ClientEngine, TwoClientsThroughTheRelayReachEachOthersConference) {
  struct Row {
    const char* protocols;
    int protocol;
  } rows[] = {{"4,3", 4}, {"6", 6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocols);
    OVCL::testing::ManagerRig devices;
    OVCL::NTLManager traces;  // the engine's trace records land here
    ASSERT_EQ(devices.manager.Initialize(&devices.config, &devices.options, &traces), 0);
    PushRecorder recorder(&devices.manager);
    {
      World w({row.protocols});
      ClientRig a(&w.clock, &w.timers, &w.network, &w.server, &traces, &recorder);
      ClientRig b(&w.clock, &w.timers, &w.network, &w.server, &traces, &recorder);
      a.Begin();
      b.Begin();
      w.Advance({&a, &b}, 20);
      ASSERT_TRUE(a.client.connected() && b.client.connected());
      ASSERT_EQ(a.client.protocol(), row.protocol);
      int32_t ca = a.client.conferenceId(), cb = b.client.conferenceId();
      ASSERT_GE(ca, 0);
      ASSERT_GE(cb, 0);
      ASSERT_NE(ca, cb);

      for (uint32_t block = 0; block < 5; ++block) Capture(devices.manager, ca, block);
      a.Settle();
      b.Settle();
      int fromA = AudioSent(a);
      ASSERT_GE(fromA, 1);
      auto atB = recorder.Pushed(cb);
      ASSERT_EQ(static_cast<int>(atB.size()), fromA);
      for (const auto& p : atB) {
        EXPECT_FALSE(p.bytes.empty());
        EXPECT_EQ(p.result, 0);  // the engine took it
      }
      EXPECT_TRUE(recorder.Pushed(ca).empty());  // the relay sends nobody their own audio

      for (uint32_t block = 0; block < 3; ++block) Capture(devices.manager, cb, block);
      b.Settle();
      a.Settle();
      auto atA = recorder.Pushed(ca);
      ASSERT_EQ(static_cast<int>(atA.size()), AudioSent(b));
      ASSERT_GE(atA.size(), 1u);
      for (const auto& p : atA) EXPECT_EQ(p.result, 0);

      // B hears A as the talker while A's audio arrives, and not 200 ms after the last of it.
      Capture(devices.manager, ca, 5);
      a.Settle();
      b.Settle();
      OVCL_Talker talkers[4];
      uint32_t count = 4;
      ASSERT_EQ(b.client.GetTalkers(talkers, &count), 0);
      if (row.protocol < 5 && count == 0) {
        b.Settle();  // the name was asked for first
        Capture(devices.manager, ca, 6);
        a.Settle();
        b.Settle();
        count = 4;
        ASSERT_EQ(b.client.GetTalkers(talkers, &count), 0);
      }
      ASSERT_EQ(count, 1u);
      EXPECT_STREQ(talkers[0].name, a.client.externalId().c_str());
      w.Advance({&a, &b}, 200);
      count = 4;
      ASSERT_EQ(b.client.GetTalkers(talkers, &count), 0);
      EXPECT_EQ(count, 0u);

      // The clients leave their conferences before the manager goes.
      for (ClientRig* rig : {&a, &b}) {
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
          rig->client.Stop();
          stopped = true;
        });
        while (!stopped) {
          if (!rig->client.ProcessTask()) std::this_thread::yield();
        }
        stopper.join();
        recorder.RemoveClient(&rig->client);
      }
      EXPECT_EQ(cdsp_pool_count(devices.manager.GetEngine()->conferences), 0u);
    }
  }
}

// The engine hands each conference's full trace buffers to the trace logs the manager was
// initialised with.
TEST(ClientEngine, ConferenceTraceRecordsReachTheTraceLogs) {
  OVCL::testing::ManagerRig devices;
  OVCL::NTLManager traces;
  ASSERT_EQ(devices.manager.Initialize(&devices.config, &devices.options, &traces), 0);
  World w;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server, &traces, &devices.manager);
  OVCL_ClientConfig config = ClientRig::Config(&rig.host);
  ASSERT_EQ(rig.client.Configure(&config), 0);
  ASSERT_EQ(devices.manager.AddClient(&rig.client), 0);  // not started: its frames go nowhere
  int32_t id = rig.client.conferenceId();
  uint32_t block = 0;
  // Talk bursts change the voice state, so each packet's trace record carries an event.
  for (; block < 20000 && traces.ringStatistics().samples == 0; ++block) {
    Capture(devices.manager, id, block, (block / 3) % 2 == 0 ? 3 : 0);
  }
  EXPECT_GT(traces.ringStatistics().samples, 0u) << block;

  // Without lanes the level statistics are the lane parameters' defaults.
  OVCL_AudioStats audio{};
  devices.manager.GetStats(&audio);
  EXPECT_EQ(audio.transmit_level, -100.0f);  // POST_VAD_PROC_LEVEL
  EXPECT_EQ(audio.snr, 20.0f);
  EXPECT_EQ(audio.ser, 20.0f);
  EXPECT_EQ(audio.avg_gain, 9.0f);
  EXPECT_EQ(audio.output_level, -100.0f);  // RMS_LEVEL
  OVCL_ClientTotals totals{};
  totals.noise_high = 5;
  devices.manager.GetLevelStats(&totals);
  EXPECT_EQ(totals.voice_level, -100.0f);
  EXPECT_EQ(totals.noise_high, 0);
  devices.manager.RemoveClient(&rig.client);
}

}  // namespace
