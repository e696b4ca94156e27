/*
 * Gives files, growing memory, fixed buffers and custom back ends one set of calls, each passed on
 * through the table in the record. An open function clears the record by way of mode_ok, fills in
 * the back end's fields and sets ops last, so the other calls need an open that succeeded. In the
 * memory form position never passes length, and length never passes capacity; reads, writes and
 * seeks all keep to this.
 */
#include "voice/engine/stream.h"

#include <cstdlib>
#include <cstring>

namespace {

// 'b' and at least one of 'w', 'r', '+'; a pass clears the record.
bool mode_ok(cdsp_stream* stream, const char* mode) {
  if (stream == nullptr || mode == nullptr || std::strchr(mode, 'b') == nullptr) return false;
  if (std::strpbrk(mode, "wr+") == nullptr) return false;
  // ops and user are left as they are, so a custom table's user pointer may be set before opening.
  stream->file = nullptr;
  stream->buffer = nullptr;
  stream->position = 0;
  stream->length = 0;
  stream->capacity = 0;
  stream->external = 0;
  stream->at_end = 0;
  return true;
}

// A caller's buffer is only let go, never freed.
int mem_close(cdsp_stream* s) {
  if (!s->external) std::free(s->buffer);
  s->buffer = nullptr;
  s->position = s->length = s->capacity = 0;
  return 0;
}
int mem_flush(cdsp_stream*) { return 0; }

// Writes whole elements only and returns how many fitted. A heap buffer grows first when it is too
// small; a caller's buffer gives a short count instead.
uint32_t mem_write(const void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
  if (size == 0 || count == 0) return 0;
  uint32_t room = (s->capacity - s->position) / size;
  if (count > room && !s->external) {
    // Capacity 1024, position 1000 and five elements of 10 bytes: room is 2, the target 1024 + 30
    // = 1054, and doubling gives 2048.
    uint64_t target = uint64_t{s->capacity} + uint64_t{count - room} * size;
    uint64_t grown = s->capacity == 0 ? 1024 : s->capacity;
    while (grown < target) grown *= 2;
    // Capacity is a 32-bit field. When the size exceeds it or realloc fails, the old buffer stays
    // in use and only the elements that fit are written.
    if (grown <= 0xFFFFFFFFu) {
      if (auto* p = static_cast<uint8_t*>(std::realloc(s->buffer, grown))) {
        s->buffer = p;
        s->capacity = static_cast<uint32_t>(grown);
        room = (s->capacity - s->position) / size;
      }
    }
  }
  const uint32_t n = count < room ? count : room;
  if (n > 0) std::memcpy(s->buffer + s->position, data, size_t{n} * size);
  s->position += n * size;
  // Length is the furthest byte written; overwriting earlier bytes does not shorten the stream.
  if (s->position > s->length) s->length = s->position;
  return n;
}

// Delivers whole elements only: with 10 bytes left and elements of 4, two are copied and the
// position moves by 8.
uint32_t mem_read(void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
  if (size == 0) return 0;
  const uint32_t avail = (s->length - s->position) / size;
  const uint32_t n = count < avail ? count : avail;
  if (n > 0) std::memcpy(data, s->buffer + s->position, size_t{n} * size);
  s->position += n * size;
  // Set as soon as the last byte is consumed, whereas feof of the file form needs a read that runs
  // past the end.
  if (s->position >= s->length) s->at_end = 1;
  return n;
}

// Origins 0, 1 and 2 are start, current position and end. The target must lie within 0 and length,
// so no gap can arise: with length 100, origin 2 and offset -10 lead to 90. A refused seek changes
// nothing.
int mem_seek(cdsp_stream* s, int32_t offset, int origin) {
  if (origin < 0 || origin > 2) return -1;
  int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t{s->position} : int64_t{s->length};
  if (offset < 0 && origin == 0) return -1;
  if (offset > 0 && origin == 2) return -1;
  // Computed in 64 bits, so a large offset cannot wrap into the valid range.
  const int64_t target = base + offset;
  if (target < 0 || target > s->length) return -1;
  s->position = static_cast<uint32_t>(target);
  s->at_end = 0;
  return 0;
}

int mem_set_position(cdsp_stream* s, const cdsp_stream_position* saved) {
  uint32_t offset;
  std::memcpy(&offset, saved->bytes, sizeof offset);
  if (offset >= s->length) return -1;
  s->position = offset;
  s->at_end = 0;
  return 0;
}
uint32_t mem_tell(cdsp_stream* s) { return s->position; }
int mem_get_position(cdsp_stream* s, cdsp_stream_position* saved) {
  // The offset fills only the first four bytes; the rest is cleared so the saved record is fully
  // defined.
  std::memset(saved, 0, sizeof *saved);
  std::memcpy(saved->bytes, &s->position, sizeof s->position);
  return 0;
}
void mem_rewind(cdsp_stream* s) {
  s->position = 0;
  s->at_end = 0;
}
int mem_at_end(cdsp_stream* s) { return s->at_end; }

// The initialiser is positional, so its order must match the fields of cdsp_stream_ops.
const cdsp_stream_ops memory_ops = {mem_close, mem_flush, mem_write, mem_read, mem_seek,
                                    mem_set_position, mem_tell, mem_get_position, mem_rewind,
                                    mem_at_end};

int file_close(cdsp_stream* s) {
  const int r = std::fclose(s->file);
  s->file = nullptr;
  return r;
}
int file_flush(cdsp_stream* s) { return std::fflush(s->file); }
uint32_t file_write(const void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
  return static_cast<uint32_t>(std::fwrite(data, size, count, s->file));
}
uint32_t file_read(void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
  return static_cast<uint32_t>(std::fread(data, size, count, s->file));
}
int file_seek(cdsp_stream* s, int32_t offset, int origin) {
  // Maps the stream's own origin numbers to the C library's constants, whose values the C standard
  // leaves open.
  static const int origins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) return -1;
  return std::fseek(s->file, offset, origins[origin]) == 0 ? 0 : -1;
}
int file_set_position(cdsp_stream* s, const cdsp_stream_position* saved) {
  fpos_t pos;
  // fpos_t is opaque and is carried as raw bytes; cdsp_stream_position is sized to hold it.
  std::memcpy(&pos, saved->bytes, sizeof pos);
  return std::fsetpos(s->file, &pos);
}
uint32_t file_tell(cdsp_stream* s) { return static_cast<uint32_t>(std::ftell(s->file)); }
int file_get_position(cdsp_stream* s, cdsp_stream_position* saved) {
  fpos_t pos;
  const int r = std::fgetpos(s->file, &pos);
  if (r == 0) std::memcpy(saved->bytes, &pos, sizeof pos);
  return r;
}
void file_rewind(cdsp_stream* s) { std::rewind(s->file); }
int file_at_end(cdsp_stream* s) { return std::feof(s->file); }

