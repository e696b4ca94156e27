/*
 * Converts sound records between coded, transform and PCM kinds, one frame per call. Processing
 * first brings the codec's work record up to date, from the input or by fading the last frame when
 * there is none, and then decodes, encodes, synthesises or copies it to the output. The flag bits
 * 1, 2 and 4 select the mono, field and group planes throughout. Setup places the work record,
 * translators, encoder and plane buffers in a single block, and the translators, encoder and
 * random seed carry state from frame to frame. A separate function rotates a record's field planes
 * in place.
 */
#include "voice/engine/ovc3_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "voice/engine/sf_kernels.h"
#include "voice/engine/tcsd.h"

namespace {

// The mask works because 32 is a power of two; 33 becomes 64 and 64 stays 64.
size_t Align32(size_t n) { return (n + 31) & ~size_t{31}; }

// The source kind wins if it is transform or coded or equals the target; otherwise a transform or
// coded target decides. PCM to coded therefore works in coded, and transform to PCM in transform.
uint32_t WorkKind(const ovc3_codec_config& c) {
  if (c.from_kind == c.to_kind || c.from_kind == PSPACE_KIND_TRANSFORM || c.from_kind == PSPACE_KIND_CODED)
    return c.from_kind;
  if (c.to_kind == PSPACE_KIND_TRANSFORM || c.to_kind == PSPACE_KIND_CODED) return c.to_kind;
  return PSPACE_KIND_TRANSFORM;
}

// True when exactly one side is PCM; PCM to PCM is a plain copy and needs none.
bool NeedsTranslators(const ovc3_codec_config& c) {
  return (c.from_kind == PSPACE_KIND_PCM) != (c.to_kind == PSPACE_KIND_PCM);
}

// Plane group of a format, as the `flags` bits.
uint32_t GroupOf(uint32_t format) {
  // Any format that is neither mono nor a field plane falls into group 4, so a new format would
  // land there too.
  if (format == PSPACE_MONO) return 1;
  if (format & (PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3)) return 2;
  return 4;
}

void CopyHeader(pspace* out, const pspace* work) {
  if (out != work) pspace_copy(out, work, 0);
}

constexpr uint32_t kFieldPlanes[3] = {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3};
constexpr uint32_t kTransformPlanes[3] = {PSPACE_GROUP_1, PSPACE_GROUP_2, PSPACE_GROUP_3};
constexpr uint32_t kCodedSlot = 128;  // bytes of one coded frame's buffer, per plane slot

// The buffer holds five slots, so the format's index must be below 5, and a coded frame must fit
// in 128 bytes.
uint8_t* CodedBuffer(ovc3_codec* s, uint32_t format) { return s->coded + pspace_format_index(format) * kCodedSlot; }

// Null marks a plane the record does not hold. The result is only meaningful for records whose
// planes are floats, not for coded ones.
const float* Plane(const pspace* w, uint32_t format) {
  return (w->formats & format) ? static_cast<const float*>(w->slots[pspace_format_index(format)].data) : nullptr;
}

// One plane coded alone as a mono frame; removed from the output on failure.
void EncodeAlone(cdsp_scratch* scratch, ovc3_codec* s, pspace* out, uint32_t format, uint32_t bitrate) {
  const tcse_core_config core{s->config.output_rate, 1, 0, 1};
  uint32_t sizes[2] = {0, 0};
  uint8_t* coded = CodedBuffer(s, format);
  // A zero size counts as failure as well, so an empty frame is not attached. Callers test the
  // format bits before asking for a plane.
  if (tcse_process_mono(scratch, &core, Plane(s->work, format), bitrate, sizes, coded) == 0 && sizes[0] > 0)
    pspace_attach_buffer(out, coded, sizes[0], format, PSPACE_KIND_CODED);
  else
    pspace_remove_format(out, format);
}

void AttachCodedFrame(pspace* out, int result, const uint8_t* coded, const uint32_t* sizes) {
  // On failure nothing is attached, and since Encode has already emptied the output, the joint
  // frame is simply absent.
  if (result == 0) pspace_port_refresh(out, coded, sizes[0], sizes[1]);
}

void Encode(cdsp_scratch* scratch, ovc3_codec* s, pspace* out, uint32_t flags, uint32_t bitrate_a,
            uint32_t bitrate_b) {
  const pspace* w = s->work;
  CopyHeader(out, w);
  if (w->formats == 0) {
    out->kind = PSPACE_KIND_CODED;
    return;
  }
  // The work record takes its kind from the input, so it may not be transform here: coded planes
  // pass through in all three groups whatever the flags say, and other kinds leave only the
  // header.
  if (w->kind != PSPACE_KIND_TRANSFORM) {
    if (w->kind == PSPACE_KIND_CODED) pspace_copy(out, w, PSPACE_KEEP_MONO | PSPACE_KEEP_FIELD | PSPACE_KEEP_GROUP);
    return;
  }
  // The output is rebuilt from the work record's planes, as coded frames.
  pspace_remove_all(out);
  out->kind = PSPACE_KIND_CODED;
  if ((flags & 1) && (w->formats & PSPACE_MONO)) EncodeAlone(scratch, s, out, PSPACE_MONO, bitrate_a);
  const uint32_t bitrates[2] = {bitrate_b, 24000};
  const uint32_t field = PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3;
  uint32_t sizes[2] = {0, 0};
  uint8_t* coded = CodedBuffer(s, PSPACE_CODED_FRAME);
  // Without all three field planes, the only other source is a complete group: three planes plus
  // its parameters. If any is absent, the output keeps at most the mono frame.
  if ((w->formats & field) != field) {
    if (pspace_is_transform(w) && (flags & 4)) {
      // The group's record is a band matrix (decoded or mixed): it travels as it is.
      const tcse_core_config core{s->config.output_rate, 1, 4, 2};
      const float* matrix = Plane(w, PSPACE_GROUP_PARAMS);
      float record[9];
      // The record stays unset without a matrix; the test before tcse_process is what keeps it
      // from being used.
      if (matrix) sf_record_from_matrix(record, matrix);
      const float* in[4] = {Plane(w, PSPACE_GROUP_1), Plane(w, PSPACE_GROUP_2), Plane(w, PSPACE_GROUP_3), record};
      if (in[0] && in[1] && in[2] && matrix)
        AttachCodedFrame(out, tcse_process(&core, scratch, in, bitrates, sizes, coded), coded, sizes);
    }
    return;
  }
  // Flag 2 takes precedence over 4: the field planes are coded one by one at bitrate_a, each in
  // its own slot, instead of jointly at bitrate_b.
  if (flags & 2) {
    for (uint32_t format : kFieldPlanes) EncodeAlone(scratch, s, out, format, bitrate_a);
  } else if ((flags & 4) && s->encoder) {
    // This path needs the persistent encoder, which setup builds only for transform to coded.
    const float* in[4] = {Plane(w, PSPACE_FIELD_1), Plane(w, PSPACE_FIELD_2), Plane(w, PSPACE_FIELD_3), nullptr};
    AttachCodedFrame(out, tcs_encode(s->encoder, scratch, in, bitrates, sizes, coded), coded, sizes);
  }
}

// Decodes one coded input into output planes at `slots` (three planes, or one), attached as
// transform planes; false when the decoder refused the frame.
bool DecodeInto(cdsp_scratch* scratch, ovc3_codec* s, pspace* out, uint32_t channel_flag, uint32_t header_form,
                const pspace_slot& in, const uint32_t* formats, uint32_t count) {
  const uint32_t n = s->input_samples;
  const tcsd_core_config core{s->config.input_rate, 1, channel_flag, header_form};
  // Only joint frames have a second part, so its size is passed as 0 for a single plane.
  const uint32_t sizes[2] = {in.size, channel_flag ? in.extra : 0};
  float* outputs[4] = {};
  // Planes are spaced by the input frame length here and by the output length in ToPcm; the buffer
  // is sized for the longer of the two.
  for (uint32_t i = 0; i < count; ++i) outputs[i] = s->planes + pspace_format_index(formats[i]) * n;
  float record[9];
  // The decoder's fourth output goes to this local record, which the joint cases below read.
  outputs[3] = record;
  if (tcsd_timed_decode(&core, scratch, outputs, &s->seed, sizes, static_cast<const uint8_t*>(in.data), 1.0f, 0) != 0)
    return false;
  if (channel_flag == 2) {
    // Back to the sound field's own channels: the band matrix's transpose, then the conversion.
    const uint32_t end = std::min(n, kSfBandEnd);
    float* group[3] = {outputs[0] + kSfBandFirst, outputs[1] + kSfBandFirst, outputs[2] + kSfBandFirst};
    if (end > kSfBandFirst) sf_matrix_apply(group, record, group, end - kSfBandFirst, 0);
    sf_matrix_apply(outputs, kSfDeconversion, outputs, n, 1);
  }
  for (uint32_t i = 0; i < count; ++i) pspace_attach_buffer(out, outputs[i], n * 4, formats[i], PSPACE_KIND_TRANSFORM);
  if (channel_flag == 4) {
    float* side = s->planes + pspace_format_index(PSPACE_GROUP_PARAMS) * n;
    // The record is a local array, so its nine floats move to the codec's own plane buffer before
    // being attached.
    std::memcpy(side, record, sizeof(record));
    pspace_attach_buffer(out, side, sizeof(record), PSPACE_GROUP_PARAMS, PSPACE_KIND_TRANSFORM);
  }
  return true;
}

// All or nothing: if any requested frame is refused, the planes already attached are removed again
// and the output is left empty.
void Decode(cdsp_scratch* scratch, ovc3_codec* s, pspace* out, uint32_t flags) {
  const pspace* w = s->work;
  CopyHeader(out, w);
  out->sample_rate = s->config.input_rate;
  const uint32_t groups = pspace_groups(w);
  pspace_remove_all(out);
  if (!(groups & 7)) return;
  bool ok = true;
  const uint32_t field = PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3;
  const bool coded_frame = (w->formats & PSPACE_CODED_FRAME) && w->slots[1].size > 0;
  // With flag 2, separately coded field planes are preferred to the joint frame. Flag 4 is reached
  // only if neither applies, and yields the group planes with their parameters instead of field
  // planes.
  if ((flags & 2) && (w->formats & field) == field) {
    for (uint32_t format : kFieldPlanes)
      ok = ok && DecodeInto(scratch, s, out, 0, 1, w->slots[pspace_format_index(format)], &format, 1);
  } else if ((flags & 2) && coded_frame) {
    ok = DecodeInto(scratch, s, out, 2, 2, w->slots[1], kFieldPlanes, 3);
  } else if ((flags & 4) && coded_frame) {
    ok = DecodeInto(scratch, s, out, 4, 2, w->slots[1], kTransformPlanes, 3);
  }
  if (ok && (flags & 1) && (w->formats & PSPACE_MONO)) {
    const uint32_t mono = PSPACE_MONO;
    ok = DecodeInto(scratch, s, out, 0, 1, w->slots[0], &mono, 1);
  }
  if (!ok) pspace_remove_all(out);
}

void ToPcm(ovc3_codec* s, pspace* out, uint32_t flags) {
  const pspace* w = s->work;
  CopyHeader(out, w);
  out->sample_rate = s->config.output_rate;
  out->frame_ms = s->config.output_ms;
  const uint32_t n = s->output_samples;
  // The frame lengths may differ. From 640 input to 320 output values the upper 320 are dropped;
  // from 320 to 640 the rest stays zero.
  const uint32_t take = s->input_samples < n ? s->input_samples : n;
  pspace_remove_all(out);
  float* spectrum = s->planes + kOvc3Planes * n;  // 2n floats behind the planes
  for (uint32_t format = 1; format <= PSPACE_GROUP_PARAMS; format <<= 1) {
    if (!(w->formats & format) || !(flags & GroupOf(format))) continue;
    const int slot = pspace_format_index(format);
    const pspace_slot& in = w->slots[slot];
    const auto* values = static_cast<const float*>(in.data);
    const uint32_t have = in.size / 4 < take ? in.size / 4 : take;
    // Cleared for each plane, because only the even positions up to have are written and the odd
    // ones must be zero.
    std::memset(spectrum, 0, sizeof(float) * 2 * n);
    for (uint32_t i = 0; i < have; ++i) spectrum[2 * i] = values[i];
    float* plane = s->planes + slot * n;
    // Each slot has its own translator, so state carried between frames is not mixed across
    // planes.
    pspace_translator_process(s->translators[slot], spectrum, plane);
    pspace_attach_buffer(out, plane, n * 4, format, PSPACE_KIND_PCM);
  }
}

}  // namespace

