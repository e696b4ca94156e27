// The capture chain's constant tables: the seven device profiles, the rate rows, the module
// variants by tuning index, and the enable word of a channel under a switch word.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "voice/engine/vsv_chain.h"

namespace {

// Profile rows are arrays of 32-bit words, so a float is stored as its bit pattern and
// vsv_profile::matrix() reverses the cast when reading. Writing the float straight into a word
// would convert its value, turning 0.6 into 0.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
uint32_t Neg() { return 0xFFFFFFFFu; }

// Writes consecutive words from `at` with no bounds check, so the caller must keep the list inside
// the row. A -1 becomes 0xFFFFFFFF, the same word as Neg().
void SetList(vsv_profile& p, uint32_t at, std::initializer_list<int32_t> values) {
  uint32_t i = at;
  for (int32_t v : values) p.w[i++] = static_cast<uint32_t>(v);
}

// Profiles 0, 1, 4, 5 and 6: one or two channels, the microphone on channel 0.
vsv_profile Mono(uint32_t number, uint32_t device_channels, uint32_t mask, uint32_t honoured,
                 uint32_t defaults, uint32_t kind, uint32_t highest, std::initializer_list<uint32_t> enable,
                 std::initializer_list<uint32_t> tuning, bool cng_all_none) {
  // Value-initialisation matters: every word not set below reads as 0. Profile 5 passes one tuning
  // for two channels, so its channel 1 keeps tuning 0, which vsv_variant() sends to its fallback
  // column.
  vsv_profile p{};
  p.w[0] = number;
  p.w[3] = device_channels;
  p.w[4] = mask;
  p.w[5] = 1;
  p.w[6] = 1;
  p.w[7] = honoured;
  p.w[8] = defaults;
  p.w[9] = kind;
  p.w[10] = highest;
  p.w[11] = 0;
  p.w[12] = 1;
  uint32_t c = 0;
  for (uint32_t e : enable) p.w[kPwEnable + c++] = e;
  c = 0;
  for (uint32_t t : tuning) p.w[kPwTuning + c++] = t;
  // `highest` is inclusive and the row stride is 10, so highest = 1 sets matrix words 0 and 11, an
  // identity over channels 0 and 1.
  for (uint32_t n = 0; n <= highest; ++n) p.w[kPwMatrix + n * 10 + n] = Bits(1.0f);
  for (uint32_t list : {uint32_t{kPwAgcSource}, uint32_t{kPwCngTarget}, uint32_t{kPwAgcObject}, uint32_t{kPwNuSource}, 185u})
    for (uint32_t ch = 0; ch < 10; ++ch) p.w[list + ch] = ch == 0 ? 0 : Neg();
  // Must follow the loop above, which has just put 0 in this list's channel 0 entry.
  if (cng_all_none)
    for (uint32_t ch = 0; ch < 10; ++ch) p.w[kPwCngTarget + ch] = Neg();
  p.w[kPwGainMask] = 1;
  p.w[kPwPostGainMask] = 1;
  return p;
}

// The list must hold at least three tunings, as they are read by pointer without a length check:
// first for channel 0, second for channels 2 to 4, third for channels 8 and 9. Channels 1 and 5 to
// 7 stay at 0.
vsv_profile Spatial(uint32_t number, std::initializer_list<uint32_t> tuning_0_2_8) {
  vsv_profile p{};
  p.w[0] = number;
  p.w[1] = 1;
  p.w[2] = 1;
  p.w[3] = 8;
  // Bits 2 to 9, eight in all, agreeing with the 8 in word 3.
  p.w[4] = 0x3FC;
  p.w[5] = 5;
  p.w[6] = 31;
  p.w[7] = 7615;
  p.w[8] = 3262;
  p.w[9] = 1;
  p.w[10] = 9;
  p.w[11] = 4;
  const uint32_t enable[10] = {0xAAFFBF62, 0x100,      0xEADF2B95, 0x6A100085, 0x6A100085,
                               0xC,        0xC,        0xC,        0x044F3905, 0x044F3905};
  for (uint32_t c = 0; c < 10; ++c) p.w[kPwEnable + c] = enable[c];
  const uint32_t* t = tuning_0_2_8.begin();
  p.w[kPwTuning + 0] = t[0];
  for (uint32_t c = 2; c <= 4; ++c) p.w[kPwTuning + c] = t[1];
  for (uint32_t c = 8; c <= 9; ++c) p.w[kPwTuning + c] = t[2];
  p.w[kPwMatrix + 0 * 10 + 2] = Bits(1.0f);
  // Row 1 mixes three columns at 0.6 each, so its weights add up to 1.8 rather than 1.
  for (uint32_t c = 5; c <= 7; ++c) p.w[kPwMatrix + 1 * 10 + c] = Bits(0.6f);
  for (uint32_t n = 2; n <= 9; ++n) p.w[kPwMatrix + n * 10 + n] = Bits(1.0f);
  SetList(p, kPwAgcSource, {0, -1, 2, 2, 2, -1, -1, -1, 2, 2});
  SetList(p, kPwGainMask, {1, 0, 28, 0, 0, 0, 0, 0, 256, 512});
  SetList(p, kPwCngTarget, {0, -1, 2, 2, 2, -1, -1, -1, -1, -1});
  SetList(p, kPwAgcObject, {0, -1, 1, -1, -1, -1, -1, -1, -1, -1});
  SetList(p, kPwNuSource, {0, -1, 0, -1, -1, -1, -1, -1, 8, 9});
  SetList(p, 185, {2, -1, 2, -1, -1, -1, -1, -1, 2, 2});
  SetList(p, kPwPostGainMask, {1, 0, 28, 0, 0, 0, 0, 0, 0, 0});
  SetList(p, kPwOutSource, {0, 2, 3, 4, 2});
  return p;
}

// Built once, on the first call. Position must equal the number passed to each builder, because
// vsv_profile_row() indexes by position.
const std::array<vsv_profile, kVsvProfiles>& Profiles() {
  static const std::array<vsv_profile, kVsvProfiles> rows = {
      Mono(0, 1, 1, 1079, 22, 3, 0, {0xAAE5B305}, {1}, true),
      Mono(1, 2, 3, 3647, 574, 1, 1, {0xAAFFBB05, 0x10C}, {2, 2}, false),
      Spatial(2, {3, 4, 5}),
      Spatial(3, {6, 7, 5}),
      Mono(4, 1, 1, 1079, 22, 3, 0, {0xAAE5B305}, {8}, true),
      Mono(5, 2, 3, 1151, 94, 3, 1, {0xAAEDFB05, 0x104}, {9}, true),
      Mono(6, 2, 3, 3647, 574, 1, 1, {0xAAFFBB05, 0x10C}, {10, 10}, false),
  };
  return rows;
}

// The third column is rate * block_ms / 1000, for example 48000 * 20 / 1000 = 960, and the fifth
// is 1000 / block_ms. Rates() fills in the smoothing.
const vsv_rate_row kRates[] = {
    {8000, 10, 80, 33, 100.0f, 1.0f / 33, 0},  {8000, 20, 160, 40, 50.0f, 1.0f / 40, 0},
    {16000, 10, 160, 41, 100.0f, 1.0f / 41, 0}, {16000, 20, 320, 48, 50.0f, 1.0f / 48, 0},
    {32000, 10, 320, 49, 100.0f, 1.0f / 49, 0}, {32000, 20, 640, 56, 50.0f, 1.0f / 56, 0},
    {48000, 10, 480, 54, 100.0f, 1.0f / 54, 0}, {48000, 20, 960, 61, 50.0f, 1.0f / 61, 0},
};

const std::array<vsv_rate_row, 8>& Rates() {
  static const std::array<vsv_rate_row, 8> rows = [] {
    std::array<vsv_rate_row, 8> r{};
    for (size_t i = 0; i < r.size(); ++i) {
      r[i] = kRates[i];
      // Both exponents give a 200 ms time constant (10 / 0.05 and 20 / 0.1), so two 10 ms steps
      // decay as much as one 20 ms step. The results are about 0.0488 and 0.0952.
      r[i].smoothing = static_cast<float>(1.0 - std::exp(r[i].block_ms == 10 ? -0.05 : -0.1));
    }
    return r;
  }();
  return rows;
}

// Index t - 1 for tuning t = 1..10; the last column for any other value.
constexpr uint32_t kVariants[6][11] = {
    {0, 0, 3, 1, 1, 3, 1, 3, 2, 0, 3},  // echo canceller
    {0, 1, 2, 3, 7, 4, 5, 6, 0, 1, 7},  // gain control, compressor
    {6, 0, 1, 2, 3, 1, 2, 6, 4, 5, 6},  // echo suppressor
    {1, 0, 2, 2, 3, 2, 2, 1, 1, 0, 4},  // sound classifier
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 8},  // nuisance detector, noise suppressor
    {0, 1, 2, 3, 4, 2, 3, 0, 0, 1, 5},  // noise estimator
};

