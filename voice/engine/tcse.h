// "tcse", the engine's transform voice encoder: one 20 ms frame of kind-3 transform
// coefficients (or of PCM, transformed by its own band translator) into a bit stream at one of
// 15 bitrates from 6400 to 48000 bit/s. Per band a log2 energy (norm) is sent; priorities from
// the norms and a global offset with a few fine steps give per-band quantiser levels that fit
// the budget; each coded band is sent as vector codewords with one sign bit per non-zero value.
// A sound field of three channels is coded as a core layer (channel 0, decodable alone) and an
// extension layer (channels 1 and 2 and three direction parameters).
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/scratch.h"
#include "voice/engine/sf_kernels.h"
#include "voice/engine/tcs_tables.h"
#include "voice/engine/translator.h"

struct tcse_config {
  uint32_t sample_rate;     // 8000, 16000, 32000
  uint32_t spectral_input;  // non-zero: callers pass coefficients
  // 0 mono; sound field: 1 analysed here, 2 three first-order channels converted and analysed,
  // 3 a caller's parameter record applied band by band, 4 a caller's record, no band step
  uint32_t mode;
  uint32_t layer_format;    // 0 or 1 with mode 0: the header form; 2 for the sound field
};

struct tcse_core_config {
  uint32_t sample_rate;
  uint32_t one;
  uint32_t mode;
  uint32_t layer_format;
};

struct tcse {
  uint32_t frame;  // coefficients a frame: 160, 320 or 640
  uint32_t sample_rate;
  uint32_t layer_format;
  uint32_t mode;
  pspace_translator* translators[3];  // one per channel, none with spectral input
  sf_analyser* analyser;              // modes 1 and 2
};

// Two-pass layout: -3 rate, -6 mode outside 0-4, -4 layer form not matching the mode.
int tcse_create(void* memory, size_t* size_out, const tcse_config* config);
int tcse_new(tcse** out, const tcse_config* config);
void tcse_free(tcse** handle);
int tcse_reset(tcse* state);
// Bytes of a frame at this bitrate; 0 above 48000.
uint32_t tcse_max_bytes(uint32_t bitrate);

// inputs[0..2]: the channels (coefficients or PCM by the configuration; one for mode 0);
// inputs[3]: the parameter record (modes 3 and 4); bitrates {total, core}; sizes {core bytes,
// extension bytes}; output of tcse_max_bytes(total) bytes.
int tcs_encode(tcse* state, cdsp_scratch* scratch, const float* const* inputs, const uint32_t* bitrates,
               uint32_t* sizes, uint8_t* output);
int tcse_process(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
                 const uint32_t* bitrates, uint32_t* sizes, uint8_t* output);
// Codes one frame of coefficients (mode 0, or mode 4: three channels and the record in
// inputs[3]). 0; -3 bitrate or rate; -4 a header form the mode cannot use; -5 the stream does
// not fit or the arena is exhausted; -6 another mode; -2 the offset search left its range.
int tcse_encode_core(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
                     const uint32_t* bitrates, uint32_t* sizes, uint8_t* output);
int tcse_encode_pcm(cdsp_scratch* scratch, tcse* state, const float* pcm, uint32_t bitrate, uint32_t* sizes,
                    uint8_t* output);
int tcse_process_mono(cdsp_scratch* scratch, const tcse_core_config* config, const float* coefficients,
                      uint32_t bitrate, uint32_t* sizes, uint8_t* output);

// For the table generator: codes one mono frame of coefficients with candidate books (by
// level, entry 0 unused; lengths and codes are read) and reports each coded vector.
struct tcse_vector_observer {
  void (*coded)(void* context, uint32_t level, uint32_t index);
  void* context;
};
int tcse_encode_designed(const tcse_core_config* config, const float* coefficients, uint32_t bitrate,
                         const tcs_prefix_code* const* books, const tcse_vector_observer* observer, uint32_t* sizes,
                         uint8_t* output);

// The three parameter indices in 5, 7 and 3 bits; -5 when the writer is full.
int tcse_write_params(cdsp_bit_writer* writer, const uint32_t* indices);
// Reads them back into the band matrix `record` (nine floats); -5 short or out of range.
int tcse_read_params(cdsp_bit_reader* reader, float* record);

// The norm limiting of one channel: first norm at least -28, then no band more than `up`
// below its successor (walking back), first norm at most 3, then each within [previous +
// down, previous + up].
void tcse_limit_norms(int32_t* norms, uint32_t count, int32_t up, int32_t down);
