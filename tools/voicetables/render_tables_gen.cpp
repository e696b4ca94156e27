// Writes the generated filters of the render parts (voice/engine/render_tables_data.cpp):
//
// Binaural rows (rates 16000, 32000, 48000; variant 0: components 0-8, variant 1: 0, 1, 2, 4, 5).
//   Ear model: a rigid sphere of radius 8.75 cm in the spherical-head approximation, per ear a
//   one-pole one-zero head-shadow filter (alpha(psi) = 1.05 + 0.95 cos(psi / 150 deg x 180 deg),
//   corner c / a) and the sphere's travel delay (-a/c cos psi in front of the ear, a/c (psi -
//   pi/2) behind it), psi being the angle between the source and the ear axis. No measured data.
//   Virtual loudspeakers: 12 in the horizontal plane (30 degree spacing) and, for variant 0,
//   6 at +45 and 6 at -45 degrees elevation. Mode-matching decoder D = Y^T (Y Y^T + l I)^-1 over
//   the components' encoding functions Y. Component filter k (left ear) = sum over speakers of
//   D[s][k] x the speaker's left-ear response; the right ear follows from symmetry.
//   The filters are equalised so that the frontal response is flat (three rounds of magnitude
//   correction and truncation to the row's length with a half-Hann tail).
// Panner sections per rate: D0 = high-pass at 40 Hz + all-pass at 1000 Hz; D1 = all-pass pair
//   at 250 Hz and 2500 Hz; D2 = all-pass at 600 Hz + high-pass at 40 Hz; D3, D4 = the two halves
//   of a second-order crossover around the given double pole p: D3 = ((1-p)/2)^2 (1+z^-1)^2 /
//   (1-p z^-1)^2, D4 = -((1+p)/2)^2 (1-z^-1)^2 / (1-p z^-1)^2, so D3 + D4 is an all-pass.
// IRS filters: weighted least squares to the telephone-band points (linear in dB between
//   them); 148 taps linear phase; 75 and 128 taps minimum phase (a linear-phase design of n taps
//   turned into the minimum-phase filter of the same magnitude through its cepstrum).
//
// Usage: voicetables_render_tables <output.cpp>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

namespace {

using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;
std::string g_checks;

void Check(const char* fmt, double a = 0, double b = 0, double c = 0, double d = 0) {
  char line[256];
  std::snprintf(line, sizeof line, fmt, a, b, c, d);
  g_checks += "//   ";
  g_checks += line;
  g_checks += "\n";
}

void Fft(std::vector<cd>& x, bool inverse) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * kPi / double(len) * (inverse ? 1 : -1);
    const cd wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      cd w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const cd u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  if (inverse)
    for (cd& v : x) v /= double(n);
}

cd Response(const std::vector<double>& h, double f, double rate) {
  cd s = 0;
  for (size_t n = 0; n < h.size(); ++n) s += h[n] * std::polar(1.0, -2 * kPi * f / rate * double(n));
  return s;
}
double Db(double m) {
  return 20 * std::log10(m + 1e-300);
}

std::vector<double> Solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    std::swap(a[c], a[p]);
    std::swap(b[c], b[p]);
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (size_t c = 0; c < n; ++c) b[c] /= a[c][c];
  return b;
}

// ---------------------------------------------------------------- component weights
double F(int m, double x) {
  return m > 0 ? std::cos(m * x) : (m < 0 ? std::sin(-m * x) : 1.0);
}
struct Term {
  double w;
  int m1, m2;
};
const Term kTerms[9][2] = {
    {{1, 0, 0}, {0, 0, 0}},  {{1, 1, 1}, {0, 0, 0}},     {{1, -1, 1}, {0, 0, 0}},
    {{1, 0, -1}, {0, 0, 0}}, {{0.5, 2, 0}, {0.5, 2, 2}}, {{0.5, -2, 0}, {0.5, -2, 2}},
    {{1, 1, -2}, {0, 0, 0}}, {{1, -1, -2}, {0, 0, 0}},   {{0.28867513, 0, 0}, {-0.8660254, 0, 2}},
};
double Weight(int k, double az, double el) {
  double s = 0;
  for (const Term& t : kTerms[k]) {
    if (t.w == 0) break;
    s += t.w * F(t.m1, az) * F(t.m2, el);
  }
  return s;
}

// ---------------------------------------------------------------- binaural
constexpr double kRadius = 0.0875, kSound = 343.0;
constexpr int kGrid = 2048;

