/*
 * Each block decides, band by band, how much of each satellite signal replaces the array's own,
 * and mixes the spectra with those shares. A parameter row is chosen once at creation from a fixed
 * table, and the state with its level planes lives in one block of memory supplied by the caller.
 * Processing turns powers and noise into smoothed, spread levels, turns those into band weights
 * and then bin weights, and mixes. In mode 1 it goes on to steer beams, learn zones and rewrite
 * the sound field. Counters and smoothed levels advance once per call, so processing must run
 * exactly once per block.
 */
#include "voice/engine/vsv_smm.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "voice/engine/result.h"

namespace {

using cf = std::complex<float>;
// These limits size the temporaries in vsv_smm_process. The largest key has 61 bands and 960 bins,
// so a new key beyond 64 or 960 needs them raised as well.
constexpr uint32_t kMaxBands = 64;
constexpr uint32_t kMaxBins = 960;

struct Key {
  uint32_t bands, bins;
  float rate;
};
constexpr Key kKeys[] = {{33, 80, 100},  {40, 160, 50}, {41, 160, 100}, {48, 320, 50},
                         {49, 320, 100}, {56, 640, 50}, {54, 480, 100}, {61, 960, 50}};

// Upper end of the inclusive band ranges held in w[26] and w[38]. It must stay below the band
// count because it is used directly as an index: 33 bands give 32, 41 bands give 37.
uint32_t LastBand(uint32_t bands) {
  switch (bands) {
    case 33:
      return 32;
    case 40:
      return 39;
    case 48:
    case 56:
    case 61:
      return 44;
    default:
      return 37;
  }
}

// The table is built on the first call and never changed afterwards, so pointers to its rows stay
// valid for as long as the program runs. It holds 16 rows, eight keys for each of two modes, and
// the modes differ only in w[0].
const std::vector<VsvSmmRow>& Rows() {
  static const std::vector<VsvSmmRow> rows = [] {
    std::vector<VsvSmmRow> r;
    for (uint32_t mode : {0u, 1u})
      for (const Key& k : kKeys) {
        const bool ten = k.rate == 100;
        const float last = static_cast<float>(LastBand(k.bands));
        // Value initialisation zeroes the row, so the words not assigned below, w[4] and w[5],
        // read as 0.
        VsvSmmRow row{};
        float* w = row.w;
        w[0] = static_cast<float>(mode);
        w[1] = k.rate;
        w[2] = static_cast<float>(k.bands);
        w[3] = static_cast<float>(k.bins);
        // Smoothing words come in pairs so that one step at 50 blocks per second equals two at
        // 100: 1 - (1 - 0.076884)^2 = 0.14786. The same holds for w[8], and for the decay factors
        // w[9] and w[10], where 0.83176^2 = 0.69183. Change both values of a pair together.
        w[6] = ten ? 0.076884f : 0.14786f;
        w[7] = 6.3096e-08f;
        w[8] = ten ? 0.28347f : 0.48658f;
        w[9] = ten ? 0.83176f : 0.69183f;
        w[10] = ten ? 0.75858f : 0.57544f;
        w[11] = 15.849f;
        w[12] = 1.9953f;
        w[13] = 31.623f;
        w[14] = 2.0f;
        w[15] = 0.3f, w[16] = 0.7f;
        w[17] = 0.75f, w[18] = 0.65f, w[19] = 0.45f;
        w[20] = 0.8f;
        w[21] = ten ? 500.0f : 250.0f;
        w[22] = ten ? 1.0f : 3.0f, w[23] = ten ? 6.0f : 13.0f;
        w[24] = ten ? 11.0f : 19.0f;
        w[25] = ten ? 3.0f : 7.0f, w[26] = last;
        w[27] = ten ? 4.0f : 9.0f, w[28] = 8.0f, w[29] = 3.0f;
        w[30] = ten ? 1.0f : 4.0f;
        w[31] = ten ? 10.0f : 5.0f;
        w[32] = ten ? 40.0f : 20.0f;
        w[33] = 1.4125f;
        w[34] = ten ? 10.0f : 5.0f;
        w[35] = 100.0f, w[36] = 1.0f;
        w[37] = ten ? 5.0f : 11.0f, w[38] = last;
        w[39] = ten ? 10.0f : 5.0f;
        w[40] = 1.5849f, w[41] = 3.1623f;
        w[42] = 1.5849f, w[43] = 2.5119f;
        // Bands up to j0 weigh 1, then the weight grows by a factor of 10^0.05 per band for 15
        // bands and stays there. At 100 blocks per second band 32 gets 10^0.5 = 3.16, and bands
        // from 37 on get 10^0.75 = 5.62.
        const int j0 = ten ? 22 : 29;
        for (int j = 0; j < static_cast<int>(kMaxBands); ++j)
          row.band_weight[j] = static_cast<float>(std::pow(10.0, 0.05 * std::min(std::max(j - j0, 0), 15)));
        row.bands = k.bands;
        row.bins = k.bins;
        r.push_back(row);
      }
    return r;
  }();
  return rows;
}

// Rounds up to a multiple of 8: 13 becomes 16, while 16 stays 16.
size_t Align8(size_t n) {
  return (n + 7) & ~size_t{7};
}

// Band indices and block counts are stored in the row as small whole floats, which convert back
// exactly.
uint32_t U(float word) {
  return static_cast<uint32_t>(word);
}

// Both ends are included, so bands 3 to 7 are five values. An empty range gives 0 instead of a
// division by zero.
float Mean(const float* x, uint32_t from, uint32_t to) {
  if (to < from) return 0.0f;
  float s = 0.0f;
  for (uint32_t i = from; i <= to; ++i) s += x[i];
  return s / static_cast<float>(to - from + 1);
}

float Sum(const float* x, uint32_t from, uint32_t to) {
  float s = 0.0f;
  for (uint32_t i = from; i <= to; ++i) s += x[i];
  return s;
}

// Tracks a plane of band powers: t = max(f t, rate p + (1 - rate) t), f by band.
void Track(const VsvSmmRow& row, float* t, const float* p, uint32_t n) {
  const float rate = row.w[8];
  for (uint32_t i = 0; i < n; ++i) {
    const float f = i <= U(row.w[24]) ? row.w[9] : row.w[10];
    // The first term limits how fast a level may fall. At 100 blocks per second, in a low band
    // with t = 1, silence gives max(0.832, 0.717) = 0.832, while p = 2 gives 0.283 * 2 + 0.717 =
    // 1.283.
    t[i] = std::max(f * t[i], rate * p[i] + (1 - rate) * t[i]);
  }
}

// Spreads a plane over neighbouring bands: a centred mean above the start band, a mean over
// the bands above for the start band and below.
void Spread(float* x, uint32_t n, uint32_t start, uint32_t low_length, uint32_t half_width) {
  // The centred means must read the values from before the sweep, otherwise each band would pick
  // up what was already added to the bands below it.
  float before[kMaxBands];
  std::memcpy(before, x, n * sizeof(float));
  const float centred = 1.0f / static_cast<float>(2 * half_width + 1);
  // The loop ends where the window would pass the last band, so the top half_width bands keep
  // their value. The window's lower edge needs start + 1 >= half_width, since the indices are
  // unsigned.
  for (uint32_t i = start + 1; i + half_width + 1 <= n; ++i) {
    float s = 0.0f;
    for (uint32_t j = i - half_width; j <= i + half_width; ++j) s += before[j];
    x[i] += centred * s;
  }
  // Runs downwards in place on purpose: each band averages over bands above it that have already
  // been spread, so the order of the sweep changes the result. The index is signed so that the
  // loop can end below zero.
  for (int i = static_cast<int>(start); i >= 0; --i) {
    float s = x[i];
    for (uint32_t j = 1; j < low_length && i + j < n; ++j) s += x[i + j];
    x[i] += s / static_cast<float>(low_length);
  }
}

// Weights of W, X and Y for four beams at 45, -45, -135 and 135 degrees, as 0.353553 is half the
// cosine of 45 degrees. The order of the beams must match the zone tables below, because the index
// of the strongest beam becomes the zone number.
constexpr float kBeams[4][3] = {{0.5f, 0.353553f, 0.353553f},
                                {0.5f, 0.353553f, -0.353553f},
                                {0.5f, -0.353553f, -0.353553f},
                                {0.5f, -0.353553f, 0.353553f}};
// Cosine and sine of the zone directions, 25, -25, -155 and 155 degrees, each in the same quadrant
// as the beam of the same index.
constexpr float kZoneCos[4] = {0.90631f, 0.90631f, -0.90631f, -0.90631f};
constexpr float kZoneSin[4] = {0.42262f, -0.42262f, -0.42262f, 0.42262f};

}  // namespace

