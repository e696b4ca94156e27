/*
 * Owns the engine and its lanes, and carries audio between device threads and conferences.
 * Captured chunks are gathered into device blocks, resampled, processed by their lane and, from
 * the primary input lane, fed to the open conferences; an output pull renders conferences into the
 * primary lane and passes what was played to the input lanes as echo. Lanes live in pools, and
 * code that uses one holds its slot meanwhile. Changing an existing primary lane is a request,
 * which the audio calls adopt between blocks when the list lock is free.
 */
#include "voice/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/engine/block_adapter.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/device_db.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/pool.h"
#include "voice/engine/resampler.h"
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
  // c refers to the engine's own copy, so the defaults filled in below leave the caller's config
  // unchanged.
  cdsp_config& c = engine->config;
  if (c.input_rate == 0) c.input_rate = 32000;
  if (c.output_rate == 0) c.output_rate = 32000;
  if (!cdsp_is_engine_rate(c.input_rate) || !cdsp_is_engine_rate(c.output_rate)) {
    Release(engine);
    return CDSP_ERR_RATE;
  }
  // Both sides must run at one engine rate. Echo depends on it too: cdsp_pull_output hands its
  // produced block to the input lanes without resampling.
  if (c.input_rate != c.output_rate) {
    Release(engine);
    return CDSP_ERR_UNSUPPORTED;
  }
  // Block sizes are whole frames, rounded down: 20 ms at 32000 Hz gives 640. The 64-bit product
  // cannot overflow.
  engine->input_block = static_cast<uint32_t>(uint64_t{c.input_rate} * c.block_ms / 1000);
  engine->output_block = static_cast<uint32_t>(uint64_t{c.output_rate} * c.block_ms / 1000);
  // At least one float is requested, because calloc may return null for a size of zero and that
  // would read as a failure.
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
  // -1 stands for no lane, both for the current primary and for the requested one; they start
  // equal, so no change is pending.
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
  // Without an engine or a clock function the time is zero, so callers need no check of their own.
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

// ---- Lanes -------------------------------------------------------------------------------

