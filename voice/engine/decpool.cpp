/*
 * Turns a source's frames into planes of samples and, separately, mixes frames into one output. A
 * pool is one memory block: a head followed by the parts its kind needs, which are translators,
 * concealers or a resampler. The standard codecs' library state is created on first use. Each
 * decode first updates the activity count, gain and angle from the frame, treats an unsuitable
 * frame as lost, then runs the branch for the pool's kind. Mixing keeps its state in a decpool_mix
 * and must run as begin, one add per source, then finish.
 */
#include "voice/engine/decpool.h"

// The library's header declares C functions without C linkage.
extern "C" {
#include <bcg729/decoder.h>
}
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/engine/sf_kernels.h"

namespace {

// Parts at multiples of 32 bytes: the translators and concealers want aligned work areas.
size_t Align32(size_t n) { return (n + 31) & ~size_t{31}; }

// 30 ms at 48 kHz, which is 1440 samples. The stack buffers of the decoders have this size, and
// decpool_create refuses any configuration with a longer frame.
constexpr uint32_t kLargestFrame = 48000 * 30 / 1000;
// Indexed by concealer slot, so the order must match the slots that Layout fills.
constexpr uint32_t kFieldFormats[] = {PSPACE_MONO, PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3};

// Accepts a single set bit from 16 to 1024. A value such as 48 fails because 48 & 47 is 32.
bool IsStandardKind(uint32_t kind) { return kind >= 16 && kind <= 1024 && (kind & (kind - 1)) == 0; }
bool IsG711(uint32_t kind) { return kind == 16 || kind == 32; }
bool IsG729(uint32_t kind) { return kind == 512 || kind == 1024; }

// The codec's own rate; 0 for a standard codec without a decoder here (iLBC).
uint32_t CodecRate(uint32_t kind) {
  if (IsG711(kind) || IsG729(kind)) return 8000;
  if (kind == 64) return 16000;
  return 0;
}

// Lays the pool's parts out behind its head; `base` null only measures.
int Layout(uint8_t* base, size_t* size, const decpool_config* c, decpool* pool) {
  // Runs twice with the same steps, first to measure and then to build, so both passes must
  // reserve the same parts in the same order. `pool` is touched only when `base` is set. Offsets
  // are multiples of 32, which aligns the parts only if `base` is aligned to 32 as well.
  size_t at = Align32(sizeof(decpool));
  const uint32_t frame = c->rate * c->frame_ms / 1000;
  // Advances the offset even when measuring; the null result then tells the caller to skip
  // construction.
  auto place = [&](size_t bytes) -> uint8_t* {
    uint8_t* p = base ? base + at : nullptr;
    at = Align32(at + bytes);
    return p;
  };
  switch (c->kind) {
    case PSPACE_KIND_TRANSFORM:
      for (uint32_t i = 0; i < kDecpoolPlanes; ++i) {
        const pspace_translator_config tc{3, frame, frame};
        size_t bytes = 0;
        if (pspace_translator_create(nullptr, &bytes, &tc) != 0) return -3;
        uint8_t* p = place(bytes);
        if (p) {
          pspace_translator_create(p, nullptr, &tc);
          pool->translators[i] = reinterpret_cast<pspace_translator*>(p);
        }
      }
      break;
    case PSPACE_KIND_PCM: break;
    case PSPACE_KIND_CODED: {
      auto concealer = [&](uint32_t slot, uint32_t channel_mode, uint32_t header_form) {
        const plc_config pc{c->rate, 0, channel_mode, header_form, 1, 0};
        size_t bytes = 0;
        if (plc_layout(nullptr, &bytes, &pc) != 0) return false;
        uint8_t* p = place(bytes);
        if (p) {
          if (plc_layout(p, nullptr, &pc) != 0) return false;
          pool->concealers[slot] = reinterpret_cast<plc*>(p);
        }
        return true;
      };
      // Bit 1 asks for a mono concealer in slot 0 and bit 2 for one concealer in each of slots 1
      // to 3. Bit 4 without bit 2 places a single concealer in slot 1 that serves three planes.
      // With both bits set, the three separate ones win.
      if ((c->group_flags & 1) && !concealer(0, 0, 1)) return -3;
      if (c->group_flags & 2) {
        for (uint32_t slot = 1; slot <= 3; ++slot)
          if (!concealer(slot, 0, 1)) return -3;
      } else if ((c->group_flags & 4) && !concealer(1, 2, 2)) {
        return -3;
      }
      break;
    }
    default: {
      if (!IsStandardKind(c->kind)) return -3;
      const uint32_t rate = CodecRate(c->kind);
      if (rate == 0) return -3;
      // DecodeStandard produces exactly 20 ms per call, so no other duration is accepted for these
      // codecs.
      if (c->frame_ms != 20) return -3;
      if (rate != c->rate) {
        // The input length is 20 ms at the codec's rate: 8000 / 50 = 160 samples. When the rates
        // agree no resampler is placed and its pointer stays null.
        const cdsp_resampler_config rc{c->rate, rate, rate / 50, 1};
        size_t bytes = 0;
        if (cdsp_resampler_init(nullptr, &bytes, &rc) != 0) return -3;
        uint8_t* p = place(bytes);
        if (p) {
          cdsp_resampler_init(p, nullptr, &rc);
          pool->resampler = reinterpret_cast<cdsp_resampler*>(p);
        }
      }
    }
  }
  if (size) *size = at;
  return 0;
}

// Creates the library state on the first decode. G.711 works without state and passes at once.
// After a failure the pointer stays null, so the next block tries again.
bool EnsureCodec(decpool* p) {
  if (p->codec_state || IsG711(p->config.kind)) return true;
  if (p->config.kind == 64) p->codec_state = g722_decode_init(nullptr, 64000, 0);
  else if (IsG729(p->config.kind)) p->codec_state = initBcg729DecoderChannel();
  return p->codec_state != nullptr;
}

// A standard payload (or its loss) into `out` at the codec's rate; the samples written.
uint32_t DecodeStandard(decpool* p, const uint8_t* bytes, uint32_t length, float* out) {
  // Zeroed so that a lost or short G.711 or G.722 payload leaves silence in the part it does not
  // fill.
  int16_t pcm[kLargestFrame] = {};
  const uint32_t samples = CodecRate(p->config.kind) / 50;
  // A decoder state that could not be made plays silence, not whatever the stack held.
  if (!EnsureCodec(p)) {
    std::fill(out, out + samples, 0.0f);
    return samples;
  }
  if (IsG711(p->config.kind)) {
    for (uint32_t i = 0; i < std::min(length, samples); ++i)
      pcm[i] = p->config.kind == 16 ? alaw_to_linear(bytes[i]) : ulaw_to_linear(bytes[i]);
  } else if (p->config.kind == 64) {
    if (length) {
      // G.722 at 64 kbit/s yields two samples per byte, so 160 bytes fill the 320 samples of 20
      // ms. The limit keeps a longer payload from running past the block.
      const uint32_t usable = std::min(length, samples / 2);
      g722_decode(static_cast<g722_decode_state_t*>(p->codec_state), pcm, bytes, int(usable));
    }
  } else {
    // 10 ms steps of 10 bytes; a 2-byte silence descriptor covers the steps after it, and
    // missing steps are concealed by the decoder.
    auto* g729 = static_cast<bcg729DecoderChannelContextStruct*>(p->codec_state);
    uint32_t at = 0;
    // There are two steps of 80 samples. A 12-byte payload decodes 10 bytes in the first step and
    // its descriptor in the second. A 2-byte payload uses its descriptor in both, because `at`
    // does not move past it.
    for (uint32_t step = 0; step < samples / 80; ++step) {
      int16_t* y = pcm + step * 80;
      if (at + 10 <= length) {
        bcg729Decoder(g729, bytes + at, 10, 0, 0, 0, y);
        at += 10;
      } else if (at + 2 <= length) {
        bcg729Decoder(g729, bytes + at, 2, 0, 1, 0, y);
      } else {
        bcg729Decoder(g729, nullptr, 0, 1, 0, 0, y);
      }
    }
  }
  for (uint32_t i = 0; i < samples; ++i) out[i] = float(pcm[i]) * (1.0f / 32768.0f);
  return samples;
}

// Holds full gain for a while and then follows half a cosine down to zero. At 20 ms the gain is 1
// up to count 5, 0.5 at count 17 and 0 from 29 on. At 10 ms the fall runs from count 10 to 56,
// with 0.5 at 33. Other durations never fade.
float FadeGain(uint32_t frame_ms, uint32_t count) {
  if (frame_ms == 20) {
    const uint32_t k = std::min(count, 29u);
    return k <= 5 ? 1.0f : float(0.5 + 0.5 * std::cos(M_PI * double(k - 5) / 24.0));
  }
  if (frame_ms == 10) {
    const uint32_t k = std::min(count, 56u);
    return k <= 10 ? 1.0f : float(0.5 + 0.5 * std::cos(M_PI * double(k - 10) / 46.0));
  }
  return 1.0f;
}

}  // namespace

