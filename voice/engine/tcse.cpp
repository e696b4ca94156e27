/*
 * Encodes one 20 ms frame of transform coefficients into a bit stream of header, band norms,
 * offset, fine-step count, codewords and signs, for one channel or for three with sound-field
 * parameters. tcs_encode makes spectra when the state has translators, tcse_process settles the
 * parameters and the turning of the band group, and EncodeCore picks EncodeMono or EncodeField.
 * Both limit and write the norms, normalise the magnitudes, search for levels that fit the bits
 * left and write the coefficients. One Work per channel carries the results between these steps,
 * so their order matters.
 */
#include "voice/engine/tcse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/bit_reader.h"
#include "voice/engine/result.h"
#include "voice/engine/sf_kernels.h"
#include "voice/engine/tcs_bands.h"
#include "voice/engine/tcs_tables.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vector_kernels.h"

namespace {

// The largest count a 5-bit step field can hold. Channel 0 of a sound field has only 2 bits for
// its count and passes 3 instead.
constexpr uint32_t kFineStepLimit = 31;

// Works by division, so the alignment need not be a power of two: AlignUp(33, 32) is 64 / 32 * 32
// = 64.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Filled in a fixed order: books and observer by the caller, mag, sign and norm by PrepareChannel,
// priority and an emptied cost by NormaliseChannel, then level by LevelsAt and FineSteps. Nothing
// is set on construction, so a step run too early reads indeterminate values.
struct Work {
  float mag[kTcsMaxFrame];  // magnitudes × √320, then divided by the band's norm gain
  uint8_t sign[kTcsMaxFrame];
  int32_t norm[kTcsBands];
  int32_t priority[kTcsBands];
  int32_t level[kTcsBands];
  int32_t cost[kTcsBands][kTcsLevels];  // -1: not yet known
  const tcs_prefix_code* const* books;  // by level; entry 0 unused
  const tcse_vector_observer* observer;
};

// Built on the first call and shared by later ones; C++ makes the initialisation of a local static
// thread-safe. Entry 0 stays null, because a band at level 0 sends nothing.
const tcs_prefix_code* const* CommittedBooks() {
  struct Table {
    const tcs_prefix_code* books[kTcsLevels] = {};
    Table() {
      for (uint32_t level = 1; level < kTcsLevels; ++level) books[level] = &tcs_codebook(level);
    }
  };
  static const Table table;
  return table.books;
}

// Rounds to nearest by adding one half before truncating, which suits magnitudes because they are
// not negative: 2.5 after scaling gives 3, 2.4 gives 2.
uint32_t Quantise(float x, const tcs_level& l) {
  const float q = std::trunc(x * l.scale + 0.5f);
  if (!(q > 0.0f)) return 0;  // NaN from a broken input frame codes as zero
  // Compared as floats before the cast, since converting a huge or infinite value to uint32_t
  // would be undefined.
  return q >= static_cast<float>(l.max) ? l.max : static_cast<uint32_t>(q);
}

// Codeword index of the vector at `at` and its number of non-zero magnitudes.
uint32_t VectorIndex(const Work& w, uint32_t at, const tcs_level& l, uint32_t* nonzero) {
  uint32_t index = 0;
  *nonzero = 0;
  for (uint32_t d = 0; d < l.dim; ++d) {
    const uint32_t q = Quantise(w.mag[at + d], l);
    // Treats the quantised values as digits in base radix, the first coefficient being the most
    // significant: with radix 3, the values 2 and 1 give (0 * 3 + 2) * 3 + 1 = 7.
    index = index * l.radix + q;
    *nonzero += q != 0;
  }
  return index;
}

int32_t BandCost(Work& w, uint32_t band, int32_t level) {
  if (level == 0) return 0;
  int32_t& cached = w.cost[band][level];
  if (cached >= 0) return cached;
  const tcs_level& l = kTcsLevel[level];
  const tcs_prefix_code& book = *w.books[level];
  int32_t bits = 0;
  // Moves by whole vectors, so a band's width has to be a multiple of dim; otherwise the last
  // vector would take in coefficients of the next band.
  for (uint32_t at = kTcsBandStart[band]; at < kTcsBandStart[band + 1]; at += l.dim) {
    uint32_t nonzero = 0;
    bits += book.lengths[VectorIndex(w, at, l, &nonzero)] + static_cast<int32_t>(nonzero);
  }
  cached = bits;
  return bits;
}

// Prices what WriteIntraNorms writes: 5 bits for the first norm, then one codeword per difference.
// tcse_limit_norms must have run before, as it keeps the differences within -16 to 15, which the +
// 16 maps to table entries 0 to 31.
int32_t IntraBits(const int32_t* norm, uint32_t count) {
  const tcs_prefix_code& intra = tcs_norm_intra();
  int32_t bits = 5;
  for (uint32_t i = 1; i < count; ++i) bits += intra.lengths[norm[i] - norm[i - 1] + 16];
  return bits;
}

// The offset and step count are what a decoder needs to derive the same levels. bits covers
// codewords and signs only, not the fields that carry offset and steps.
struct Allocation {
  int32_t offset;
  uint32_t steps;
  int32_t bits;
};

// Overwrites the levels at every try, so after a search they belong to the last offset tried. The
// searches rely on this by stopping right after the try they accept.
int32_t LevelsAt(Work& w, uint32_t n_coded, int32_t base, int32_t offset) {
  int32_t bits = 0;
  for (uint32_t b = 0; b < n_coded; ++b) {
    w.level[b] = tcs_level_for(w.priority[b], base, offset);
    bits += BandCost(w, b, w.level[b]);
  }
  return bits;
}

// Fine steps over the bands of `count` channels in turn, cyclically, r dropping after the last
// band of the last channel. `bits` are these channels' bits; the steps stop when they reach
// `cap`, when they plus `other` reach `total`, at `limit` steps or when r falls below 0; a step
// that overshoots is undone.
uint32_t FineSteps(Work* const* channels, uint32_t count, uint32_t n_coded, int32_t base, int32_t offset,
                   uint32_t limit, int32_t* bits, int32_t cap, int32_t other, int32_t total) {
  uint32_t steps = 0, c = 0, band = 0;
  // r takes the values 1 and 0, so a band is visited at most twice and rises by at most two
  // levels. Two channels of 18 bands make at most 72 visits.
  int32_t r = 1;
  for (;;) {
    Work& w = *channels[c];
    if (tcs_fine_step_applies(w.priority[band], base, offset, r)) {
      const int32_t before = BandCost(w, band, w.level[band]);
      ++w.level[band];
      ++steps;
      const int32_t delta = BandCost(w, band, w.level[band]) - before;
      *bits += delta;
      // The walk ends here even if a later, cheaper step would fit. The stream carries only the
      // number of steps, so skipping one that applies would put a decoder's levels out of line.
      // With a cap of 100 and 96 bits used, a step costing 6 reaches 102, is taken back, and the
      // result stays at 96.
      if (*bits > cap || *bits + other > total) {
        --w.level[band];
        --steps;
        *bits -= delta;
        break;
      }
      // Tested after the step is kept, so a limit of 31 allows exactly 31 steps.
      if (*bits == cap || *bits + other == total || steps >= limit) break;
    }
    if (++band == n_coded) {
      band = 0;
      if (++c == count) {
        c = 0;
        if (--r < 0) break;
      }
    }
  }
  return steps;
}

// The offset search of one channel group against `cap`: down while over (`over` when the
// offset left its range), up while under.
int SearchOffset(Work* const* channels, uint32_t count, uint32_t n_coded, int32_t base, int32_t cap, int over,
                 int32_t* offset_out, int32_t* bits_out) {
  // Steps of 8, 4, 2 and 1 can lift the offset from -5 to 10 or lower it to -20, and one more
  // single step down gives -21. With 21 added when it is written, that is 0 to 31, exactly the
  // range of the 5-bit field.
  int32_t offset = -5, step = 8, bits = 0;
  for (;;) {
    bits = 0;
    for (uint32_t c = 0; c < count; ++c) bits += LevelsAt(*channels[c], n_coded, base, offset);
    if (bits > cap) {
      if (offset < -20) return over;
      // Once step has shrunk to 0 the offset still falls by 1 at a time until the levels fit, so
      // an accepted offset is always within cap.
      offset -= std::max(step, 1);
      step /= 2;
      continue;
    }
    // Being under the cap with step at 0 ends the search. Adding a zero step would repeat the same
    // try for ever.
    if (bits < cap && step != 0) {
      if (offset > 9) return TCS_ERR_ALLOCATION;
      offset += step;
      step /= 2;
      continue;
    }
    break;
  }
  *offset_out = offset;
  *bits_out = bits;
  return CDSP_OK;
}

// Mono: the offset search, then the fine steps; levels land in w.level.
int Allocate(Work& w, uint32_t n_coded, int32_t cap, Allocation* out) {
  const int32_t base = tcs_base(w.priority, n_coded);
  Work* channels[1] = {&w};
  int32_t offset = 0, bits = 0;
  const int result = SearchOffset(channels, 1, n_coded, base, cap, TCS_ERR_STREAM, &offset, &bits);
  if (result != CDSP_OK) return result;
  uint32_t steps = 0;
  // The cap also serves as the total, with nothing spent elsewhere. An exact fit skips the fine
  // steps, since the walk expects some room at its start.
  if (bits < cap) steps = FineSteps(channels, 1, n_coded, base, offset, kFineStepLimit, &bits, cap, 0, cap);
  *out = {offset, steps, bits};
  return CDSP_OK;
}

// Sound field: channel 0's offset against its cap and, with channels 1-2 at the same
// threshold, the total; its fine steps (at most 3); then channels 1-2's own offset and fine
// steps in what channel 0 left.
int AllocateField(Work* ch, uint32_t n_coded, int32_t cap0, int32_t total, Allocation* core, Allocation* field) {
  // One base, taken from channel 0's priorities, serves all three channels, so equal priorities
  // meet the same threshold in each of them.
  const int32_t base = tcs_base(ch[0].priority, n_coded);
  int32_t offset = -5, step = 8, bits0 = 0, bits12 = 0;
  for (;;) {
    bits0 = LevelsAt(ch[0], n_coded, base, offset);
    if (bits0 > cap0) {
      if (offset < -20) return TCS_ERR_STREAM;
      offset -= std::max(step, 1);
      step /= 2;
      continue;
    }
    // These levels are only a trial to see whether the shared offset leaves room for channels 1-2.
    // SearchOffset below sets them anew.
    bits12 = LevelsAt(ch[1], n_coded, base, offset) + LevelsAt(ch[2], n_coded, base, offset);
    if (bits0 + bits12 > total) {
      if (offset < -20) return TCS_ERR_ALLOCATION;
      offset -= std::max(step, 1);
      step /= 2;
      continue;
    }
    if (bits0 + bits12 < total && step != 0) {
      if (offset > 9) return TCS_ERR_ALLOCATION;
      offset += step;
      step /= 2;
      continue;
    }
    break;
  }
  Work* first[1] = {&ch[0]};
  uint32_t steps = 0;
  // Passing bits12 as the bits spent elsewhere keeps channel 0's fine steps from using what
  // channels 1-2 need at the shared offset.
  if (bits0 < cap0) steps = FineSteps(first, 1, n_coded, base, offset, 3, &bits0, cap0, bits12, total);
  *core = {offset, steps, bits0};
  Work* rest[2] = {&ch[1], &ch[2]};
  // At least bits12, because the loop and the fine steps both kept bits0 + bits12 within total.
  // Bits that channel 0 left unused under its cap pass to channels 1-2 here.
  const int32_t budget = total - bits0;
  int32_t offset1 = 0, bits = 0;
  const int result = SearchOffset(rest, 2, n_coded, base, budget, TCS_ERR_ALLOCATION, &offset1, &bits);
  if (result != CDSP_OK) return result;
  uint32_t steps1 = 0;
  if (bits < budget) steps1 = FineSteps(rest, 2, n_coded, base, offset1, kFineStepLimit, &bits, budget, 0, budget);
  *field = {offset1, steps1, bits};
  return CDSP_OK;
}

// Forms the same indices that BandCost priced, from the same magnitudes and levels, so the bits
// written match the bits allocated. Changing mag or level between the two would break that.
int WriteCoefficients(Work& w, uint32_t n_coded, cdsp_bit_writer* writer) {
  for (uint32_t band = 0; band < n_coded; ++band) {
    const int32_t level = w.level[band];
    if (level == 0) continue;
    const tcs_level& l = kTcsLevel[level];
    const tcs_prefix_code& book = *w.books[level];
    for (uint32_t at = kTcsBandStart[band]; at < kTcsBandStart[band + 1]; at += l.dim) {
      uint32_t nonzero = 0;
      const uint32_t index = VectorIndex(w, at, l, &nonzero);
      if (w.observer) w.observer->coded(w.observer->context, static_cast<uint32_t>(level), index);
      if (cdsp_bit_writer_write(writer, book.codes[index], book.lengths[index]) != 0) return TCS_ERR_STREAM;
      // The signs follow their own codeword in coefficient order, and zeros get none: the values
      // 2, 0, 1 take two sign bits. A reader knows how many to expect once it has split the
      // codeword's index.
      for (uint32_t d = 0; d < l.dim; ++d) {
        if (Quantise(w.mag[at + d], l) == 0) continue;
        if (cdsp_bit_writer_write(writer, w.sign[at + d], 1) != 0) return TCS_ERR_STREAM;
      }
    }
  }
  return CDSP_OK;
}

// Magnitudes × √320, signs and limited norms of one channel.
void PrepareChannel(Work& w, const float* in, uint32_t frame, uint32_t n_norm) {
  const float root320 = std::sqrt(320.0f);
  // Clears the arrays whole, not just up to frame, because the memory may hold old values. A band
  // that reached past the frame would then add no energy from there.
  std::memset(w.mag, 0, sizeof(w.mag));
  std::memset(w.sign, 0, sizeof(w.sign));
  for (uint32_t i = 0; i < frame; ++i) {
    const float v = in[i] * root320;
    w.mag[i] = std::fabs(v);
    w.sign[i] = v < 0;
  }
  for (uint32_t b = 0; b < n_norm; ++b) {
    const uint32_t width = tcs_band_width(b);
    const float* band = w.mag + kTcsBandStart[b];
    const double energy = vec_dot(band, band, width);
    int32_t norm = -64;
    // The norm is the rounded log2 of the mean energy per coefficient, so a mean of 8 gives 3. A
    // silent band, or one whose energy is NaN or infinite, keeps -64, as the logarithm gives
    // nothing usable there.
    if (energy > 0 && std::isfinite(energy)) {
      norm = std::clamp(static_cast<int32_t>(std::lrint(std::log2(energy / width))), -64, 63);
    }
    w.norm[b] = norm;
  }
  // From here on the first norm lies in -28 to 3 and the differences in -16 to 15, which the
  // pricing and writing of norms take for granted.
  tcse_limit_norms(w.norm, n_norm, 15, -16);
}

// Divides each band by its norm gain and derives the priorities.
void NormaliseChannel(Work& w, const tcs_layout& layout) {
  for (uint32_t b = 0; b < layout.n_norm; ++b) {
    // The norm measures energy, so the amplitude takes half of it: norm 4 gives exp2(-2), a factor
    // of 0.25. The norms must already be in their final, limited form, because a decoder scales
    // back with the ones that were written.
    const float gain = std::exp2(-0.5f * static_cast<float>(w.norm[b]));
    for (uint32_t k = kTcsBandStart[b]; k < kTcsBandStart[b + 1]; ++k) w.mag[k] *= gain;
  }
  // The costs depend on mag, which has just changed, so old entries must not survive.
  std::fill(&w.cost[0][0], &w.cost[0][0] + kTcsBands * kTcsLevels, -1);
  tcs_priorities(w.norm, layout.n_coded, w.priority);
}

// Inter coding of a channel's norms against the previous channel's: the mean difference
// (means rounded toward zero) and each band's residual; -1 when a value has no code.
int32_t InterBits(const Work& w, const Work& previous, uint32_t count, int32_t* mean_difference) {
  int32_t sum = 0, previous_sum = 0;
  for (uint32_t b = 0; b < count; ++b) {
    sum += w.norm[b];
    previous_sum += previous.norm[b];
  }
  // count is made signed first, since dividing a negative sum by an unsigned number would give a
  // huge result. Over 13 bands, sums of 30 and -20 give 2 - (-1) = 3.
  const int32_t d = sum / static_cast<int32_t>(count) - previous_sum / static_cast<int32_t>(count);
  if (d < -16 || d > 15) return -1;
  int32_t bits = tcs_norm_mean().lengths[d + 16];
  for (uint32_t b = 0; b < count; ++b) {
    const int32_t r = w.norm[b] - previous.norm[b] - d;
    // One residual outside the range rules out this form for the whole channel, and the caller
    // falls back to intra coding.
    if (r < -16 || r > 15) return -1;
    bits += tcs_norm_inter().lengths[r + 16];
  }
  *mean_difference = d;
  return bits;
}

// Norm bits of every channel; for channels 1-2 the cheaper form and its flag bit.
int32_t NormBits(Work* ch, uint32_t channels, uint32_t count, bool* inter, int32_t* mean_difference) {
  int32_t bits = IntraBits(ch[0].norm, count);
  for (uint32_t c = 1; c < channels; ++c) {
    const int32_t intra = IntraBits(ch[c].norm, count);
    // Channel 1 is compared with channel 0 and channel 2 with channel 1, so a decoder has to
    // rebuild the norms in that order. When no code exists, the entry of mean_difference is not
    // updated, and inter stays false so that nobody reads it.
    const int32_t across = InterBits(ch[c], ch[c - 1], count, &mean_difference[c]);
    inter[c] = across >= 0 && across < intra;
    // The 1 is the flag that EncodeField writes ahead of each channel's norms. A tie goes to the
    // intra form.
    bits += 1 + (inter[c] ? across : intra);
  }
  return bits;
}

// Writes exactly what IntraBits counts, so the two must change together. Failures are gathered
// with OR and reported once after the loop.
int WriteIntraNorms(const Work& w, uint32_t count, cdsp_bit_writer* writer) {
  const tcs_prefix_code& intra = tcs_norm_intra();
  int ok = cdsp_bit_writer_write(writer, static_cast<uint32_t>(w.norm[0] + 28), 5);
  for (uint32_t b = 1; b < count; ++b) {
    const uint32_t symbol = static_cast<uint32_t>(w.norm[b] - w.norm[b - 1] + 16);
    ok |= cdsp_bit_writer_write(writer, intra.codes[symbol], intra.lengths[symbol]);
  }
  return ok != 0 ? TCS_ERR_STREAM : CDSP_OK;
}

// Only valid when InterBits accepted this pair and supplied d. The ranges are not checked again
// here, and an index outside 0 to 31 would read beyond the entries that InterBits allows.
int WriteInterNorms(const Work& w, const Work& previous, uint32_t count, int32_t d, cdsp_bit_writer* writer) {
  const tcs_prefix_code& mean = tcs_norm_mean();
  const tcs_prefix_code& inter = tcs_norm_inter();
  int ok = cdsp_bit_writer_write(writer, mean.codes[d + 16], mean.lengths[d + 16]);
  for (uint32_t b = 0; b < count; ++b) {
    const int32_t r = w.norm[b] - previous.norm[b] - d + 16;
    ok |= cdsp_bit_writer_write(writer, inter.codes[r], inter.lengths[r]);
  }
  return ok != 0 ? TCS_ERR_STREAM : CDSP_OK;
}

int EncodeMono(const tcse_core_config* config, Work& w, const float* in, uint32_t total_bitrate, uint32_t* sizes,
               uint8_t* output) {
  const uint32_t rate = config->sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000) return TCS_ERR_RATE;
  const int index = tcs_bitrate_index(total_bitrate);
  if (index < 0) return TCS_ERR_RATE;
  if (config->layer_format > 1 || (rate == 32000 && config->layer_format != 1)) return TCS_ERR_LAYER;
  tcs_layout layout{};
  tcs_mono_layout(rate, static_cast<uint32_t>(index), &layout);
  const uint32_t bits = kTcsFrameBits[index];
  std::memset(output, 0, bits / 8);
  cdsp_bit_writer writer;
  cdsp_bit_writer_init(&writer, bits / 8, output);

