// The audio-log taps of the input and output lanes, for the device manager: an input lane has
// taps 0 to 4, an output lane tap 0. Results as the conference tap entry points give them.
#pragma once

#include <cstdint>

struct cdsp_engine;
struct cdsp_stream;

int cdsp_input_lane_start_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap, uint32_t seconds);
int cdsp_input_lane_stop_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap);
const char* cdsp_input_lane_find_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap);
uint32_t cdsp_input_lane_audio_log_flags(cdsp_engine* engine, int32_t lane, uint32_t tap);
uint32_t cdsp_input_lane_audio_log_info(cdsp_engine* engine, int32_t lane, uint32_t tap);
int cdsp_input_lane_write_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap, cdsp_stream* stream);

int cdsp_output_lane_start_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap, uint32_t seconds);
int cdsp_output_lane_stop_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap);
const char* cdsp_output_lane_find_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap);
uint32_t cdsp_output_lane_audio_log_flags(cdsp_engine* engine, int32_t lane, uint32_t tap);
uint32_t cdsp_output_lane_audio_log_info(cdsp_engine* engine, int32_t lane, uint32_t tap);
int cdsp_output_lane_write_audio_log(cdsp_engine* engine, int32_t lane, uint32_t tap, cdsp_stream* stream);