// Left-ear response of a source at (az, el) radians (az positive to the left).
cd LeftEar(double f, double az, double el, double base_delay) {
  const double cospsi = std::clamp(std::cos(el) * std::sin(az), -1.0, 1.0);
  const double psi = std::acos(cospsi);
  const double w = 2 * kPi * f, w0 = kSound / kRadius;
  const double alpha = 1.05 + 0.95 * std::cos(psi / (150.0 / 180.0 * kPi) * kPi);
  const cd shadow = cd(1, alpha * w / (2 * w0)) / cd(1, w / (2 * w0));
  const double tau = (psi < kPi / 2 ? -kRadius / kSound * cospsi : kRadius / kSound * (psi - kPi / 2)) +
                     kRadius / kSound + base_delay;
  return shadow * std::polar(1.0, -w * tau);
}

struct BinauralSet {
  std::vector<std::vector<double>> h;
};

BinauralSet DesignBinaural(int rate, int variant, int length) {
  const std::vector<int> comps =
      variant == 0 ? std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8} : std::vector<int>{0, 1, 2, 4, 5};
  const size_t K = comps.size();
  std::vector<std::pair<double, double>> spk;
  for (int i = 0; i < 12; ++i) spk.push_back({i * kPi / 6, 0});
  if (variant == 0)
    for (int i = 0; i < 6; ++i) {
      spk.push_back({i * kPi / 3 + kPi / 6, kPi / 4});
      spk.push_back({i * kPi / 3, -kPi / 4});
    }
  const size_t S = spk.size();
  std::vector<std::vector<double>> Y(K, std::vector<double>(S));
  for (size_t k = 0; k < K; ++k)
    for (size_t s = 0; s < S; ++s) Y[k][s] = Weight(comps[k], spk[s].first, spk[s].second);
  // G = Y Y^T + l I; D = Y^T G^-1, column k of D solved per unit vector.
  std::vector<std::vector<double>> G(K, std::vector<double>(K));
  double trace = 0;
  for (size_t i = 0; i < K; ++i)
    for (size_t j = 0; j < K; ++j) {
      for (size_t s = 0; s < S; ++s) G[i][j] += Y[i][s] * Y[j][s];
      if (i == j) trace += G[i][j];
    }
  for (size_t i = 0; i < K; ++i) G[i][i] += 1e-3 * trace / double(K);
  std::vector<std::vector<double>> D(S, std::vector<double>(K));
  for (size_t k = 0; k < K; ++k) {
    std::vector<double> e(K, 0.0);
    e[k] = 1;
    const auto col = Solve(G, e);  // G^-1 e_k
    for (size_t s = 0; s < S; ++s) {
      double v = 0;
      for (size_t i = 0; i < K; ++i) v += Y[i][s] * col[i];
      D[s][k] = v;
    }
  }
  const double base = 0.1e-3;
  std::vector<std::vector<cd>> spec(K, std::vector<cd>(kGrid));
  for (int b = 0; b <= kGrid / 2; ++b) {
    const double f = double(b) * rate / kGrid;
    for (size_t s = 0; s < S; ++s) {
      const cd e = LeftEar(f, spk[s].first, spk[s].second, base);
      for (size_t k = 0; k < K; ++k) spec[k][b] += D[s][k] * e;
    }
    for (size_t k = 0; k < K; ++k)
      if (b > 0 && b < kGrid / 2) spec[k][kGrid - b] = std::conj(spec[k][b]);
  }
  std::vector<double> front(K);
  for (size_t k = 0; k < K; ++k) front[k] = Weight(comps[k], 0, 0);
  BinauralSet out;
  out.h.assign(K, std::vector<double>(length));
  for (int round = 0; round < 4; ++round) {
    // Truncate to the row's length with a half-Hann tail over its last quarter.
    for (size_t k = 0; k < K; ++k) {
      std::vector<cd> t = spec[k];
      Fft(t, true);
      const int tail = length / 4;
      for (int n = 0; n < length; ++n) {
        double w = 1;
        if (n >= length - tail) w = 0.5 * (1 + std::cos(kPi * (n - (length - tail) + 1) / (tail + 1)));
        out.h[k][n] = t[n].real() * w;
      }
    }
    if (round == 3) break;
    // Frontal response of the truncated filters; correct every component by its inverse.
    std::vector<double> fir(length, 0.0);
    for (size_t k = 0; k < K; ++k)
      for (int n = 0; n < length; ++n) fir[n] += front[k] * out.h[k][n];
    std::vector<cd> fr(kGrid, 0.0);
    for (int n = 0; n < length; ++n) fr[n] = fir[n];
    Fft(fr, false);
    for (int b = 0; b < kGrid; ++b) {
      const double m = std::clamp(std::abs(fr[b]), 0.25, 4.0);
      for (size_t k = 0; k < K; ++k) spec[k][b] /= m;
    }
  }
  // Figures: frontal flatness, and at +90 degrees the level difference at 3 kHz and the
  // interaural phase delay at 500 Hz.
  std::vector<double> fir(length, 0.0), left(length, 0.0), right(length, 0.0);
  for (size_t k = 0; k < K; ++k) {
    const double w90 = Weight(comps[k], kPi / 2, 0);
    const bool odd = comps[k] == 2 || comps[k] == 5 || comps[k] == 7;
    for (int n = 0; n < length; ++n) {
      fir[n] += front[k] * out.h[k][n];
      left[n] += w90 * out.h[k][n];
      right[n] += (odd ? -w90 : w90) * out.h[k][n];
    }
  }
  double lo = 1e9, hi = -1e9;
  for (double f = 150; f <= std::min(12000.0, rate * 0.45); f *= 1.02) {
    const double m = Db(std::abs(Response(fir, f, rate)));
    lo = std::min(lo, m);
    hi = std::max(hi, m);
  }
  const double ild = Db(std::abs(Response(left, 3000, rate))) - Db(std::abs(Response(right, 3000, rate)));
  const double dphi = std::arg(Response(left, 500, rate) / Response(right, 500, rate));
  Check("binaural %.0f Hz variant %.0f: frontal %.2f .. %.2f dB (150 Hz - 12 kHz)", rate, variant, lo, hi);
  Check("  +90 deg: left - right %.1f dB at 3 kHz, interaural delay %.3f ms at 500 Hz", ild,
        dphi / (2 * kPi * 500) * 1000);
  return out;
}

