/*
 * Reads and writes WAV data over a stream and converts samples between the file's layout and the
 * caller's channel buffers. A small chunk layer tracks where each header lies and how many bytes
 * its body holds, so that sizes can be patched once they are known. Writing goes through open,
 * begin data, write frames, finish and close, in that order, since the final sizes and the 64-bit
 * form are only settled in the last two. Reading walks the chunks up to the sample data at
 * opening, then decodes frames from there and carries on into later data chunks.
 */
#include "voice/engine/wav_file.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Follows the two-byte format code in an extensible fmt body, at offset 26; compared when reading
// and copied out when writing.
const uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                               0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The helpers go byte by byte, lowest byte first, so the result doesn't depend on the byte order
// of the machine: 0x1234 is stored as 34 12.
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}
uint32_t get16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }
uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }

// ---- chunk layer ----

void chunk_init(wav_chunk* c, wav_file* f, wav_chunk* parent) {
  std::memset(c, 0, sizeof *c);
  c->file = f;
  c->parent = parent;
}

int chunk_read_header(wav_chunk* c, wav_file* f) {
  chunk_init(c, f, nullptr);
  // The position is taken before the header is read, because chunk_seek and chunk_finish return to
  // the header from it.
  if (cdsp_stream_get_position(f->stream, &c->header_position) != 0) return c->status = WAV_ERR_GET_POSITION;
  uint8_t h[8];
  const uint32_t n = cdsp_stream_read(h, 1, 8, f->stream);
  // No bytes at all is the regular end of the stream; one to seven bytes mean a header that was
  // cut off.
  if (n == 0) return c->status = WAV_END_OF_DATA;
  if (n < 8) return c->status = WAV_ERR_SHORT_HEADER;
  std::memcpy(c->id, h, 4);
  c->size = get32(h + 4);
  return c->status = 0;
}

uint32_t chunk_read(wav_chunk* c, void* data, uint32_t bytes) {
  // Reads never pass the end of the chunk: with size 100 and position 90 a request for 16 bytes
  // delivers 10. A short count can therefore mean the end of the chunk or of the stream.
  const uint64_t left = c->size - c->position;
  if (bytes > left) bytes = uint32_t(left);
  const uint32_t n = cdsp_stream_read(data, 1, bytes, c->file->stream);
  c->position += n;
  return n;
}

int chunk_seek(wav_chunk* c, uint64_t offset) {
  // An offset equal to the size is allowed; callers use it to skip the whole chunk.
  if (offset > c->size) return c->status = WAV_ERR_POSITION;
  cdsp_stream* s = c->file->stream;
  if (cdsp_stream_set_position(s, &c->header_position) != 0) return c->status = WAV_ERR_POSITION;
  // Stream seeks take a signed 32-bit distance, so the way from the header, 8 bytes of it plus the
  // offset, is covered in relative steps of at most 2^31 - 1.
  uint64_t remaining = 8 + offset;
  while (remaining > 0) {
    const uint64_t step = remaining > 0x7FFFFFFF ? 0x7FFFFFFF : remaining;
    if (cdsp_stream_seek(s, int32_t(step), 1) != 0) return c->status = WAV_ERR_POSITION;
    remaining -= step;
  }
  c->position = offset;
  return c->status = 0;
}

int chunk_begin(wav_chunk* c, wav_file* f, const char* id, wav_chunk* parent) {
  chunk_init(c, f, parent);
  std::memcpy(c->id, id, 4);
  // New chunks go at the end of the stream, wherever earlier header patching left the position.
  if (cdsp_stream_seek(f->stream, 0, 2) != 0) return c->status = WAV_ERR_POSITION;
  if (cdsp_stream_get_position(f->stream, &c->header_position) != 0) return c->status = WAV_ERR_GET_POSITION;
  // The size field is written as 0 for now, and chunk_finish fills it in. In memory, size 0 marks
  // a chunk that may still grow.
  uint8_t h[8] = {};
  std::memcpy(h, id, 4);
  if (cdsp_stream_write(h, 1, 8, f->stream) != 8) return c->status = WAV_ERR_WRITE;
  // The header bytes belong to the bodies of all enclosing chunks. The body bytes are added to the
  // parent later, by chunk_finish.
  for (wav_chunk* a = parent; a != nullptr; a = a->parent) a->position += 8;
  return c->status = 0;
}

