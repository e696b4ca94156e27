// A locked ring of fixed-size items in K parallel channels, written and read in blocks of
// frames. Positions run modulo twice the capacity, so a full ring and an empty one differ.
// The item copies run outside the lock on the range the positions reserve, so one writer
// and one reader may work at the same time.
#pragma once

#include <cstdint>

#include "voice/engine/critical_section.h"

struct int_fifo_config {
  uint32_t capacity;   // frames C
  uint32_t channels;   // K
  uint32_t item_size;  // bytes S
};

struct int_fifo {
  uint32_t read_pos;   // 0 <= pos < 2C
  uint32_t write_pos;
  uint32_t capacity;
  uint32_t channels;
  uint32_t item_size;
  uint32_t span;       // 2C
  uint8_t* store;      // K runs of C items, channel after channel
  cdsp::CriticalSection lock;
};

// 0; -2 when a setting is 0 or the ring cannot be addressed; -3 when it cannot be allocated.
int int_fifo_create(int_fifo** out, const int_fifo_config* config);
void int_fifo_destroy(int_fifo** fifo);
void int_fifo_reset(int_fifo* fifo);
// Frames written, at most the free frames; channels beyond `channels` are zero-filled.
uint32_t int_fifo_write(int_fifo* fifo, const void* const* channel_ptrs, uint32_t frames, uint32_t channels);
// Frames read, at most the held frames, for the first `channels` channels.
uint32_t int_fifo_read(int_fifo* fifo, void* const* channel_ptrs, uint32_t frames, uint32_t channels);
uint32_t int_fifo_skip(int_fifo* fifo, uint32_t frames);
uint32_t int_fifo_available(int_fifo* fifo);
uint32_t int_fifo_free(int_fifo* fifo);
void int_fifo_advance_write(int_fifo* fifo, uint32_t frames);
void int_fifo_advance_read(int_fifo* fifo, uint32_t frames);
uint32_t int_fifo_write_slot(int_fifo* fifo);
uint32_t int_fifo_read_slot(int_fifo* fifo);
