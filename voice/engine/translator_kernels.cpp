/*
 * Builds the constant table of transform formats and computes single frames in both directions. A
 * forward kernel windows and folds its blocks into complex values, twiddles them, runs the FFT and
 * reorders the result into bins; the inverse kernel undoes these steps in reverse and
 * overlap-adds. Kinds 1 and 2 share the part between fold and bins, while kind 3 has its own
 * half-length path. The kernels hold no state: the caller supplies past blocks, overlap and
 * scratch, and must pass the scaled FFT forward and the unscaled one back. Analysis and synthesis
 * gains multiply to 1, within rounding for kind 2.
 */
#include "voice/engine/translator_kernels.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "voice/engine/translator_windows.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Tables of one (kind, N): window, pre- and post-twiddles.
struct KindTables {
  std::vector<float> window, pre, post;
};

// The half-sample offset makes the window symmetric, and w[i]² + w[n + i]² = 1. Since the window
// is applied in both directions, overlapping two frames restores the original level.
void SineWindow(KindTables& t, uint32_t n) {
  t.window.resize(2 * n);
  for (uint32_t i = 0; i < 2 * n; ++i)
    t.window[i] = static_cast<float>(std::sin(kPi * (i + 0.5) / (2.0 * n)));
}

// Twiddles are stored as cosine, sine pairs, so entry k starts at float 2k.
void PushTwiddle(std::vector<float>& table, double angle) {
  table.push_back(static_cast<float>(std::cos(angle)));
  table.push_back(static_cast<float>(std::sin(angle)));
}

KindTables MakeKind1(uint32_t n) {
  KindTables t;
  SineWindow(t, n);
  // The FFT supplies whole-bin steps; this factor adds the remaining quarter bin, so that FFT bin
  // m lands on the centre 2m + 1/2 of an even output bin.
  for (uint32_t i = 0; i < n; ++i) PushTwiddle(t.pre, -kPi * i / (2.0 * n));
  // The phase of the modulation, (N/2 + 1/2)(k + 1/2) / N half-turns, that the FFT of the
  // pre-twiddled fold leaves out.
  for (uint32_t k = 0; k < n; ++k) PushTwiddle(t.post, -kPi * (0.5 + n / 2.0) * (k + 0.5) / n);
  return t;
}

// Kind 2: the stored windows; pre-twiddles e^(-i pi n / (2N)); post-twiddle the real 1.0.
KindTables MakeKind2(uint32_t n) {
  KindTables t;
  for (uint32_t i = 0; i < n; ++i) PushTwiddle(t.pre, -kPi * i / (2.0 * n));
  t.post = {1.0f};
  return t;
}

KindTables MakeKind3(uint32_t n) {
  KindTables t;
  SineWindow(t, n);
  // The angle is -pi (k + 1/8) / n, for n/2 points. The same table serves before and after the
  // FFT, which is why `post` is a copy.
  for (uint32_t k = 0; k < n / 2; ++k) PushTwiddle(t.pre, -kPi * (8.0 * k + 1.0) / (8.0 * n));
  t.post = t.pre;
  return t;
}

// The rows point into the vectors of this object, so those must be filled first and never resized
// afterwards. Member initialisers run before the constructor body, which gives that order.
struct FormatTable {
  KindTables k1_320 = MakeKind1(320), k1_640 = MakeKind1(640);
  KindTables k2_320 = MakeKind2(320), k2_640 = MakeKind2(640);
  KindTables k3_160 = MakeKind3(160), k3_320 = MakeKind3(320), k3_640 = MakeKind3(640),
             k3_960 = MakeKind3(960);
  pspace_format rows[8];

  static pspace_format Row(uint32_t kind, uint32_t n, uint32_t f, float ga, float gs, const KindTables* t) {
    // Values are positional and must follow the field order of pspace_format; the second n is the
    // hop. The post count is in complex values: n for kind 1, n/2 for kind 3.
    pspace_format row{kind,
                      n,
                      n,
                      f,
                      0,
                      ga,
                      gs,
                      t->window.data(),
                      t->window.data(),
                      t->pre.data(),
                      t->post.data(),
                      static_cast<uint32_t>(t->post.size() / 2)};
    return row;
  }

  static pspace_format Stored(uint32_t n, const KindTables* t, const float* analysis,
                              const float* synthesis) {
    // The count of 1 is what tells the shared code to skip the post-twiddle; `post` then holds a
    // single float and must not be read as a pair.
    return {2, n, n, 6, 0, 0.905631f, 1.104199f, analysis, synthesis, t->pre.data(), t->post.data(), 1};
  }

