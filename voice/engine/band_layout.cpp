/*
 * Groups a block's frequency bins into bands and converts between the two: bins to band powers or
 * cross powers, and band gains back to bins. It all rests on one table, built at the first lookup
 * and constant afterwards, whose rows give each band a first bin, a bin count and an offset into a
 * shared list of weights. A key of code, rate, block and bands selects a row, and a format table
 * keeps a pointer to it. The conversions follow that pointer unchecked, so the format table must
 * have been created successfully first.
 */
#include "voice/engine/band_layout.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "voice/engine/result.h"

namespace {

// Bin at which each band peaks. Smaller layouts use the front of the list: 40 bands end at bin
// 149, 48 at bin 298. The values must rise strictly, as the slopes are sized from their
// differences.
constexpr int32_t kPeaks[61] = {
    3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  19,  21,  23,  25,  27,  29,
    32,  35,  38,  41,  45,  49,  53,  58,  63,  69,  75,  82,  89,  97,  106, 116, 126, 137, 149, 162, 177,
    193, 210, 229, 250, 273, 298, 325, 354, 386, 421, 459, 500, 545, 594, 647, 705, 768, 837, 912};

// First bin of each rectangular band. A band ends where the next begins and the last one at the
// block's end: with 48 bands, band 47 covers bins 286 to 319.
constexpr int32_t kRectStarts[56] = {0,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,
                                     17,  18,  20,  22,  24,  26,  28,  31,  34,  37,  40,  43,  47,  51,
                                     56,  61,  66,  72,  79,  86,  93,  102, 111, 121, 132, 143, 156, 170,
                                     185, 202, 220, 240, 262, 286, 312, 340, 370, 404, 440, 480, 523, 570};

// Bands 0-47; later bands 0.1.
constexpr float kOverlapEmphasis[48] = {
    0.1f,    0.1f,    0.1182f, 0.1974f, 0.2909f, 0.3946f, 0.5048f, 0.6189f, 0.7347f, 0.8507f,
    0.9658f, 1.079f,  1.19f,   1.299f,  0.9583f, 0.8017f, 0.8972f, 0.9866f, 1.07f,   1.149f,
    0.9857f, 0.8818f, 0.9436f, 1.0f,    0.9055f, 0.8354f, 0.8776f, 0.8163f, 0.7666f, 0.7261f,
    0.6911f, 0.6609f, 0.6335f, 0.6087f, 0.5516f, 0.5057f, 0.4905f, 0.475f,  0.4391f, 0.4069f,
    0.3635f, 0.3257f, 0.2998f, 0.265f,  0.2247f, 0.1862f, 0.1486f, 0.1119f};
constexpr float kRectEmphasis[48] = {0.1f,    0.1f,    0.1182f, 0.1973f, 0.2909f, 0.3945f, 0.5047f, 0.6187f,
                                     0.7345f, 0.8504f, 0.9655f, 1.079f,  1.19f,   1.299f,  1.404f,  0.7776f,
                                     0.8745f, 0.9652f, 1.05f,   1.13f,   0.8142f, 0.882f,  0.9437f, 1.0f,
                                     1.052f,  0.8298f, 0.8725f, 0.7324f, 0.7666f, 0.797f,  0.6889f, 0.6126f,
                                     0.6334f, 0.6514f, 0.5204f, 0.5334f, 0.49f,   0.4532f, 0.4589f, 0.3911f,
                                     0.3635f, 0.3366f, 0.2911f, 0.2651f, 0.2249f, 0.1865f, 0.1489f, 0.1123f};

// Weights of bins 0 to 3, which belong to band 0 alone in both kinds of layout. They stay below 1,
// so a gain applied to these bins is always reduced.
constexpr float kLowTaper[4] = {1.0f / 70, 8.0f / 70, 28.0f / 70, 56.0f / 70};

// Storage for one layout. The weights of all bands lie end to end in one vector, and weight_at
// holds the index where each band's run begins.
struct RowData {
  std::vector<int32_t> start, count, peak, weight_at;
  std::vector<float> weight, width, emphasis, norm, freq;
};

RowData BuildRow(bool overlapping, int32_t n, int32_t bands) {
  RowData d;
  d.peak.assign(kPeaks, kPeaks + bands);
  for (float w : kLowTaper) d.weight.push_back(w);
  d.start.push_back(0);
  d.count.push_back(4);
  d.weight_at.push_back(0);
  for (int32_t i = 1; i < bands; ++i) {
    // Recorded before this band's weights are appended, so it is the index of the first of them.
    d.weight_at.push_back(static_cast<int32_t>(d.weight.size()));
    if (!overlapping) {
      const int32_t start = kRectStarts[i];
      const int32_t end = i + 1 < bands ? kRectStarts[i + 1] : n;
      d.start.push_back(start);
      d.count.push_back(end - start);
      for (int32_t k = start; k < end; ++k) d.weight.push_back(1.0f);
      continue;
    }
    // Counts the bins strictly between the previous peak and this one. Band 15 peaks at bin 19
    // with neighbours at 17 and 21, so it starts at bin 18 and has the three weights 0.5, 1 and
    // 0.5.
    const int32_t rise = kPeaks[i] - kPeaks[i - 1] - 1;
    d.start.push_back(kPeaks[i - 1] + 1);
    for (int32_t j = 0; j < rise; ++j)
      d.weight.push_back(static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (j + 1) / (rise + 1))));
    d.weight.push_back(1.0f);
    int32_t fall = 0;
    if (i + 1 < bands) {
      // The fall spans the same gap as the next band's rise and mirrors it, so the two weights on
      // a shared bin add up to 1: bin 18 counts half in band 14 and half in band 15.
      fall = kPeaks[i + 1] - kPeaks[i] - 1;
      for (int32_t j = 0; j < fall; ++j)
        d.weight.push_back(static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * (j + 1) / (fall + 1))));
    } else {
      // With no next band to take over, the last one stays at 1 up to the block's end: for 40
      // bands in 160 bins it peaks at 149 and runs flat through bin 159.
      fall = n - 1 - kPeaks[i];
      for (int32_t j = 0; j < fall; ++j) d.weight.push_back(1.0f);
    }
    d.count.push_back(rise + 1 + fall);
  }
  for (int32_t i = 0; i < bands; ++i) {
    double sum = 0;
    for (int32_t j = 0; j < d.count[i]; ++j) sum += d.weight[d.weight_at[i] + j];
    const float* list = overlapping ? kOverlapEmphasis : kRectEmphasis;
    float e = i < 48 ? list[i] : 0.1f;
    // The last band's value depends on the layout and replaces the list entry: with 40 bands, band
    // 39 gets 0.3084 and not 0.4069.
    if (i == bands - 1) e = bands == 40 ? 0.3084f : 0.1f;
    d.emphasis.push_back(e);
    d.width.push_back(static_cast<float>(sum / 3.0));
    // Undoes emphasis and weight sum together: a power of 1 in each bin, weighted, emphasised and
    // multiplied by this, gives 1 again. Overlapping band 15 has sum 2 and emphasis 0.8017, so its
    // value is about 0.624.
    d.norm.push_back(static_cast<float>(1.0 / (e * sum)));
    d.freq.push_back(12.5f + 25.0f * static_cast<float>(i));
  }
  return d;
}

