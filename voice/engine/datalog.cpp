/*
 * Keeps recent samples per channel in one memory block that holds the head, two pointer tables and
 * the sample buffers. Layout first measures that block and then builds it, either for
 * datalog_create or inside an owner's memory. The float, word and byte writers share one template
 * that converts, stores and moves the positions under a lock it only tries. Dumps wait for that
 * lock and emit the held frames in up to two spans, split where the ring wraps.
 */
#include "voice/engine/datalog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "voice/engine/sample_format.h"
#include "voice/engine/wav_file.h"

// All channels share one read and one write position, counted in frames. Equal positions mean
// empty, so one slot stays unused and `capacity` is one more than the frames kept.
struct datalog {
  std::mutex lock;
  uint32_t channels;
  uint8_t** buffers;       // one per channel, `capacity` samples
  void** dump_ptrs;  // used while writing a dump
  uint32_t read_pos, write_pos, capacity, total;
  uint32_t bits, sample_bytes, float_samples, wav_flags;
  uint32_t format_code;  // 2 for 8-bit rings, else the sample format of the frame writer
};

namespace {

// Works for any nonzero `a`, not just powers of two: 13 aligned to 8 gives 20 / 8 * 8 = 16.
size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// UINT32_MAX frames are refused because the capacity is one larger and must still fit in 32 bits.
bool settings_ok(const datalog_settings* s) {
  if (s == nullptr || s->channels == 0 || s->frames == 0 || s->frames == UINT32_MAX) return false;
  if (s->float_samples) return s->bits == 32 || s->bits == 64;
  return s->bits == 8 || s->bits == 16 || s->bits == 32;
}

// Lies between 0 and capacity - 1. With capacity 10, read 7 and write 2, the ring has wrapped and
// holds 2 + 10 - 7 = 5 frames.
uint32_t held_frames(const datalog* r) {
  return r->write_pos >= r->read_pos ? r->write_pos - r->read_pos : r->write_pos + r->capacity - r->read_pos;
}

// When a write outruns the free room, the oldest frames are given up by placing the read position
// just past the write position. With capacity 5, read 0 and write 3, one slot is free; writing 2
// frames moves write to 0 and read to 1, so 4 frames are held.
void after_write(datalog* r, uint32_t free_before, uint32_t count) {
  if (free_before < count) r->read_pos = (r->write_pos + 1) % r->capacity;
}

}  // namespace

// With null memory it only reports the size. Otherwise it builds the ring in place, and `memory`
// must be aligned for the head and have at least the reported size. Bad settings or a size that
// does not fit give -2.
int datalog_layout(void* memory, size_t* size, const datalog_settings* s) {
  if (!settings_ok(s)) return -2;
  const uint32_t bytes = s->bits / 8;
  const uint64_t capacity = uint64_t{s->frames} + 1;
  size_t at = align_up(sizeof(datalog), alignof(void*));
  const size_t table = at;
  at += sizeof(void*) * s->channels;
  at = align_up(at, 8);
  const size_t buffers = at;
  const size_t per_channel = align_up(size_t(capacity * bytes), 8);
  // The first test catches a per-channel size that was cut short or wrapped, the second a total
  // that would exceed SIZE_MAX.
  if (per_channel / bytes < capacity || (SIZE_MAX - at) / s->channels < per_channel) return -2;
  at += per_channel * s->channels;
  const size_t dump_table = at;
  at += sizeof(void*) * s->channels;
  if (size) *size = at;
  if (memory == nullptr) return 0;

  auto* base = static_cast<uint8_t*>(memory);
  // Placement construction starts the mutex's lifetime, so each built ring needs its destructor
  // run, by datalog_destroy or datalog_release.
  auto* r = new (memory) datalog;
  r->channels = s->channels;
  r->buffers = reinterpret_cast<uint8_t**>(base + table);
  r->dump_ptrs = reinterpret_cast<void**>(base + dump_table);
  for (uint32_t c = 0; c < s->channels; ++c) r->buffers[c] = base + buffers + per_channel * c;
  std::memset(base + buffers, 0, per_channel * s->channels);
  r->read_pos = r->write_pos = 0;
  r->capacity = uint32_t(capacity);
  r->total = s->channels * r->capacity;
  r->bits = s->bits;
  r->sample_bytes = bytes;
  r->float_samples = s->float_samples ? 1 : 0;
  r->wav_flags = s->float_samples ? uint32_t(WAV_FLAG_FLOAT) : 0u;
  if (s->float_samples) r->format_code = s->bits == 32 ? CDSP_SAMPLE_FLOAT32_RAW : CDSP_SAMPLE_FLOAT64;
  else r->format_code = s->bits == 8 ? 2u : s->bits == 16 ? uint32_t(CDSP_SAMPLE_INT16) : uint32_t(CDSP_SAMPLE_INT32_B);
  return 0;
}

