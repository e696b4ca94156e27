/*
 * Keeps tables of recording taps and moves samples from the block path into rings that other calls
 * start, dump and stop. A table is built once from constant descriptors, and a tap is running
 * exactly while its ring pointer is set. Control calls name a tap by owner kind and id, which is
 * first mapped to a group, while block writes pass the group themselves. The tap lock covers the
 * ring for both: writers try it and give up, control calls wait for it. Nothing locks the shape of
 * the table, so it must be complete before use and idle before it is destroyed.
 */
#include "voice/engine/audio_log.h"

#include <mutex>
#include <new>

#include "voice/engine/datalog.h"
#include "voice/engine/recording.h"
#include "voice/engine/result.h"

namespace {

// Scans the group for the id, since a tap's place need not equal its id: conference tap 5 sits at
// index 1 of group 0. A null table or a group out of range gives null, so callers may pass a table
// that was never made.
cdsp_tap* FindTap(cdsp_tap_table* table, uint32_t group, uint32_t tap_id) {
  if (!table || group >= table->group_count) return nullptr;
  cdsp_tap_group& g = table->groups[group];
  for (uint32_t i = 0; i < g.count; ++i)
    if (g.taps[i].desc.tap_id == tap_id) return &g.taps[i];
  return nullptr;
}

cdsp_tap* Resolve(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id) {
  const int group = cdsp_tap_group_of(owner, tap_id);
  return group < 0 ? nullptr : FindTap(table, uint32_t(group), tap_id);
}

// Each write adds one frame of 32-bit integers, so the rate passed in is writes per second and not
// an audio rate.
cdsp_tap_desc Measurement(uint32_t id, const char* name, uint32_t channels, uint32_t rate, uint32_t flags) {
  return {id, name, channels, 1, 32, 0, rate, flags, 3, 0, 0, CDSP_TAP_MEASUREMENTS};
}

// The ring keeps 16-bit samples although the block path hands over floats; the audio kind selects
// the float write. `samples` is the number of frames of one regular write.
cdsp_tap_desc Audio(uint32_t id, const char* name, uint32_t channels, uint32_t samples, uint32_t rate,
                    uint32_t info = 2) {
  return {id, name, channels, samples, 16, 0, rate, 2, info, 0, 0, CDSP_TAP_AUDIO};
}

}  // namespace

int cdsp_tap_table_create(cdsp_tap_table** out, uint32_t groups) {
  *out = nullptr;
  auto* table = new (std::nothrow) cdsp_tap_table{};
  if (!table) return CDSP_ERR_NO_MEMORY;
  // The braces null each group's array and count. Group creation reads that as "not made yet", and
  // destruction relies on it when a table was only partly filled.
  table->groups = new (std::nothrow) cdsp_tap_group[groups]{};
  if (!table->groups) {
    delete table;
    return CDSP_ERR_NO_MEMORY;
  }
  table->group_count = groups;
  *out = table;
  return CDSP_OK;
}

// Takes no lock, so no block path or control call may still be using the table. Unfilled groups
// have count 0 and a null array, which the loop and delete[] pass over, so a half-built table can
// be torn down here too.
void cdsp_tap_table_destroy(cdsp_tap_table** table) {
  if (!table || !*table) return;
  cdsp_tap_table* t = *table;
  for (uint32_t g = 0; g < t->group_count; ++g) {
    for (uint32_t i = 0; i < t->groups[g].count; ++i)
      if (t->groups[g].taps[i].ring) datalog_destroy(t->groups[g].taps[i].ring);
    delete[] t->groups[g].taps;
  }
  delete[] t->groups;
  delete t;
  *table = nullptr;
}

