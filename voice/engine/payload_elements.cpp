/*
 * Converts between frame records and the byte form of sixteen element types. Each type has a size
 * bound, a reader and a writer, joined in one table that is indexed by type number and reached
 * through ovc_element. Readers check the element length before they touch bytes and store what
 * they decode in the frame; writers check the capacity and return the bytes used, or 0 when
 * nothing was written. The quantisers at the end are shared, so a change to one alters several
 * element types at once, and a code function must stay matched to its inverse.
 */
#include "voice/engine/payload_elements.h"

#include <cmath>
#include <cstring>

#include "voice/engine/bit_cursor.h"

namespace {

// An element of at most 4 bytes as a zero-padded word, so a short element reads as zero bits.
struct ShortBits {
  uint8_t bytes[4] = {0, 0, 0, 0};
  BitCursor cursor;
  // At most four bytes are copied, and a shorter element leaves the rest of the word at zero.
  ShortBits(const uint8_t* data, uint32_t length) {
    std::memcpy(bytes, data, length < 4 ? length : 4);
    bits_setup(&cursor, bytes, 32);
  }
  uint32_t get(int n) { return bits_read(&cursor, n); }
};

// Collects up to 32 bits in a zeroed word, so bits that a writer does not put stay 0 in the bytes
// it copies out.
struct BitsOut {
  uint8_t bytes[4] = {0, 0, 0, 0};
  BitCursor cursor;
  BitsOut() { bits_setup(&cursor, bytes, 32); }
  // The mask keeps the low n bits, so a value of 5 put into 2 bits becomes 1 and cannot disturb
  // its neighbours. The shift needs n below 32.
  void put(uint32_t value, int n) { bits_write(&cursor, value & ((1u << n) - 1), n); }
};

bool IsCoded(const pspace* f) { return f->kind == PSPACE_KIND_CODED; }
float FrameGain(const pspace* f) { return pspace_port_gain(f); }
uint32_t ActivityBit(const pspace* f) { return f->activity != 0 ? 1 : 0; }
// Tests the flags above the low seven bits; those seven do not count as an event.
bool HasEventTag(const pspace* f) { return (f->tag_flags & ~uint32_t{0x7F}) != 0; }

// ---- type 0: coded mono plane with a 2-byte head
uint32_t Largest0(uint32_t r) { return ovc_frame_bytes(r) + 2; }
// Byte 0 is ignored and byte 1 is the plane size. A size outside 1 to 120, or one that runs past
// the element, leaves the frame as it was; bytes after the plane are tolerated.
void Read0(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 2) return;
  const uint32_t n = b[1];
  if (n < 1 || n > 120 || n + 2 > len) return;
  pspace_attach_buffer(f, b + 2, n, PSPACE_MONO, PSPACE_KIND_CODED);
}
// A coded frame without a mono plane still yields a 2-byte head with size 0, which Read0 ignores.
// A frame of another kind yields 0 bytes.
uint32_t Write0(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 2 || !IsCoded(f)) return 0;
  uint32_t n = 0;
  const void* plane = (f->formats & PSPACE_MONO) ? pspace_get_buffer(f, PSPACE_MONO, &n) : nullptr;
  out[0] = 0;
  if (!plane || n == 0) {
    out[1] = 0;
    return 2;
  }
  // With cap at least 2 the subtraction cannot wrap. The test admits n up to cap - 2, which leaves
  // room for the head, and the size must also fit one byte.
  if (n >= cap - 1 || n > 255) return 0;
  out[1] = static_cast<uint8_t>(n);
  std::memcpy(out + 2, plane, n);
  return n + 2;
}

