/*
 * Builds one object's parameter values in a single memory block and copies integers and scaled
 * floats in and out of it. The layout function sizes and fills that block, and the create
 * functions for the three object kinds differ only in table and element counts. Public reads and
 * writes funnel into two templates, which check their arguments first and then copy under the
 * set's lock. A store leaves a changed bit on the row, which the owner collects while holding the
 * same lock. Row queries use only the constant table and take no lock.
 */
#include "voice/engine/params.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include "voice/engine/result.h"

namespace {

// Rounds up to a multiple of alignment: AlignUp(13, 8) is 20 / 8 * 8 = 16.
constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

uint32_t RowCount(const uint32_t* counts, uint32_t row) { return counts ? counts[row] : 1; }

// first + count must lie within the row's elements.
bool ElementsFit(const cdsp_param_value& value, uint32_t first, uint32_t count) {
  // The sum is taken in 64 bits because first = 0xFFFFFFFF with count = 2 would wrap to 1 in 32
  // bits and pass.
  return uint64_t{first} + count <= value.count;
}

double Scale(int32_t frac_bits) { return std::ldexp(1.0, frac_bits); }

// Clamps to the row's range before scaling, so a float read can differ from an integer read of the
// same element when an unchecked store left it outside min..max.
float FloatView(const cdsp_param_descriptor& row, int32_t stored) {
  const int32_t clamped = stored < row.min ? row.min : (stored > row.max ? row.max : stored);
  return static_cast<float>(clamped / Scale(row.frac_bits));
}

// floor(value × 2^frac_bits + 0.5), kept inside the 32-bit range (NaN stores 0).
int32_t FromFloat(const cdsp_param_descriptor& row, float value) {
  // Halves round upwards: with frac_bits 1, 0.75 becomes 1.5 + 0.5 = 2, and -0.75 becomes
  // floor(-1.0) = -1.
  const double scaled = std::floor(static_cast<double>(value) * Scale(row.frac_bits) + 0.5);
  if (!(scaled == scaled)) return 0;
  // Saturating comes before the cast because converting a double outside the int32_t range is
  // undefined behaviour; infinities end here too.
  if (scaled <= INT32_MIN) return INT32_MIN;
  if (scaled >= INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(scaled);
}

bool InRange(const cdsp_param_descriptor& row, int32_t value) { return value >= row.min && value <= row.max; }

bool InRange(const cdsp_param_descriptor& row, float value) {
  const double v = value;
  return v >= row.min / Scale(row.frac_bits) && v <= row.max / Scale(row.frac_bits);
}

// Shared body of the four read functions; T selects raw integers or clamped, scaled floats. The
// row and element checks run before locking because rows and counts are fixed at layout.
template <class T>
int Read(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, T* out, bool clear) {
  if (row >= set->rows) return CDSP_ERR_RANGE;
  cdsp_param_value& value = set->values[row];
  if (!ElementsFit(value, first, count)) return CDSP_ERR_ELEMENTS;
  std::lock_guard<cdsp::CriticalSection> hold(set->lock);
  for (uint32_t i = 0; i < count; ++i) {
    int32_t& element = value.values[first + i];
    if constexpr (std::is_same_v<T, float>)
      out[i] = FloatView(set->table[row], element);
    else
      out[i] = element;
    // Clearing under the same lock hold as the copy keeps a concurrent store from landing in
    // between and being lost. The zero is stored raw, whatever the row's min, and the changed bit
    // is left alone.
    if (clear) element = 0;
  }
  return CDSP_OK;
}

// Shared body of the checked writes and the owner's unchecked stores. Unchecked calls skip the
// read-only and range tests but still need a valid row and element span.
template <class T>
int Store(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const T* values, bool checked) {
  if (row >= set->rows) return CDSP_ERR_RANGE;
  const cdsp_param_descriptor& descriptor = set->table[row];
  cdsp_param_value& value = set->values[row];
  if (checked && descriptor.read_only) return CDSP_ERR_READ_ONLY;
  if (!ElementsFit(value, first, count)) return CDSP_ERR_ELEMENTS;
  // Every value is tested before the first one is stored, so a refused write leaves the row
  // untouched. Only the constant descriptor and the caller's array are read, so no lock is needed
  // yet.
  if (checked) {
    for (uint32_t i = 0; i < count; ++i)
      if (!InRange(descriptor, values[i])) return CDSP_ERR_VALUE;
  }
  std::lock_guard<cdsp::CriticalSection> hold(set->lock);
  for (uint32_t i = 0; i < count; ++i) {
    if constexpr (std::is_same_v<T, float>)
      value.values[first + i] = FromFloat(descriptor, values[i]);
    else
      value.values[first + i] = values[i];
  }
  // Set for read-only rows too, and even when count is 0.
  value.flags |= CDSP_PARAM_CHANGED;
  return CDSP_OK;
}

// Shared body of the row queries; get picks the field. A null out turns the call into a plain
// check that the row exists.
template <class T, class Get>
int RowQuery(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, T* out, Get get) {
  if (row >= rows) return CDSP_ERR_RANGE;
  if (out) *out = get(table[row]);
  return CDSP_OK;
}

}  // namespace

// The block holds the set, then one record per row, then all elements back to back. With null
// memory only the size is reported; the second call must pass the same table, rows and counts, or
// the offsets no longer match the allocation.
int cdsp_param_set_layout(void* memory, size_t* size, const cdsp_param_descriptor* table, uint32_t rows,
                          const uint32_t* counts) {
  const size_t records_at = AlignUp(sizeof(cdsp_param_set), 8);
  const size_t elements_at = AlignUp(records_at + size_t{rows} * sizeof(cdsp_param_value), 4);
  size_t elements = 0;
  // Counts of 1, 4 and 1 give 6 elements, which add 24 bytes after the records.
  for (uint32_t row = 0; row < rows; ++row) elements += RowCount(counts, row);
  if (size) *size = elements_at + elements * sizeof(int32_t);
  if (!memory) return CDSP_OK;

  auto* bytes = static_cast<uint8_t*>(memory);
  // Placement new constructs the lock inside the block, which is why destroying the set needs an
  // explicit destructor call.
  auto* set = new (bytes) cdsp_param_set{};
  set->table = table;
  set->rows = rows;
  set->values = reinterpret_cast<cdsp_param_value*>(bytes + records_at);
  auto* storage = reinterpret_cast<int32_t*>(bytes + elements_at);
  for (uint32_t row = 0; row < rows; ++row) {
    const uint32_t count = RowCount(counts, row);
    cdsp_param_value& value = set->values[row];
    value.values = storage;
    value.count = count;
    // Read-only rows start without the changed bit, since their values come from the owner itself.
    value.flags = table[row].read_only ? CDSP_PARAM_READ_ONLY : CDSP_PARAM_CHANGED;
    for (uint32_t i = 0; i < count; ++i) storage[i] = table[row].default_value;
    storage += count;
  }
  return CDSP_OK;
}

int cdsp_param_set_create(cdsp_param_set** set, const cdsp_param_descriptor* table, uint32_t rows,
                          const uint32_t* counts) {
  *set = nullptr;
  size_t size = 0;
  cdsp_param_set_layout(nullptr, &size, table, rows, counts);
  void* memory = std::malloc(size);
  // On failure *set stays null, so passing it to the destroy function is harmless.
  if (!memory) return CDSP_ERR_CREATE;
  cdsp_param_set_layout(memory, nullptr, table, rows, counts);
  *set = static_cast<cdsp_param_set*>(memory);
  return CDSP_OK;
}

void cdsp_param_set_destroy(cdsp_param_set** set) {
  if (!set || !*set) return;
  (*set)->~cdsp_param_set();
  // Records and elements share the set's block, so one free releases everything, and pointers from
  // cdsp_param_elements end with it.
  std::free(*set);
  *set = nullptr;
}

int cdsp_conf_params_create(cdsp_param_set** set) {
  uint32_t rows = 0;
  const auto* table = cdsp_param_table(CDSP_PARAMS_CONFERENCE, &rows);
  return cdsp_param_set_create(set, table, rows, nullptr);
}

int cdsp_input_lane_params_create(cdsp_param_set** set, uint32_t scene_objects) {
  uint32_t rows = 0;
  const auto* table = cdsp_param_table(CDSP_PARAMS_INPUT_LANE, &rows);
  // The array is sized by the constant while the loop runs to the table's own row count, so the
  // two must grow together.
  uint32_t counts[CDSP_INPUT_LANE_PARAM_ROWS];
  for (uint32_t row = 0; row < rows; ++row)
    counts[row] = row >= CDSP_INPUT_OBJ_LEVEL && row <= CDSP_INPUT_OBJ_VOICE_COUNT ? scene_objects : 1;
  return cdsp_param_set_create(set, table, rows, counts);
}

int cdsp_output_lane_params_create(cdsp_param_set** set, uint32_t output_channels) {
  uint32_t rows = 0;
  const auto* table = cdsp_param_table(CDSP_PARAMS_OUTPUT_LANE, &rows);
  uint32_t counts[CDSP_OUTPUT_LANE_PARAM_ROWS];
  // With 2 output channels the ten rows hold 9 + 2 = 11 elements.
  for (uint32_t row = 0; row < rows; ++row) counts[row] = row == CDSP_OUTPUT_RMS_LEVEL ? output_channels : 1;
  return cdsp_param_set_create(set, table, rows, counts);
}

int cdsp_param_read(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, int32_t* out) {
  return Read(set, row, first, count, out, false);
}
int cdsp_param_read_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, float* out) {
  return Read(set, row, first, count, out, false);
}
int cdsp_param_read_and_clear(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, int32_t* out) {
  return Read(set, row, first, count, out, true);
}
int cdsp_param_read_and_clear_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, float* out) {
  return Read(set, row, first, count, out, true);
}
int cdsp_param_write(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const int32_t* values) {
  return Store(set, row, first, count, values, true);
}
int cdsp_param_write_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const float* values) {
  return Store(set, row, first, count, values, true);
}
int cdsp_param_store(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const int32_t* values) {
  return Store(set, row, first, count, values, false);
}
int cdsp_param_store_float(cdsp_param_set* set, uint32_t row, uint32_t first, uint32_t count, const float* values) {
  return Store(set, row, first, count, values, false);
}

