/*
 * Reads and writes numbered parameters of conferences and lanes by object id, as integers or
 * floats. One macro produces the public functions for the three kinds of object, and these forward
 * to a few templates. Get and Set share a path that checks the id, holds the pool slot, finds the
 * value set, checks the row and then runs the actual read or write. Queries about a row's limits
 * take another path: they need no engine and answer from the constant tables.
 */
#include "voice/engine/param_access.h"

#include <type_traits>

#include "voice/engine/engine.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/params.h"
#include "voice/engine/result.h"

namespace {

// Affects nothing but the error code for a bad row; the operation itself decides what is done to
// the values.
enum class Access { Read, Write };

// The null at the end is for a value outside the enumeration. WithObject uses the pool without a
// null test, so a new kind needs a case both here and in ParamsOf.
cdsp_pool* PoolOf(cdsp_engine* engine, cdsp_param_kind kind) {
  switch (kind) {
    case CDSP_PARAMS_CONFERENCE: return engine->conferences;
    case CDSP_PARAMS_INPUT_LANE: return engine->input_lanes;
    case CDSP_PARAMS_OUTPUT_LANE: return engine->output_lanes;
  }
  return nullptr;
}

// The value set of a held pool element.
cdsp_param_set* ParamsOf(void* element, cdsp_param_kind kind) {
  // Slots differ by kind: a conference slot holds a pointer to the conference, while a lane slot
  // is a record whose untyped lane pointer must be cast to the input or output type. A wrong cast
  // here would compile without complaint.
  switch (kind) {
    case CDSP_PARAMS_CONFERENCE: return (*static_cast<cdsp_conf**>(element))->params;
    case CDSP_PARAMS_INPUT_LANE: return static_cast<cdsp_input_lane*>(static_cast<cdsp_lane_record*>(element)->lane)->params;
    case CDSP_PARAMS_OUTPUT_LANE: return static_cast<cdsp_output_lane*>(static_cast<cdsp_lane_record*>(element)->lane)->params;
  }
  return nullptr;
}

// Runs `operation` on the object's value set, or returns an error without calling it. The checks
// go from engine to id to open object to row, so a bad row on a closed object reports the missing
// object.
template <class Operation>
int WithObject(cdsp_engine* engine, cdsp_param_kind kind, int32_t id, uint32_t row, Access access, Operation operation) {
  if (!engine) return CDSP_ERR_NO_OBJECT;
  cdsp_pool* pool = PoolOf(engine, kind);
  // The sign is tested before the cast, which would turn -1 into 4294967295.
  if (id < 0 || static_cast<uint32_t>(id) >= pool->slot_count) return CDSP_ERR_RANGE;
  // The hold lasts until this function returns, so it covers the whole operation. The set pointer
  // must not be kept beyond that.
  cdsp_pool_hold<void> hold(pool, id);
  if (!hold) return CDSP_ERR_NO_OBJECT;
  cdsp_param_set* set = ParamsOf(hold.get(), kind);
  // The row can be checked only now, because the row count is stored in the set of the held
  // object.
  if (row >= set->rows)
    return access == Access::Write && kind == CDSP_PARAMS_OUTPUT_LANE ? CDSP_ERR_NO_OBJECT : CDSP_ERR_RANGE;
  return operation(set);
}

// T follows from the type of `values`, so the integer and float entry points share this body. The
// clearing read is used for a single conference row; reading it in either form resets it for other
// readers too.
template <class T>
int Get(cdsp_engine* engine, cdsp_param_kind kind, int32_t id, uint32_t row, uint32_t first, uint32_t count, T* values) {
  return WithObject(engine, kind, id, row, Access::Read, [&](cdsp_param_set* set) {
    // Concealment is reported since the previous read.
    const bool clear = kind == CDSP_PARAMS_CONFERENCE && row == CDSP_CONF_NET_CONCEALS;
    // The branch must be chosen at compile time: with a plain if both calls would have to compile,
    // and a float pointer does not convert to an integer one.
    if constexpr (std::is_same_v<T, float>)
      return clear ? cdsp_param_read_and_clear_float(set, row, first, count, values)
                   : cdsp_param_read_float(set, row, first, count, values);
    else
      return clear ? cdsp_param_read_and_clear(set, row, first, count, values)
                   : cdsp_param_read(set, row, first, count, values);
  });
}

template <class T>
int Set(cdsp_engine* engine, cdsp_param_kind kind, int32_t id, uint32_t row, uint32_t first, uint32_t count,
        const T* values) {
  return WithObject(engine, kind, id, row, Access::Write, [&](cdsp_param_set* set) {
    if constexpr (std::is_same_v<T, float>)
      return cdsp_param_write_float(set, row, first, count, values);
    else
      return cdsp_param_write(set, row, first, count, values);
  });
}

// Hands the query the table together with its row count, so that the query can do the range check.
// T must match the query's output type.
template <class T, class Query>
int Row(cdsp_param_kind kind, uint32_t row, T* out, Query query) {
  uint32_t rows = 0;
  const cdsp_param_descriptor* table = cdsp_param_table(kind, &rows);
  return query(table, rows, row, out);
}

}  // namespace