// ---- type 1: three coded sound-field planes
constexpr uint32_t kFieldPlanes[3] = {PSPACE_FIELD_1, PSPACE_FIELD_2, PSPACE_FIELD_3};
// The bound is three planes and the 4-byte head, or 0 once that passes 254. At 32000 it is 3 * 80
// + 4 = 244; at 40000 it would be 304, so the result is 0.
uint32_t Largest1(uint32_t r) {
  if (r > 48000) return 4;
  const uint32_t size = 3 * ovc_frame_bytes(r) + 4;
  return size <= 254 ? size : 0;
}
// The three sizes in bytes 1 to 3 are summed and checked before any plane is attached, so a bad
// element changes nothing. A size of 0 means that plane is absent and takes no bytes.
void Read1(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 4 || 4u + b[1] + b[2] + b[3] > len) return;
  uint32_t at = 4;
  for (int i = 0; i < 3; ++i) {
    const uint32_t n = b[1 + i];
    if (n) pspace_attach_buffer(f, b + at, n, kFieldPlanes[i], PSPACE_KIND_CODED);
    at += n;
  }
}
// Planes of 20, 0 and 30 bytes give the head 0, 20, 0, 30 and 54 bytes in total.
uint32_t Write1(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 4 || !IsCoded(f)) return 0;
  std::memset(out, 0, 4);
  uint32_t at = 4;
  for (int i = 0; i < 3; ++i) {
    uint32_t n = 0;
    const void* plane = (f->formats & kFieldPlanes[i]) ? pspace_get_buffer(f, kFieldPlanes[i], &n) : nullptr;
    if (!plane || n == 0) continue;
    // A plane that does not fit ends the loop, but the planes before it stay. Sizes are stored
    // only after their copy, so the head describes exactly the bytes present.
    if (n > 255 || n > cap - at) break;
    std::memcpy(out + at, plane, n);
    out[1 + i] = static_cast<uint8_t>(n);
    at += n;
  }
  return at;
}

// ---- type 2: voice bits, event tag, activity, angle, tag b
uint32_t Largest3(uint32_t) { return 3; }
// Bits 0 and 4 of the voice mask and of the head do not line up: head bits 1, 3 and 4 become voice
// bits 1, 2 and 0. Voice bits 5, for example, travel as 0x18. The optional bytes follow in fixed
// order, angle before tag b, and one cut off by the length is skipped.
void Read2(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1) return;
  const uint8_t h = b[0];
  if (h & 0x20) pspace_mark_log_event(f);
  pspace_set_voice_bits(f, ((h >> 1) & 1 ? 2 : 0) | ((h >> 3) & 1 ? 4 : 0) | ((h >> 4) & 1 ? 1 : 0));
  // One bit carries the activity, so any non-zero value that was written comes back as 2.
  f->activity = (h & 0x80) ? 2 : 0;
  uint32_t at = 1;
  if ((h & 1) && at < len) pspace_set_angle(f, ovc_from_byte_code(b[at++]));
  if ((h & 4) && at < len) pspace_set_tag_b(f, (b[at++] & 3) << 13);
}
uint32_t Write2(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  // Three bytes cover the worst case of head, angle and tag b, so those writes need no further
  // check.
  if (cap < 3) return 0;
  const bool angle = pspace_has_tag(f, PSPACE_TAG_ANGLE), tag_b = pspace_has_tag(f, PSPACE_TAG_B);
  const uint32_t v = f->voice_bits;
  out[0] = static_cast<uint8_t>((angle ? 1 : 0) | ((v & 2) ? 2 : 0) | (tag_b ? 4 : 0) | ((v & 4) ? 8 : 0) |
                                ((v & 1) ? 16 : 0) | (HasEventTag(f) ? 32 : 0) | (ActivityBit(f) << 7));
  uint32_t at = 1;
  if (angle) out[at++] = ovc_byte_code(f->angle_q15);
  if (tag_b) out[at++] = static_cast<uint8_t>((f->tag_b_q15 >> 13) & 3);
  // The trailing copy of the voice bits goes only where it fits: byte 0 carries them too.
  if (at < cap) out[at++] = static_cast<uint8_t>(((v & 2) ? 2 : 0) | ((v & 4) ? 8 : 0) | ((v & 1) ? 16 : 0));
  return at;
}

