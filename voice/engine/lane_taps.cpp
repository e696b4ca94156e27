// Lane audio-log taps: the lane's tap table under the lane slot's hold, so a lane closing on
// another thread waits until the operation is done.
#include "voice/engine/lane_taps.h"

#include "voice/engine/audio_log.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/input_lane.h"
#include "voice/engine/output_lane.h"
#include "voice/engine/pool.h"
#include "voice/engine/result.h"

namespace {

// Runs the operation on a lane's tap table between acquire and release of its slot. Whatever
// stands in the way, be it a null engine or pool, an index out of range, a refused acquire, or a
// slot without lane or taps, gives the caller's missing value and the operation is not run.
template <class Lane, class T, class Operation>
T WithLaneTaps(cdsp_engine* e, cdsp_pool* lanes, int32_t lane, T missing, Operation operation) {
  // The sign is tested before the cast, which would otherwise turn -1 into a huge index.
  if (!e || !lanes || lane < 0 || uint32_t(lane) >= lanes->slot_count) return missing;
  void* element = cdsp_pool_acquire(lanes, lane, true);
  // Nothing was acquired here, so this return must not release.
  if (!element) return missing;
  auto* owner = static_cast<Lane*>(static_cast<cdsp_lane_record*>(element)->lane);
  // The result is kept in a local so that the release below follows the operation on both
  // branches; an early return here would leave the slot held.
  const T result = owner && owner->taps ? operation(owner->taps) : missing;
  cdsp_pool_release(lanes, lane);
  return result;
}

// The engine is tested before its pool is read, and a null pool then yields the missing value. The
// lane type named here must match the pool, because the record's pointer is cast to it unchecked.
template <class T, class Operation>
T WithInput(cdsp_engine* e, int32_t lane, T missing, Operation operation) {
  return WithLaneTaps<cdsp_input_lane>(e, e ? e->input_lanes : nullptr, lane, missing, operation);
}

// The same for output lanes: pool and lane type have to change together.
template <class T, class Operation>
T WithOutput(cdsp_engine* e, int32_t lane, T missing, Operation operation) {
  return WithLaneTaps<cdsp_output_lane>(e, e ? e->output_lanes : nullptr, lane, missing, operation);
}

// The owner kind travels with the tap number into each tap call; the input and output entry points
// below differ just in this constant and the helper they use.
constexpr cdsp_tap_owner kIn = CDSP_TAP_OWNER_INPUT_LANE;
constexpr cdsp_tap_owner kOut = CDSP_TAP_OWNER_OUTPUT_LANE;

}  // namespace

// T is deduced from the missing value, so int{} makes the result a plain int.
int cdsp_input_lane_start_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap, uint32_t seconds) {
  return WithInput(e, lane, int{CDSP_ERR_NO_OBJECT}, [&](cdsp_tap_table* t) { return cdsp_tap_start(t, kIn, tap, seconds); });
}
int cdsp_input_lane_stop_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithInput(e, lane, int{CDSP_ERR_NO_OBJECT}, [&](cdsp_tap_table* t) { return cdsp_tap_stop(t, kIn, tap); });
}
const char* cdsp_input_lane_find_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap) {
  // A bare nullptr would deduce T as nullptr_t, which cannot hold the string pointer; hence the
  // cast.
  return WithInput(e, lane, static_cast<const char*>(nullptr),
                   [&](cdsp_tap_table* t) { return cdsp_tap_find(t, kIn, tap); });
}
// An unreachable lane gives 0, which reads the same as a tap with no flags set.
uint32_t cdsp_input_lane_audio_log_flags(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithInput(e, lane, 0u, [&](cdsp_tap_table* t) { return cdsp_tap_flags(t, kIn, tap); });
}
uint32_t cdsp_input_lane_audio_log_info(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithInput(e, lane, 0u, [&](cdsp_tap_table* t) { return cdsp_tap_info(t, kIn, tap); });
}
int cdsp_input_lane_write_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap, cdsp_stream* stream) {
  // The stream is written while the slot is held, so a slow stream prolongs the wait of a lane
  // being closed.
  return WithInput(e, lane, int{CDSP_ERR_NO_OBJECT},
                   [&](cdsp_tap_table* t) { return cdsp_tap_write_stream(t, kIn, tap, stream); });
}

int cdsp_output_lane_start_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap, uint32_t seconds) {
  return WithOutput(e, lane, int{CDSP_ERR_NO_OBJECT}, [&](cdsp_tap_table* t) { return cdsp_tap_start(t, kOut, tap, seconds); });
}
int cdsp_output_lane_stop_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithOutput(e, lane, int{CDSP_ERR_NO_OBJECT}, [&](cdsp_tap_table* t) { return cdsp_tap_stop(t, kOut, tap); });
}
const char* cdsp_output_lane_find_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithOutput(e, lane, static_cast<const char*>(nullptr),
                    [&](cdsp_tap_table* t) { return cdsp_tap_find(t, kOut, tap); });
}
uint32_t cdsp_output_lane_audio_log_flags(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithOutput(e, lane, 0u, [&](cdsp_tap_table* t) { return cdsp_tap_flags(t, kOut, tap); });
}
uint32_t cdsp_output_lane_audio_log_info(cdsp_engine* e, int32_t lane, uint32_t tap) {
  return WithOutput(e, lane, 0u, [&](cdsp_tap_table* t) { return cdsp_tap_info(t, kOut, tap); });
}
// Holds the output lane's slot for the whole write, as the input version does.
int cdsp_output_lane_write_audio_log(cdsp_engine* e, int32_t lane, uint32_t tap, cdsp_stream* stream) {
  return WithOutput(e, lane, int{CDSP_ERR_NO_OBJECT},
                    [&](cdsp_tap_table* t) { return cdsp_tap_write_stream(t, kOut, tap, stream); });
}