  FormatTable() {
    const float r2 = static_cast<float>(std::numbers::sqrt2);
    rows[0] = Row(1, 320, 2, 1.0f, 1.0f, &k1_320);
    rows[1] = Row(1, 640, 2, 1.0f, 1.0f, &k1_640);
    rows[2] = Stored(320, &k2_320, kLowDelayAnalysis320, kLowDelaySynthesis320);
    rows[3] = Stored(640, &k2_640, kLowDelayAnalysis640, kLowDelaySynthesis640);
    rows[4] = Row(3, 160, 2, 1.0f / r2, r2, &k3_160);
    rows[5] = Row(3, 320, 2, 1.0f / r2, r2, &k3_320);
    rows[6] = Row(3, 640, 2, 1.0f / r2, r2, &k3_640);
    rows[7] = Row(3, 960, 2, 1.0f / r2, r2, &k3_960);
  }
};

const FormatTable& Table() {
  // Built once on first use, with initialisation that C++ makes thread-safe, and never moved, so
  // row pointers can be kept and compared.
  static const FormatTable table;
  return table;
}

}  // namespace

// All three values must match; a hop other than n finds nothing, because every row has the two
// equal.
const pspace_format* pspace_format_find(uint32_t kind, uint32_t n, uint32_t hop) {
  for (const pspace_format& row : Table().rows) {
    if (row.kind == kind && row.n == n && row.hop == hop) return &row;
  }
  return nullptr;
}

uint32_t pspace_format_row(const pspace_format* format) {
  // Valid only for a pointer obtained from this table, as pointers into different arrays cannot be
  // subtracted.
  return static_cast<uint32_t>(format - Table().rows);
}

namespace {

// The forward FFT of the pre-twiddled fold in `work` and the reorder into the spectrum: even
// bins from the low half, odd bins from the conjugated top half, times the post-twiddle (a
// table of N values, or none when the row has the single value 1.0) and the analysis gain.
void ForwardFinish(const pspace_format* f, fft_transform_fn scaled, float* spectrum, float* work) {
  const uint32_t n = f->n;
  scaled(work, work, n);
  const float g = f->gain_analysis;
  const bool twiddled = f->post_count == n;
  for (uint32_t m = 0; m < n / 2; ++m) {
    const float* ve = work + 2 * m;
    // For real input the odd bin 2m + 1 is the conjugate of FFT bin n - 1 - m, so N points yield N
    // bins. With n = 320, m = 0 fills bins 0 and 1 from V[0] and V[319], and m = 159 fills 318 and
    // 319 from V[159] and V[160].
    const float* vo = work + 2 * (n - 1 - m);
    float* xe = spectrum + 4 * m;
    float* xo = xe + 2;
    if (!twiddled) {
      xe[0] = g * ve[0];
      xe[1] = g * ve[1];
      xo[0] = g * vo[0];
      xo[1] = -g * vo[1];
      continue;
    }
    const float* te = f->post + 4 * m;
    const float* to = te + 2;
    xe[0] = g * (ve[0] * te[0] - ve[1] * te[1]);
    xe[1] = g * (ve[0] * te[1] + ve[1] * te[0]);
    // Product of the conjugated value and the twiddle, (a - ib)(c + id) = (ac + bd) + i(ad - bc),
    // which saves a separate conjugation.
    xo[0] = g * (vo[0] * to[0] + vo[1] * to[1]);
    xo[1] = g * (vo[0] * to[1] - vo[1] * to[0]);
  }
}

// The inverse up to the windows: undo the post-twiddle and the reorder, run the unscaled FFT on
// the conjugate, and leave u[n] = g_s × pre[n] × result in `work` (N complex values).
void InverseStart(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum, float* work) {
  const uint32_t n = f->n;
  const bool twiddled = f->post_count == n;
  for (uint32_t m = 0; m < n / 2; ++m) {
    const float* xe = spectrum + 4 * m;
    const float* xo = xe + 2;
    float ae_re = xe[0], ae_im = xe[1], bo_re = xo[0], bo_im = xo[1];
    if (twiddled) {
      const float* te = f->post + 4 * m;
      const float* to = te + 2;
      // Post-twiddles have magnitude 1, so multiplying by the conjugate undoes them.
      ae_re = xe[0] * te[0] + xe[1] * te[1];
      ae_im = xe[1] * te[0] - xe[0] * te[1];
      bo_re = xo[0] * to[0] + xo[1] * to[1];
      bo_im = xo[1] * to[0] - xo[0] * to[1];
    }
    work[2 * m] = ae_re;
    // The FFT input is the conjugate of the forward FFT's output. Even bins are therefore negated
    // here, while odd bins, already conjugated by the forward reorder, go in unchanged.
    work[2 * m + 1] = -ae_im;
    work[2 * (n - 1 - m)] = bo_re;
    work[2 * (n - 1 - m) + 1] = bo_im;
  }
  unscaled(work, work, n);
  const float g = f->gain_synthesis;
  const float* pre = f->pre;
  for (uint32_t i = 0; i < n; ++i) {
    const float re = g * work[2 * i];
    const float im = g * work[2 * i + 1];
    // The FFT of a conjugate is the conjugate of the inverse, so the result still carries
    // conj(pre); multiplying by `pre` itself cancels it. What remains is the conjugated fold,
    // whose imaginary part has the opposite sign to the forward one.
    work[2 * i] = re * pre[2 * i] - im * pre[2 * i + 1];
    work[2 * i + 1] = re * pre[2 * i + 1] + im * pre[2 * i];
  }
}

}  // namespace

