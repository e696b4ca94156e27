// Keepers of missing RTP sequence numbers and the generic NACK writer (RFC 4585, PT 205 FMT 1).
//
// nack_info_q: locked, time-aware queue with a retransmit counter per number (builder switch on).
// nack_seq_list: unlocked ring of ready-made PID/BLP pairs (builder switch off).
#pragma once
#include <cstdint>
#include <mutex>

#include "pjmedia/types.h"

struct nack_info {
  uint16_t seq_no = 0;
  uint32_t nack_count = 0;
  int64_t first_nack_time = 0;  // ms
  nack_info* next = nullptr;
};

struct nack_info_q {
  nack_info* head = nullptr;
  uint32_t size = 0;
  int64_t last_nack_time = 0;  // ms
  uint32_t num_nack_retransmits = 1;
  std::mutex* mutex = nullptr;  // owned; null until init
  pjmedia_clock_ms_fn clock = pjmedia_wall_clock_ms;
};

constexpr unsigned NACK_PID_BLP_MAX = 100;
struct nack_pid_blp {
  uint16_t pid = 0;
  uint16_t blp = 0;
};
struct nack_pid_blp_q {
  nack_pid_blp entry[NACK_PID_BLP_MAX];
  uint32_t q_size = 0;  // index of the last entry in use
  uint32_t used = 0;    // entries in use; a PID of 0 is a real sequence number
  // Entries the caller can send: a number that would open one more is left out of this list,
  // so that the queue does not count it as requested.
  uint32_t capacity = NACK_PID_BLP_MAX;
};

constexpr unsigned NACK_SEQ_LIST_SIZE = 32;
struct nack_seq_list {
  uint32_t head = 0;
  uint32_t tail = 0;
  uint32_t last_ts = 0;
  nack_pid_blp entry[NACK_SEQ_LIST_SIZE];
};

// Queue operations: 0 on success, 1 on failure unless said otherwise.
int nack_info_init_nack_info_q(nack_info_q* q);
int nack_info_add_seq_range(nack_info_q* q, uint16_t first, uint32_t count);
int nack_info_remove_seq_no(nack_info_q* q, uint16_t seq);
int nack_info_q_has_missing_packets(nack_info_q* q);
// Counts as requested only the numbers that fit the list's capacity; the rest stay due.
int nack_info_get_pid_blp_q(nack_info_q* q, nack_pid_blp_q* list);
int nack_info_reset_nack_info_q(nack_info_q* q);
int nack_info_set_num_nack_retransmits(nack_info_q* q, uint32_t n);
// Swaps the clock of an initialised queue; the times it holds keep their age.
int nack_info_set_clock(nack_info_q* q, pjmedia_clock_ms_fn clock);
int nack_info_deinit_nack_info_q(nack_info_q* q);
// 1 when the number is in the list, 0 when it was left out (the list is full).
int nack_pid_blp_q_add_seq(nack_pid_blp_q* list, uint16_t seq);

void nack_seq_list_reset(nack_seq_list* list);
void nack_seq_list_close_entry(nack_seq_list* list, uint32_t rtp_ts);
void nack_seq_list_add_range(nack_seq_list* list, uint16_t first, uint16_t count);
int nack_seq_list_remove_seq(nack_seq_list* list, uint16_t seq);
int nack_seq_list_pop(nack_seq_list* list, uint16_t* pid, uint16_t* blp);

struct pjmedia_rtcp_session;
struct pjmedia_rtp_seq_session;
// Writes a generic NACK for the peer's SSRC. *length: room on entry, bytes written on return.
pj_status_t build_rtcp_nack(pjmedia_rtcp_session* session, uint8_t* pkt, unsigned* length,
                            pjmedia_rtp_seq_session* seq);