int chunk_write(wav_chunk* c, const void* data, uint32_t bytes) {
  // A chunk that already has a size is fixed and can only be filled up to it. This is how the
  // reserved chunk is overwritten without running into the one after it.
  if (c->size != 0 && c->position + bytes > c->size) return c->status = WAV_ERR_CHUNK_FULL;
  const uint32_t n = cdsp_stream_write(data, 1, bytes, c->file->stream);
  c->position += n;
  return c->status = n == bytes ? 0 : WAV_ERR_WRITE;
}

int chunk_finish(wav_chunk* c) {
  if (c->position > c->size) {
    // Only the growth since the last call is passed to the parent, so finishing a chunk twice
    // doesn't count its bytes twice.
    if (c->parent != nullptr) c->parent->position += c->position - c->size;
    c->size = c->position;
  }
  cdsp_stream* s = c->file->stream;
  if (cdsp_stream_set_position(s, &c->header_position) != 0) return c->status = WAV_ERR_POSITION;
  uint8_t h[8];
  std::memcpy(h, c->id, 4);
  const bool big = c->size > 0xFFFFFFFFu;
  // A size that doesn't fit the field is written as all ones and reported to the caller;
  // wav_finish relies on that result to choose the 64-bit form.
  put32(h + 4, big ? 0xFFFFFFFFu : uint32_t(c->size));
  if (cdsp_stream_write(h, 1, 8, s) != 8) return c->status = WAV_ERR_WRITE;
  return c->status = big ? WAV_SIZE_OVER_32_BITS : 0;
}

int call_handlers(wav_chunk_handler* list, wav_chunk* chunk) {
  int negative = 0, first = 0;
  // Every handler runs even after one has failed. The last negative result wins; without one, the
  // first other nonzero result is returned.
  for (wav_chunk_handler* h = list; h != nullptr; h = h->next) {
    const int r = h->function(chunk, h->user);
    if (r < 0) negative = r;
    else if (r != 0 && first == 0) first = r;
  }
  return negative != 0 ? negative : first;
}

bool id_is(const wav_chunk* c, const char* id) { return std::memcmp(c->id, id, 4) == 0; }

// ---- samples ----

int32_t round_clamped(double x, double scale, int64_t lo, int64_t hi) {
  if (std::isnan(x)) return 0;
  // Out-of-range input is settled before scaling, which keeps the final cast in range. The clamp
  // after rounding is still needed: in 16 bits 0.99999 scales to 32767.67 and rounds to 32768, one
  // too many.
  if (x >= 1.0) return int32_t(hi);
  if (x <= -1.0) return int32_t(lo);
  double v = std::round(x * scale);  // half away from zero
  if (v > double(hi)) v = double(hi);
  if (v < double(lo)) v = double(lo);
  return int32_t(v);
}

// Truncates towards zero where round_clamped rounds. The checks come first because casting an
// out-of-range double to an integer is undefined.
int32_t double_to_31(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 1.0) return INT32_MAX;
  if (x <= -1.0) return INT32_MIN;
  return int32_t(std::trunc(x * 2147483648.0));
}

// Negative zero compares equal to zero, so it comes out as positive zero; a NaN passes through.
float float_bits_clean(float x) { return x == 0.0f ? 0.0f : x; }

// s / 2^31 with the bits below the 24-bit mantissa dropped, not rounded.
float int32_to_float_truncated(int32_t s) {
  // The magnitude is held in 64 bits because INT32_MIN has no positive counterpart in 32. For
  // INT32_MAX the width is 31, so 7 bits are dropped and the result is 0.99999994; rounding would
  // have given 1.0.
  int64_t a = s < 0 ? -int64_t{s} : int64_t{s};
  int width = 0;
  for (int64_t t = a; t != 0; t >>= 1) ++width;
  if (width > 24) a = (a >> (width - 24)) << (width - 24);
  const float m = float(double(a) / 2147483648.0);
  return s < 0 ? -m : m;
}

