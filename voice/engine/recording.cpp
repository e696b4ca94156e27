/*
 * Writes and parses the little-endian headers of recordings, packet records and traces, and
 * flattens a list of frames into one memory image. Stream writers build the header in a local
 * array and write it in one call, and the in-memory variants run those same writers over a memory
 * stream, so both give the same bytes. Readers consume the stream as they parse and do not rewind,
 * so each must start exactly at its header.
 */
#include "voice/engine/recording.h"

#include <cstring>

#include "voice/engine/codec_table.h"

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The top byte is widened first because shifting a promoted int of 128 or more by 24 would
// overflow into the sign.
uint32_t GetLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

bool ReadAll(cdsp_stream* s, void* data, uint32_t n) { return cdsp_stream_read(data, 1, n, s) == n; }
bool WriteAll(cdsp_stream* s, const void* data, uint32_t n) { return cdsp_stream_write(data, 1, n, s) == n; }
// Discards by reading, so a stream that ends early is noticed: 150 bytes go as 64, 64 and 22.
bool Skip(cdsp_stream* s, uint32_t n) {
  uint8_t sink[64];
  while (n) {
    const uint32_t piece = n < sizeof sink ? n : sizeof sink;
    if (!ReadAll(s, sink, piece)) return false;
    n -= piece;
  }
  return true;
}

// Both trace functions rely on this order: index 0 is TRACE_JBUF and index 1 is TRACE_NOUT.
const char kTags[2][5] = {"JBUF", "NOUT"};

}  // namespace

// The fields are "rec", a version byte, a 16-bit length of what follows, the codec and perhaps the
// value. The default value is left out, giving version 2, length 1 and 7 bytes; another value
// gives version 3, length 5 and 11 bytes.
int rec_header_write(cdsp_stream* stream, int codec, uint32_t value) {
  uint8_t bytes[11] = {'r', 'e', 'c', 2, 1, 0, static_cast<uint8_t>(codec)};
  uint32_t n = 7;
  if (value != kRecordingDefaultValue) {
    bytes[3] = 3;
    bytes[4] = 5;
    PutLe32(bytes + 7, value);
    n = 11;
  }
  return WriteAll(stream, bytes, n) ? 0 : -1;
}

// Returns -2 when the stream ends early and -1 when the content is not acceptable.
int rec_header_read(cdsp_stream* stream, int* codec, uint32_t* value) {
  uint8_t head[6];
  if (!ReadAll(stream, head, 6)) return -2;
  if (std::memcmp(head, "rec", 3) != 0) return -1;
  const uint32_t version = head[3];
  const uint32_t length = head[4] | head[5] << 8;
  // These forms supply no codec, so a fixed one is reported and any body is skipped.
  if (version == 1 || (version == 2 && length == 0)) {
    *codec = CDSP_CODEC_OVC3_ALPHA2;
    *value = kRecordingDefaultValue;
    return Skip(stream, length) ? 0 : -2;
  }
  if (version == 0 || (version > 2 && length <= 1)) return -1;
  uint8_t c;
  if (!ReadAll(stream, &c, 1)) return -2;
  if (!cdsp_codec_is_valid(c)) return -1;
  uint32_t read = 1;
  uint32_t v = kRecordingDefaultValue;
  if (version > 2) {
    uint8_t bytes[4];
    if (!ReadAll(stream, bytes, 4)) return -2;
    v = GetLe32(bytes);
    read += 4;
  }
  // Passing over unknown trailing fields leaves the stream right behind the header: a version 3
  // length of 9 has 5 bytes read and 4 skipped.
  if (length > read && !Skip(stream, length - read)) return -2;
  *codec = c;
  *value = v;
  return 0;
}

// The length field has 16 bits, so the caller must keep packets to 65535 bytes or fewer.
int packet_record_header_write(cdsp_stream* stream, uint32_t time, uint32_t length) {
  uint8_t bytes[kPacketRecordHeaderBytes];
  PutLe32(bytes, time);
  bytes[4] = 0;
  bytes[5] = static_cast<uint8_t>(length);
  bytes[6] = static_cast<uint8_t>(length >> 8);
  return WriteAll(stream, bytes, sizeof bytes) ? 0 : -1;
}

int packet_record_header_read(cdsp_stream* stream, packet_record_header* out) {
  uint8_t bytes[kPacketRecordHeaderBytes];
  // A failed read fills in 255 for the byte that the writer sets to 0, so the result differs from
  // a written header.
  if (!ReadAll(stream, bytes, sizeof bytes)) {
    *out = {0, 255, 0};
    return -1;
  }
  *out = {GetLe32(bytes), bytes[4], static_cast<uint32_t>(bytes[5] | bytes[6] << 8)};
  return 0;
}

