#include "voice/engine/fft.h"

#include <bit>
#include <cstring>

#include "voice/engine/fft_tables.h"

namespace {

struct Cpx {
  float re, im;
};
inline Cpx operator+(Cpx a, Cpx b) { return {a.re + b.re, a.im + b.im}; }
inline Cpx operator-(Cpx a, Cpx b) { return {a.re - b.re, a.im - b.im}; }
inline Cpx Mul(Cpx a, float c, float s) { return {a.re * c - a.im * s, a.re * s + a.im * c}; }
inline Cpx MinusI(Cpx a) { return {a.im, -a.re}; }  // -i * a
inline Cpx Scale(Cpx a, float f) { return {a.re * f, a.im * f}; }

// Radix-4 butterfly on the twiddled legs: Y0 = a+b+c+d, Y1 = a-ib-c+id, Y2 = a-b+c-d,
// Y3 = a+ib-c-id.
inline void Butterfly4(Cpx a, Cpx b, Cpx c, Cpx d, Cpx y[4]) {
  const Cpx s0 = a + c, d0 = a - c, s1 = b + d, d1 = MinusI(b - d);
  y[0] = s0 + s1;
  y[2] = s0 - s1;
  y[1] = d0 + d1;
  y[3] = d0 - d1;
}

// Power-of-two transform. Each pass splits blocks whose modulus is z^B - e^(-2 pi i rho(m))
// into four, leg n of block m twiddled by e^(-i n theta_m) with theta_m = (pi / 2) rho(m):
// one twiddle triple per block, natural-order input, bit-reversed storage that the final pass
// puts back in order.
template <uint32_t N, bool Scaled>
void Pow2(float* out, const float* in, uint32_t) {
  constexpr int kLog = std::countr_zero(N);
  constexpr float kScale = Scaled ? 1.0f / N : 1.0f;  // exact: a power of two
  Cpx w[N];
  const Cpx* x = reinterpret_cast<const Cpx*>(in);
  uint32_t block = N;
  if constexpr (kLog % 2 == 1) {
    // Radix-2 step without twiddle.
    for (uint32_t n = 0; n < N / 2; ++n) {
      const Cpx a = Scale(x[n], kScale), b = Scale(x[n + N / 2], kScale);
      w[n] = a + b;
      w[n + N / 2] = a - b;
    }
    block = N / 2;
  } else {
    for (uint32_t n = 0; n < N; ++n) w[n] = Scale(x[n], kScale);
  }
  const fft_block_twiddle_table& t = fft_block_twiddles();
  // Block passes down to blocks of 16.
  for (; block > 4; block /= 4) {
    const uint32_t q = block / 4;
    for (uint32_t m = 0; m < N / block; ++m) {
      Cpx* b = w + m * block;
      for (uint32_t j = 0; j < q; ++j) {
        Cpx legs[4] = {b[j], b[j + q], b[j + 2 * q], b[j + 3 * q]};
        if (m != 0) {
          legs[1] = Mul(legs[1], t.cos1[m], t.msin1[m]);
          legs[2] = Mul(legs[2], t.cos2[m], t.msin2[m]);
          legs[3] = Mul(legs[3], t.cos3[m], t.msin3[m]);
        }
        Cpx y[4];
        Butterfly4(legs[0], legs[1], legs[2], legs[3], y);
        b[j] = y[0];  // quarters in bit-reversed order: Y0, Y2, Y1, Y3
        b[j + q] = y[2];
        b[j + 2 * q] = y[1];
        b[j + 3 * q] = y[3];
      }
    }
  }
  // Final pass: blocks of four points; Yk of block m goes to X[k N/4 + bitrev(m)].
  Cpx* X = reinterpret_cast<Cpx*>(out);
  if constexpr (N == 4) {
    Cpx y[4];
    Butterfly4(w[0], w[1], w[2], w[3], y);
    std::memcpy(X, y, sizeof(y));
  } else if constexpr (N == 8) {
    for (uint32_t m = 0; m < 2; ++m) {
      Cpx legs[4] = {w[4 * m], w[4 * m + 1], w[4 * m + 2], w[4 * m + 3]};
      if (m) {
        legs[1] = Mul(legs[1], t.cos1[1], t.msin1[1]);
        legs[2] = Mul(legs[2], t.cos2[1], t.msin2[1]);
        legs[3] = Mul(legs[3], t.cos3[1], t.msin3[1]);
      }
      Cpx y[4];
      Butterfly4(legs[0], legs[1], legs[2], legs[3], y);
      for (uint32_t k = 0; k < 4; ++k) X[k * 2 + m] = y[k];
    }
  } else {
    // Groups of four blocks: block 4i + r sits at bitrev2(r) N/16 + bitrev(i).
    const uint16_t* rev = fft_bitrev_table(N);
    constexpr uint32_t kRev2[4] = {0, 2, 1, 3};
    for (uint32_t i = 0; i < N / 16; ++i)
      for (uint32_t r = 0; r < 4; ++r) {
        const uint32_t m = 4 * i + r;
        Cpx legs[4] = {w[4 * m], w[4 * m + 1], w[4 * m + 2], w[4 * m + 3]};
        if (m) {
          legs[1] = Mul(legs[1], t.cos1[m], t.msin1[m]);
          legs[2] = Mul(legs[2], t.cos2[m], t.msin2[m]);
          legs[3] = Mul(legs[3], t.cos3[m], t.msin3[m]);
        }
        Cpx y[4];
        Butterfly4(legs[0], legs[1], legs[2], legs[3], y);
        const uint32_t at = kRev2[r] * (N / 16) + rev[i] / 2;
        for (uint32_t k = 0; k < 4; ++k) X[k * (N / 4) + at] = y[k];
      }
  }
}

template <bool Scaled>
void Fft2(float* out, const float* in, uint32_t) {
  const float f = Scaled ? 0.5f : 1.0f;
  const Cpx a = Scale({in[0], in[1]}, f), b = Scale({in[2], in[3]}, f);
  const Cpx s = a + b, d = a - b;
  out[0] = s.re, out[1] = s.im, out[2] = d.re, out[3] = d.im;
}

template <uint32_t N, bool Scaled>
constexpr fft_transform_fn Routine();

constexpr uint32_t OuterRadix(uint32_t n) {
  for (const fft_outer_stage& o : kFftOuterStages)
    if (o.n == n) return o.radix;
  return 0;
}

// Outer radix-R stage over R transforms of M = N / R points of the samples x[R m + j].
template <uint32_t N, uint32_t R, bool Scaled>
void Composite(float* out, const float* in, uint32_t) {
  constexpr uint32_t M = N / R;
  // Roots e^(-2 pi i q / R) from the stage constants.
  constexpr float kCos3[3] = {1.0f, -0.5f, -0.5f}, kSin3[3] = {0.0f, 0.8660254f, -0.8660254f};
  constexpr float kCos5[5] = {1.0f, 0.309017f, -0.809017f, -0.809017f, 0.309017f};
  constexpr float kSin5[5] = {0.0f, 0.95105654f, 0.58778524f, -0.58778524f, -0.95105654f};
  const float* cosr = R == 3 ? kCos3 : kCos5;
  const float* sinr = R == 3 ? kSin3 : kSin5;
  constexpr float kLegScale = Scaled ? (R == 3 ? 1.0f / 3.0f : 0.2f) : 1.0f;

  alignas(32) Cpx buffers[(R + 1) * M];
  const Cpx* x = reinterpret_cast<const Cpx*>(in);
  for (uint32_t m = 0; m < M; ++m)
    for (uint32_t j = 0; j < R; ++j) buffers[(j + 1) * M + m] = x[R * m + j];
  const fft_transform_fn inner = Routine<M, Scaled>();
  for (uint32_t j = 0; j < R; ++j)
    inner(reinterpret_cast<float*>(buffers + j * M), reinterpret_cast<const float*>(buffers + (j + 1) * M), M);

  const float* tw = fft_stage_twiddles(N);
  Cpx* X = reinterpret_cast<Cpx*>(out);
  for (uint32_t k = 0; k < M; ++k) {
    Cpx y[R];
    y[0] = Scale(buffers[k], kLegScale);
    for (uint32_t j = 1; j < R; ++j) {
      const float* e = tw + 2 * ((j - 1) * M + k);
      y[j] = Scale(Mul(buffers[j * M + k], e[0], -e[1]), kLegScale);  // times the conjugate
    }
    for (uint32_t q = 0; q < R; ++q) {
      Cpx sum = y[0];
      for (uint32_t j = 1; j < R; ++j) {
        const uint32_t r = (j * q) % R;
        sum = sum + Mul(y[j], cosr[r], -sinr[r]);
      }
      X[k + q * M] = sum;
    }
  }
}

template <uint32_t N, bool Scaled>
constexpr fft_transform_fn Routine() {
  if constexpr (N == 2) {
    return &Fft2<Scaled>;
  } else if constexpr (std::has_single_bit(N)) {
    return &Pow2<N, Scaled>;
  } else {
    static_assert(OuterRadix(N) != 0);
    return &Composite<N, OuterRadix(N), Scaled>;
  }
}

template <uint32_t N>
constexpr fft_pair kPair{Routine<N, false>(), Routine<N, true>()};

}  // namespace

