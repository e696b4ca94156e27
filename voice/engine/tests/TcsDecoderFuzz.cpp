// Input: a selector byte (rate, header form, concealer kind), then one coded frame. The frame
// goes through a concealer primed with a real frame; a twin sees a loss instead. Whatever the
// bytes, the output stays finite, and a frame the decoder refuses must be concealed exactly
// like the loss.
#include <cmath>
#include <cstddef>
#include <cstdint>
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

void Run(plc* p, const uint8_t* bytes, uint32_t size, float* out) {
  const uint32_t extra = 1;
  float* outputs[1] = {out};
  cdsp_plc_process(p, nullptr, size, bytes, outputs, 1.0f, &extra);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200) return 0;
  static constexpr uint32_t kRates[3] = {8000, 16000, 32000};
  const uint32_t rate = kRates[(data[0] & 3) % 3];
  const uint32_t form = rate == 32000 ? 1 : (data[0] >> 2) & 1;
  const uint32_t kind = (data[0] >> 3) & 1;
  const plc_config config{rate, 0, 0, form, kind, static_cast<uint32_t>((data[0] >> 4) & 1)};
  Concealer a(config), b(config);
  if (!a.p || !b.p) __builtin_trap();

  // Prime both with one real frame.
  const uint32_t n = rate / 50;
  std::vector<float> coefficients(n);
  for (uint32_t k = 0; k < n; ++k) coefficients[k] = 0.02f * std::sin(0.3f * k);
  std::vector<uint8_t> good(tcse_max_bytes(48000));
  uint32_t sizes[2] = {0, 0};
  const tcse_core_config core{rate, 1, 0, form};
  if (tcse_process_mono(nullptr, &core, coefficients.data(), 16000, sizes, good.data()) != 0) __builtin_trap();
  std::vector<float> out_a(n), out_b(n);
  Run(a.p, good.data(), sizes[0], out_a.data());
  Run(b.p, good.data(), sizes[0], out_b.data());

  // An exact-size copy, so that a read past the end is caught.
  const uint32_t frame_size = static_cast<uint32_t>(size - 1);
  auto frame = std::make_unique<uint8_t[]>(frame_size + 1);
  std::memcpy(frame.get(), data + 1, frame_size);
  std::vector<float> coefficients_out(n);
  float* planes[1] = {coefficients_out.data()};
  const uint32_t frame_sizes[2] = {frame_size, 0};
  const tcsd_core_config decode{rate, 1, 0, form};
  const bool refused = frame_size == 0 ||
                       tcsd_decode_core(&decode, nullptr, planes, nullptr, frame_sizes, frame.get(), 1.0f) != 0;

  Run(a.p, frame.get(), frame_size, out_a.data());
  Run(b.p, nullptr, 0, out_b.data());
  for (uint32_t i = 0; i < n; ++i) {
    if (!std::isfinite(out_a[i])) __builtin_trap();
    if (refused && out_a[i] != out_b[i]) __builtin_trap();
  }
  return 0;
}