int cdsp_tap_group_create(cdsp_tap_table* table, uint32_t group, const cdsp_tap_desc* descs, uint32_t count) {
  // A filled group is refused and not replaced: replacing it would lose its array and rings.
  if (!table || group >= table->group_count || table->groups[group].taps) return CDSP_ERR_NO_OBJECT;
  auto* taps = new (std::nothrow) cdsp_tap[count]{};
  if (!taps) return CDSP_ERR_NO_MEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    taps[i].desc = descs[i];
    // Only the pointer is copied, so the name must outlive the table. The builders below pass
    // string literals, while their descriptor arrays are locals that end with the call.
    taps[i].name = descs[i].file_name;
  }
  table->groups[group].taps = taps;
  table->groups[group].count = count;
  return CDSP_OK;
}

int cdsp_conf_tap_table_create(cdsp_tap_table** out, uint32_t frame_ms, uint32_t block_ms, uint32_t native_rate,
                               uint32_t codec) {
  if (frame_ms == 0 || block_ms == 0) return CDSP_ERR_UNSUPPORTED;
  // Whole divisions: a 10 ms block gives 100 records a second, and a 20 ms frame gives 50. At
  // 16000 Hz the 10 ms block holds 160 samples.
  const uint32_t per_block = 1000 / block_ms, per_frame = 1000 / frame_ms;
  const uint32_t samples = block_ms * native_rate / 1000;
  // The group each id is placed in must agree with kGroups in cdsp_tap_group_of; a tap moved only
  // here would no longer be found by the control calls.
  const cdsp_tap_desc receive[] = {
      Measurement(CONF_TAP_NET_RECEIVE, "net_receive.wav", 5, per_block, 1),
      {CONF_TAP_NET_RECEIVE_PACKETS, "net_receive.ovc3", 1, 0, 8, 0, per_frame, 2, 2, 1, codec, CDSP_TAP_PACKETS},
  };
  const cdsp_tap_desc play[] = {Measurement(CONF_TAP_NET_PLAY, "net_play.wav", 6, per_block, 1)};
  const cdsp_tap_desc downlink[] = {Audio(CONF_TAP_PBX_DOWNLINK, "pbx_downlink.wav", 1, samples, native_rate),
                                    Audio(CONF_TAP_PBX_DOWNLINK_PROC, "pbx_downlink_proc.wav", 1, samples, native_rate)};
  const cdsp_tap_desc uplink[] = {Audio(CONF_TAP_PBX_UPLINK, "pbx_uplink.wav", 1, samples, native_rate)};
  const cdsp_tap_desc output[] = {Measurement(CONF_TAP_NET_OUTPUT, "net_output.wav", 5, per_frame, 2)};
  // Each step runs only if the one before succeeded, and a single destroy undoes whatever was
  // made. If the table itself failed, *out is null and the destroy does nothing.
  int result = cdsp_tap_table_create(out, kConfTapGroups);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 0, receive, 2);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 1, play, 1);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 2, downlink, 2);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 3, uplink, 1);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 4, output, 1);
  if (result != CDSP_OK) cdsp_tap_table_destroy(out);
  return result;
}

int cdsp_input_lane_tap_table_create(cdsp_tap_table** out, uint32_t input_channels, uint32_t processed_channels,
                                     uint32_t engine_rate, uint32_t input_block) {
  if (input_block == 0) return CDSP_ERR_UNSUPPORTED;
  const uint32_t per_block = engine_rate / input_block;
  // Id 2 is left out because cdsp_tap_group_of places it in group 1. The volumes tap is of the
  // audio kind, so its five values per block are passed as floats and kept in 16 bits, although
  // its info value marks binary data.
  const cdsp_tap_desc capture[] = {
      Audio(0, "input.wav", input_channels, input_block, engine_rate),
      Audio(1, "input_proc.wav", processed_channels, input_block, engine_rate),
      Measurement(3, "input_timing.wav", 7, per_block, 1),
      {4, "input_volumes.wav", 5, 1, 16, 0, per_block, 2, 3, 0, 0, CDSP_TAP_AUDIO},
  };
  const cdsp_tap_desc reference[] = {Measurement(2, "output_timing.wav", 5, per_block, 1)};
  int result = cdsp_tap_table_create(out, 2);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 0, capture, 4);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 1, reference, 1);
  if (result != CDSP_OK) cdsp_tap_table_destroy(out);
  return result;
}