// One descriptor sample into `bytes` bytes of file sample (float files: bytes 4).
void encode_sample(const cdsp_channel_buffers* d, uint32_t channel, uint64_t index, bool float_file,
                   uint32_t bytes, uint8_t* out) {
  const void* base = d->channel_ptrs[channel];
  const int bits = int(bytes * 8);
  if (float_file) {
    float f = 0;
    switch (d->format) {
      case CDSP_SAMPLE_FLOAT32_RAW: f = float_bits_clean(static_cast<const float*>(base)[index]); break;
      case CDSP_SAMPLE_FLOAT64: f = float_bits_clean(float(static_cast<const double*>(base)[index])); break;
      case CDSP_SAMPLE_INT16: f = float(static_cast<const int16_t*>(base)[index]) / 32768.0f; break;
      default: f = int32_to_float_truncated(static_cast<const int32_t*>(base)[index]); break;
    }
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(out, u);
    return;
  }
  int32_t v = 0;  // the sample in `bits` bits, signed
  switch (d->format) {
    case CDSP_SAMPLE_FLOAT32_RAW:
    case CDSP_SAMPLE_FLOAT64: {
      const double x = d->format == CDSP_SAMPLE_FLOAT64 ? static_cast<const double*>(base)[index]
                                                       : double(static_cast<const float*>(base)[index]);
      if (d->format == CDSP_SAMPLE_FLOAT64) {
        // Doubles are truncated to 32 bits and then shifted, while floats are rounded straight to
        // the target width. In 16 bits 0.00002 is 0.655 of a step, so it becomes 0 from a double
        // but 1 from a float.
        v = double_to_31(x) >> (32 - bits);
      } else {
        const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
        v = round_clamped(x, double(int64_t{1} << (bits - 1)), -hi - 1, hi);
      }
      break;
    }
    case CDSP_SAMPLE_INT16: {
      const int32_t s = static_cast<const int16_t*>(base)[index];
      // The shift to a wider sample is done unsigned, since shifting a negative value left is not
      // defined in older C++. A 24-bit file gets s << 8, an 8-bit file s >> 8.
      v = bits >= 16 ? int32_t(uint32_t(s) << (bits - 16)) : s >> (16 - bits);
      break;
    }
    default: {
      const int32_t s = static_cast<const int32_t*>(base)[index];
      v = s >> (32 - bits);
      break;
    }
  }
  // One-byte samples are stored unsigned around 128: -128 becomes 0, 0 becomes 128 and 127 becomes
  // 255.
  if (bytes == 1) {
    out[0] = uint8_t(v + 128);
    return;
  }
  for (uint32_t b = 0; b < bytes; ++b) out[b] = uint8_t(uint32_t(v) >> (8 * b));
}

void decode_sample(const uint8_t* in, uint32_t bytes, bool float_file, const cdsp_channel_buffers* d,
                   uint32_t channel, uint64_t index) {
  void* base = d->channel_ptrs[channel];
  const cdsp_sample_format fmt = d->format;
  if (float_file) {
    const uint32_t u = get32(in);
    float x;
    std::memcpy(&x, &u, 4);
    const uint32_t exponent = (u >> 23) & 0xFF;
    // Exponent 0 covers both zeros and denormals, so these and NaN are read as plain zero.
    // Infinities become full scale, 1 or -1.
    bool zero = exponent == 0 || std::isnan(x);
    if (std::isinf(x)) x = x > 0 ? 1.0f : -1.0f;
    if (zero) x = 0.0f;
    switch (fmt) {
      case CDSP_SAMPLE_FLOAT32_RAW: static_cast<float*>(base)[index] = x; break;
      case CDSP_SAMPLE_FLOAT64: static_cast<double*>(base)[index] = x; break;
      case CDSP_SAMPLE_INT16: {
        // Full scale 1.0 gives 32768, which doesn't fit, so the clamp brings it to 32767.
        double v = std::trunc(double(x) * 32768.0);
        static_cast<int16_t*>(base)[index] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        break;
      }
      default: {
        double v = std::trunc(double(x) * 2147483648.0);
        // The limits are compared as doubles before the cast, so the cast itself only sees values
        // that fit.
        static_cast<int32_t*>(base)[index] =
            v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : int32_t(v);
        break;
      }
    }
    return;
  }
  // The sample as a left-aligned 32-bit value.
  int32_t s32;
  if (bytes == 1) {
    s32 = int32_t(uint32_t(int32_t(in[0]) - 128) << 24);
  } else {
    uint32_t u = 0;
    // The last byte in the file lands in the top byte and unused low bytes stay zero: 56 34 12
    // becomes 0x12345600. This needs 1 to 4 bytes per sample, which wav_read_frames ensures.
    for (uint32_t b = 0; b < bytes; ++b) u |= uint32_t{in[b]} << (8 * (b + 4 - bytes));
    s32 = int32_t(u);
  }
  switch (fmt) {
    case CDSP_SAMPLE_FLOAT32_RAW: static_cast<float*>(base)[index] = float(double(s32) / 2147483648.0); break;
    case CDSP_SAMPLE_FLOAT64: static_cast<double*>(base)[index] = double(s32) / 2147483648.0; break;
    case CDSP_SAMPLE_INT16: static_cast<int16_t*>(base)[index] = int16_t(s32 >> 16); break;
    default: static_cast<int32_t*>(base)[index] = s32; break;
  }
}

