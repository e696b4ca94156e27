// Generic forward error correction, uneven level protection (RFC 5109), level 0 only:
// every N = 6 media packets are XORed into one FEC packet; a receiver rebuilds one lost
// packet of a group from the FEC packet and the others.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "pjmedia/types.h"

constexpr unsigned FEC_PACKET_MAX = 1500;
constexpr unsigned FEC_GROUP_SIZE = 6;
constexpr unsigned FEC_RX_MEDIA_MAX = 300;
constexpr unsigned FEC_POOL_NODES_MAX = 1000;  // per frame pool

struct fec_node {
  uint8_t data[FEC_PACKET_MAX];
  unsigned length = 0;
  // FEC packets only:
  uint16_t sn_base = 0;
  uint16_t protection_length = 0;
  bool long_mask = false;
  uint64_t mask = 0;            // bit i = SN base + i, i < 48
  uint16_t max_protected = 0;
  unsigned payload_offset = 0;  // level-0 payload inside data
};

// Nodes for one frame; replaced as a whole, so pointers stay valid until the reset.
struct fec_frame_pool {
  std::deque<fec_node> nodes;
  fec_node* take();
};

struct fec_ctx {
  std::mutex mutex;  // guards both frame pools
  std::unique_ptr<fec_frame_pool> rx_frame_pool;
  uint8_t media_pt = 0;
  uint8_t rx_fec_pt = 0;
  uint16_t rx_min_base = 0;
  std::vector<fec_node*> rx_fec_list;
  unsigned rx_media_max = FEC_RX_MEDIA_MAX;
  std::vector<fec_node*> rx_media_list;
  std::vector<fec_node*> rx_recovered_list;
  bool rx_first = true;
  uint16_t rx_max_protected = 0;
  bool rx_max_protected_set = false;

  std::unique_ptr<fec_frame_pool> tx_frame_pool;
  uint64_t tx_mask = 0;
  uint8_t tx_fec_pt = 0;
  uint16_t tx_sn_base = 0;
  std::vector<fec_node*> tx_fec_list;
  unsigned group_size = FEC_GROUP_SIZE;
  uint16_t tx_length_recovery = 0;
  uint16_t tx_protection_length = 0;
  uint8_t tx_parity[FEC_PACKET_MAX] = {};
  uint16_t tx_count = 0;
  uint16_t tx_fec_seq = 0;
  uint32_t tx_ts_recovery = 0;
  uint32_t tx_fec_ssrc = 0;
  bool unique_ssrc = false;
};

std::unique_ptr<fec_ctx> fec_encoder_create(uint8_t rx_fec_pt, uint8_t tx_fec_pt, uint32_t fec_ssrc,
                                            bool unique_ssrc);
void fec_set_media_pt(fec_ctx* ctx, uint8_t pt);
// -1 for a packet that cannot be protected; else 0 (or the result of closing the group).
int fec_add_media_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len);
int fec_build_packet(fec_ctx* ctx);
// Closes a partial group, then hands out up to *count built packets. 0 when one or more.
int fec_get_packets(fec_ctx* ctx, const uint8_t** pkts, unsigned* lens, unsigned* count);
void fec_set_rtp_header(uint8_t* rtp_hdr, fec_ctx* ctx);
void fec_tx_reset(fec_ctx* ctx);

constexpr int FEC_RX_KEPT = 5;
constexpr int FEC_RX_REJECTED = 4;
int fec_rx_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len);
int fec_rx_media_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len);
int fec_rx_fec_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len);
// Hands out (and forgets) up to *count recovered packets; 0 when one or more, else -1.
int fec_get_recovered(fec_ctx* ctx, const uint8_t** pkts, unsigned* lens, unsigned* count);
void fec_rx_reset(fec_ctx* ctx);
void fec_destroy(fec_ctx* ctx);
bool fec_can_recover(const fec_ctx* ctx, const fec_node* fec);
bool fec5109_recover(fec_ctx* ctx, const fec_node* fec);
void fec_recover_all(fec_ctx* ctx);