// ---- types 3 and 4: gain and tag g
uint32_t Largest2(uint32_t) { return 2; }
// Fills the low bits of the type 3 gain byte: 2 for exactly the mono plane, 3 for exactly the
// three field planes or a transform frame without mono, otherwise 0. Read3 uses only the high four
// bits and ignores this code.
uint32_t GroupCode(const pspace* f) {
  if (f->formats == PSPACE_MONO) return 2;
  const bool only_field = f->formats == (PSPACE_FIELD_1 | PSPACE_FIELD_2 | PSPACE_FIELD_3);
  if (!(f->formats & PSPACE_MONO) && (only_field || pspace_is_transform(f))) return 3;
  return 0;
}
void Read3(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 2) return;
  pspace_set_gain(f, ovc_gain16(b[0] >> 4));
  pspace_set_tag_g(f, ovc_from_byte_code(b[1]));
}
uint32_t Write3(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 2) return 0;
  out[0] = static_cast<uint8_t>(ovc_gain16_code(FrameGain(f)) << 4 | GroupCode(f));
  out[1] = ovc_byte_code(f->tag_g);
  return 2;
}
void Read4(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 2) return;
  pspace_set_gain(f, ovc_gain32(b[0] & 31));
  pspace_set_tag_g(f, ovc_from_byte_code(b[1]));
}
uint32_t Write4(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 2) return 0;
  out[0] = static_cast<uint8_t>(ovc_gain32_code(FrameGain(f)));
  out[1] = ovc_byte_code(f->tag_g);
  return 2;
}

// ---- type 5: the long metadata element
uint32_t Largest5(uint32_t) { return 5; }
// Fields are applied as they are met, so a truncated element keeps everything decoded before the
// cut. The order is head, angle, a shared byte for tag b, tag c and object id, then level with tag
// f, then voice bits.
void Read5(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1) return;
  const uint8_t h = b[0];
  if (h & 0x10) pspace_mark_log_event(f);
  f->activity = (h & 0x40) ? 2 : 0;
  uint32_t at = 1;
  if (h & 1) {
    if (at >= len) return;
    pspace_set_angle(f, ovc_from_byte_code(b[at++]));
  }
  // Any one of the three flags brings the shared byte, but only the flagged fields are set from
  // it.
  if (h & 0x0E) {
    if (at >= len) return;
    const uint8_t c = b[at++];
    if (h & 2) pspace_set_tag_b(f, (c & 3) << 13);
    if (h & 4) pspace_set_tag_c(f, ((c >> 2) & 3) << 13);
    if (h & 8) pspace_set_object_id(f, c >> 4);
  }
  if (at >= len) return;
  const uint8_t lv = b[at++];
  pspace_set_level(f, (lv & 63) << 9);
  pspace_set_tag_f(f, (lv >> 6) << 13);
  if (at >= len) return;
  const uint8_t v = b[at];
  pspace_set_voice_bits(f, ((v & 1) ? 2 : 0) | ((v & 2) ? 4 : 0) | ((v & 4) ? 1 : 0));
}
uint32_t Write5(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  // Five bytes is the longest form, with both optional bytes present, so one check covers all the
  // writes below.
  if (cap < 5) return 0;
  const bool angle = pspace_has_tag(f, PSPACE_TAG_ANGLE), tag_b = pspace_has_tag(f, PSPACE_TAG_B),
             tag_c = pspace_has_tag(f, PSPACE_TAG_C), object = pspace_has_tag(f, PSPACE_TAG_OBJECT);
  out[0] = static_cast<uint8_t>((angle ? 1 : 0) | (tag_b ? 2 : 0) | (tag_c ? 4 : 0) | (object ? 8 : 0) |
                                (HasEventTag(f) ? 16 : 0) | (ActivityBit(f) << 6));
  uint32_t at = 1;
  if (angle) out[at++] = ovc_byte_code(f->angle_q15);
  if (tag_b || tag_c || object)
    out[at++] = static_cast<uint8_t>(((f->tag_b_q15 >> 13) & 3) | (((f->tag_c_q15 >> 13) & 3) << 2) |
                                     ((f->object_id & 15) << 4));
  // The level keeps six bits: 20000 >> 9 is 39, which reads back as 39 << 9 = 19968. Negative
  // levels are sent as 0, and the cap at 63 keeps large ones out of the tag f bits.
  const int32_t level = f->level_q15 < 0 ? 0 : f->level_q15 >> 9;
  out[at++] = static_cast<uint8_t>((level > 63 ? 63 : level) | (((f->tag_f_q15 >> 13) & 3) << 6));
  const uint32_t v = f->voice_bits;
  out[at++] = static_cast<uint8_t>(((v & 2) ? 1 : 0) | ((v & 4) ? 2 : 0) | ((v & 1) ? 4 : 0));
  return at;
}