// Each use defines twelve functions. Their signatures must agree with the header: a changed
// parameter type would define a separate overload and leave the declared function without a body.
#define CDSP_PARAM_ACCESS(prefix, kind)                                                                           \
  int prefix##_get_param(cdsp_engine* e, int32_t id, uint32_t row, uint32_t first, uint32_t count, int32_t* v) {     \
    return Get(e, kind, id, row, first, count, v);                                                                \
  }                                                                                                               \
  int prefix##_get_param_float(cdsp_engine* e, int32_t id, uint32_t row, uint32_t first, uint32_t count, float* v) { \
    return Get(e, kind, id, row, first, count, v);                                                                \
  }                                                                                                               \
  int prefix##_set_param(cdsp_engine* e, int32_t id, uint32_t row, uint32_t first, uint32_t count,                 \
                         const int32_t* v) {                                                                      \
    return Set(e, kind, id, row, first, count, v);                                                                \
  }                                                                                                               \
  int prefix##_set_param_float(cdsp_engine* e, int32_t id, uint32_t row, uint32_t first, uint32_t count,           \
                               const float* v) {                                                                  \
    return Set(e, kind, id, row, first, count, v);                                                                \
  }                                                                                                               \
  int prefix##_param_min(uint32_t row, int32_t* out) { return Row(kind, row, out, cdsp_param_row_min); }          \
  int prefix##_param_max(uint32_t row, int32_t* out) { return Row(kind, row, out, cdsp_param_row_max); }          \
  int prefix##_param_default(uint32_t row, int32_t* out) { return Row(kind, row, out, cdsp_param_row_default); }  \
  int prefix##_param_min_float(uint32_t row, float* out) { return Row(kind, row, out, cdsp_param_row_min_float); } \
  int prefix##_param_max_float(uint32_t row, float* out) { return Row(kind, row, out, cdsp_param_row_max_float); } \
  int prefix##_param_default_float(uint32_t row, float* out) {                                                     \
    return Row(kind, row, out, cdsp_param_row_default_float);                                                     \
  }                                                                                                               \
  int prefix##_param_frac_bits(uint32_t row, int32_t* out) { return Row(kind, row, out, cdsp_param_row_frac_bits); } \
  int prefix##_param_read_only(uint32_t row, int32_t* out) { return Row(kind, row, out, cdsp_param_row_read_only); }

// The first argument is pasted in front of each name, so cdsp_conf gives cdsp_conf_get_param. The
// expansions are complete definitions and need no semicolon.
CDSP_PARAM_ACCESS(cdsp_conf, CDSP_PARAMS_CONFERENCE)
CDSP_PARAM_ACCESS(cdsp_input_lane, CDSP_PARAMS_INPUT_LANE)
CDSP_PARAM_ACCESS(cdsp_output_lane, CDSP_PARAMS_OUTPUT_LANE)
