/*
 * Builds and edits records that carry one audio block as up to five planes, either borrowed from
 * the caller or copied into buffers behind the record. pspace_layout sizes and clears a record,
 * then pspace_attach_buffer or pspace_port_refresh fills its planes. The first plane bound sets
 * the record's kind, and a plane of another kind is refused until pspace_remove_all resets it.
 * pspace_copy rebuilds a record from another through these same calls. The rest keeps metadata
 * fields with their presence bits and converts levels, fractions and angles to and from Q15.
 */
#include "voice/engine/pspace.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "voice/engine/codec_table.h"
#include "voice/engine/result.h"

namespace {

constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

constexpr uint32_t kGroupMono = PSPACE_MONO;
constexpr uint32_t kGroupField = PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3;
constexpr uint32_t kGroupTransform = PSPACE_GROUP_1 | PSPACE_GROUP_2 | PSPACE_GROUP_3 | PSPACE_GROUP_PARAMS;
constexpr uint32_t kCodedFrame = PSPACE_GROUP_1 | PSPACE_CODED_FRAME;
// Tags that are present from the start: after pspace_layout both read as set, with the value 0.
constexpr uint32_t kClearedTags = PSPACE_TAG_LEVEL | PSPACE_TAG_F;

// The standard codec whose payload a kind carries, or 0.
int StandardCodecOfKind(uint32_t kind) {
  for (int codec = 2; codec <= 18; ++codec)
    if (cdsp_codec_is_standard(codec) && cdsp_codec_block_kind(codec) == kind) return codec;
  return 0;
}

struct KindSizes {
  uint32_t plane;      // bytes of the main plane and of each further plane
  uint32_t secondary;  // kind 8: bytes of the coded frame's secondary part
};

bool SizesOf(const pspace_config& config, KindSizes* sizes) {
  switch (config.kind) {
    case PSPACE_KIND_EMPTY:
      *sizes = {0, 0};
      return true;
    // The division drops a partial sample before the 4 bytes per float are applied: 48000 Hz at 20
    // ms gives 960 samples and 3840 bytes, 11025 Hz at 10 ms gives 110 samples and 440 bytes. The
    // 64-bit product cannot overflow.
    case PSPACE_KIND_TRANSFORM:
    case PSPACE_KIND_PCM:
      *sizes = {static_cast<uint32_t>(uint64_t{config.sample_rate} * config.frame_ms / 1000 * 4), 0};
      return true;
    case PSPACE_KIND_CODED:
      *sizes = {pspace_coded_bytes(config.main_bitrate), pspace_coded_bytes(config.secondary_bitrate)};
      return true;
    default:
      break;
  }
  const int codec = StandardCodecOfKind(config.kind);
  if (!codec) return false;
  *sizes = {static_cast<uint32_t>(cdsp_codec_payload_size(codec, 0, 0)), 0};
  return true;
}

bool AcceptsFrameMs(uint32_t kind, uint32_t frame_ms) {
  const int codec = StandardCodecOfKind(kind);
  return !codec || cdsp_codec_frame_ms(codec) == frame_ms;
}

// Translates keep flags into format bits. The coded-frame marker is not among them, so pspace_copy
// has to treat it separately.
uint32_t Keeps(uint32_t keep) {
  return ((keep & PSPACE_KEEP_MONO) ? kGroupMono : 0) | ((keep & PSPACE_KEEP_FIELD) ? kGroupField : 0) |
         ((keep & PSPACE_KEEP_GROUP) ? kGroupTransform : 0);
}

// NaN becomes 0 and the top stops at 32767. The bottom is held only to the int32_t range, which
// keeps the cast defined, so values below -32768 pass through.
int32_t RoundToQ15(double value) {
  const double rounded = std::nearbyint(value);  // ties to even
  if (!(rounded == rounded)) return 0;
  if (rounded >= 32767.0) return 32767;
  if (rounded <= INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(rounded);
}

}  // namespace

// Bits per 20 ms frame, rounded up to whole bytes: 16450 / 50 = 329 bits, which takes 42 bytes.
uint32_t pspace_coded_bytes(uint32_t bitrate) { return bitrate > 48000 ? 0 : (bitrate / 50 + 7) / 8; }

// Expects a single format bit; a combination such as 16 | 256 gives -1, although both bits use
// slot 1.
int pspace_format_index(uint32_t format) {
  switch (format) {
    case PSPACE_MONO: return 0;
    case PSPACE_FIELD_1: case PSPACE_GROUP_1: case PSPACE_CODED_FRAME: return 1;
    case PSPACE_FIELD_2: case PSPACE_GROUP_2: return 2;
    case PSPACE_FIELD_3: case PSPACE_GROUP_3: return 3;
    case PSPACE_GROUP_PARAMS: return 4;
    default: return -1;
  }
}

// Both passes derive the offsets from the config, so the memory must have been sized with an equal
// config. When embed is 0 the record gets no buffers and its planes will be borrowed pointers.
int pspace_layout(pspace* memory, size_t* size, const pspace_config* config) {
  KindSizes sizes{};
  if (!SizesOf(*config, &sizes)) {
    if (size) *size = 0;
    return CDSP_ERR_UNSUPPORTED;
  }
  uint32_t capacity[5] = {0, 0, 0, 0, 0};
  if (config->embed) {
    const uint32_t flags = config->layout_flags;
    const bool field = (flags & PSPACE_EMBED_FIELD) != 0;
    const bool group = (flags & PSPACE_EMBED_GROUP) != 0;
    // The field and group planes share slots 1 to 3, so asking for both embeds neither; the main
    // plane is decided on its own below.
    if (field && !group) {
      capacity[1] = capacity[2] = capacity[3] = sizes.plane;
    } else if (group && !field) {
      if (config->kind == PSPACE_KIND_TRANSFORM)
        capacity[1] = capacity[2] = capacity[3] = capacity[4] = sizes.plane;
      else if (config->kind == PSPACE_KIND_CODED)
        capacity[1] = sizes.secondary;
    }
    if (flags & PSPACE_EMBED_MAIN) capacity[0] = sizes.plane;
  }
  // Planes 1-4 first, the main buffer last; every buffer on a 4-byte boundary.
  size_t offsets[5] = {0, 0, 0, 0, 0};
  size_t at = AlignUp(sizeof(pspace), 8);
  for (int slot : {1, 2, 3, 4, 0}) {
    at = AlignUp(at, 4);
    offsets[slot] = at;
    at += capacity[slot];
  }
  if (size) *size = at;
  if (!memory) return CDSP_OK;

  std::memset(memory, 0, sizeof(pspace));
  // The zeroed level field means -100 dB, the bottom of the scale, not 0 dB.
  memory->tag_flags = kClearedTags;
  // The record starts without content even though its buffers are sized for config->kind; the
  // first bind sets the kind.
  memory->kind = PSPACE_KIND_EMPTY;
  memory->owns_memory = config->embed ? 1 : 0;
  memory->sample_rate = config->sample_rate;
  // A frame length that does not match the standard codec of this kind is stored as 0, and the
  // layout still succeeds.
  memory->frame_ms = AcceptsFrameMs(config->kind, config->frame_ms) ? config->frame_ms : 0;
  auto* bytes = reinterpret_cast<uint8_t*>(memory);
  for (int slot = 0; slot < 5; ++slot) {
    if (!capacity[slot]) continue;
    memory->slots[slot].data = bytes + offsets[slot];
    memory->slots[slot].capacity = capacity[slot];
    std::memset(bytes + offsets[slot], 0, capacity[slot]);
  }
  return CDSP_OK;
}

int pspace_create(pspace** out, const pspace_config* config) {
  *out = nullptr;
  size_t size = 0;
  // The sizing pass also rejects an unsupported kind before anything is allocated.
  const int result = pspace_layout(nullptr, &size, config);
  if (result != CDSP_OK) return result;
  void* memory = std::malloc(size);
  if (!memory) return CDSP_ERR_CREATE;
  pspace_layout(static_cast<pspace*>(memory), nullptr, config);
  *out = static_cast<pspace*>(memory);
  return CDSP_OK;
}

// Embedded buffers share the record's allocation, so one free releases them; borrowed planes stay
// with their owner. The caller's pointer is cleared, which makes a second call harmless.
void pspace_destroy(pspace** record) {
  if (!record) return;
  std::free(*record);
  *record = nullptr;
}

int pspace_attach_buffer(pspace* record, const void* data, uint32_t size, uint32_t format, uint32_t kind) {
  if (record->kind != PSPACE_KIND_EMPTY && record->kind != kind) return static_cast<int>(record->kind);
  const int index = pspace_format_index(format);
  if (index < 0) return CDSP_ERR_UNSUPPORTED;
  pspace_slot& slot = record->slots[index];
  // Data equal to the slot's own pointer means the producer wrote straight into the embedded
  // plane, so there is nothing to copy.
  if (record->owns_memory && data != slot.data) {
    // Tested before any field is written, so the record stays as it was; slot 3 reports 4 + 2 * 3
    // = 10.
    if (size > slot.capacity) return 4 + 2 * index;
    if (size) std::memcpy(slot.data, data, size);
  } else {
    // The record keeps the bare pointer, so the buffer must outlive its use through the record.
    slot.data = const_cast<void*>(data);
  }
  record->kind = kind;
  slot.size = size;
  record->formats |= format;
  return static_cast<int>(size);
}

// Formats 2, 16 and 256 share slot 1, so removing one of them also zeroes the size seen through
// the others. An embedded buffer keeps its pointer for refilling, while a borrowed one is dropped.
// The kind stays even when no format is left.
void pspace_remove_format(pspace* record, uint32_t format) {
  const int index = pspace_format_index(format);
  if (index < 0) return;
  record->formats &= ~format;
  record->slots[index].size = 0;
  if (!record->owns_memory) record->slots[index].data = nullptr;
}

void pspace_remove_all(pspace* record) {
  for (uint32_t format = 1; format <= PSPACE_CODED_FRAME; format <<= 1) pspace_remove_format(record, format);
  record->kind = PSPACE_KIND_EMPTY;
}

// Replaces whatever slots 1 to 4 held with one coded frame, leaving the mono plane alone. The
// payload is the main part with the secondary part directly behind it, so size + extra bytes are
// read from one pointer.
int pspace_port_refresh(pspace* record, const void* payload, uint32_t size, uint32_t extra) {
  if (record->kind != PSPACE_KIND_EMPTY && record->kind != PSPACE_KIND_CODED) return static_cast<int>(record->kind);
  for (uint32_t format : {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3, PSPACE_GROUP_1, PSPACE_GROUP_2,
                          PSPACE_GROUP_3, PSPACE_GROUP_PARAMS})
    pspace_remove_format(record, format);
  pspace_slot& slot = record->slots[1];
  record->formats |= kCodedFrame;
  record->kind = PSPACE_KIND_CODED;
  if (!record->owns_memory) {
    slot.data = const_cast<void*>(payload);
  } else if (uint64_t{size} + extra <= slot.capacity) {
    if (payload != slot.data && size + extra) std::memcpy(slot.data, payload, size + extra);
  } else {
    // The frame does not fit: the record stays marked as a coded frame without its bytes.
    slot.size = slot.extra = 0;
    return CDSP_OK;
  }
  slot.size = size;
  slot.extra = extra;
  return CDSP_OK;
}

void pspace_copy(pspace* dst, const pspace* src, uint32_t keep) {
  const uint32_t kept = Keeps(keep);
  if (dst == src) {
    // In place, a kept transform group keeps its coded-frame marker, which shares slot 1.
    const uint32_t keep_here = kept | ((kept & PSPACE_GROUP_1) ? uint32_t{PSPACE_CODED_FRAME} : 0u);
    // Only formats that are present are removed: removing an absent format 2 would zero slot 1
    // while a kept format 16 still uses it.
    for (uint32_t format = 1; format <= PSPACE_CODED_FRAME; format <<= 1)
      if ((dst->formats & format) && !(keep_here & format)) pspace_remove_format(dst, format);
    return;
  }
  // The whole-struct copy below is meant for the metadata. The target's slots, formats, kind and
  // ownership are put back afterwards, or it would lose its own buffers and point at the source's.
  pspace_slot slots[5];
  std::memcpy(slots, dst->slots, sizeof(slots));
  const uint32_t formats = dst->formats, kind = dst->kind, owns = dst->owns_memory;
  std::memcpy(dst, src, sizeof(pspace));
  std::memcpy(dst->slots, slots, sizeof(slots));
  dst->formats = formats;
  dst->kind = kind;
  dst->owns_memory = owns;
  // Has to follow the restore, since it needs the target's own owns_memory to decide whether plane
  // pointers survive. It also resets the kind, so that the source's kind is accepted.
  pspace_remove_all(dst);

  // The loop further down ends at format 128 and passes no extra size, so a coded frame goes
  // through pspace_port_refresh. Mono follows with the same kind, which the record then accepts.
  if (src->kind == PSPACE_KIND_CODED && pspace_is_transform(src)) {
    if (keep & PSPACE_KEEP_GROUP)
      pspace_port_refresh(dst, src->slots[1].data, src->slots[1].size, src->slots[1].extra);
    if ((src->formats & PSPACE_MONO) && (keep & PSPACE_KEEP_MONO))
      pspace_attach_buffer(dst, src->slots[0].data, src->slots[0].size, PSPACE_MONO, PSPACE_KIND_CODED);
    return;
  }
  // A target without its own memory ends up sharing the source's planes, so those buffers must
  // outlive both records.
  for (uint32_t format = 1; format <= PSPACE_GROUP_PARAMS; format <<= 1) {
    if (!(src->formats & format) || !(kept & format)) continue;
    const pspace_slot& from = src->slots[pspace_format_index(format)];
    pspace_attach_buffer(dst, from.data, from.size, format, src->kind);
  }
}

// Does not look at the format bits: an embedded plane that is empty still gives its pointer, with
// size 0, so a non-null result does not show that the format is present.
void* pspace_get_buffer(const pspace* record, uint32_t format, uint32_t* size) {
  const int index = pspace_format_index(format);
  if (index < 0) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = record->slots[index].size;
  return record->slots[index].data;
}

// Apart from mono, the set must be exactly the four group planes (240) or a coded frame (272); a
// partial group does not count.
bool pspace_is_transform(const pspace* record) {
  const uint32_t rest = record->formats & ~uint32_t{PSPACE_MONO};
  return rest == kGroupTransform || rest == kCodedFrame;
}

bool pspace_has_soundfield(const pspace* record) { return (record->formats & kGroupField) == kGroupField; }

// Sums up the formats: 1 for mono, 2 for a full field, 4 for a transform group. Formats 15 give 3
// and 241 give 5. An incomplete or mixed set gives 8 alone, without the mono bit, so formats 3
// give 8.
uint32_t pspace_groups(const pspace* record) {
  const uint32_t rest = record->formats & ~uint32_t{PSPACE_MONO};
  if (rest == 0) return record->formats & PSPACE_MONO;
  if (rest == kGroupField) return (record->formats & PSPACE_MONO) | 2;
  if (pspace_is_transform(record)) return (record->formats & PSPACE_MONO) | 4;
  return 8;
}

// Without the tag the gain is 1, since the zero left by pspace_layout would otherwise silence the
// block.
float pspace_port_gain(const pspace* record) {
  return (record->tag_flags & PSPACE_TAG_GAIN) ? record->gain : 1.0f;
}

// True when at least one bit of the mask is set, unlike pspace_test_voice_bits, which wants them
// all.
bool pspace_has_tag(const pspace* record, uint32_t tag) { return (record->tag_flags & tag) != 0; }

namespace {
template <class T>
void SetTag(pspace* record, T pspace::*field, uint32_t tag, T value) {
  record->*field = value;
  record->tag_flags |= tag;
}
}  // namespace

void pspace_set_angle(pspace* record, int32_t q15) { SetTag(record, &pspace::angle_q15, PSPACE_TAG_ANGLE, q15); }
void pspace_set_tag_b(pspace* record, int32_t q15) { SetTag(record, &pspace::tag_b_q15, PSPACE_TAG_B, q15); }
void pspace_set_tag_c(pspace* record, int32_t q15) { SetTag(record, &pspace::tag_c_q15, PSPACE_TAG_C, q15); }
void pspace_set_object_id(pspace* record, int32_t id) {
  // An id outside 0 to 15 leaves both the earlier id and its presence bit as they were.
  if (id >= 0 && id <= 15) SetTag(record, &pspace::object_id, PSPACE_TAG_OBJECT, id);
}
void pspace_set_level(pspace* record, int32_t q15) { SetTag(record, &pspace::level_q15, PSPACE_TAG_LEVEL, q15); }
void pspace_set_tag_f(pspace* record, int32_t q15) { SetTag(record, &pspace::tag_f_q15, PSPACE_TAG_F, q15); }
void pspace_set_tag_g(pspace* record, int32_t q15) { SetTag(record, &pspace::tag_g, PSPACE_TAG_G, q15); }
void pspace_set_gain(pspace* record, float gain) { SetTag(record, &pspace::gain, PSPACE_TAG_GAIN, gain); }
void pspace_mark_log_event(pspace* record) { record->tag_flags |= PSPACE_TAG_LOG_EVENT; }

// Bits add up over calls and those above the low three are dropped: 9 sets just bit 0.
void pspace_set_voice_bits(pspace* record, uint32_t bits) { record->voice_bits |= bits & 7; }
void pspace_clear_voice_bits(pspace* record) { record->voice_bits = 0; }
bool pspace_test_voice_bits(const pspace* record, uint32_t bits) { return (record->voice_bits & bits) == bits; }

void pspace_clear_mode(pspace* record) { record->mode_word = 0; }
void pspace_set_mode(pspace* record, uint32_t mode) { record->mode_word = mode; }
void pspace_increment_mode(pspace* record) { ++record->mode_word; }

void pspace_set_ext(pspace* record, uint8_t type, const uint8_t* data, uint32_t length) {
  if (length > sizeof(record->ext_data)) length = sizeof(record->ext_data);
  record->ext_type = type;
  record->ext_length = length;
  if (length) std::memcpy(record->ext_data, data, length);
  record->tag_flags |= PSPACE_TAG_EXT;
}

// Does not set the presence bit, so pspace_get_ext shows the flag only once an extension was set;
// a later pspace_set_ext overwrites it.
void pspace_set_ext_flag(pspace* record) { record->ext_type |= 1; }

// The data buffer must have room for the stored length, up to 63 bytes; it is left untouched when
// there is no extension.
uint32_t pspace_get_ext(const pspace* record, uint8_t* type, uint8_t* data) {
  if (!(record->tag_flags & PSPACE_TAG_EXT)) {
    if (type) *type = 0;
    return 0;
  }
  if (type) *type = record->ext_type;
  if (data && record->ext_length) std::memcpy(data, record->ext_data, record->ext_length);
  return record->ext_length;
}

void pspace_remove_ext(pspace* record) {
  record->tag_flags &= ~uint32_t{PSPACE_TAG_EXT};
  record->ext_type = 0;
  record->ext_length = 0;
}

// -100 dB gives 0 and 0 dB gives 32767. Lower levels come out negative, as only the top is
// clamped.
int32_t level_db_to_q15(double db) { return RoundToQ15((db + 100.0) * 0.009999695 * 32768.0); }
double level_q15_to_db(int32_t q15) { return q15 / 32768.0 * 100.00305 - 100.0; }

int32_t level_power_to_q15(double power) {
  // The negated comparison also catches NaN, and the floor keeps log10 away from zero; both cases
  // end up at level 0.
  if (!(power >= 1e-10)) power = 1e-10;
  if (power > 1.0) power = 1.0;
  return level_db_to_q15(10.0 * std::log10(power));
}
double level_q15_to_power(int32_t q15) { return std::pow(10.0, level_q15_to_db(q15) / 10.0); }

int32_t unit_to_q15(double value) { return RoundToQ15(value * 32768.0); }
double unit_from_q15(int32_t q15) { return std::ldexp(static_cast<double>(q15), -15); }

namespace {
int32_t WrappedToQ15(double fraction_of_pi) {
  // The inner fmod can be negative; adding 2 and reducing again brings it into [0, 2) before the
  // shift to [-1, 1). 270 degrees is 1.5, which becomes -0.5 and -16384; 180 degrees becomes
  // -32768.
  const double w = std::fmod(std::fmod(fraction_of_pi + 1.0, 2.0) + 2.0, 2.0) - 1.0;
  return RoundToQ15(w * 32768.0);
}
}  // namespace

int32_t angle_rad_to_q15(double radians) { return WrappedToQ15(radians / M_PI); }
int32_t angle_deg_to_q15(double degrees) { return WrappedToQ15(degrees / 180.0); }
double angle_q15_to_deg(int32_t q15) { return std::ldexp(static_cast<double>(q15), -15) * 180.0; }

uint32_t q15_saturate_count(uint32_t count) { return count > 0x7FFF ? 0x7FFF : count; }

int32_t q15_wrap_add(int32_t a, int32_t b) {
  // Adding as unsigned avoids signed overflow, and keeping 16 bits wraps like an angle: 24576 +
  // 16384 (135 + 90 degrees) gives -24576, which is -135 degrees.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
}