// Switch, enable bits it clears when off; in the order the switches are applied.
constexpr uint32_t kSwitchBits[12][2] = {
    {kSwDeq, 0x8000},    {kSwNs, 0x10000},    {kSwReg, 0x40000},   {kSwAes, 0x180800},
    {kSwAgc, 0x200},     {kSwDrc, 0x800000},  {kSwAec, 0x18},      {kSwUnnamed, 0x4000},
    {kSwBal, 0xC0},      {kSwSeq, 0x2000000}, {kSwRs, 0x20000},    {kSwNsn, 0x400},
};

}  // namespace

float vsv_profile::matrix(uint32_t row, uint32_t column) const {
  return std::bit_cast<float>(w[kPwMatrix + row * 10 + column]);
}

// The pointer refers to static storage and stays valid after the call; an out-of-range number
// gives null.
const vsv_profile* vsv_profile_row(uint32_t profile) {
  return profile < kVsvProfiles ? &Profiles()[profile] : nullptr;
}

// Only exact pairs match, so 44100 Hz or a 30 ms block gives null.
const vsv_rate_row* vsv_rate_find(uint32_t sample_rate, uint32_t block_ms) {
  for (const vsv_rate_row& r : Rates())
    if (r.sample_rate == sample_rate && r.block_ms == block_ms) return &r;
  return nullptr;
}