// Computes every offset first, so a call with null memory reports the size that a later call with
// the same config will use. Memory must be 32-byte aligned. A failure while building returns a
// negative code and leaves the block to the caller to release.
int ovc3_codec_setup(void* memory, size_t* size, const ovc3_codec_config* config) {
  const uint32_t in_samples = config->input_rate * config->input_ms / 1000;
  const uint32_t out_samples = config->output_rate * config->output_ms / 1000;
  const pspace_config work{WorkKind(*config), config->input_rate, config->input_ms, config->layout_flags,
                           config->bitrate_a, config->bitrate_b, 1};
  size_t work_size = 0;
  if (pspace_layout(nullptr, &work_size, &work) != 0) return -2;
  const bool translators = NeedsTranslators(*config);
  const pspace_translator_config tc{3, out_samples, out_samples};
  size_t translator_size = 0;
  if (translators && pspace_translator_create(nullptr, &translator_size, &tc) != 0) return -3;
  const bool encoder = config->from_kind == PSPACE_KIND_TRANSFORM && config->to_kind == PSPACE_KIND_CODED;
  const tcse_config ec{config->output_rate, 1, 2, 2};
  size_t encoder_size = 0;
  if (encoder && tcse_create(nullptr, &encoder_size, &ec) != 0) return -3;
  const size_t coded_size = kCodedSlot * 5;
  // The two extra planes are ToPcm's spectrum of 2n floats. For 32000 Hz and 20 ms, n is 32000 *
  // 20 / 1000 = 640.
  const size_t planes_size = sizeof(float) * (kOvc3Planes + 2) * size_t{out_samples > in_samples ? out_samples : in_samples};

  size_t at = Align32(sizeof(ovc3_codec));
  const size_t work_at = at;
  at = Align32(at + work_size);
  size_t translator_at[kOvc3Planes] = {};
  for (uint32_t i = 0; translators && i < kOvc3Planes; ++i) {
    translator_at[i] = at;
    at = Align32(at + translator_size);
  }
  const size_t encoder_at = at;
  at = Align32(at + encoder_size);
  const size_t coded_at = at;
  at = Align32(at + coded_size);
  const size_t planes_at = at;
  at = Align32(at + planes_size);
  if (size) *size = at;
  if (!memory) return 0;

  auto* base = static_cast<uint8_t*>(memory);
  // Value-initialisation leaves the translator and encoder pointers null when they are not built,
  // which Encode and reset test for.
  auto* s = new (memory) ovc3_codec{};
  s->config = *config;
  s->input_samples = in_samples;
  s->output_samples = out_samples;
  s->seed = 1;
  s->work_config = work;
  s->work = reinterpret_cast<pspace*>(base + work_at);
  pspace_layout(s->work, nullptr, &work);
  for (uint32_t i = 0; translators && i < kOvc3Planes; ++i) {
    if (pspace_translator_create(base + translator_at[i], nullptr, &tc) != 0) return -3;
    s->translators[i] = reinterpret_cast<pspace_translator*>(base + translator_at[i]);
  }
  if (encoder) {
    if (tcse_create(base + encoder_at, nullptr, &ec) != 0) return -3;
    s->encoder = reinterpret_cast<tcse*>(base + encoder_at);
  }
  s->coded = base + coded_at;
  s->planes = reinterpret_cast<float*>(base + planes_at);
  std::memset(s->planes, 0, planes_size);
  return 0;
}