void tk_forward_kind1(const pspace_format* f, fft_transform_fn scaled, const float* p, const float* c,
                      float* spectrum, float* work) {
  const uint32_t n = f->n;
  const float* w = f->window;
  const float* pre = f->pre;
  // Block 0 into the real part, block 1 negated into the imaginary part, then pre-twiddle.
  for (uint32_t i = 0; i < n; ++i) {
    const float re = p[i] * w[i];
    // Block 1 starts N samples later, which turns the phase of an even bin by -i; hence the
    // imaginary part and the minus sign.
    const float im = -c[i] * w[n + i];
    work[2 * i] = re * pre[2 * i] - im * pre[2 * i + 1];
    work[2 * i + 1] = re * pre[2 * i + 1] + im * pre[2 * i];
  }
  ForwardFinish(f, scaled, spectrum, work);
}

void tk_inverse_kind1(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* overlap, float* out, float* work) {
  const uint32_t n = f->n;
  const float* w = f->window;
  InverseStart(f, unscaled, spectrum, work);
  for (uint32_t i = 0; i < n; ++i) {
    // The real part is this frame's first block and the imaginary part its second. The old overlap
    // must be read before the next line replaces it.
    out[i] = overlap[i] + work[2 * i] * w[i];
    overlap[i] = work[2 * i + 1] * w[n + i];
  }
}

void tk_forward_kind2(const pspace_format* f, fft_transform_fn scaled, const float* const x[6],
                      float* spectrum, float* work) {
  const uint32_t n = f->n;
  const float* w = f->window;
  const float* pre = f->pre;
  // Even blocks into the real part with signs +, -, +; odd blocks into the imaginary part
  // with -, +, -: the modulation's sign pattern over successive blocks.
  for (uint32_t i = 0; i < n; ++i) {
    // Each further block turns the phase by another -i, giving 1, -i, -1, i, 1, -i for blocks 0 to
    // 5.
    const float re = x[0][i] * w[i] - x[2][i] * w[2 * n + i] + x[4][i] * w[4 * n + i];
    const float im = -x[1][i] * w[n + i] + x[3][i] * w[3 * n + i] - x[5][i] * w[5 * n + i];
    work[2 * i] = re * pre[2 * i] - im * pre[2 * i + 1];
    work[2 * i + 1] = re * pre[2 * i + 1] + im * pre[2 * i];
  }
  ForwardFinish(f, scaled, spectrum, work);
}

void tk_inverse_kind2(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* const overlap[5], float* out, float* work) {
  const uint32_t n = f->n;
  const float* w = f->synthesis;
  InverseStart(f, unscaled, spectrum, work);
  float* o0 = overlap[0];
  float* o1 = overlap[1];
  float* o2 = overlap[2];
  float* o3 = overlap[3];
  float* o4 = overlap[4];
  for (uint32_t i = 0; i < n; ++i) {
    const float re = work[2 * i];
    const float im = work[2 * i + 1];
    // The conjugated fold gives the six blocks the signs +, +, -, -, +, +. They match the forward
    // signs once the imaginary part is negated, so every block returns with its original polarity.
    out[i] = o0[i] + re * w[i];
    o1[i] += im * w[n + i];
    o2[i] -= re * w[2 * n + i];
    o3[i] -= im * w[3 * n + i];
    o4[i] += re * w[4 * n + i];
    // Assigned, not added: this accumulator has just been emitted, and its old content must not
    // reach a later output. It also has to come after the read of o0[i] above.
    o0[i] = im * w[5 * n + i];
  }
}