// With a null pool it only checks the configuration and reports the size. Otherwise it builds in
// place, so the memory must be aligned to 32 bytes and have the reported size. If building fails,
// the parts made so far are released, but the memory stays with the caller.
int decpool_create(decpool* pool, size_t* size, const decpool_config* config) {
  if (config->rate == 0 || config->frame_ms == 0 || config->rate * config->frame_ms / 1000 > kLargestFrame) return -3;
  size_t bytes = 0;
  if (const int result = Layout(nullptr, &bytes, config, nullptr)) return result;
  if (size) *size = bytes;
  if (!pool) return 0;
  // The empty braces null the part pointers, which lets decpool_free run on a pool that was only
  // partly laid out.
  auto* p = new (pool) decpool{};
  p->config = *config;
  p->frame = config->rate * config->frame_ms / 1000;
  p->gain = 1.0f;
  if (const int result = Layout(reinterpret_cast<uint8_t*>(pool), nullptr, config, p)) {
    decpool_free(p);
    return result;
  }
  return 0;
}

int decpool_new(decpool** out, const decpool_config* config) {
  *out = nullptr;
  size_t size = 0;
  if (const int result = decpool_create(nullptr, &size, config)) return result;
  // Aligned to 32 because Layout's offsets count from the start of this block.
  void* memory = std::aligned_alloc(32, (size + 31) & ~size_t{31});
  if (!memory) return -1;
  if (const int result = decpool_create(static_cast<decpool*>(memory), nullptr, config)) {
    std::free(memory);
    return result;
  }
  *out = static_cast<decpool*>(memory);
  return 0;
}