namespace {

using InputHold = cdsp_pool_hold<cdsp_lane_record>;

cdsp_input_lane* InputOf(const cdsp_lane_record* r) { return static_cast<cdsp_input_lane*>(r->lane); }
cdsp_output_lane* OutputOf(const cdsp_lane_record* r) { return static_cast<cdsp_output_lane*>(r->lane); }

// The manager writes these while a device thread reads them.
int32_t Closing(cdsp_lane_record* r) { return std::atomic_ref<int32_t>(r->closing).load(std::memory_order_acquire); }
// Read this after Closing has returned nonzero: its acquire load pairs with the release store in
// SetClosing, which makes the completion value written before it visible.
uintptr_t Completion(cdsp_lane_record* r) {
  return std::atomic_ref<uintptr_t>(r->completion).load(std::memory_order_acquire);
}
// The completion value is stored before the mark. In the other order a device thread could see the
// mark and report a stale completion.
void SetClosing(cdsp_lane_record* r, uintptr_t completion, int32_t closing) {
  std::atomic_ref<uintptr_t>(r->completion).store(completion, std::memory_order_release);
  std::atomic_ref<int32_t>(r->closing).store(closing, std::memory_order_release);
}

// Gives the device frames that cover one engine block: at 48000 Hz a block of 640 at 32000 Hz
// needs 960. The division rounds down.
uint32_t DeviceFrames(uint32_t device_rate, uint32_t block, uint32_t rate) {
  return static_cast<uint32_t>(uint64_t{device_rate} * block / rate);
}

// Region 1 holds device frames or an engine block per channel, region 2 the other.
uint32_t RegionFloats(uint32_t device_frames, uint32_t block, uint32_t channels) {
  // Either region must fit the larger of the two block forms, so the scratch of a lane is twice
  // this size. With 960 device frames and a block of 640, each region has 960 floats per channel.
  return std::max(device_frames, block) * channels;
}

bool InRange(const cdsp_pool* pool, int32_t id) { return id >= 0 && static_cast<uint32_t>(id) < pool->slot_count; }

// The primary of one side and, when asked, its pending request.
int32_t ReadPrimary(cdsp_rwlock* lock, const int32_t* primary, const int32_t* request = nullptr,
                    int32_t* requested = nullptr) {
  cdsp_rwlock_read(lock);
  // Both values are read under one read lock. They are changed under the write side, so a caller
  // gets a matching pair and can compare them for a pending change.
  const int32_t value = std::atomic_ref<const int32_t>(*primary).load(std::memory_order_relaxed);
  if (request) *requested = std::atomic_ref<const int32_t>(*request).load(std::memory_order_relaxed);
  cdsp_rwlock_read_done(lock);
  return value;
}

void StorePrimary(int32_t* field, int32_t value) {
  std::atomic_ref<int32_t>(*field).store(value, std::memory_order_relaxed);
}

int32_t WholeMs(float ms) {
  // Written as a negated comparison so that NaN also gives 0. Other values round up, 12.3 to 13,
  // and the cap of 1e6 keeps the conversion within range.
  if (!(ms > 0.0f)) return 0;
  return static_cast<int32_t>(std::min(std::ceil(double{ms}), 1e6));
}

void WriteClamped(cdsp_param_set* set, uint32_t row, int32_t value) {
  // The value is pulled into the limits of the row's descriptor before writing, so callers may
  // pass computed delays as they are.
  const cdsp_param_descriptor& d = set->table[row];
  const int32_t v = std::clamp(value, d.min, d.max);
  cdsp_param_write(set, row, 0, 1, &v);
}

// Runs fn on every open input lane, holding its slot.
template <class Fn>
void ForEachInputLane(cdsp_engine* e, Fn fn) {
  for (uint32_t id = 0; id < e->input_lanes->slot_count; ++id) {
    InputHold hold(e->input_lanes, static_cast<int32_t>(id));
    if (hold) fn(static_cast<int32_t>(id), InputOf(hold.get()));
  }
}

// Echo reference state of an output lane: whether one is open.
bool EchoOpen(cdsp_output_lane* lane) {
  std::lock_guard guard(lane->echo_lock);
  return lane->echo_active != 0;
}

// The part of applying a new primary output that runs outside the list lock: the echo delay
// of every input lane follows the new lane, then the device side hears of the change.
void FinishPrimaryOutput(cdsp_engine* e, int32_t lane, int32_t previous) {
  // With no new lane the echo delays stay as they are, but the callback below is still told of the
  // change.
  if (lane >= 0) {
    bool echo = false;
    float latency = 0.0f;
    {
      cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, lane);
      if (hold) {
        echo = EchoOpen(OutputOf(hold.get()));
        latency = OutputOf(hold.get())->device_latency_ms;
      }
    }
    ForEachInputLane(e, [&](int32_t, cdsp_input_lane* in) {
      // An open echo reference sets the delay to 0. Otherwise both device latencies add up,
      // rounded to a whole millisecond: 10.2 and 20.5 give 31. If the output lane has closed
      // meanwhile, its share counts as 0.
      WriteClamped(in->params, IN_ECHO_DELAY, echo ? 0 : WholeMs(in->latency_ms + latency));
    });
  }
  if (e->config.primary_output_changed_fn)
    e->config.primary_output_changed_fn(lane, previous, e->config.primary_output_changed_ctx);
}

// Takes the requested primary output when the write side is free; true when it changed.
bool TryApplyPrimaryOutput(cdsp_engine* e, int32_t* lane, int32_t* previous) {
  // Never waits, as it runs on a device thread. When the lock is busy the request simply stays
  // pending and a later pull tries again; lane and previous are then not written.
  if (cdsp_rwlock_try_write(&e->output_list_lock) != 0) return false;
  *previous = e->primary_output;
  *lane = e->requested_primary_output;
  // Both fields are read again under the write side, because the caller compared values read
  // earlier, which may have changed since.
  const bool changed = *lane != *previous;
  if (changed) StorePrimary(&e->primary_output, *lane);
  cdsp_rwlock_write_done(&e->output_list_lock);
  return changed;
}

int OpenCheck(cdsp_engine* e, uint32_t device_rate) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (!cdsp_is_supported_device_rate(device_rate)) return CDSP_ERR_RATE;
  return CDSP_OK;
}

}  // namespace