void vsv_mics_to_wxy(float* const* out, const float* const* in, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    // All three inputs are read before the first write, which is what lets out and in be the same
    // buffers. Equal capsules a = b = c = 1 give W = 2 and X = Y = 0.
    const float a = in[0][i], b = in[1][i], c = in[2][i];
    out[0][i] = (2.0f / 3.0f) * (a + b + c);
    out[1][i] = (2.0f / 3.0f) * (a + b) - (4.0f / 3.0f) * c;
    out[2][i] = 1.1547005f * (a - b);
  }
}

// The rate is compared exactly, so only 100 and 50 can match, and the bands and bins must be those
// listed for that rate.
const VsvSmmRow* vsv_smm_params(uint32_t mode, float block_rate, uint32_t bands, uint32_t bins) {
  for (const VsvSmmRow& r : Rows())
    if (U(r.w[0]) == mode && r.w[1] == block_rate && r.bands == bands && r.bins == bins) return &r;
  return nullptr;
}

// An unsupported key returns before size_out is written. Otherwise the block holds the struct,
// three tracked planes and four beam planes in that order; 33 bands take 396 bytes for the first
// three, padded to 400. The state points into its own block, so it can't be moved by copying
// bytes.
int vsv_smm_create(void* memory, size_t* size_out, const VsvSmmConfig* config) {
  const VsvSmmRow* row = vsv_smm_params(config->mode, config->block_rate, config->bands, config->bins);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const size_t n = row->bands;
  const size_t tracked_at = Align8(sizeof(VsvSmm));
  const size_t beams_at = Align8(tracked_at + 3 * n * sizeof(float));
  const size_t total = beams_at + 4 * n * sizeof(float);
  if (size_out) *size_out = total;
  if (!memory) return CDSP_OK;
  auto* base = static_cast<unsigned char*>(memory);
  std::memset(base, 0, total);
  auto* s = static_cast<VsvSmm*>(memory);
  s->row = row;
  s->mode = config->mode;
  s->tracked_power = reinterpret_cast<float*>(base + tracked_at);
  s->tracked_beam_power = reinterpret_cast<float*>(base + beams_at);
  // Zero is a valid zone, so the cleared memory has to be overwritten to mean that no zone is
  // known.
  s->satellite_zone[0] = s->satellite_zone[1] = -1;
  return CDSP_OK;
}