// ---- type 6: coded transform frame with both part sizes
void Read6(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 3 || 2u + b[0] + b[1] > len) return;
  pspace_port_refresh(f, b + 2, b[0], b[1]);
}
uint32_t Write6(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 2 || !IsCoded(f) || !(f->formats & PSPACE_CODED_FRAME)) return 0;
  const pspace_slot& s = f->slots[1];
  // The sum is taken in 64 bits so that it cannot wrap; the copy below relies on both sizes being
  // at most 255.
  if (!s.data || s.size > 255 || s.extra > 255 || uint64_t{s.size} + s.extra + 2 > cap) return 0;
  out[0] = static_cast<uint8_t>(s.size);
  out[1] = static_cast<uint8_t>(s.extra);
  std::memcpy(out + 2, s.data, s.size + s.extra);
  return s.size + s.extra + 2;
}

// ---- type 7: the extension
uint32_t Largest7(uint32_t) { return 64; }
// The first byte is the extension type and the rest is its data, at most 63 bytes. A length of 1
// is valid and means a type without data.
void Read7(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1 || len > 64) return;
  pspace_set_ext(f, b[0], b + 1, len - 1);
}
uint32_t Write7(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  // Rejecting a length equal to the capacity keeps one byte free for the type.
  if (!pspace_has_tag(f, PSPACE_TAG_EXT) || f->ext_length >= cap || f->ext_length > sizeof f->ext_data) return 0;
  out[0] = f->ext_type;
  std::memcpy(out + 1, f->ext_data, f->ext_length);
  return f->ext_length + 1;
}

// ---- type 8: coded mono plane
uint32_t Largest8(uint32_t r) { return ovc_frame_bytes(r); }
// There is no head here: the element length itself is the plane size, so the length passed in must
// be exact.
void Read8(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1 || len > 120) return;
  pspace_attach_buffer(f, b, len, PSPACE_MONO, PSPACE_KIND_CODED);
}
uint32_t Write8(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (!IsCoded(f) || !(f->formats & PSPACE_MONO)) return 0;
  uint32_t n = 0;
  const void* plane = pspace_get_buffer(f, PSPACE_MONO, &n);
  if (!plane || n == 0 || n > cap) return 0;
  std::memcpy(out, plane, n);
  return n;
}

// ---- type 9: coded transform frame behind its first-part size
uint32_t Largest9(uint32_t r) { return ovc_frame_bytes(r) + 1; }
// Only the first part size is sent; the second is what remains. A 61-byte element with first byte
// 40 has parts of 40 and 61 - 40 - 1 = 20 bytes. The limit of 121 is a 120-byte frame and the size
// byte.
void Read9(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1 || len > 121 || b[0] + 1u > len) return;
  pspace_port_refresh(f, b + 1, b[0], len - b[0] - 1);
}
uint32_t Write9(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (!IsCoded(f) || !(f->formats & (PSPACE_GROUP_1 | PSPACE_CODED_FRAME))) return 0;
  const pspace_slot& s = f->slots[1];
  if (!s.data || s.size + s.extra == 0 || s.size > 255 || uint64_t{s.size} + s.extra + 1 > cap) return 0;
  out[0] = static_cast<uint8_t>(s.size);
  std::memcpy(out + 1, s.data, s.size + s.extra);
  return s.size + s.extra + 1;
}

// ---- type 10: 24 bits
uint32_t Largest1Byte(uint32_t) { return 1; }
// The fields use 5, 8, 4, 1, 1 and 5 bits, 24 in all. The order and widths of the reads must match
// the puts in Write10 one for one.
void Read10(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 3) return;
  ShortBits in(b, 3);
  pspace_set_gain(f, ovc_gain32(in.get(5)));
  pspace_set_tag_g(f, ovc_tag_g_from_code8(in.get(8)));
  pspace_set_level(f, ovc_level_from_code(in.get(4)));
  f->activity = in.get(1) ? 2 : 0;
  f->frame_flag = in.get(1);
  ovc_info_from_code(f, in.get(5));
}
uint32_t Write10(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 3) return 0;
  BitsOut o;
  o.put(ovc_gain32_code(FrameGain(f)), 5);
  o.put(ovc_tag_g_code8(f->tag_g), 8);
  o.put(ovc_level_code(f), 4);
  o.put(ActivityBit(f), 1);
  o.put(f->frame_flag ? 1 : 0, 1);
  o.put(ovc_info_code(f), 5);
  std::memcpy(out, o.bytes, 3);
  return 3;
}