int ovc3_codec_new(ovc3_codec** out, const ovc3_codec_config* config) {
  *out = nullptr;
  size_t size = 0;
  const int result = ovc3_codec_setup(nullptr, &size, config);
  if (result != 0) return result;
  // aligned_alloc wants a size that is a multiple of the alignment, which the final Align32 in
  // setup provides.
  void* memory = std::aligned_alloc(32, size);
  if (!memory) return -1;
  const int made = ovc3_codec_setup(memory, nullptr, config);
  if (made != 0) {
    std::free(memory);
    return made;
  }
  *out = static_cast<ovc3_codec*>(memory);
  return 0;
}

// The parts live inside the codec's block, so one free releases them all. Clearing the caller's
// pointer makes a second call harmless.
void ovc3_codec_free(ovc3_codec** codec) {
  if (!codec || !*codec) return;
  std::free(*codec);
  *codec = nullptr;
}

// Only the translators' state is cleared; the work record, the seed and the encoder stay as they
// are.
void ovc3_codec_reset(ovc3_codec* s) {
  for (pspace_translator* t : s->translators)
    if (t) pspace_translator_clear(t);
}

int ovc3_codec_finished(const ovc3_codec* s) { return s->work->kind == PSPACE_KIND_EMPTY ? 1 : 0; }

