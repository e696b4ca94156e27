/*
 * Joins a speech codec running at 8 or 16 kHz to an engine that works on blocks of spectral
 * values. Going up, values become samples, are resampled to the codec's rate and limited; coming
 * down, a frame is decoded, gated, resampled and analysed back into values. Each direction has its
 * own translator, resampler and work buffer.
 */
#include "voice/engine/std_codec_adapter.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/engine/activity_gate.h"
#include "voice/engine/codec_table.h"
#include "voice/engine/decpool.h"
#include "voice/engine/limiter.h"
#include "voice/engine/resampler.h"
#include "voice/engine/result.h"
#include "voice/engine/translator.h"

namespace {

// The conference holds decoded speech 50 blocks after its last loud block.
constexpr uint32_t kGateHoldBlocks = 50;

}  // namespace

// Once the object exists, failures are only noted in the result, so that a single exit releases
// whatever was built. The caller's pointer stays null unless everything succeeded.
int std_codec_adapter_new(std_codec_adapter** out, int codec, uint32_t engine_rate, uint32_t engine_block) {
  *out = nullptr;
  const uint32_t native = cdsp_codec_native_rate(codec, engine_rate);
  const uint32_t frame_ms = cdsp_codec_frame_ms(codec);
  if (native != 8000 && native != 16000) return CDSP_ERR_RATE;
  int result = CDSP_OK;
  auto* a = new (std::nothrow) std_codec_adapter{};
  if (!a) return CDSP_ERR_NO_MEMORY;
  a->engine_rate = engine_rate;
  a->native_rate = native;
  a->engine_block = engine_block;
  a->native_block = native * frame_ms / 1000;
  // 16000 Hz with 20 ms frames gives exactly 320 samples and passes; 30 ms would give 480 and is
  // refused.
  if (a->native_block > 320) result = CDSP_ERR_RATE;
  const pspace_translator_config tc{3, engine_block, engine_block};
  if (pspace_translator_new(&a->to_samples, &tc) != 0 || pspace_translator_new(&a->to_values, &tc) != 0)
    result = CDSP_ERR_CREATE;
  // With equal rates both resamplers stay null, and the two directions read that as a plain copy.
  if (result == CDSP_OK && native != engine_rate) {
    // The target rate comes first, then the source rate and the block length at the source rate.
    const cdsp_resampler_config down{native, engine_rate, engine_block, 1};
    const cdsp_resampler_config up{engine_rate, native, a->native_block, 1};
    if (cdsp_resampler_create(&a->to_native, &down) != 0 || cdsp_resampler_create(&a->to_engine, &up) != 0)
      result = CDSP_ERR_RATE;
  }
  const limiter_config lc{a->native_block, 1, native};
  if (result == CDSP_OK && limiter_create(&a->limit, &lc) != 0) result = CDSP_ERR_CREATE;
  const decpool_config dc{1, native, frame_ms, cdsp_codec_block_kind(codec)};
  if (result == CDSP_OK && decpool_new(&a->decoder, &dc) != 0) result = CDSP_ERR_CREATE;
  const activity_gate_config gc{native, kGateHoldBlocks};
  if (result == CDSP_OK && activity_gate_create(&a->gate, &gc) != 0) result = CDSP_ERR_CREATE;
  if (result == CDSP_OK) {
    // Two floats for each value, sized for the longer block: 480 against 320 gives 960.
    const uint32_t floats = 2 * (engine_block > a->native_block ? engine_block : a->native_block);
    a->up_work = static_cast<float*>(std::calloc(floats, sizeof(float)));
    a->down_work = static_cast<float*>(std::calloc(floats, sizeof(float)));
    if (!a->up_work || !a->down_work) result = CDSP_ERR_NO_MEMORY;
  }
  // The object was value-initialised, so parts that were never built are still null when they are
  // released.
  if (result != CDSP_OK) {
    std_codec_adapter_free(&a);
    return result;
  }
  *out = a;
  return CDSP_OK;
}

// Also clears the caller's pointer, which makes a second call return at once.
void std_codec_adapter_free(std_codec_adapter** adapter) {
  if (!adapter || !*adapter) return;
  std_codec_adapter* a = *adapter;
  pspace_translator_free(&a->to_samples);
  pspace_translator_free(&a->to_values);
  cdsp_resampler_destroy(&a->to_native);
  cdsp_resampler_destroy(&a->to_engine);
  limiter_destroy(&a->limit);
  decpool_delete(&a->decoder);
  activity_gate_destroy(&a->gate);
  std::free(a->up_work);
  std::free(a->down_work);
  delete a;
  *adapter = nullptr;
}

void std_codec_adapter_uplink(std_codec_adapter* a, cdsp_scratch* scratch, const float* values, float* samples) {
  float* spectrum = a->up_work;
  // Values fill only the even slots, so the odd ones must be zero. Null values send a block of
  // silence through the same chain.
  std::memset(spectrum, 0, 2 * a->engine_block * sizeof(float));
  if (values)
    for (uint32_t i = 0; i < a->engine_block; ++i) spectrum[2 * i] = values[i];
  // The inverse step reads its whole input before it writes, so the output may follow it.
  float time[4096];
  pspace_translator_process(a->to_samples, spectrum, time);
  if (a->to_native) cdsp_resampler_run(a->to_native, scratch, time, samples);
  else std::memcpy(samples, time, a->native_block * sizeof(float));
  // Limiting comes last, so it acts on the very samples that are handed out, at the codec's rate.
  limiter_process(a->limit, samples);
}

int std_codec_adapter_downlink(std_codec_adapter* a, cdsp_scratch* scratch, pspace* frame, float* values) {
  // Zeroed so that samples the decoder does not write are silence.
  float decoded[4096] = {};
  float* planes[kDecpoolPlanes] = {decoded, nullptr, nullptr, nullptr, nullptr};
  decpool_decode(scratch, a->decoder, frame, planes, nullptr, nullptr);
  // Kept before the gate runs, because the gate overwrites the samples in place.
  std::memcpy(a->decoded, decoded, a->native_block * sizeof(float));
  const int active = activity_gate_process(a->gate, decoded, decoded);
  std::memcpy(a->gated, decoded, a->native_block * sizeof(float));
  float time[4096];
  if (a->to_engine) cdsp_resampler_run(a->to_engine, scratch, decoded, time);
  else std::memcpy(time, decoded, a->engine_block * sizeof(float));
  float* spectrum = a->down_work;
  pspace_translator_analyse(a->to_values, time, spectrum);
  for (uint32_t i = 0; i < a->engine_block; ++i) values[i] = spectrum[2 * i];
  // The values are filled in whatever the gate reports.
  return active;
}
