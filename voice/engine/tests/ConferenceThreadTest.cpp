// Every thread that enters a conference at once: the network pushing, the capture and render
// paths running blocks, the manager setting parameters, sending digits, using the taps and
// closing. The close
// waits for the block paths, and every pushed packet goes back exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "voice/engine/conference.h"
#include "voice/engine/param_access.h"
#include "voice/engine/pool.h"
#include "voice/engine/stream.h"
#include "voice/engine/tests/ConferenceFixture.h"

namespace {

using cdsp_test::ConferenceFixture;
using cdsp_test::ProducedLog;
using cdsp_test::TestBlock;

class ConferenceThreads : public ConferenceFixture {};

TEST_F(ConferenceThreads, CloseWaitsAndEveryPacketGoesBackOnce) {
  // Payloads to push: a codec-15 conference's own packets and G.711 blocks.
  ProducedLog source;
  int32_t producer = -1;
  ASSERT_EQ(Open(&producer, 15, 24000, 5, 0, &source), CDSP_OK);
  TestBlock voiced;
  std::fill(voiced.values.begin(), voiced.values.end(), 0.02f);
  for (int n = 0; n < 40; ++n) ASSERT_EQ(Uplink(producer, voiced.Get(2), 3, n == 0), CDSP_OK);
  Close(producer);
  ASSERT_EQ(source.packets.size(), 40u);

  int32_t ovc = -1, pcmu = -1;
  ProducedLog ovc_log, pcmu_log;  // written by the capture thread only
  ASSERT_EQ(Open(&ovc, 15, 24000, 5, 0, &ovc_log), CDSP_OK);
  ASSERT_EQ(Open(&pcmu, 6, 64000, 1, 1, &pcmu_log), CDSP_OK);
  const int32_t ids[2] = {ovc, pcmu};

  constexpr int kPackets = 400;
  std::atomic<int> pushed{0};
  std::atomic<bool> closed{false};
  std::vector<cdsp_test::NetPacket*> refused;
  std::thread network([&] {
    for (int n = 0; n < kPackets; ++n) {
      const int32_t id = ids[n % 2];
      const auto& bytes = id == ovc ? source.packets[size_t(n / 2) % source.packets.size()].bytes
                                    : std::vector<uint8_t>(160, uint8_t(n));
      cdsp_packet p{net_.Make(bytes), uint32_t(bytes.size()), 0, 0, uint32_t(n / 2), uint32_t(n / 2) * 160, 0};
      if (cdsp_conf_push_packet(engine_, id, &p) != CDSP_OK) refused.push_back(static_cast<cdsp_test::NetPacket*>(p.packet));
      pushed.fetch_add(1);
    }
  });
  std::thread capture([&] {
    TestBlock block;
    std::fill(block.values.begin(), block.values.end(), 0.01f);
    while (!closed.load()) {
      for (int32_t id : ids) {
        void* element = cdsp_pool_acquire(engine_->conferences, id, true);
        if (!element) continue;
        cdsp_conf_process_inlane_data(*static_cast<cdsp_conf**>(element), block.Get(2), 3, 0, 3, 0, cdsp_time{0});
        cdsp_pool_release(engine_->conferences, id);
      }
    }
  });
  std::thread render([&] {
    while (!closed.load()) {
      int32_t connected = 0;
      cdsp_render_conferences(engine_, nullptr, &connected, cdsp_time{0});
    }
  });
  std::thread manager([&] {
    const uint32_t digits[] = {1, 2, 3};
    int round = 0;
    while (pushed.load() < kPackets / 2 || round < 50) {
      for (int32_t id : ids) {
        const int32_t gain = -8 * (round % 20), mute = round % 3 == 0, latency = 20 * (round % 10);
        cdsp_conf_set_param(engine_, id, 5, 0, 1, &gain);
        cdsp_conf_set_param(engine_, id, 1, 0, 1, &mute);
        cdsp_conf_set_param(engine_, id, 20, 0, 1, &latency);
        cdsp_conf_send_dtmf(engine_, id, digits, 3);
        if (round % 7 == 0) cdsp_conf_cancel_dtmf(engine_, id);
        uint32_t stats[kConfStatsWords];
        cdsp_conf_get_stats(engine_, id, stats);
        int32_t level = 0;
        cdsp_conf_get_param(engine_, id, 3, 0, 1, &level);
        // Taps of every path start, dump and stop while the blocks write them.
        const uint32_t tap = uint32_t(round % 7);
        cdsp_conf_start_audio_log(engine_, id, tap, 1);
        cdsp_stream stream;
        cdsp_stream_open_memory(&stream, "wb");
        cdsp_conf_write_audio_log(engine_, id, tap, &stream);
        cdsp_stream_close(&stream);
        if (round % 3 == 0) cdsp_conf_stop_audio_log(engine_, id, tap);
      }
      ++round;
    }
    for (int32_t id : ids) cdsp_conf_close(engine_, id);
  });
  manager.join();
  network.join();
  closed.store(true);
  capture.join();
  render.join();
  for (int32_t id : ids) std::erase(open_, id);
  // Packets pushed after the close stayed the network's.
  for (cdsp_test::NetPacket* p : refused) cdsp_test::TestNetwork::Release(nullptr, p);
  EXPECT_EQ(net_.count(), size_t(kPackets));
}

}  // namespace