// Returns 0 on every path; a refused frame shows only as an output lacking planes.
int ovc3_codec_process(cdsp_scratch* scratch, ovc3_codec* s, const pspace* input, pspace* output, uint32_t flags,
                       uint32_t bitrate_a, uint32_t bitrate_b) {
  pspace* w = s->work;
  if (input) {
    s->repeat = 0;
    // The work record is laid out afresh before the copy, so nothing from the previous frame or
    // its fading remains.
    pspace_layout(w, nullptr, &s->work_config);
    pspace_copy(w, input, pspace_groups(input));
  } else {
    pspace_increment_mode(w);
    if (w->mode_word == 1 || w->mode_word == 2) {
      // A missing frame reuses the last record with a lower gain. The factors build up, from 1 to
      // 0.66 and then to 0.33, before the planes are dropped and the count returns to 0.
      pspace_set_gain(w, pspace_port_gain(w) * (w->mode_word == 1 ? 0.66f : 0.5f));
      if (w->mode_word == 2) w->activity = 0;
    } else {
      pspace_remove_all(w);
      w->mode_word = 0;
      w->activity = 0;
    }
    s->repeat = (w->mode_word == 0 || w->mode_word == 2) ? 1 : 0;
  }
  const uint32_t from = s->config.from_kind, to = s->config.to_kind;
  if (w->kind != PSPACE_KIND_EMPTY && from != to) {
    if (from == PSPACE_KIND_CODED && to == PSPACE_KIND_TRANSFORM) Decode(scratch, s, output, flags);
    else if (from == PSPACE_KIND_TRANSFORM && to == PSPACE_KIND_CODED)
      Encode(scratch, s, output, flags, bitrate_a, bitrate_b);
    else if (from == PSPACE_KIND_TRANSFORM && to == PSPACE_KIND_PCM) ToPcm(s, output, flags);
    return 0;
  }
  // Reached for equal kinds or an EMPTY work record: nothing is converted and the flags select
  // what is copied.
  pspace_copy(output, w, flags);
  return 0;
}

