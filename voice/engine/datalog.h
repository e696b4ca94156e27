// The data-log ring behind the audio-log taps: planar channel buffers that keep the newest
// frames of a signal, written from block paths without waiting and dumped on request as a
// WAV file or as raw records into an engine stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/stream.h"

struct datalog_settings {
  uint32_t channels;
  uint32_t frames;  // frames the ring keeps
  uint32_t bits;    // integers: 8, 16 or 32; floats: 32 or 64
  uint32_t float_samples;
};

struct datalog;

int datalog_create(datalog** ring, const datalog_settings* settings);
int datalog_layout(void* memory, size_t* size, const datalog_settings* settings);
void datalog_destroy(datalog* ring);
// Ends a ring laid out inside its owner's block (the owner frees the memory).
void datalog_release(datalog* ring);

// Planar input. A busy ring drops the data: block paths never wait for a dump.
void datalog_write_float(datalog* ring, const float* const* channels, uint32_t frames);
void datalog_write_words(datalog* ring, const int32_t* const* channels, uint32_t frames);
// A null channel only advances that channel's position.
void datalog_write_bytes(datalog* ring, const uint8_t* const* channels, uint32_t bytes);

// The held frames as a WAV file (0 for an empty ring, -3 when the writer fails); the ring
// keeps them.
int datalog_write_wav(datalog* ring, cdsp_stream* stream, uint32_t sample_rate);
// The held samples of every channel as raw bytes; -3 on a short write.
int datalog_write_records(datalog* ring, cdsp_stream* stream);
uint32_t datalog_held(const datalog* ring);
// Sample `frame` (0 = oldest held) of a channel, for inspection.
const void* datalog_sample(const datalog* ring, uint32_t channel, uint32_t frame);