namespace {
// Runs a header writer over a 1024-byte memory stream on `buffer`: the bytes it wrote, 0 on failure.
template <class Write>
uint32_t ToMemory(uint8_t* buffer, Write write) {
  cdsp_stream stream;
  if (!cdsp_stream_open_buffer(&stream, kRecordingPacketLimit, buffer, "wb")) return 0;
  // The position is taken before closing, as it is the number of bytes written.
  const uint32_t n = write(&stream) == 0 ? cdsp_stream_tell(&stream) : 0;
  cdsp_stream_close(&stream);
  return n;
}
}  // namespace

uint32_t rec_header_to_memory(const rec_header* header, uint8_t* buffer) {
  return ToMemory(buffer, [&](cdsp_stream* s) { return rec_header_write(s, header->codec, header->value); });
}

uint32_t packet_record_header_to_memory(const packet_record_header* header, uint8_t* buffer) {
  return ToMemory(buffer, [&](cdsp_stream* s) { return packet_record_header_write(s, header->time, header->length); });
}

// Gives the buffer size that ovc2_image_write needs, so the count limit and the skipping of empty
// frames must match there. 17 is the fixed part and 28 is seven words per frame: two frames with
// 40 and 0 bytes take 17 + 56 + 40 = 113.
uint32_t ovc2_image_size(const ovc2_list* list) {
  const uint32_t count = list->count < kOvc2ListFrames ? list->count : kOvc2ListFrames;
  uint32_t size = 17 + 28 * count;
  for (uint32_t i = 0; i < count; ++i)
    if (list->frames[i].data && list->frames[i].bytes) size += list->frames[i].bytes;
  return size;
}

uint32_t ovc2_image_write(const ovc2_list* list, uint8_t* buffer) {
  const uint32_t count = list->count < kOvc2ListFrames ? list->count : kOvc2ListFrames;
  buffer[0] = 1;
  PutLe32(buffer + 1, FloatBits(list->reference_angle));
  PutLe32(buffer + 5, list->sequence);
  PutLe32(buffer + 9, list->toggle);
  PutLe32(buffer + 13, count);
  uint32_t at = 17;
  for (uint32_t i = 0; i < count; ++i, at += 28) {
    const ovc2_frame& f = list->frames[i];
    const uint32_t words[7] = {f.bytes, FloatBits(f.gain), FloatBits(f.angle_deg), static_cast<uint32_t>(f.level),
                               f.valid, static_cast<uint32_t>(f.rate_code), f.no_voice};
    for (int k = 0; k < 7; ++k) PutLe32(buffer + at + 4 * k, words[k]);
  }
  // Payloads follow the whole table of frame records, back to back in frame order, so an offset
  // comes from summing the earlier sizes.
  for (uint32_t i = 0; i < count; ++i) {
    const ovc2_frame& f = list->frames[i];
    if (!f.data || !f.bytes) continue;
    std::memcpy(buffer + at, f.data, f.bytes);
    at += f.bytes;
  }
  return at;
}

// The version and value held in the struct are not used: version 2 is written, with the value 0
// for TRACE_NOUT and 2 otherwise.
int trace_header_write(cdsp_stream* stream, const trace_header* h) {
  uint8_t bytes[9] = {2, static_cast<uint8_t>(h->codec), static_cast<uint8_t>(h->frame_ms)};
  std::memcpy(bytes + 3, kTags[h->kind == TRACE_NOUT ? 1 : 0], 4);
  const uint32_t value = h->kind == TRACE_NOUT ? 0 : 2;
  bytes[7] = static_cast<uint8_t>(value);
  bytes[8] = static_cast<uint8_t>(value >> 8);
  return WriteAll(stream, bytes, sizeof bytes) ? 0 : -1;
}

int trace_header_read(cdsp_stream* stream, trace_header* out) {
  uint8_t head[7];
  // The version is read alone so that an unknown one gives -2 even if the stream ends right after
  // it.
  if (!ReadAll(stream, head, 1)) return -1;
  if (head[0] != 1 && head[0] != 2) return -2;
  if (!ReadAll(stream, head + 1, 6)) return -1;
  trace_header h{};
  h.version = head[0];
  h.codec = head[1];
  h.frame_ms = head[2] ? head[2] : 20;
  if (std::memcmp(head + 3, kTags[0], 4) == 0) h.kind = TRACE_JBUF;
  else if (std::memcmp(head + 3, kTags[1], 4) == 0) h.kind = TRACE_NOUT;
  else return -1;
  // Version 1 has a one-byte value and its own numbers for two codecs, which are mapped here;
  // version 2 has a two-byte value, making 9 bytes instead of 8.
  if (h.version == 1) {
    uint8_t v;
    if (!ReadAll(stream, &v, 1)) return -1;
    h.value = v;
    if (h.codec == 2) h.codec = CDSP_CODEC_OVC3_OV2_0;
    else if (h.codec == 3) h.codec = CDSP_CODEC_OVC3_OV2_1;
  } else {
    uint8_t v[2];
    if (!ReadAll(stream, v, 2)) return -1;
    h.value = v[0] | v[1] << 8;
  }
  *out = h;
  return 0;
}
