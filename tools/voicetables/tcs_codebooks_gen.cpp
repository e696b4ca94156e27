// Writes the 14 codebooks of the transform voice codec (voice/engine/tcs_codebooks.cpp) as
// code lengths; both sides derive the canonical code values and the decoder's nodes from them.
//
// The test talker (60 s at 8000, 16000 and 32000 Hz) is taken through the kind-3 transform of
// one 20 ms frame. Weights per level are half a model and half a histogram. The model takes a
// band's normalised coefficients (unit mean square after the norm gain) as Laplacian with unit
// variance, quantised as the encoder does (trunc(|x| · scale + 1/2), clamped to the level's
// max); a vector's weight is the product over its magnitudes. Round 0's histogram counts the
// talker's vectors at every level on every band the rate's layouts cover (norms
// lrint(log2(energy / width)) of the coefficients × √320). Each further round encodes the
// talker at all 15 bitrates with the previous round's books and counts the vectors the encoder
// actually codes at each level (a level it never uses keeps its previous weights).
//
// Lengths: the zero vector is pinned to the unique shortest word (1 bit at level 1, 2 bits at
// levels 2, 3, 10, 12, 13, 14, 3 bits elsewhere); the other entries get lengths from it + 1 to
// 17 by package-merge, filling the rest of the code space exactly (Kraft sum 1).
// Usage: voicetables_tcs_codebooks <output.cpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

#include "tools/voicetables/package_merge.h"
#include "tools/voicetables/test_talker.h"
#include "voice/engine/tcs_tables.h"
#include "voice/engine/tcse.h"
#include "voice/engine/translator.h"

namespace {

constexpr uint32_t kZeroLength[15] = {0, 1, 2, 2, 3, 3, 3, 3, 3, 3, 2, 3, 2, 2, 2};

uint32_t Magnitude(double x, const tcs_level& level) {
  const double q = std::trunc(std::fabs(x) * level.scale + 0.5);
  return static_cast<uint32_t>(std::min<double>(q, level.max));
}

// P(magnitude = q) for |x| exponential with rate √2.
double ModelProbability(uint32_t q, const tcs_level& level) {
  auto below = [](double a) { return a <= 0 ? 0.0 : 1.0 - std::exp(-std::sqrt(2.0) * a); };
  const double lo = q == 0 ? 0.0 : (q - 0.5) / level.scale;
  const double hi = q == level.max ? INFINITY : (q + 0.5) / level.scale;
  return (std::isinf(hi) ? 1.0 : below(hi)) - below(lo);
}

using Histograms = std::vector<std::vector<double>>;

constexpr uint32_t kRounds = 3;
constexpr uint32_t kRates[3] = {8000, 16000, 32000};

// The talker's transform coefficients, frame after frame.
std::vector<float> TalkerCoefficients(uint32_t rate) {
  const uint32_t n = rate / 50;
  const std::vector<float> pcm = voicetables::TestTalker(rate, 60.0);
  pspace_translator* t = nullptr;
  const pspace_translator_config config{3, n, n};
  pspace_translator_new(&t, &config);
  std::vector<float> spectrum(2 * n), out;
  for (size_t at = 0; at + n <= pcm.size(); at += n) {
    pspace_translator_analyse(t, pcm.data() + at, spectrum.data());
    for (uint32_t k = 0; k < n; ++k) out.push_back(spectrum[2 * k]);
  }
  pspace_translator_free(&t);
  return out;
}

void CountQuantised(uint32_t rate, const std::vector<float>& coefficients, Histograms& hist) {
  const uint32_t n = rate / 50;
  const uint32_t limit = rate == 8000 ? 13 : rate == 16000 ? 19 : 26;
  std::vector<double> c(n);
  for (size_t at = 0; at + n <= coefficients.size(); at += n) {
    for (uint32_t k = 0; k < n; ++k) c[k] = coefficients[at + k] * std::sqrt(320.0);
    for (uint32_t b = 0; b < limit; ++b) {
      const uint32_t start = kTcsBandStart[b], width = tcs_band_width(b);
      double energy = 0;
      for (uint32_t k = start; k < start + width; ++k) energy += k < n ? c[k] * c[k] : 0.0;
      int norm = -64;
      if (energy > 0 && std::isfinite(energy)) norm = std::clamp<int>(static_cast<int>(std::lrint(std::log2(energy / width))), -64, 63);
      const double gain = std::pow(2.0, -norm / 2.0);
      for (uint32_t level = 1; level < kTcsLevels; ++level) {
        const tcs_level& l = kTcsLevel[level];
        for (uint32_t v = start; v < start + width; v += l.dim) {
          uint32_t index = 0;
          for (uint32_t d = 0; d < l.dim; ++d) index = index * l.radix + Magnitude(v + d < n ? c[v + d] * gain : 0.0, l);
          hist[level][index] += 1;
        }
      }
    }
  }
}

// Canonical codes of candidate books, in the shape the encoder reads.
struct Books {
  std::vector<std::vector<uint32_t>> codes;
  std::vector<tcs_prefix_code> codes_view;
  const tcs_prefix_code* pointers[kTcsLevels] = {};