// Builds the lane and its scratch completely before inserting them into the pool, so until then no
// other thread can reach them and a failure just frees both. The id is -1 unless the call
// succeeds.
int cdsp_open_input_lane(cdsp_engine* e, int32_t* out, uint32_t device_rate, uint32_t device_type,
                         const cdsp_device_info* device) {
  if (out) *out = -1;
  int result = OpenCheck(e, device_rate);
  if (result != CDSP_OK) return result;
  // An input lane's record is an input record.
  const auto* record = static_cast<const cdsp_input_device_info*>(device);
  cdsp_input_lane* lane = nullptr;
  result = cdsp_input_lane_create(&lane, device_rate, e->input_block, record,
                                  static_cast<uint32_t>(e->config.stats_enabled), e->config.input_rate, device_type);
  if (result != CDSP_OK) return result;

  // The new lane starts with its own latency as echo delay, or with 0 when the primary output lane
  // has an echo reference open.
  int32_t echo_delay = WholeMs(lane->latency_ms);
  const int32_t primary = ReadPrimary(&e->output_list_lock, &e->primary_output);
  if (primary >= 0) {
    cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, primary);
    if (hold && EchoOpen(OutputOf(hold.get()))) echo_delay = 0;
  }
  WriteClamped(lane->params, IN_ECHO_DELAY, echo_delay);

  const uint32_t frames = DeviceFrames(device_rate, e->input_block, e->config.input_rate);
  // One allocation holds two regions, for device frames and for engine blocks; cdsp_process_input
  // splits it by the same RegionFloats value, so the two calculations must agree.
  auto* scratch = static_cast<float*>(
      std::calloc(size_t{2} * RegionFloats(frames, e->input_block, lane->channels), sizeof(float)));
  if (!scratch) {
    cdsp_input_lane_destroy(&lane);
    return CDSP_ERR_NO_MEMORY;
  }
  const cdsp_lane_record element{lane, 0, 0, scratch};
  int32_t id = -1;
  if (cdsp_pool_insert(e->input_lanes, &element, &id) != 0) {
    std::free(scratch);
    cdsp_input_lane_destroy(&lane);
    return CDSP_ERR_POOL_FULL;
  }
  // The slot number is known only after the insertion, so the lane learns its id here.
  lane->lane_id = static_cast<uint32_t>(id);
  if (out) *out = id;
  return CDSP_OK;
}

int cdsp_open_output_lane(cdsp_engine* e, int32_t* out, uint32_t device_rate, uint32_t device_type,
                          uint32_t local_streams, const cdsp_device_info* device) {
  if (out) *out = -1;
  int result = OpenCheck(e, device_rate);
  if (result != CDSP_OK) return result;
  const auto* record = static_cast<const cdsp_output_device_info*>(device);
  cdsp_output_lane* lane = nullptr;
  result = cdsp_output_lane_create(&lane, device_rate, e->output_block, local_streams, e->config.local_stream_fn,
                                   record, e->config.output_rate, device_type);
  if (result != CDSP_OK) return result;
  const uint32_t frames = DeviceFrames(device_rate, e->output_block, e->config.output_rate);
  // Laid out like an input lane's scratch but used the other way round: cdsp_pull_output puts the
  // engine block first and the device frames second.
  auto* scratch = static_cast<float*>(
      std::calloc(size_t{2} * RegionFloats(frames, e->output_block, lane->channels), sizeof(float)));
  if (!scratch) {
    cdsp_output_lane_destroy(&lane);
    return CDSP_ERR_NO_MEMORY;
  }
  const cdsp_lane_record element{lane, 0, 0, scratch};
  int32_t id = -1;
  if (cdsp_pool_insert(e->output_lanes, &element, &id) != 0) {
    std::free(scratch);
    cdsp_output_lane_destroy(&lane);
    return CDSP_ERR_POOL_FULL;
  }
  lane->lane_id = static_cast<uint32_t>(id);
  if (out) *out = id;
  return CDSP_OK;
}

// Marks the lane and returns at once; the lane stays open. While the mark stands,
// cdsp_process_input calls the drained callback with this completion after each block it runs, and
// the caller still has to close the lane.
int cdsp_input_lane_prepare_close(cdsp_engine* e, int32_t id, uintptr_t completion) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  InputHold hold(e->input_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  SetClosing(hold.get(), completion, 1);
  return CDSP_OK;
}

int cdsp_output_lane_prepare_close(cdsp_engine* e, int32_t id, uintptr_t completion) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  // The mute is requested before the mark is set. cdsp_pull_output reports the lane as drained
  // once it is both muted and marked, so the sound has ended by then.
  const int32_t mute = 1;
  cdsp_param_write(OutputOf(hold.get())->params, OUT_MUTE, 0, 1, &mute);
  SetClosing(hold.get(), completion, 1);
  return CDSP_OK;
}

