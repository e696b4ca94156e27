// The engine's byte stream: a caller-owned record and a table of ten operations, with a file
// form over the C library's buffered files and a memory form over a growing heap buffer or a
// fixed caller buffer. Audio files, audio logs and statistics all go through it.
#pragma once

#include <cstdint>
#include <cstdio>

struct cdsp_stream;

// A saved position: the file stream keeps an fpos_t in it, the memory stream its offset.
struct cdsp_stream_position {
  alignas(8) unsigned char bytes[sizeof(fpos_t) > 8 ? sizeof(fpos_t) : 8];
};

struct cdsp_stream_ops {
  int (*close)(cdsp_stream* stream);
  int (*flush)(cdsp_stream* stream);
  uint32_t (*write)(const void* data, uint32_t size, uint32_t count, cdsp_stream* stream);
  uint32_t (*read)(void* data, uint32_t size, uint32_t count, cdsp_stream* stream);
  int (*seek)(cdsp_stream* stream, int32_t offset, int origin);
  int (*set_position)(cdsp_stream* stream, const cdsp_stream_position* saved);
  uint32_t (*tell)(cdsp_stream* stream);
  int (*get_position)(cdsp_stream* stream, cdsp_stream_position* saved);
  void (*rewind)(cdsp_stream* stream);
  int (*at_end)(cdsp_stream* stream);
};

struct cdsp_stream {
  FILE* file;
  uint8_t* buffer;
  uint32_t position;
  uint32_t length;
  uint32_t capacity;
  uint8_t external;
  uint8_t at_end;
  const cdsp_stream_ops* ops;
  void* user;  // free for a custom table
};

cdsp_stream* cdsp_stream_open_memory(cdsp_stream* stream, const char* mode);
cdsp_stream* cdsp_stream_open_buffer(cdsp_stream* stream, uint32_t size, void* buffer, const char* mode);
cdsp_stream* cdsp_stream_open_file(cdsp_stream* stream, const char* path, const char* mode);
cdsp_stream* cdsp_stream_open_custom(cdsp_stream* stream, const char* mode, const cdsp_stream_ops* ops);

int cdsp_stream_close(cdsp_stream* stream);
int cdsp_stream_flush(cdsp_stream* stream);
uint32_t cdsp_stream_read(void* data, uint32_t size, uint32_t count, cdsp_stream* stream);
uint32_t cdsp_stream_write(const void* data, uint32_t size, uint32_t count, cdsp_stream* stream);
int cdsp_stream_seek(cdsp_stream* stream, int32_t offset, int origin);
int cdsp_stream_set_position(cdsp_stream* stream, const cdsp_stream_position* saved);
uint32_t cdsp_stream_tell(cdsp_stream* stream);
int cdsp_stream_get_position(cdsp_stream* stream, cdsp_stream_position* saved);
void cdsp_stream_rewind(cdsp_stream* stream);
int cdsp_stream_at_end(cdsp_stream* stream);
uint8_t* cdsp_stream_data(cdsp_stream* stream);
