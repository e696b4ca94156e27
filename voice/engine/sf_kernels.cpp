/*
 * Tracks the main directions of three-channel blocks and converts the result between record, angle
 * parameters, matrix and table indices. The analyser smooths a covariance, lets an eigenvector
 * tracker follow it and writes the basis as a nine-float record. sf_params_from_record reduces a
 * record to three parameters, which can be quantised, restored and expanded to an orthonormal
 * matrix. The covariance and the tracker persist between blocks; the conversions keep no state.
 */
#include "voice/engine/sf_kernels.h"

#include <cmath>
#include <new>

#include "voice/engine/two_pass.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Expands the upper triangle into a full symmetric matrix and runs the tracker three times.
void Track(sf_analyser* s, float* record) {
  const float* c = s->covariance;
  const float full[9] = {c[0], c[1], c[2], c[1], c[3], c[4], c[2], c[4], c[5]};
  for (int i = 0; i < 9; ++i) record[i] = full[i];
  for (int i = 0; i < 3; ++i) eig3_step(s->tracker, full);
}

// Nearest entry of a uniform table start + k · step, k in 0..last; ties to the upper entry.
uint32_t Nearest(double value, double start, double step, uint32_t last) {
  const double k = std::floor((value - start) / step + 0.5);
  if (!(k > 0)) return 0;
  return k >= last ? last : static_cast<uint32_t>(k);
}

}  // namespace

const float kSfConversion[9] = {0.5f, 0.25f, 0.4330127f, 0.5f, 0.25f, -0.4330127f, 0.5f, -0.5f, 0.0f};
// The inverse of kSfConversion: its first row times the first column there is 3 * 0.6667 * 0.5 =
// 1. Change both tables together.
const float kSfDeconversion[9] = {0.6666667f, 0.6666667f, 0.6666667f, 0.6666667f, 0.6666667f, -1.3333333f,
                                  1.1547005f, -1.1547005f, 0.0f};

// With null memory it only reports the size; otherwise it places the record, six covariance floats
// and the tracker in one block, each on an 8-byte offset.
int sf_analyser_layout(void* memory, size_t* size, const sf_analyser_settings* settings) {
  if (settings->channels != 3) return -2;
  const eig3_settings es{0};
  size_t tracker = 0;
  if (eig3_layout(nullptr, &tracker, &es) != 0) return -3;
  const size_t covariance_at = Align8(sizeof(sf_analyser));
  const size_t tracker_at = Align8(covariance_at + 6 * sizeof(float));
  if (size) *size = tracker_at + tracker;
  if (!memory) return 0;
  auto* base = static_cast<uint8_t*>(memory);
  auto* s = new (memory) sf_analyser{};
  s->callback = settings->callback;
  s->covariance = reinterpret_cast<float*>(base + covariance_at);
  s->tracker = reinterpret_cast<eig3*>(base + tracker_at);
  eig3_layout(s->tracker, nullptr, &es);
  // The slope lifts the factor from smoothing at p = 0.5 towards 0.91 at p = 0.9. A slope of 0
  // also tells sf_analyse to skip its second pass.
  s->slope = settings->adaptive ? (0.91f - settings->smoothing) / 0.4f : 0.0f;
  s->smoothing = settings->smoothing;
  s->channels = settings->channels;
  sf_analyser_reset(s);
  return 0;
}

int sf_analyser_create(sf_analyser** out, const sf_analyser_settings* settings) {
  return two_pass_create(out, sf_analyser_layout, settings);
}

void sf_analyser_delete(sf_analyser** state) { two_pass_destroy(state); }

void sf_analyser_reset(sf_analyser* s) {
  for (int i = 0; i < 6; ++i) s->covariance[i] = 0.0f;
  eig3_reset(s->tracker);
}

