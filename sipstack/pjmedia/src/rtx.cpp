// RTX packet (RFC 4588 4):
// | RTP header: V P X CC M PT=rtx_pt seq=rtx_seq timestamp (original) SSRC=rtx_ssrc |
// |            OSN (original sequence number)      |  original payload ...          |
#include "pjmedia/rtx.h"

#include <cstring>
#include <random>

#include "byte_io.h"

using namespace pjmedia_wire;

namespace {
constexpr unsigned kRtpHeader = 12;
// Largest distance ahead, modulo 65536, that still counts as newer. Seen from 65530, number 5 is
// 11 ahead, while 65529 is 65535 ahead and so counts as older.
constexpr uint16_t kHalfRange = 0x7FFE;

uint16_t slot_seq(const rtx_slot* s) { return get16(s->data + 2); }
}  // namespace

// Allocates one slot more than the ring holds: the ring slots are linked in a circle both ways,
// and the extra one stays outside as the spare in which rtx_retransmit builds its output.
std::unique_ptr<rtx_tx> rtx_init(const rtx_stream_info& info, const char* name, rtx_send_cb send) {
  auto store = std::unique_ptr<rtx_tx>(new (std::nothrow) rtx_tx);
  if (!store) return nullptr;
  store->slots.reset(new (std::nothrow) rtx_slot[RTX_RING_SLOTS + 1]);
  if (!store->slots) return nullptr;
  std::snprintf(store->name, sizeof(store->name), "%s", name ? name : "rtx");
  store->mutex = std::make_unique<std::mutex>();
  store->rtx_ssrc = info.rtx_ssrc;
  store->orig_pt = info.orig_pt;
  store->rtx_pt = info.rtx_pt;
  std::random_device rd;
  store->rtx_seq = uint16_t(rd() & 0x7FFF);
  for (unsigned i = 0; i < RTX_RING_SLOTS; ++i) {
    rtx_slot& s = store->slots[i];
    s.next = &store->slots[(i + 1) % RTX_RING_SLOTS];
    s.prev = &store->slots[(i + RTX_RING_SLOTS - 1) % RTX_RING_SLOTS];
  }
  store->write = store->cursor = &store->slots[0];
  store->spare = &store->slots[RTX_RING_SLOTS];
  store->send = send;
  PJ_LOG(5, (store->name, "RTX-tx init success - %s", store->name));
  return store;
}

// Drops the mutex but not the store, which stays with the unique_ptr holder; from then on rtx_lock
// answers PJ_EGONE and rtx_retransmit returns early.
void rtx_destroy(rtx_tx* store) {
  if (store) store->mutex.reset();
}

// Hands out the slot at the write position, in a full ring the oldest packet. Length 0 keeps it
// out of searches until the caller has filled it.
rtx_slot* rtx_next_slot(rtx_tx* store) {
  rtx_slot* s = store->write;
  s->length = 0;
  store->write = s->next;
  return s;
}

pj_status_t rtx_lock(rtx_tx* store) {
  if (!store || !store->mutex) return PJ_EGONE;
  store->mutex->lock();
  return PJ_SUCCESS;
}

pj_status_t rtx_unlock(rtx_tx* store) {
  if (!store || !store->mutex) return PJ_EGONE;
  store->mutex->unlock();
  return PJ_SUCCESS;
}

// Takes no lock itself, while rtx_retransmit drains pending under one, so a caller on another
// thread needs rtx_lock around it. Without an RTX payload type the list keeps its entries.
void rtx_rx_nack_list_move(rtx_tx* store, rtp_nack_list* list) {
  if (!store || !list) return;
  if (store->rtx_pt == 0) {
    PJ_LOG(4, (store->name, "RTX-tx payload not set rtx_rx_nack_list_move will not proceed"));
    return;
  }
  for (uint32_t i = 0; i < list->count && i < RTP_NACK_LIST_MAX; ++i) rtp_nack_list_write(&store->pending, list->seq[i]);
  list->count = 0;
}

rtx_slot* rtx_find_packet(rtx_tx* store, uint8_t pt, uint16_t seq) {
  PJ_LOG(6, (store->name, "RTX-tx searching for seqNo %d", int(seq)));
  // A filled slot here means the ring has wrapped, so this is the oldest packet and earlier ones
  // are overwritten.
  if (store->write->length != 0) {
    uint16_t oldest = slot_seq(store->write);
    if (uint16_t(seq - oldest) > kHalfRange) {
      PJ_LOG(4, (store->name, "RTX-tx seqNo %d queried is too old (oldest being %d)", int(seq), int(oldest)));
      return nullptr;
    }
  }
  rtx_slot* start = store->cursor;
  // The direction affects just the length of the search: the loop goes round the whole ring from
  // the last hit either way.
  bool forward = uint16_t(seq - slot_seq(start)) <= kHalfRange;
  rtx_slot* s = start;
  do {
    if (s->length != 0 && (s->data[1] & 0x7F) == pt && slot_seq(s) == seq) {
      store->cursor = s;
      return s;
    }
    s = forward ? s->next : s->prev;
  } while (s != start);
  return nullptr;
}

void rtx_retransmit(rtx_tx* store, void* user_data) {
  if (!store) return;
  if (rtx_lock(store) != PJ_SUCCESS) {
    PJ_LOG(4, (store->name, "RTX-tx cannot retransmit as NACK mutex lock failed in %s", "rtx_retransmit"));
    return;
  }
  auto local = std::make_unique<rtp_nack_list>();
  rtp_nack_list_take(local.get(), &store->pending);
  rtx_unlock(store);

  for (uint32_t i = 0; i < local->count; ++i) {
    uint16_t want = local->seq[i];
    PJ_LOG(5, (store->name, "RTX-tx try resending seq %u", unsigned(want)));
    rtx_slot* found = rtx_find_packet(store, store->orig_pt, want);
    if (!found) {
      PJ_LOG(4, (store->name, "RTX-tx pkt not found %u", unsigned(want)));
      continue;
    }
    uint16_t stored_seq = slot_seq(found);
    // Keeps the payload length below from wrapping under zero and leaves room for the two inserted
    // bytes.
    if (found->length < kRtpHeader || found->length + 2 > RTX_SLOT_CAPACITY) {
      PJ_LOG(3, (store->name, "RTX-tx wanted to resend %u (%u), but not enough buffer space for %u bytes",
                 unsigned(stored_seq), unsigned(want), found->length + 2));
      continue;
    }
    PJ_LOG(5, (store->name, "RTX-tx resending %u (%u)", unsigned(stored_seq), unsigned(want)));
    // Built in the spare slot so that the stored packet stays intact for another request. A
    // 172-byte packet becomes 174: 12 of header, 2 of original number, 160 of payload.
    uint8_t* out = store->spare->data;
    std::memcpy(out, found->data, kRtpHeader);
    std::memcpy(out + kRtpHeader + 2, found->data + kRtpHeader, found->length - kRtpHeader);
    put16(out + kRtpHeader, stored_seq);
    out[1] = uint8_t((out[1] & 0x80) | (store->rtx_pt & 0x7F));
    // Advances just for packets that are built, so a failed lookup leaves no gap in the RTX
    // sequence.
    put16(out + 2, store->rtx_seq++);
    put32(out + 8, store->rtx_ssrc);
    store->spare->length = found->length + 2;
    if (store->send) store->send(user_data, "retransmission", out, store->spare->length);
  }
}