// ---------------------------------------------------------------- sections
struct Sec {
  double c[5];
};
// b0 + b1 z^-1 + b2 z^-2 over 1 + a1 z^-1 + a2 z^-2, in the equaliser's state-space form.
Sec ToStateSpace(double b0, double b1, double b2, double a1, double a2) {
  Sec s;
  s.c[0] = b0;
  s.c[3] = -a1 / 2;
  s.c[4] = s.c[3] * s.c[3] - a2;
  s.c[1] = b1 + 2 * b0 * s.c[3];
  s.c[2] = b2 - b0 * a2 + s.c[1] * s.c[3];
  return s;
}
Sec AllPass(double f, double q, double rate) {
  const double w = 2 * kPi * f / rate, al = std::sin(w) / (2 * q);
  const double a0 = 1 + al, a1 = -2 * std::cos(w) / a0, a2 = (1 - al) / a0;
  return ToStateSpace(a2, a1, 1, a1, a2);
}
Sec HighPass(double f, double rate) {
  const double w = 2 * kPi * f / rate, al = std::sin(w) / (2 * std::sqrt(0.5));
  const double a0 = 1 + al, c = std::cos(w);
  return ToStateSpace((1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - al) / a0);
}
cd SecResponse(const Sec& s, double f, double rate) {
  const cd z = std::polar(1.0, 2 * kPi * f / rate);
  return s.c[0] + (s.c[1] * (z - s.c[3]) + s.c[2]) / ((z - s.c[3]) * (z - s.c[3]) - s.c[4]);
}
// A float literal: nine significant digits, always with a point or an exponent.
std::string Lit(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.9g", v);
  std::string s = t;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s + "f";
}
std::string SecText(const Sec& s) {
  return "{" + Lit(s.c[0]) + ", " + Lit(s.c[1]) + ", " + Lit(s.c[2]) + ", " + Lit(s.c[3]) + ", " +
         Lit(s.c[4]) + "}";
}

// ---------------------------------------------------------------- IRS
struct Point {
  double f, db;
};
double Target(const std::vector<Point>& pts, double f) {
  if (f <= pts.front().f) return pts.front().db;
  for (size_t i = 1; i < pts.size(); ++i)
    if (f <= pts[i].f)
      return pts[i - 1].db + (pts[i].db - pts[i - 1].db) * (f - pts[i - 1].f) / (pts[i].f - pts[i - 1].f);
  return pts.back().db;
}

