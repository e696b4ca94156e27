// A ring of fixed-size elements with clamped read-position moves. A write that finds the
// ring full stores only what fits; a read returns how many elements it delivered.
#pragma once

#include <cstddef>

struct RingBuffer;

// Null when either size is 0 or the allocation fails.
RingBuffer* WebRtc_CreateBuffer(std::size_t element_count, std::size_t element_size);
// Empties the ring and zeroes its storage. 0, or -1 for a null ring.
int WebRtc_InitBuffer(RingBuffer* handle);
void WebRtc_FreeBuffer(void* handle);

// Reads up to element_count elements. When data_ptr is not null and the elements lie
// contiguously in the ring, *data_ptr points at them and nothing is copied; otherwise they
// are copied into data and *data_ptr (if given) points at data.
std::size_t WebRtc_ReadBuffer(RingBuffer* handle, void** data_ptr, void* data,
                              std::size_t element_count);
std::size_t WebRtc_WriteBuffer(RingBuffer* handle, const void* data, std::size_t element_count);

// Moves the read position forwards (positive) or backwards (negative); a forward move stops at
// what is readable, a backward move at what is free. Returns the elements actually moved.
int WebRtc_MoveReadPtr(RingBuffer* handle, int element_count);

std::size_t WebRtc_available_read(const RingBuffer* handle);
std::size_t WebRtc_available_write(const RingBuffer* handle);