  PrepareChannel(w, in, rate / 50, layout.n_norm);
  const int32_t header_bits = config->layer_format == 0 ? 3 : 8;
  int32_t norm_bits = IntraBits(w.norm, layout.n_norm);
  // Norms that alone would fill the frame are flattened to steps of at most 2 and priced again.
  // This comes before any norm is written or applied, so the priced, written and applied norms are
  // the same.
  if (norm_bits >= static_cast<int32_t>(bits)) {
    tcse_limit_norms(w.norm, layout.n_norm, 2, -2);
    norm_bits = IntraBits(w.norm, layout.n_norm);
  }

  int ok = 0;
  if (config->layer_format == 0) {
    ok |= cdsp_bit_writer_write(&writer, layout.index, 3);
  } else {
    // Sent less 12, so the 4 bits can express 12 to 27 coded bands. The second field gives how
    // many further bands have a norm but no codewords.
    ok |= cdsp_bit_writer_write(&writer, layout.n_coded - 12, 4);
    ok |= cdsp_bit_writer_write(&writer, layout.n_norm - layout.n_coded, 4);
  }
  if (ok != 0 || WriteIntraNorms(w, layout.n_norm, &writer) != CDSP_OK) return TCS_ERR_STREAM;

  NormaliseChannel(w, layout);
  const int32_t remaining = static_cast<int32_t>(bits) - norm_bits - header_bits;
  // Holds back 10 bits: 5 for the offset and 5 for the step count written below.
  const int32_t total = remaining - 10;
  Allocation alloc{};
  const int result = Allocate(w, layout.n_coded, total, &alloc);
  if (result != CDSP_OK) return result;
  if (cdsp_bit_writer_write(&writer, static_cast<uint32_t>(alloc.offset + 21), 5) != 0 ||
      cdsp_bit_writer_write(&writer, alloc.steps, 5) != 0) {
    return TCS_ERR_STREAM;
  }
  if (WriteCoefficients(w, layout.n_coded, &writer) != CDSP_OK) return TCS_ERR_STREAM;
  // Checks the finished frame against the requested rate, at 50 frames a second. The product is
  // taken in 64 bits so that it cannot wrap.
  if (uint64_t{writer.bit_position} * 50 > total_bitrate) return TCS_ERR_STREAM;
  sizes[0] = (writer.bit_position + 7) / 8;
  sizes[1] = 0;
  return CDSP_OK;
}

