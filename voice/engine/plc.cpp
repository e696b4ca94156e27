/*
 * Runs packet loss concealment on top of interchangeable kinds, each reached through a table of
 * operations. plc_layout checks the configuration and places the module and its kind instance in
 * one block. For each frame, plc_run tries to decode the coded bytes into temporary coefficients
 * and passes them to the kind, or passes null so that the kind must fill the outputs by itself.
 * The remaining helpers handle parameters, band processing and synthesis on plain plane pointers.
 */
#include "voice/engine/plc.h"

#include <algorithm>
#include <cstring>

#include "voice/engine/result.h"
#include "voice/engine/sf_kernels.h"
#include "voice/engine/tcsd.h"
#include "voice/engine/two_pass.h"

// FindKind stops at the null entry, so it must stay last.
const plc_kind_ops* const plc_kinds[] = {&plc_filum_ops, &plc_hybrid_ops, nullptr};

namespace {

// The frame length at the highest accepted rate, 32000 / 50; the stack arrays below are sized from
// it.
constexpr uint32_t kMaxFrame = 640;

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

const plc_kind_ops* FindKind(uint32_t id) {
  for (const plc_kind_ops* const* k = plc_kinds; *k; ++k) {
    if ((*k)->id == id) return *k;
  }
  return nullptr;
}

// The kind configurations the module writes for its kinds.
union KindConfig {
  plc_filum_config filum;
  plc_hybrid_config hybrid;
};

// Fills the union member that belongs to the kind. The kind receives it as an untyped pointer, so
// the choice here must agree with the kind id passed beside it.
KindConfig MakeKindConfig(const plc_config* config) {
  KindConfig k{};
  const uint32_t format = config->channel_mode != 0 ? 4 : 0;
  if (config->kind == 1) {
    k.hybrid = {config->rate, format, config->channel_mode};
  } else {
    k.filum = {config->rate, config->pass_through ? 4u : 3u, format, config->channel_mode};
  }
  return k;
}

}  // namespace

// Asks for the size with null memory, so nothing is built. An unsupported rate and a failed query
// both give 0.
size_t plc_translator_size(uint32_t rate) {
  if (rate != 8000 && rate != 16000 && rate != 32000) return 0;
  const pspace_translator_config tc{3, rate / 50, rate / 50};
  size_t size = 0;
  return pspace_translator_create(nullptr, &size, &tc) == CDSP_OK ? size : 0;
}

// Invalid pairs of format and mode give all zeros. Among the field modes 1 to 4, mode 3 is the one
// that sets both of the last two values.
plc_field_shape plc_field_shape_of(uint32_t format, uint32_t mode) {
  if (format == 0) return mode == 0 ? plc_field_shape{1, 0, 0} : plc_field_shape{0, 0, 0};
  if (format != 4 || mode < 1 || mode > 4) return {0, 0, 0};
  return {3, mode <= 3 ? 1u : 0u, mode >= 3 ? 1u : 0u};
}

void plc_band_step(const plc_frame* decoded, uint32_t block_rate) {
  // The early return also keeps the unsigned length end - kSfBandFirst from wrapping.
  if (!decoded->params || block_rate <= kSfBandFirst) return;
  const uint32_t end = std::min(block_rate, kSfBandEnd);
  float* group[3] = {decoded->planes[0] + kSfBandFirst, decoded->planes[1] + kSfBandFirst,
                     decoded->planes[2] + kSfBandFirst};
  // Input and output are the same planes, so the band is changed in place and the bins outside it
  // stay untouched.
  sf_matrix_apply(group, decoded->params, group, end - kSfBandFirst, 0);
}

// The order matters: new parameters are saved first, then the saved set goes to the output. With
// no decoded frame the output repeats the last saved set.
void plc_carry_params(float* params, const plc_frame* decoded, const plc_frame* output) {
  if (!params) return;
  if (decoded && decoded->params) std::memcpy(params, decoded->params, kPlcParams * sizeof(float));
  if (output->params) std::memcpy(output->params, params, kPlcParams * sizeof(float));
}

int plc_kind_new(void** out, int (*layout)(void*, size_t*, const void*), const void* config) {
  return two_pass_create(out, layout, config);
}

void plc_kind_delete(void** instance) { two_pass_destroy(instance); }

// Builds n pairs of a scaled value and a zero and transforms them. Without values the spectrum is
// zero, yet a given seed still advances n times; without a seed the signs are kept.
void plc_synthesise(pspace_translator* translator, cdsp_scratch* scratch, const float* values, float factor,
                    uint32_t* sign_seed, float* out) {
  const uint32_t n = translator->format->n;
  cdsp_scratch_frame mark(scratch);
  float stack[2 * kMaxFrame] = {};  // every slot is written below; cleared for the compiler's sake
  float* spectrum = cdsp_scratch_floats(scratch, 2 * n, stack);
  for (uint32_t i = 0; i < n; ++i) {
    float v = values ? values[i] * factor : 0.0f;
    if (sign_seed) {
      *sign_seed = *sign_seed * 22695477u + 1u;
      // Bit 19 of the new seed picks the sign, so equal starting seeds give equal sign patterns.
      if (((*sign_seed >> 19) & 1u) == 0) v = -v;
    }
    spectrum[2 * i] = v;
    spectrum[2 * i + 1] = 0.0f;
  }
  pspace_translator_process(translator, spectrum, out);
}