// Stores the upper triangle in the order 00, 01, 02, 11, 12, 22, which Track relies on. A factor a
// near 1 keeps the old value and 0 replaces it. The sums are not divided by count, so they grow
// with the block length; an empty block just scales the old values by a.
void sf_covariance_update(float* covariance, const float* const* ch, float a, uint32_t count) {
  int entry = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = i; j < 3; ++j, ++entry) {
      double x = 0;
      for (uint32_t k = 0; k < count; ++k) x += double(ch[i][k]) * ch[j][k];
      covariance[entry] = (covariance[entry] - float(x)) * a + float(x);
    }
}

void sf_analyse(sf_analyser* s, float* record, const float* const* channels, uint32_t count) {
  float saved[6];
  for (int i = 0; i < 6; ++i) saved[i] = s->covariance[i];
  sf_covariance_update(s->covariance, channels, s->smoothing, count);
  Track(s, record);
  // The first pass only finds the direction that selects the factor. The covariance is then
  // restored, or the block would count twice, while the tracker goes on from the basis it has
  // reached.
  if (s->slope != 0.0f) {
    for (int i = 0; i < 6; ++i) s->covariance[i] = saved[i];
    const float* v = s->tracker->basis;  // column 0: v = (b[0], b[3], b[6])
    const float v0 = v[0], v1 = v[3], v2 = v[6];
    float a = s->smoothing;
    if (v0 > 0.70710677f) {
      a = s->smoothing;
    } else if (v0 <= 0.22086306f) {
      a = 0.91f;
    } else {
      // With smoothing 0.5 the slope is 1.025; v0 = 0.5 and e = 0.866 give p = 0.634 and a = 0.134
      // * 1.025 + 0.5 = 0.637.
      const float e = std::sqrt(v1 * v1 + v2 * v2);
      const float p = e > 0.0f ? e / (v0 + e) : 0.0f;
      a = (p - 0.5f) * s->slope + s->smoothing;
    }
    sf_covariance_update(s->covariance, channels, a, count);
    Track(s, record);
  }
  // Transposes the basis, so that each eigenvector, a column there, becomes a row of the record
  // before the callback sees it.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) record[3 * r + c] = s->tracker->basis[3 * c + r];
  if (s->callback) s->callback(record);
}

void sf_params_from_record(float* params, const float* record) {
  double v[3] = {record[0], record[1], record[2]};
  const double w[3] = {record[3], record[4], record[5]};
  // An eigenvector's sign is arbitrary, so v[0] is made non-negative. That keeps params[0] within
  // 0 to 1: (0.8, 0.6, 0) gives 0.6 / 1.4 = 0.429.
  if (v[0] < 0)
    for (double& x : v) x = -x;
  const double e = std::sqrt(v[1] * v[1] + v[2] * v[2]);
  params[0] = static_cast<float>(e > 0 ? e / (v[0] + e) : 0.0);
  params[1] = static_cast<float>(std::atan2(v[2], v[1]));
  const double r[3] = {1.0, -v[0] * v[1], -v[0] * v[2]};
  const double s[3] = {0.0, -v[2], v[1]};
  double k = std::atan2(s[0] * w[0] + s[1] * w[1] + s[2] * w[2], r[0] * w[0] + r[1] * w[1] + r[2] * w[2]);
  // Folds the angle into 0 to pi/2. A step of pi cancels the sign of w, then negative angles move
  // up a quarter turn: 2.0 becomes -1.142 and then 0.429.
  if (k > kPi / 2) k -= kPi;
  if (k < -kPi / 2) k += kPi;
  if (k < 0) k += kPi / 2;
  params[2] = static_cast<float>(k);
}

