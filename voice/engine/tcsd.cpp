/*
 * Decodes a transform-coded 20 ms frame into spectrum coefficients. The bits are read strictly in
 * order: header, norms, level offset and fine steps, then coefficients; the levels are not sent
 * but recomputed through the shared band rules, so one wrong value upsets everything after it.
 * Reconstruct then scales the coefficients, fills gaps with noise and applies the norms. With the
 * channel flag, two more channels and a nine-value record follow in the same bit sequence. Nothing
 * is kept between frames except the caller's noise seed.
 */
#include "voice/engine/tcsd.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "voice/engine/bit_reader.h"
#include "voice/engine/result.h"
#include "voice/engine/tcs_bands.h"
#include "voice/engine/tcse.h"

namespace {

bool Read(cdsp_bit_reader* reader, uint32_t n, uint32_t* out) { return cdsp_bit_reader_read(reader, out, n) == 0; }

// Form 0 sends a 3-bit layout index; forms 1 and 2 send the band counts themselves in 4 bits each.
int ReadHeader(const tcsd_core_config* config, cdsp_bit_reader* reader, uint32_t* n_norm, uint32_t* n_coded) {
  const uint32_t rate = config->sample_rate;
  if (config->header_form == 0) {
    uint32_t index = 0;
    if (!Read(reader, 3, &index)) return TCS_ERR_STREAM;
    // The index bits are consumed but have no influence at this rate.
    if (rate == 8000) {
      *n_norm = *n_coded = 13;
      return CDSP_OK;
    }
    if (rate != 16000) return TCS_ERR_RATE;
    // Cannot fail here: three bits never exceed 7 and the rate is known to be 16000.
    tcs_layout_bands(rate, index, n_norm, n_coded);
    return CDSP_OK;
  }
  uint32_t coded = 0, extra = 0;
  // Values 6 and 1 mean 18 coded bands and 19 norms; pairs outside the permitted list are treated
  // as a damaged stream.
  if (!Read(reader, 4, &coded) || !Read(reader, 4, &extra)) return TCS_ERR_STREAM;
  *n_coded = coded + 12;
  *n_norm = *n_coded + extra;
  return tcs_pair_allowed(config->header_form, *n_norm, *n_coded) ? CDSP_OK : TCS_ERR_STREAM;
}

// Working set of one channel. Norms are valid for n_norm bands, priorities and levels only for the
// coded ones.
struct Channel {
  int32_t norm[kTcsBands];
  int32_t priority[kTcsBands];
  int32_t level[kTcsBands];
  int16_t q[kTcsMaxFrame];
};

// The first norm is absolute, from -28 to 3; each later one adds a difference of -16 to 15 to its
// lower neighbour.
int ReadIntraNorms(cdsp_bit_reader* reader, uint32_t n_norm, int32_t* norm) {
  uint32_t first = 0;
  if (!Read(reader, 5, &first)) return TCS_ERR_STREAM;
  norm[0] = static_cast<int32_t>(first) - 28;
  const tcs_prefix_code& intra = tcs_norm_intra();
  for (uint32_t b = 1; b < n_norm; ++b) {
    const int symbol = tcs_read_symbol(intra, reader);
    if (symbol < 0) return TCS_ERR_STREAM;
    norm[b] = norm[b - 1] + symbol - 16;
    // Differences could add up without limit; the bound also keeps the gain derived from the norm
    // within 2 to the power of ±32.
    if (norm[b] < -64 || norm[b] > 64) return TCS_ERR_STREAM;
  }
  return CDSP_OK;
}

// Predicts from another channel of the same frame: one shared shift plus a remainder per band. A
// previous norm of 5 with symbols 18 and 15 gives 5 + 2 - 1 = 6.
int ReadInterNorms(cdsp_bit_reader* reader, uint32_t n_norm, const int32_t* previous, int32_t* norm) {
  const int d = tcs_read_symbol(tcs_norm_mean(), reader);
  if (d < 0) return TCS_ERR_STREAM;
  for (uint32_t b = 0; b < n_norm; ++b) {
    const int r = tcs_read_symbol(tcs_norm_inter(), reader);
    if (r < 0) return TCS_ERR_STREAM;
    norm[b] = previous[b] + (d - 16) + (r - 16);
    if (norm[b] < -64 || norm[b] > 64) return TCS_ERR_STREAM;
  }
  return CDSP_OK;
}

// Levels from the priorities at `offset`, then `steps` fine steps over the channels' bands in
// turn (r dropping after the last band of the last channel).
int Levels(Channel* const* channels, uint32_t count, uint32_t n_coded, int32_t base, int32_t offset, uint32_t steps) {
  for (uint32_t c = 0; c < count; ++c)
    for (uint32_t b = 0; b < n_coded; ++b) channels[c]->level[b] = tcs_level_for(channels[c]->priority[b], base, offset);
  uint32_t left = steps, band = 0, c = 0;
  int32_t r = 1;
  // Only a band that qualifies uses up a step, so the lowest bands of the first channel are served
  // first. Steps left over after passes 1 and 0 cannot have come from a valid allocation and end
  // in an error.
  while (left > 0) {
    Channel& ch = *channels[c];
    if (tcs_fine_step_applies(ch.priority[band], base, offset, r)) {
      ch.level[band] = std::min(ch.level[band] + 1, 14);
      --left;
    }
    if (++band == n_coded) {
      band = 0;
      if (++c == count) {
        c = 0;
        if (--r < 0 && left > 0) return TCS_ERR_ALLOCATION;
      }
    }
  }
  return CDSP_OK;
}

// Signed magnitudes of the coded bands.
int ReadCoefficients(cdsp_bit_reader* reader, uint32_t n_coded, Channel& ch) {
  // Bands at level 0 are skipped below, and Reconstruct needs zeros there.
  std::memset(ch.q, 0, sizeof(ch.q));
  for (uint32_t b = 0; b < n_coded; ++b) {
    if (ch.level[b] == 0) continue;
    const tcs_level& l = kTcsLevel[ch.level[b]];
    const tcs_prefix_code& book = tcs_codebook(ch.level[b]);
    // Band widths of 12, 24 and 48 are multiples of every vector size in the level table, so a
    // vector never crosses a band edge.
    for (uint32_t at = kTcsBandStart[b]; at < kTcsBandStart[b + 1]; at += l.dim) {
      int symbol = tcs_read_symbol(book, reader);
      if (symbol < 0) return TCS_ERR_STREAM;
      // The symbol is a number in base radix with the first coefficient as its leading digit: with
      // three coefficients and radix 7, symbol 100 unpacks to 2, 0, 2.
      for (uint32_t d = l.dim; d-- > 0;) {
        ch.q[at + d] = static_cast<int16_t>(symbol % static_cast<int>(l.radix));
        symbol /= static_cast<int>(l.radix);
      }
      // Sign bits follow each vector, and only for its nonzero coefficients.
      for (uint32_t d = 0; d < l.dim; ++d) {
        if (ch.q[at + d] == 0) continue;
        uint32_t negative = 0;
        if (!Read(reader, 1, &negative)) return TCS_ERR_STREAM;
        if (negative) ch.q[at + d] = static_cast<int16_t>(-ch.q[at + d]);
      }
    }
  }
  return CDSP_OK;
}

// Coefficients, noise fill, extension above the coded bands, norm gains and output scale.
void Reconstruct(const Channel& ch, uint32_t frame, uint32_t n_norm, uint32_t n_coded, uint32_t* seed, float gain,
                 float* out) {
  std::memset(out, 0, frame * sizeof(float));
  for (uint32_t b = 0; b < n_coded; ++b) {
    const tcs_level& l = kTcsLevel[ch.level[b]];
    // At 8000 Hz band 12 ends at bin 168 but the frame has only 160 bins.
    const uint32_t end = std::min<uint32_t>(kTcsBandStart[b + 1], frame);
    for (uint32_t k = kTcsBandStart[b]; k < end; ++k) {
      if (ch.q[k] != 0) {
        out[k] = static_cast<float>(ch.q[k]) * l.step;
      } else if (ch.level[b] <= 3) {
        // A band at level 0 is filled entirely this way. The draws share one seed, so changing the
        // order of bins or channels changes the output.
        out[k] = tcs_noise(seed) * l.noise_gain;
      }
    }
  }
  // Runs before the norm gains, so the copied values are still unscaled and the upper band's own
  // norm sets its loudness.
  if (n_norm > n_coded) {
    const uint32_t c = kTcsBandStart[n_coded];
    const uint32_t e = kTcsBandStart[n_norm];
    // For 18 coded of 19 bands, c = 288 and e = 312, so copying starts at bin 240. The source
    // always trails k, so it reads bins already written; with the floor of 24 it may reach ones
    // this loop produced.
    uint32_t source = static_cast<uint32_t>(std::max<int32_t>(24, 2 * static_cast<int32_t>(c) - static_cast<int32_t>(e) - 24));
    const float tilt = n_norm <= 19 ? 0.9f : 0.0f;
    // 0.09 + 0.91 = 1, so the mix keeps the power when noise and source are equally strong.
    const float root = std::sqrt(0.91f);
    for (uint32_t k = c; k < std::min(e, frame); ++k, ++source) {
      // With the tilt the weight falls linearly from 1 at the first bin to about 0.59 a hundred
      // bins later; without it the weight stays 1.
      const float shape = 1.0f - tilt + (1.0f - static_cast<float>(k - c) * 0.004545f) * tilt;
      out[k] = (tcs_noise(seed) * 0.3f + out[source] * root) * shape;
    }
  }
  for (uint32_t b = 0; b < n_norm; ++b) {
    // Norms count in half powers of two: 2 doubles the amplitude and 4 quadruples it.
    const float g = std::exp2(0.5f * static_cast<float>(ch.norm[b]));
    const uint32_t end = std::min<uint32_t>(kTcsBandStart[b + 1], frame);
    for (uint32_t k = kTcsBandStart[b]; k < end; ++k) out[k] *= g;
  }
  const float scale = gain * std::sqrt(1.0f / 320.0f);
  if (scale != 1.0f) {
    for (uint32_t k = 0; k < frame; ++k) out[k] *= scale;
  }
}

// One frame: channel 0, and with the channel flag channels 1-2 and the band matrix (outputs[3]
// when given).
int Decode(const tcsd_core_config* config, Channel* ch, float* const* outputs, uint32_t* seed, const uint32_t* sizes,
           const uint8_t* bytes, float gain, tcsd_frame_info* info) {
  const uint32_t rate = config->sample_rate;
  const bool field = config->channel_flag != 0;
  cdsp_bit_reader reader;
  // Both parts lie back to back in bytes and are read as one sequence.
  const uint32_t count = sizes[0] + (field ? sizes[1] : 0);
  cdsp_bit_reader_init(&reader, bytes ? count : 0, bytes);
  uint32_t n_norm = 0, n_coded = 0;
  int result = ReadHeader(config, &reader, &n_norm, &n_coded);
  if (result != CDSP_OK) return result;
  const uint32_t frame = rate / 50;
  // A header may name more bands than the rate has; the limit keeps the bands to those the frame
  // can hold.
  const uint32_t limit = rate == 8000 ? 13 : rate == 16000 ? 19 : 26;
  n_norm = std::min(n_norm, limit);
  n_coded = std::min(n_coded, limit);

  if ((result = ReadIntraNorms(&reader, n_norm, ch[0].norm)) != CDSP_OK) return result;
  tcs_priorities(ch[0].norm, n_coded, ch[0].priority);
  // Channels 1 and 2 are allocated against this same base, not one of their own.
  const int32_t base = tcs_base(ch[0].priority, n_coded);
  uint32_t offset_code = 0, steps = 0;
  if (!Read(&reader, 5, &offset_code) || !Read(&reader, config->header_form == 2 ? 2 : 5, &steps)) return TCS_ERR_STREAM;
  // The five bits cover -21 to 10.
  const int32_t offset = static_cast<int32_t>(offset_code) - 21;
  Channel* first[1] = {&ch[0]};
  if ((result = Levels(first, 1, n_coded, base, offset, steps)) != CDSP_OK) return result;
  if ((result = ReadCoefficients(&reader, n_coded, ch[0])) != CDSP_OK) return result;
  // Channel 0 and info are written before the field part is parsed, so a later error leaves them
  // filled.
  Reconstruct(ch[0], frame, n_norm, n_coded, seed, gain, outputs[0]);
  if (info) {
    info->n_norm = n_norm;
    info->n_coded = n_coded;
    std::copy(ch[0].norm, ch[0].norm + n_norm, info->norm);
    std::copy(ch[0].level, ch[0].level + n_coded, info->level);
    info->offset = offset;
    info->steps = steps;
    info->bits_read = reader.bit_position;
  }
  if (!field) return CDSP_OK;

  uint32_t zero = 1;
  if (!Read(&reader, 1, &zero) || zero != 0) return TCS_ERR_STREAM;
  for (uint32_t c = 1; c < 3; ++c) {
    uint32_t inter = 0;
    if (!Read(&reader, 1, &inter)) return TCS_ERR_STREAM;
    // Channel 1 is predicted from channel 0 and channel 2 from channel 1, so they must be read in
    // this order.
    result = inter ? ReadInterNorms(&reader, n_norm, ch[c - 1].norm, ch[c].norm) : ReadIntraNorms(&reader, n_norm, ch[c].norm);
    if (result != CDSP_OK) return result;
    tcs_priorities(ch[c].norm, n_coded, ch[c].priority);
  }
  uint32_t offset_code1 = 0, steps1 = 0;
  if (!Read(&reader, 5, &offset_code1) || !Read(&reader, 5, &steps1)) return TCS_ERR_STREAM;
  Channel* rest[2] = {&ch[1], &ch[2]};
  if ((result = Levels(rest, 2, n_coded, base, static_cast<int32_t>(offset_code1) - 21, steps1)) != CDSP_OK) return result;
  for (uint32_t c = 1; c < 3; ++c)
    if ((result = ReadCoefficients(&reader, n_coded, ch[c])) != CDSP_OK) return result;
  float record[9];
  // Read before channels 1 and 2 are rebuilt, so an error up to here leaves their outputs
  // untouched.
  if ((result = tcse_read_params(&reader, record)) != CDSP_OK) return result;
  for (uint32_t c = 1; c < 3; ++c) Reconstruct(ch[c], frame, n_norm, n_coded, seed, gain, outputs[c]);
  if (outputs[3]) std::memcpy(outputs[3], record, sizeof(record));
  return CDSP_OK;
}

}  // namespace