const cdsp_stream_ops file_ops = {file_close, file_flush, file_write, file_read, file_seek,
                                  file_set_position, file_tell, file_get_position, file_rewind,
                                  file_at_end};

}  // namespace

cdsp_stream* cdsp_stream_open_memory(cdsp_stream* stream, const char* mode) {
  if (!mode_ok(stream, mode)) return nullptr;
  stream->buffer = static_cast<uint8_t*>(std::malloc(1024));
  if (stream->buffer == nullptr) return nullptr;
  stream->capacity = 1024;
  stream->ops = &memory_ops;
  return stream;
}

cdsp_stream* cdsp_stream_open_buffer(cdsp_stream* stream, uint32_t size, void* buffer, const char* mode) {
  if (!mode_ok(stream, mode)) return nullptr;
  stream->buffer = static_cast<uint8_t*>(buffer);
  stream->capacity = size;
  // With 'w' the buffer starts empty; in other modes all its bytes count as content that can be
  // read at once.
  stream->length = std::strchr(mode, 'w') != nullptr ? 0 : size;
  // Keeps mem_write from reallocating the caller's memory and mem_close from freeing it.
  stream->external = 1;
  stream->ops = &memory_ops;
  return stream;
}

cdsp_stream* cdsp_stream_open_file(cdsp_stream* stream, const char* path, const char* mode) {
  if (!mode_ok(stream, mode) || path == nullptr) return nullptr;
  stream->file = std::fopen(path, mode);
  if (stream->file == nullptr) return nullptr;
  stream->ops = &file_ops;
  return stream;
}

cdsp_stream* cdsp_stream_open_custom(cdsp_stream* stream, const char* mode, const cdsp_stream_ops* ops) {
  // The table is tested first, so a null one leaves the record untouched.
  if (ops == nullptr || !mode_ok(stream, mode)) return nullptr;
  stream->ops = ops;
  return stream;
}

int cdsp_stream_close(cdsp_stream* s) { return s->ops->close(s); }
int cdsp_stream_flush(cdsp_stream* s) { return s->ops->flush(s); }
uint32_t cdsp_stream_read(void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
  return s->ops->read(data, size, count, s);
}
uint32_t cdsp_stream_write(const void* data, uint32_t size, uint32_t count, cdsp_stream* s) {
  return s->ops->write(data, size, count, s);
}
int cdsp_stream_seek(cdsp_stream* s, int32_t offset, int origin) { return s->ops->seek(s, offset, origin); }
int cdsp_stream_set_position(cdsp_stream* s, const cdsp_stream_position* saved) {
  return s->ops->set_position(s, saved);
}
uint32_t cdsp_stream_tell(cdsp_stream* s) { return s->ops->tell(s); }
int cdsp_stream_get_position(cdsp_stream* s, cdsp_stream_position* saved) {
  return s->ops->get_position(s, saved);
}
void cdsp_stream_rewind(cdsp_stream* s) { s->ops->rewind(s); }
int cdsp_stream_at_end(cdsp_stream* s) { return s->ops->at_end(s); }
// Null for a file stream. A write that grows the heap buffer may move it, so fetch the pointer
// again after writing.
uint8_t* cdsp_stream_data(cdsp_stream* s) { return s->buffer; }
