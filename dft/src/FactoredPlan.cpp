// Factored plan builder: reorders the raw factor list, fills the stage records, builds the
// pass twiddle tables, the tables of odd radices above 13 and the leaf-block offsets.
#include <algorithm>
#include <utility>

#include "DftInternal.h"

namespace {

constexpr int32_t blockLimit = 2000;  // points per sub-transform that stay in one block

bool isSmallEven(int32_t r) { return r == 2 || r == 4 || r == 6 || r == 8 || r == 16; }

void reorder(RealDftSpec* spec) {
  RealDftStage* st = spec->stages;
  int32_t count = spec->lastTwiddleStage + 2;
  if (count < 2) return;
  if (st[1].radix == 4) {
    if (st[0].radix == 6) {
      std::swap(st[0].radix, st[count - 1].radix);
      return;
    }
    st[0].radix *= 4;
    for (int32_t i = 1; i + 1 < count; ++i) st[i].radix = st[i + 1].radix;
    st[count - 1].radix = 0;
    --count;
    --spec->lastTwiddleStage;
    if (isSmallEven(st[0].radix)) std::swap(st[0].radix, st[count - 1].radix);
  } else if (isSmallEven(st[0].radix)) {
    std::swap(st[0].radix, st[count - 1].radix);
  }
  // A lone 2 that ended up as the leaf after a 5 joins it as one ten-point leaf: the pass of
  // span 2 it would need cannot run four columns at a time, and the whole array is read once less.
  if (count >= 3 && st[count - 1].radix == 2 && st[count - 2].radix == 5) {
    st[count - 2].radix = 10;
    st[count - 1].radix = 0;
    --spec->lastTwiddleStage;
  }
}

// Pass twiddles omega^(k l), omega = exp(-2 pi i / (r m)) = W_a[step], in the order the
// pass of that radix and span reads them (see dftTwiddleIndex).
void fillTwiddles(RealDftStage& st, const DftComplex* W, int32_t a, int64_t step, bool oddReal) {
  const int32_t r = st.radix, m = st.span;
  auto root = [&](int64_t k, int64_t l) { return W[(step * k * l) % a]; };
  DftComplex* t = st.twiddles;
  const int32_t first = r > 13 ? 0 : 1;  // large radices keep the leg-0 entry
  const int32_t legs = r - first;
  if (m % 4 == 0) {
    // Split per group of four columns: pairs of groups for radices up to 13 (see
    // dftPairTwiddleOffset), else per group and leg four real parts then four imaginary.
    auto* f = reinterpret_cast<float*>(t);
    for (int32_t q = 0; q < m / 4; ++q) {
      for (int32_t l = 0; l < legs; ++l) {
        float* e = f + (r > 13 ? (int64_t(q) * legs + l) * 8 : dftPairTwiddleOffset(legs, q, l));
        const int32_t im = r > 13 ? 4 : 8;
        for (int32_t i = 0; i < 4; ++i) {
          const DftComplex w = root(4 * q + i, l + first);
          e[i] = w.re;
          e[im + i] = w.im;
        }
      }
    }
  } else if (r > 13 || (m % 2 == 1 && oddReal)) {
    for (int32_t k = 0; k < m; ++k) {
      for (int32_t l = 0; l < legs; ++l) t[int64_t(k) * legs + l] = root(k, l + first);
    }
  } else {
    // Column pairs; for odd m the pairs start at column 1 after r - 1 unused slots.
    const int32_t start = m % 2;
    DftComplex* p = t + start * legs;
    for (int32_t k = start; k + 1 < m; k += 2) {
      for (int32_t l = 1; l < r; ++l) {
        *p++ = root(k, l);
        *p++ = root(k + 1, l);
      }
    }
  }
}

}  // namespace