// Releases what the pool holds but not the pool's own memory; decpool_delete does both. Pointers
// are nulled on the way, so a second call finds nothing to release.
void decpool_free(decpool* p) {
  if (!p) return;
  for (plc*& c : p->concealers) {
    if (c) c->kind->release(c->kind_instance);
    c = nullptr;
  }
  if (p->codec_state) {
    // G.711 never gets a state, so a state here belongs to either G.722 or G.729.
    if (p->config.kind == 64) g722_decode_free(static_cast<g722_decode_state_t*>(p->codec_state));
    else closeBcg729DecoderChannel(static_cast<bcg729DecoderChannelContextStruct*>(p->codec_state));
    p->codec_state = nullptr;
  }
}

void decpool_delete(decpool** pool) {
  if (!pool || !*pool) return;
  decpool_free(*pool);
  std::free(*pool);
  *pool = nullptr;
}

// Without a frame nothing is updated, so a loss keeps the count, gain and angle of the last frame.
// The return value is the fade that the frame itself asks for, or 1.
float decpool_frame_info(decpool* p, pspace* frame) {
  if (!frame) return 1.0f;
  // Counts the frames since activity was last 2 and stops at 32767. The count drives the fade and
  // is also handed to the concealers.
  p->activity_count = frame->activity == 2 ? 0 : std::min(p->activity_count + 1, 32767u);
  frame->activity_count = p->activity_count;
  p->angle_q15 = pspace_has_tag(frame, PSPACE_TAG_G) ? frame->tag_g : 0;
  p->gain = pspace_port_gain(frame);
  // A frame of another duration is concealed as a loss by the decode step; no fade here.
  if (frame->frame_ms != p->config.frame_ms || !frame->fade_request) return 1.0f;
  return FadeGain(frame->frame_ms, p->activity_count);
}

