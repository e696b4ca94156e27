// Input: a selector byte (rate, header form, concealer kind, seed, sound field), then one coded
// frame (for the sound field: a byte with the core's size, then the core and its extension). The frame
// goes through a concealer primed with a real frame; a twin sees a loss instead. Whatever the
// bytes, the output stays finite, and a frame the decoder refuses must be concealed exactly
// like the loss.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "voice/engine/plc.h"
#include "voice/engine/tcsd.h"
#include "voice/engine/tcse.h"

namespace {

struct Concealer {
  explicit Concealer(const plc_config& config) { cdsp_plc_create(&p, &config); }
  ~Concealer() { cdsp_plc_destroy(&p); }
  plc* p = nullptr;
};

void Run(plc* p, const uint8_t* bytes, const uint32_t* sizes, float* out, uint32_t n) {
  const uint32_t extra = 1;
  float* outputs[4] = {out, out + n, out + 2 * n, nullptr};
  plc_run(p, nullptr, sizes[0] ? bytes : nullptr, sizes, outputs, 1.0f, &extra);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200) return 0;
  static constexpr uint32_t kRates[3] = {8000, 16000, 32000};
  const uint32_t rate = kRates[(data[0] & 3) % 3];
  const bool field = (data[0] >> 5) & 1;
  const uint32_t form = field ? 2 : rate == 32000 ? 1 : (data[0] >> 2) & 1;
  const uint32_t kind = (data[0] >> 3) & 1;
  const uint32_t mode = field ? 2 : 0;
  const plc_config config{rate, 0, mode, form, kind, static_cast<uint32_t>((data[0] >> 4) & 1)};
  Concealer a(config), b(config);
  if (!a.p || !b.p) __builtin_trap();

  // Prime both with one real frame.
  const uint32_t n = rate / 50;
  std::vector<float> coefficients(n);
  for (uint32_t k = 0; k < n; ++k) coefficients[k] = 0.02f * std::sin(0.3f * k);
  std::vector<uint8_t> good(tcse_max_bytes(48000));
  uint32_t sizes[2] = {0, 0};
  if (field) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float* in[4] = {coefficients.data(), coefficients.data(), coefficients.data(), identity};
    const tcse_core_config core{rate, 1, 4, 2};
    const uint32_t bitrates[2] = {32000, 16000};
    if (tcse_encode_core(&core, nullptr, in, bitrates, sizes, good.data()) != 0) __builtin_trap();
  } else {
    const tcse_core_config core{rate, 1, 0, form};
    if (tcse_process_mono(nullptr, &core, coefficients.data(), 16000, sizes, good.data()) != 0) __builtin_trap();
  }
  std::vector<float> out_a(3 * n), out_b(3 * n);
  Run(a.p, good.data(), sizes, out_a.data(), n);
  Run(b.p, good.data(), sizes, out_b.data(), n);

  // An exact-size copy, so that a read past the end is caught.
  const size_t skip = field ? 2 : 1;
  if (size < skip) return 0;
  const uint32_t frame_size = static_cast<uint32_t>(size - skip);
  auto frame = std::make_unique<uint8_t[]>(frame_size + 1);
  std::memcpy(frame.get(), data + skip, frame_size);
  std::vector<float> coefficients_out(3 * n + 9);
  float* planes[4] = {coefficients_out.data(), coefficients_out.data() + n, coefficients_out.data() + 2 * n,
                      coefficients_out.data() + 3 * n};
  const uint32_t core_size = field ? std::min<uint32_t>(data[1], frame_size) : frame_size;
  const uint32_t frame_sizes[2] = {core_size, frame_size - core_size};
  const tcsd_core_config decode{rate, 1, mode, form};
  const bool refused = core_size == 0 ||
                       tcsd_decode_core(&decode, nullptr, planes, nullptr, frame_sizes, frame.get(), 1.0f) != 0;

  const uint32_t none[2] = {0, 0};
  Run(a.p, frame.get(), frame_sizes, out_a.data(), n);
  Run(b.p, nullptr, none, out_b.data(), n);
  for (uint32_t i = 0; i < (field ? 3 * n : n); ++i) {
    if (!std::isfinite(out_a[i])) __builtin_trap();
    if (refused && out_a[i] != out_b[i]) __builtin_trap();
  }
  return 0;
}
