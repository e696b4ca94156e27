/*
 * Holds the transform codec's fixed tables and turns codeword lengths into decoding tables. A rate
 * and a bitrate select a layout, which says how many bands carry norms and how many of those carry
 * coefficients. For the prefix codes, tcs_canonical_codes assigns the codewords, OwnedCode builds
 * a lookup tree from them on first use, and tcs_read_symbol walks that tree a few bits at a time.
 * Codeword assignment and tree format must stay in step with the reader.
 */
#include "voice/engine/tcs_tables.h"

#include <algorithm>
#include <vector>

// Bits per 20 ms frame; at 50 frames a second 128 stands for 6400 bit/s and 960 for 48000.
const uint32_t kTcsFrameBits[kTcsBitrates] = {128, 160, 192, 224, 256, 288, 320, 352,
                                              384, 416, 448, 480, 640, 800, 960};

// Only exact rates match: 32000 gives 640 bits and index 12, 33000 gives -1.
int tcs_bitrate_index(uint32_t bitrate) {
  for (uint32_t i = 0; i < kTcsBitrates; ++i) {
    if (kTcsFrameBits[i] * 50 == bitrate) return static_cast<int>(i);
  }
  return -1;
}

// Band b runs from entry b up to, but not including, entry b + 1. Bands are 12 bins wide up to bin
// 144, 24 up to 336 and 48 beyond.
const uint16_t kTcsBandStart[kTcsBands + 1] = {0,   12,  24,  36,  48,  60,  72,  84,  96,
                                               108, 120, 132, 144, 168, 192, 216, 240, 264,
                                               288, 312, 336, 384, 432, 480, 528, 576, 624};

