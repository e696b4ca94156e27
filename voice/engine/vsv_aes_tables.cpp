// The echo suppressor's 48 parameter rows and the per-band smoothing factors of its filter
// update.
#include <array>

#include "voice/engine/vsv_aes.h"

namespace {

// One factor list per band count: the 20 ms list or the 10 ms list cut to the count.
template <uint32_t N>
struct Factors {
  std::array<float, N> v{};
  // Fills the list from the rule of its block length, then overwrites the last entry. Ten(32) is
  // 0.65, which 0.75 replaces in the 33-band list; Twenty(39) is 0.8333333, which 1 replaces in
  // the 40-band list.
  constexpr Factors(bool ten_ms, float last) {
    for (uint32_t i = 0; i < N; ++i) v[i] = ten_ms ? Ten(i) : Twenty(i);
    v[N - 1] = last;
  }
  static constexpr float Twenty(uint32_t i) {
    if (i == 0) return 0.08857143f;
    if (i <= 13) return 0.06666667f;
    if (i == 14) return 0.1f;
    if (i <= 19) return 0.1333333f;
    if (i == 20) return 0.1666667f;
    if (i <= 23) return 0.2f;
    if (i == 24) return 0.2333333f;
    if (i <= 26) return 0.2666667f;
    constexpr float tail[] = {0.3f, 0.3333333f, 0.3666667f, 0.4f, 0.4333333f, 0.4666667f, 0.5f,
                              0.5666667f, 0.6333333f, 0.6666667f, 0.7f, 0.7666667f, 0.8333333f, 0.9333333f};
    // Indices 27 to 40 map onto the 14 tail entries, so the 27 must match where the branches above
    // stop. A factor of 1 makes the filter update take the raw band change without smoothing.
    return i <= 40 ? tail[i - 27] : 1.0f;
  }
  static constexpr float Ten(uint32_t i) {
    if (i == 0) return 0.11f;
    if (i <= 14) return 0.1f;
    if (i == 15) return 0.15f;
    if (i <= 20) return 0.2f;
    if (i == 21) return 0.25f;
    if (i <= 24) return 0.3f;
    if (i == 25) return 0.35f;
    if (i <= 27) return 0.4f;
    constexpr float tail[] = {0.45f, 0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 0.85f, 0.95f};
    return i <= 36 ? tail[i - 28] : 1.0f;
  }
};

// The 33-band list ends with 0.75, the 40-band list with 1; every longer list already ends at 1.
constexpr Factors<33> k33(true, 0.75f);
constexpr Factors<41> k41(true, 1.0f);
constexpr Factors<49> k49(true, 1.0f);
constexpr Factors<54> k54(true, 1.0f);
constexpr Factors<40> k40(false, 1.0f);
constexpr Factors<48> k48(false, 1.0f);
constexpr Factors<56> k56(false, 1.0f);
constexpr Factors<61> k61(false, 1.0f);

struct ModeCells {
  int32_t adapt, forced;
  float error_factor;
  int32_t history10;
  float floor, exponent;
  int32_t ring10;
  float decay10, decay20, dt_ratio;
  int32_t change;
  float initial;
};
// Indexed by mode, so row order matters. history10, ring10 and decay10 are per 10 ms block.
// error_factor sets how far a band's smoothed error may rise above its history minimum before its
// filter is refused, unless forced adaptation overrides: 2.320925 x 2.5405, about 5.9 times, in
// mode 0, but about 4.5 times in mode 5.
constexpr ModeCells kModes[6] = {
    {0, 100, 2.5405f, 1000, 1e-5f, 3.33333f, 20, 0.501187f, 0.251189f, 3.98107f, 0, 0.0f},
    {1, 50, 2.2947f, 500, 1e-6f, 4.0f, 20, 0.912011f, 0.831764f, 3.98107f, 1, 0.0f},
    {1, 50, 2.2947f, 500, 1e-6f, 4.0f, 20, 0.912011f, 0.831764f, 3.98107f, 1, 0.0f},
    {1, 100, 2.2947f, 500, 1e-6f, 4.0f, 20, 0.912011f, 0.831764f, 1.25893f, 1, 0.0f},
    {0, 100, 2.5405f, 1000, 1e-5f, 3.33333f, 84, 0.501187f, 0.251189f, 3.98107f, 0, 0.0f},
    {0, 100, 1.95f, 200, 1e-5f, 3.33333f, 20, 0.501187f, 0.251189f, 3.98107f, 0, 1.0f},
};

struct Pair {
  int32_t ms, bands;
  const float* factors;
};
constexpr Pair kPairs[8] = {{10, 33, k33.v.data()}, {20, 40, k40.v.data()}, {10, 41, k41.v.data()},
                            {20, 48, k48.v.data()}, {10, 49, k49.v.data()}, {20, 56, k56.v.data()},
                            {10, 54, k54.v.data()}, {20, 61, k61.v.data()}};

// The initialiser is positional, so its values must keep the field order of vsv_aes_row; two
// swapped numbers of one type would still compile. Time spans survive the change of block length
// because counts are halved (1000 history blocks become 500, ten seconds either way) and decays
// squared (0.501187 becomes 0.251189). The forced count is the same for both. Taps must not exceed
// the ring, which the smallest rings meet exactly: 20 in 20 and 10 in 10.
constexpr vsv_aes_row MakeRow(int32_t mode, const Pair& p) {
  const ModeCells& m = kModes[mode];
  const bool ten = p.ms == 10;
  return vsv_aes_row{mode,
                     p.ms,
                     p.bands,
                     m.adapt,
                     m.forced,
                     m.error_factor,
                     ten ? m.history10 : m.history10 / 2,
                     m.floor,
                     m.exponent,
                     1.0f,
                     p.factors,
                     ten ? 16 : 23,
                     ten ? 24 : 32,
                     ten ? 20 : 10,
                     ten ? m.ring10 : m.ring10 / 2,
                     ten ? m.decay10 : m.decay20,
                     ten ? 0.630957f : 0.398107f,
                     ten ? 1024 : 512,
                     ten ? 200 : 100,
                     m.dt_ratio,
                     m.change,
                     m.initial};
}

constexpr std::array<vsv_aes_row, 48> MakeRows() {
  std::array<vsv_aes_row, 48> rows{};
  for (int32_t mode = 0; mode < 6; ++mode)
    for (int32_t k = 0; k < 8; ++k) rows[mode * 8 + k] = MakeRow(mode, kPairs[k]);
  return rows;
}

constexpr std::array<vsv_aes_row, 48> kRows = MakeRows();

}  // namespace

// Returns a pointer into the static table, valid for the whole run, or null unless all three
// values match one row: 40 bands exist at 20 ms but not at 10 ms.
const vsv_aes_row* vsv_aes_find_row(int32_t mode, int32_t block_ms, int32_t bands) {
  for (const vsv_aes_row& r : kRows)
    if (r.mode == mode && r.block_ms == block_ms && r.bands == bands) return &r;
  return nullptr;
}
