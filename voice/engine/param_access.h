// Parameter access by object id: conferences, input lanes and output lanes expose their
// settings and measurements as numbered rows, read and written as scaled integers or floats.
// The object's slot is held for the call. Results: 0, -6 (id at or above the configured
// count, or row index out of range; -5 for an output-lane row index on write), -5 (object
// not open), -9 (elements), -10 (read-only), -8 (value out of range; nothing written).
#pragma once

#include <cstdint>

struct cdsp_engine;

int cdsp_conf_get_param(cdsp_engine* engine, int32_t conf, uint32_t row, uint32_t first, uint32_t count, int32_t* values);
int cdsp_conf_get_param_float(cdsp_engine* engine, int32_t conf, uint32_t row, uint32_t first, uint32_t count, float* values);
int cdsp_conf_set_param(cdsp_engine* engine, int32_t conf, uint32_t row, uint32_t first, uint32_t count, const int32_t* values);
int cdsp_conf_set_param_float(cdsp_engine* engine, int32_t conf, uint32_t row, uint32_t first, uint32_t count, const float* values);
int cdsp_input_lane_get_param(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, int32_t* values);
int cdsp_input_lane_get_param_float(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, float* values);
int cdsp_input_lane_set_param(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, const int32_t* values);
int cdsp_input_lane_set_param_float(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, const float* values);
int cdsp_output_lane_get_param(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, int32_t* values);
int cdsp_output_lane_get_param_float(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, float* values);
int cdsp_output_lane_set_param(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, const int32_t* values);
int cdsp_output_lane_set_param_float(cdsp_engine* engine, int32_t lane, uint32_t row, uint32_t first, uint32_t count, const float* values);

// Row queries: 0, or -6 for a row at or above the table size.
int cdsp_conf_param_min(uint32_t row, int32_t* out);
int cdsp_conf_param_max(uint32_t row, int32_t* out);
int cdsp_conf_param_default(uint32_t row, int32_t* out);
int cdsp_conf_param_min_float(uint32_t row, float* out);
int cdsp_conf_param_max_float(uint32_t row, float* out);
int cdsp_conf_param_default_float(uint32_t row, float* out);
int cdsp_conf_param_frac_bits(uint32_t row, int32_t* out);
int cdsp_conf_param_read_only(uint32_t row, int32_t* out);
int cdsp_input_lane_param_min(uint32_t row, int32_t* out);
int cdsp_input_lane_param_max(uint32_t row, int32_t* out);
int cdsp_input_lane_param_default(uint32_t row, int32_t* out);
int cdsp_input_lane_param_min_float(uint32_t row, float* out);
int cdsp_input_lane_param_max_float(uint32_t row, float* out);
int cdsp_input_lane_param_default_float(uint32_t row, float* out);
int cdsp_input_lane_param_frac_bits(uint32_t row, int32_t* out);
int cdsp_input_lane_param_read_only(uint32_t row, int32_t* out);
int cdsp_output_lane_param_min(uint32_t row, int32_t* out);
int cdsp_output_lane_param_max(uint32_t row, int32_t* out);
int cdsp_output_lane_param_default(uint32_t row, int32_t* out);
int cdsp_output_lane_param_min_float(uint32_t row, float* out);
int cdsp_output_lane_param_max_float(uint32_t row, float* out);
int cdsp_output_lane_param_default_float(uint32_t row, float* out);
int cdsp_output_lane_param_frac_bits(uint32_t row, int32_t* out);
int cdsp_output_lane_param_read_only(uint32_t row, int32_t* out);
