// The outgoing packet stage: each block's processed capture frame becomes at most one voice
// payload, with the header counters (sequence, talk burst), the forward error correction (an
// earlier frame coded again at a low rate behind the current one) and a trace record of every
// packet for the network trace log.
#pragma once

#include <cstdint>

#include "voice/engine/block_pool.h"
#include "voice/engine/event_coder.h"
#include "voice/engine/packers.h"
#include "voice/engine/payload.h"

struct netout_config {
  int codec;
  uint32_t chooser;  // layout chooser flag; codec 4: several frames per packet
  uint32_t bitrate_a_max;
  uint32_t bitrate_b_max;
  uint32_t fec_bitrate_max;
  uint32_t sample_rate;
  uint32_t frame_ms;
  uint32_t slots;
  uint32_t kinds;  // kind bits the stage will be given; kind 1 is always added
  uint32_t seed;
  uint32_t fec_depth;  // 7 or 0; only codecs 15 and 16 keep a history
  uint32_t trace_bytes;
  int (*trace_output)(const uint8_t* payload, uint32_t bytes, void* context);
  void* trace_context;
};

inline constexpr uint32_t kNetoutMaxHistory = 7;

struct netout_slot {
  uint32_t in_use;
  uint32_t kind_mask;
  void* packer;      // ovc3_packer or ovc2_packer in a pool block
  void* fec_packer;  // ovc3_packer, with a history only
  pspace* history[kNetoutMaxHistory];
  uint32_t ring;
};

struct netout_header {
  uint32_t time_us;
  uint32_t sequence;
  uint32_t fec_delay;
  uint32_t voice;
  uint32_t talk_burst;
};

struct netout;

int netout_new(const netout_config* config, netout** out);
void netout_free(netout** stage);
int netout_begin_packet(netout* stage, uint8_t* packet, uint32_t capacity, uint32_t fec_delay);
// 0; -4 no free slot or packer, or a full codec-4 list.
int netout_pack(netout* stage, cdsp_scratch* scratch, const pspace* frame, const pspace* history_frame);
// The payload size, 0 when nothing is to be sent.
int netout_update(netout* stage, uint32_t time_us);
int netout_update_now(netout* stage);
int netout_last_header(const netout* stage, netout_header* out);
int netout_set_bitrates(netout* stage, uint32_t primary, uint32_t secondary);
int netout_set_fec_bitrate(netout* stage, uint32_t bitrate);
uint32_t netout_bitrate_a(const netout* stage);
uint32_t netout_bitrate_b(const netout* stage);
uint32_t netout_fec_bitrate(const netout* stage);
void netout_skip_sequence(netout* stage);
int netout_trace_flush(netout* stage, uint8_t* buffer, uint32_t* bytes);
int netout_trace_write(netout* stage, cdsp_stream* stream);