// Three channels: channel 0 as the core layer, then channels 1-2 and the parameter indices as
// the extension layer. bitrates {total, core}.
int EncodeField(const tcse_core_config* config, Work* ch, const float* const* in, const uint32_t* indices,
                const uint32_t* bitrates, uint32_t* sizes, uint8_t* output) {
  const uint32_t rate = config->sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000) return TCS_ERR_RATE;
  if (config->layer_format != 2) return TCS_ERR_LAYER;
  const uint32_t total_bitrate = bitrates[0];
  if (total_bitrate == 0 || total_bitrate > 48000) return TCS_ERR_RATE;
  // The band counts depend on the sample rate alone here, not on the bitrate. At 16000 Hz the
  // header carries 18 - 12 = 6 and 19 - 18 = 1.
  tcs_layout layout{0, rate == 8000 ? 13u : rate == 16000 ? 19u : 23u, rate == 8000 ? 13u : 18u};
  const uint32_t bits = total_bitrate / 50;
  const uint32_t bytes = (bits + 7) / 8;
  std::memset(output, 0, bytes);
  cdsp_bit_writer writer;
  cdsp_bit_writer_init(&writer, bytes, output);

  for (uint32_t c = 0; c < 3; ++c) PrepareChannel(ch[c], in[c], rate / 50, layout.n_norm);
  bool inter[3] = {};
  int32_t mean_difference[3] = {};
  int32_t norm_bits = NormBits(ch, 3, layout.n_norm, inter, mean_difference);
  if (norm_bits >= static_cast<int32_t>(bits)) {
    for (uint32_t c = 0; c < 3; ++c) tcse_limit_norms(ch[c].norm, layout.n_norm, 2, -2);
    // Limiting changes the norms of all three channels, so the choice of form and the mean
    // differences have to be worked out again, not just the cost.
    norm_bits = NormBits(ch, 3, layout.n_norm, inter, mean_difference);
  }
  const int32_t header_bits = 8;
  int ok = cdsp_bit_writer_write(&writer, layout.n_coded - 12, 4);
  ok |= cdsp_bit_writer_write(&writer, layout.n_norm - layout.n_coded, 4);
  if (ok != 0 || WriteIntraNorms(ch[0], layout.n_norm, &writer) != CDSP_OK) return TCS_ERR_STREAM;

  for (uint32_t c = 0; c < 3; ++c) NormaliseChannel(ch[c], layout);
  const int32_t remaining = static_cast<int32_t>(bits) - norm_bits - header_bits;
  if (remaining < 16) return TCS_ERR_STREAM;
  // The 33 bits are 5 + 2 for channel 0's offset and steps, 1 for the bit after the core, 5 + 5
  // for the offset and steps of channels 1-2, and 15 for the parameter indices. The two form flags
  // are already part of norm_bits.
  const int32_t total = remaining - 33;
  // The core's bits per frame, less those already written and the 7 for its offset and step count.
  // With too low a core rate this turns negative, no offset fits, and AllocateField returns an
  // error.
  const int32_t cap0 = static_cast<int32_t>(bitrates[1] / 50) - static_cast<int32_t>(writer.bit_position) - 7;
  Allocation core{}, field{};
  const int result = AllocateField(ch, layout.n_coded, cap0, total, &core, &field);
  if (result != CDSP_OK) return result;
  if (cdsp_bit_writer_write(&writer, static_cast<uint32_t>(core.offset + 21), 5) != 0 ||
      cdsp_bit_writer_write(&writer, core.steps, 2) != 0 || WriteCoefficients(ch[0], layout.n_coded, &writer) != 0)
    return TCS_ERR_STREAM;
  // The extension goes on at the next bit without padding, so the last core byte can also hold its
  // first bits. A core that ends after 203 bits counts as 26 bytes, 5 bits of which belong to the
  // extension. sizes[1] counts only the bytes after these.
  const uint32_t core_bytes = (writer.bit_position + 7) / 8;
  ok = cdsp_bit_writer_write(&writer, 0, 1);
  for (uint32_t c = 1; c < 3; ++c) {
    ok |= cdsp_bit_writer_write(&writer, inter[c] ? 1 : 0, 1);
    if (ok != 0) return TCS_ERR_STREAM;
    const int written = inter[c] ? WriteInterNorms(ch[c], ch[c - 1], layout.n_norm, mean_difference[c], &writer)
                                 : WriteIntraNorms(ch[c], layout.n_norm, &writer);
    if (written != CDSP_OK) return TCS_ERR_STREAM;
  }
  ok |= cdsp_bit_writer_write(&writer, static_cast<uint32_t>(field.offset + 21), 5);
  ok |= cdsp_bit_writer_write(&writer, field.steps, 5);
  if (ok != 0 || WriteCoefficients(ch[1], layout.n_coded, &writer) != 0 ||
      WriteCoefficients(ch[2], layout.n_coded, &writer) != 0)
    return TCS_ERR_STREAM;
  if (tcse_write_params(&writer, indices) != CDSP_OK) return TCS_ERR_STREAM;
  if (uint64_t{writer.bit_position} * 50 > total_bitrate) return TCS_ERR_STREAM;
  sizes[0] = core_bytes;
  sizes[1] = (writer.bit_position + 7) / 8 - core_bytes;
  return CDSP_OK;
}

}  // namespace