int cdsp_output_lane_tap_table_create(cdsp_tap_table** out, uint32_t channels, uint32_t engine_rate,
                                      uint32_t output_block) {
  const cdsp_tap_desc output[] = {Audio(0, "output.wav", channels, output_block, engine_rate)};
  int result = cdsp_tap_table_create(out, 1);
  if (result == CDSP_OK) result = cdsp_tap_group_create(*out, 0, output, 1);
  if (result != CDSP_OK) cdsp_tap_table_destroy(out);
  return result;
}

int cdsp_tap_group_of(cdsp_tap_owner owner, uint32_t tap_id) {
  switch (owner) {
    case CDSP_TAP_OWNER_CONFERENCE: {
      // Indexed by tap id: the packet tap 5 shares group 0 with tap 0, and the downlink taps 2 and
      // 3 share group 2.
      constexpr int kGroups[] = {0, 1, 2, 2, 3, 0, 4};
      return tap_id < 7 ? kGroups[tap_id] : CDSP_ERR_NO_OBJECT;
    }
    case CDSP_TAP_OWNER_INPUT_LANE:
      // Tested first, because the range check below would put id 2 into group 0.
      if (tap_id == 2) return 1;
      return tap_id <= 4 ? 0 : CDSP_ERR_NO_OBJECT;
    case CDSP_TAP_OWNER_OUTPUT_LANE: return tap_id == 0 ? 0 : CDSP_ERR_NO_OBJECT;
  }
  return CDSP_ERR_NO_OBJECT;
}

bool cdsp_tap_group_try_lock(cdsp_tap_table* table, uint32_t group) {
  // A missing table or group gives false before any lock is touched. Only a true result entitles
  // the caller to the unlock, which checks neither argument.
  return table && group < table->group_count && table->groups[group].lock.try_lock();
}

void cdsp_tap_group_unlock(cdsp_tap_table* table, uint32_t group) { table->groups[group].lock.unlock(); }

void cdsp_tap_write_record(cdsp_tap_table* table, uint32_t group, uint32_t tap_id, uint32_t count,
                           const void* const* channels) {
  cdsp_tap* tap = FindTap(table, group, tap_id);
  if (!tap || !tap->lock.try_lock()) return;
  // The ring may be read only under the lock, since stop destroys and nulls it there. A stopped
  // tap or a count of 0 writes nothing, so block code need not ask whether a recording runs.
  if (tap->ring && count) {
    // The kind alone decides how the untyped pointers are read, so the caller must pass arrays of
    // the matching type.
    switch (tap->desc.kind) {
      case CDSP_TAP_AUDIO:
        datalog_write_float(tap->ring, reinterpret_cast<const float* const*>(channels), count);
        break;
      case CDSP_TAP_MEASUREMENTS:
        datalog_write_words(tap->ring, reinterpret_cast<const int32_t* const*>(channels), count);
        break;
      case CDSP_TAP_PACKETS:
        datalog_write_bytes(tap->ring, reinterpret_cast<const uint8_t* const*>(channels), count);
        break;
    }
  }
  tap->lock.unlock();
}

void cdsp_tap_write(cdsp_tap_table* table, uint32_t group, uint32_t tap_id, const void* const* channels) {
  const cdsp_tap* tap = FindTap(table, group, tap_id);
  // The descriptor can be read without the lock because nothing here changes it once the group is
  // made. A packet tap has frame_samples 0 and gets nothing from this call; it needs
  // cdsp_tap_write_record with a byte count.
  if (tap) cdsp_tap_write_record(table, group, tap_id, tap->desc.frame_samples, channels);
}