int plc_create(void* memory, size_t* size_out, const plc_kind_create* create) {
  const plc_kind_ops* kind = FindKind(create->kind);
  if (!kind) return -3;
  return kind->layout(memory, size_out, create->config);
}

int plc_layout(void* memory, size_t* size_out, const plc_config* config) {
  // Pass-through is refused for kind 1 before the rate is looked at, so a configuration with both
  // problems returns -8.
  if (config->pass_through && config->kind == 1) return -8;
  if (config->rate != 8000 && config->rate != 16000 && config->rate != 32000) return -3;
  if (config->channel_mode != 0 && config->header_form == 3) return -6;
  if (config->kind > 1) return -8;
  const KindConfig kind_config = MakeKindConfig(config);
  const plc_kind_create create{config->kind, &kind_config};
  size_t kind_size = 0;
  // The size query also runs when memory is given, so a configuration the kind rejects returns -2
  // before the block is written.
  if (plc_create(nullptr, &kind_size, &create) != CDSP_OK) return -2;
  // Rounding the head up to 32 keeps the kind instance on a 32-byte boundary if the block itself
  // starts on one.
  const size_t head = AlignUp(sizeof(plc), 32);
  if (size_out) *size_out = head + kind_size;
  if (!memory) return CDSP_OK;
  // The values below are positional and must follow the member order of plc.
  auto* p = static_cast<plc*>(memory);
  *p = {config->rate / 50, config->rate, config->channel_mode, config->header_form,
        config->seed_switch ? 1u : 0u, 1, FindKind(config->kind), static_cast<uint8_t*>(memory) + head};
  plc_create(p->kind_instance, nullptr, &create);
  return CDSP_OK;
}

// A failed decode is not reported: the frame is concealed and the result is still CDSP_OK. The
// caller supplies one output for mode 0, three for modes 1 and 2, and four for modes 3 and 4.
int plc_run(plc* concealer, cdsp_scratch* scratch, const uint8_t* coded, const uint32_t* sizes,
            float* const* outputs, float gain, const uint32_t* extra) {
  const bool field = concealer->channel_mode != 0;
  const uint32_t n = concealer->frame;
  cdsp_scratch_frame mark(scratch);
  float stack[3 * kMaxFrame + kPlcParams];
  float* coefficients = cdsp_scratch_floats(scratch, 3 * n + kPlcParams, stack);
  // For mono the other planes and the parameters are null. For a field, the parameters lie
  // directly after the three planes in the same array.
  plc_frame in{{coefficients, field ? coefficients + n : nullptr, field ? coefficients + 2 * n : nullptr},
               field ? coefficients + 3 * n : nullptr};
  bool decoded = false;
  // A sound field is decoded only with header form 2; other frames of it are concealed.
  if (coded && sizes && sizes[0] > 0 && (!field || concealer->header_form == 2)) {
    const tcsd_core_config core{concealer->rate, 1, concealer->channel_mode, concealer->header_form};
    float* planes[4] = {in.planes[0], in.planes[1], in.planes[2], in.params};
    decoded = tcsd_decode_core(&core, scratch, planes, concealer->has_seed ? &concealer->seed : nullptr, sizes,
                               coded, gain) == CDSP_OK;
  }
  // Only modes with a parameter record hand it out (a fourth output).
  const bool record_out = concealer->channel_mode >= 3;
  const plc_frame out{{outputs[0], field ? outputs[1] : nullptr, field ? outputs[2] : nullptr},
                      record_out ? outputs[3] : nullptr};
  // Null in place of the decoded frame tells the kind that there is nothing to work from.
  concealer->kind->process(concealer->kind_instance, scratch, decoded ? &in : nullptr, &out, extra);
  // Mode 2 is converted in place after the kind has run, so the kind itself works on the planes
  // before this conversion.
  if (concealer->channel_mode == 2) sf_matrix_apply(out.planes, kSfDeconversion, out.planes, n, 1);
  return CDSP_OK;
}

int cdsp_plc_create(plc** out, const plc_config* config) { return two_pass_create(out, plc_layout, config); }

// A size of 0 turns the coded pointer into null, which makes plc_run conceal the frame.
int cdsp_plc_process(plc* concealer, cdsp_scratch* scratch, uint32_t coded_size, const uint8_t* coded,
                     float* const* outputs, float gain, const uint32_t* extra) {
  const uint32_t sizes[2] = {coded_size, 0};
  return plc_run(concealer, scratch, coded_size ? coded : nullptr, sizes, outputs, gain, extra);
}

// The kind is released first because its instance lies inside the block freed next. A null or
// empty handle is accepted.
void cdsp_plc_destroy(plc** handle) {
  if (!handle || !*handle) return;
  (*handle)->kind->release((*handle)->kind_instance);
  two_pass_destroy(handle);
}

void plc_reset(plc* concealer) {
  concealer->seed = 1;
  concealer->kind->reset(concealer->kind_instance);
}

// Both instances must have the same frame length, seed setting and kind; otherwise -2 is returned
// and the destination is unchanged.
int plc_copy(plc* destination, const plc* source) {
  if (destination->frame != source->frame || destination->has_seed != source->has_seed ||
      destination->kind != source->kind) {
    return -2;
  }
  destination->seed = source->seed;
  return destination->kind->copy(destination->kind_instance, source->kind_instance);
}

int plc_query(const plc* concealer) { return concealer->kind->query(concealer->kind_instance); }