void sf_matrix_from_params(float* m, const float* params) {
  const double p0 = params[0], p1 = params[1], p2 = params[2];
  // Scales (1 - p0, p0) to unit length, which undoes g / (a + g) = p0. The root's argument is
  // never below 0.5, so the division is defined; p0 = 0.5 gives a = g = 0.707.
  const double c = 1.0 / std::sqrt(1.0 - 2.0 * p0 * (1.0 - p0));
  const double g = c * p0, a = c - g;
  const double q[3] = {0.0, -std::sin(p1), std::cos(p1)};
  const double r[3] = {g, -a * std::cos(p1), -a * std::sin(p1)};
  const double c2 = std::cos(p2), s2 = std::sin(p2);
  m[0] = float(a);
  m[1] = float(g * std::cos(p1));
  m[2] = float(g * std::sin(p1));
  // q and r are unit vectors at right angles to row 0 and to each other; p2 turns rows 1 and 2
  // within their plane, so the matrix stays orthonormal.
  for (int i = 0; i < 3; ++i) {
    m[3 + i] = float(c2 * q[i] + s2 * r[i]);
    m[6 + i] = float(c2 * r[i] - s2 * q[i]);
  }
}

// Builds a record from which sf_params_from_record reads the matrix's own turn, for p2 between 0
// and pi/2, where its folding changes nothing.
void sf_record_from_matrix(float* record, const float* matrix) {
  // Row 0 is u itself; p2 is the turn of row 1 from q towards r within the plane across u.
  float params[3];
  sf_params_from_record(params, matrix);
  const double p0 = params[0], p1 = params[1];
  const double c = 1.0 / std::sqrt(1.0 - 2.0 * p0 * (1.0 - p0));
  const double g = c * p0, a = c - g;
  const double q[3] = {0.0, -std::sin(p1), std::cos(p1)};
  const double r[3] = {g, -a * std::cos(p1), -a * std::sin(p1)};
  double along_q = 0, along_r = 0;
  for (int i = 0; i < 3; ++i) {
    along_q += matrix[3 + i] * q[i];
    along_r += matrix[3 + i] * r[i];
  }
  const double p2 = std::atan2(along_r, along_q);
  // The analyser form reads p2 as atan2(g·(q·w), (1, -u0·u1, -u0·u2)·w), which for
  // w = α·q + β·r is atan2(α, β·(1 + a²)).
  const double alpha = (1.0 + a * a) * std::sin(p2), beta = std::cos(p2);
  for (int i = 0; i < 3; ++i) {
    record[i] = matrix[i];
    record[3 + i] = static_cast<float>(alpha * q[i] + beta * r[i]);
    // Row 2 can stay zero because sf_params_from_record reads only the first six floats.
    record[6 + i] = 0.0f;
  }
}

void sf_matrix_apply(float* const* out, const float* m, const float* const* in, uint32_t count, int normal) {
  for (uint32_t k = 0; k < count; ++k) {
    // All three inputs are copied first, so the outputs may be the input buffers. With normal at 0
    // the transpose is applied, which undoes an orthonormal matrix.
    const float x[3] = {in[0][k], in[1][k], in[2][k]};
    for (int r = 0; r < 3; ++r) {
      float sum = 0.0f;
      for (int c = 0; c < 3; ++c) sum += (normal ? m[3 * r + c] : m[3 * c + r]) * x[c];
      out[r][k] = sum;
    }
  }
}

// The tables have 31, 127 and 8 entries. The 127 angles cover the whole circle with half a step
// left at each end, so an angle of 0 falls on index 63. The last table holds the centres of eight
// equal cells between 0 and pi/2.
void sf_quantise_params(const float* params, uint32_t* indices) {
  indices[0] = Nearest(params[0], 0.0, 1.0 / 30.0, 30);
  indices[1] = Nearest(params[1], -3.116860, 2 * kPi / 127, 126);
  indices[2] = Nearest(params[2], kPi / 32, kPi / 16, 7);
}

// Returns the table values that sf_quantise_params searches: index 63 gives (126 - 126) * pi / 127
// = 0. Indices are not checked, so they must be within the table sizes.
void sf_params_of_indices(const uint32_t* indices, float* params) {
  params[0] = static_cast<float>(indices[0] / 30.0);
  params[1] = static_cast<float>((2.0 * indices[1] - 126.0) * kPi / 127.0);
  params[2] = static_cast<float>((2.0 * indices[2] + 1.0) * kPi / 32.0);
}