int cdsp_close_input_lane(cdsp_engine* e, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->input_lanes->slot_count) return CDSP_ERR_RANGE;
  cdsp_rwlock_write(&e->input_list_lock);
  // A request for this lane is dropped first, so the primary can then take over whatever request
  // remains. With primary 2 and request 3, closing 2 makes 3 primary at once; with no other
  // request the primary becomes -1.
  if (e->requested_primary_input == id) StorePrimary(&e->requested_primary_input, -1);
  if (e->primary_input == id) StorePrimary(&e->primary_input, e->requested_primary_input);
  cdsp_rwlock_write_done(&e->input_list_lock);
  cdsp_lane_record record{};
  // The record is copied out as the slot is emptied, and ownership of the scratch and the lane
  // comes with it. When the slot is already empty nothing is freed.
  if (cdsp_pool_remove(e->input_lanes, id, &record) != 0) return CDSP_ERR_NO_OBJECT;
  std::free(record.scratch);
  cdsp_input_lane* lane = InputOf(&record);
  cdsp_input_lane_destroy(&lane);
  return CDSP_OK;
}

int cdsp_close_output_lane(cdsp_engine* e, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->output_lanes->slot_count) return CDSP_ERR_RANGE;
  cdsp_rwlock_write(&e->output_list_lock);
  if (e->requested_primary_output == id) StorePrimary(&e->requested_primary_output, -1);
  // Unlike on the input side, the primary becomes -1 even when another lane is requested. The
  // difference from the request makes the next pull on an open lane adopt it, and that path also
  // updates the echo delays and makes the callback.
  if (e->primary_output == id) StorePrimary(&e->primary_output, -1);
  cdsp_rwlock_write_done(&e->output_list_lock);
  cdsp_lane_record record{};
  if (cdsp_pool_remove(e->output_lanes, id, &record) != 0) return CDSP_ERR_NO_OBJECT;
  std::free(record.scratch);
  cdsp_output_lane* lane = OutputOf(&record);
  cdsp_output_lane_destroy(&lane);
  return CDSP_OK;
}

int cdsp_set_primary_input_lane(cdsp_engine* e, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id != -1) {
    // The hold just checks that the lane is open and ends before the list lock is taken.
    InputHold hold(e->input_lanes, id);
    if (!hold) return CDSP_ERR_NO_OBJECT;
  }
  cdsp_rwlock_write(&e->input_list_lock);
  StorePrimary(&e->requested_primary_input, id);
  // With no primary there is nobody to hand over, so the request takes effect now. Otherwise the
  // present primary lane switches in cdsp_process_input, between two of its blocks.
  if (id != -1 && e->primary_input == -1) StorePrimary(&e->primary_input, id);
  cdsp_rwlock_write_done(&e->input_list_lock);
  return CDSP_OK;
}

int cdsp_set_primary_output_lane(cdsp_engine* e, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id == -1) {
    cdsp_rwlock_write(&e->output_list_lock);
    // Clearing an existing primary is also a request, which cdsp_pull_output carries out later
    // along with the callback.
    if (e->primary_output != -1) StorePrimary(&e->requested_primary_output, -1);
    cdsp_rwlock_write_done(&e->output_list_lock);
    return CDSP_OK;
  }
  {
    cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
    if (!hold) return CDSP_ERR_NO_OBJECT;
  }
  cdsp_rwlock_write(&e->output_list_lock);
  StorePrimary(&e->requested_primary_output, id);
  // Decided under the lock but acted on after it: FinishPrimaryOutput takes lane slots and calls
  // the client, neither of which should happen while the list is locked for writing.
  const bool at_once = e->primary_output == -1;
  if (at_once) StorePrimary(&e->primary_output, id);
  cdsp_rwlock_write_done(&e->output_list_lock);
  if (at_once) FinishPrimaryOutput(e, id, -1);
  // Open input lanes are told at once, even when the switch itself is still waiting for a pull.
  ForEachInputLane(e, [](int32_t, cdsp_input_lane* in) { WriteClamped(in->params, IN_OUTPUT_LANE_CHANGED, 1); });
  return CDSP_OK;
}

void cdsp_get_primary_input_lane(cdsp_engine* e, int32_t* id) {
  if (e && id) *id = ReadPrimary(&e->input_list_lock, &e->primary_input);
}

void cdsp_get_primary_output_lane(cdsp_engine* e, int32_t* id) {
  if (e && id) *id = ReadPrimary(&e->output_list_lock, &e->primary_output);
}

int cdsp_open_echo_reference(cdsp_engine* e, int32_t id, uint32_t channels, uint32_t echo_rate) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->output_lanes->slot_count) return CDSP_ERR_RANGE;
  if (channels > kOutputLaneMaxChannels) return CDSP_ERR_CHANNELS;
  {
    cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
    if (!hold) return CDSP_ERR_NO_OBJECT;
    const int result = cdsp_output_lane_open_echo(OutputOf(hold.get()), echo_rate, channels, e->config.input_rate,
                                                  e->input_block);
    if (result != CDSP_OK) return result;
  }
  // When this lane is already primary the delays drop to 0 now. For another lane
  // FinishPrimaryOutput does it once that lane becomes primary.
  if (ReadPrimary(&e->output_list_lock, &e->primary_output) == id)
    ForEachInputLane(e, [](int32_t, cdsp_input_lane* in) { WriteClamped(in->params, IN_ECHO_DELAY, 0); });
  return CDSP_OK;
}