// Linear-phase WLS of n taps to the magnitude target (dB x scale).
std::vector<double> LinearPhase(int n, double rate, const std::vector<Point>& pts, double scale) {
  const bool odd = n % 2 == 1;
  const int m = odd ? (n + 1) / 2 : n / 2;
  const int grid = 16 * n;
  std::vector<std::vector<double>> a(m, std::vector<double>(m, 0.0));
  std::vector<double> b(m, 0.0);
  const double mid = (n - 1) / 2.0;
  // The dense grid, then the stated points above -30 dB once more with a large weight.
  std::vector<double> freqs;
  for (int g = 0; g <= grid; ++g) freqs.push_back(0.5 * rate * g / grid);
  const size_t dense = freqs.size();
  for (const Point& p : pts)
    if (p.db > -30 && p.f > 0) freqs.push_back(p.f);
  for (size_t g = 0; g < freqs.size(); ++g) {
    const double f = freqs[g];
    const double t = Target(pts, f) * scale;
    const double want = t < -150 ? 0 : std::pow(10, t / 20);
    const double weight = g >= dense ? 3e4 : (t > -30 * scale ? 10.0 : (t > -60 * scale ? 30.0 : 1e5));
    std::vector<double> basis(m);
    for (int k = 0; k < m; ++k) {
      const double off = odd ? double(k) : k + 0.5;  // distance of tap pair k from the centre
      basis[k] = (odd && k == 0 ? 1.0 : 2.0) * std::cos(2 * kPi * f / rate * off);
    }
    for (int i = 0; i < m; ++i) {
      b[i] += weight * want * basis[i];
      for (int j = 0; j < m; ++j) a[i][j] += weight * basis[i] * basis[j];
    }
  }
  const auto c = Solve(a, b);
  std::vector<double> h(n);
  for (int k = 0; k < m; ++k) {
    const double off = odd ? double(k) : k + 0.5;
    h[size_t(mid + off + 0.01)] = c[k];
    h[size_t(mid - off + 0.01)] = c[k];
  }
  return h;
}

std::vector<double> MinimumPhase(int n, double rate, const std::vector<Point>& pts) {
  const auto proto = LinearPhase(n, rate, pts, 1.0);
  const int N = 16384;
  std::vector<cd> x(N, 0.0);
  for (size_t i = 0; i < proto.size(); ++i) x[i] = proto[i];
  Fft(x, false);
  for (cd& v : x) v = std::log(std::max(std::abs(v), 1e-9));
  Fft(x, true);
  for (int i = 1; i < N / 2; ++i) {
    x[i] *= 2;
    x[N - i] = 0;
  }
  Fft(x, false);
  for (cd& v : x) v = std::exp(v);
  Fft(x, true);
  std::vector<double> h(n);
  for (int i = 0; i < n; ++i) h[i] = x[i].real();
  return h;
}

void CheckIrs(const char* name, const std::vector<double>& h, double rate, const std::vector<Point>& stated) {
  double worst = 0;
  for (const Point& p : stated) {
    const double got = Db(std::abs(Response(h, p.f, rate)));
    if (p.db > -30) worst = std::max(worst, std::fabs(got - p.db));
  }
  double stop = -1e9;
  for (double f = stated.back().f; f <= rate / 2; f += 10)
    stop = std::max(stop, Db(std::abs(Response(h, f, rate))));
  char line[200];
  std::snprintf(line, sizeof line,
                "//   IRS %s: stated points above -30 dB within %.2f dB; from %.0f Hz at most %.1f dB\n",
                name, worst, stated.back().f, stop);
  g_checks += line;
}

