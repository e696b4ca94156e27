// Concealer kind 0, "plc_filum": frame repetition. A received frame is passed on; the first
// lost frame repeats the last one at 0.6, the second at 0.3; with a translator the third is an
// all-zero spectrum that lets the overlap decay; later losses are silent.
#include <cstring>
#include <new>

#include "voice/engine/plc_kind.h"
#include "voice/engine/result.h"
#include "voice/engine/vector_kernels.h"

namespace {

// Indexed by the loss count after it has been raised, so entry 0 serves the first loss. The gains
// apply to the stored frame, not to the previous output: the second loss gives 0.3 of the received
// values, not 0.6 times 0.3. Without a translator the limit is 2 and the last entry is not
// reached.
constexpr float kLossGain[3] = {0.6f, 0.3f, 0.0f};

// `last` keeps the received frame unscaled. `loss_index` is -1 after a received frame or a reset
// and stops at `loss_limit`, where the channel is silent. A null translator means that values are
// copied as they are.
struct FilumChannel {
  pspace_translator* translator;
  float* last;
  int32_t loss_index;
  int32_t loss_limit;
  uint32_t waiting;
};

struct Filum {
  FilumChannel channels[3];
  uint32_t count;  // 1, or 3 for the sound field
  uint32_t band_step;
  float* params;  // the parameter record (channel modes 3 and 4), else null
  uint32_t block_rate;
  uint32_t n;
};

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// With null memory this just reports the size; otherwise it builds the instance in one block: the
// header, then per channel the last frame and the translator, then the record. Offsets are rounded
// to 32 bytes from the start of the block, so the addresses have that alignment if `memory` has
// it. At 16000 a stored frame is 320 floats.
int plc_filum_layout(void* memory, size_t* size_out, const void* raw) {
  if (!raw) return -2;
  const auto* config = static_cast<const plc_filum_config*>(raw);
  const plc_field_shape shape = plc_field_shape_of(config->format, config->channel_mode);
  if (shape.channels == 0) return -4;
  if (config->domain != 3 && config->domain != 4) return -4;
  const uint32_t n = config->rate * 20 / 1000;
  size_t translator = 0;
  if (config->domain == 3) {
    translator = plc_translator_size(config->rate);
    if (translator == 0) return -1;
  }
  size_t at = AlignUp(sizeof(Filum), 32);
  size_t last_at[3] = {}, translator_at[3] = {};
  for (uint32_t c = 0; c < shape.channels; ++c) {
    last_at[c] = at;
    translator_at[c] = AlignUp(at + n * sizeof(float), 32);
    at = AlignUp(translator_at[c] + translator, 32);
  }
  const size_t params_at = at;
  if (shape.params) at += kPlcParams * sizeof(float);
  if (size_out) *size_out = at;
  if (!memory) return CDSP_OK;
  auto* bytes = static_cast<uint8_t*>(memory);
  auto* f = new (memory) Filum{};
  f->n = n;
  f->count = shape.channels;
  f->band_step = shape.band_step;
  f->params = shape.params ? reinterpret_cast<float*>(bytes + params_at) : nullptr;
  f->block_rate = config->rate / 50;
  for (uint32_t i = 0; i < shape.channels; ++i) {
    FilumChannel& c = f->channels[i];
    c.last = reinterpret_cast<float*>(bytes + last_at[i]);
    c.loss_limit = config->domain == 3 ? 3 : 2;
    if (config->domain == 3) {
      c.translator = reinterpret_cast<pspace_translator*>(bytes + translator_at[i]);
      const pspace_translator_config tc{3, n, n};
      pspace_translator_create(c.translator, nullptr, &tc);
    }
  }
  // Comes last, because reset writes through the pointers and uses the count set above.
  plc_filum_ops.reset(f);
  return CDSP_OK;
}

int plc_filum_new(void** out, const void* config) { return plc_kind_new(out, plc_filum_layout, config); }

void plc_filum_delete(void** instance) { plc_kind_delete(instance); }

void plc_filum_release(void*) {}

// The channel's N values on to the output plane: through the translator, or copied.
void PassOn(FilumChannel& c, uint32_t n, cdsp_scratch* scratch, const float* source, float* destination) {
  // A lost frame arrives with source and destination the same, so without a translator nothing is
  // left to do.
  if (c.translator) {
    plc_synthesise(c.translator, scratch, source, 1.0f, nullptr, destination);
  } else if (destination != source) {
    std::memmove(destination, source, n * sizeof(float));
  }
}

void ProcessChannel(const Filum& f, FilumChannel& c, cdsp_scratch* scratch, const float* decoded, float* out) {
  if (decoded) {
    std::memcpy(c.last, decoded, f.n * sizeof(float));
    c.loss_index = -1;
    c.waiting = 0;
    PassOn(c, f.n, scratch, c.last, out);
    return;
  }
  // Saturates at the limit, so a long loss cannot overflow the index. With a translator,
  // successive losses give 0, 1, 2 and then 3, which is silence.
  if (c.loss_index < c.loss_limit) ++c.loss_index;
  if (c.loss_index >= c.loss_limit) {
    std::memset(out, 0, f.n * sizeof(float));
    return;
  }
  vec_scale(out, c.last, kLossGain[c.loss_index], f.n);
  PassOn(c, f.n, scratch, out, out);
}

void plc_filum_process(void* instance, cdsp_scratch* scratch, const plc_frame* decoded, const plc_frame* output,
                       const uint32_t* /*extra*/) {
  auto* f = static_cast<Filum*>(instance);
  // The band step combines the three planes, so it must be done before a channel stores its own
  // plane in `last`.
  if (decoded && decoded->planes[0] && f->band_step) plc_band_step(decoded, f->block_rate);
  for (uint32_t i = f->count; i-- > 0;)
    ProcessChannel(*f, f->channels[i], scratch, decoded ? decoded->planes[i] : nullptr, output->planes[i]);
  plc_carry_params(f->params, decoded, output);
}

// The limits and pointers stay the destination's own, as they belong to its layout. A -1 from the
// translator copy comes after fields have been written, so the destination has changed by then.
int plc_filum_copy(void* instance, const void* source) {
  auto* f = static_cast<Filum*>(instance);
  const auto* s = static_cast<const Filum*>(source);
  if (f->block_rate != s->block_rate || f->count != s->count) return -1;
  if (s->n > f->n) return -2;
  f->band_step = s->band_step;
  if (f->params && s->params) std::memcpy(f->params, s->params, kPlcParams * sizeof(float));
  for (uint32_t i = 0; i < f->count; ++i) {
    FilumChannel& to = f->channels[i];
    const FilumChannel& from = s->channels[i];
    to.loss_index = from.loss_index;
    to.waiting = from.waiting;
    std::memcpy(to.last, from.last, s->n * sizeof(float));
    if (to.translator && from.translator && pspace_translator_copy_state(to.translator, from.translator) != CDSP_OK)
      return -1;
  }
  return CDSP_OK;
}

void plc_filum_reset(void* instance) {
  auto* f = static_cast<Filum*>(instance);
  for (uint32_t i = 0; i < f->count; ++i) {
    FilumChannel& c = f->channels[i];
    c.loss_index = -1;
    c.waiting = 1;
    // Zeroed so that a loss before the first received frame repeats silence.
    std::memset(c.last, 0, f->n * sizeof(float));
    if (c.translator) pspace_translator_clear(c.translator);
  }
  if (f->params) std::memset(f->params, 0, kPlcParams * sizeof(float));
}

// Returns 1 as soon as one channel has run past its losses or has had no frame since a reset.
int plc_filum_query(const void* instance) {
  const auto* f = static_cast<const Filum*>(instance);
  for (uint32_t i = 0; i < f->count; ++i) {
    const FilumChannel& c = f->channels[i];
    if (c.loss_index >= c.loss_limit || c.waiting) return 1;
  }
  return 0;
}

}  // namespace

// Filled by position, so the order must match plc_kind_ops. The release and reset entries have the
// same signature, and swapping them would still compile.
const plc_kind_ops plc_filum_ops = {0,
                                    plc_filum_new,
                                    plc_filum_layout,
                                    plc_filum_delete,
                                    plc_filum_release,
                                    plc_filum_process,
                                    plc_filum_copy,
                                    plc_filum_reset,
                                    plc_filum_query};