// ---- type 11: 8 bits
void Read11(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1) return;
  ShortBits in(b, 1);
  f->activity = in.get(1) ? 2 : 0;
  pspace_set_level(f, ovc_level_from_code(in.get(4)));
}
// Advances the caller's draw word through ovc_random_flag, so each call changes the flags of later
// packets.
uint32_t Write11(uint8_t* out, uint32_t cap, const pspace* f, uint32_t* random) {
  if (cap < 1) return 0;
  BitsOut o;
  o.put(ActivityBit(f), 1);
  o.put(ovc_level_code(f), 4);
  o.put(ovc_random_flag(f, random), 1);
  o.put(1, 1);
  o.put(0, 1);
  out[0] = o.bytes[0];
  return 1;
}

// ---- type 12: tags b and c and a coarse angle
void Read12(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1) return;
  pspace_set_tag_b(f, (b[0] >> 6) << 13);
  pspace_set_tag_c(f, ((b[0] >> 4) & 3) << 13);
  pspace_set_angle(f, (static_cast<int32_t>(b[0] & 15) - 8) * 4096);
}
uint32_t Write12(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 1) return 0;
  // The clamp keeps the shifted value within -8 to 7, so coarse stays within 0 to 15 and cannot
  // reach the tag bits. An angle of 10000 gives 2 + 8 = 10.
  int32_t angle = f->angle_q15 < -32768 ? -32768 : (f->angle_q15 > 32767 ? 32767 : f->angle_q15);
  const int32_t coarse = (angle >> 12) + 8;  // floor(angle / 4096) + 8
  out[0] = static_cast<uint8_t>((((f->tag_b_q15 >> 13) & 3) << 6) | (((f->tag_c_q15 >> 13) & 3) << 4) | coarse);
  return 1;
}

// ---- type 13: 24 bits
uint32_t ModeCode(const pspace* f) {
  if (f->mode_word == 1) return 2;
  if (f->mode_word >= 2) return 3;
  return ovc_info_code(f);
}
void Read13(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 3) return;
  ShortBits in(b, 3);
  pspace_set_gain(f, ovc_gain32(in.get(5)));
  pspace_set_tag_g(f, ovc_tag_g_from_code7(in.get(7)));
  pspace_set_level(f, ovc_level_from_code(in.get(4)));
  f->activity = static_cast<int32_t>(in.get(2));
  f->frame_flag = in.get(1);
  const uint32_t mode = in.get(5);
  // Codes below 4 mark the info as invalid, so a frame that carries mode 2 or 3 arrives without
  // info.
  ovc_info_from_code(f, mode);
  f->mode_word = mode == 2 ? 1 : (mode == 3 ? 2 : 0);
}
// The widths are 5, 7, 4, 2, 1 and 5 bits. Unlike type 10, the activity keeps its low two bits,
// and tag g gives up one bit for it.
uint32_t Write13(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 3) return 0;
  BitsOut o;
  o.put(ovc_gain32_code(FrameGain(f)), 5);
  o.put(ovc_tag_g_code7(f->tag_g), 7);
  o.put(ovc_level_code(f), 4);
  o.put(static_cast<uint32_t>(f->activity), 2);
  o.put(f->frame_flag ? 1 : 0, 1);
  o.put(ModeCode(f), 5);
  std::memcpy(out, o.bytes, 3);
  return 3;
}

// ---- type 14: activity, level, random flag
void Read14(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 1) return;
  f->activity = b[0] >> 6;
  pspace_set_level(f, ovc_level_from_code((b[0] >> 2) & 15));
}
uint32_t Write14(uint8_t* out, uint32_t cap, const pspace* f, uint32_t* random) {
  if (cap < 1) return 0;
  out[0] = static_cast<uint8_t>((static_cast<uint32_t>(f->activity) & 3) << 6 | ovc_level_code(f) << 2 |
                                ovc_random_flag(f, random) << 1);
  return 1;
}

