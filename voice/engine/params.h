// Parameter tables and value records. Each object kind (conference, input lane, output
// lane) has a constant table of rows; each object keeps one value record per row and one
// parameter lock over all of them. Callers write through the checked forms; the owner
// publishes read-only rows with cdsp_param_store and picks writable rows up once per block,
// only ever trying the lock so a block never waits for a caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/critical_section.h"

struct cdsp_param_descriptor {
  const char* name;
  int32_t min;
  int32_t max;
  int32_t frac_bits;      // float value = stored integer / 2^frac_bits
  int32_t default_value;  // the row's `default`
  int32_t read_only;      // 1 when only the engine writes the row
  const char* description;
};

enum : uint32_t {
  CDSP_PARAM_READ_ONLY = 1u << 0,
  CDSP_PARAM_CHANGED = 1u << 1,
};

struct cdsp_param_value {
  int32_t* values;  // count elements
  uint32_t flags;   // CDSP_PARAM_READ_ONLY, CDSP_PARAM_CHANGED
  uint32_t count;
};

// One object's value records and the parameter lock that guards them.
struct cdsp_param_set {
  const cdsp_param_descriptor* table;
  uint32_t rows;
  cdsp_param_value* values;  // rows records; guarded by lock
  cdsp::CriticalSection lock;
};

enum cdsp_param_kind { CDSP_PARAMS_CONFERENCE, CDSP_PARAMS_INPUT_LANE, CDSP_PARAMS_OUTPUT_LANE };

// The table of a kind and its size (21, 45, 10 rows).
const cdsp_param_descriptor* cdsp_param_table(cdsp_param_kind kind, uint32_t* rows);

// Conference rows used by the engine itself.
enum : uint32_t { CDSP_CONF_NET_CONCEALS = 8, CDSP_CONF_PARAM_ROWS = 21 };
// Input-lane rows with one element per auditory-scene object.
enum : uint32_t { CDSP_INPUT_OBJ_LEVEL = 24, CDSP_INPUT_OBJ_VOICE_COUNT = 27, CDSP_INPUT_LANE_PARAM_ROWS = 45 };
// Output-lane row with one element per output channel.
enum : uint32_t { CDSP_OUTPUT_RMS_LEVEL = 5, CDSP_OUTPUT_LANE_PARAM_ROWS = 10 };

// Two-pass layout of a value set over a table; counts[i] elements for row i (every row one
// element when counts is null). Every element starts at its row's default; writable rows
// start marked changed so that the owner applies every default at its first update.
int cdsp_param_set_layout(void* memory, size_t* size, const cdsp_param_descriptor* table, uint32_t rows,
                          const uint32_t* counts);
int cdsp_param_set_create(cdsp_param_set** set, const cdsp_param_descriptor* table, uint32_t rows,
                          const uint32_t* counts);
void cdsp_param_set_destroy(cdsp_param_set** set);

// The value sets of the three object kinds, with their per-object element counts.
int cdsp_conf_params_create(cdsp_param_set** set);
int cdsp_input_lane_params_create(cdsp_param_set** set, uint32_t scene_objects);
int cdsp_output_lane_params_create(cdsp_param_set** set, uint32_t output_channels);

// Reads elements first .. first + count − 1 of a row: 0, -6 (row), -9 (elements).
int cdsp_param_read(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, int32_t* out);
int cdsp_param_read_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, float* out);
// The same, storing 0 into every element read (a "since the last read" flag).
int cdsp_param_read_and_clear(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, int32_t* out);
int cdsp_param_read_and_clear_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, float* out);
// Checked writes: 0, -6 (row), -10 (read-only), -9 (elements), -8 (a value out of range;
// nothing is written). Sets the row's changed bit.
int cdsp_param_write(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const int32_t* values);
int cdsp_param_write_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const float* values);
// Unchecked stores by the owner (publishing read-only rows): 0, -6, -9.
int cdsp_param_store(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const int32_t* values);
int cdsp_param_store_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const float* values);

// The owner's once-per-block update: try the lock; while holding it, take each changed row
// (clearing its bit) and read its elements directly.
bool cdsp_param_try_lock(cdsp_param_set* set);
void cdsp_param_unlock(cdsp_param_set* set);
bool cdsp_param_take_changed(cdsp_param_set* set, uint32_t row);
const int32_t* cdsp_param_elements(const cdsp_param_set* set, uint32_t row);

// Row queries over a table: 0, or -6 for a row at or above the table size.
int cdsp_param_row_min(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out);
int cdsp_param_row_max(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out);
int cdsp_param_row_default(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out);
int cdsp_param_row_min_float(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, float* out);
int cdsp_param_row_max_float(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, float* out);
int cdsp_param_row_default_float(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, float* out);
int cdsp_param_row_frac_bits(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out);
int cdsp_param_row_read_only(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out);