void tk_forward_kind3(const pspace_format* f, fft_transform_fn scaled, const float* p, const float* c,
                      float* spectrum, float* work) {
  const uint32_t n = f->n;
  const uint32_t h = n / 2;
  const float* w = f->window;
  // The two halves of `work` are in use together, so 2·N floats are needed: for n = 160 the FFT
  // has floats 0 to 159 and the fold 160 to 319.
  float* a = work + n;  // the fold, N floats; the FFT runs on work[0..N)
  for (uint32_t i = 0; i < h; ++i) {
    // Each block is folded around its middle, turning 2N windowed samples into N. For n = 160, i =
    // 0 pairs p[80] with p[79] and c[80] with c[79], filling a[0] and a[159]. The aliasing this
    // adds cancels only when neighbouring frames are overlapped.
    a[i] = p[h + i] * w[h + i] - p[h - 1 - i] * w[h - 1 - i];
    a[n - 1 - i] = c[h + i] * w[3 * h + i] + c[h - 1 - i] * w[3 * h - 1 - i];
  }
  const float* pre = f->pre;
  for (uint32_t j = 0; j < h; ++j) {
    // Even entries from the front and odd entries from the back form n/2 complex values, so each
    // entry is used exactly once.
    const float re = a[2 * j];
    const float im = -a[n - 1 - 2 * j];
    work[2 * j] = re * pre[2 * j] - im * pre[2 * j + 1];
    work[2 * j + 1] = re * pre[2 * j + 1] + im * pre[2 * j];
  }
  scaled(work, work, h);
  const float g = f->gain_analysis;
  const float* post = f->post;
  for (uint32_t j = 0; j < h; ++j) {
    const float re = g * work[2 * j];
    const float im = g * work[2 * j + 1];
    const float z_re = re * post[2 * j] - im * post[2 * j + 1];
    const float z_im = re * post[2 * j + 1] + im * post[2 * j];
    // The fold is no longer needed, so its space takes the coefficients: even ones from imaginary
    // parts, odd ones from real parts, counted from the top. With n = 160, j = 0 gives X[0] and
    // X[159].
    a[2 * j] = z_im;
    a[n - 1 - 2 * j] = z_re;
  }
  for (uint32_t k = 0; k < n; ++k) {
    spectrum[2 * k] = a[k];
    spectrum[2 * k + 1] = 0.0f;
  }
}

void tk_inverse_kind3(const pspace_format* f, fft_transform_fn unscaled, const float* spectrum,
                      float* overlap, float* out, float* work) {
  const uint32_t n = f->n;
  const uint32_t h = n / 2;
  const float* w = f->window;
  const float* pre = f->pre;
  // conj(pre) applied, then conjugated for the unscaled forward FFT (an inverse DFT).
  for (uint32_t j = 0; j < h; ++j) {
    // Mirrors the forward placement: real parts from the odd bins, from the top down, imaginary
    // parts from the even bins. The imaginary slots of the spectrum are ignored.
    const float re = spectrum[2 * (n - 1 - 2 * j)];
    const float im = spectrum[2 * (2 * j)];
    const float z_re = re * pre[2 * j] + im * pre[2 * j + 1];
    const float z_im = im * pre[2 * j] - re * pre[2 * j + 1];
    work[2 * j] = z_re;
    work[2 * j + 1] = -z_im;
  }
  unscaled(work, work, h);
  const float g = f->gain_synthesis;
  const float* post = f->post;
  float* u = work + n;
  for (uint32_t j = 0; j < h; ++j) {
    const float re = g * work[2 * j];
    // The sign flip conjugates the FFT result back, completing the inverse transform.
    const float im = -g * work[2 * j + 1];
    const float w_re = re * post[2 * j] + im * post[2 * j + 1];
    const float w_im = im * post[2 * j] - re * post[2 * j + 1];
    u[2 * j] = w_re;
    // The minus sign matches the one the forward step put on its odd entries, so `u` is the fold
    // again, aliasing included.
    u[n - 1 - 2 * j] = -w_im;
  }
  for (uint32_t i = 0; i < h; ++i) {
    // The first half of `u` unfolds into the first block, with the fold's minus sign on the
    // mirrored part; adding the previous frame's second block cancels the aliasing.
    out[i] = overlap[i] - w[i] * u[h - 1 - i];
    out[h + i] = overlap[h + i] + w[h + i] * u[i];
  }
  for (uint32_t i = 0; i < h; ++i) {
    // The second half of `u` unfolds into the block for the next call. The loop above has already
    // read all of the old overlap.
    overlap[i] = w[n + i] * u[h + i];
    overlap[h + i] = w[3 * h + i] * u[n - 1 - i];
  }
}
