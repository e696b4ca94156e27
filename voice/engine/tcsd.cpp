#include "voice/engine/tcsd.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "voice/engine/bit_reader.h"
#include "voice/engine/result.h"
#include "voice/engine/tcs_bands.h"

namespace {

bool Read(cdsp_bit_reader* reader, uint32_t n, uint32_t* out) { return cdsp_bit_reader_read(reader, out, n) == 0; }

int ReadHeader(const tcsd_core_config* config, cdsp_bit_reader* reader, uint32_t* n_norm, uint32_t* n_coded) {
  const uint32_t rate = config->sample_rate;
  if (config->header_form == 0) {
    uint32_t index = 0;
    if (!Read(reader, 3, &index)) return TCS_ERR_STREAM;
    if (rate == 8000) {
      *n_norm = *n_coded = 13;
      return CDSP_OK;
    }
    if (rate != 16000) return TCS_ERR_RATE;
    tcs_layout_bands(rate, index, n_norm, n_coded);
    return CDSP_OK;
  }
  uint32_t coded = 0, extra = 0;
  if (!Read(reader, 4, &coded) || !Read(reader, 4, &extra)) return TCS_ERR_STREAM;
  *n_coded = coded + 12;
  *n_norm = *n_coded + extra;
  return tcs_pair_allowed(config->header_form, *n_norm, *n_coded) ? CDSP_OK : TCS_ERR_STREAM;
}

int DecodeMono(const tcsd_core_config* config, float* out, uint32_t* seed, uint32_t bytes_count,
               const uint8_t* bytes, float gain, tcsd_frame_info* info) {
  const uint32_t rate = config->sample_rate;
  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, bytes ? bytes_count : 0, bytes);
  uint32_t n_norm = 0, n_coded = 0;
  int result = ReadHeader(config, &reader, &n_norm, &n_coded);
  if (result != CDSP_OK) return result;
  const uint32_t frame = rate / 50;
  const uint32_t limit = rate == 8000 ? 13 : rate == 16000 ? 19 : 26;
  n_norm = std::min(n_norm, limit);
  n_coded = std::min(n_coded, limit);

  int32_t norm[kTcsBands], priority[kTcsBands], level[kTcsBands];
  uint32_t first = 0;
  if (!Read(&reader, 5, &first)) return TCS_ERR_STREAM;
  norm[0] = static_cast<int32_t>(first) - 28;
  const tcs_prefix_code& intra = tcs_norm_intra();
  for (uint32_t b = 1; b < n_norm; ++b) {
    const int symbol = tcs_read_symbol(intra, &reader);
    if (symbol < 0) return TCS_ERR_STREAM;
    norm[b] = norm[b - 1] + symbol - 16;
    if (norm[b] < -64 || norm[b] > 64) return TCS_ERR_STREAM;
  }

  tcs_priorities(norm, n_coded, priority);
  const int32_t base = tcs_base(priority, n_coded);
  uint32_t offset_code = 0, steps = 0;
  if (!Read(&reader, 5, &offset_code) || !Read(&reader, config->header_form == 2 ? 2 : 5, &steps)) return TCS_ERR_STREAM;
  const int32_t offset = static_cast<int32_t>(offset_code) - 21;
  for (uint32_t b = 0; b < n_coded; ++b) level[b] = tcs_level_for(priority[b], base, offset);
  {
    uint32_t left = steps, band = 0;
    int32_t r = 1;
    while (left > 0) {
      if (tcs_fine_step_applies(priority[band], base, offset, r)) {
        level[band] = std::min(level[band] + 1, 14);
        --left;
      }
      if (++band == n_coded) {
        band = 0;
        if (--r < 0 && left > 0) return TCS_ERR_ALLOCATION;
      }
    }
  }