// ---- type 15: 23 bits in 3 bytes
void Read15(pspace* f, const uint8_t* b, uint32_t len) {
  if (len < 3) return;
  ShortBits in(b, 3);
  pspace_set_tag_g(f, ovc_tag_g_from_code7(in.get(7)));
  f->frame_flag = in.get(1);
  pspace_set_level(f, ovc_level_from_code(in.get(4)));
  f->activity = static_cast<int32_t>(in.get(2));
  f->mode_word = in.get(2);
  pspace_set_gain(f, ovc_fine_gain(in.get(7)));
}
// The fields take 7, 1, 4, 2, 2 and 7 bits, so the last bit of the third byte stays 0.
uint32_t Write15(uint8_t* out, uint32_t cap, const pspace* f, uint32_t*) {
  if (cap < 3) return 0;
  BitsOut o;
  o.put(ovc_tag_g_code7(f->tag_g), 7);
  o.put(f->frame_flag ? 1 : 0, 1);
  o.put(ovc_level_code(f), 4);
  o.put(static_cast<uint32_t>(f->activity), 2);
  // Larger mode words are capped at 3, as masking alone would turn 4 into 0.
  o.put(f->mode_word > 3 ? 3 : f->mode_word, 2);
  o.put(ovc_fine_gain_code(FrameGain(f)), 7);
  std::memcpy(out, o.bytes, 3);
  return 3;
}

// The position is the element type number, so entries must not be reordered. The first value is
// the fixed size, with 0 for variable elements. The size functions are shared by result, not by
// type number: Largest3 serves types 2, 10, 13 and 15.
const ovc_element_ops kOps[kOvcElementTypes] = {
    {0, Largest0, Read0, Write0},    {0, Largest1, Read1, Write1},
    {0, Largest3, Read2, Write2},    {2, Largest2, Read3, Write3},
    {2, Largest2, Read4, Write4},    {0, Largest5, Read5, Write5},
    {0, Largest0, Read6, Write6},    {0, Largest7, Read7, Write7},
    {0, Largest8, Read8, Write8},    {0, Largest9, Read9, Write9},
    {3, Largest3, Read10, Write10},  {1, Largest1Byte, Read11, Write11},
    {1, Largest1Byte, Read12, Write12}, {3, Largest3, Read13, Write13},
    {1, Largest1Byte, Read14, Write14}, {3, Largest3, Read15, Write15},
};

}  // namespace

const ovc_element_ops* ovc_element(uint32_t type) { return type < kOvcElementTypes ? &kOps[type] : nullptr; }

// Both roundings matter: 13250 gives 265 bits and so 34 bytes. The top rate of 48000 gives 120
// bytes, the limit that Read0 and Read8 accept.
uint32_t ovc_frame_bytes(uint32_t bitrate) { return bitrate > 48000 ? 0 : (bitrate / 50 + 7) / 8; }

// Keeps the highest code whose lower edge the gain reaches; the edges lie half a step, on a log
// scale, below the values of ovc_gain32. A gain of 0.5 gives code 28, which decodes to about 0.51.
// Zero, negative and NaN gains fail every comparison and give 0.
uint32_t ovc_gain32_code(float gain) {
  uint32_t code = 0;
  for (uint32_t k = 1; k < 32; ++k)
    if (gain >= std::pow(10.0, -3.0 + (3.0 * k - 1.5) / 31.0)) code = k;
  return code;
}
float ovc_gain32(uint32_t code) { return static_cast<float>(std::pow(10.0, -3.0 + 3.0 * (code & 31) / 31.0)); }
// Works like the 32-step code with 2 dB steps from -30 dB to 0 dB. A gain of 0.5, about -6.02 dB,
// gives 12, which decodes to -6 dB.
uint32_t ovc_gain16_code(float gain) {
  uint32_t code = 0;
  for (uint32_t k = 1; k < 16; ++k)
    if (gain >= std::pow(10.0, (2.0 * k - 31.0) / 20.0)) code = k;
  return code;
}
float ovc_gain16(uint32_t code) { return static_cast<float>(std::pow(10.0, (2.0 * (code & 15) - 30.0) / 20.0)); }
// Rounds to 1.5 dB steps with 64 as 0 dB, so 0.5 gives 60. The first test keeps zero, negative and
// NaN gains away from the logarithm; their code 0 decodes to -96 dB, not to silence.
uint32_t ovc_fine_gain_code(float gain) {
  if (!(gain > 0.0f)) return 0;
  const double code = std::floor(20.0 * std::log10(gain) / 1.5 + 64.0 + 0.5);
  return code < 0 ? 0 : (code > 127 ? 127 : static_cast<uint32_t>(code));
}
float ovc_fine_gain(uint32_t code) { return static_cast<float>(std::pow(10.0, 1.5 * (static_cast<int>(code & 127) - 64) / 20.0)); }

