/*
 * Keeps the history that lets kernels working on single frames serve a continuous stream. Creation
 * lays out the handle, two rings and two scratch areas in one memory block and clears the rings. A
 * forward call gives the kernel the stored past blocks with the new one, then stores the new one;
 * an inverse call has the kernel emit one block and leave the rest of the frame in the output
 * ring. The directions have separate rings but share the scratch, so calls on one handle must not
 * overlap in time.
 */
#include "voice/engine/translator.h"

#include <cstring>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"

namespace {

constexpr int kNoRow = -2;
constexpr int kBadLength = -3;
constexpr int kDiffers = -4;

// Rounds up by integer division, so `a` need not be a power of two: 100 with a = 32 gives 131 / 32
// = 4, then 128.
size_t AlignUp(size_t v, size_t a) {
  return (v + a - 1) / a * a;
}

uint32_t FftSize(const pspace_format* f) {
  return f->kind == 3 ? f->n / 2 : f->n;
}

void ClearRing(pspace_translator_ring* ring) {
  std::memset(ring->base, 0, ring->length * sizeof(float));
  ring->position = ring->base;
}

// The position is carried over as an offset, since each ring has its own memory. Both rings must
// have the same length.
void CopyRing(pspace_translator_ring* to, const pspace_translator_ring* from) {
  std::memcpy(to->base, from->base, from->length * sizeof(float));
  to->position = to->base + (from->position - from->base);
}

// Block m (0-based) from the ring's position on, wrapping: the ring holds whole blocks and
// every row has hop = N.
float* RingBlock(const pspace_translator_ring& ring, uint32_t n, uint32_t m) {
  // With n = 320 and length 1600 there are 5 blocks; a position of base + 960 is block 3, so m = 4
  // gives 7 % 5 = 2, base + 640.
  const uint32_t blocks = ring.length / n;
  const uint32_t at = static_cast<uint32_t>(ring.position - ring.base) / n;
  return ring.base + size_t{(at + m) % blocks} * n;
}

void RingAdvance(pspace_translator_ring* ring, uint32_t count) {
  ring->position += count;
  // One subtraction is enough because count never exceeds the length; landing exactly on the end
  // wraps to the base.
  if (ring->position >= ring->base + ring->length) ring->position -= ring->length;
}

}  // namespace

const pspace_format* pspace_translator_format(const pspace_translator_config* config) {
  return pspace_format_find(config->kind, config->n, config->hop);
}

// Without memory only the size is reported; with memory the same offsets are used to build the
// handle, so both passes need the same config.
int pspace_translator_create(void* memory, size_t* size_out, const pspace_translator_config* config) {
  const pspace_format* format = pspace_translator_format(config);
  if (!format) return kNoRow;
  if (config->n > 4096 || config->n < 32) return kBadLength;
  const uint32_t m = FftSize(format);
  const cdsp_fft_plan_settings plan_settings{m};
  if (cdsp_fft_plan_layout(nullptr, nullptr, &plan_settings) != CDSP_OK) return -5;

  // Every row has hop = N, so this is one block for F = 2 and five for F = 6: 1600 floats at N =
  // 320.
  const uint32_t ring = format->window_blocks * format->n - format->hop;
  size_t at = AlignUp(sizeof(pspace_translator), 32);
  const size_t work_at = at;
  at += AlignUp(size_t{4} * m * sizeof(float), 32);
  const size_t input_at = at;
  at += AlignUp(ring * sizeof(float), 16);
  const size_t output_at = at;
  at += AlignUp(ring * sizeof(float), 16);
  const size_t block_at = at;
  at += AlignUp(size_t{format->window_blocks} * format->n * sizeof(float), 16);
  // 32 bytes of slack so that the work area can be aligned inside a 16-byte aligned block.
  if (size_out) *size_out = at + 32;
  if (!memory) return CDSP_OK;

  auto* t = static_cast<pspace_translator*>(memory);
  std::memset(t, 0, sizeof(*t));
  // The handle stays at `memory` while the buffers count from the aligned base, which is never
  // lower, so they cannot overlap the handle.
  auto* base = reinterpret_cast<uint8_t*>(AlignUp(reinterpret_cast<uintptr_t>(memory), 32));
  t->format = format;
  t->ring_length = ring;
  t->work = reinterpret_cast<float*>(base + work_at);
  // The positions stay null until the clear at the end sets them to the bases.
  t->input = {reinterpret_cast<float*>(base + input_at), nullptr, ring};
  t->output = {reinterpret_cast<float*>(base + output_at), nullptr, ring};
  t->block = reinterpret_cast<float*>(base + block_at);
  cdsp_fft_plan_layout(&t->fft, nullptr, &plan_settings);
  std::memset(t->work, 0, size_t{4} * m * sizeof(float));
  std::memset(t->block, 0, size_t{format->window_blocks} * format->n * sizeof(float));
  pspace_translator_clear(t);
  return CDSP_OK;
}