// Depends on the enumerators of the supported formats lying in one run from INT16 to FLOAT64.
bool format_ok(cdsp_sample_format f) { return f >= CDSP_SAMPLE_INT16 && f <= CDSP_SAMPLE_FLOAT64; }

int append_data(wav_file* f, const uint8_t* bytes, uint32_t n) {
  int limit = 0;
  if (!(f->flags & WAV_FLAG_RF64)) {
    // The RIFF position doesn't include the sample bytes until the data chunk is finished, so the
    // two are added to get the size the RIFF header will need. If that is 100 over the 32-bit
    // limit, n shrinks by 100, the rest is written and the limit is reported.
    const uint64_t sum = f->riff_chunk->position + f->data_chunk->position + n;
    if (sum > 0xFFFFFFFFu) {
      n -= uint32_t(sum - 0xFFFFFFFFu);
      limit = WAV_ERR_4GIB;
    }
  }
  const int r = chunk_write(f->data_chunk, bytes, n);
  return r != 0 ? r : limit;
}

void close_own(wav_file* f) {
  // A stream passed in by the caller stays open; only the pointer to it is dropped.
  if (f->owns_stream) cdsp_stream_close(&f->own_stream);
  f->owns_stream = 0;
  f->stream = nullptr;
}

// Raw sample bytes from the data, continuing into a following data chunk.
int read_raw(wav_file* f, uint8_t* out, uint32_t bytes, uint32_t* got) {
  *got = 0;
  if (f->data_chunk == nullptr || f->stream == nullptr) return WAV_ERR_NO_DATA;
  while (*got < bytes) {
    *got += chunk_read(f->data_chunk, out + *got, bytes - *got);
    // Short of the request, the current chunk or the stream has ended. Reading the next header
    // tells which, and an end of data is returned with *got still holding the bytes already
    // delivered.
    if (*got == bytes) break;
    wav_chunk next;
    const int r = chunk_read_header(&next, f);
    if (r != 0) return r;
    if (id_is(&next, "data")) {
      *f->data_chunk = next;
      continue;
    }
    f->flags |= WAV_FLAG_OTHER_CHUNK;
    // The handlers' results are ignored here, unlike during opening, where a negative one stops
    // the read.
    call_handlers(f->handlers, &next);
    if (chunk_seek(&next, next.size) != 0) return WAV_ERR_POSITION;
  }
  return 0;
}

