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
    // Per column k: omega^(k l) for l = 1 .. r-1 (l = 0 included for radices above 13),
    // omega = exp(-2 pi i / (r m)).
    const int32_t legs = r > 13 ? r : r - 1;
    const int32_t first = r > 13 ? 0 : 1;
    const int64_t bytes = int64_t(m) * r * int64_t(sizeof(DftComplex));
    st[j].twiddles = static_cast<DftComplex*>(realDftAlignedAlloc(int32_t(bytes)));
    if (st[j].twiddles == nullptr) return realDftNoMemory;
    const int64_t step = int64_t(e) * st[j].stride;
    for (int32_t k = 0; k < m; ++k) {
      for (int32_t l = 0; l < legs; ++l) {
        const int64_t index = (step * k * (l + first)) % a;
        st[j].twiddles[int64_t(k) * legs + l] = rootTable[index];
      }
    }
    if (r > 13 && m % 4 == 0) g = std::max(g, 4 * r);
    running = (int64_t(r) * m > blockLimit) ? 1 : running * r;
  }
  spec->workBufferSize = (L + g) * 8 + 128;

  // Offsets of the leaf blocks of the last block of stages, in the order the passes use them.
  const int32_t f = st[c].blockProduct;
  spec->digitReversal = static_cast<int32_t*>(realDftAlignedAlloc(int32_t(sizeof(int32_t)) * f));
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
