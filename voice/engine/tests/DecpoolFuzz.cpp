// Received frames of any codec through a lane's decoder: the first byte picks the frame kind
// (own codec or a standard codec), the rest is the payload, decoded, then concealed for a few
// blocks. Whatever the bytes, the output stays finite and within the planes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "voice/engine/decpool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kKinds[] = {PSPACE_KIND_CODED, 16, 32, 64, 512, 1024};
  const uint32_t kind = kKinds[data[0] % 6];
  const uint32_t rate = (data[0] >> 4) & 1 ? 16000 : 32000;
  std::vector<uint8_t> payload(data + 1, data + size);  // exact size, so any over-read shows
  const decpool_config config{1, rate, 20, kind};
  decpool* pool = nullptr;
  if (decpool_new(&pool, &config) != 0) return 0;
  const pspace_config fc{PSPACE_KIND_CODED, rate, 20, 1, 48000, 48000, 0};
  pspace* frame = nullptr;
  if (pspace_create(&frame, &fc) != 0) {
    decpool_delete(&pool);
    return 0;
  }
  frame->kind = kind;
  frame->formats = payload.empty() ? 0 : PSPACE_MONO;
  frame->slots[0].data = payload.data();
  frame->slots[0].size = uint32_t(payload.size());
  const uint32_t n = rate / 50;
  std::vector<float> out(5 * n + 1, 0.0f);
  out[5 * n] = 12345.0f;  // a guard after the planes
  float* planes[5] = {&out[0], &out[n], &out[2 * n], &out[3 * n], &out[4 * n]};
  for (int block = 0; block < 4; ++block) {
    float angle = 0, gain = 0;
    decpool_decode(nullptr, pool, block == 0 ? frame : nullptr, planes, &angle, &gain);
    for (uint32_t i = 0; i < n; ++i)
      if (!std::isfinite(out[i])) std::abort();
  }
  if (out[5 * n] != 12345.0f) std::abort();
  pspace_destroy(&frame);
  decpool_delete(&pool);
  return 0;
}