  // Signed magnitudes of the coded bands, then the reconstruction.
  int16_t q[kTcsMaxFrame];
  std::memset(q, 0, sizeof(q));
  for (uint32_t b = 0; b < n_coded; ++b) {
    if (level[b] == 0) continue;
    const tcs_level& l = kTcsLevel[level[b]];
    const tcs_prefix_code& book = tcs_codebook(level[b]);
    for (uint32_t at = kTcsBandStart[b]; at < kTcsBandStart[b + 1]; at += l.dim) {
      int symbol = tcs_read_symbol(book, &reader);
      if (symbol < 0) return TCS_ERR_STREAM;
      for (uint32_t d = l.dim; d-- > 0;) {
        q[at + d] = static_cast<int16_t>(symbol % static_cast<int>(l.radix));
        symbol /= static_cast<int>(l.radix);
      }
      for (uint32_t d = 0; d < l.dim; ++d) {
        if (q[at + d] == 0) continue;
        uint32_t negative = 0;
        if (!Read(&reader, 1, &negative)) return TCS_ERR_STREAM;
        if (negative) q[at + d] = static_cast<int16_t>(-q[at + d]);
      }
    }
  }

  std::memset(out, 0, frame * sizeof(float));
  for (uint32_t b = 0; b < n_coded; ++b) {
    const tcs_level& l = kTcsLevel[level[b]];
    const uint32_t end = std::min<uint32_t>(kTcsBandStart[b + 1], frame);
    for (uint32_t k = kTcsBandStart[b]; k < end; ++k) {
      if (q[k] != 0) {
        out[k] = static_cast<float>(q[k]) * l.step;
      } else if (level[b] <= 3) {
        out[k] = tcs_noise(seed) * l.noise_gain;
      }
    }
  }
  if (n_norm > n_coded) {
    const uint32_t c = kTcsBandStart[n_coded];
    const uint32_t e = kTcsBandStart[n_norm];
    uint32_t source = static_cast<uint32_t>(std::max<int32_t>(24, 2 * static_cast<int32_t>(c) - static_cast<int32_t>(e) - 24));
    const float tilt = n_norm <= 19 ? 0.9f : 0.0f;
    const float root = std::sqrt(0.91f);
    for (uint32_t k = c; k < std::min(e, frame); ++k, ++source) {
      const float shape = 1.0f - tilt + (1.0f - static_cast<float>(k - c) * 0.004545f) * tilt;
      out[k] = (tcs_noise(seed) * 0.3f + out[source] * root) * shape;
    }
  }
  for (uint32_t b = 0; b < n_norm; ++b) {
    const float g = std::exp2(0.5f * static_cast<float>(norm[b]));
    const uint32_t end = std::min<uint32_t>(kTcsBandStart[b + 1], frame);
    for (uint32_t k = kTcsBandStart[b]; k < end; ++k) out[k] *= g;
  }
  const float scale = gain * std::sqrt(1.0f / 320.0f);
  if (scale != 1.0f) {
    for (uint32_t k = 0; k < frame; ++k) out[k] *= scale;
  }
  if (info) {
    info->n_norm = n_norm;
    info->n_coded = n_coded;
    std::copy(norm, norm + n_norm, info->norm);
    std::copy(level, level + n_coded, info->level);
    info->offset = offset;
    info->steps = steps;
    info->bits_read = reader.bit_position;
  }
  return CDSP_OK;
}

}  // namespace

int tcsd_decode_frame(const tcsd_core_config* config, cdsp_scratch* /*scratch*/, float* const* outputs,
                      uint32_t* seed, const uint32_t* sizes, const uint8_t* bytes, float gain, tcsd_frame_info* info) {
  const uint32_t rate = config->sample_rate;
  if (rate != 8000 && rate != 16000 && rate != 32000) return TCS_ERR_RATE;
  if (config->header_form > 2) return TCS_ERR_LAYER;
  if (rate == 32000 && config->header_form == 0) return TCS_ERR_RATE;
  if (config->channel_flag != 0) return TCS_ERR_FIELD;
  return DecodeMono(config, outputs[0], seed, sizes[0], bytes, gain, info);
}

int tcsd_decode_core(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs, uint32_t* seed,
                     const uint32_t* sizes, const uint8_t* bytes, float gain) {
  return tcsd_decode_frame(config, scratch, outputs, seed, sizes, bytes, gain, nullptr);
}

int tcsd_timed_decode(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs, uint32_t* seed,
                      const uint32_t* sizes, const uint8_t* bytes, float gain, int clock_seed) {
  if (sizes[0] >= 121 || sizes[1] >= 121) return TCS_ERR_STREAM;
  if (config->channel_flag != 0 && config->header_form != 2) return TCS_ERR_FIELD;
  if (clock_seed && seed) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    *seed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  }
  return tcsd_decode_core(config, scratch, outputs, seed, sizes, bytes, gain);
}