// The rows point into the vectors of `data`, so the vectors must not grow or be copied elsewhere
// once the rows exist.
struct Table {
  RowData data[6];  // overlapping 160/320/640/960, rectangular 320/640
  BandLayoutRow rows[8];
};

BandLayoutRow MakeRow(int32_t code, int32_t rate, int32_t n, int32_t bands, const RowData& d) {
  return {code,
          rate,
          n,
          bands,
          d.start.data(),
          d.count.data(),
          d.peak.data(),
          d.weight.data(),
          d.width.data(),
          d.emphasis.data(),
          d.norm.data(),
          d.freq.data(),
          d.weight_at.data()};
}

const Table& TheTable() {
  static const Table table = [] {
    Table t;
    t.data[0] = BuildRow(true, 160, 40);
    t.data[1] = BuildRow(true, 320, 48);
    t.data[2] = BuildRow(true, 640, 56);
    t.data[3] = BuildRow(true, 960, 61);
    t.data[4] = BuildRow(false, 320, 48);
    t.data[5] = BuildRow(false, 640, 56);
    // Made only after the data is complete, since each row takes raw pointers. Codes 1 and 3 share
    // the same overlapping data where rate and block agree; code 2 is rectangular.
    t.rows[0] = MakeRow(1, 16000, 320, 48, t.data[1]);
    t.rows[1] = MakeRow(1, 32000, 640, 56, t.data[2]);
    t.rows[2] = MakeRow(2, 16000, 320, 48, t.data[4]);
    t.rows[3] = MakeRow(2, 32000, 640, 56, t.data[5]);
    t.rows[4] = MakeRow(3, 8000, 160, 40, t.data[0]);
    t.rows[5] = MakeRow(3, 16000, 320, 48, t.data[1]);
    t.rows[6] = MakeRow(3, 32000, 640, 56, t.data[2]);
    t.rows[7] = MakeRow(3, 48000, 960, 61, t.data[3]);
    // Returning the local keeps the rows valid even if the table is moved, because a moved vector
    // hands over its buffer and the addresses stay the same.
    return t;
  }();
  return table;
}

}  // namespace

