// The packet coder: trace records of any bit length collected in a circular bit store and cut
// into payloads of whole records behind a one-byte header (7-bit sequence, loss flag).
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/bitbuf.h"
#include "voice/engine/stream.h"

struct PacketCoderConfig {
  uint32_t size;         // store bytes; 0: no store
  uint32_t pad_pattern;  // low byte, taken from bit 7 down
  int (*output)(const uint8_t* payload, uint32_t bytes, void* context);
  void* context;
  uint32_t history;  // payload sizes kept for the peak figure
};

struct PacketCoder {
  uint8_t* store;
  uint8_t* marks;    // per store byte: 8 no record ends here, else the bit of the last end
  uint8_t* scratch;  // only with `output`
  bitbuf bits;
  uint32_t size, pad_pattern;
  int (*output)(const uint8_t*, uint32_t, void*);
  void* context;
  uint32_t history_len;
  uint32_t sequence;
  uint32_t loss_flag;
  uint32_t loss_pending;  // a record was refused: the next payload cut carries loss flag 1
  int32_t* history;
  uint32_t history_pos;
  int32_t total_bits, peak_bits;
};

int packet_coder_alloc(PacketCoder** coder, const PacketCoderConfig* config);
void packet_coder_layout(void* block, size_t* size, const PacketCoderConfig* config);
void packet_coder_destroy(PacketCoder** holder);
int packet_coder_append(PacketCoder* coder, const uint8_t* record, uint32_t bits);
void packet_coder_emit(PacketCoder* coder, bitbuf* destination, uint32_t flag);
// Announces a record the owner could not store: the next payload, on whichever way it leaves,
// carries loss flag 1.
void packet_coder_note_loss(PacketCoder* coder);
int packet_coder_flush(PacketCoder* coder);
// Lays out a packet coder `offset` bytes into its owner's block (none when the configured size
// is 0; null memory only measures); returns the bytes it takes and sets *coder when laid out.
size_t packet_coder_place(void* memory, size_t offset, const PacketCoderConfig* config, PacketCoder** coder);
// The pending bits as one payload into `buffer`; `bytes` in: capacity, out: bytes written.
int packet_coder_take(PacketCoder* coder, uint8_t* buffer, uint32_t* bytes);
int packet_coder_write_stream(PacketCoder* coder, cdsp_stream* stream);
uint32_t packet_coder_free_bits(const PacketCoder* coder);
uint32_t packet_coder_fill_bits(const PacketCoder* coder);
void packet_coder_stats(const PacketCoder* coder, int32_t* total, int32_t* peak);

// A 24-bit big-endian count, then the bytes; -1 on a short write.
int stream_write_blob24(cdsp_stream* stream, const uint8_t* bytes, uint32_t count);
