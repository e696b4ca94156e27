// RTCP APP packets (PT 204): "XRDC" remote-control input and "STA1" client statistics,
// and the remote-control input queue they fill and drain.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pjmedia/rdc_input.h"
#include "pjmedia/types.h"

// Ring of input records with its own mutex; push and pop take no lock themselves.
struct RdcInputQueue {
  std::mutex mutex;
  std::vector<kst_rdc_input> ring;
  size_t head = 0;
  size_t count = 0;
  size_t high_water = 0;
};
std::unique_ptr<RdcInputQueue> rdc_input_queue_create(size_t capacity);
bool rdc_input_queue_is_empty(RdcInputQueue* q);
void rdc_input_queue_lock(RdcInputQueue* q);
void rdc_input_queue_unlock(RdcInputQueue* q);
int rdc_input_queue_pop(RdcInputQueue* q, kst_rdc_input* out);
int rdc_input_queue_push(RdcInputQueue* q, const kst_rdc_input& in);
// Logs the most items the ring ever held; the ring itself goes with its owner.
void rdc_input_queue_destroy(RdcInputQueue* q);

struct sta1_item {
  uint8_t id = 0;
  uint32_t value = 0;  // host order
};

struct pjmedia_rtcp_session;
void rtcp_rx_app(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
void rtcp_rx_app_xrdc(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size);
// Caller holds the input queue's lock. Always 0; *length 0 and *seq 0 when nothing written.
pj_status_t rtcp_build_app_xrdc(RdcInputQueue* q, pjmedia_rtcp_session* s, uint8_t* buf,
                                unsigned* length, uint16_t* seq);
pj_status_t rtcp_build_app_sta1(pjmedia_rtcp_session* s, uint8_t* buf, const sta1_item* items,
                                unsigned count, unsigned* length);
