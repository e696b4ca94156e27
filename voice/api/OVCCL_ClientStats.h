// The exported client status and the 648-byte client statistics record handed to the host.
#pragma once

#include <cstddef>
#include <cstdint>

// The natural layout already has the fixed offsets; the assertions below hold it there.
struct OVCCL_Status {
  int32_t status;
  int32_t component;
  int32_t error;
  uint16_t sip_code;
  uint16_t reserved;
};

// The texts are inline arrays, not pointers, so the record owns no memory that would have to be
// freed and can be copied byte by byte. Inserting or reordering fields moves the offsets and
// breaks a host built against this layout.
struct OVCCL_ClientStats {
  OVCCL_Status status;
  uint32_t connected_to_server;
  // 257 bytes hold up to 256 characters and a terminating zero. Each of the two arrays has an odd
  // length, but together they take 514 bytes, so media_port lands on the even offset 534 with no
  // padding.
  char client_id[257];
  char sip_call_id[257];
  // These two bytes bring the next offset to 536, a multiple of four as codec_id needs.
  uint16_t media_port;
  uint32_t codec_id;
  uint32_t downlink_jitter;
  uint32_t downlink_latency;
  uint32_t downlink_packet_loss_count;
  uint32_t downlink_packet_loss_event_count;
  uint32_t downlink_packet_played_count;
  // The five 32-bit fields before this one run from 540 to 560, a multiple of eight. One more
  // 32-bit field among them would open a 4-byte gap here.
  uint64_t downlink_packet_count;
  uint64_t downlink_payload_bytes;
  uint32_t uplink_jitter;
  uint32_t uplink_latency;
  uint32_t uplink_packet_loss_count;
  uint32_t uplink_packet_loss_event_count;
  uint32_t uplink_packet_played_count;
  uint32_t uplink_packet_corrected_count;
  uint64_t uplink_packet_count;
  uint64_t uplink_payload_bytes;
  uint32_t round_trip_time;
  float transmit_level;
  float avg_gain;
  float snr;
  float ser;
  int32_t mic_clipping;
  float output_level;
  // Fills bytes 644 to 647 by name; without it they would be unnamed padding, because the 64-bit
  // counters make the size a multiple of eight.
  uint32_t unused;
};

static_assert(sizeof(OVCCL_Status) == 16);
static_assert(offsetof(OVCCL_Status, sip_code) == 12);
static_assert(offsetof(OVCCL_ClientStats, connected_to_server) == 16);
static_assert(offsetof(OVCCL_ClientStats, client_id) == 20);
static_assert(offsetof(OVCCL_ClientStats, sip_call_id) == 277);
static_assert(offsetof(OVCCL_ClientStats, media_port) == 534);
static_assert(offsetof(OVCCL_ClientStats, codec_id) == 536);
static_assert(offsetof(OVCCL_ClientStats, downlink_jitter) == 540);
static_assert(offsetof(OVCCL_ClientStats, downlink_latency) == 544);
static_assert(offsetof(OVCCL_ClientStats, downlink_packet_loss_count) == 548);
static_assert(offsetof(OVCCL_ClientStats, downlink_packet_loss_event_count) == 552);
static_assert(offsetof(OVCCL_ClientStats, downlink_packet_played_count) == 556);
static_assert(offsetof(OVCCL_ClientStats, downlink_packet_count) == 560);
static_assert(offsetof(OVCCL_ClientStats, downlink_payload_bytes) == 568);
static_assert(offsetof(OVCCL_ClientStats, uplink_jitter) == 576);
static_assert(offsetof(OVCCL_ClientStats, uplink_latency) == 580);
static_assert(offsetof(OVCCL_ClientStats, uplink_packet_loss_count) == 584);
static_assert(offsetof(OVCCL_ClientStats, uplink_packet_loss_event_count) == 588);
static_assert(offsetof(OVCCL_ClientStats, uplink_packet_played_count) == 592);
static_assert(offsetof(OVCCL_ClientStats, uplink_packet_corrected_count) == 596);
static_assert(offsetof(OVCCL_ClientStats, uplink_packet_count) == 600);
static_assert(offsetof(OVCCL_ClientStats, uplink_payload_bytes) == 608);
static_assert(offsetof(OVCCL_ClientStats, round_trip_time) == 616);
static_assert(offsetof(OVCCL_ClientStats, transmit_level) == 620);
static_assert(offsetof(OVCCL_ClientStats, avg_gain) == 624);
static_assert(offsetof(OVCCL_ClientStats, snr) == 628);
static_assert(offsetof(OVCCL_ClientStats, ser) == 632);
static_assert(offsetof(OVCCL_ClientStats, mic_clipping) == 636);
static_assert(offsetof(OVCCL_ClientStats, output_level) == 640);
// The last field has no offset check of its own: output_level ends at 644, so a size of 648 leaves
// exactly its four bytes.
static_assert(sizeof(OVCCL_ClientStats) == 648);