int cdsp_tap_start(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id, uint32_t seconds) {
  cdsp_tap* tap = Resolve(table, owner, tap_id);
  if (!tap) return CDSP_ERR_NO_OBJECT;
  std::lock_guard<cdsp::CriticalSection> guard(tap->lock);
  if (tap->ring) return CDSP_ERR_STATE;
  // Multiplied in 64 bits so that a long request is refused and does not wrap to a short ring: at
  // 48000 frames a second 89478 seconds still fit, 89479 do not.
  const uint64_t frames = uint64_t{seconds} * tap->desc.rate;
  if (frames > 0xFFFFFFFFu) return CDSP_ERR_VALUE;
  const datalog_settings s{tap->desc.channels, uint32_t(frames), tap->desc.bits, tap->desc.float_samples};
  switch (datalog_create(&tap->ring, &s)) {
    case 0: return CDSP_OK;
    case -1: return CDSP_ERR_NO_MEMORY;
    case -2: return CDSP_ERR_VALUE;
    default: return CDSP_ERR_CREATE;
  }
}

int cdsp_tap_stop(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id) {
  cdsp_tap* tap = Resolve(table, owner, tap_id);
  if (!tap) return CDSP_ERR_NO_OBJECT;
  std::lock_guard<cdsp::CriticalSection> guard(tap->lock);
  if (!tap->ring) return CDSP_ERR_STATE;
  datalog_destroy(tap->ring);
  // Null is what marks the tap as stopped for writers and for the next start, so it is set before
  // the lock is released.
  tap->ring = nullptr;
  return CDSP_OK;
}

const char* cdsp_tap_find(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id) {
  const cdsp_tap* tap = Resolve(table, owner, tap_id);
  return tap ? tap->name : nullptr;
}

namespace {

// The member pointer lets both queries share one lookup and lock. An unknown tap and a stopped one
// both give 0, so the result does not tell them apart.
uint32_t RunningValue(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id, uint32_t cdsp_tap_desc::*field) {
  cdsp_tap* tap = Resolve(table, owner, tap_id);
  if (!tap) return 0;
  std::lock_guard<cdsp::CriticalSection> guard(tap->lock);
  return tap->ring ? tap->desc.*field : 0;
}

}  // namespace

uint32_t cdsp_tap_flags(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id) {
  return RunningValue(table, owner, tap_id, &cdsp_tap_desc::flags_value);
}

uint32_t cdsp_tap_info(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id) {
  return RunningValue(table, owner, tap_id, &cdsp_tap_desc::info_value);
}

int cdsp_tap_write_stream(cdsp_tap_table* table, cdsp_tap_owner owner, uint32_t tap_id, cdsp_stream* stream) {
  cdsp_tap* tap = Resolve(table, owner, tap_id);
  if (!tap || !stream) return CDSP_ERR_NO_OBJECT;
  // Held for the whole dump, so that stop cannot destroy the ring under it. The tap is still
  // running afterwards.
  std::lock_guard<cdsp::CriticalSection> guard(tap->lock);
  if (!tap->ring) return CDSP_ERR_NO_OBJECT;
  if (tap->desc.kind == CDSP_TAP_PACKETS) {
    // The header has to precede the records in the stream; if it fails, no record is written.
    if (tap->desc.has_header && rec_header_write(stream, int(tap->desc.header_value), 1) != 0)
      return CDSP_ERR_STREAM_WRITE;
    return datalog_write_records(tap->ring, stream) == 0 ? CDSP_OK : CDSP_ERR_STREAM_WRITE;
  }
  // For a measurement tap the WAV rate is its records per second, so the file's time axis still
  // follows real time.
  return datalog_write_wav(tap->ring, stream, tap->desc.rate) == 0 ? CDSP_OK : CDSP_ERR_STREAM_WRITE;
}

const char* cdsp_stats_file_name(uint32_t kind) {
  switch (kind) {
    case 0: return "input_stats.bin";
    case 1: return "output_stats.bin";
    case 2: return "conf_stats.bin";
    default: return nullptr;
  }
}
