// RIFF/WAVE and RF64 audio files over an engine stream: a generic chunk layer that keeps a
// 64-bit size and position per open chunk and patches headers in place, and the wave reader
// and writer on top of it.
#pragma once

#include <cstdint>

#include "voice/engine/sample_format.h"
#include "voice/engine/stream.h"

enum : uint32_t {
  WAV_FLAG_EXTENSIBLE = 0x1,
  WAV_FLAG_FLOAT = 0x2,
  WAV_FLAG_RF64 = 0x8,         // reader: the file is RF64; writer: reserve room for RF64
  WAV_FLAG_FORCE_RF64 = 0x10,  // writer: convert at finish even when the sizes fit
  WAV_FLAG_OTHER_CHUNK = 0x40,
};

enum : int {
  WAV_END_OF_DATA = 1,
  WAV_SIZE_OVER_32_BITS = 2,
  WAV_WARN_SUBFORMAT = 100,
  WAV_ERR_OPEN = -1,
  WAV_ERR_SHORT_HEADER = -2,
  WAV_ERR_POSITION = -3,
  WAV_ERR_GET_POSITION = -4,
  WAV_ERR_WRITE = -5,
  WAV_ERR_CHUNK_FULL = -6,
  WAV_ERR_NO_RIFF = -100,
  WAV_ERR_NOT_WAVE = -101,
  WAV_ERR_FMT = -102,
  WAV_ERR_DS64 = -103,
  WAV_ERR_NO_DATA = -104,
  WAV_ERR_4GIB = -105,
  WAV_ERR_SAMPLE_FORMAT = -106,
  WAV_ERR_CHANNELS = -107,
  WAV_ERR_SEEK = -108,
};

struct wav_file;

struct wav_chunk {
  int32_t status;
  wav_file* file;
  wav_chunk* parent;
  uint64_t size;
  uint64_t position;
  cdsp_stream_position header_position;
  char id[5];
};

struct wav_chunk_handler {
  int (*function)(wav_chunk* chunk, void* user);
  void* user;
  wav_chunk_handler* next;
};

struct wav_format_fields {
  int16_t format_code;
  uint16_t channels;
  uint32_t sample_rate;
  uint32_t bytes_per_second;
  uint16_t block_align;
  uint16_t bits_per_sample;
  uint16_t bytes_per_sample;
  int16_t valid_bits;
  uint32_t channel_mask;
};

struct wav_file {
  cdsp_stream own_stream;
  cdsp_stream* stream;
  wav_format_fields format;
  uint32_t flags;
  uint64_t riff_size;
  uint64_t data_size;
  uint32_t chunk_count;
  wav_chunk chunks[3];
  wav_chunk* riff_chunk;
  wav_chunk* reserve_chunk;
  wav_chunk* data_chunk;
  wav_chunk_handler* handlers;
  uint8_t writing;
  uint8_t owns_stream;
};

wav_format_fields* wav_format(wav_file* file);

int wav_open_write(wav_file* file, const char* path, cdsp_stream* stream, uint32_t flags,
                   uint32_t sample_rate, uint32_t channels, uint32_t channel_mask, uint32_t bits);
int wav_open_write_file(wav_file* file, const char* path, uint32_t flags, uint32_t sample_rate,
                        uint32_t channels, uint32_t channel_mask, uint32_t bits);
int wav_open_write_stream(wav_file* file, cdsp_stream* stream, uint32_t flags, uint32_t sample_rate,
                          uint32_t channels, uint32_t bits);
int wav_begin_data(wav_file* file);
int wav_write_frames(wav_file* file, const cdsp_channel_buffers* source, uint32_t frames);
int wav_finish(wav_file* file);
void wav_close(wav_file* file);

int wav_open_read_file(wav_file* file, const char* path, wav_chunk_handler* handlers);
int wav_open_read_stream(wav_file* file, cdsp_stream* stream, wav_chunk_handler* handlers);
uint64_t wav_frame_count(const wav_file* file);
int wav_seek_frame(wav_file* file, uint64_t frame);
int wav_read_frames(wav_file* file, const cdsp_channel_buffers* destination, uint32_t frames,
                    uint32_t* frames_read);