namespace {

// Bitrate index to layout index; higher bitrates choose lower layouts, which code more bands.
constexpr uint8_t kLayout16[kTcsBitrates] = {7, 7, 6, 5, 4, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kLayout32[kTcsBitrates] = {7, 7, 6, 5, 4, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0};
// Layout index to band counts. Where the norm count exceeds the coded count, the decoder fills the
// upper bands by extension.
constexpr uint8_t kNorm16[8] = {19, 18, 18, 18, 18, 18, 18, 18};
constexpr uint8_t kCoded16[8] = {19, 18, 17, 16, 15, 14, 13, 12};
constexpr uint8_t kNorm32[8] = {26, 23, 18, 18, 18, 18, 18, 18};
constexpr uint8_t kCoded32[8] = {19, 18, 18, 16, 15, 14, 13, 12};

}  // namespace

bool tcs_layout_bands(uint32_t rate, uint32_t index, uint32_t* n_norm, uint32_t* n_coded) {
  if (index > 7) return false;
  if (rate == 16000) {
    *n_norm = kNorm16[index];
    *n_coded = kCoded16[index];
    return true;
  }
  if (rate == 32000) {
    *n_norm = kNorm32[index];
    *n_coded = kCoded32[index];
    return true;
  }
  return false;
}

// At 16000 Hz bitrate index 4 selects layout 4: 18 norms, 15 coded bands. At 8000 Hz the bitrate
// makes no difference beyond having to be a valid index.
bool tcs_mono_layout(uint32_t rate, uint32_t bitrate_index, tcs_layout* out) {
  if (bitrate_index >= kTcsBitrates) return false;
  if (rate == 8000) {
    *out = {2, 13, 13};
    return true;
  }
  if (rate != 16000 && rate != 32000) return false;
  out->index = rate == 16000 ? kLayout16[bitrate_index] : kLayout32[bitrate_index];
  return tcs_layout_bands(rate, out->index, &out->n_norm, &out->n_coded);
}

bool tcs_pair_allowed(uint32_t header_form, uint32_t n_norm, uint32_t n_coded) {
  // Form 2 also takes 13 and 13: the sound field at 8000 Hz.
  if (header_form == 2) return (n_coded == 18 && (n_norm == 19 || n_norm == 23)) || (n_norm == 13 && n_coded == 13);
  if (header_form != 1) return false;
  if (n_norm == 13 && n_coded == 13) return true;
  for (uint32_t i = 0; i < 8; ++i) {
    if ((kNorm16[i] == n_norm && kCoded16[i] == n_coded) || (kNorm32[i] == n_norm && kCoded32[i] == n_coded)) {
      return true;
    }
  }
  return false;
}

// Indexed by level; level 0 carries no coefficients. The fourth column grows by the fourth root of
// two per level, and the last is zero from level 4 on, matching the decoder's noise fill at levels
// up to 3.
const tcs_level kTcsLevel[kTcsLevels] = {
    {0, 0, 0, 0.0f, 0.0f, 0.6f},
    {6, 2, 1, 0.297302f, 2.1428f, 0.2f},
    {6, 2, 1, 0.353553f, 1.9066f, 0.2f},
    {6, 3, 2, 0.420448f, 1.7144f, 0.1f},
    {6, 3, 2, 0.5f, 1.5518f, 0.0f},
    {6, 3, 2, 0.594604f, 1.3911f, 0.0f},
    {4, 4, 3, 0.707107f, 1.2319f, 0.0f},
    {4, 4, 3, 0.840896f, 1.0766f, 0.0f},
    {4, 5, 4, 1.0f, 0.9316f, 0.0f},
    {4, 5, 4, 1.189207f, 0.8018f, 0.0f},
    {3, 7, 6, 1.414214f, 0.6831f, 0.0f},
    {3, 8, 7, 1.681793f, 0.5810f, 0.0f},
    {3, 9, 8, 2.0f, 0.4916f, 0.0f},
    {2, 10, 9, 2.378414f, 0.4158f, 0.0f},
    {2, 12, 11, 2.828427f, 0.3508f, 0.0f},
};

// Both tables are indexed by band distance from the start, and the last entry serves all later
// bands.
const int32_t kTcsDecay[18] = {6, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2};
const int32_t kTcsBackSpread[18] = {15, 15, 12, 8, 7, 4, 5, 4, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2};

// Hands out codes from the longest length to the shortest, in symbol order within a length.
// Lengths 1, 2, 2 give symbols 1 and 2 the codes 00 and 01, then 2 >> 1 = 1 for symbol 0. A symbol
// of length 0 gets no code and its entry is not written.
void tcs_canonical_codes(const uint8_t* lengths, uint32_t count, uint32_t* codes) {
  uint32_t longest = 0;
  for (uint32_t i = 0; i < count; ++i) longest = std::max<uint32_t>(longest, lengths[i]);
  uint32_t next = 0;  // the code the current length starts at
  bool first = true;
  uint32_t last_length = longest;
  for (uint32_t length = longest; length >= 1; --length) {
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
      if (lengths[i] != length) continue;
      // The shift happens at the first symbol of a new length, so lengths without symbols are
      // bridged in one go.
      if (!any && !first) next >>= (last_length - length);
      if (!any) last_length = length;
      any = true;
      first = false;
      codes[i] = next++;
    }
  }
}

namespace {

// Cannot equal a real entry: inner links end in 0xFFFF, and leaves hold a small spare count in the
// upper half.
constexpr int32_t kUnset = INT32_MIN;

// Owns the vectors that code points into, so it must outlive every use of code; the lengths array
// is only referenced and must live on too.
struct OwnedCode {
  std::vector<uint32_t> codes;
  std::vector<int32_t> nodes;
  tcs_prefix_code code{};