// Works in place in two passes. The backward pass raises a norm that lies too far below its upper
// neighbour, which spares the louder band; the forward pass then clamps each norm around the one
// before it. With up 15, the norms 0, 20 become 5, 20, then the first is cut to 3 and the second
// to 18.
void tcse_limit_norms(int32_t* norms, uint32_t count, int32_t up, int32_t down) {
  if (count == 0) return;
  norms[0] = std::max(norms[0], -28);
  for (uint32_t i = count - 1; i-- > 0;) {
    if (norms[i] < norms[i + 1] - up) norms[i] = norms[i + 1] - up;
  }
  // Must come between the passes: the backward pass may have lifted the first norm above 3, the
  // most its 5-bit field can hold, and the forward pass builds on the final value.
  norms[0] = std::min(norms[0], 3);
  for (uint32_t i = 1; i < count; ++i) norms[i] = std::clamp(norms[i], norms[i - 1] + down, norms[i - 1] + up);
}

// Called twice: with null memory it only reports the size, then with memory it lays out the state,
// the translators and the analyser in one block. Both calls compute the same offsets from config,
// so config must not change between them.
int tcse_create(void* memory, size_t* size_out, const tcse_config* config) {
  const uint32_t rate = config->sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000) return TCS_ERR_RATE;
  if (config->mode > 4) return TCS_ERR_MODE;
  if ((config->mode == 0 && config->layer_format > 1) || (config->mode != 0 && config->layer_format != 2)) {
    return TCS_ERR_LAYER;
  }
  const uint32_t frame = rate / 50;
  const uint32_t channels = config->mode == 0 ? 1 : 3;
  const pspace_translator_config tc{3, frame, frame};
  size_t translator_size = 0;
  // With spectral input no translator is placed and the pointers stay null, which tcs_encode takes
  // as the sign to use its inputs as spectra.
  if (!config->spectral_input) {
    const int r = pspace_translator_create(nullptr, &translator_size, &tc);
    if (r != CDSP_OK) return r;
  }
  // Only these modes estimate the band matrix themselves; modes 3 and 4 receive it from the caller
  // as a fourth input.
  const bool analysed = config->mode == 1 || config->mode == 2;
  const sf_analyser_settings as{nullptr, 0.1f, 1, 3};
  size_t analyser_size = 0;
  if (analysed && sf_analyser_layout(nullptr, &analyser_size, &as) != 0) return TCS_ERR_MODE;
  // The offsets are aligned, not the addresses, so the parts are 32-byte aligned only if memory
  // itself is.
  size_t at = AlignUp(sizeof(tcse), 32);
  size_t translator_at[3] = {};
  for (uint32_t c = 0; c < channels && !config->spectral_input; ++c) {
    translator_at[c] = at;
    at = AlignUp(at + translator_size, 32);
  }
  const size_t analyser_at = at;
  at = AlignUp(at + analyser_size, 32);
  if (size_out) *size_out = at;
  if (!memory) return CDSP_OK;
  auto* base = static_cast<uint8_t*>(memory);
  auto* state = static_cast<tcse*>(memory);
  *state = {frame, rate, config->layer_format, config->mode, {}, nullptr};
  for (uint32_t c = 0; c < channels && !config->spectral_input; ++c) {
    state->translators[c] = reinterpret_cast<pspace_translator*>(base + translator_at[c]);
    pspace_translator_create(state->translators[c], nullptr, &tc);
  }
  if (analysed) {
    state->analyser = reinterpret_cast<sf_analyser*>(base + analyser_at);
    sf_analyser_layout(state->analyser, nullptr, &as);
  }
  return CDSP_OK;
}