// `module` is used unchecked as the row, so the enum order must follow the table. For row 0,
// tuning 3 reads column 2 and tuning 0 reads column 10; both hold 3.
uint32_t vsv_variant(vsv_variant_module module, uint32_t tuning) {
  return kVariants[module][tuning >= 1 && tuning <= 10 ? tuning - 1 : 10];
}

void vsv_module_enable_word(uint32_t profile, uint32_t switches, uint32_t channel, uint32_t* word,
                            uint32_t* tuning) {
  const vsv_profile* p = vsv_profile_row(profile);
  // On this path only `word` is written; `tuning` keeps whatever the caller had in it.
  if (!p || channel >= kVsvMaxChannels) {
    *word = 0;
    return;
  }
  uint32_t w = p->w[kPwEnable + channel];
  *tuning = p->w[kPwTuning + channel];
  // Switches can only clear bits, never add one the profile lacks. With kSwAec off, 0x10C & ~0x18
  // leaves 0x104. The masks do not overlap, so the order does not affect the result.
  for (const auto& s : kSwitchBits)
    if (!(switches & s[0])) w &= ~s[1];
  *word = w;
}

// An unknown profile yields 4, so callers need no null check.
uint32_t vsv_profile_capture_kind(uint32_t profile) {
  const vsv_profile* p = vsv_profile_row(profile);
  return p ? p->w[kPwCaptureKind] : 4;
}
