// Writes the analysis and synthesis windows of the low-delay complex lapped transform
// (voice/engine/translator_windows.cpp), 6N taps each, for N = 320 and N = 640.
//
// The forward step is X[k] = (ga/N) sum_{n<6N} wa[n] x[n] e^(-i pi n (k+1/2)/N) and the inverse
// v[j] = gs ws[j] sum_k Re(X[k] e^(+i pi j (k+1/2)/N)), overlap-added block by block. Summed
// over k the modulation leaves only lags that are multiples of 2N, so with a_m(n) = wa[mN + n]
// and s_m(n) = ws[mN + n] the output sample n of a block is
//   ga gs sum_q (-1)^q x[t - 5N - 2qN] sum_m s_m(n) a_{m-2q}(n),   q = -2 .. 2.
// One block of delay asks, for every n < N, the q = -2 sum (s_0 a_4 + s_1 a_5) to be the gain
// and the other four sums to be zero: five bilinear equations in the twelve values at n.
//
// Design: both windows are cubic splines in t = n / N with knots a quarter block apart, so the
// one continuous design is sampled at both lengths. Levenberg-Marquardt on the spline
// coefficients, from a sine-rise / raised-cosine-decay prototype and its time reverse, weighs
// the five sums at every n of N = 320 against their targets, the windows' responses beyond 1.5
// bins (frequency selectivity, which exact reconstruction would give up), the given first three
// taps at N = 320, and a small pull toward the prototype. The first three taps are then set
// exactly. The figures written with the tables are those of the float values.
// Usage: voicetables_lowdelay_windows <output.cpp>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kGainA = 0.905631, kGainS = 1.104199;
constexpr double kGain = 1.010;  // the transform's overall gain
constexpr int kBlocks = 6;

// Cubic B-spline kernel, support (-2, 2).
double Spline(double x) {
  x = std::fabs(x);
  if (x >= 2) return 0;
  if (x >= 1) return (2 - x) * (2 - x) * (2 - x) / 6;
  return (4 - 6 * x * x + 3 * x * x * x) / 6;
}

// Windows as cubic splines in t = (j + 1/2) / N (blocks), uniform knots kStep apart; the same
// continuous design is sampled at both lengths.
constexpr double kStep = 0.25;
constexpr int kBasis = static_cast<int>(kBlocks / kStep) + 3;

struct Sampled {
  int n;
  std::vector<std::vector<std::pair<int, double>>> basis;  // per tap: (function, value)
};

Sampled Sample(int n) {
  Sampled s{n, std::vector<std::vector<std::pair<int, double>>>(kBlocks * n)};
  for (int j = 0; j < kBlocks * n; ++j) {
    const double x = (j + 0.5) / n / kStep;
    for (int i = 0; i < kBasis; ++i) {
      const double v = Spline(x - (i - 1));
      if (v != 0) s.basis[j].push_back({i, v});
    }
  }
  return s;
}

std::vector<double> Eval(const Sampled& sm, const std::vector<double>& c) {
  std::vector<double> w(sm.basis.size(), 0.0);
  for (size_t j = 0; j < w.size(); ++j)
    for (auto [i, v] : sm.basis[j]) w[j] += c[i] * v;
  return w;
}

// The prototype synthesis window: a quick sine rise over the first block and a raised-cosine
// decay over the other five; the analysis prototype is its time reverse.
double Prototype(double t) {
  constexpr double rise = 1.0;
  if (t < rise) return std::sin(kPi / 2 * t / rise);
  return 0.5 * (1 + std::cos(kPi * (t - rise) / (kBlocks - rise)));
}

struct Design {
  std::vector<double> cs, ca;  // spline coefficients
};

// The five sums of the reconstruction at n, q = -2 .. 2.
void Sums(int n, const std::vector<double>& a, const std::vector<double>& s, int i, double out[5]) {
  for (int q = -2; q <= 2; ++q) {
    double sum = 0;
    for (int m = 0; m < kBlocks; ++m) {
      const int p = m - 2 * q;
      if (p >= 0 && p < kBlocks) sum += s[m * n + i] * a[p * n + i];
    }
    out[q + 2] = sum;
  }
}