// Rounds to steps of 512 around code 64. For 1000 the steps are 3, then -124, then -62, then 66
// after the mask, which decodes to 1024.
uint32_t ovc_tag_g_code7(int32_t tag_g) { return static_cast<uint32_t>(((tag_g >> 8) - 127) >> 1) & 127; }
// Nine codes near the centre return finer values than the 512 grid. Each of them encodes back to
// its own code, for example -273 to 63, and an edit to the table must keep that true.
int32_t ovc_tag_g_from_code7(uint32_t code) {
  switch (code & 127) {
    case 57: return -3459;
    case 58: return -2822;
    case 60: return -2185;
    case 62: return -910;
    case 63: return -273;
    case 65: return 364;
    case 67: return 1638;
    case 68: return 2276;
    case 70: return 2913;
    default: return 512 * static_cast<int32_t>(code & 127) - 32768;
  }
}
// Rounds down to steps of 256 with code 128 as zero: 1000 becomes 131 and decodes to 768.
uint32_t ovc_tag_g_code8(int32_t tag_g) { return static_cast<uint32_t>((tag_g - 32768) >> 8) & 255; }
int32_t ovc_tag_g_from_code8(uint32_t code) { return 256 * static_cast<int32_t>(code & 255) - 32768; }
// Produces a signed byte, rounding down, so -1 becomes -1 and decodes to -256. Both ends saturate
// instead of wrapping.
uint8_t ovc_byte_code(int32_t q15) {
  if (q15 >= 32768) return 127;
  if (q15 < -32768) q15 = -32768;
  return static_cast<uint8_t>(static_cast<int8_t>(q15 >> 8));
}
int32_t ovc_from_byte_code(uint8_t code) { return 256 * static_cast<int8_t>(code); }

// The scale puts level 0 at -100 dB and level 32767 at 0 dB before the 4-bit code is taken.
uint32_t ovc_level_code(const pspace* frame) {
  const double db = frame->level_q15 * (1.0 / 32768.0) * 100.00305 - 100.0;
  return static_cast<uint32_t>(level_code_from_db(static_cast<float>(db)));
}
int32_t ovc_level_from_code(uint32_t code) { return level_db_to_q15(level_db_from_code(static_cast<int>(code & 15))); }

// Code 0 means no info, including a record that is all ones, and 1 marks an odd info_c. Otherwise
// info_a is folded into 4 to 31, so 30 becomes 6 and is read back as 2.
uint32_t ovc_info_code(const pspace* f) {
  if (!f->info_valid || (f->info_a == 0xFFFFFFFFu && f->info_b == 0xFFFFFFFFu && f->info_c == 0xFFFFFFFFu)) return 0;
  if (f->info_c & 1) return 1;
  return f->info_a % 28 + 4;
}
void ovc_info_from_code(pspace* f, uint32_t code) {
  if (code < 4) {
    f->info_valid = 0;
    return;
  }
  f->info_valid = 1;
  f->info_a = code - 4;
  f->info_b = 0;
  f->info_c = 0;
}

// The draw lies within 0 to 32766, so a tag f of 32766 or more gives 1 every time, a negative one
// gives 0, and values between give 1 in proportion. The word advances on each call, whatever the
// result.
uint32_t ovc_random_flag(const pspace* frame, uint32_t* random) {
  *random = *random * 22695477u + 1u;
  return frame->tag_f_q15 >= static_cast<int32_t>(*random % 32767u) ? 1 : 0;
}
