#include "voice/engine/payload.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <new>

#include "voice/engine/codec_table.h"
#include "voice/engine/payload_elements.h"
#include "voice/engine/result.h"

namespace {

constexpr ovc_layout L(std::initializer_list<uint8_t> types) {
  ovc_layout layout{0, {0, 0, 0, 0, 0}};
  for (uint8_t t : types) layout.types[layout.count++] = t;
  return layout;
}
constexpr ovc_layout E{0, {0, 0, 0, 0, 0}};

// Rows of codec 15; codecs 13 and 16 vary its metadata elements.
#define OV2_TABLE(M, A)                                                                       \
  {L({8, A}), L({8, M}), L({8, 9, A}), L({8, 9, A, 12}), L({8, 9, A, 7}), L({8, 9, A, 12, 7}), \
   L({9, M}), L({9, M, 7}), L({A}), L({M})
const ovc_layout kCodec15[kOvcLayouts] = OV2_TABLE(13, 14), E, E, E, E, E, E};
const ovc_layout kCodec13[kOvcLayouts] = OV2_TABLE(10, 11), E, E, E, E, E, E};
const ovc_layout kCodec16[kOvcLayouts] = OV2_TABLE(15, 14), L({8, 9, 15}), L({8, 9, 15, 7}), E, E, E, E};
#undef OV2_TABLE
const ovc_layout kCodec2[kOvcLayouts] = {L({0, 2}), E, L({0, 2, 3}), E, L({0, 1, 2}), E, L({0, 1, 2, 3})};
const ovc_layout kCodec8[kOvcLayouts] = {L({0, 2}), E, L({0, 2, 4}), E, L({0, 1, 2}), E, L({0, 1, 2, 4})};
const ovc_layout kCodec9[kOvcLayouts] = {L({0, 5}), E, L({0, 5, 4}), E, L({0, 1, 5}), E, L({0, 1, 5, 4})};
const ovc_layout kCodec10[kOvcLayouts] = {L({0, 5}), E, L({0, 5, 4}), E, L({0, 1, 5}), E,
                                          L({0, 1, 5, 4}), E, L({5}), E, L({5, 4})};
const ovc_layout kCodec11[kOvcLayouts] = {L({0, 5}), E, L({0, 5, 4}), E, L({0, 6, 5}), E,
                                          L({0, 6, 5, 4}), E, L({5}), E, L({5, 4})};

int Score(const ovc_layout& layout, const pspace* f, uint32_t chooser) {
  int score = 0;
  for (uint32_t i = 0; i < layout.count; ++i) {
    bool good = false;
    switch (layout.types[i]) {
      case 0: case 8: good = (pspace_groups(f) & 1) != 0; break;
      case 1: good = pspace_has_soundfield(f); break;
      case 2: case 5: case 11: case 14: good = chooser == 0; break;
      case 3: case 4: case 10: case 13: case 15: good = chooser == 1; break;
      case 6: case 9: good = pspace_is_transform(f); break;
      case 7: good = pspace_has_tag(f, PSPACE_TAG_EXT); break;
      case 12:
        good = chooser == 0 && pspace_has_tag(f, PSPACE_TAG_ANGLE | PSPACE_TAG_B | PSPACE_TAG_C);
        break;
      default: break;
    }
    score += good ? 1 : -1;
  }
  return score;
}

void ResetFrame(pspace* f, uint32_t frame_ms) {
  pspace_remove_all(f);
  f->tag_flags = PSPACE_TAG_LEVEL | PSPACE_TAG_F;  // as a freshly laid-out record
  f->frame_ms = frame_ms;
  f->angle_q15 = f->tag_b_q15 = f->tag_c_q15 = f->object_id = f->level_q15 = f->tag_f_q15 = 0;
  f->activity = 0;
  f->voice_bits = 0;
  f->gain = 1.0f;
  f->tag_g = 0;
  f->info_valid = f->info_a = f->info_b = f->info_c = 0;
  f->frame_flag = 0;
  f->ext_length = 0;
  f->ext_type = 0;
  f->mode_word = 0;
}

