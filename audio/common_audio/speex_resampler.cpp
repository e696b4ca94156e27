/*
 * Wraps one speexdsp state: Init creates it, SetRate and Process use it and the destructor frees
 * it. Until an Init succeeds, SetRate reports a bad state and Process returns 0.
 */
#include "audio/common_audio/speex_resampler.h"

#include <speex/speex_resampler.h>

SpeexResampler::~SpeexResampler() {
  if (state_ != nullptr) speex_resampler_destroy(state_);
}

int SpeexResampler::Init(int in_rate, int out_rate, int quality) {
  // A repeated Init starts over with a fresh state, without the old one's filter history.
  if (state_ != nullptr) speex_resampler_destroy(state_);
  int error = RESAMPLER_ERR_SUCCESS;
  state_ = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(out_rate), quality, &error);
  return state_ == nullptr ? (error != RESAMPLER_ERR_SUCCESS ? error : RESAMPLER_ERR_ALLOC_FAILED) : 0;
}

int SpeexResampler::SetRate(int in_rate, int out_rate) {
  if (state_ == nullptr) return RESAMPLER_ERR_BAD_STATE;
  return speex_resampler_set_rate(state_, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(out_rate));
}

std::size_t SpeexResampler::Process(const std::int16_t* in, std::size_t count, std::int16_t* out, std::size_t capacity) {
  if (state_ == nullptr || in == nullptr || out == nullptr) return 0;
  spx_uint32_t in_len = static_cast<spx_uint32_t>(count);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(capacity);
  // Both lengths go in as limits and come back as counts; the consumed input count is not passed
  // on to the caller.
  if (speex_resampler_process_int(state_, 0, in, &in_len, out, &out_len) != RESAMPLER_ERR_SUCCESS) return 0;
  return out_len;
}