const fft_pair* fft_select_a(uint32_t n) {
  switch (n) {
#define FFT_LENGTH(N) \
  case N:             \
    return &kPair<N>;
    FFT_LENGTH(2) FFT_LENGTH(4) FFT_LENGTH(8) FFT_LENGTH(16) FFT_LENGTH(20) FFT_LENGTH(32)
    FFT_LENGTH(40) FFT_LENGTH(48) FFT_LENGTH(60) FFT_LENGTH(64) FFT_LENGTH(80) FFT_LENGTH(96)
    FFT_LENGTH(120) FFT_LENGTH(128) FFT_LENGTH(160) FFT_LENGTH(192) FFT_LENGTH(240)
    FFT_LENGTH(256) FFT_LENGTH(320) FFT_LENGTH(384) FFT_LENGTH(480) FFT_LENGTH(512)
    FFT_LENGTH(640) FFT_LENGTH(768) FFT_LENGTH(960) FFT_LENGTH(1024)
#undef FFT_LENGTH
    default:
      return nullptr;
  }
}

fft_transform_fn fft_select_b(uint32_t n) {
  const fft_pair* pair = fft_select_a(n);
  return pair ? pair->unscaled : nullptr;
}

fft_transform_fn fft_select_c(uint32_t n) {
  const fft_pair* pair = fft_select_a(n);
  return pair ? pair->scaled : nullptr;
}