int tcse_new(tcse** out, const tcse_config* config) { return two_pass_create(out, tcse_create, config); }

void tcse_free(tcse** handle) { two_pass_destroy(handle); }

int tcse_reset(tcse* state) {
  if (state->mode > 4) return -8;
  for (pspace_translator* t : state->translators)
    if (t) pspace_translator_clear(t);
  if (state->analyser) sf_analyser_reset(state->analyser);
  return CDSP_OK;
}

// Rounds up to whole bytes: 24400 bit/s is 488 bits a frame, or 61 bytes. Rates above 48000, which
// EncodeField also refuses, give 0.
uint32_t tcse_max_bytes(uint32_t bitrate) { return bitrate > 48000 ? 0 : (bitrate / 50 + 7) / 8; }

namespace {

// The per-call work of up to three channels, from the arena when there is one.
struct Frames {
  // work is null when the arena has no room, and the caller must test it before use. Without an
  // arena it points into this same object, so a Frames must not be copied or outlived by that
  // pointer.
  Frames(cdsp_scratch* scratch, uint32_t channels) : mark(scratch) {
    if (!scratch) {
      work = local;
      return;
    }
    // The 15 spare bytes allow the start to be moved up to a multiple of 16.
    void* p = cdsp_scratch_alloc(scratch, static_cast<uint32_t>(sizeof(Work) * channels + 15));
    work = p ? reinterpret_cast<Work*>(AlignUp(reinterpret_cast<uintptr_t>(p), 16)) : nullptr;
  }
  cdsp_scratch_frame mark;
  Work local[3];
  Work* work;
};

}  // namespace