// A missing concealer reports 0, so callers must not read that as a plane still playing.
int decpool_plane_idle(const plc* concealer) { return concealer && plc_query(concealer) ? 1 : 0; }

// A transform pool has already multiplied its spectrum by the gain while decoding, so it reports 1
// and the gain is not applied twice.
float decpool_gain(const decpool* p) { return p->config.kind == PSPACE_KIND_TRANSFORM ? 1.0f : p->gain; }

// A coded pool is finished once all its concealers are idle. For the other kinds `idle` counts
// what the last decode produced, so 0 means that nothing came out.
int decpool_finished(const decpool* p) {
  if (p->config.kind == PSPACE_KIND_CODED) {
    for (const plc* c : p->concealers)
      if (c && !decpool_plane_idle(c)) return 0;
    return 1;
  }
  return p->idle == 0 ? 1 : 0;
}

int decpool_decode(cdsp_scratch* scratch, decpool* p, pspace* frame, float* const* planes, float* angle,
                   float* gain) {
  const uint32_t kind = p->config.kind;
  if (kind != PSPACE_KIND_TRANSFORM && kind != PSPACE_KIND_PCM && kind != PSPACE_KIND_CODED && CodecRate(kind) == 0)
    return -2;
  // Runs before the frame is checked, so a frame dropped just below still updates the count, gain
  // and angle.
  const float fade = decpool_frame_info(p, frame);
  // A frame of another duration, or of another kind that carries data, is handled as a loss. A
  // frame of another kind without any formats stays, since it has nothing to misread.
  if (frame && (frame->frame_ms != p->config.frame_ms || (frame->kind != kind && frame->formats))) frame = nullptr;
  p->groups = frame ? pspace_groups(frame) : 0;
  if (angle) *angle = float(p->angle_q15) * (1.0f / 32768.0f);
  if (gain) *gain = decpool_gain(p);
  const uint32_t n = p->frame;
  if (kind == PSPACE_KIND_TRANSFORM || kind == PSPACE_KIND_PCM)
    for (uint32_t i = 0; i < kDecpoolPlanes; ++i)
      if (planes[i]) std::memset(planes[i], 0, n * sizeof(float));
  p->idle = 0;
  if (kind == PSPACE_KIND_TRANSFORM) {
    // Holds two floats per bin. The plane's values go to the even places and the odd ones stay 0.
    float spectrum[2 * kLargestFrame];
    // Two formats share each of slots 1-3 (a sound-field plane and a transform-group plane);
    // a slot's translator runs once per block, on whichever of its formats the frame holds.
    for (int slot = 0; slot < int(kDecpoolPlanes); ++slot) {
      if (!p->translators[slot] || !planes[slot]) continue;
      uint32_t bytes = 0;
      const float* values = nullptr;
      for (uint32_t format = 1; frame && !values && format <= PSPACE_GROUP_PARAMS; format <<= 1)
        if (pspace_format_index(format) == slot && (frame->formats & format))
          values = static_cast<const float*>(pspace_get_buffer(frame, format, &bytes));
      const bool bound = values != nullptr;
      // After its last data a slot runs two more blocks on an empty spectrum, so the translator's
      // tail can play out. had_data goes 2, 1, 0, and at 0 the slot is skipped and its plane keeps
      // the zeros set above.
      if (!bound && p->had_data[slot] == 0) continue;
      std::memset(spectrum, 0, 2 * n * sizeof(float));
      if (bound) {
        // A short buffer fills only the first bins; the rest stay 0 from the clearing above.
        const uint32_t count = std::min<uint32_t>(n, bytes / sizeof(float));
        for (uint32_t i = 0; i < count; ++i) spectrum[2 * i] = values[i] * p->gain;
        p->had_data[slot] = 2;
      } else {
        --p->had_data[slot];
      }
      pspace_translator_process(p->translators[slot], spectrum, planes[slot]);
      ++p->idle;
    }
    return 0;
  }
  if (kind == PSPACE_KIND_PCM) {
    for (uint32_t format = 1; frame && format <= PSPACE_GROUP_PARAMS; format <<= 1) {
      const int slot = pspace_format_index(format);
      uint32_t bytes = 0;
      const void* values = pspace_get_buffer(frame, format, &bytes);
      // A format counts only if it maps to a slot, the caller wants that plane, a buffer exists
      // and the frame's format bit is set. Otherwise the plane keeps its zeros.
      if (slot < 0 || !planes[slot] || !values || !(frame->formats & format)) continue;
      // Copied without the gain, which the caller receives through `gain` and has to apply.
      std::memcpy(planes[slot], values, std::min<size_t>(bytes, n * sizeof(float)));
      ++p->idle;
    }
    return 0;
  }
  if (kind == PSPACE_KIND_CODED) {
    // A plane no concealer of this pool writes (the mono plane of a transform-only pool) reads
    // as silence, not as whatever the caller's buffer held.
    for (uint32_t i = 0; i < kDecpoolPlanes; ++i)
      if (planes[i]) std::memset(planes[i], 0, n * sizeof(float));
    uint32_t idle_before = 0, idle_after = 0;
    // Names the layout in which a single concealer in slot 1 writes all three planes. The loop
    // then handles only slot 0, and the block after it runs that concealer.
    const bool transform_only = !(p->config.group_flags & 2) && (p->config.group_flags & 4);
    for (uint32_t i = 0; i < 4; ++i) {
      plc* c = p->concealers[i];
      if (!c || !planes[i] || (i > 0 && transform_only)) continue;
      uint32_t bytes = 0;
      // Without a frame the concealer gets a null pointer and zero sizes, and still runs so that
      // it can fill the gap.
      const auto* coded = frame ? static_cast<const uint8_t*>(pspace_get_buffer(frame, kFieldFormats[i], &bytes)) : nullptr;
      const uint32_t sizes[2] = {coded ? bytes : 0, coded ? frame->slots[i].extra : 0};
      idle_before += decpool_plane_idle(c);
      float* const outputs[1] = {planes[i]};
      plc_run(c, scratch, coded, sizes, outputs, 1.0f, &p->activity_count);
      idle_after += decpool_plane_idle(c);
    }
    if (transform_only && p->concealers[1] && planes[1]) {
      const pspace_slot* s = frame ? &frame->slots[1] : nullptr;
      // Either format places the coded data in slot 1, so both are read from there. If neither is
      // present, the block is concealed as a loss.
      const bool bound = frame && (frame->formats & (PSPACE_GROUP_1 | PSPACE_CODED_FRAME));
      const uint32_t sizes[2] = {bound ? s->size : 0, bound ? s->extra : 0};
      float* const outputs[3] = {planes[1], planes[2], planes[3]};
      plc_run(p->concealers[1], scratch, bound ? static_cast<const uint8_t*>(s->data) : nullptr, sizes, outputs, fade,
              &p->activity_count);
      idle_before += 3;
    }
    // The idle count is sampled before and after the run, and the larger sum is kept.
    p->idle = std::max(idle_before, idle_after);
    return 0;
  }
  // Standard codecs: format 1 holds the codec's payload.
  uint32_t bytes = 0;
  const auto* payload = frame ? static_cast<const uint8_t*>(pspace_get_buffer(frame, PSPACE_MONO, &bytes)) : nullptr;
  float decoded[kLargestFrame];
  // A missing payload is passed as length 0, which makes G.729 conceal and leaves the other codecs
  // silent.
  const uint32_t samples = DecodeStandard(p, payload, payload ? bytes : 0, decoded);
  if (p->resampler) cdsp_resampler_run(p->resampler, scratch, decoded, decoded);
  // The copy is bounded by the pool's frame and by what was really produced, which is the
  // resampler's output length if there is one.
  if (planes[0]) std::memcpy(planes[0], decoded, std::min(n, p->resampler ? p->resampler->out_frames : samples) * sizeof(float));
  // Reports the presence of a frame, so decpool_finished answers 1 after a lost block.
  p->idle = frame ? 1 : 0;
  return 0;
}