int cdsp_close_echo_reference(cdsp_engine* e, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->output_lanes->slot_count) return CDSP_ERR_RANGE;
  cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  cdsp_output_lane_close_echo(OutputOf(hold.get()));
  return CDSP_OK;
}

namespace {

// What the capture entry needs to know of the primary output lane for one block.
struct PrimaryOutputView {
  int32_t id = -1;
  uint32_t device_type = 0;
  uint32_t device_word = 0;
};

// Copies the few values needed while both the list lock and the slot are held, so the capture path
// can use them afterwards without holding the output lane. An id of -1 means there is no primary
// or its lane is gone.
PrimaryOutputView ViewPrimaryOutput(cdsp_engine* e) {
  PrimaryOutputView view;
  cdsp_rwlock_read(&e->output_list_lock);
  const int32_t id = e->primary_output;
  if (id >= 0) {
    cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
    if (hold) {
      view.id = id;
      view.device_type = OutputOf(hold.get())->device_type;
      view.device_word = OutputOf(hold.get())->device_word;
    }
  }
  cdsp_rwlock_read_done(&e->output_list_lock);
  return view;
}

// Limits before converting, since a float outside the integer's range has no defined conversion.
// Full scale, 1.0 * 32768, becomes 32767, and 0.5 becomes 16384.
int32_t LevelQ15(double v) { return static_cast<int32_t>(std::clamp(v, -32768.0, 32767.0)); }

// Fills the lane's block record for one conference and runs its uplink.
int FeedConference(cdsp_engine* e, cdsp_conf* conf, cdsp_input_lane* lane, const float* processed,
                   const cdsp_input_lane_result& r, const PrimaryOutputView& output, uint32_t vad0, uint32_t vad1,
                   bool several, cdsp_time now) {
  pspace* block = lane->block_record;
  // The record is reused for each block and each conference, so buffers and flags from the last
  // use are removed first.
  pspace_remove_all(block);
  block->tag_flags = 0;
  block->voice_bits = 0;
  // A muted lane attaches no audio, but its level, voice bits and timing still reach the
  // conference.
  if (!r.muted) {
    pspace_attach_buffer(block, processed, lane->block * 4, PSPACE_MONO, PSPACE_KIND_TRANSFORM);
    if (lane->spatial) {
      // The processed output is planar: run 0 is the mono signal attached above, and runs 1 to 3
      // go to the three successive field buffers.
      for (uint32_t k = 0; k < 3; ++k)
        pspace_attach_buffer(block, processed + size_t{k + 1} * lane->block, lane->block * 4, PSPACE_FIELD_1 << k,
                             PSPACE_KIND_TRANSFORM);
      const double pi = 3.14159265358979323846;
      // Wraps the angle, counted in half turns, into -1 up to but not including 1. An angle of 1.5
      // pi gives fmod(2.5, 2) = 0.5 and then -0.5, stored as -16384. The second fmod after adding
      // 2 handles negative remainders.
      const double turn = std::fmod(std::fmod(r.angle / pi + 1.0, 2.0) + 2.0, 2.0) - 1.0;
      pspace_set_angle(block, LevelQ15(turn * 32768.0));
      pspace_set_tag_b(block, LevelQ15(double{r.gain} * 32768.0));
      pspace_set_tag_c(block, LevelQ15(double{r.diffuseness} * 32768.0));
      if (r.object >= 0 && r.object <= 15) pspace_set_object_id(block, r.object);
    }
  }
  block->sample_rate = e->config.input_rate;
  block->frame_ms = e->config.block_ms;
  // Maps -100 to 0 dB onto 0 to 32767: -50 dB gives 16383. Louder levels stop at 32767, while
  // those below -100 dB go negative.
  pspace_set_level(block, std::min(32767, LevelQ15((double{r.level_db} + 100.0) * 0.009999695 * 32768.0)));
  pspace_set_tag_f(block, std::min(32767, LevelQ15(double{r.nuisance_level} * 32768.0)));
  uint32_t bits = 1;
  if (output.id >= 0 && output.device_type >= 6 && output.device_type <= 8) bits |= 2;
  pspace_set_voice_bits(block, bits);
  cdsp_conf_mark_log_event(conf, block);
  pspace* given = block;
  // With more than one conference each gets lane->block_copy, refilled from the record, because
  // uplink processing can write into the block it is given, as dtmf_uplink_insert does.
  if (several) {
    pspace_copy(lane->block_copy, block, PSPACE_KEEP_MONO | PSPACE_KEEP_FIELD);
    given = lane->block_copy;
  }
  return cdsp_conf_process_inlane_data(conf, given, vad0, static_cast<uint32_t>(r.nu_edge_0), vad1,
                                       static_cast<uint32_t>(r.nu_edge_1), now);
}

}  // namespace