int pspace_translator_new(pspace_translator** out, const pspace_translator_config* config) {
  return two_pass_create(out, pspace_translator_create, config);
}

void pspace_translator_free(pspace_translator** handle) {
  two_pass_destroy(handle);
}

void pspace_translator_analyse(pspace_translator* t, const float* samples, float* spectrum) {
  const pspace_format* f = t->format;
  if (f->kind == 2) {
    // The previous five blocks, oldest at the position, then the new one, which replaces it.
    const float* x[6];
    for (uint32_t m = 0; m < 5; ++m) x[m] = RingBlock(t->input, f->n, m);
    x[5] = samples;
    tk_forward_kind2(f, t->fft.pair->scaled, x, t->block, t->work);
    // Must follow the kernel call: x[0] points at this very block. After the advance the position
    // is again at the oldest block.
    std::memcpy(t->input.position, samples, f->n * sizeof(float));
    RingAdvance(&t->input, f->hop);
    std::memcpy(spectrum, t->block, size_t{2} * f->n * sizeof(float));
    return;
  }
  // F = 2 and hop = N: the ring holds exactly the previous block.
  if (f->kind == 1) {
    tk_forward_kind1(f, t->fft.pair->scaled, t->input.base, samples, t->block, t->work);
  } else {
    tk_forward_kind3(f, t->fft.pair->scaled, t->input.base, samples, t->block, t->work);
  }
  std::memcpy(t->input.base, samples, f->n * sizeof(float));
  std::memcpy(spectrum, t->block, size_t{2} * f->n * sizeof(float));
}

void pspace_translator_process(pspace_translator* t, const float* spectrum, float* samples) {
  const pspace_format* f = t->format;
  // The kernel gets a private copy, so the caller's spectrum is left as it was.
  std::memcpy(t->block, spectrum, size_t{2} * f->n * sizeof(float));
  if (f->kind == 2) {
    // The accumulator of this output first, then those of the next four.
    float* overlap[5];
    for (uint32_t m = 0; m < 5; ++m) overlap[m] = RingBlock(t->output, f->n, m);
    tk_inverse_kind2(f, t->fft.pair->unscaled, t->block, overlap, samples, t->work);
    // The accumulator just emitted now holds the frame's sixth block; advancing makes it the last
    // of the five, due five calls from now.
    RingAdvance(&t->output, f->hop);
    return;
  }
  if (f->kind == 1) {
    tk_inverse_kind1(f, t->fft.pair->unscaled, t->block, t->output.base, samples, t->work);
  } else {
    tk_inverse_kind3(f, t->fft.pair->unscaled, t->block, t->output.base, samples, t->work);
  }
}

void pspace_translator_clear(pspace_translator* t) {
  ClearRing(&t->input);
  ClearRing(&t->output);
}

int pspace_translator_copy_state(pspace_translator* t, const pspace_translator* source) {
  // Comparing pointers suffices because formats are rows of one shared table. Scratch is not
  // copied, as each call refills it before reading it.
  if (t->format != source->format) return kDiffers;
  CopyRing(&t->input, &source->input);
  CopyRing(&t->output, &source->output);
  return CDSP_OK;
}