// Mixing.

namespace {

// Converts the level to linear power, so that levels can be added: -20 dB gives 0.01. A frame
// without a level tag or without activity counts as 0.
double SourcePower(const pspace* f) {
  if (!pspace_has_tag(f, PSPACE_TAG_LEVEL) || f->activity == 0) return 0.0;
  return std::pow(10.0, level_q15_to_db(f->level_q15) / 10.0);
}

// Does nothing unless both frames have the buffer and the format bit, and adds no more samples
// than the shortest of the frame length and the two buffers.
void AddPlane(pspace* out, const pspace* src, uint32_t format, float g, uint32_t n) {
  uint32_t out_bytes = 0, src_bytes = 0;
  auto* y = static_cast<float*>(pspace_get_buffer(out, format, &out_bytes));
  const auto* x = static_cast<const float*>(pspace_get_buffer(src, format, &src_bytes));
  if (!y || !x || !(out->formats & format) || !(src->formats & format)) return;
  const uint32_t count = std::min({n, out_bytes / uint32_t(sizeof(float)), src_bytes / uint32_t(sizeof(float))});
  for (uint32_t i = 0; i < count; ++i) y[i] += g * x[i];
}

constexpr uint32_t kTransformPlanes[] = {PSPACE_GROUP_1, PSPACE_GROUP_2, PSPACE_GROUP_3};

// The transform mixer: both frames hold three transform planes whose band group lies in the
// frame of their own band matrix (format 128). The louder contribution keeps its matrix; the
// quieter one is turned into it (Mₗ · Mqᵀ on the band group) before the planes are added.
void MixTransform(decpool_mix* mix, pspace* out, const pspace* src, float g, double p, uint32_t n) {
  auto* out_record = static_cast<float*>(pspace_get_buffer(out, PSPACE_GROUP_PARAMS, nullptr));
  const auto* src_record = static_cast<const float*>(pspace_get_buffer(src, PSPACE_GROUP_PARAMS, nullptr));
  float* y[3];
  const float* x[3];
  uint32_t count = n;
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t out_bytes = 0, src_bytes = 0;
    y[i] = static_cast<float*>(pspace_get_buffer(out, kTransformPlanes[i], &out_bytes));
    x[i] = static_cast<const float*>(pspace_get_buffer(src, kTransformPlanes[i], &src_bytes));
    if (!y[i] || !x[i]) return;
    // All planes and both matrices are checked before anything is written, so an incomplete source
    // leaves the mix untouched.
    count = std::min({count, out_bytes / uint32_t(sizeof(float)), src_bytes / uint32_t(sizeof(float))});
  }
  if (!out_record || !src_record) return;
  const double mixed = std::pow(10.0, mix->transform_level_db / 10.0);
  // The gain acts on amplitude, so power takes its square: p = 0.01 with g = 0.5 gives 0.0025. A
  // fresh mix stands at -100 dB, or 1e-10, so even a quiet active source normally takes over the
  // matrix.
  const double source = p * double(g) * g;
  const bool source_louder = source > mixed;
  // turn = louder · quieterᵀ
  const float* louder = source_louder ? src_record : out_record;
  const float* quieter = source_louder ? out_record : src_record;
  float turn[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // Each element is the dot product of a row of the louder matrix with a row of the quieter
      // one. If the quieter matrix is the identity, the turn equals the louder matrix.
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += louder[3 * r + k] * quieter[3 * c + k];
      turn[3 * r + c] = sum;
    }
  // Both ends are limited to the shared length, so a short plane makes the band empty instead of
  // reaching past its end.
  const uint32_t first = std::min(count, kSfBandFirst), end = std::min(count, kSfBandEnd);
  if (source_louder) {
    // The mix so far moves into the source's frame, then the source adds as it is.
    float* group[3] = {y[0] + first, y[1] + first, y[2] + first};
    // Must come before the addition; otherwise the source, already in its own frame, would be
    // turned as well.
    if (end > first) sf_matrix_apply(group, turn, group, end - first, 1);
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t k = 0; k < count; ++k) y[i][k] += g * x[i][k];
    // From here on the mix is described by the source's matrix, and later sources are compared
    // with this source's power. The floor of 1e-10 keeps the logarithm at -100 dB or above.
    std::memcpy(out_record, src_record, 9 * sizeof(float));
    mix->transform_level_db = float(10.0 * std::log10(std::max(source, 1e-10)));
    return;
  }
  for (uint32_t k = 0; k < count; ++k) {
    const float v[3] = {x[0][k], x[1][k], x[2][k]};
    const bool turned = k >= first && k < end;
    for (int r = 0; r < 3; ++r) {
      // Only bins inside the band are turned; outside it the matrices do not apply and the values
      // add as they are.
      const float value = turned ? turn[3 * r] * v[0] + turn[3 * r + 1] * v[1] + turn[3 * r + 2] * v[2] : v[r];
      y[r][k] += g * value;
    }
  }
}

}  // namespace

