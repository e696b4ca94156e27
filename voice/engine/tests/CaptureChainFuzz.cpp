// Input: device samples as a float device format delivers them (any bit pattern: NaN,
// infinities, denormals, full scale) with the hardware and user mute. The chain must run
// every block without harm and its outputs must stay finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "voice/engine/vsv_chain.h"

namespace {

constexpr uint32_t kN = 320;  // 16 kHz, 20 ms: the smallest block the chain runs

vsv_chain* MakeChain(uint32_t profile, uint32_t switches) {
  vsv_chain_config s{};
  s.profile = profile;
  s.flag_b = 1;
  s.capture_kind = vsv_profile_capture_kind(profile);
  s.sample_rate = 16000;
  s.block_ms = 20;
  s.switches = switches;
  s.lane_word = 1;
  s.stats_setting = 4096;
  s.diags_enable = 1;
  s.mic_gain = 1.0f;
  s.ref_gain = 1.0f;
  vsv_chain* chain = nullptr;
  if (vsv_chain_alloc(&chain, &s) != 0) std::abort();
  return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: bit 0 the gain control, bit 1 profile 5 (real transform) instead of 6, bit 2
  // the default switch word (echo and noise suppression, REG, compressor) instead.
  const uint32_t switches = data[0] & 4 ? 574 : data[0] & 1 ? 0x210 : 0;
  vsv_chain* chain = MakeChain(data[0] & 2 ? 5 : 6, switches);
  ++data, --size;
  std::vector<float> mic(kN), ref(kN), out(kN);
  // Each block: one control byte (bit 0 hardware mute, bit 1 user mute, bit 2 a reference
  // block follows), then the microphone's samples and maybe the reference's, zero-padded.
  while (size > 0) {
    const uint8_t control = data[0];
    ++data, --size;
    for (std::vector<float>* buf : {&mic, &ref}) {
      if (buf == &ref && !(control & 4)) {
        std::fill(ref.begin(), ref.end(), 0.0f);
        continue;
      }
      const size_t take = std::min(size, kN * sizeof(float));
      std::memset(buf->data(), 0, kN * sizeof(float));
      std::memcpy(buf->data(), data, take);
      data += take, size -= take;
    }
    const float* in[2] = {mic.data(), ref.data()};
    float* outs[1] = {out.data()};
    vsv_chain_process(nullptr, chain, in, outs, control & 1, (control >> 1) & 1, 0.0f);
    for (float v : out)
      if (!std::isfinite(v)) std::abort();
  }
  vsv_chain_free(&chain);
  return 0;
}