void vsv_smm_find_weights(const VsvSmmRow* r, const float* const E[3], const float* const Z[3],
                          const bool present[2], float* const weight[3], bool dominant[2]) {
  const float* w = r->w;
  const uint32_t N = r->bands, w24 = U(w[24]), w25 = U(w[25]), w26 = U(w[26]);
  for (int k = 0; k < 2; ++k) {
    float* wk = weight[k + 1];
    for (uint32_t i = 0; i < N; ++i) {
      // W's noise, doubled, acts as a floor under the power of a satellite that is present. With
      // E_k = 3, E_0 = 1 and negligible noise the weight is 3 / (1 + 3) = 0.75.
      const float a = std::max(E[k + 1][i], present[k] ? 2 * Z[0][i] : 0.0f);
      const float b = std::max(w[14] * Z[k + 1][i], E[0][i]);
      wk[i] = a / (b + a);
    }
    // When the low bands give the satellite little weight on average, its middling weights higher
    // up are pulled down to 0.3 as well: 0.6 becomes 0.3, while 0.75 stays.
    if (Mean(wk, 0, w24) < w[15])
      for (uint32_t i = w24; i < N; ++i)
        if (wk[i] < w[16]) wk[i] = std::min(wk[i], w[15]);
    // Dominance is judged on the weights before the cap below and needs both a high mean in the
    // middle range and no weak band anywhere.
    dominant[k] = Mean(wk, w25, w26) > w[17] && *std::min_element(wk, wk + N) > w[18];
    for (uint32_t i = 0; i < N; ++i) wk[i] = std::min(wk[i], w[20]);
  }
  // Because the satellites are capped at 0.8, W keeps at least 0.2 here. Only the larger satellite
  // weight counts, so the three can add up to more than 1: 0.6 and 0.3 leave W 0.4, a sum of 1.3.
  for (uint32_t i = 0; i < N; ++i) weight[0][i] = 1.0f - std::max(weight[1][i], weight[2][i]);
}