// Solves the square system m x = b in place (Gaussian elimination, partial pivoting).
std::vector<double> Solve(std::vector<std::vector<double>> m, std::vector<double> b) {
  const size_t k = b.size();
  for (size_t c = 0; c < k; ++c) {
    size_t p = c;
    for (size_t i = c + 1; i < k; ++i)
      if (std::fabs(m[i][c]) > std::fabs(m[p][c])) p = i;
    std::swap(m[c], m[p]);
    std::swap(b[c], b[p]);
    for (size_t i = c + 1; i < k; ++i) {
      const double f = m[i][c] / m[c][c];
      for (size_t j = c; j < k; ++j) m[i][j] -= f * m[c][j];
      b[i] -= f * b[c];
    }
  }
  std::vector<double> x(k);
  for (size_t c = k; c-- > 0;) {
    double v = b[c];
    for (size_t j = c + 1; j < k; ++j) v -= m[c][j] * x[j];
    x[c] = v / m[c][c];
  }
  return x;
}

const double kFirstA[3] = {-0.001285, -0.001280, -0.001271};
const double kFirstS[3] = {0.011296, 0.013972, 0.016512};
constexpr double kRidge = 1e-3;      // pull toward the prototype: keeps the windows tame
constexpr double kTapWeight = 3.0;   // weight of the given first taps
constexpr double kStopWeight = 0.5;  // weight of the windows' response beyond kStopFrom bins
constexpr double kStopFrom = 1.5;

// Transforms of the basis functions at the stop-band frequencies (in bins of pi/N), scaled by
// 1/N so that a window near 1 over a block has a response near 1 per block.
struct StopBasis {
  std::vector<std::vector<std::complex<double>>> at;  // per frequency, per function
};

StopBasis MakeStopBasis(const Sampled& sm) {
  StopBasis sb;
  for (double f = kStopFrom; f <= 24; f += 0.25) {
    std::vector<std::complex<double>> row(kBasis, 0.0);
    const double omega = kPi * f / sm.n;
    for (size_t j = 0; j < sm.basis.size(); ++j) {
      const std::complex<double> e = std::polar(1.0 / sm.n, -omega * j);
      for (auto [i, v] : sm.basis[j]) row[i] += v * e;
    }
    sb.at.push_back(row);
  }
  return sb;
}

// Residuals and Jacobian of the design at N = 320: the five sums at every n against their
// targets, the given first taps, and the ridge.
double Residuals(const Sampled& sm, const StopBasis& sb, const Design& d, const Design& proto,
                 std::vector<double>* r, std::vector<std::vector<double>>* jac) {
  const int n = sm.n;
  const double gg = kGainA * kGainS;
  const std::vector<double> s = Eval(sm, d.cs), a = Eval(sm, d.ca);
  r->clear();
  jac->clear();
  for (int i = 0; i < n; ++i) {
    for (int q = -2; q <= 2; ++q) {
      std::vector<double> row(2 * kBasis, 0.0);
      double sum = 0;
      for (int m = 0; m < kBlocks; ++m) {
        const int p = m - 2 * q;
        if (p < 0 || p >= kBlocks) continue;
        sum += s[m * n + i] * a[p * n + i];
        for (auto [b, v] : sm.basis[m * n + i]) row[b] += gg * v * a[p * n + i];
        for (auto [b, v] : sm.basis[p * n + i]) row[kBasis + b] += gg * v * s[m * n + i];
      }
      const double res = gg * sum - (q == -2 ? kGain : 0.0);
      r->push_back(res);
      jac->push_back(row);
    }
  }
  for (int j = 0; j < 3; ++j) {
    for (int which = 0; which < 2; ++which) {
      std::vector<double> row(2 * kBasis, 0.0);
      const double value = which == 0 ? s[j] : a[j];
      for (auto [b, v] : sm.basis[j]) row[which * kBasis + b] = kTapWeight * v;
      r->push_back(kTapWeight * (value - (which == 0 ? kFirstS[j] : kFirstA[j])));
      jac->push_back(row);
    }
  }
  for (const auto& f : sb.at) {
    for (int which = 0; which < 2; ++which) {
      const std::vector<double>& c = which == 0 ? d.cs : d.ca;
      std::complex<double> h = 0;
      for (int b = 0; b < kBasis; ++b) h += c[b] * f[b];
      std::vector<double> re(2 * kBasis, 0.0), im(2 * kBasis, 0.0);
      for (int b = 0; b < kBasis; ++b) {
        re[which * kBasis + b] = kStopWeight * f[b].real();
        im[which * kBasis + b] = kStopWeight * f[b].imag();
      }
      r->push_back(kStopWeight * h.real());
      jac->push_back(re);
      r->push_back(kStopWeight * h.imag());
      jac->push_back(im);
    }
  }
  for (int b = 0; b < 2 * kBasis; ++b) {
    std::vector<double> row(2 * kBasis, 0.0);
    row[b] = kRidge;
    const double c = b < kBasis ? d.cs[b] - proto.cs[b] : d.ca[b - kBasis] - proto.ca[b - kBasis];
    r->push_back(kRidge * c);
    jac->push_back(row);
  }
  double total = 0;
  for (double v : *r) total += v * v;
  return total;
}

