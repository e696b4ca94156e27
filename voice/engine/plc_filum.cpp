// Concealer kind 0, "plc_filum": frame repetition. A received frame is passed on; the first
// lost frame repeats the last one at 0.6, the second at 0.3; with a translator the third is an
// all-zero spectrum that lets the overlap decay; later losses are silent.
#include <cstring>
#include <new>

#include "voice/engine/plc_kind.h"
#include "voice/engine/result.h"
#include "voice/engine/vector_kernels.h"

namespace {

constexpr float kLossGain[3] = {0.6f, 0.3f, 0.0f};

struct FilumChannel {
  pspace_translator* translator;
  float* last;
  int32_t loss_index;
  int32_t loss_limit;
  uint32_t waiting;
};

struct Filum {
  FilumChannel channel;  // one channel: the sound-field formats are not built
  uint32_t block_rate;
  uint32_t n;
};

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

int plc_filum_layout(void* memory, size_t* size_out, const void* raw) {
  if (!raw) return -2;
  const auto* config = static_cast<const plc_filum_config*>(raw);
  if (config->format != 0 || config->channel_mode != 0) return -4;
  if (config->domain != 3 && config->domain != 4) return -4;
  const uint32_t n = config->rate * 20 / 1000;
  size_t translator = 0;
  if (config->domain == 3) {
    translator = plc_translator_size(config->rate);
    if (translator == 0) return -1;
  }
  const size_t head = AlignUp(sizeof(Filum), 32);
  const size_t last_at = head;
  const size_t translator_at = AlignUp(last_at + n * sizeof(float), 32);
  if (size_out) *size_out = translator_at + translator;
  if (!memory) return CDSP_OK;
  auto* bytes = static_cast<uint8_t*>(memory);
  auto* f = new (memory) Filum{};
  f->n = n;
  f->block_rate = config->rate / 50;
  f->channel.last = reinterpret_cast<float*>(bytes + last_at);
  f->channel.loss_limit = config->domain == 3 ? 3 : 2;
  if (config->domain == 3) {
    f->channel.translator = reinterpret_cast<pspace_translator*>(bytes + translator_at);
    const pspace_translator_config tc{3, n, n};
    pspace_translator_create(f->channel.translator, nullptr, &tc);
  }
  plc_filum_ops.reset(f);
  return CDSP_OK;
}

int plc_filum_new(void** out, const void* config) { return plc_kind_new(out, plc_filum_layout, config); }

void plc_filum_delete(void** instance) { plc_kind_delete(instance); }

void plc_filum_release(void*) {}

// The channel's N values on to the output plane: through the translator, or copied.
void PassOn(FilumChannel& c, uint32_t n, cdsp_scratch* scratch, const float* source, float* destination) {
  if (c.translator) {
    plc_synthesise(c.translator, scratch, source, 1.0f, nullptr, destination);
  } else if (destination != source) {
    std::memmove(destination, source, n * sizeof(float));
  }
}

void plc_filum_process(void* instance, cdsp_scratch* scratch, const plc_frame* decoded, const plc_frame* output,
             const uint32_t* /*extra*/) {
  auto* f = static_cast<Filum*>(instance);
  FilumChannel& c = f->channel;
  float* out = output->planes[0];
  if (decoded && decoded->planes[0]) {
    std::memcpy(c.last, decoded->planes[0], f->n * sizeof(float));
    c.loss_index = -1;
    c.waiting = 0;
    PassOn(c, f->n, scratch, c.last, out);
    return;
  }
  if (c.loss_index < c.loss_limit) ++c.loss_index;
  if (c.loss_index >= c.loss_limit) {
    std::memset(out, 0, f->n * sizeof(float));
    return;
  }
  vec_scale(out, c.last, kLossGain[c.loss_index], f->n);
  PassOn(c, f->n, scratch, out, out);
}

int plc_filum_copy(void* instance, const void* source) {
  auto* f = static_cast<Filum*>(instance);
  const auto* s = static_cast<const Filum*>(source);
  if (f->block_rate != s->block_rate) return -1;
  if (s->n > f->n) return -2;
  f->channel.loss_index = s->channel.loss_index;
  f->channel.waiting = s->channel.waiting;
  std::memcpy(f->channel.last, s->channel.last, s->n * sizeof(float));
  if (f->channel.translator && s->channel.translator &&
      pspace_translator_copy_state(f->channel.translator, s->channel.translator) != CDSP_OK) {
    return -1;
  }
  return CDSP_OK;
}

void plc_filum_reset(void* instance) {
  auto* f = static_cast<Filum*>(instance);
  f->channel.loss_index = -1;
  f->channel.waiting = 1;
  std::memset(f->channel.last, 0, f->n * sizeof(float));
  if (f->channel.translator) pspace_translator_clear(f->channel.translator);
}

int plc_filum_query(const void* instance) {
  const auto* f = static_cast<const Filum*>(instance);
  return f->channel.loss_index >= f->channel.loss_limit || f->channel.waiting ? 1 : 0;
}

}  // namespace

const plc_kind_ops plc_filum_ops = {0,
                                    plc_filum_new,
                                    plc_filum_layout,
                                    plc_filum_delete,
                                    plc_filum_release,
                                    plc_filum_process,
                                    plc_filum_copy,
                                    plc_filum_reset,
                                    plc_filum_query};