void vsv_smm_process(VsvSmm* s, cdsp_scratch* arena, const VsvSmmInputs* in) {
  (void)arena;  // the temporaries are small enough for the stack
  const VsvSmmRow& row = *s->row;
  const float* w = row.w;
  const uint32_t N = row.bands, M = row.bins;
  const uint32_t w21 = U(w[21]), w24 = U(w[24]), w25 = U(w[25]), w26 = U(w[26]);

  // 1. Usability.
  bool usable[2];
  for (int k = 0; k < 2; ++k) {
    uint32_t& count = s->usable_count[k];
    // One block with more echo than the first channel restarts the count. While the classifier
    // hold runs, a count one short of the target can't complete, but a satellite that already
    // reached the target stays usable.
    if (in->echo_db[0] < in->echo_db[8 + k]) {
      count = 0;
    } else if (!(s->classifier_hold != 0 && count >= w21 - 1)) {
      count = std::min(count + 1, w21);
    }
    usable[k] = count == w21;
  }

  // 2. Powers and noise without the AGC gain.
  const float g2 = in->inverse_gain * in->inverse_gain;
  float P[3][kMaxBands], Q[3][kMaxBands];
  const float* powers[3] = {in->w_power, in->sat_power[0], in->sat_power[1]};
  const float* noise[3] = {in->w_noise_db, in->sat_noise_db[0], in->sat_noise_db[1]};
  for (int p = 0; p < 3; ++p)
    for (uint32_t i = 0; i < N; ++i) {
      P[p][i] = g2 * powers[p][i];
      Q[p][i] = g2 * std::pow(10.0f, 0.1f * noise[p][i]);
    }

  // 3. Presence.
  bool present[2];
  for (int k = 0; k < 2; ++k) {
    const float sum = Sum(P[k + 1], U(w[22]), U(w[23]));
    s->presence_sum[k] = (1 - w[6]) * s->presence_sum[k] + w[6] * sum;
    present[k] = !(s->presence_sum[k] < w[7]);
  }

  // 4-6. Level tracking, the satellites' power ratios to W and their cap.
  float* t[3] = {s->tracked_power, s->tracked_power + N, s->tracked_power + 2 * N};
  for (int p = 0; p < 3; ++p) Track(row, t[p], P[p], N);
  float ratio[2];
  for (int k = 0; k < 2; ++k) {
    float q[kMaxBands];
    // The small constant keeps the quotient finite when W's tracked level is zero.
    for (uint32_t i = 0; i < N; ++i) q[i] = t[k + 1][i] / (t[0][i] + 1e-16f);
    ratio[k] = Mean(q, w25, w26);
    // The cap is written back into the state, so the next block tracks on from the capped level.
    // It must follow the ratio above: a ratio taken after it could not exceed 15.85, and the upper
    // limit of 100 in the zone test would have no effect.
    for (uint32_t i = 0; i < N; ++i) t[k + 1][i] = std::min(t[k + 1][i], w[11] * t[0][i]);
  }

  // 7-8. Spread copies and weighted powers.
  float E[3][kMaxBands], Z[3][kMaxBands];
  for (int p = 0; p < 3; ++p) {
    // Spreading works in place, so it gets copies; the tracked levels must reach the next block
    // unspread.
    std::memcpy(E[p], t[p], N * sizeof(float));
    std::memcpy(Z[p], Q[p], N * sizeof(float));
    Spread(E[p], N, U(w[27]), U(w[28]), U(w[29]));
    Spread(Z[p], N, U(w[27]), U(w[28]), U(w[29]));
    const float factor = p == 0 ? 1.0f : w[12];
    for (uint32_t i = 0; i < N; ++i) {
      E[p][i] *= row.band_weight[i] * factor;
      Z[p][i] *= factor;
    }
    // The means are taken before anything is added to the bands. The lowest bands of E then get 1
    // + 2 * 31.623 = 64.2 times the mean, so the weights there mostly follow the upper bands
    // instead of their own level.
    const float mE = Mean(E[p], w24, N - 1), mZ = Mean(Z[p], w24, N - 1);
    for (uint32_t i = 0; i < N; ++i) {
      E[p][i] += mE;
      Z[p][i] += mZ;
      if (i <= U(w[30])) E[p][i] += 2 * w[13] * mE;
    }
  }

  // 9. Band weights.
  float weight[3][kMaxBands];
  bool dominant[2];
  const float* Ep[3] = {E[0], E[1], E[2]};
  const float* Zp[3] = {Z[0], Z[1], Z[2]};
  float* Wp[3] = {weight[0], weight[1], weight[2]};
  vsv_smm_find_weights(&row, Ep, Zp, present, Wp, dominant);
  // Uses the band weights, so the share that W takes over from an unusable satellite in step 10
  // doesn't count here.
  const bool w_flag = Mean(weight[0], w25, w26) > w[19];
  static thread_local float bin_weight[3][kMaxBins];
  for (int p = 0; p < 3; ++p) band_gains_to_bins(in->layout, bin_weight[p], weight[p]);

  // 10. An unusable satellite's weights go to W.
  for (int k = 0; k < 2; ++k) {
    if (usable[k]) continue;
    for (uint32_t j = 0; j < M; ++j) {
      // Overlapping weights can pass 1 when both satellites are dropped: 0.4 + 0.6 + 0.3 is held
      // at 1. The zeroed weight also makes step 12e leave the field as it is for that satellite.
      bin_weight[0][j] = std::min(bin_weight[0][j] + bin_weight[k + 1][j], 1.0f);
      bin_weight[k + 1][j] = 0.0f;
    }
  }

  // 11. Mix.
  const float out_gain = in->inverse_gain * in->agc_gain;
  float* W = in->wxy[0];
  for (uint32_t j = 0; j < M; ++j) {
    cf mixed = bin_weight[0][j] * cf{W[2 * j], W[2 * j + 1]};
    for (int k = 0; k < 2; ++k)
      if (usable[k] && in->sat[k])
        mixed += w[33] * bin_weight[k + 1][j] * cf{in->sat[k][2 * j], in->sat[k][2 * j + 1]};
    in->out_spectrum[2 * j] = out_gain * mixed.real();
    in->out_spectrum[2 * j + 1] = out_gain * mixed.imag();
    // W is stored without out_gain. In mode 1 it must stay unmixed here, because the beams and the
    // placement below start from the array's own field.
    if (s->mode == 0) W[2 * j] = mixed.real(), W[2 * j + 1] = mixed.imag();
  }

  if (s->mode == 1) {
    // 12a. Detection beams, tracked like the planes.
    static thread_local float beam[2 * kMaxBins];
    float beam_power[4], band[kMaxBands];
    const float* X = in->wxy[1];
    const float* Y = in->wxy[2];
    for (int b = 0; b < 4; ++b) {
      for (uint32_t j = 0; j < 2 * M; ++j)
        beam[j] = kBeams[b][0] * W[j] + kBeams[b][1] * X[j] + kBeams[b][2] * Y[j];
      band_power_select(in->layout, band, beam, 0);
      for (uint32_t i = 0; i < N; ++i) band[i] *= g2;
      float* tb = s->tracked_beam_power + b * N;
      Track(row, tb, band, N);
      beam_power[b] = 0.0f;
      for (uint32_t i = U(w[37]); i <= U(w[38]); ++i) beam_power[b] += row.band_weight[i] * tb[i];
    }
    // 12b. Ranking: strictly larger wins.
    int strongest = -1;
    // Starting below zero lets a beam with zero power win, and on a tie the lower index stays.
    float best = -1.0f;
    for (int b = 0; b < 4; ++b)
      if (beam_power[b] > best) best = beam_power[b], strongest = b;
    float sorted[4];
    std::copy(beam_power, beam_power + 4, sorted);
    std::sort(sorted, sorted + 4, std::greater<float>());
    // 12c. Speech flags and the W hold.
    bool speech[3];
    for (int p = 0; p < 3; ++p) speech[p] = Sum(P[p], w25, w26) > w[14] * Sum(Q[p], w25, w26);
    // Clear speech in W blocks zone learning and keeps it blocked for a further 0.1 s, 10 or 5
    // blocks.
    if (w_flag && speech[0])
      s->w_speech_hold = U(w[34]);
    else if (s->w_speech_hold > 0)
      --s->w_speech_hold;
    // 12d. Zone learning.
    for (int k = 0; k < 2; ++k) {
      const bool qualifies = dominant[k] && w[36] < ratio[k] && ratio[k] < w[35] && s->w_speech_hold == 0 &&
                             speech[k + 1] && speech[0] && in->near_flag;
      if (!qualifies || strongest < 0) continue;
      // The strongest beam must stand out from the third and fourth. The second isn't tested, so a
      // talker between two neighbouring beams still qualifies.
      if (!(best >= w[42] * sorted[2] && best >= w[43] * sorted[3])) continue;
      int32_t& zone = s->satellite_zone[k];
      // A first zone is taken at once, but a change must beat the current zone's beam by a margin,
      // which doubles from 1.58 to 3.16 while the classifier count is high. This keeps the zone
      // from flipping between similar beams.
      const float margin = s->classifier_count > U(w[39]) ? w[41] : w[40];
      if (zone < 0 || best > beam_power[zone] * margin) zone = strongest;
    }
    // 12e. Each satellite with a zone enters the sound field from there.
    float* Xw = in->wxy[1];
    float* Yw = in->wxy[2];
    for (int k = 0; k < 2; ++k) {
      const int32_t zone = s->satellite_zone[k];
      if (zone < 0 || !in->sat[k]) continue;
      const float c = kZoneCos[zone], sn = kZoneSin[zone];
      for (uint32_t j = 0; j < M; ++j) {
        const cf wv{W[2 * j], W[2 * j + 1]}, xv{Xw[2 * j], Xw[2 * j + 1]}, yv{Yw[2 * j], Yw[2 * j + 1]};
        // Splits the field into a part facing the zone, a part facing away and a sideways part.
        // Only the first is blended with the satellite, and the recombination below inverts the
        // split, so a weight of 0 returns W, X and Y apart from rounding. The second satellite
        // works on the field the first has already changed.
        cf t0 = 0.5f * wv + 0.5f * c * xv + 0.5f * sn * yv;
        const cf t1 = 0.5f * wv - 0.5f * c * xv - 0.5f * sn * yv;
        const cf t2 = sn * xv - c * yv;
        const float a = bin_weight[k + 1][j];
        t0 = (1 - a) * t0 + a * cf{in->sat[k][2 * j], in->sat[k][2 * j + 1]};
        const cf nw = t0 + t1, nx = c * (t0 - t1) + sn * t2, ny = sn * (t0 - t1) - c * t2;
        W[2 * j] = nw.real(), W[2 * j + 1] = nw.imag();
        Xw[2 * j] = nx.real(), Xw[2 * j + 1] = nx.imag();
        Yw[2 * j] = ny.real(), Yw[2 * j + 1] = ny.imag();
      }
    }
  }

  // 13. Classifier counters.
  if (s->classifier_hold > 0) --s->classifier_hold;
  // Acts on the flag of the previous block. A flag in block n reloads the hold at the end of block
  // n + 1, and the usability test first sees it in block n + 2.
  if (s->classifier_prev) {
    s->classifier_hold = U(w[31]);
    s->classifier_count = std::min(s->classifier_count + 1, U(w[32]));
  } else if (s->classifier_count > 0) {
    --s->classifier_count;
  }
  s->classifier_prev = in->classifier_flag;
}