// All four key values must match: {3, 16000, 320, 48} finds a row, while the same key with 40
// bands gives null. The row lives as long as the program and is not to be freed.
const BandLayoutRow* band_layout_row(const int32_t key[4]) {
  for (const BandLayoutRow& r : TheTable().rows)
    if (r.code == key[0] && r.rate == key[1] && r.block == key[2] && r.bands == key[3]) return &r;
  return nullptr;
}

// Either output may be null, so a caller can ask for the size alone. With an unknown key neither
// is written. The state only borrows its row and needs no teardown.
int vsv_format_table_create(VsvFormatTable* state, size_t* size_out, const int32_t key[4]) {
  const BandLayoutRow* row = band_layout_row(key);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  if (size_out) *size_out = sizeof(VsvFormatTable);
  if (state) *state = {key[0], key[1], key[2], key[3], row};
  return CDSP_OK;
}

// Callers pass null for the arrays they do not want. The others point into the shared constant
// table, and an unknown key leaves them untouched.
int vsv_format_table_lookup(const int32_t key[4], const float** width_out, const int32_t** start_out,
                            const int32_t** count_out, const int32_t** peak_out, const float** freq_out,
                            const float** emphasis_out) {
  const BandLayoutRow* row = band_layout_row(key);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  if (width_out) *width_out = row->band_width;
  if (start_out) *start_out = row->band_start;
  if (count_out) *count_out = row->band_count;
  if (peak_out) *peak_out = row->band_peak;
  if (freq_out) *freq_out = row->band_freq;
  if (emphasis_out) *emphasis_out = row->band_emphasis;
  return CDSP_OK;
}

// `spectrum` holds interleaved real and imaginary parts, two floats for each of the block's bins.
// It must not overlap powers_out, which is cleared before the bins are read.
void band_power_from_bins(float* powers_out, const VsvFormatTable* layout, const float* spectrum) {
  const BandLayoutRow* r = layout->row;
  std::memset(powers_out, 0, sizeof(float) * r->bands);
  for (int32_t i = 0; i < r->bands; ++i) {
    const float* w = r->band_weight + r->weight_at[i];
    float sum = 0;
    for (int32_t j = 0; j < r->band_count[i]; ++j) {
      const float* x = spectrum + 2 * (r->band_start[i] + j);
      sum += (x[0] * x[0] + x[1] * x[1]) * w[j];
    }
    powers_out[i] = sum;
  }
}