// Accepts chunks of any length: the adapter collects them, and the loop runs once per complete
// device block. A short chunk may therefore process nothing, while a long one may process several
// blocks, each with its own timestamp.
int cdsp_process_input(cdsp_engine* e, int32_t id, const cdsp_channel_buffers* chunk, uint32_t frames,
                       cdsp_time time) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->input_lanes->slot_count) return CDSP_ERR_RANGE;
  InputHold hold(e->input_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  cdsp_lane_record* record = hold.get();
  cdsp_input_lane* lane = InputOf(record);
  if (!chunk || !chunk->channel_ptrs) return CDSP_OK;
  const uint32_t block = e->input_block;
  const uint32_t device_frames = lane->resampler->in_frames;
  // Must be the value used when the scratch was allocated; the device block occupies the first
  // region and the resampled block starts at the second.
  const uint32_t region = RegionFloats(device_frames, block, lane->channels);
  float* device = record->scratch;
  float* engine_block = record->scratch + region;
  void* device_ptrs[kVsvMaxChannels];
  for (uint32_t c = 0; c < lane->channels; ++c) device_ptrs[c] = device + size_t{c} * device_frames;
  const cdsp_channel_buffers into{lane->channels, 1, CDSP_SAMPLE_FLOAT32, device_ptrs};

  cdsp_block_adapter_feed(lane->adapter, frames, chunk->channels, chunk->stride, chunk->format, chunk->channel_ptrs,
                          time);
  int result = CDSP_OK;
  cdsp_time stamp{};
  while (cdsp_block_adapter_pull(lane->adapter, device_frames, 0, true, &stamp, &into) == device_frames) {
    // A chunk with fewer channels than the device leaves the others silent.
    for (uint32_t c = std::min(chunk->channels, lane->channels); c < lane->channels; ++c)
      std::fill(device + size_t{c} * device_frames, device + size_t{c + 1} * device_frames, 0.0f);
    const PrimaryOutputView output = ViewPrimaryOutput(e);
    // Profiles 1 and 6 follow the primary output's device_word, 6 selecting profile 1 and other
    // values profile 6. A lane on a different profile keeps it, as does one with no primary output
    // open.
    if (output.id >= 0 && (lane->profile == 1 || lane->profile == 6))
      cdsp_input_lane_set_profile(lane, output.device_word == 6 ? 1 : 6);
    cdsp_resampler_run(lane->resampler, lane->scratch, device, engine_block);

    int32_t requested = -1;
    int32_t primary = ReadPrimary(&e->input_list_lock, &e->primary_input, &e->requested_primary_input, &requested);
    // The tap gets the resampled block before the lane processes it, and just from the primary
    // lane.
    if (e->config.capture_tap_fn && primary == id) {
      void* ptrs[kVsvMaxChannels];
      for (uint32_t c = 0; c < lane->channels; ++c) ptrs[c] = engine_block + size_t{c} * block;
      const cdsp_channel_buffers tap{lane->channels, 1, CDSP_SAMPLE_FLOAT32_RAW, ptrs};
      e->config.capture_tap_fn(e, &tap, block, lane->device_type, e->config.capture_tap_ctx);
    }
    cdsp_input_lane_result r{};
    const float* processed = cdsp_input_lane_run(lane, engine_block, block, &r, stamp.us);
    const bool closing = Closing(record) != 0;
    uint32_t vad0 = lane->nu_state_0, vad1 = lane->nu_state_1;
    // A closing lane reports 1 for both states, whatever the lane last detected.
    if (closing) vad0 = vad1 = 1;

    // Read a second time because processing the block took time; a request made meanwhile is then
    // seen at this block rather than the next.
    primary = ReadPrimary(&e->input_list_lock, &e->primary_input, &e->requested_primary_input, &requested);
    bool feed = primary == id;
    if (primary != requested && primary == id && e->primary_input_gap_hook) e->primary_input_gap_hook(e);
    // Only the present primary hands over, and without waiting. If the lock is busy this block is
    // fed as usual and the handover is tried again after the next one.
    if (primary != requested && primary == id && cdsp_rwlock_try_write(&e->input_list_lock) == 0) {
      // The request read above may have been withdrawn by a close since; only the one read
      // under the write side counts.
      requested = e->requested_primary_input;
      // A request for a lane that is no longer open leaves the primary as it is.
      bool open = requested == -1;
      if (requested == id) {
        // Withdrawn back to this lane: nothing changes.
      } else if (!open) {
        // Acquiring and releasing at once is a test that the requested slot is still occupied; the
        // hold is not needed beyond that.
        if (cdsp_pool_acquire(e->input_lanes, requested, false)) {
          open = true;
          cdsp_pool_release(e->input_lanes, requested);
        }
      }
      if (open) StorePrimary(&e->primary_input, requested);
      cdsp_rwlock_write_done(&e->input_list_lock);
      if (open) {
        // The callback comes after the write side is released. This lane's block is not fed after
        // a switch, so the conferences do not get audio from both lanes for the same moment.
        if (e->config.primary_input_changed_fn)
          e->config.primary_input_changed_fn(requested, id, e->config.primary_input_changed_ctx);
        feed = false;
      }
    } else if (primary != requested && primary != id) {
      feed = false;
    }
    if (feed) {
      const bool several = cdsp_pool_count(e->conferences) >= 2;
      for (uint32_t c = 0; c < e->conferences->slot_count; ++c) {
        cdsp_pool_hold<cdsp_conf*> conf(e->conferences, static_cast<int32_t>(c));
        if (!conf) continue;
        // Each conference overwrites the result, so the value returned is that of the last
        // conference fed.
        result = FeedConference(e, *conf.get(), lane, processed, r, output, vad0, vad1, several, stamp);
      }
    }
    // Comes after feeding, so the block that carried the closing states has reached the
    // conferences when the callback runs.
    if (closing && e->config.input_lane_drained_fn) e->config.input_lane_drained_fn(id, Completion(record));
  }
  return result;
}