// One element of a frame being read: its bytes, or absent (length 0) when they run past the end.
struct ElementView {
  const uint8_t* bytes;
  uint32_t length;
};

ElementView TakeElement(const uint8_t* p, uint32_t length, uint32_t* at, uint32_t type) {
  const uint32_t fixed = ovc_element(type)->fixed_size;
  if (fixed) {
    if (length - *at < fixed) {
      *at = length;
      return {nullptr, 0};
    }
    ElementView v{p + *at, fixed};
    *at += fixed;
    return v;
  }
  if (*at >= length) return {nullptr, 0};
  const uint32_t n = p[(*at)++];
  if (length - *at < n) {
    *at = length;
    return {nullptr, 0};
  }
  ElementView v{p + *at, n};
  *at += n;
  return v;
}

// Walks the OVC3 frame at `*at`; hands its elements to `frame` when given. False when the
// payload holds no further frame.
bool WalkFrame(const ovc_layout* layouts, const uint8_t* p, uint32_t length, uint32_t* at, pspace* frame) {
  if (*at >= length) return false;
  const uint8_t header = p[(*at)++];
  const ovc_layout& layout = layouts[(header >> 3) & 15];
  if (layout.count == 0) {
    *at = length;
    return false;
  }
  for (uint32_t i = 0; i < layout.count; ++i) {
    const ElementView v = TakeElement(p, length, at, layout.types[i]);
    if (frame && v.length) ovc_element(layout.types[i])->read(frame, v.bytes, v.length);
  }
  if (header & 0x80) {
    while (length - *at >= 3) {
      const uint32_t type = p[*at] | (p[*at + 1] & 0x7Fu) << 8;
      const bool last = (p[*at + 1] & 0x80) != 0;
      const uint32_t n = p[*at + 2];
      *at += 3;
      if (length - *at < n) {
        *at = length;
        break;
      }
      if (frame && type < kOvcElementTypes && n) ovc_element(type)->read(frame, p + *at, n);
      *at += n;
      if (last) break;
    }
  }
  return true;
}

bool IsOwnOrStandard(int codec) {
  return cdsp_codec_is_ovc3(codec) || codec == CDSP_CODEC_OVC2 || cdsp_codec_is_standard(codec);
}

}  // namespace

const ovc_layout* ovc_layout_table(int codec) {
  switch (codec) {
    case 2: return kCodec2;
    case 8: return kCodec8;
    case 9: return kCodec9;
    case 10: return kCodec10;
    case 11: return kCodec11;
    case 13: return kCodec13;
    case 15: return kCodec15;
    default: return kCodec16;
  }
}

bool ovc_codec_has_transform_elements(int codec) {
  if (!cdsp_codec_is_ovc3(codec)) return false;
  const ovc_layout* table = ovc_layout_table(codec);
  for (uint32_t i = 0; i < kOvcLayouts; ++i)
    for (uint32_t k = 0; k < table[i].count; ++k)
      if (table[i].types[k] == 6 || table[i].types[k] == 9) return true;
  return false;
}

uint32_t ovc_choose_layout(const ovc_layout* table, const pspace* frame, uint32_t chooser_flag) {
  uint32_t best = 0;
  int best_score = 0;
  bool any = false;
  for (uint32_t i = 0; i < kOvcLayouts; ++i) {
    if (table[i].count == 0) continue;
    const int score = Score(table[i], frame, chooser_flag);
    if (!any || score > best_score) {
      best = i;
      best_score = score;
      any = true;
    }
  }
  return best;
}

uint32_t ovc_max_payload_size(uint32_t bitrate) {
  uint32_t size = 2;
  for (uint32_t i = 0; i < kOvcLayouts; ++i) {
    size += 1;
    for (uint32_t k = 0; k < kCodec16[i].count; ++k) {
      const ovc_element_ops* ops = ovc_element(kCodec16[i].types[k]);
      size += ops->fixed_size ? ops->fixed_size : ops->largest(bitrate) + 1;
    }
  }
  return size;
}

