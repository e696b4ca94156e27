#include "voice/engine/tcse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/bit_reader.h"
#include "voice/engine/result.h"
#include "voice/engine/tcs_bands.h"
#include "voice/engine/tcs_tables.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vector_kernels.h"

namespace {

constexpr uint32_t kFineStepLimit = 31;

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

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

uint32_t Quantise(float x, const tcs_level& l) {
  const float q = std::trunc(x * l.scale + 0.5f);
  if (!(q > 0.0f)) return 0;  // NaN from a broken input frame codes as zero
  return q >= static_cast<float>(l.max) ? l.max : static_cast<uint32_t>(q);
}

// Codeword index of the vector at `at` and its number of non-zero magnitudes.
uint32_t VectorIndex(const Work& w, uint32_t at, const tcs_level& l, uint32_t* nonzero) {
  uint32_t index = 0;
  *nonzero = 0;
  for (uint32_t d = 0; d < l.dim; ++d) {
    const uint32_t q = Quantise(w.mag[at + d], l);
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
  for (uint32_t at = kTcsBandStart[band]; at < kTcsBandStart[band + 1]; at += l.dim) {
    uint32_t nonzero = 0;
    bits += book.lengths[VectorIndex(w, at, l, &nonzero)] + static_cast<int32_t>(nonzero);
  }
  cached = bits;
  return bits;
}

int32_t IntraBits(const int32_t* norm, uint32_t count) {
  const tcs_prefix_code& intra = tcs_norm_intra();
  int32_t bits = 5;
  for (uint32_t i = 1; i < count; ++i) bits += intra.lengths[norm[i] - norm[i - 1] + 16];
  return bits;
}

struct Allocation {
  int32_t offset;
  uint32_t steps;
  int32_t bits;
};

// The offset search, then the fine steps; levels land in w.level.
int Allocate(Work& w, uint32_t n_coded, int32_t cap, Allocation* out) {
  const int32_t base = tcs_base(w.priority, n_coded);
  int32_t offset = -5, step = 8, bits = 0;
  for (;;) {
    bits = 0;
    for (uint32_t b = 0; b < n_coded; ++b) {
      w.level[b] = tcs_level_for(w.priority[b], base, offset);
      bits += BandCost(w, b, w.level[b]);
    }
    if (bits > cap) {
      if (offset < -20) return TCS_ERR_STREAM;
      offset -= std::max(step, 1);
      step /= 2;
      continue;
    }
    if (bits < cap && step != 0) {
      if (offset > 9) return TCS_ERR_ALLOCATION;
      offset += step;
      step /= 2;
      continue;
    }
    break;
  }
  uint32_t steps = 0;
  if (bits < cap) {
    int32_t r = 1;
    uint32_t band = 0;
    for (;;) {
      if (tcs_fine_step_applies(w.priority[band], base, offset, r)) {
        const int32_t before = BandCost(w, band, w.level[band]);
        ++w.level[band];
        ++steps;
        bits += BandCost(w, band, w.level[band]) - before;
        if (bits > cap) {
          --w.level[band];
          --steps;
          bits -= BandCost(w, band, w.level[band] + 1) - before;
          break;
        }
        if (bits == cap || steps >= kFineStepLimit) break;
      }
      if (++band == n_coded) {
        band = 0;
        if (--r < 0) break;
      }
    }
  }
  *out = {offset, steps, bits};
  return CDSP_OK;
}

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
      for (uint32_t d = 0; d < l.dim; ++d) {
        if (Quantise(w.mag[at + d], l) == 0) continue;
        if (cdsp_bit_writer_write(writer, w.sign[at + d], 1) != 0) return TCS_ERR_STREAM;
      }
    }
  }
  return CDSP_OK;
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

  const uint32_t frame = rate / 50;
  const float root320 = std::sqrt(320.0f);
  std::memset(w.mag, 0, sizeof(w.mag));
  std::memset(w.sign, 0, sizeof(w.sign));
  for (uint32_t i = 0; i < frame; ++i) {
    const float v = in[i] * root320;
    w.mag[i] = std::fabs(v);
    w.sign[i] = v < 0;
  }
  for (uint32_t b = 0; b < layout.n_norm; ++b) {
    const uint32_t width = tcs_band_width(b);
    const float* band = w.mag + kTcsBandStart[b];
    const double energy = vec_dot(band, band, width);
    int32_t norm = -64;
    if (energy > 0 && std::isfinite(energy)) {
      norm = std::clamp(static_cast<int32_t>(std::lrint(std::log2(energy / width))), -64, 63);
    }
    w.norm[b] = norm;
  }
  tcse_limit_norms(w.norm, layout.n_norm, 15, -16);
  const int32_t header_bits = config->layer_format == 0 ? 3 : 8;
  int32_t norm_bits = IntraBits(w.norm, layout.n_norm);
  if (norm_bits >= static_cast<int32_t>(bits)) {
    tcse_limit_norms(w.norm, layout.n_norm, 2, -2);
    norm_bits = IntraBits(w.norm, layout.n_norm);
  }

  int ok = 0;
  if (config->layer_format == 0) {
    ok |= cdsp_bit_writer_write(&writer, layout.index, 3);
  } else {
    ok |= cdsp_bit_writer_write(&writer, layout.n_coded - 12, 4);
    ok |= cdsp_bit_writer_write(&writer, layout.n_norm - layout.n_coded, 4);
  }
  const tcs_prefix_code& intra = tcs_norm_intra();
  ok |= cdsp_bit_writer_write(&writer, static_cast<uint32_t>(w.norm[0] + 28), 5);
  for (uint32_t b = 1; b < layout.n_norm; ++b) {
    const uint32_t symbol = static_cast<uint32_t>(w.norm[b] - w.norm[b - 1] + 16);
    ok |= cdsp_bit_writer_write(&writer, intra.codes[symbol], intra.lengths[symbol]);
  }
  if (ok != 0) return TCS_ERR_STREAM;

  for (uint32_t b = 0; b < layout.n_norm; ++b) {
    const float gain = std::exp2(-0.5f * static_cast<float>(w.norm[b]));
    for (uint32_t k = kTcsBandStart[b]; k < kTcsBandStart[b + 1]; ++k) w.mag[k] *= gain;
  }
  std::fill(&w.cost[0][0], &w.cost[0][0] + kTcsBands * kTcsLevels, -1);
  tcs_priorities(w.norm, layout.n_coded, w.priority);
  const int32_t remaining = static_cast<int32_t>(bits) - norm_bits - header_bits;
  const int32_t total = remaining - 10;
  Allocation alloc{};
  const int result = Allocate(w, layout.n_coded, total, &alloc);
  if (result != CDSP_OK) return result;
  if (cdsp_bit_writer_write(&writer, static_cast<uint32_t>(alloc.offset + 21), 5) != 0 ||
      cdsp_bit_writer_write(&writer, alloc.steps, 5) != 0) {
    return TCS_ERR_STREAM;
  }
  if (WriteCoefficients(w, layout.n_coded, &writer) != CDSP_OK) return TCS_ERR_STREAM;
  if (uint64_t{writer.bit_position} * 50 > total_bitrate) return TCS_ERR_STREAM;
  sizes[0] = (writer.bit_position + 7) / 8;
  sizes[1] = 0;
  return CDSP_OK;
}

}  // namespace