namespace {

// The core with the sound field's indices already chosen (null for mode 0).
int EncodeCore(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
               const uint32_t* indices, const uint32_t* bitrates, uint32_t* sizes, uint8_t* output) {
  const uint32_t channels = config->mode == 0 ? 1 : 3;
  Frames frames(scratch, channels);
  if (!frames.work) return TCS_ERR_STREAM;
  for (uint32_t c = 0; c < channels; ++c) {
    // The Work memory is not initialised, so these two pointers must be set before encoding; a
    // stray observer would be called for every codeword.
    frames.work[c].books = CommittedBooks();
    frames.work[c].observer = nullptr;
  }
  if (config->mode == 0) return EncodeMono(config, frames.work[0], inputs[0], bitrates[0], sizes, output);
  return EncodeField(config, frames.work, inputs, indices, bitrates, sizes, output);
}

}  // namespace

int tcse_encode_core(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
                     const uint32_t* bitrates, uint32_t* sizes, uint8_t* output) {
  if (config->mode != 0 && config->mode != 4) return TCS_ERR_MODE;
  if (config->mode == 0) return EncodeCore(config, scratch, inputs, nullptr, bitrates, sizes, output);
  if (!inputs[3]) return TCS_ERR_MODE;
  float params[3];
  uint32_t indices[3];
  sf_params_from_record(params, inputs[3]);
  sf_quantise_params(params, indices);
  return EncodeCore(config, scratch, inputs, indices, bitrates, sizes, output);
}

