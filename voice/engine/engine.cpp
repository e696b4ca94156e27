#include "voice/engine/engine.h"

#include <cstdlib>
#include <new>

#include "voice/engine/codec_table.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/result.h"

namespace {

// What every conference's engine block record looks like.
constexpr pspace_config kEngineBlockConfig{PSPACE_KIND_TRANSFORM, 32000, 20, PSPACE_EMBED_MAIN | PSPACE_EMBED_FIELD,
                                           0, 0, 1};
constexpr pspace_config kEmptyBlockConfig{PSPACE_KIND_EMPTY, 0, 0, 0, 0, 0, 0};

// The Linux clock needs no timer period raised; its resolution is already below a ms.
constexpr uint32_t kTimerPeriodMs = 1;

void Release(cdsp_engine* engine) {
  pspace_destroy(&engine->engine_block);
  pspace_destroy(&engine->empty_block);
  cdsp_pool_destroy(engine->output_lanes);
  cdsp_pool_destroy(engine->input_lanes);
  cdsp_pool_destroy(engine->conferences);
  cdsp_rwlock_destroy(&engine->output_list_lock);
  cdsp_rwlock_destroy(&engine->input_list_lock);
  std::free(engine->mix_scratch);
  delete engine;
}

}  // namespace

int cdsp_init(cdsp_engine** out, const cdsp_config* config) {
  return cdsp_init_with_clock(out, config, cdsp_monotonic_clock());
}

int cdsp_init_with_clock(cdsp_engine** out, const cdsp_config* config, cdsp_clock_source clock) {
  *out = nullptr;
  auto* engine = new (std::nothrow) cdsp_engine{};
  if (!engine) return CDSP_ERR_NO_MEMORY;
  engine->config = *config;
  engine->clock_source = clock;
  cdsp_config& c = engine->config;
  if (c.input_rate == 0) c.input_rate = 32000;
  if (c.output_rate == 0) c.output_rate = 32000;
  if (!cdsp_is_engine_rate(c.input_rate) || !cdsp_is_engine_rate(c.output_rate)) {
    Release(engine);
    return CDSP_ERR_RATE;
  }
  if (c.input_rate != c.output_rate) {
    Release(engine);
    return CDSP_ERR_UNSUPPORTED;
  }
  engine->input_block = static_cast<uint32_t>(uint64_t{c.input_rate} * c.block_ms / 1000);
  engine->output_block = static_cast<uint32_t>(uint64_t{c.output_rate} * c.block_ms / 1000);
  engine->mix_scratch = static_cast<float*>(std::calloc(engine->output_block ? engine->output_block : 1, sizeof(float)));
  if (!engine->mix_scratch) {
    Release(engine);
    return CDSP_ERR_NO_MEMORY;
  }
  int result = cdsp_pool_create(&engine->conferences, c.max_conferences, sizeof(cdsp_conf*));
  if (result == CDSP_OK) result = cdsp_pool_create(&engine->input_lanes, c.max_input_lanes, sizeof(cdsp_lane_record));
  if (result == CDSP_OK) result = cdsp_pool_create(&engine->output_lanes, c.max_output_lanes, sizeof(cdsp_lane_record));
  if (result != CDSP_OK) {
    Release(engine);
    return result;
  }
  cdsp_rwlock_init(&engine->input_list_lock);
  cdsp_rwlock_init(&engine->output_list_lock);
  engine->primary_input = engine->primary_output = -1;
  engine->requested_primary_input = engine->requested_primary_output = -1;
  engine->clock.timer_period = kTimerPeriodMs;
  engine->clock.clock_start_us = cdsp_now(engine);

  result = pspace_create(&engine->empty_block, &kEmptyBlockConfig);
  engine->created_us = cdsp_now(engine);
  if (result == CDSP_OK) result = pspace_create(&engine->engine_block, &kEngineBlockConfig);
  if (result != CDSP_OK) {
    Release(engine);
    return result;
  }
  *out = engine;
  return CDSP_OK;
}

void cdsp_shutdown(cdsp_engine* engine) {
  if (engine) Release(engine);
}

cdsp_time cdsp_now(const cdsp_engine* engine) {
  if (!engine || !engine->clock_source.now) return cdsp_time{0};
  return engine->clock_source.now(engine->clock_source.context);
}

uint32_t cdsp_timestamp_us(const cdsp_engine* engine) { return cdsp_now(engine).us; }

void cdsp_log(const cdsp_engine* engine, int level, const char* text) {
  if (engine && engine->config.log_fn) engine->config.log_fn(level, text, engine->config.log_ctx);
}

void cdsp_log_rt(const cdsp_engine* engine, int level, const char* text) {
  if (engine && engine->config.rt_log_fn) engine->config.rt_log_fn(level, text, engine->config.rt_log_ctx);
}
