// Byte formats of packet recordings and network trace files: the recording header, the record
// header before each packet, the image of an OVC2 frame list and the trace file header.
// Recordings are read back from disk: every read is checked.
#pragma once

#include <cstdint>

#include "voice/engine/payload.h"
#include "voice/engine/stream.h"

inline constexpr uint32_t kRecordingDefaultValue = 20000;
inline constexpr uint32_t kRecordingPacketLimit = 1024;  // header and payload

struct rec_header {
  int codec;
  uint32_t value;
};
int rec_header_write(cdsp_stream* stream, int codec, uint32_t value);
int rec_header_read(cdsp_stream* stream, int* codec, uint32_t* value);

struct packet_record_header {
  uint32_t time;
  uint8_t marker;  // 0 as written; 255 when the header could not be read
  uint32_t length;
};
inline constexpr uint32_t kPacketRecordHeaderBytes = 7;
int packet_record_header_write(cdsp_stream* stream, uint32_t time, uint32_t length);
int packet_record_header_read(cdsp_stream* stream, packet_record_header* out);

// Writes either header into a 1024-byte memory stream over `buffer`; the bytes written.
uint32_t rec_header_to_memory(const rec_header* header, uint8_t* buffer);
uint32_t packet_record_header_to_memory(const packet_record_header* header, uint8_t* buffer);

uint32_t ovc2_image_size(const ovc2_list* list);
uint32_t ovc2_image_write(const ovc2_list* list, uint8_t* buffer);  // bytes written

struct trace_header {
  uint32_t kind;  // 0 "JBUF", 1 "NOUT"
  uint32_t version;
  int codec;
  uint32_t frame_ms;
  uint32_t value;
};
enum : uint32_t { TRACE_JBUF = 0, TRACE_NOUT = 1 };
int trace_header_write(cdsp_stream* stream, const trace_header* header);
int trace_header_read(cdsp_stream* stream, trace_header* out);