// Clears the wanted planes and resets the output's tags before any source is added. Planes without
// a buffer are skipped, so the output holds only what it has room for.
void decpool_mix_begin(decpool_mix* mix, pspace* output, uint32_t group_flags) {
  *mix = {};
  mix->output = output;
  mix->transform_level_db = -100.0f;
  // Real powers are never negative, so -1 lets the first source win even at power 0. For
  // holder_power, -1 also means that no source has supplied an extension yet.
  mix->loudest_power = -1.0f;
  mix->holder_power = -1.0f;
  const uint32_t n = output->sample_rate * output->frame_ms / 1000;
  uint32_t wanted = 0;
  if (group_flags & 1) wanted |= PSPACE_MONO;
  if (group_flags & 2) wanted |= PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3;
  if (group_flags & 4) wanted |= PSPACE_GROUP_1 | PSPACE_GROUP_2 | PSPACE_GROUP_3 | PSPACE_GROUP_PARAMS;
  for (uint32_t format = 1; format <= PSPACE_GROUP_PARAMS; format <<= 1) {
    const int slot = pspace_format_index(format);
    pspace_slot& s = output->slots[slot];
    if (!(wanted & format) || !s.data) continue;
    // An output that owns its memory is cleared to full capacity; for borrowed buffers only one
    // frame is cleared.
    const uint32_t bytes = output->owns_memory ? s.capacity : n * uint32_t(sizeof(float));
    std::memset(s.data, 0, bytes);
    s.size = bytes;
    output->formats |= format;
  }
  output->kind = PSPACE_KIND_TRANSFORM;
  output->activity = 0;
  pspace_set_level(output, 0);
  pspace_set_tag_f(output, 0);
  // The largest value, so the minimum taken in decpool_mix_add starts with the first source's
  // word.
  output->mode_word = uint32_t(-1);
  pspace_remove_ext(output);
  if (pspace_is_transform(output)) {
    auto* params = static_cast<float*>(pspace_get_buffer(output, PSPACE_GROUP_PARAMS, nullptr));
    if (params)
      for (uint32_t i = 0; i < 9; ++i) params[i] = i % 4 == 0 ? 1.0f : 0.0f;
  }
}