// Fills the device's request from what earlier calls left in the FIFO, then produces whole engine
// blocks until it is met. At 48000 Hz with 20 ms blocks, a request for 480 frames on an empty FIFO
// produces 960 and leaves 480 for the next call. Pending changes of primary and closing are
// handled after the audio.
int cdsp_pull_output(cdsp_engine* e, int32_t id, const cdsp_channel_buffers* out, uint32_t frames, cdsp_time time,
                     int32_t render) {
  if (!e || !InRange(e->output_lanes, id)) return CDSP_ERR_NO_OBJECT;
  cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  cdsp_lane_record* record = hold.get();
  cdsp_output_lane* lane = OutputOf(record);
  if (!out || !out->channel_ptrs) return CDSP_OK;
  const uint32_t block = e->output_block;
  const uint32_t device_frames = lane->resampler->out_frames;
  const uint32_t region = RegionFloats(device_frames, block, lane->channels);
  float* produced = record->scratch;
  float* device = record->scratch + region;
  void* device_ptrs[kOutputLaneMaxChannels];
  for (uint32_t c = 0; c < lane->channels; ++c) device_ptrs[c] = device + size_t{c} * device_frames;

  uint32_t delivered = cdsp_block_adapter_pull(lane->out_fifo, frames, 0, false, nullptr, out);
  while (delivered < frames) {
    cdsp_output_lane_step_fade(lane);
    const bool primary = ReadPrimary(&e->output_list_lock, &e->primary_output) == id;
    int32_t connected = 0;
    // Conferences are rendered by the primary lane alone, so two open output lanes do not each
    // take a block from them. The others still run below, with no conference connected.
    const bool rendered = primary && render;
    if (rendered) {
      const cdsp_conf_renderer renderer = cdsp_output_lane_renderer(lane);
      cdsp_render_conferences(e, &renderer, &connected, time);
    }
    cdsp_output_lane_run(lane, produced, connected, render);
    // Without an open echo reference the block just produced, still at engine rate, serves as the
    // reference. With one open, cdsp_output_lane_push_echo supplies it instead, and pushing here
    // too would deliver the audio twice.
    if (rendered && !EchoOpen(lane)) {
      ForEachInputLane(e, [&](int32_t, cdsp_input_lane* in) {
        cdsp_input_lane_push_echo(in, produced, block, lane->channels, time.us);
      });
    }
    cdsp_resampler_run(lane->resampler, lane->scratch, produced, device);
    cdsp_block_adapter_feed(lane->out_fifo, device_frames, lane->channels, 1, CDSP_SAMPLE_FLOAT32, device_ptrs, time);
    const uint32_t got = cdsp_block_adapter_pull(lane->out_fifo, frames - delivered, delivered, false, nullptr, out);
    // If a round adds nothing the loop ends, as it might otherwise never reach the requested
    // count.
    if (got == 0) break;
    delivered += got;
  }

  int32_t applied = -1, previous = -1;
  int32_t requested = -1;
  const int32_t current = ReadPrimary(&e->output_list_lock, &e->primary_output, &e->requested_primary_output, &requested);
  // The comparison keeps the usual call, with no change pending, from trying the write lock. Any
  // output lane that is pulled can carry out the change, not just the primary one.
  if (current != requested && TryApplyPrimaryOutput(e, &applied, &previous)) FinishPrimaryOutput(e, applied, previous);

  if (lane->muted && Closing(record)) {
    const uintptr_t completion = Completion(record);
    // Clearing the mark before the callback means one prepared close is reported once, though
    // later pulls may still find the lane muted. The completion is read first and kept.
    SetClosing(record, completion, 0);
    if (e->config.output_lane_drained_fn) e->config.output_lane_drained_fn(id, completion);
  }
  return CDSP_OK;
}