RealDftStatus dftBuildFactoredPlan(RealDftSpec* spec, int32_t L, const DftComplex* rootTable,
                                   int32_t a) {
  spec->planMode = 0;
  reorder(spec);
  const int32_t c = spec->lastTwiddleStage;
  const int32_t e = a / L;
  RealDftStage* st = spec->stages;

  int32_t stride = 1;
  int32_t rest = L;
  for (int32_t j = 0; j <= c; ++j) {
    st[j].stride = stride;
    rest /= st[j].radix;
    st[j].span = rest;
    stride *= st[j].radix;
  }

  int32_t g = 0;
  int32_t running = 1;
  int32_t sharedRadix = 0;
  DftComplex* sharedTable = nullptr;
  auto primeTableFor = [&](int32_t r) -> DftComplex* {
    if (r == sharedRadix) return sharedTable;
    DftComplex* t = dftMakeDirectTable(r, rootTable, a);
    if (t != nullptr) {
      sharedRadix = r;
      sharedTable = t;
    }
    return t;
  };
  for (int32_t j = 0; j <= c; ++j) {
    const int32_t r = st[j].radix;
    const int32_t m = st[j].span;
    st[j].blockProduct = running;
    if (r % 2 == 1 && r > 13) {
      st[j].primeTable = primeTableFor(r);
      if (st[j].primeTable == nullptr) return realDftNoMemory;
      g = std::max(g, r);
    }
    if (j == c && m % 2 == 1 && m > 13) {
      st[j + 1].primeTable = primeTableFor(m);
      if (st[j + 1].primeTable == nullptr) return realDftNoMemory;
      g = std::max(g, m);
    }
    // Four spare columns: a lone last group of a pair layout keeps its pair's room.
    st[j].twiddles = static_cast<DftComplex*>(
        realDftAlignedAlloc(int32_t((int64_t(m) + 4) * r * int64_t(sizeof(DftComplex)))));
    if (st[j].twiddles == nullptr) return realDftNoMemory;
    fillTwiddles(st[j], rootTable, a, int64_t(e) * st[j].stride, spec->oddRealPlan != 0);
    if (r > 13 && m % 4 == 0) g = std::max(g, 4 * r);
    running = (int64_t(r) * m > blockLimit) ? 1 : running * r;
  }
  spec->workBufferSize = (L + g) * 8 + 128;

  // Offsets of the leaf blocks of the last block of stages, in the order the passes use them.
  // With 8- or 16-point leaves the output slot of each leaf by its first input follows them.
  const int32_t f = st[c].blockProduct;
  const int32_t leaves = st[c].span == 8 || st[c].span == 16 ? L / st[c].span : 0;
  spec->digitReversal =
      static_cast<int32_t*>(realDftAlignedAlloc(int32_t(sizeof(int32_t)) * (f + leaves)));
  if (spec->digitReversal == nullptr) return realDftNoMemory;
  int32_t* table = spec->digitReversal;
  table[0] = 0;
  int32_t filled = 1;
  for (int32_t s = c - 1; s >= 0; --s) {
    const int32_t R = st[s].radix;
    if (filled < f) {
      for (int32_t b = R - 1; b >= 0; --b) {
        for (int32_t t = filled - 1; t >= 0; --t) table[b * filled + t] = table[t] * R + b;
      }
      filled *= R;
    } else {
      for (int32_t i = 0; i < filled; ++i) table[i] *= R;
    }
  }
  if (leaves > 0 && int64_t(f) * st[c].radix == leaves) {
    for (int32_t g = 0; g < f; ++g) {
      for (int32_t j = 0; j < st[c].radix; ++j) table[f + table[g] + j * st[c].stride] = g * st[c].radix + j;
    }
  }
  return realDftOk;
}

void dftQuadToInterleaved(DftComplex* v, int32_t count) {
  for (int32_t g = 0; g < count; g += 4) {
    float* q = reinterpret_cast<float*>(v + g);
    const float re[4] = {q[0], q[1], q[2], q[3]};
    const float im[4] = {q[4], q[5], q[6], q[7]};
    for (int l = 0; l < 4; ++l) v[g + l] = DftComplex{re[l], im[l]};
  }
}