// Needs decpool_mix_begin to have run on this mix. Transform planes are mixed only if both frames
// hold them, otherwise sound-field planes if both hold those. The mono plane is tried in either
// case.
void decpool_mix_add(decpool_mix* mix, const pspace* src) {
  pspace* out = mix->output;
  const float g = pspace_port_gain(src);
  const double p = SourcePower(src);
  // The strict comparison keeps the earlier source on a tie. A louder source without info clears
  // the flag, so the info reported is that of the loudest source or none.
  if (p > mix->loudest_power) {
    mix->loudest_power = float(p);
    mix->has_loudest_info = src->info_valid ? 1 : 0;
    if (src->info_valid) {
      mix->loudest_info[0] = src->info_a;
      mix->loudest_info[1] = src->info_b;
      mix->loudest_info[2] = src->info_c;
    }
  }
  const uint32_t n = out->sample_rate * out->frame_ms / 1000;
  if (pspace_is_transform(out) && pspace_is_transform(src) && (src->formats & PSPACE_GROUP_PARAMS))
    MixTransform(mix, out, src, g, p, n);
  else if (pspace_has_soundfield(out) && pspace_has_soundfield(src))
    for (uint32_t format : {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3}) AddPlane(out, src, format, g, n);
  AddPlane(out, src, PSPACE_MONO, g, n);
  const double before = SourcePower(out);
  // Powers add, not decibels: two sources at -20 dB give 0.02, about -17 dB. The clamp keeps the
  // sum between -100 and 0 dB.
  pspace_set_level(out, std::min(level_power_to_q15(std::clamp(before + p, 1e-10, 1.0)), 32767));
  out->activity = std::max(out->activity, src->activity);
  pspace_set_tag_f(out, std::min(std::max(out->tag_f_q15, src->tag_f_q15), 32767));
  if (pspace_has_tag(src, PSPACE_TAG_EXT)) {
    ++mix->sources_with_ext;
    const bool chosen = mix->holder_power < 0.0f;
    // The highest extension type wins, and among equal types the more powerful source. The first
    // source with an extension is taken without comparison.
    if (chosen || src->ext_type > mix->ext_type || (src->ext_type == mix->ext_type && p > mix->holder_power)) {
      mix->ext_type = src->ext_type;
      mix->ext_data = src->ext_data;
      mix->ext_length = src->ext_length;
      mix->holder_power = float(p);
      if (src->info_valid) {
        mix->holder_info[0] = src->info_a;
        mix->holder_info[1] = src->info_b;
        mix->holder_info[2] = src->info_c;
        mix->has_holder_info = 1;
      }
    }
  }
  // The lowest mode word among the sources is kept.
  out->mode_word = std::min(out->mode_word, src->mode_word);
  out->frame_flag = 1;
  ++mix->sources;
}

// Writes the gathered extension and info into the output; call it once, after the last source.
pspace* decpool_mix_finish(decpool_mix* mix) {
  pspace* out = mix->output;
  // An extension longer than 63 is left out, as is the case where no source had one. The low bit
  // of the type is set in whatever is written.
  if (mix->holder_power >= 0.0f && mix->ext_length <= 63)
    pspace_set_ext(out, uint8_t(mix->ext_type | 1), mix->ext_data, mix->ext_length);
  const uint32_t* info = nullptr;
  // The extension holder's info is used only if each source carried an extension; otherwise the
  // loudest source's info applies. A mix without sources has neither, so info_valid becomes 0.
  if (mix->sources && mix->sources_with_ext == mix->sources && mix->has_holder_info) info = mix->holder_info;
  else if (mix->has_loudest_info) info = mix->loudest_info;
  out->info_valid = info ? 1 : 0;
  if (info) {
    out->info_a = info[0];
    out->info_b = info[1];
    out->info_c = info[2];
  }
  return out;
}