void ovc_payload_begin(ovc_payload_writer* w, int codec, uint8_t* out, uint32_t capacity, uint32_t sequence) {
  *w = {};
  w->codec = codec;
  w->layouts = ovc_layout_table(codec);
  w->out = out;
  w->capacity = capacity;
  w->sequence = sequence & ovc_sequence_mask(codec);
  if (capacity > 2) {
    out[0] = static_cast<uint8_t>(cdsp_codec_has_long_sequence(codec) ? (w->sequence >> 8) & 3 : 1);
    out[1] = static_cast<uint8_t>(w->sequence & 255);
    w->length = 2;
  }
}

uint32_t ovc_payload_add_frame(ovc_payload_writer* w, const pspace* frame, uint32_t chooser_flag, uint32_t* random) {
  if (w->length == 0 || w->length >= w->capacity) return 0;
  const uint32_t start = w->length;
  const uint32_t index = ovc_choose_layout(w->layouts, frame, chooser_flag);
  const ovc_layout& layout = w->layouts[index];
  uint8_t* out = w->out;
  const uint32_t cap = w->capacity;
  out[start] = static_cast<uint8_t>(index << 3 | 1);
  uint32_t at = start + 1;
  bool has_ext_element = false;
  for (uint32_t i = 0; i < layout.count; ++i) {
    const uint32_t type = layout.types[i];
    const ovc_element_ops* ops = ovc_element(type);
    has_ext_element |= type == 7;
    if (ops->fixed_size) {
      // A fixed element that does not fit ends the frame: the reader sees it as absent.
      if (cap - at < ops->fixed_size) break;
      const uint32_t n = ops->write(out + at, cap - at, frame, random);
      if (n < ops->fixed_size) std::memset(out + at + n, 0, ops->fixed_size - n);
      at += ops->fixed_size;
    } else {
      if (at >= cap) break;
      uint32_t room = cap - at - 1;
      if (room > 255) room = 255;
      const uint32_t n = ops->write(out + at + 1, room, frame, random);
      out[at] = static_cast<uint8_t>(n);
      at += 1 + n;
    }
  }
  if (pspace_has_tag(frame, PSPACE_TAG_EXT) && !has_ext_element && cap - at >= 4) {
    if (w->last_block) out[w->last_block + 1] &= 0x7F;
    w->last_block = at;
    out[at] = 7;
    out[at + 1] = 0x80;
    uint32_t room = cap - at - 3;
    if (room > 255) room = 255;
    const uint32_t n = ovc_element(7)->write(out + at + 3, room, frame, random);
    out[at + 2] = static_cast<uint8_t>(n);
    at += 3 + n;
    out[start] |= 0x80;
  }
  w->length = at;
  ++w->frames;
  return at - start;
}

void ovc_payload_finish(ovc_payload_writer* w, uint32_t talk_burst, uint32_t fec_delay, uint32_t no_voice) {
  if (w->length < 2) return;
  const uint32_t burst = cdsp_codec_has_long_sequence(w->codec) ? (talk_burst & 3) << 2 : (talk_burst & 1) << 3;
  w->out[0] = static_cast<uint8_t>(w->out[0] | burst | (((fec_delay & 7) << 1 | (no_voice & 1)) << 4));
}

int32_t ovc2_rate_code(uint32_t bitrate) {
  switch (bitrate) {
    case 6400: return 19;
    case 8000: return 20;
    case 16000: return 21;
    case 24000: return 22;
    default: return -1;
  }
}