  explicit Books(const std::vector<std::vector<uint8_t>>& lengths) : codes(kTcsLevels), codes_view(kTcsLevels) {
    for (uint32_t level = 1; level < kTcsLevels; ++level) {
      const auto count = static_cast<uint32_t>(lengths[level].size());
      codes[level].resize(count);
      tcs_canonical_codes(lengths[level].data(), count, codes[level].data());
      codes_view[level] = {count, lengths[level].data(), codes[level].data(), 0, nullptr, 0};
      pointers[level] = &codes_view[level];
    }
  }
};

void CountCoded(uint32_t rate, const std::vector<float>& coefficients, const Books& books, Histograms& hist) {
  const uint32_t n = rate / 50;
  const tcse_core_config config{rate, 1, 0, rate == 32000 ? 1u : 0u};
  const tcse_vector_observer observer{[](void* context, uint32_t level, uint32_t index) {
                                        (*static_cast<Histograms*>(context))[level][index] += 1;
                                      },
                                      &hist};
  std::vector<uint8_t> bytes(tcse_max_bytes(48000));
  for (uint32_t i = 0; i < kTcsBitrates; ++i) {
    for (size_t at = 0; at + n <= coefficients.size(); at += n) {
      uint32_t sizes[2] = {0, 0};
      tcse_encode_designed(&config, coefficients.data() + at, kTcsFrameBits[i] * 50, books.pointers, &observer, sizes,
                           bytes.data());
    }
  }
}

std::vector<uint8_t> Lengths(uint32_t level, const std::vector<double>& weight) {
  const uint32_t zero_length = kZeroLength[level];
  const std::vector<double> others(weight.begin() + 1, weight.end());
  // The others share 2^(zero + 1) − 2 subtrees of depth 16 − zero below the zero word's level.
  const std::vector<uint32_t> depth = voicetables::PackageMerge(others, 16 - zero_length, (1u << (zero_length + 1)) - 2);
  std::vector<uint8_t> lengths(weight.size());
  lengths[0] = static_cast<uint8_t>(zero_length);
  for (size_t s = 1; s < weight.size(); ++s) lengths[s] = static_cast<uint8_t>(zero_length + 1 + depth[s - 1]);
  return lengths;
}

// Half the model, half the histogram's share; the previous weights where the histogram is empty.
void Mix(const std::vector<double>& model, const std::vector<double>& hist, std::vector<double>& weight) {
  const double total = std::accumulate(hist.begin(), hist.end(), 0.0);
  if (total <= 0) return;
  for (size_t s = 0; s < model.size(); ++s) weight[s] = 0.5 * model[s] + 0.5 * hist[s] / total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  Histograms empty(kTcsLevels);
  for (uint32_t level = 1; level < kTcsLevels; ++level) {
    const tcs_level& l = kTcsLevel[level];
    empty[level].assign(static_cast<size_t>(std::pow(l.radix, l.dim) + 0.5), 0.0);
  }
  std::vector<std::vector<float>> coefficients;
  for (uint32_t rate : kRates) coefficients.push_back(TalkerCoefficients(rate));

  Histograms model(empty), weight(empty), hist(empty);
  for (uint32_t r = 0; r < 3; ++r) CountQuantised(kRates[r], coefficients[r], hist);
  for (uint32_t level = 1; level < kTcsLevels; ++level) {
    const tcs_level& l = kTcsLevel[level];
    for (size_t s = 0; s < model[level].size(); ++s) {
      double p = 1;
      size_t rest = s;
      for (uint32_t d = 0; d < l.dim; ++d) {
        p *= ModelProbability(static_cast<uint32_t>(rest % l.radix), l);
        rest /= l.radix;
      }
      model[level][s] = p;
    }
    weight[level] = model[level];
    Mix(model[level], hist[level], weight[level]);
  }
  std::vector<std::vector<uint8_t>> books(kTcsLevels);
  for (uint32_t level = 1; level < kTcsLevels; ++level) books[level] = Lengths(level, weight[level]);
  for (uint32_t round = 1; round <= kRounds; ++round) {
    const Books candidate(books);
    hist = empty;
    for (uint32_t r = 0; r < 3; ++r) CountCoded(kRates[r], coefficients[r], candidate, hist);
    for (uint32_t level = 1; level < kTcsLevels; ++level) {
      Mix(model[level], hist[level], weight[level]);
      books[level] = Lengths(level, weight[level]);
    }
  }
  std::vector<double> mean_bits(kTcsLevels), model_bits(kTcsLevels), coded(kTcsLevels);
  for (uint32_t level = 1; level < kTcsLevels; ++level) {
    double wsum = 0, bits = 0, mbits = 0;
    for (size_t s = 0; s < books[level].size(); ++s) {
      wsum += weight[level][s];
      bits += weight[level][s] * books[level][s];
      mbits += model[level][s] * books[level][s];
      coded[level] += hist[level][s];
    }
    mean_bits[level] = bits / wsum;
    model_bits[level] = mbits;
  }

  FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  std::fprintf(out,
               "// Generated by tools/voicetables/tcs_codebooks_gen.cpp; do not edit.\n"
               "// Code lengths of the transform codec's 14 codebooks, indexed by the base-radix number of\n"
               "// a vector of magnitudes (first magnitude most significant). Weights: half a Laplacian\n"
               "// model of unit-variance normalised coefficients, half the vectors of the 60 s test talker\n"
               "// at 8000, 16000 and 32000 Hz: first as quantised at every level, then %u rounds of the\n"
               "// vectors the encoder codes at all 15 bitrates with the previous round's books. Lengths by\n"
               "// package-merge with the zero vector pinned as the unique shortest word. Code values\n"
               "// follow canonically from the lengths.\n"
               "// Checked figures (vectors: coded in the last round):\n"
               "//   level entries zero  min  max  Kraft·2^17  bits/vector (weights, model)  vectors\n",
               kRounds);
  for (uint32_t level = 1; level < kTcsLevels; ++level) {
    const auto& b = books[level];
    uint64_t kraft = 0;
    for (uint8_t len : b) kraft += uint64_t{1} << (17 - len);
    const uint32_t lo = *std::min_element(b.begin() + 1, b.end());
    const uint32_t hi = *std::max_element(b.begin(), b.end());
    std::fprintf(out, "//   %5u %7zu %4u %4u %4u  %10llu  %6.3f %6.3f  %10.0f\n", level, b.size(), b[0], lo, hi,
                 static_cast<unsigned long long>(kraft), mean_bits[level], model_bits[level], coded[level]);
  }
  std::fprintf(out, "#include \"voice/engine/tcs_tables.h\"\n\nnamespace {\n\n");
  for (uint32_t level = 1; level < kTcsLevels; ++level) {
    const auto& b = books[level];
    std::fprintf(out, "constexpr uint8_t kLengths%u[%zu] = {\n", level, b.size());
    for (size_t s = 0; s < b.size(); ++s) {
      std::fprintf(out, "%s%u,", s % 20 == 0 ? "    " : " ", b[s]);
      if (s % 20 == 19 || s + 1 == b.size()) std::fprintf(out, "\n");
    }
    std::fprintf(out, "};\n\n");
  }
  std::fprintf(out, "}  // namespace\n\nconst uint32_t kTcsCodebookSize[14] = {");
  for (uint32_t level = 1; level < kTcsLevels; ++level) std::fprintf(out, "%zu%s", books[level].size(), level < 14 ? ", " : "};\n");
  std::fprintf(out, "const uint8_t* const kTcsCodebookLengths[14] = {\n   ");
  for (uint32_t level = 1; level < kTcsLevels; ++level) std::fprintf(out, " kLengths%u%s", level, level < 14 ? "," : "};\n");
  std::fclose(out);
  return 0;
}
