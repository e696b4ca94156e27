// Retransmission store (RFC 4588): the last 3000 RTP packets the main video stream sent,
// the sequence numbers the peer asked for, and the resend step that wraps each one as an
// RTX packet (own SSRC and payload type, original sequence number before the payload).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pjmedia/types.h"

constexpr unsigned RTX_RING_SLOTS = 3000;
constexpr unsigned RTX_SLOT_CAPACITY = 1500;

struct rtx_slot {
  rtx_slot* next = nullptr;
  rtx_slot* prev = nullptr;
  unsigned capacity = RTX_SLOT_CAPACITY;
  unsigned length = 0;  // 0 for an empty slot
  uint8_t data[RTX_SLOT_CAPACITY];
};

using rtx_send_cb = void (*)(void* user_data, const char* reason, const uint8_t* pkt, size_t size);

struct rtx_stream_info {
  uint32_t rtx_ssrc = 0;
  uint8_t orig_pt = 0;
  uint8_t rtx_pt = 0;  // 0: RTX not negotiated
};

struct rtx_tx {
  char name[32] = {};
  rtp_nack_list pending;
  std::unique_ptr<std::mutex> mutex;  // guards pending only
  uint32_t rtx_ssrc = 0;
  uint16_t rtx_seq = 0;
  uint8_t orig_pt = 0;
  uint8_t rtx_pt = 0;
  std::unique_ptr<rtx_slot[]> slots;  // RTX_RING_SLOTS ring slots, then the spare
  rtx_slot* write = nullptr;          // next slot handed out, also the oldest packet
  rtx_slot* cursor = nullptr;         // last slot found
  rtx_slot* spare = nullptr;
  rtx_send_cb send = nullptr;
};

// Null when the memory cannot be had.
std::unique_ptr<rtx_tx> rtx_init(const rtx_stream_info& info, const char* name, rtx_send_cb send);
void rtx_destroy(rtx_tx* store);
rtx_slot* rtx_next_slot(rtx_tx* store);
pj_status_t rtx_lock(rtx_tx* store);
pj_status_t rtx_unlock(rtx_tx* store);
// Called with the lock held: moves the RTCP session's request list into pending.
void rtx_rx_nack_list_move(rtx_tx* store, rtp_nack_list* list);
rtx_slot* rtx_find_packet(rtx_tx* store, uint8_t pt, uint16_t seq);
void rtx_retransmit(rtx_tx* store, void* user_data);