// Leaves the ring null on failure and returns -2 for bad settings or -1 when memory runs out.
int datalog_create(datalog** ring, const datalog_settings* s) {
  *ring = nullptr;
  size_t size = 0;
  const int r = datalog_layout(nullptr, &size, s);
  if (r != 0) return r;
  // aligned_alloc expects a size that is a multiple of the alignment, hence the rounding to 16.
  void* memory = std::aligned_alloc(16, align_up(size, 16));
  if (memory == nullptr) return -1;
  datalog_layout(memory, nullptr, s);
  *ring = static_cast<datalog*>(memory);
  return 0;
}

// Frees the memory too, so it suits only rings made by datalog_create.
void datalog_destroy(datalog* ring) {
  if (ring == nullptr) return;
  ring->~datalog();
  std::free(ring);
}

void datalog_release(datalog* ring) {
  if (ring != nullptr) ring->~datalog();
}

uint32_t datalog_held(const datalog* ring) { return held_frames(ring); }

// Frame numbers count from the read position and wrap: with read 7 and capacity 10, frame 4 is
// slot 1. A channel or frame outside the held range gives null.
const void* datalog_sample(const datalog* r, uint32_t channel, uint32_t frame) {
  if (channel >= r->channels || frame >= held_frames(r)) return nullptr;
  return r->buffers[channel] + size_t{(r->read_pos + frame) % r->capacity} * r->sample_bytes;
}