int tcse_encode_designed(const tcse_core_config* config, const float* coefficients, uint32_t bitrate,
                         const tcs_prefix_code* const* books, const tcse_vector_observer* observer, uint32_t* sizes,
                         uint8_t* output) {
  if (config->mode != 0) return TCS_ERR_MODE;
  // The caller's books replace the committed ones, indexed by level in the same way. They must
  // cover every level the allocation may pick, as BandCost and WriteCoefficients use them
  // unchecked.
  Work w;
  w.books = books;
  w.observer = observer;
  return EncodeMono(config, w, coefficients, bitrate, sizes, output);
}

int tcse_process(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
                 const uint32_t* bitrates, uint32_t* sizes, uint8_t* output) {
  if (config->mode == 0) return tcse_encode_core(config, scratch, inputs, bitrates, sizes, output);
  if (config->mode != 3 && config->mode != 4) return TCS_ERR_MODE;
  if (!inputs[3]) return TCS_ERR_MODE;
  // The parameters quantised; mode 3 turns the band group by their band matrix first.
  float params[3];
  uint32_t indices[3];
  sf_params_from_record(params, inputs[3]);
  sf_quantise_params(params, indices);
  // Goes back from the indices to the quantised values, so that the matrix is the one
  // tcse_read_params builds from the same indices, not one made from the finer input.
  sf_params_of_indices(indices, params);
  float record[9];
  sf_matrix_from_params(record, params);
  // Passed on as mode 4 because the band group is already turned by then, or arrived that way.
  const tcse_core_config core{config->sample_rate, config->one, 4, config->layer_format};
  if (config->mode == 4) return EncodeCore(&core, scratch, inputs, indices, bitrates, sizes, output);
  const uint32_t frame = config->sample_rate / 50;
  cdsp_scratch_frame mark(scratch);
  float stack_turned[3 * kTcsMaxFrame];
  float* turned = stack_turned;
  if (scratch) {
    void* p = cdsp_scratch_alloc(scratch, 3 * kTcsMaxFrame * sizeof(float) + 15);
    if (!p) return TCS_ERR_STREAM;
    turned = reinterpret_cast<float*>(AlignUp(reinterpret_cast<uintptr_t>(p), 16));
  }
  float* out[3] = {turned, turned + kTcsMaxFrame, turned + 2 * kTcsMaxFrame};
  // The inputs are const and the matrix works in place, so the channels are copied first.
  // Coefficients outside the band group go through unturned.
  for (uint32_t c = 0; c < 3; ++c) std::memcpy(out[c], inputs[c], frame * sizeof(float));
  if (frame > kSfBandFirst) {
    const uint32_t end = std::min(frame, kSfBandEnd);
    float* group[3] = {out[0] + kSfBandFirst, out[1] + kSfBandFirst, out[2] + kSfBandFirst};
    sf_matrix_apply(group, record, group, end - kSfBandFirst, 1);
  }
  // The indices go as they are: the band matrix's rows do not give p2 back.
  const float* field[4] = {out[0], out[1], out[2], record};
  return EncodeCore(&core, scratch, field, indices, bitrates, sizes, output);
}

