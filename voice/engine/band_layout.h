// Band layouts of the capture modules: which bins of a block's spectrum (N complex bins at
// 25 Hz each) make up each band and with what weight, and the mappings between bin spectra
// and band figures. The eight layouts are fixed; a layout object names one of them.
#pragma once

#include <cstddef>
#include <cstdint>

// Arrays of one layout; every per-band array has `bands` entries.
struct BandLayoutRow {
  int32_t code, rate, block, bands;
  const int32_t* band_start;
  const int32_t* band_count;
  const int32_t* band_peak;
  const float* band_weight;  // all bands' weights one after another
  const float* band_width;   // a third of each band's weight sum
  const float* band_emphasis;
  const float* band_norm;    // 1 / (emphasis x weight sum)
  const float* band_freq;    // 12.5 + 25 i
  const int32_t* weight_at;  // where each band's weights begin in band_weight
};

// The key words: layout code, sample rate, block length N, band count.
struct VsvFormatTable {
  int32_t code, rate, block, bands;
  const BandLayoutRow* row;
};

// The row whose four key words all match, or null.
const BandLayoutRow* band_layout_row(const int32_t key[4]);

// Two-pass: the size alone when state is null. 0, or -2 when no row matches.
int vsv_format_table_create(VsvFormatTable* state, size_t* size_out, const int32_t key[4]);
// 0 and the row's arrays (each output may be null), or -2 for a key without a row.
int vsv_format_table_lookup(const int32_t key[4], const float** width_out, const int32_t** start_out,
                            const int32_t** count_out, const int32_t** peak_out, const float** freq_out,
                            const float** emphasis_out);

// powers_out[i] = sum over band i of |X[k]|^2 x weight; spectrum holds N (re, im) pairs.
void band_power_from_bins(float* powers_out, const VsvFormatTable* layout, const float* spectrum);
// The same over N real values (x^2 x weight).
void band_power_from_bins_real(float* powers_out, const VsvFormatTable* layout, const float* values);
// Complex form for layout codes 0-3, real form otherwise; times band_emphasis when emphasise.
void band_power_select(const VsvFormatTable* layout, float* powers_out, const float* spectrum, int emphasise);
// Per band the weighted sum of a times conj(b), as (re, im), times band_emphasis.
void band_cross_power(float* pairs_out, const VsvFormatTable* layout, const float* a, const float* b);
void band_cross_power_real(float* out, const VsvFormatTable* layout, const float* a, const float* b);
// bin_gains_out (N floats) = sum over bands of gain x weight.
void band_gains_to_bins(const VsvFormatTable* layout, float* bin_gains_out, const float* band_gains);