Design Make() {
  const Sampled sm = Sample(320);
  const StopBasis sb = MakeStopBasis(sm);
  Design proto;
  proto.cs.resize(kBasis);
  proto.ca.resize(kBasis);
  for (int i = 0; i < kBasis; ++i) {
    // Spline coefficients near the prototype's values at the knots.
    const double t = std::clamp((i - 1) * kStep, 0.0, double{kBlocks});
    proto.cs[i] = Prototype(t);
    proto.ca[i] = Prototype(kBlocks - t);
  }
  Design d = proto;
  double lambda = 1e-2;
  std::vector<double> r;
  std::vector<std::vector<double>> jac;
  double cost = Residuals(sm, sb, d, proto, &r, &jac);
  for (int iter = 0; iter < 400 && lambda < 1e12; ++iter) {
    const size_t k = 2 * kBasis;
    std::vector<std::vector<double>> normal(k, std::vector<double>(k, 0.0));
    std::vector<double> grad(k, 0.0);
    for (size_t e = 0; e < r.size(); ++e)
      for (size_t i = 0; i < k; ++i) {
        if (jac[e][i] == 0) continue;
        grad[i] -= jac[e][i] * r[e];
        for (size_t j = 0; j < k; ++j) normal[i][j] += jac[e][i] * jac[e][j];
      }
    for (size_t i = 0; i < k; ++i) normal[i][i] *= 1 + lambda;
    const std::vector<double> step = Solve(normal, grad);
    Design trial = d;
    for (int i = 0; i < kBasis; ++i) {
      trial.cs[i] += step[i];
      trial.ca[i] += step[kBasis + i];
    }
    std::vector<double> tr;
    std::vector<std::vector<double>> tj;
    const double trial_cost = Residuals(sm, sb, trial, proto, &tr, &tj);
    if (trial_cost < cost) {
      const bool settled = cost - trial_cost < 1e-14 * cost;
      d = trial;
      cost = trial_cost;
      r.swap(tr);
      jac.swap(tj);
      lambda = std::max(lambda / 3, 1e-9);
      if (settled) break;
    } else {
      lambda *= 4;
    }
  }
  return d;
}