void tcse_limit_norms(int32_t* norms, uint32_t count, int32_t up, int32_t down) {
  if (count == 0) return;
  norms[0] = std::max(norms[0], -28);
  for (uint32_t i = count - 1; i-- > 0;) {
    if (norms[i] < norms[i + 1] - up) norms[i] = norms[i + 1] - up;
  }
  norms[0] = std::min(norms[0], 3);
  for (uint32_t i = 1; i < count; ++i) norms[i] = std::clamp(norms[i], norms[i - 1] + down, norms[i - 1] + up);
}

int tcse_create(void* memory, size_t* size_out, const tcse_config* config) {
  const uint32_t rate = config->sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000) return TCS_ERR_RATE;
  if (config->mode > 4) return TCS_ERR_MODE;
  if ((config->mode == 0 && config->layer_format > 1) || (config->mode != 0 && config->layer_format != 2)) {
    return TCS_ERR_LAYER;
  }
  if (config->mode != 0) return TCS_ERR_MODE;  // the sound-field modes are not built
  const uint32_t frame = rate / 50;
  const pspace_translator_config tc{3, frame, frame};
  size_t translator_size = 0;
  if (!config->spectral_input) {
    const int r = pspace_translator_create(nullptr, &translator_size, &tc);
    if (r != CDSP_OK) return r;
  }
  const size_t head = AlignUp(sizeof(tcse), 32);
  if (size_out) *size_out = head + translator_size;
  if (!memory) return CDSP_OK;
  auto* state = static_cast<tcse*>(memory);
  *state = {frame, rate, config->layer_format, config->mode, nullptr};
  if (!config->spectral_input) {
    state->translator = reinterpret_cast<pspace_translator*>(static_cast<uint8_t*>(memory) + head);
    pspace_translator_create(state->translator, nullptr, &tc);
  }
  return CDSP_OK;
}

