// Device records and the device database payload: the check run on every payload before it
// is installed, the lookups that turn a device key into settings, and the key's JSON text.
#pragma once

#include <cstddef>
#include <cstdint>

struct cdsp_device_key {
  const char* name;
  const char* hardware;
  uint32_t interface;
  int32_t vid, pid, rid;
  const char* os_name;
  const char* os_version;
  uint32_t host_api, mode, type, processing;
};

// The first eighteen words, shared by both directions.
struct cdsp_device_info {
  char* name;
  char* hardware;
  uint32_t interface;
  int32_t vid, pid, rid;
  char* os_name;
  char* os_version;
  uint32_t host_api, mode, type, processing;
  uint32_t channels, sample_rate, block_size;  // 0: no override
  float latency_ms;
  uint32_t min_buffer_size, switches;
};

struct cdsp_input_device_info : cdsp_device_info {
  uint32_t band_gains_count;
  float* band_gains;
  uint32_t band_gains2_count;
  int32_t* band_gains2;
  uint32_t android_phone_mode, android_player_stream_type, android_recording_preset;
  float mic_bulk_gain_frac;
  int32_t mic_bulk_gain_shift;
  float ref_bulk_gain_frac;
  int32_t ref_bulk_gain_shift;
  uint32_t expected_jitter_ms;
  uint32_t owns_contents;  // 0 for a default record
};

struct cdsp_eq_record {
  int32_t section_count;
  float* sections;  // 20 values per section
  float gain;
  int32_t shift;
};

struct cdsp_output_device_info : cdsp_device_info {
  cdsp_eq_record* eq;
  uint32_t android_phone_mode, android_player_stream_type, android_recording_preset;
  float gain_offset;
  uint32_t startup_delay_ms;
  float limiter_threshold;
  uint32_t owns_contents;
};

inline constexpr int CDSP_DB_INVALID = -19;
inline constexpr size_t CDSP_DEVICE_JSON_SIZE = 2000;

int cdsp_verify_database(const uint8_t* payload, size_t length);
// A payload that fails the check, or no match, gives the default record.
int cdsp_get_input_device_info(const cdsp_device_key* key, cdsp_input_device_info** out, const uint8_t* payload);
int cdsp_get_output_device_info(const cdsp_device_key* key, cdsp_output_device_info** out, const uint8_t* payload);
void cdsp_free_input_device_info(cdsp_input_device_info** record);
void cdsp_free_output_device_info(cdsp_output_device_info** record);
int cdsp_default_output_device_info(cdsp_output_device_info** out);
// Writes the key as one JSON object into a buffer of CDSP_DEVICE_JSON_SIZE bytes.
void cdsp_device_json(const cdsp_device_key* key, char* out);