// Works from PCM or from spectra: it brings the channels to n coefficients each, converts them in
// mode 2, finds the band matrix in modes 1 and 2, and leaves quantising and turning to
// tcse_process.
int tcs_encode(tcse* state, cdsp_scratch* scratch, const float* const* inputs, const uint32_t* bitrates,
               uint32_t* sizes, uint8_t* output) {
  if (state->mode > 4) return TCS_ERR_MODE;
  const uint32_t channels = state->mode == 0 ? 1 : 3;
  const uint32_t n = state->frame;
  cdsp_scratch_frame mark(scratch);
  // Per channel: 2n floats of spectrum, then the mode-2 conversion's n floats.
  float stack_buffers[3 * 3 * kTcsMaxFrame];
  float* buffers = stack_buffers;
  if (scratch) {
    void* p = cdsp_scratch_alloc(scratch, channels * 3 * kTcsMaxFrame * sizeof(float) + 15);
    if (!p) return TCS_ERR_STREAM;
    buffers = reinterpret_cast<float*>(AlignUp(reinterpret_cast<uintptr_t>(p), 16));
  }
  // Reads only the inputs the mode calls for, because a mono caller such as tcse_encode_pcm passes
  // an array with a single entry.
  const float* channel[4] = {inputs[0], channels == 3 ? inputs[1] : nullptr, channels == 3 ? inputs[2] : nullptr,
                             channels == 3 && state->mode >= 3 ? inputs[3] : nullptr};
  for (uint32_t c = 0; c < channels && state->translators[c]; ++c) {
    float* spectrum = buffers + c * 3 * kTcsMaxFrame;
    pspace_translator_analyse(state->translators[c], inputs[c], spectrum);
    // Keeps every second value of the 2n. Doing it in place is fine going upwards, since the read
    // position 2k is at or ahead of the write position k.
    for (uint32_t k = 0; k < n; ++k) spectrum[k] = spectrum[2 * k];
    channel[c] = spectrum;
  }
  if (state->mode == 2) {
    float* converted[3];
    // The result goes into the last third of each channel's block, clear of the spectra, since
    // each output channel needs all three inputs intact.
    for (uint32_t c = 0; c < 3; ++c) converted[c] = buffers + c * 3 * kTcsMaxFrame + 2 * kTcsMaxFrame;
    sf_matrix_apply(converted, kSfConversion, channel, n, 1);
    for (uint32_t c = 0; c < 3; ++c) channel[c] = converted[c];
  }
  float record[9];
  if (state->mode == 1 || state->mode == 2) {
    const uint32_t end = std::min(n, kSfBandEnd);
    const float* group[3] = {channel[0] + kSfBandFirst, channel[1] + kSfBandFirst, channel[2] + kSfBandFirst};
    // A frame that ends at or before the band's start gives a length of 0 instead of an unsigned
    // wrap-around.
    sf_analyse(state->analyser, record, group, end > kSfBandFirst ? end - kSfBandFirst : 0);
    channel[3] = record;
  }
  // Modes 1 and 2 join mode 3 here, as they now have a record too and still need their band group
  // turned. n * 50 gives back the sample rate.
  const tcse_core_config core{n * 50, 1, state->mode == 0 ? 0u : state->mode <= 3 ? 3u : 4u, state->layer_format};
  return tcse_process(&core, scratch, channel, bitrates, sizes, output);
}

// The state must be of mode 0, since the other modes read inputs beyond the single entry given
// here. The second bitrate, the core's, is unused in mono.
int tcse_encode_pcm(cdsp_scratch* scratch, tcse* state, const float* pcm, uint32_t bitrate, uint32_t* sizes,
                    uint8_t* output) {
  const float* inputs[1] = {pcm};
  const uint32_t bitrates[2] = {bitrate, 0};
  return tcs_encode(state, scratch, inputs, bitrates, sizes, output);
}

// config must have mode 0 for the same reason: the array holds one channel and no band matrix.
int tcse_process_mono(cdsp_scratch* scratch, const tcse_core_config* config, const float* coefficients,
                      uint32_t bitrate, uint32_t* sizes, uint8_t* output) {
  const float* inputs[1] = {coefficients};
  const uint32_t bitrates[2] = {bitrate, 0};
  return tcse_process(config, scratch, inputs, bitrates, sizes, output);
}

// Takes 15 bits, which EncodeField has set aside in its budget; a change of widths has to be made
// there and in tcse_read_params as well.
int tcse_write_params(cdsp_bit_writer* writer, const uint32_t* indices) {
  if (cdsp_bit_writer_write(writer, indices[0], 5) != 0 || cdsp_bit_writer_write(writer, indices[1], 7) != 0 ||
      cdsp_bit_writer_write(writer, indices[2], 3) != 0)
    return TCS_ERR_STREAM;
  return CDSP_OK;
}

int tcse_read_params(cdsp_bit_reader* reader, float* record) {
  uint32_t indices[3] = {};
  if (cdsp_bit_reader_read(reader, &indices[0], 5) != 0 || cdsp_bit_reader_read(reader, &indices[1], 7) != 0 ||
      cdsp_bit_reader_read(reader, &indices[2], 3) != 0)
    return TCS_ERR_STREAM;
  // The 5-bit and 7-bit fields can also carry 31 and 127, which are not valid indices, so they are
  // turned away before the parameters are looked up.
  if (indices[0] > 30 || indices[1] > 126 || indices[2] > 7) return TCS_ERR_STREAM;
  float params[3];
  sf_params_of_indices(indices, params);
  sf_matrix_from_params(record, params);
  return CDSP_OK;
}