int ovc_parse_payload_header(int codec, const uint8_t* bytes, uint32_t length, uint32_t* sequence,
                             uint32_t* talk_burst, uint32_t* voice, uint32_t* fec_delay) {
  *sequence = *talk_burst = *voice = *fec_delay = 0;
  if (codec == CDSP_CODEC_OVC2) {
    if (!bytes || length < sizeof(ovc2_list)) return -7;
    ovc2_list list;
    std::memcpy(&list, bytes, sizeof list);
    *sequence = list.sequence & 255;
    *talk_burst = list.toggle & 1;
    const uint32_t count = list.count < kOvc2ListFrames ? list.count : kOvc2ListFrames;
    for (uint32_t i = 0; i < count; ++i)
      if (!list.frames[i].no_voice) *voice = 1;
    return 0;
  }
  if (!cdsp_codec_is_ovc3(codec)) return 0;
  if (!bytes || length < 2) return -7;
  const uint8_t b0 = bytes[0], b1 = bytes[1];
  if (cdsp_codec_has_long_sequence(codec)) {
    *talk_burst = (b0 >> 2) & 3;
    *sequence = (b0 & 3u) << 8 | b1;
  } else {
    *talk_burst = (b0 >> 3) & 1;
    *sequence = b1;
  }
  *voice = ((b0 >> 4) & 1) ? 0 : 1;
  *fec_delay = b0 >> 5;
  return 0;
}

int generic_parse_init(generic_parse_state* state, int codec) {
  if (!cdsp_codec_is_standard(codec)) return -2;
  *state = {};
  state->codec = codec;
  return 0;
}

int generic_parse_payload(generic_parse_state* s, const generic_packet* p, uint32_t voice_hint, uint32_t* sequence,
                          uint32_t* toggle, uint32_t* voice, uint32_t* reset) {
  uint32_t is_voice = (voice_hint || p->marker) ? 1 : 0;
  bool flip = false;
  if (s->codec == CDSP_CODEC_G729AB) {
    is_voice = p->length != 2 ? 1 : 0;
    flip = s->after_sid != 0;
    s->after_sid = p->length == 2 ? 1 : 0;
  }
  if (is_voice && s->started && !s->last_voice) flip = true;
  uint32_t samples = 160;
  if (s->codec == CDSP_CODEC_ILBC30) samples = 240;
  if (s->codec == CDSP_CODEC_G729A || s->codec == CDSP_CODEC_G729AB) samples = 80;
  *reset = 0;
  if (!s->started) {
    s->sequence = 0;
    s->started = 1;
  } else {
    const uint32_t frames = (p->timestamp - s->last_timestamp) / samples;
    if (frames >= 50) *reset = 1;
    s->sequence = (s->sequence + frames) & 255;
  }
  if (flip) s->toggle ^= 1;
  s->last_timestamp = p->timestamp;
  s->last_voice = is_voice;
  *sequence = s->sequence;
  *toggle = s->toggle;
  *voice = is_voice;
  return 0;
}

int payload_reader_new(const payload_reader_config* config, payload_reader** out) {
  *out = nullptr;
  if (!cdsp_codec_is_valid(config->codec)) return -2;
  if (config->codec != CDSP_CODEC_OVC2) {
    const bool ok = config->frame_ms == 20 || (config->codec == CDSP_CODEC_ILBC30 && config->frame_ms == 30);
    if (!ok) return -9;
  }
  auto* reader = new (std::nothrow) payload_reader{};
  if (!reader) return -1;
  reader->config = *config;
  reader->layouts = ovc_layout_table(config->codec);
  reader->ovc2_cursor = -1;
  *out = reader;
  return 0;
}

void payload_reader_free(payload_reader** reader) {
  delete *reader;
  *reader = nullptr;
}

void payload_reader_load(payload_reader* r, const uint8_t* bytes, uint32_t length) {
  r->payload = bytes;
  r->length = bytes ? length : 0;
  r->position = 2;
  r->standard_done = 0;
  r->ovc2_cursor = -1;
  if (!bytes) return;
  if (r->config.codec == CDSP_CODEC_OVC2 && !r->config.ovc2_list) {
    ovc2_single rec{};
    if (length < sizeof rec) {
      r->payload = nullptr;
      r->length = 0;
      return;
    }
    std::memcpy(&rec, bytes, sizeof rec);
    r->sequence = rec.sequence & 255;
    r->talk_burst = rec.toggle & 1;
    r->no_voice = rec.no_voice ? 1 : 0;
    r->fec_delay = 0;
    return;
  }
  uint32_t voice = 0;
  if (ovc_parse_payload_header(r->config.codec, bytes, length, &r->sequence, &r->talk_burst, &voice,
                               &r->fec_delay) != 0) {
    r->payload = nullptr;
    r->length = 0;
    return;
  }
  r->no_voice = voice ? 0 : 1;
  r->version = cdsp_codec_has_long_sequence(r->config.codec) ? 1 : bytes[0] & 7u;
  if (r->config.codec == CDSP_CODEC_OVC2 && r->config.ovc2_list) {
    ovc2_list list;
    std::memcpy(&list, bytes, sizeof list);
    const uint32_t count = list.count < kOvc2ListFrames ? list.count : kOvc2ListFrames;
    r->ovc2_cursor = static_cast<int32_t>(count) - 1;
  }
}