int tcsd_decode_frame(const tcsd_core_config* config, cdsp_scratch* /*scratch*/, float* const* outputs,
                      uint32_t* seed, const uint32_t* sizes, const uint8_t* bytes, float gain, tcsd_frame_info* info) {
  const uint32_t rate = config->sample_rate;
  // Rates and forms are checked before a bit is read: 32000 Hz has no form 0, and the extra
  // channels exist only in form 2.
  if (rate != 8000 && rate != 16000 && rate != 32000) return TCS_ERR_RATE;
  if (config->header_form > 2) return TCS_ERR_LAYER;
  if (rate == 32000 && config->header_form == 0) return TCS_ERR_RATE;
  if (config->channel_flag != 0 && config->header_form != 2) return TCS_ERR_FIELD;
  Channel channels[3];
  return Decode(config, channels, outputs, seed, sizes, bytes, gain, info);
}

int tcsd_decode_core(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs, uint32_t* seed,
                     const uint32_t* sizes, const uint8_t* bytes, float gain) {
  return tcsd_decode_frame(config, scratch, outputs, seed, sizes, bytes, gain, nullptr);
}

int tcsd_timed_decode(const tcsd_core_config* config, cdsp_scratch* scratch, float* const* outputs, uint32_t* seed,
                      const uint32_t* sizes, const uint8_t* bytes, float gain, int clock_seed) {
  // 120 bytes are 960 bits, the largest frame in the bitrate table. Both sizes are read even
  // without the channel flag, so the caller must supply two.
  if (sizes[0] >= 121 || sizes[1] >= 121) return TCS_ERR_STREAM;
  if (config->channel_flag != 0 && config->header_form != 2) return TCS_ERR_FIELD;
  // Replaces the caller's seed, so the noise differs from call to call; without clock_seed the
  // given seed makes the output repeatable.
  if (clock_seed && seed) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    *seed = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  }
  return tcsd_decode_core(config, scratch, outputs, seed, sizes, bytes, gain);
}