int parse_fmt(wav_file* f, wav_chunk* c) {
  uint8_t b[40] = {};
  // The buffer is zeroed and filled with at most 40 bytes, so shorter bodies are fine as long as
  // the 16 basic bytes are there.
  const uint32_t n = chunk_read(c, b, c->size < 40 ? uint32_t(c->size) : 40);
  if (n < 16) return WAV_ERR_FMT;
  wav_format_fields& w = f->format;
  w.format_code = int16_t(get16(b));
  w.channels = uint16_t(get16(b + 2));
  w.sample_rate = get32(b + 4);
  w.bytes_per_second = get32(b + 8);
  w.block_align = uint16_t(get16(b + 12));
  w.bits_per_sample = uint16_t(get16(b + 14));
  // Rounds up to whole bytes: 20 bits take 3.
  w.bytes_per_sample = uint16_t((w.bits_per_sample + 7) / 8);
  const uint32_t extension = n >= 18 ? get16(b + 16) : 0;
  w.valid_bits = int16_t(w.bits_per_sample);
  w.channel_mask = 0;
  // Frame sizes and counts divide by these.
  if (w.channels == 0 || w.bits_per_sample == 0) return WAV_ERR_FMT;
  int result = 0;
  if (w.format_code == 3) {
    f->flags |= WAV_FLAG_FLOAT;
  } else if (uint16_t(w.format_code) == 0xFFFE) {
    f->flags |= WAV_FLAG_EXTENSIBLE;
    if (n < 40 || extension < 22) return WAV_ERR_FMT;
    w.valid_bits = int16_t(get16(b + 18));
    w.channel_mask = get32(b + 20);
    // Reads the two-byte code together with the first two bytes of the tail, which are zero in
    // kGuidTail, so code equals 3 or 1 only if those are zero too.
    const uint32_t code = get32(b + 24);
    if (std::memcmp(b + 26, kGuidTail, 14) == 0 && code == 3) f->flags |= WAV_FLAG_FLOAT;
    else if (!(std::memcmp(b + 26, kGuidTail, 14) == 0 && code == 1)) result = WAV_WARN_SUBFORMAT;
  }
  // Only 4-byte floats are defined here; reading wider ones 4 bytes at a time gives noise.
  if ((f->flags & WAV_FLAG_FLOAT) && w.bytes_per_sample != 4) return WAV_ERR_FMT;
  return result;
}

int open_read(wav_file* f) {
  // The same slot is reused for each header and ends up describing the data chunk. It lives in the
  // file object, so data_chunk can keep pointing to it.
  wav_chunk* c = &f->chunks[0];
  f->chunk_count = 1;
  for (;;) {
    const int r = chunk_read_header(c, f);
    if (r == WAV_END_OF_DATA) return WAV_ERR_NO_RIFF;
    if (r != 0) return r;
    if (id_is(c, "RIFF")) break;
    if (id_is(c, "RF64")) {
      f->flags |= WAV_FLAG_RF64;
      break;
    }
  }
  f->riff_size = c->size;
  uint8_t wave[4];
  if (cdsp_stream_read(wave, 1, 4, f->stream) != 4) return WAV_ERR_NO_RIFF;
  if (std::memcmp(wave, "WAVE", 4) != 0) return WAV_ERR_NOT_WAVE;
  int result = 0, fmt_count = 0, ds64_count = 0;
  for (;;) {
    const int r = chunk_read_header(c, f);
    if (r == WAV_END_OF_DATA) return WAV_ERR_NO_DATA;
    if (r != 0) return r;
    if (id_is(c, "data")) break;
    int step = 0;
    // The 64-bit sizes are honoured only if the file began with the RF64 tag; otherwise such a
    // chunk goes to the handlers like any other.
    if (id_is(c, "ds64") && (f->flags & WAV_FLAG_RF64)) {
      uint8_t b[16];
      if (chunk_read(c, b, 16) < 16) return WAV_ERR_DS64;
      f->riff_size = get64(b);
      f->data_size = get64(b + 8);
      ++ds64_count;
    } else if (id_is(c, "fmt ")) {
      if (++fmt_count > 1) return WAV_ERR_FMT;
      step = parse_fmt(f, c);
    } else {
      f->flags |= WAV_FLAG_OTHER_CHUNK;
      step = call_handlers(f->handlers, c);
    }
    if (step < 0) return step;
    // A positive result doesn't stop the reading; the last one becomes the return value of the
    // open call.
    if (step > 0) result = step;
    // Seeks from the chunk's own header, so it doesn't matter how much of the body was read by a
    // handler or by the parser.
    if (chunk_seek(c, c->size) != 0) return WAV_ERR_POSITION;
  }
  // The 32-bit field can't hold a large size, so the one from ds64 replaces it. That chunk must
  // have come before the data, which the count below checks.
  if (f->flags & WAV_FLAG_RF64) c->size = f->data_size;
  else f->data_size = c->size;
  if (fmt_count != 1) return WAV_ERR_FMT;
  if ((f->flags & WAV_FLAG_RF64) && ds64_count != 1) return WAV_ERR_DS64;
  c->position = 0;
  f->data_chunk = c;
  return result;
}