// After a false return nothing is held and changed bits stay set for a later attempt; after true
// the caller must unlock.
bool cdsp_param_try_lock(cdsp_param_set* set) { return set->lock.try_lock(); }
void cdsp_param_unlock(cdsp_param_set* set) { set->lock.unlock(); }

// Takes no lock itself, so call it with the lock held; otherwise clearing the bit could race with
// a store setting it. Several stores between two calls are reported as one change.
bool cdsp_param_take_changed(cdsp_param_set* set, uint32_t row) {
  if (row >= set->rows) return false;
  cdsp_param_value& value = set->values[row];
  const bool changed = (value.flags & CDSP_PARAM_CHANGED) != 0;
  value.flags &= ~CDSP_PARAM_CHANGED;
  return changed;
}

// Returns a pointer into the live storage, not a copy, so read through it while holding the lock.
const int32_t* cdsp_param_elements(const cdsp_param_set* set, uint32_t row) {
  return row < set->rows ? set->values[row].values : nullptr;
}

int cdsp_param_row_min(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out) {
  return RowQuery(table, rows, row, out, [](const cdsp_param_descriptor& d) { return d.min; });
}
int cdsp_param_row_max(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out) {
  return RowQuery(table, rows, row, out, [](const cdsp_param_descriptor& d) { return d.max; });
}
int cdsp_param_row_default(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out) {
  return RowQuery(table, rows, row, out, [](const cdsp_param_descriptor& d) { return d.default_value; });
}
int cdsp_param_row_frac_bits(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out) {
  return RowQuery(table, rows, row, out, [](const cdsp_param_descriptor& d) { return d.frac_bits; });
}
int cdsp_param_row_read_only(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, int32_t* out) {
  return RowQuery(table, rows, row, out, [](const cdsp_param_descriptor& d) { return d.read_only; });
}
int cdsp_param_row_min_float(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, float* out) {
  return RowQuery(table, rows, row, out,
                  [](const cdsp_param_descriptor& d) { return static_cast<float>(d.min / Scale(d.frac_bits)); });
}
int cdsp_param_row_max_float(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, float* out) {
  return RowQuery(table, rows, row, out,
                  [](const cdsp_param_descriptor& d) { return static_cast<float>(d.max / Scale(d.frac_bits)); });
}
// Goes through FloatView, so unlike the integer query the result is clamped to the row's range.
int cdsp_param_row_default_float(const cdsp_param_descriptor* table, uint32_t rows, uint32_t row, float* out) {
  return RowQuery(table, rows, row, out, [](const cdsp_param_descriptor& d) { return FloatView(d, d.default_value); });
}