  OwnedCode(const uint8_t* lengths, uint32_t count, uint32_t step) : codes(count) {
    tcs_canonical_codes(lengths, count, codes.data());
    const uint32_t width = 1u << step;
    nodes.assign(width, kUnset);
    for (uint32_t s = 0; s < count; ++s) {
      uint32_t length = lengths[s];
      if (length == 0) continue;
      uint32_t node = 0;
      while (length > step) {
        const uint32_t index = (codes[s] >> (length - step)) & (width - 1);
        int32_t& entry = nodes[node * width + index];
        if (entry == kUnset) {
          const uint32_t child = static_cast<uint32_t>(nodes.size() / width);
          // The upper half names the child node and 0xFFFF marks a link, so symbols must stay
          // below that value. The entry is written before the resize, which may move the vector
          // and leave the reference dangling.
          nodes[node * width + index] = static_cast<int32_t>((child << 16) | 0xFFFFu);
          nodes.resize(nodes.size() + width, kUnset);
          node = child;
        } else {
          node = static_cast<uint32_t>(entry) >> 16;
        }
        length -= step;
      }
      const uint32_t spare = step - length;
      // A codeword shorter than the step fills the entries for every value of the bits behind it:
      // with step 4, the code 10 takes entries 8 to 11, each with 2 spare bits.
      const uint32_t first = (codes[s] & ((1u << length) - 1)) << spare;
      for (uint32_t k = 0; k < (1u << spare); ++k) {
        nodes[node * width + first + k] = static_cast<int32_t>((spare << 16) | s);
      }
    }
    code = {count, lengths, codes.data(), step, nodes.data(), static_cast<uint32_t>(nodes.size() / width)};
  }
};

// Symbols in these three tables stand for differences offset by 16, so the short codewords lie
// around symbol 16.
constexpr uint8_t kIntraLengths[32] = {15, 15, 14, 13, 12, 11, 10, 9, 7, 6, 6, 5, 4, 4, 3, 3,
                                       2,  3,  4,  5,  5,  6,  7,  7, 7, 8, 8, 9, 10, 11, 12, 12};
constexpr uint8_t kMeanLengths[32] = {18, 18, 18, 18, 18, 18, 18, 14, 18, 12, 10, 9,  8,  5,  5,  2,
                                      1,  3,  5,  6,  8,  9,  9,  12, 12, 13, 18, 18, 18, 18, 17, 17};
constexpr uint8_t kInterLengths[32] = {22, 22, 22, 22, 22, 18, 15, 14, 12, 10, 8,  7,  6,  5,  4,  2,
                                       2,  2,  4,  5,  6,  7,  7,  9,  11, 13, 16, 17, 19, 22, 22, 22};

}  // namespace

const tcs_prefix_code& tcs_norm_intra() {
  // Built on the first call and kept for the program's life; C++ makes this initialisation
  // thread-safe.
  static const OwnedCode code(kIntraLengths, 32, 4);
  return code.code;
}

const tcs_prefix_code& tcs_norm_mean() {
  static const OwnedCode code(kMeanLengths, 32, 4);
  return code.code;
}

const tcs_prefix_code& tcs_norm_inter() {
  static const OwnedCode code(kInterLengths, 32, 4);
  return code.code;
}

const tcs_prefix_code& tcs_codebook(uint32_t level) {
  struct Books {
    std::vector<OwnedCode> books;
    Books() {
      // Reserving keeps the books in place while the vector is filled.
      books.reserve(14);
      for (uint32_t i = 0; i < 14; ++i) books.emplace_back(kTcsCodebookLengths[i], kTcsCodebookSize[i], 6);
    }
  };
  static const Books books;
  // Levels 1 to 14 map to books 0 to 13. Level 0 has no book, so callers must skip such bands
  // first.
  return books.books[level - 1].code;
}

int tcs_read_symbol(const tcs_prefix_code& code, cdsp_bit_reader* reader) {
  const uint64_t end = uint64_t{reader->bytes} * 8;
  const uint32_t width = 1u << code.step;
  uint32_t node = 0;
  for (;;) {
    if (reader->bit_position >= end) return -1;
    uint32_t index = 0;
    cdsp_bit_reader_read(reader, &index, code.step);
    const int32_t entry = code.nodes[node * width + index];
    // These bits begin no codeword.
    if (entry == kUnset) return -1;
    const uint32_t high = static_cast<uint32_t>(entry) >> 16;
    if ((entry & 0xFFFF) != 0xFFFF) {
      // The bits read beyond the codeword go back first; only then does the end test tell whether
      // the codeword itself ran past the payload.
      reader->bit_position -= high;
      if (reader->bit_position > end) return -1;
      return entry & 0xFFFF;
    }
    node = high;
  }
}