// Also wipes the record of an open stream, so a file in use must be closed before the object is
// opened again.
void clear(wav_file* f) { std::memset(static_cast<void*>(f), 0, sizeof *f); }

}  // namespace

wav_format_fields* wav_format(wav_file* file) { return &file->format; }

int wav_open_write(wav_file* f, const char* path, cdsp_stream* stream, uint32_t flags,
                   uint32_t sample_rate, uint32_t channels, uint32_t channel_mask, uint32_t bits) {
  clear(f);
  if (path != nullptr) {
    if (cdsp_stream_open_file(&f->own_stream, path, "wb") == nullptr) return WAV_ERR_OPEN;
    f->stream = &f->own_stream;
    f->owns_stream = 1;
  } else if (stream != nullptr) {
    f->stream = stream;
  } else {
    return WAV_ERR_OPEN;
  }
  // Checked after the stream is set up, so an owned stream has to be closed on this way out.
  if (channels == 0 || channels > 0xFFFF || bits == 0) {
    close_own(f);
    return WAV_ERR_FMT;
  }
  f->writing = 1;
  // Only the extensible header has room for a channel mask, so giving a mask forces that form.
  if (channel_mask != 0) flags |= WAV_FLAG_EXTENSIBLE;
  f->flags = flags;
  wav_format_fields& w = f->format;
  const bool floats = flags & WAV_FLAG_FLOAT;
  w.format_code = int16_t(flags & WAV_FLAG_EXTENSIBLE ? 0xFFFE : floats ? 3 : 1);
  uint32_t bytes;
  if (floats) {
    bytes = 4;
    w.valid_bits = int16_t(bits < 24 ? bits : 24);
  } else {
    w.valid_bits = int16_t(bits < 32 ? bits : 32);
    // Samples take whole bytes: 20 bits give valid_bits 20, 3 bytes and bits_per_sample 24.
    bytes = (uint32_t(w.valid_bits) + 7) / 8;
  }
  w.channels = uint16_t(channels);
  w.sample_rate = sample_rate;
  w.channel_mask = channel_mask;
  w.bytes_per_sample = uint16_t(bytes);
  w.bits_per_sample = uint16_t(bytes * 8);
  w.block_align = uint16_t(channels * bytes);
  w.bytes_per_second = w.block_align * sample_rate;

  f->riff_chunk = &f->chunks[0];
  f->reserve_chunk = &f->chunks[1];
  f->data_chunk = &f->chunks[2];
  // Doubles as a progress mark. It reaches 3 only in wav_begin_data, and writing frames or
  // finishing is refused before that.
  f->chunk_count = 1;
  int r = chunk_begin(f->riff_chunk, f, "RIFF", nullptr);
  if (r == 0) r = chunk_write(f->riff_chunk, "WAVE", 4);
  if (r == 0 && (flags & WAV_FLAG_RF64)) {
    // Reserves exactly the 28 bytes that wav_finish needs for the 64-bit sizes. They have to be
    // set aside now, because the chunks after them can't be moved later.
    const uint8_t zeros[28] = {};
    f->chunk_count = 2;
    r = chunk_begin(f->reserve_chunk, f, "JUNK", f->riff_chunk);
    if (r == 0) r = chunk_write(f->reserve_chunk, zeros, 28);
    if (r == 0) r = chunk_finish(f->reserve_chunk);
  }
  if (r == 0) {
    const bool ext = flags & WAV_FLAG_EXTENSIBLE;
    uint8_t body[40] = {};
    put16(body, uint16_t(w.format_code));
    put16(body + 2, w.channels);
    put32(body + 4, w.sample_rate);
    put32(body + 8, w.bytes_per_second);
    put16(body + 12, w.block_align);
    put16(body + 14, w.bits_per_sample);
    if (ext) {
      put16(body + 16, 22);
      put16(body + 18, uint16_t(w.valid_bits));
      put32(body + 20, w.channel_mask);
      // Writes four bytes, the upper two of which the tail then overwrites.
      put32(body + 24, floats ? 3 : 1);
      std::memcpy(body + 26, kGuidTail, 14);
    }
    wav_chunk fmt;
    r = chunk_begin(&fmt, f, "fmt ", f->riff_chunk);
    // The plain form is 18 bytes, the 16 basic ones plus an extension length of 0.
    if (r == 0) r = chunk_write(&fmt, body, ext ? 40 : 18);
    if (r == 0) r = chunk_finish(&fmt);
  }
  if (r != 0) {
    close_own(f);
    // Clearing this makes the later write calls refuse the file after a failed open.
    f->writing = 0;
  }
  return r;
}