namespace {

// Stores one sample through `store`, which answers false for a ring type it cannot take.
template <typename Store>
void write_frames(datalog* r, uint32_t frames, Store store) {
  std::unique_lock<std::mutex> guard(r->lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  // Taken before the positions move, because after_write compares the old room with the frames
  // written.
  const uint32_t free_before = r->capacity - held_frames(r) - 1;
  for (uint32_t k = 0; k < frames; ++k) {
    // A store refuses by ring type alone, so it refuses at the very first sample, before any
    // position has moved.
    for (uint32_t c = 0; c < r->channels; ++c)
      if (!store(r->buffers[c], r->write_pos, c, k)) return;
    r->write_pos = (r->write_pos + 1) % r->capacity;
  }
  after_write(r, free_before, frames);
}

}  // namespace

void datalog_write_float(datalog* r, const float* const* in, uint32_t frames) {
  write_frames(r, frames, [r, in](uint8_t* buffer, uint32_t at, uint32_t c, uint32_t k) {
    const float x = in[c][k];
    if (r->float_samples && r->bits == 32) {
      reinterpret_cast<float*>(buffer)[at] = x;
    } else if (!r->float_samples && r->bits == 16) {
      // NaN becomes 0, 0.5 becomes 16384, and 1.0 would become 32768, so it is clamped to 32767.
      const double v = std::isnan(x) ? 0.0 : std::round(double(x) * 32768.0);
      reinterpret_cast<int16_t*>(buffer)[at] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    } else if (!r->float_samples && r->bits == 32) {
      const double v = std::isnan(x) ? 0.0 : std::max(double(x) * 2147483648.0, -2147483648.0);
      // Full scale is handled apart because 1.0 times 2^31 does not fit an int32_t. The largest
      // float below 1 gives 2147483520, which does.
      reinterpret_cast<int32_t*>(buffer)[at] = x >= 1.0f ? INT32_MAX : int32_t(std::round(v));
    } else {
      return false;
    }
    return true;
  });
}

// Words are stored without scaling: 1000 becomes 1000.0f in a float ring, not a fraction of full
// scale.
void datalog_write_words(datalog* r, const int32_t* const* in, uint32_t frames) {
  write_frames(r, frames, [r, in](uint8_t* buffer, uint32_t at, uint32_t c, uint32_t k) {
    const int32_t w = in[c][k];
    if (r->float_samples && r->bits == 32) reinterpret_cast<float*>(buffer)[at] = float(w);
    else if (!r->float_samples && r->bits == 16) reinterpret_cast<int16_t*>(buffer)[at] = int16_t(w);
    else if (!r->float_samples && r->bits == 32) reinterpret_cast<int32_t*>(buffer)[at] = w;
    else return false;
    return true;
  });
}

// Indexes the buffers by byte, so it expects an 8-bit ring, where one frame is one byte per
// channel.
void datalog_write_bytes(datalog* r, const uint8_t* const* in, uint32_t bytes) {
  write_frames(r, bytes, [in](uint8_t* buffer, uint32_t at, uint32_t c, uint32_t k) {
    if (in[c] != nullptr) buffer[at] = in[c][k];
    return true;
  });
}

int datalog_write_wav(datalog* r, cdsp_stream* stream, uint32_t sample_rate) {
  {
    std::lock_guard<std::mutex> guard(r->lock);
    // An empty ring returns before the writer is opened, so nothing at all reaches the stream.
    if (held_frames(r) == 0) return 0;
  }
  wav_file file;
  if (wav_open_write(&file, nullptr, stream, r->wav_flags, sample_rate, r->channels, 0, r->bits) != 0) return -3;
  int result = wav_begin_data(&file);
  {
    std::lock_guard<std::mutex> guard(r->lock);
    // Counted again because the lock was free while the file was opened, and writers may have
    // added frames since.
    const uint32_t held = held_frames(r);
    // The first span runs from the read position to the end of the buffer at most. With capacity
    // 10, read 7 and 5 held, it has 3 frames, and the second span takes 2 from slot 0.
    const uint32_t first = r->read_pos + held <= r->capacity ? held : r->capacity - r->read_pos;
    const cdsp_channel_buffers pieces[2] = {
        {r->channels, 1, cdsp_sample_format(r->format_code), r->dump_ptrs},
        {r->channels, 1, cdsp_sample_format(r->format_code), reinterpret_cast<void* const*>(r->buffers)}};
    for (uint32_t c = 0; c < r->channels; ++c) r->dump_ptrs[c] = r->buffers[c] + size_t{r->read_pos} * r->sample_bytes;
    if (result == 0) result = wav_write_frames(&file, &pieces[0], first);
    if (result == 0 && held > first) result = wav_write_frames(&file, &pieces[1], held - first);
  }
  if (result == 0) result = wav_finish(&file);
  // Runs whatever the result, so an error on the way does not leave the writer open.
  wav_close(&file);
  return result == 0 ? 0 : -3;
}

// Writes one channel completely before the next, not interleaved. The lock is held throughout, so
// blocks arriving meanwhile are dropped.
int datalog_write_records(datalog* r, cdsp_stream* stream) {
  std::lock_guard<std::mutex> guard(r->lock);
  const uint32_t held = held_frames(r);
  const uint32_t first = r->read_pos + held <= r->capacity ? held : r->capacity - r->read_pos;
  for (uint32_t c = 0; c < r->channels; ++c) {
    const uint8_t* start = r->buffers[c] + size_t{r->read_pos} * r->sample_bytes;
    if (first > 0 && cdsp_stream_write(start, r->sample_bytes, first, stream) != first) return -3;
    if (held > first && cdsp_stream_write(r->buffers[c], r->sample_bytes, held - first, stream) != held - first)
      return -3;
  }
  return 0;
}