void PrintArray(FILE* out, const char* decl, const std::vector<double>& v) {
  std::fprintf(out, "%s = {", decl);
  for (size_t i = 0; i < v.size(); ++i)
    std::fprintf(out, "%s%s,", i % 6 == 0 ? "\n    " : " ", Lit(v[i]).c_str());
  std::fprintf(out, "\n};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  std::string body;
  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  // Binaural.
  struct B {
    int rate, variant, length;
    const char* name;
  };
  const B rows[] = {{16000, 0, 17, "kBinaural16000V0"}, {16000, 1, 27, "kBinaural16000V1"},
                    {32000, 0, 34, "kBinaural32000V0"}, {32000, 1, 54, "kBinaural32000V1"},
                    {48000, 0, 50, "kBinaural48000V0"}, {48000, 1, 80, "kBinaural48000V1"}};
  std::vector<std::pair<std::string, std::vector<double>>> arrays;
  for (const B& r : rows) {
    const auto set = DesignBinaural(r.rate, r.variant, r.length);
    std::vector<double> flat;
    for (const auto& h : set.h) flat.insert(flat.end(), h.begin(), h.end());
    arrays.push_back({std::string("const float ") + r.name + "[" + std::to_string(flat.size()) + "]", flat});
  }
  // Panner sections.
  const double poles[3] = {0.961481, 0.888622, 0.942764};
  const int rates[3] = {16000, 32000, 48000};
  std::string panner = "const panner_sections kPannerSections[3] = {\n";
  for (int i = 0; i < 3; ++i) {
    const double r = rates[i], p = poles[i];
    const Sec d0[2] = {HighPass(40, r), AllPass(1000, 0.7, r)};
    const Sec d1[2] = {AllPass(250, 0.6, r), AllPass(2500, 0.6, r)};
    const Sec d2[2] = {AllPass(600, 0.6, r), HighPass(40, r)};
    const Sec d3 = ToStateSpace(1, 2, 1, -2 * p, p * p);
    const Sec d4 = ToStateSpace(1, -2, 1, -2 * p, p * p);
    const double g3 = (1 - p) * (1 - p) / 4, g4 = -(1 + p) * (1 + p) / 4;
    double d1dev = 0, sumdev = 0;
    for (double f = 20; f < r / 2; f *= 1.05) {
      d1dev = std::max(d1dev, std::fabs(Db(std::abs(SecResponse(d1[0], f, r) * SecResponse(d1[1], f, r)))));
      sumdev =
          std::max(sumdev, std::fabs(Db(std::abs(g3 * SecResponse(d3, f, r) + g4 * SecResponse(d4, f, r)))));
    }
    Check("panner %.0f Hz: D1 within %.2g dB of flat, D3 + D4 within %.2g dB", r, d1dev, sumdev);
    char head[64];
    std::snprintf(head, sizeof head, "    {%d,\n", rates[i]);
    panner += head;
    panner += "     {" + SecText(d0[0]) + ", " + SecText(d0[1]) + "},\n";
    panner += "     {" + SecText(d1[0]) + ", " + SecText(d1[1]) + "},\n";
    panner += "     {" + SecText(d2[0]) + ", " + SecText(d2[1]) + "},\n";
    panner += "     {" + SecText(d3) + "},\n     {" + SecText(d4) + "},\n";
    panner += "     {1.0f, 1.0f, 1.0f, " + Lit(g3) + ", " + Lit(g4) + "},\n     {0, 0, 0, 0, 0}},\n";
  }
  panner += "};\n\n";
  // IRS.
  const std::vector<Point> narrow = {{0, -90},  {50, -50},   {100, -26},  {200, -9.3},  {300, -2.2}, {500, 0},
                                     {3400, 0}, {3800, -26}, {4000, -72}, {4500, -100}, {5000, -200}};
  const std::vector<Point> wide = {{0, -70},   {100, -30},  {300, -7},   {500, -2},   {2000, 0},
                                   {3400, -5}, {3800, -18}, {4000, -29}, {5000, -72}, {6000, -85}};
  const auto irs8 = MinimumPhase(75, 8000, narrow);
  const auto irs16 = LinearPhase(148, 16000, narrow, 1.0);
  const auto irs32 = MinimumPhase(128, 32000, wide);
  CheckIrs("8000 Hz", irs8, 8000, {{200, -9.3}, {300, -2.2}, {500, 0}, {3400, 0}, {3800, -26}, {4000, -68}});
  CheckIrs("16000 Hz", irs16, 16000,
           {{200, -9.3}, {300, -2.2}, {500, 0}, {3400, 0}, {3800, -26}, {5000, -88}});
  CheckIrs("32000 Hz", irs32, 32000,
           {{300, -7}, {500, -2}, {2000, 0}, {3400, -5}, {3800, -18}, {4000, -29}, {5000, -68}});
  arrays.push_back({"const float kIrs8000[75]", irs8});
  arrays.push_back({"const float kIrs16000[148]", irs16});
  arrays.push_back({"const float kIrs32000[128]", irs32});

  std::fprintf(out, "// Generated by tools/voicetables/render_tables_gen.cpp; do not edit.\n");
  std::fprintf(out,
               "// Binaural filters from a rigid-sphere head model through virtual loudspeakers and a\n");
  std::fprintf(out,
               "// mode-matching decoder, equalised for a flat frontal response; panner sections; IRS\n");
  std::fprintf(out, "// receive filters by weighted least squares. Checked figures of these coefficients:\n");
  std::fputs(g_checks.c_str(), out);
  std::fprintf(out, "#include \"voice/engine/render_tables.h\"\n\n");
  std::fputs(panner.c_str(), out);
  for (const auto& [decl, v] : arrays) PrintArray(out, decl.c_str(), v);
  std::fclose(out);
  std::fputs(g_checks.c_str(), stdout);
  return 0;
}