int wav_open_write_file(wav_file* file, const char* path, uint32_t flags, uint32_t sample_rate,
                        uint32_t channels, uint32_t channel_mask, uint32_t bits) {
  if (path == nullptr) return WAV_ERR_OPEN;
  return wav_open_write(file, path, nullptr, flags, sample_rate, channels, channel_mask, bits);
}

int wav_open_write_stream(wav_file* file, cdsp_stream* stream, uint32_t flags, uint32_t sample_rate,
                          uint32_t channels, uint32_t bits) {
  return wav_open_write(file, nullptr, stream, flags, sample_rate, channels, 0, bits);
}

int wav_begin_data(wav_file* f) {
  if (!f->writing) return WAV_ERR_NO_DATA;
  f->chunk_count = 3;
  return chunk_begin(f->data_chunk, f, "data", f->riff_chunk);
}

int wav_write_frames(wav_file* f, const cdsp_channel_buffers* d, uint32_t frames) {
  if (!f->writing || f->chunk_count < 3) return WAV_ERR_NO_DATA;
  if (d->channels < f->format.channels) return WAV_ERR_CHANNELS;
  if (!format_ok(d->format)) return WAV_ERR_SAMPLE_FORMAT;
  const uint32_t bytes = f->format.bytes_per_sample;
  const bool floats = f->flags & WAV_FLAG_FLOAT;
  const uint32_t frame_bytes = f->format.block_align;
  // Works in blocks of whole frames of up to 16384 bytes: 16-bit stereo gives 4096 frames at a
  // time. A frame larger than that is handled alone.
  const uint32_t per_block = frame_bytes >= 16384 ? 1 : 16384 / frame_bytes;
  std::vector<uint8_t> buffer(size_t{per_block} * frame_bytes);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = frames - done < per_block ? frames - done : per_block;
    uint8_t* out = buffer.data();
    for (uint32_t k = 0; k < n; ++k) {
      // The stride is the distance between two samples of one channel, so separate and interleaved
      // buffers both work.
      const uint64_t index = uint64_t{done + k} * d->stride;
      for (uint32_t c = 0; c < f->format.channels; ++c, out += bytes) encode_sample(d, c, index, floats, bytes, out);
    }
    const int r = append_data(f, buffer.data(), n * frame_bytes);
    if (r != 0) return r;
    done += n;
  }
  return 0;
}

int wav_finish(wav_file* f) {
  if (!f->writing || f->chunk_count < 3) return WAV_ERR_NO_DATA;
  // The data chunk must be finished first, as that adds its bytes to the RIFF chunk. A plain file
  // with 1000 sample bytes then has a RIFF size of 4 + 26 + 8 + 1000 = 1038.
  int r = chunk_finish(f->data_chunk);
  if (r < 0) return r;
  r = chunk_finish(f->riff_chunk);
  // Without need or request for the 64-bit form the work ends here, and a reserved chunk simply
  // stays in the file as JUNK.
  if (!(f->flags & WAV_FLAG_RF64) || (r != WAV_SIZE_OVER_32_BITS && !(f->flags & WAV_FLAG_FORCE_RF64))) return r;
  wav_chunk* ds = f->reserve_chunk;
  // Going back to offset 0 also resets the position, so the 28 bytes fit the size fixed at
  // opening.
  const int moved = chunk_seek(ds, 0);
  if (moved != 0) return moved;
  std::memcpy(ds->id, "ds64", 4);
  uint8_t body[28] = {};
  put64(body, f->riff_chunk->size);
  put64(body + 8, f->data_chunk->size);
  // The third value is the number of frames, the data size divided by the bytes per frame.
  put64(body + 16, f->data_chunk->size / f->format.block_align);
  const int written = chunk_write(ds, body, 28);
  const int finished = chunk_finish(ds);
  // Changes the tag in memory only. The stream still says RIFF until wav_close writes this header
  // again, so closing is part of producing a 64-bit file.
  std::memcpy(f->riff_chunk->id, "RF64", 4);
  return finished != 0 ? finished : written;
}