int tcse_new(tcse** out, const tcse_config* config) { return two_pass_create(out, tcse_create, config); }

void tcse_free(tcse** handle) { two_pass_destroy(handle); }

int tcse_reset(tcse* state) {
  if (state->mode > 4) return -8;
  if (state->translator) pspace_translator_clear(state->translator);
  return CDSP_OK;
}

uint32_t tcse_max_bytes(uint32_t bitrate) { return bitrate > 48000 ? 0 : (bitrate / 50 + 7) / 8; }

int tcse_encode_core(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
                     const uint32_t* bitrates, uint32_t* sizes, uint8_t* output) {
  if (config->mode != 0) return TCS_ERR_MODE;
  cdsp_scratch_frame frame(scratch);
  Work stack_work;
  Work* w = &stack_work;
  if (scratch) {
    void* p = cdsp_scratch_alloc(scratch, sizeof(Work) + 15);
    if (!p) return TCS_ERR_STREAM;
    w = reinterpret_cast<Work*>(AlignUp(reinterpret_cast<uintptr_t>(p), 16));
  }
  w->books = CommittedBooks();
  w->observer = nullptr;
  return EncodeMono(config, *w, inputs[0], bitrates[0], sizes, output);
}

int tcse_encode_designed(const tcse_core_config* config, const float* coefficients, uint32_t bitrate,
                         const tcs_prefix_code* const* books, const tcse_vector_observer* observer, uint32_t* sizes,
                         uint8_t* output) {
  if (config->mode != 0) return TCS_ERR_MODE;
  Work w;
  w.books = books;
  w.observer = observer;
  return EncodeMono(config, w, coefficients, bitrate, sizes, output);
}

int tcse_process(const tcse_core_config* config, cdsp_scratch* scratch, const float* const* inputs,
                 const uint32_t* bitrates, uint32_t* sizes, uint8_t* output) {
  if (config->mode != 0) return TCS_ERR_MODE;
  return tcse_encode_core(config, scratch, inputs, bitrates, sizes, output);
}

int tcs_encode(tcse* state, cdsp_scratch* scratch, const float* const* inputs, const uint32_t* bitrates,
               uint32_t* sizes, uint8_t* output) {
  if (state->mode != 0) return TCS_ERR_MODE;
  const tcse_core_config core{state->frame * 50, 1, state->mode, state->layer_format};
  if (!state->translator) return tcse_process(&core, scratch, inputs, bitrates, sizes, output);
  cdsp_scratch_frame frame(scratch);
  float stack_spectrum[2 * kTcsMaxFrame];
  float* spectrum = stack_spectrum;
  if (scratch) {
    void* p = cdsp_scratch_alloc(scratch, 2 * kTcsMaxFrame * sizeof(float) + 15);
    if (!p) return TCS_ERR_STREAM;
    spectrum = reinterpret_cast<float*>(AlignUp(reinterpret_cast<uintptr_t>(p), 16));
  }
  pspace_translator_analyse(state->translator, inputs[0], spectrum);
  for (uint32_t k = 0; k < state->frame; ++k) spectrum[k] = spectrum[2 * k];
  const float* coefficients[1] = {spectrum};
  return tcse_process(&core, scratch, coefficients, bitrates, sizes, output);
}

int tcse_encode_pcm(cdsp_scratch* scratch, tcse* state, const float* pcm, uint32_t bitrate, uint32_t* sizes,
                    uint8_t* output) {
  const float* inputs[1] = {pcm};
  const uint32_t bitrates[2] = {bitrate, 0};
  return tcs_encode(state, scratch, inputs, bitrates, sizes, output);
}

int tcse_process_mono(cdsp_scratch* scratch, const tcse_core_config* config, const float* coefficients,
                      uint32_t bitrate, uint32_t* sizes, uint8_t* output) {
  const float* inputs[1] = {coefficients};
  const uint32_t bitrates[2] = {bitrate, 0};
  return tcse_process(config, scratch, inputs, bitrates, sizes, output);
}
