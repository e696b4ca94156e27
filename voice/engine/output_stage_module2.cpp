/*
 * Filters each channel through a section whose coefficients come from the spectrum of the newest
 * input, mixes in two fixed filters and passes the result to a limiter. Creation lays the module
 * and its buffers out in one caller-supplied block and ends by setting the limiter's gains. Each
 * step then goes from samples through high-pass, tapered frame, autocorrelation, band values and
 * band gains to the model, which yields both the section and the mixing gains. Filter states,
 * analysis history and the previous input carry over between steps, so one module serves one
 * stream, with its steps in order.
 */
#include <cmath>
#include <cstring>
#include <utility>

#include "voice/engine/block_filters.h"
#include "voice/engine/output_stage_modules.h"
#include "voice/engine/result.h"
#include "voice/engine/scratch.h"
#include "voice/engine/vmod_limiter.h"

namespace {

// Rounds up by division, so the alignment need not be a power of two, only non-zero: AlignUp(33,
// 16) is 48 / 16 * 16 = 48.
constexpr size_t AlignUp(size_t value, size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// The basis vectors, the model M and the polynomial table P are neutral: no figures for a
// designed compensation exist, so the band values stay at 0.75, P = 0 makes every band gain
// and so both mixing gains 0, and M sets the section to b0 = 1 alone (c0 = 2 M[0][0] B0 with
// B0 = 1, b0 = 64 c0). The module is then a one-step delay followed by its limiter.
constexpr output_stage_rate_row NeutralRow(uint32_t rate, uint32_t bands, float w_max, const float (&r)[6]) {
  output_stage_rate_row row{};
  row.rate = rate;
  row.bands = bands;
  row.w_max = w_max;
  for (int i = 0; i < 6; ++i) row.r[i] = r[i];
  row.model[0][0] = 1.0f / 128.0f;
  return row;
}

constexpr float kR8000[6] = {-0.1083611f, -0.4425134f, 0.4744612f, -0.3028632f, -0.4313665f, 0.8539913f};
constexpr float kR16000[6] = {-0.05791264f, -0.2295566f, 0.2364563f, -0.1659537f, -0.2185035f, 0.4418615f};
constexpr float kR32000[6] = {-0.0332561f, -0.1122226f, 0.1175411f, -0.1102781f, -0.1022492f, 0.1789934f};
constexpr float kR48000[6] = {-0.02291891f, -0.07423948f, 0.07899167f,
                              -0.07840237f, -0.06621272f, 0.1137647f};
// A row's band count must stay within 1 to kModule2MaxBands, because it bounds the loops over the
// fixed-size band arrays and the model reads m[bands - 1].
constexpr output_stage_rate_row kRateRows[] = {
    NeutralRow(8000, 1, 0.825f, kR8000),
    NeutralRow(16000, 3, 0.325f, kR16000),
    NeutralRow(32000, 5, 0.625f, kR32000),
    NeutralRow(48000, 5, 0.825f, kR48000),
};

// The same at every rate: a high-pass before the analysis, a falling tilt and a low shelf.
const biquad_section_coeffs kPrefilterSection = {0.5f, -0.0556889363f, -0.0247432105f, 0.444311053f,
                                                 0.197412327f};
const biquad_section_coeffs kTiltSection = {0.0117121851f, 0.0115750106f, 0.00571972132f, 0.494143933f,
                                            0.244178236f};
const biquad_section_coeffs kShelfSection = {0.111377873f, 0.0989728421f, 0.0439747311f, 0.444311053f,
                                             0.197412327f};
const biquad_cascade_config kPrefilter = {1, &kPrefilterSection, 0.944311082f, 1};
// The order matters: creation picks kFixed[i % 2], and processing expects the tilt at 2 * ch and
// the shelf at 2 * ch + 1.
const biquad_cascade_config kFixed[2] = {{1, &kTiltSection, 0.667040348f, 7},
                                         {1, &kShelfSection, 0.561152756f, 4}};

// The rising taper of the analysis frame: tau[30 - i] = 1 - tau[i].
constexpr float kTaperHalf[16] = {0.0045281f, 0.0135432f, 0.0269638f, 0.0446683f, 0.0664963f, 0.0922502f,
                                  0.1216967f, 0.1545692f, 0.1905700f, 0.2293731f, 0.2706269f, 0.3139580f,
                                  0.3589740f, 0.4052671f, 0.4524181f, 0.5f};
// Valid for i from 0 to 30; the upper half is mirrored from the table, for example Taper(20) = 1 -
// kTaperHalf[10] = 0.7293731.
float Taper(uint32_t i) {
  return i < 16 ? kTaperHalf[i] : 1.0f - kTaperHalf[30 - i];
}

// The analysis frame and the two fixed cascades' outputs of one channel.
uint32_t WorkFloats(uint32_t step) {
  // For a step of 320 this is 320 + 31 + 640 = 991 floats; creation and processing both size the
  // work area here, so they must keep sharing it.
  return step + kModule2History + 2 * step;
}

}  // namespace

// Returns a pointer into the static table, or null for a rate that has no row; the module keeps
// this pointer and does not own it.
const output_stage_rate_row* output_stage_rate_row_for(uint32_t rate) {
  for (const output_stage_rate_row& row : kRateRows)
    if (row.rate == rate) return &row;
  return nullptr;
}

// Reduces the band gains to two shape figures, t and w, evaluates a polynomial in both for the
// five section coefficients, and takes the mixing gains from the first band's gain alone.
void output_stage_model(const output_stage_model_input* in, output_stage_section* out) {
  const uint32_t bands = in->bands;
  const float g0 = in->band_gains[0];
  const float sign = g0 > 0 ? 1.0f : (g0 < 0 ? -1.0f : 0.0f);
  float m[kModule2MaxBands];
  for (uint32_t k = 0; k < bands; ++k) m[k] = std::fabs(in->band_gains[k]);
  // The magnitudes are held between this floor and the first band's. If the last band exceeds the
  // first, the floor lies above top and fmin makes every band equal to m[0], which leaves t and
  // spread at 0.
  const float floor_value = std::fmax(0.4f * m[0], m[bands - 1]);
  const float top = m[0];
  for (uint32_t k = 0; k < bands; ++k) m[k] = std::fmin(std::fmax(m[k], floor_value), top);
  const float last = m[bands - 1];
  float spread = 0.0f;
  for (uint32_t k = 0; k < bands; ++k) spread += m[k] - last;
  const float t = clamp_or_floor((last - m[0]) * sign, in->t_range[0], in->t_range[1]);
  // The first band contributes m[0] - last to spread, so subtracting 1 leaves about the other
  // bands' share. Magnitudes 1, 0.7, 0.4 give 0.9 / 0.6 - 1 = 0.5, which times h = 0.233333 is
  // 0.117 and is raised to the lower limit 0.125. The 1e-6 keeps the division defined when all
  // bands are equal.
  const float w =
      clamp_or_floor((spread / (m[0] - last + 1e-6f) - 1.0f) * in->h, in->w_range[0], in->w_range[1]);

  const uint32_t t_terms = in->degrees[0] + 1, w_terms = in->degrees[1] + 1;
  float c[5] = {};
  float w_power = 1.0f;
  for (uint32_t i = 0; i < w_terms; ++i) {
    float basis = w_power;
    for (uint32_t j = 0; j < t_terms; ++j) {
      // Rows run over powers of 4t first, then powers of w. Degrees 4 and 3 give 5 * 4 = 20 rows,
      // exactly kModelRows, so higher degrees would read past the model.
      const uint32_t n = t_terms * i + j;
      for (int k = 0; k < 5; ++k) c[k] += 2.0f * in->model[n][k] * basis;
      basis *= 4.0f * t;
    }
    w_power *= w;
  }
  out->b[0] = 64.0f * c[0];
  out->b[1] = 64.0f * c[1];
  out->b[2] = 64.0f * c[2];
  out->feedback[0] = 4.0f * c[3];
  out->feedback[1] = 4.0f * c[4];
  const float d = sign * m[0];
  // The cubic has no constant term, so a zero first band gain gives zero mixing gains.
  out->mix[0] = in->r[0] * d + in->r[2] * d * d + in->r[4] * d * d * d;
  out->mix[1] = in->r[1] * d + in->r[3] * d * d + in->r[5] * d * d * d;
}

// With null memory only the size is reported; otherwise the same walk over the offsets also builds
// the parts, so both passes agree. Offsets are aligned relative to the block, which must therefore
// itself be aligned to at least 16 bytes.
int output_stage_module2_create(void* memory, size_t* size_out, const output_stage_module2_config* config) {
  const output_stage_rate_row* row = output_stage_rate_row_for(config->rate);
  if (!row || config->channels == 0 || config->step == 0 || config->step % 32 != 0)
    return CDSP_ERR_UNSUPPORTED;
  const uint32_t channels = config->channels, step = config->step;
  const VmodLimiterConfig limiter_config = {step, channels, config->rate};
  size_t limiter_size = 0;
  if (const int r = vmod_limiter_layout(nullptr, &limiter_size, &limiter_config); r != CDSP_OK) return r;
  // One size serves all the cascades because the prefilter and both fixed configurations have a
  // single section each; a longer one would need its own size.
  size_t cascade_size = 0;
  biquad_cascade_create(nullptr, &cascade_size, &kPrefilter);

  auto* base = static_cast<uint8_t*>(memory);
  auto* m = static_cast<output_stage_module2*>(memory);
  if (m) std::memset(m, 0, sizeof(*m));
  size_t at = AlignUp(sizeof(output_stage_module2), 16);
  if (m) {
    vmod_limiter_layout(base + at, nullptr, &limiter_config);
    m->limiter = reinterpret_cast<VmodLimiter*>(base + at);
  }
  at = AlignUp(at + limiter_size, 8);
  if (m) {
    biquad_cascade_create(base + at, nullptr, &kPrefilter);
    m->prefilter = reinterpret_cast<biquad_cascade*>(base + at);
  }
  at = AlignUp(at + cascade_size, 8);
  if (m) m->fixed = reinterpret_cast<biquad_cascade**>(base + at);
  at = AlignUp(at + 2 * channels * sizeof(biquad_cascade*), 8);
  for (uint32_t i = 0; i < 2 * channels; ++i) {
    if (m) {
      biquad_cascade_create(base + at, nullptr, &kFixed[i % 2]);
      m->fixed[i] = reinterpret_cast<biquad_cascade*>(base + at);
    }
    at = AlignUp(at + cascade_size, 8);
  }
  if (m) m->section_state = reinterpret_cast<output_stage_section_state*>(base + at);
  at = AlignUp(at + channels * sizeof(output_stage_section_state), 16);
  if (m) m->previous = reinterpret_cast<float*>(base + at);
  at = AlignUp(at + size_t{channels} * step * sizeof(float), 16);
  if (m) m->spare = reinterpret_cast<float*>(base + at);
  at = AlignUp(at + size_t{channels} * step * sizeof(float), 16);
  if (m) m->work = reinterpret_cast<float*>(base + at);
  at += size_t{WorkFloats(step)} * sizeof(float);
  if (size_out) *size_out = at;
  if (!m) return CDSP_OK;

  m->channels = channels;
  m->step = step;
  m->rate = config->rate;
  m->analysis_flag = config->analysis_flag;
  m->bands = row->bands;
  m->lags = kModule2Lags;
  m->volume_db = 20.0f;
  m->reference_db = 0.0f;
  m->row = row;
  m->shift = 2;
  m->h = 0.233333f;
  m->t_range[0] = -0.125f;
  m->t_range[1] = 0.25f;
  m->w_range[0] = 0.125f;
  m->w_range[1] = row->w_max;
  m->o_range[0] = -12.5f;
  m->o_range[1] = 5.0f;
  m->degrees[0] = 4;
  m->degrees[1] = 3;
  // Zeroed states and previous input make the first step's section output silent. The spare and
  // work buffers need no clearing, since processing writes them before reading.
  std::memset(m->section_state, 0, channels * sizeof(output_stage_section_state));
  std::memset(m->previous, 0, size_t{channels} * step * sizeof(float));
  // Comes last because it reads the volume, channels, step and limiter set above.
  output_volume_apply(m);
  return CDSP_OK;
}

// Must be called again after volume_db changes: processing reads the volume itself for the band
// gains, but makeup and ceiling change only here.
void output_volume_apply(output_stage_module2* m) {
  const float v = m->volume_db;
  m->makeup = std::pow(10.0f, v / 20.0f);
  vmod_limiter_set_channels(m->limiter, m->channels);
  vmod_limiter_set_block(m->limiter, m->step);
  // From 0 dB up, the ceiling falls as fast as the makeup rises, so their product stays at
  // 10^-0.15, about 0.708. At 20 dB that is a ceiling of 0.0708 and a makeup of 10.
  vmod_limiter_set_ceiling(m->limiter, std::pow(10.0f, -0.15f - std::fmax(v, 0.0f) / 20.0f));
  vmod_limiter_set_out_gain(m->limiter, m->makeup);
}

void output_stage_module2_process(cdsp_scratch* scratch, output_stage_module2* m, float* samples) {
  const uint32_t channels = m->channels, step = m->step, bands = m->bands;
  const output_stage_rate_row& row = *m->row;
  cdsp_scratch_frame mark(scratch);
  float* frame = cdsp_scratch_floats(scratch, WorkFloats(step), m->work);
  float* tilt = frame + step + kModule2History;
  float* shelf = tilt + step;

  // The analysis signal behind the history, through the high-pass.
  float* analysis = frame + kModule2History;
  // One signal is analysed for all channels, either the first channel or the average, so they
  // share one section and one pair of mixing gains.
  const uint32_t analysed = m->analysis_flag == 1 ? 1 : channels;
  for (uint32_t s = 0; s < step; ++s) {
    float sum = 0.0f;
    for (uint32_t ch = 0; ch < analysed; ++ch) sum += samples[ch * step + s];
    analysis[s] = sum / static_cast<float>(analysed);
  }
  biquad_cascade_process(m->prefilter, analysis, analysis, static_cast<int32_t>(step));
  for (uint32_t i = 0; i < kModule2History; ++i) frame[i] = m->history[i] * Taper(i);
  // The history is saved after the old one has been used and before the falling taper below, so
  // the next step starts from untapered samples. A step of at least 32 guarantees that 31 are
  // there.
  std::memcpy(m->history, analysis + step - kModule2History, sizeof(m->history));
  for (uint32_t i = 0; i < kModule2History; ++i) analysis[step - kModule2History + i] *= Taper(30 - i);

  double r[kModule2Lags];
  const uint32_t frame_length = step + kModule2History;
  for (uint32_t j = 0; j < kModule2Lags; ++j) {
    double sum = 0.0;
    // The autocorrelation at lag j stops j samples before the frame's end, so frame[u + j] stays
    // inside it.
    for (uint32_t u = 0; u + j < frame_length; ++u) sum += double{frame[u]} * frame[u + j];
    r[j] = sum / step;
  }

  const float g = (m->volume_db - m->reference_db) * 0.00625f * 3.321928f;
  float a[5];
  for (int i = 0; i < 5; ++i) {
    // Starting at g rather than 1 leaves out the constant term, so every a[i] is 0 when the volume
    // equals the reference. At 20 dB against 0 dB, g is about 0.415.
    float power = g, sum = 0.0f;
    for (int p = 0; p < 5; ++p, power *= g) sum += row.poly[i][p] * power;
    a[i] = sum;
  }
  const float inv_shift = std::ldexp(1.0f, -m->shift);
  for (uint32_t k = 0; k < bands; ++k) {
    double weighted = 0.0;
    for (uint32_t j = 0; j < kModule2Lags; ++j) weighted += row.basis[j][k] * r[j];
    // With shift = 2 the weighted sum is scaled by 0.25 * 0.25 = 0.0625. A sum of 0 leaves 0.75,
    // for which o below becomes (-0.2075 + 5.1490) / 16, about 0.309.
    const float v = 0.75f + 0.25f * inv_shift * static_cast<float>(weighted);
    m->band_value[k] = v;
    // A non-positive band value has no logarithm: it takes the clamp's floor.
    const float o = (v > 0.0f ? clamp_or_floor(0.5f * std::log2(v) + 5.1489887f, m->o_range[0], m->o_range[1])
                              : m->o_range[0]) /
                    16.0f;
    float gain = 0.0f, o_power = 1.0f;
    for (int i = 0; i < 5; ++i, o_power *= o) gain += a[i] * o_power;
    m->band_gain[k] = 2.0f * gain;
  }

  const output_stage_model_input model = {m->band_gain,
                                          bands,
                                          m->h,
                                          {m->t_range[0], m->t_range[1]},
                                          {m->w_range[0], m->w_range[1]},
                                          {m->degrees[0], m->degrees[1]},
                                          row.model,
                                          row.r};
  output_stage_model(&model, &m->section);

  // The section shapes the previous step's input; this step's input waits in the spare buffer.
  std::memcpy(m->spare, samples, size_t{channels} * step * sizeof(float));
  const output_stage_section& sec = m->section;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    output_stage_section_state& st = m->section_state[ch];
    const float* x = m->previous + ch * step;
    float* y = samples + ch * step;
    for (uint32_t s = 0; s < step; ++s) {
      // The coefficients come from the input that is still waiting, so the section is set one step
      // ahead of the samples it filters. Reading from previous and writing to samples keeps x
      // intact.
      const float out = sec.b[0] * x[s] + sec.b[1] * st.x1 + sec.b[2] * st.x2 - sec.feedback[0] * st.y1 -
                        sec.feedback[1] * st.y2;
      st.x2 = st.x1;
      st.x1 = x[s];
      st.y2 = st.y1;
      st.y1 = out;
      y[s] = out;
    }
    st = {flush_tiny(st.x1), flush_tiny(st.x2), flush_tiny(st.y1), flush_tiny(st.y2)};
  }
  // The saved input becomes the next step's x, and the used buffer becomes free for the next copy.
  std::swap(m->previous, m->spare);

  for (uint32_t ch = 0; ch < channels; ++ch) {
    float* y = samples + ch * step;
    biquad_cascade_process(m->fixed[2 * ch], y, tilt, static_cast<int32_t>(step));
    // Both cascades must read y before the loop below adds to it. They run even when the mixing
    // gains are 0, so their states keep following the signal.
    biquad_cascade_process(m->fixed[2 * ch + 1], y, shelf, static_cast<int32_t>(step));
    for (uint32_t s = 0; s < step; ++s) y[s] += sec.mix[0] * tilt[s] + sec.mix[1] * shelf[s];
  }
  if (m->limiter->active) vmod_limiter_process(m->limiter, samples);
}