int cdsp_soundfield_rotate(pspace* r, int32_t a) {
  // The angle is changed before the checks, so an EMPTY record follows the rotation too. The casts
  // wrap at 16 bits: -32768 - 1 becomes 32767.
  pspace_set_angle(r, static_cast<int16_t>(static_cast<uint16_t>(r->angle_q15 - a)));
  if (r->kind == PSPACE_KIND_EMPTY) return 0;
  if (r->kind != PSPACE_KIND_TRANSFORM && r->kind != PSPACE_KIND_PCM) return -2;
  const uint32_t field = PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3;
  if ((r->formats & field) != field) return -8;
  // 32768 stands for half a turn, so a = 16384 is a quarter turn and takes the pair (1, 0) to (0,
  // 1). The first field plane is left as it is.
  const double theta = a * (1.0 / 32768.0) * M_PI;
  const float c = static_cast<float>(std::cos(theta)), sn = static_cast<float>(std::sin(theta));
  auto* x = static_cast<float*>(r->slots[pspace_format_index(PSPACE_FIELD_2)].data);
  auto* y = static_cast<float*>(r->slots[pspace_format_index(PSPACE_FIELD_3)].data);
  const uint32_t n = r->slots[pspace_format_index(PSPACE_FIELD_2)].size / 4;
  const uint32_t m = r->slots[pspace_format_index(PSPACE_FIELD_3)].size / 4;
  for (uint32_t i = 0; i < n && i < m; ++i) {
    // Both values are read first, since x[i] is overwritten before y[i] is computed from it.
    const float xi = x[i], yi = y[i];
    x[i] = xi * c - yi * sn;
    y[i] = xi * sn + yi * c;
  }
  return 0;
}
