// An engine instance on a clock the test sets, with helpers that put parameter-bearing
// conferences and lanes into its pools the way the open functions do.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "voice/engine/engine.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/pool.h"
#include "voice/engine/result.h"

namespace cdsp_test {

// Time stands still until a test writes now_us. source() hands out a raw pointer to this object,
// so the clock must stay at its address and outlive the engine that reads it.
struct FakeClock {
  uint32_t now_us = 0;
  static cdsp_time Read(void* context) { return cdsp_time{static_cast<FakeClock*>(context)->now_us}; }
  cdsp_clock_source source() { return cdsp_clock_source{&Read, this}; }
};

// The two rates must be equal, since cdsp_init refuses a pair that differs. 32000 Hz times 20 ms
// gives the 640-sample blocks the tests expect.
inline cdsp_config DeviceManagerConfig() {
  cdsp_config config{};
  config.max_input_lanes = 10;
  config.max_output_lanes = 10;
  config.max_conferences = 30;
  config.input_rate = 32000;
  config.output_rate = 32000;
  config.block_ms = 20;
  config.stats_enabled = 1;
  config.net_trace_length = 600;
  return config;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const cdsp_config config = DeviceManagerConfig();
    ASSERT_EQ(cdsp_init_with_clock(&engine_, &config, clock_.source()), CDSP_OK);
  }

  // Takes out and frees what the Add helpers put in while the pools still exist, so cdsp_shutdown
  // has to come last. A conference entry is a bare cdsp_conf pointer, whereas a lane sits inside a
  // cdsp_lane_record.
  void TearDown() override {
    for (int32_t id : conferences_) {
      cdsp_conf* conf = nullptr;
      ASSERT_EQ(cdsp_pool_remove(engine_->conferences, id, &conf), 0);
      cdsp_param_set_destroy(&conf->params);
      delete conf;
    }
    RemoveLanes(engine_->input_lanes, input_lanes_, [](void* lane) {
      auto* input = static_cast<cdsp_input_lane*>(lane);
      cdsp_param_set_destroy(&input->params);
      delete input;
    });
    RemoveLanes(engine_->output_lanes, output_lanes_, [](void* lane) {
      auto* output = static_cast<cdsp_output_lane*>(lane);
      cdsp_param_set_destroy(&output->params);
      delete output;
    });
    cdsp_shutdown(engine_);
  }

  // Failures are reported with EXPECT because ASSERT returns without a value, which does not
  // compile in a function that returns the id.
  int32_t AddConference() {
    auto* conf = new cdsp_conf{};
    EXPECT_EQ(cdsp_conf_params_create(&conf->params), CDSP_OK);
    int32_t id = -1;
    EXPECT_EQ(cdsp_pool_insert(engine_->conferences, &conf, &id), 0);
    conferences_.push_back(id);
    return id;
  }

  int32_t AddInputLane(uint32_t scene_objects = 1) {
    return AddLane<cdsp_input_lane>(engine_->input_lanes, input_lanes_,
                                    [&](cdsp_param_set** set) { return cdsp_input_lane_params_create(set, scene_objects); });
  }

  int32_t AddOutputLane(uint32_t channels = 1) {
    return AddLane<cdsp_output_lane>(engine_->output_lanes, output_lanes_,
                                     [&](cdsp_param_set** set) { return cdsp_output_lane_params_create(set, channels); });
  }

  FakeClock clock_;
  cdsp_engine* engine_ = nullptr;

 private:
  // Lane needs a params member, which create_params fills before the record goes into the pool.
  template <class Lane, class CreateParams>
  static int32_t AddLane(cdsp_pool* pool, std::vector<int32_t>& ids, CreateParams create_params) {
    auto* lane = new Lane{};
    EXPECT_EQ(create_params(&lane->params), CDSP_OK);
    cdsp_lane_record record{lane, 0, 0, nullptr};
    int32_t id = -1;
    EXPECT_EQ(cdsp_pool_insert(pool, &record, &id), 0);
    ids.push_back(id);
    return id;
  }

  // The record's lane pointer is untyped, so destroy must cast it back to the type AddLane created
  // for this pool before deleting it.
  template <class Destroy>
  static void RemoveLanes(cdsp_pool* pool, const std::vector<int32_t>& ids, Destroy destroy) {
    for (int32_t id : ids) {
      cdsp_lane_record record{};
      ASSERT_EQ(cdsp_pool_remove(pool, id, &record), 0);
      destroy(record.lane);
    }
  }

  // TearDown expects these ids to be in their pools still, so a test must not remove one itself.
  std::vector<int32_t> conferences_, input_lanes_, output_lanes_;
};

}  // namespace cdsp_test
