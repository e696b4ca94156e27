// The engine's own voice payloads: the 2-byte header and the frames of typed elements of the
// OVC3 family, the in-memory frame record list of OVC2, the header fields of standard-codec
// packets, and the payload reader that turns any of them back into frame records. Payload
// bytes come from the network: every length is checked against the bytes left.
#pragma once

#include <cstdint>

#include "voice/engine/pspace.h"

// A layout: up to five element types, in order.
struct ovc_layout {
  uint8_t count;
  uint8_t types[5];
};
inline constexpr uint32_t kOvcLayouts = 16;
// The 16 layouts of an OVC3-family codec; codec 16's for any other id.
const ovc_layout* ovc_layout_table(int codec);
bool ovc_codec_has_transform_elements(int codec);
// Highest score wins, the lower index on a tie; 0 when every layout is empty.
uint32_t ovc_choose_layout(const ovc_layout* table, const pspace* frame, uint32_t chooser_flag);
// Bound on one frame's payload at a bitrate, summed over every layout of codec 16.
uint32_t ovc_max_payload_size(uint32_t bitrate);

// Writing one payload: begin, one or two frames, finish.
struct ovc_payload_writer {
  int codec;
  const ovc_layout* layouts;
  uint8_t* out;
  uint32_t capacity;
  uint32_t length;  // bytes written so far
  uint32_t frames;
  uint32_t sequence;
  uint32_t last_block;  // offset of the last extension block head, 0: none
};
void ovc_payload_begin(ovc_payload_writer* writer, int codec, uint8_t* out, uint32_t capacity, uint32_t sequence);
// Appends one frame; the bytes it took (0 when not even the frame header fits).
uint32_t ovc_payload_add_frame(ovc_payload_writer* writer, const pspace* frame, uint32_t chooser_flag,
                               uint32_t* random);
void ovc_payload_finish(ovc_payload_writer* writer, uint32_t talk_burst, uint32_t fec_delay, uint32_t no_voice);

// -7 for fewer than 2 bytes; other codecs than the own families give 0 and zero outputs.
struct ovc2_list;
int ovc_parse_payload_header(int codec, const uint8_t* bytes, uint32_t length, uint32_t* sequence,
                             uint32_t* talk_burst, uint32_t* voice, uint32_t* fec_delay);

// OVC2 (codec 4): the in-memory frame list and its single-record form.
struct ovc2_frame {
  const uint8_t* data;
  uint32_t bytes;
  float gain;
  float angle_deg;
  int32_t level;
  uint32_t valid;
  int32_t rate_code;  // 19..22 for 6400, 8000, 16000, 24000; -1 otherwise
  uint32_t no_voice;
};
inline constexpr uint32_t kOvc2ListFrames = 3;
struct ovc2_list {
  ovc2_frame frames[kOvc2ListFrames];
  float reference_angle;
  uint32_t sequence;
  uint32_t toggle;
  uint32_t count;
};
struct ovc2_single {
  const uint8_t* data;
  uint32_t bytes;
  uint32_t toggle;
  uint32_t no_voice;
  int32_t rate_code;
  uint32_t sequence;
  int32_t level;
};
int32_t ovc2_rate_code(uint32_t bitrate);

// Standard codecs: header fields from the RTP packet.
struct generic_parse_state {
  int codec;
  uint32_t started;
  uint32_t sequence;
  uint32_t toggle;
  uint32_t last_voice;
  uint32_t last_timestamp;
  uint32_t after_sid;
};
struct generic_packet {
  uint32_t rtp_sequence;
  uint32_t timestamp;
  uint32_t marker;
  uint32_t length;
};
int generic_parse_init(generic_parse_state* state, int codec);  // -2 for a non-standard codec
int generic_parse_payload(generic_parse_state* state, const generic_packet* packet, uint32_t voice_hint,
                          uint32_t* sequence, uint32_t* toggle, uint32_t* voice, uint32_t* reset);

// The payload reader.
struct payload_reader_config {
  int codec;
  uint32_t ovc2_list;  // 1: an OVC2 payload is an ovc2_list, else an ovc2_single
  uint32_t frame_ms;
};
struct payload_reader {
  payload_reader_config config;
  const ovc_layout* layouts;
  const uint8_t* payload;
  uint32_t length;
  uint32_t position;  // next frame header
  uint32_t sequence, talk_burst, no_voice, fec_delay, version;
  int32_t ovc2_cursor;  // next list record, counting down; -1: none left
  uint32_t standard_done;
};
int payload_reader_new(const payload_reader_config* config, payload_reader** out);
void payload_reader_free(payload_reader** reader);
void payload_reader_load(payload_reader* reader, const uint8_t* bytes, uint32_t length);
void payload_reader_load_second(payload_reader* reader, const uint8_t* bytes, uint32_t length);
// -1 nothing loaded, -2 unsupported codec, -4 no frame left; else 0 and `frame_word`.
int payload_reader_unpack(payload_reader* reader, pspace* frame, uint32_t* frame_word);
