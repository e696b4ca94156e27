// An engine whose conferences talk to a test network: pushed packets are handles into a list
// the test keeps, each counting how often the engine gave it back; produced packets are
// copied out of the packet callback. Blocks are kind-2 records over the test's own values.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "voice/engine/conference.h"
#include "voice/engine/engine.h"
#include "voice/engine/param_access.h"
#include "voice/engine/pool.h"
#include "voice/engine/pspace.h"
#include "voice/engine/result.h"
#include "voice/engine/tests/EngineFixture.h"

namespace cdsp_test {

struct NetPacket {
  std::vector<uint8_t> bytes;
  std::atomic<int> releases{0};
};

// Packets the network pushed; they live until the network is destroyed.
class TestNetwork {
 public:
  // A deque leaves its elements in place when it grows at the end, so the returned pointer can
  // serve as the engine's handle. A vector would have to move them, which the atomic in NetPacket
  // forbids.
  NetPacket* Make(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    packets_.emplace_back();
    packets_.back().bytes = bytes;
    return &packets_.back();
  }
  // The context is not used, so Push can give a packet back with a null one. A release is counted
  // and frees nothing, so a second one shows as 2 in the final check.
  static void Release(void* context, void* packet) { static_cast<NetPacket*>(packet)->releases.fetch_add(1); }
  static const uint8_t* Data(void* context, void* packet) {
    auto* p = static_cast<NetPacket*>(packet);
    return p->bytes.empty() ? nullptr : p->bytes.data();
  }
  // Every packet made came back exactly once.
  void ExpectAllReleasedOnce() {
    // Call this after the engine has shut down; until then it may still hold packets whose count
    // is 0.
    std::lock_guard<std::mutex> guard(lock_);
    size_t index = 0;
    for (const NetPacket& p : packets_) EXPECT_EQ(p.releases.load(), 1) << "packet " << index++;
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_.size();
  }

 private:
  std::mutex lock_;
  std::deque<NetPacket> packets_;
};

struct Produced {
  std::vector<uint8_t> bytes;
  uint32_t timestamp;
  uint32_t marker;
};

struct ProducedLog {
  std::vector<Produced> packets;
  // Here the packet field points at the payload bytes themselves, whereas in Push the same field
  // carries a NetPacket handle.
  static void Take(const cdsp_packet* p, void* context) {
    auto* log = static_cast<ProducedLog*>(context);
    const auto* bytes = static_cast<const uint8_t*>(p->packet);
    log->packets.push_back({std::vector<uint8_t>(bytes, bytes + p->size), p->timestamp, p->marker});
  }
};

// A kind-2 block over values the test owns.
struct TestBlock {
  // The default of 640 samples is one 20 ms block at the configured 32000 Hz.
  explicit TestBlock(uint32_t samples = 640) : values(samples) {
    const pspace_config config{PSPACE_KIND_TRANSFORM, 32000, 20, 1, 0, 0, 0};
    EXPECT_EQ(pspace_create(&record, &config), 0);
  }
  ~TestBlock() { pspace_destroy(&record); }
  // Hands out the same record each time, so a later call overwrites what an earlier one set.
  // Whatever was attached is removed before the values are attached again; their size is given in
  // bytes, 640 * 4 = 2560 by default.
  pspace* Get(int32_t activity, int32_t level_q15 = 0) {
    pspace_remove_all(record);
    pspace_attach_buffer(record, values.data(), uint32_t(values.size() * 4), PSPACE_MONO, PSPACE_KIND_TRANSFORM);
    record->activity = activity;
    record->level_q15 = level_q15;
    record->voice_bits = 0;
    record->tag_flags = 0;  // the capture path starts every block afresh
    return record;
  }
  std::vector<float> values;
  pspace* record = nullptr;
};

inline cdsp_config NetworkConfig(TestNetwork* net) {
  cdsp_config config = DeviceManagerConfig();
  config.packet_release_fn = &TestNetwork::Release;
  config.packet_release_ctx = net;
  config.packet_data_fn = &TestNetwork::Data;
  config.packet_data_ctx = net;
  return config;
}

// Null if the id cannot be acquired. The hold on the pool element is given back before the pointer
// is returned, so the conference must stay open for as long as the caller uses it.
inline cdsp_conf* ConfOf(cdsp_engine* engine, int32_t id) {
  void* element = cdsp_pool_acquire(engine->conferences, id, true);
  if (!element) return nullptr;
  cdsp_pool_release(engine->conferences, id);
  return *static_cast<cdsp_conf**>(element);
}

class ConferenceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const cdsp_config config = NetworkConfig(&net_);
    ASSERT_EQ(cdsp_init_with_clock(&engine_, &config, clock_.source()), CDSP_OK);
  }
  void TearDown() override {
    // Closes directly, not through Close, which would erase from open_ while this loop walks it.
    // The releases are checked last because closing and shutting down may still give packets back.
    for (int32_t id : open_) cdsp_conf_close(engine_, id);
    cdsp_shutdown(engine_);
    net_.ExpectAllReleasedOnce();
  }

  int Open(int32_t* id, uint32_t codec, uint32_t bitrate, uint32_t switches = 5, uint32_t standard_flag = 0,
           ProducedLog* log = nullptr, uint32_t last_value = 1) {
    const cdsp_conf_config config{codec, bitrate, 48000, standard_flag};
    const int result = cdsp_conf_open(engine_, id, &config, log ? &ProducedLog::Take : nullptr, log, switches, 0, 0,
                                      last_value);
    if (result == CDSP_OK) open_.push_back(*id);
    return result;
  }
  void Close(int32_t id) {
    cdsp_conf_close(engine_, id);
    // Taken off the list so that TearDown does not close it a second time.
    std::erase(open_, id);
  }
  int Uplink(int32_t id, pspace* block, uint32_t vad, uint32_t talk = 0) {
    return cdsp_conf_process_inlane_data(ConfOf(engine_, id), block, vad, talk, vad, talk, cdsp_time{clock_.now_us});
  }
  int Set(int32_t id, uint32_t row, int32_t value) { return cdsp_conf_set_param(engine_, id, row, 0, 1, &value); }
  int32_t Get(int32_t id, uint32_t row) {
    int32_t value = 0;
    EXPECT_EQ(cdsp_conf_get_param(engine_, id, row, 0, 1, &value), CDSP_OK);
    return value;
  }
  int Push(int32_t id, const std::vector<uint8_t>& bytes, uint32_t arrival_us = 0, uint32_t sequence = 0,
           uint32_t timestamp = 0, uint32_t marker = 0) {
    // An arrival_us of 0 stands for no arrival time: the flag that follows it is then 0 too.
    cdsp_packet p{net_.Make(bytes), uint32_t(bytes.size()), arrival_us, arrival_us ? 1u : 0u, sequence, timestamp,
                  marker};
    const int result = cdsp_conf_push_packet(engine_, id, &p);
    if (result != CDSP_OK) TestNetwork::Release(nullptr, p.packet);  // still the caller's
    return result;
  }

  FakeClock clock_;
  TestNetwork net_;
  cdsp_engine* engine_ = nullptr;
  std::vector<int32_t> open_;
};

}  // namespace cdsp_test