int cdsp_output_lane_push_echo(cdsp_engine* e, int32_t id, const cdsp_channel_buffers* chunk, uint32_t frames,
                               cdsp_time time) {
  if (!e || !InRange(e->output_lanes, id)) return CDSP_ERR_NO_OBJECT;
  cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  cdsp_output_lane* lane = OutputOf(hold.get());
  // Held until the function returns, because the FIFO, resampler and buffer used below belong to
  // the echo reference that this lock guards.
  std::lock_guard guard(lane->echo_lock);
  if (!lane->echo_active) return CDSP_ERR_NOT_ECHO_REFERENCE;
  if (!chunk || chunk->channels != lane->echo_channels) return CDSP_ERR_DEVICE;
  // Audio for a lane that is not primary is accepted and dropped, so the caller may keep pushing
  // across a change of primary.
  if (ReadPrimary(&e->output_list_lock, &e->primary_output) != id) return CDSP_OK;
  const uint32_t channels = lane->echo_channels;
  const uint32_t echo_frames = lane->echo_resampler->in_frames;
  void* ptrs[kOutputLaneMaxChannels];
  for (uint32_t c = 0; c < channels; ++c) ptrs[c] = lane->echo_buffer + size_t{c} * echo_frames;
  const cdsp_channel_buffers into{channels, 1, CDSP_SAMPLE_FLOAT32, ptrs};
  // The echo buffer holds the device-rate frames of the channels first and the resampled block
  // after them.
  float* engine_block = lane->echo_buffer + size_t{channels} * echo_frames;
  cdsp_block_adapter_feed(lane->echo_fifo, frames, chunk->channels, chunk->stride, chunk->format, chunk->channel_ptrs,
                          time);
  cdsp_time stamp{};
  // As on the capture side, chunks of any length are gathered and each complete block is pushed
  // with its own timestamp. A remainder waits in the FIFO for the next call.
  while (cdsp_block_adapter_pull(lane->echo_fifo, echo_frames, 0, true, &stamp, &into) == echo_frames) {
    cdsp_resampler_run(lane->echo_resampler, lane->scratch, lane->echo_buffer, engine_block);
    ForEachInputLane(e, [&](int32_t, cdsp_input_lane* in) {
      cdsp_input_lane_push_echo(in, engine_block, e->input_block, channels, stamp.us);
    });
  }
  return CDSP_OK;
}

// The returned number is a slot within this output lane, so closing the stream needs both it and
// the lane id. It is -1 unless the stream was opened.
int cdsp_output_lane_open_local_stream(cdsp_engine* e, int32_t* stream, int32_t id, void* context) {
  if (stream) *stream = -1;
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->output_lanes->slot_count) return CDSP_ERR_RANGE;
  cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  int32_t slot = -1;
  const int result = cdsp_output_lane_insert_local_stream(OutputOf(hold.get()), context, &slot);
  if (result != CDSP_OK) return result;
  if (stream) *stream = slot;
  return CDSP_OK;
}

int cdsp_output_lane_close_local_stream(cdsp_engine* e, int32_t stream, int32_t id) {
  if (!e) return CDSP_ERR_NO_OBJECT;
  if (id < 0 || static_cast<uint32_t>(id) >= e->output_lanes->slot_count) return CDSP_ERR_RANGE;
  cdsp_pool_hold<cdsp_lane_record> hold(e->output_lanes, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  return cdsp_output_lane_end_local_stream(OutputOf(hold.get()), stream);
}
