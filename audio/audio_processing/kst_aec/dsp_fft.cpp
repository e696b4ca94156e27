/*
 * Wraps a real DFT library behind a handle that owns the transform's spec and work memory, and
 * adds element-wise float arithmetic. Create a handle for one length, pass it to the transforms,
 * then destroy it.
 */
#include "audio/audio_processing/kst_aec/dsp_fft.h"

#include <cstdlib>

#include "dft/RealDft.h"

namespace {

constexpr std::int32_t kScaleForward = realDftScaleForward;
constexpr std::int32_t kAccuracyHint = 2;

}  // namespace

DspFftHandle* dsp_fft_create(std::int32_t length) {
  // Zeroed memory leaves spec and work null, so dsp_fft_destroy can clean up a handle that is only
  // partly built.
  auto* handle = static_cast<DspFftHandle*>(std::calloc(1, sizeof(DspFftHandle)));
  if (handle == nullptr) return nullptr;
  std::int32_t work_size = 0;
  if (realDftCreateSpec(&handle->spec, length, kScaleForward, kAccuracyHint) != realDftOk ||
      realDftGetBufferSize(handle->spec, &work_size) != realDftOk) {
    dsp_fft_destroy(handle);
    return nullptr;
  }
  // When no work memory is needed, work stays null and is passed on like that.
  if (work_size > 0) {
    handle->work = static_cast<std::uint8_t*>(realDftMalloc(work_size));
    if (handle->work == nullptr) {
      dsp_fft_destroy(handle);
      return nullptr;
    }
  }
  return handle;
}

void dsp_fft_forward(const DspFftHandle* handle, const float* source, float* destination) {
  // Calls on one handle share its work memory, despite the const.
  realDftForward(source, destination, handle->spec, handle->work);
}

void dsp_fft_inverse(const DspFftHandle* handle, const float* source, float* destination) {
  realDftInverse(source, destination, handle->spec, handle->work);
}

void dsp_fft_destroy(DspFftHandle* handle) {
  if (handle == nullptr) return;
  if (handle->work != nullptr) realDftFree(handle->work);
  if (handle->spec != nullptr) realDftFreeSpec(handle->spec);
  // Freed last, because the handle holds the other two pointers.
  std::free(handle);
}

void dsp_multiply(const float* a, const float* b, float* destination, std::int32_t count) {
  // Each index is read before it is written, so destination may be a or b itself.
  for (std::int32_t i = 0; i < count; ++i) destination[i] = a[i] * b[i];
}

void dsp_add(const float* a, const float* b, float* destination, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) destination[i] = a[i] + b[i];
}

void dsp_subtract(const float* a, const float* b, float* destination, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) destination[i] = a[i] - b[i];
}