void payload_reader_load_second(payload_reader* r, const uint8_t* bytes, uint32_t length) {
  payload_reader_load(r, bytes, length);
  if (r->payload && cdsp_codec_is_ovc3(r->config.codec))
    WalkFrame(r->layouts, r->payload, r->length, &r->position, nullptr);
}

int payload_reader_unpack(payload_reader* r, pspace* frame, uint32_t* frame_word) {
  *frame_word = 0;
  if (!r->payload) return -1;
  const int codec = r->config.codec;
  if (!IsOwnOrStandard(codec)) return -2;
  if (cdsp_codec_is_ovc3(codec)) {
    if (r->position >= r->length) return -4;
    const uint8_t header = r->payload[r->position];
    if (r->layouts[(header >> 3) & 15].count == 0) {
      r->position = r->length;
      return -4;
    }
    ResetFrame(frame, r->config.frame_ms);
    WalkFrame(r->layouts, r->payload, r->length, &r->position, frame);
    if (codec == CDSP_CODEC_OVC3_OV2_0 && frame->activity == 2) {
      if (!pspace_has_tag(frame, PSPACE_TAG_EXT)) {
        frame->activity = 1;
      } else if (frame->ext_type & 0x80) {
        pspace_remove_ext(frame);
        frame->ext_length = 0;
      }
    }
    *frame_word = header & 7u;
    return 0;
  }
  if (codec == CDSP_CODEC_OVC2) {
    ResetFrame(frame, 20);
    if (r->config.ovc2_list) {
      if (r->ovc2_cursor < 0) return -4;
      ovc2_list list;
      std::memcpy(&list, r->payload, sizeof list);
      const ovc2_frame& rec = list.frames[r->ovc2_cursor--];
      if (rec.data && rec.bytes) pspace_attach_buffer(frame, rec.data, rec.bytes, PSPACE_MONO, PSPACE_KIND_CODED);
      pspace_set_gain(frame, rec.gain);
      double degrees = rec.angle_deg - list.reference_angle;
      if (degrees < 0) degrees += 360.0;
      pspace_set_tag_g(frame, angle_deg_to_q15(degrees));
      pspace_set_level(frame, rec.level);
      frame->activity = rec.no_voice ? 0 : 2;
      pspace_set_voice_bits(frame, 1 | 4);
      *frame_word = rec.valid;
      return 0;
    }
    if (r->standard_done || r->length < sizeof(ovc2_single)) return -4;
    ovc2_single rec;
    std::memcpy(&rec, r->payload, sizeof rec);
    r->standard_done = 1;
    if (rec.data && rec.bytes) pspace_attach_buffer(frame, rec.data, rec.bytes, PSPACE_MONO, PSPACE_KIND_CODED);
    pspace_set_level(frame, rec.level);
    frame->activity = rec.no_voice ? 0 : 2;
    pspace_set_voice_bits(frame, 1 | 4);
    pspace_set_tag_b(frame, 0);
    return 0;
  }
  // Standard codecs: the packet is the codec's own payload, handed on as one block.
  if (r->standard_done) return -4;
  r->standard_done = 1;
  ResetFrame(frame, r->config.frame_ms);
  if (r->length) pspace_attach_buffer(frame, r->payload, r->length, PSPACE_MONO, cdsp_codec_block_kind(codec));
  return 0;
}