void wav_close(wav_file* f) {
  // Rewrites the RIFF header with its current tag and size. The data chunk isn't finished here, so
  // wav_finish has to come first.
  if (f->writing && f->stream != nullptr) chunk_finish(f->riff_chunk);
  f->writing = 0;
  close_own(f);
  f->data_chunk = nullptr;
}

int wav_open_read_file(wav_file* f, const char* path, wav_chunk_handler* handlers) {
  clear(f);
  if (path == nullptr || cdsp_stream_open_file(&f->own_stream, path, "rb") == nullptr) return WAV_ERR_OPEN;
  f->stream = &f->own_stream;
  f->owns_stream = 1;
  f->handlers = handlers;
  const int r = open_read(f);
  // Only negative results close the file; after a positive one it is open and can be read.
  if (r < 0) close_own(f);
  return r;
}

int wav_open_read_stream(wav_file* f, cdsp_stream* stream, wav_chunk_handler* handlers) {
  clear(f);
  if (stream == nullptr) return WAV_ERR_OPEN;
  f->stream = stream;
  f->handlers = handlers;
  const int r = open_read(f);
  if (r < 0) {
    f->stream = nullptr;
    f->data_chunk = nullptr;
  }
  return r;
}

uint64_t wav_frame_count(const wav_file* f) {
  // Counts in bits, so sample widths that aren't whole bytes work too: 1000 bytes of 16-bit stereo
  // give 8000 / 32 = 250 frames. A partial frame at the end is left out.
  const uint64_t bits = uint64_t{f->format.channels} * f->format.bits_per_sample;
  return bits == 0 ? 0 : f->data_size * 8 / bits;
}

int wav_seek_frame(wav_file* f, uint64_t frame) {
  // The frame just past the last one is refused too, so this can't be used to move to the end.
  if (f->data_chunk == nullptr || f->writing || frame >= wav_frame_count(f)) return WAV_ERR_NO_DATA;
  const uint64_t bits = uint64_t{f->format.channels} * f->format.bits_per_sample;
  if (bits % 8 != 0) return WAV_ERR_SEEK;
  return chunk_seek(f->data_chunk, frame * (bits / 8)) == 0 ? 0 : WAV_ERR_SEEK;
}

int wav_read_frames(wav_file* f, const cdsp_channel_buffers* d, uint32_t frames, uint32_t* frames_read) {
  *frames_read = 0;
  if (f->data_chunk == nullptr || f->writing) return WAV_ERR_NO_DATA;
  if (d->channels < f->format.channels) return WAV_ERR_CHANNELS;
  if (!format_ok(d->format)) return WAV_ERR_SAMPLE_FORMAT;
  const uint32_t bytes = f->format.bytes_per_sample;
  // Wider samples can't be decoded, so the call returns 0 with no frames read; callers should look
  // at *frames_read as well as the result.
  if (bytes > 4) return 0;
  const bool floats = f->flags & WAV_FLAG_FLOAT;
  const uint32_t frame_bytes = uint32_t{f->format.channels} * bytes;
  const uint32_t per_block = frame_bytes >= 16384 ? 1 : 16384 / frame_bytes;
  std::vector<uint8_t> buffer(size_t{per_block} * frame_bytes);
  while (*frames_read < frames) {
    const uint32_t want = frames - *frames_read < per_block ? frames - *frames_read : per_block;
    uint32_t got = 0;
    const int r = read_raw(f, buffer.data(), want * frame_bytes, &got);
    // Whole frames received before an end or an error are still decoded and counted. Only then is
    // r returned, so a nonzero result can come with valid frames.
    const uint32_t whole = got / frame_bytes;
    const uint8_t* in = buffer.data();
    for (uint32_t k = 0; k < whole; ++k) {
      const uint64_t index = uint64_t{*frames_read + k} * d->stride;
      for (uint32_t c = 0; c < f->format.channels; ++c, in += bytes) decode_sample(in, bytes, floats, d, c, index);
    }
    *frames_read += whole;
    if (r != 0) return r;
  }
  return 0;
}