// Figures of the float tables: reconstruction gain range, the largest alias sum, the largest
// step between neighbouring taps, and the analysis prototype's leakage beyond 1.5 and 3 bins.
void Report(FILE* out, int n, const std::vector<float>& a, const std::vector<float>& s) {
  std::vector<double> ad(a.begin(), a.end()), sd(s.begin(), s.end());
  double gmin = 1e9, gmax = -1e9, alias = 0, step = 0, err_gain = 0, err_unit = 0;
  for (int i = 0; i < n; ++i) {
    double sums[5];
    Sums(n, ad, sd, i, sums);
    const double g = kGainA * kGainS * sums[0];
    gmin = std::min(gmin, g);
    gmax = std::max(gmax, g);
    err_gain += (g - kGain) * (g - kGain) / (kGain * kGain);
    err_unit += (g - 1) * (g - 1);
    for (int q = 1; q < 5; ++q) {
      const double c = kGainA * kGainS * sums[q];
      alias = std::max(alias, std::fabs(c));
      err_gain += c * c / (kGain * kGain);
      err_unit += c * c;
    }
  }
  for (size_t j = 1; j < a.size(); ++j)
    step = std::max({step, std::fabs(ad[j] - ad[j - 1]), std::fabs(sd[j] - sd[j - 1])});
  auto leak = [&](const std::vector<double>& w, double from_bins) {
    std::complex<double> dc = 0;
    for (double v : w) dc += v;
    double worst = 0;
    for (double f = from_bins; f < n; f += 0.25) {
      std::complex<double> h = 0;
      const double omega = kPi * f / n;
      for (size_t j = 0; j < w.size(); ++j) h += w[j] * std::polar(1.0, -omega * j);
      worst = std::max(worst, std::abs(h) / std::abs(dc));
      if (f > 40) f += 2;  // coarse far out
    }
    return 20 * std::log10(worst);
  };
  std::fprintf(out, "//   N = %d: gain %.4f .. %.4f, largest alias sum %.1e, largest tap step %.4f,\n", n,
               gmin, gmax, alias, step);
  std::fprintf(out, "//     error on white noise against %.3f x %.1f dB, against the input %.1f dB\n", kGain,
               10 * std::log10(err_gain / n), 10 * std::log10(err_unit / n));
  std::fprintf(out, "//     analysis leakage beyond 1.5 bins %.1f dB, beyond 3 bins %.1f dB\n", leak(ad, 1.5),
               leak(ad, 3.0));
}

void WriteTable(FILE* out, const char* name, const std::vector<float>& w) {
  std::fprintf(out, "\nconst float %s[%zu] = {\n", name, w.size());
  for (size_t j = 0; j < w.size(); j += 6) {
    std::fprintf(out, "   ");
    for (size_t k = j; k < j + 6 && k < w.size(); ++k) std::fprintf(out, " %.9gf,", w[k]);
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "};\n");
}

std::vector<float> ToFloat(const std::vector<double>& v) {
  return std::vector<float>(v.begin(), v.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  const Design d = Make();
  const Sampled s320 = Sample(320), s640 = Sample(640);
  std::vector<float> a320 = ToFloat(Eval(s320, d.ca)), w320 = ToFloat(Eval(s320, d.cs));
  const std::vector<float> a640 = ToFloat(Eval(s640, d.ca)), w640 = ToFloat(Eval(s640, d.cs));
  // The given first taps at N = 320 exactly.
  for (int j = 0; j < 3; ++j) {
    a320[j] = static_cast<float>(kFirstA[j]);
    w320[j] = static_cast<float>(kFirstS[j]);
  }
  FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out,
               "// Generated by tools/voicetables/lowdelay_windows_gen.cpp; do not edit.\n"
               "// Analysis and synthesis windows (6N taps) of the low-delay complex lapped transform:\n"
               "// per n < N the synthesis values s_m = ws[mN + n] and analysis values a_m = wa[mN + n]\n"
               "// meet s0 a4 + s1 a5 = %.3f / (ga gs) and the four alias sums at lags 0, 2N, 4N and\n"
               "// 6N are zero, so a block comes back one block late with gain %.3f.\n"
               "// Checked figures of these float tables:\n",
               kGain, kGain);
  Report(out, 320, a320, w320);
  Report(out, 640, a640, w640);
  std::fprintf(out, "#include \"voice/engine/translator_windows.h\"\n");
  WriteTable(out, "kLowDelayAnalysis320", a320);
  WriteTable(out, "kLowDelaySynthesis320", w320);
  WriteTable(out, "kLowDelayAnalysis640", a640);
  WriteTable(out, "kLowDelaySynthesis640", w640);
  return std::fclose(out) == 0 ? 0 : 1;
}
