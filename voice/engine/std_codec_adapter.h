// The standard-codec adapter of a conference: moves blocks between the engine's kind-2 planes
// at the engine rate and time samples at the codec's own rate, and decodes the codec's
// payloads. The uplink side turns a block's values into samples, brings them to the codec's
// rate and limits them; the downlink side decodes a payload, passes it through the activity
// gate and brings it back to kind-2 values at the engine rate.
#pragma once

#include <cstdint>

struct activity_gate;
struct cdsp_resampler;
struct cdsp_scratch;
struct decpool;
struct limiter;
struct pspace_translator;
struct pspace;

struct std_codec_adapter {
  uint32_t engine_rate, native_rate;
  uint32_t engine_block, native_block;
  pspace_translator* to_samples;  // uplink: values to samples
  pspace_translator* to_values;   // downlink: samples to values
  cdsp_resampler* to_native;      // null when the rates agree
  cdsp_resampler* to_engine;
  limiter* limit;
  decpool* decoder;  // at the codec's rate
  activity_gate* gate;
  // One spectrum buffer per path: the uplink and the downlink run on different threads.
  float* up_work;    // 2 × engine_block floats
  float* down_work;
  // The downlink's last block at the codec's rate, decoded and after the gate (for the taps).
  float decoded[320];
  float gated[320];
};

// 0; -12 for a rate the adaptation does not bridge, -3 when memory runs out, -1 otherwise.
int std_codec_adapter_new(std_codec_adapter** out, int codec, uint32_t engine_rate, uint32_t engine_block);
void std_codec_adapter_free(std_codec_adapter** adapter);
// engine_block values into native_block samples, limited.
void std_codec_adapter_uplink(std_codec_adapter* adapter, cdsp_scratch* scratch, const float* values, float* samples);
// A payload frame of the codec's kind (null for none) decoded into engine_block values; the
// gate's answer (1: active).
int std_codec_adapter_downlink(std_codec_adapter* adapter, cdsp_scratch* scratch, pspace* frame, float* values);