void band_power_from_bins_real(float* powers_out, const VsvFormatTable* layout, const float* values) {
  const BandLayoutRow* r = layout->row;
  std::memset(powers_out, 0, sizeof(float) * r->bands);
  for (int32_t i = 0; i < r->bands; ++i) {
    const float* w = r->band_weight + r->weight_at[i];
    const float* x = values + r->band_start[i];
    float sum = 0;
    for (int32_t j = 0; j < r->band_count[i]; ++j) sum += x[j] * x[j] * w[j];
    powers_out[i] = sum;
  }
}

void band_power_select(const VsvFormatTable* layout, float* powers_out, const float* spectrum,
                       int emphasise) {
  // The code also decides the input size: 0 to 3 read two floats per bin, other codes one.
  if (layout->code >= 0 && layout->code <= 3) {
    band_power_from_bins(powers_out, layout, spectrum);
  } else {
    band_power_from_bins_real(powers_out, layout, spectrum);
  }
  if (!emphasise) return;
  for (int32_t i = 0; i < layout->row->bands; ++i) powers_out[i] *= layout->row->band_emphasis[i];
}

// Sums a times the conjugate of b over each band, as a pair of real and imaginary part. With a = i
// and b = 1 in a bin the pair gains (0, w). Emphasis is always applied, so these values match
// band_power_select only when that is asked to emphasise.
void band_cross_power(float* pairs_out, const VsvFormatTable* layout, const float* a, const float* b) {
  const BandLayoutRow* r = layout->row;
  for (int32_t i = 0; i < r->bands; ++i) {
    const float* w = r->band_weight + r->weight_at[i];
    float re = 0, im = 0;
    for (int32_t j = 0; j < r->band_count[i]; ++j) {
      const float* x = a + 2 * (r->band_start[i] + j);
      // Compares addresses, not contents. For the same spectrum the imaginary part cancels, so it
      // is left at 0 and only the power is summed.
      if (a == b) {
        re += (x[0] * x[0] + x[1] * x[1]) * w[j];
        continue;
      }
      const float* y = b + 2 * (r->band_start[i] + j);
      re += w[j] * (x[0] * y[0] + x[1] * y[1]);
      im += w[j] * (x[1] * y[0] - x[0] * y[1]);
    }
    pairs_out[2 * i] = re * r->band_emphasis[i];
    pairs_out[2 * i + 1] = im * r->band_emphasis[i];
  }
}

void band_cross_power_real(float* out, const VsvFormatTable* layout, const float* a, const float* b) {
  const BandLayoutRow* r = layout->row;
  for (int32_t i = 0; i < r->bands; ++i) {
    const float* w = r->band_weight + r->weight_at[i];
    float sum = 0;
    for (int32_t j = 0; j < r->band_count[i]; ++j) {
      const int32_t k = r->band_start[i] + j;
      // The product keeps its sign, so unlike a power the result can be negative.
      sum += w[j] * a[k] * b[k];
    }
    out[i] = sum * r->band_emphasis[i];
  }
}

// Spreads each gain over its band's bins with the same weights and adds where bands overlap: gains
// 0.2 in band 14 and 0.8 in band 15 give 0.5 at bin 18. Equal gains g give g from bin 4 upwards,
// but only g/70 at bin 0.
void band_gains_to_bins(const VsvFormatTable* layout, float* bin_gains_out, const float* band_gains) {
  const BandLayoutRow* r = layout->row;
  // Needed because the loop adds to the bins. It also means band_gains must not share memory with
  // the output.
  std::memset(bin_gains_out, 0, sizeof(float) * r->block);
  for (int32_t i = 0; i < r->bands; ++i) {
    const float* w = r->band_weight + r->weight_at[i];
    float* out = bin_gains_out + r->band_start[i];
    const float g = band_gains[i];
    int32_t j = 0;
    for (; j + 4 <= r->band_count[i]; j += 4) {
      out[j] += g * w[j];
      out[j + 1] += g * w[j + 1];
      out[j + 2] += g * w[j + 2];
      out[j + 3] += g * w[j + 3];
    }
    // Takes the one to three bins left after the groups of four, and the whole of a band narrower
    // than four.
    for (; j < r->band_count[i]; ++j) out[j] += g * w[j];
  }
}
