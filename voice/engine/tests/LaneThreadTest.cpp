// Every thread that drives lanes at once: capture, playback and echo device threads, the
// network pushing packets, and a manager opening and closing lanes and conferences and moving
// both primaries. Closes wait for running blocks and every packet goes back exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "voice/engine/device_db.h"
#include "voice/engine/engine.h"
#include "voice/engine/tests/ConferenceFixture.h"

namespace {

using cdsp_test::ConferenceFixture;
using cdsp_test::ProducedLog;
using cdsp_test::TestBlock;

// Adds nothing to the fixture; it only gives this test its own suite name while engine_, net_,
// Open, Uplink and Close come from ConferenceFixture.
class LaneThreads : public ConferenceFixture {};

cdsp_input_device_info InputRecord() {
  cdsp_input_device_info r{};
  // The cast only satisfies the field's char* type. The literal lives for the whole program, so
  // the record can be returned by value, but nothing may write through name.
  r.name = const_cast<char*>("test mic");
  r.latency_ms = 50.0f;
  r.switches = 0x210;
  r.mic_bulk_gain_frac = 1.0f;
  r.ref_bulk_gain_frac = 1.0f;
  r.expected_jitter_ms = 80;
  return r;
}

// A device chunk of `frames` frames on one channel.
struct Chunk {
  // samples is declared before ptr, so it is built first and ptr can take its data. A copied Chunk
  // would still point into the original's samples.
  explicit Chunk(uint32_t frames, float value) : samples(frames, value), ptr(samples.data()) {}
  // The result points at the member ptr, so the Chunk must outlive every call that uses these
  // buffers.
  cdsp_channel_buffers buffers() { return {1, 1, CDSP_SAMPLE_FLOAT32, &ptr}; }
  std::vector<float> samples;
  void* ptr;
};

TEST_F(LaneThreads, ClosesWaitForBlocksAndPacketsGoBackOnce) {
  ProducedLog source;
  int32_t producer = -1;
  ASSERT_EQ(Open(&producer, 15, 24000, 5, 0, &source), CDSP_OK);
  TestBlock voiced;
  std::fill(voiced.values.begin(), voiced.values.end(), 0.02f);
  // Twenty voiced blocks give the source log real packets. Only block 0 passes true as the last
  // argument.
  for (int n = 0; n < 20; ++n) ASSERT_EQ(Uplink(producer, voiced.Get(2), 3, n == 0), CDSP_OK);
  Close(producer);
  ASSERT_FALSE(source.packets.empty());

  // Declared ahead of the threads because the manager passes its address on every open until it is
  // joined.
  const cdsp_input_device_info record = InputRecord();
  int32_t in[2] = {-1, -1}, out[2] = {-1, -1};
  for (int32_t& id : in) ASSERT_EQ(cdsp_open_input_lane(engine_, &id, 48000, 0, &record), CDSP_OK);
  for (int32_t& id : out) ASSERT_EQ(cdsp_open_output_lane(engine_, &id, 48000, 0, 5, nullptr), CDSP_OK);
  ASSERT_EQ(cdsp_open_echo_reference(engine_, out[0], 1, 48000), CDSP_OK);
  ASSERT_EQ(cdsp_set_primary_input_lane(engine_, in[0]), CDSP_OK);
  ASSERT_EQ(cdsp_set_primary_output_lane(engine_, out[0]), CDSP_OK);
  int32_t conf = -1;
  ASSERT_EQ(Open(&conf, 15, 24000, 5, 0, nullptr), CDSP_OK);

  const uint32_t lanes = engine_->config.max_input_lanes;
  std::atomic<bool> done{false};
  std::atomic<int> pushed{0};
  // Only the network thread touches this vector until it is joined, so it needs no lock.
  std::vector<cdsp_test::NetPacket*> refused;
  std::thread network([&] {
    // Runs until the manager is done and for at least 200 pushes, so a quick manager still leaves
    // a real load of packets.
    for (int n = 0; !done.load() || n < 200; ++n) {
      const auto& bytes = source.packets[size_t(n) % source.packets.size()].bytes;
      cdsp_packet p{net_.Make(bytes), uint32_t(bytes.size()), 0, 0, uint32_t(n), uint32_t(n) * 160, 0};
      // Ids 0 to 2 are pushed whether or not a conference is open there. A refused packet stays
      // with the caller and is kept for release after the joins.
      if (cdsp_conf_push_packet(engine_, n % 3, &p) != CDSP_OK)
        refused.push_back(static_cast<cdsp_test::NetPacket*>(p.packet));
      pushed.fetch_add(1);
      if (n >= 200 && done.load()) break;
    }
  });
  std::thread capture([&] {
    Chunk chunk(480, 0.01f);
    const cdsp_channel_buffers b = chunk.buffers();
    while (!done.load())
      for (uint32_t id = 0; id < lanes; ++id) cdsp_process_input(engine_, int32_t(id), &b, 480, cdsp_time{0});
  });
  std::thread playback([&] {
    // 700 frames do not divide evenly into the 480-frame chunks of the capture and echo threads,
    // so pulls keep falling at different points of a block.
    Chunk chunk(700, 0.0f);
    const cdsp_channel_buffers b = chunk.buffers();
    while (!done.load())
      for (uint32_t id = 0; id < 3; ++id) cdsp_pull_output(engine_, int32_t(id), &b, 700, cdsp_time{0}, 1);
  });
  std::thread echo([&] {
    Chunk chunk(480, 0.1f);
    const cdsp_channel_buffers b = chunk.buffers();
    while (!done.load())
      for (uint32_t id = 0; id < 3; ++id) cdsp_output_lane_push_echo(engine_, int32_t(id), &b, 480, cdsp_time{0});
  });
  std::thread manager([&] {
    for (int round = 0; round < 24; ++round) {
      // A lane opens, becomes primary input, and closes again while the others run.
      int32_t extra = -1;
      if (cdsp_open_input_lane(engine_, &extra, 32000, 0, &record) == CDSP_OK) {
        // Odd rounds make the new lane primary, so it is closed while primary; even rounds choose
        // in[0] and close a lane that is not.
        cdsp_set_primary_input_lane(engine_, round % 2 ? extra : in[round % 2]);
        cdsp_input_lane_prepare_close(engine_, extra, uintptr_t(round));
        cdsp_close_input_lane(engine_, extra);
      }
      // Moves the primary to a lane that stays open through all rounds, alternating in[0] and
      // in[1].
      cdsp_set_primary_input_lane(engine_, in[round % 2]);
      cdsp_set_primary_output_lane(engine_, out[(round + 1) % 2]);
      int32_t output = -1;
      if (cdsp_open_output_lane(engine_, &output, 32000, 0, 5, nullptr) == CDSP_OK) {
        cdsp_set_primary_output_lane(engine_, output);
        cdsp_open_echo_reference(engine_, output, 1, 32000);
        cdsp_output_lane_prepare_close(engine_, output, uintptr_t(round));
        // The echo reference is closed before the output lane it belongs to, the same order as in
        // the final cleanup.
        cdsp_close_echo_reference(engine_, output);
        cdsp_close_output_lane(engine_, output);
      }
      int32_t second = -1;
      // Only odd rounds close their conference, so those opened in even rounds stay open while the
      // later rounds run.
      if (Open(&second, 15, 24000, 5, 0, nullptr) == CDSP_OK && round % 2) Close(second);
    }
    done.store(true);
  });
  manager.join();
  network.join();
  capture.join();
  playback.join();
  echo.join();
  // The engine did not take these, so the test gives them back itself; releasing an accepted one
  // here would return it twice.
  for (cdsp_test::NetPacket* p : refused) cdsp_test::TestNetwork::Release(nullptr, p);
  // Each push makes one packet, refused or not, so the count must equal the pushes once the
  // refused ones are back.
  EXPECT_EQ(net_.count(), size_t(pushed.load()));
  for (int32_t id : in) EXPECT_EQ(cdsp_close_input_lane(engine_, id), CDSP_OK);
  for (int32_t id : out) {
    EXPECT_EQ(cdsp_close_echo_reference(engine_, id), CDSP_OK);
    EXPECT_EQ(cdsp_close_output_lane(engine_, id), CDSP_OK);
  }
}

}  // namespace
