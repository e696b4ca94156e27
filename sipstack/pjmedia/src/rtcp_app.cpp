// APP packets (RFC 3550 6.7):
// |V=2|P| subtype |   PT=204      |             length            |
// |                           SSRC/CSRC                           |
// |                          name (ASCII)                         |
// |                   application-dependent data                ...
//
// XRDC data: header size (16) | version (16) | flags (16) | sequence (16) | timestamp (32),
// then 16-byte input items. STA1 data: count (8), then count x {id (8), value (32)}, padding.
#include <cstring>

#include "byte_io.h"
#include "pjmedia/rtcp.h"

using namespace pjmedia_wire;

namespace {
constexpr uint8_t kAPP = 204;
constexpr unsigned kAppHeader = 12;
// Twelve bytes of common APP header plus twelve of XRDC fields, so the first item starts at byte
// 24.
constexpr unsigned kXrdcHeader = 24;
constexpr unsigned kXrdcItem = 16;
constexpr unsigned kXrdcReserve = 16;  // room left free behind the items
constexpr uint16_t kXrdcVersion = 1;

// The item is the record's field order: word 0 the flags with the event type in its low
// byte; a mouse item x and y as 16-bit values, a keyboard item the virtual key, then data and
// sequence; any other item only word 0.
void write_item(uint8_t* p, const kst_rdc_input& in) {
  // Zeroing first makes an item that is neither mouse nor keyboard leave with bytes 4 to 15 as
  // zero instead of old buffer content.
  std::memset(p, 0, kXrdcItem);
  // The low byte belongs to the event type, so flag bits below 0x100 are not carried.
  put32(p, (in.flags & 0xFFFFFF00u) | in.eventType);
  if (in.flags & RDC_INPUT_MOUSE) {
    put16(p + 4, in.x());
    put16(p + 6, in.y());
  } else if (in.flags & RDC_INPUT_KEYBOARD) {
    put32(p + 4, in.value);
  } else {
    return;
  }
  put32(p + 8, in.data);
  put32(p + 12, in.sequence);
}

kst_rdc_input read_item(const uint8_t* p) {
  kst_rdc_input in;
  uint32_t w0 = get32(p);
  in.flags = w0 & 0xFFFFFF00u;
  in.eventType = uint8_t(w0);
  if (in.flags & RDC_INPUT_MOUSE) {
    in.set_xy(get16(p + 4), get16(p + 6));
  } else if (in.flags & RDC_INPUT_KEYBOARD) {
    in.value = get32(p + 4);
  } else {
    // Value, data and sequence keep the state the record was constructed with.
    return in;
  }
  in.data = get32(p + 8);
  in.sequence = get32(p + 12);
  return in;
}
}  // namespace

// The capacity is fixed here. With capacity 0 every push is refused and every pop finds nothing,
// so the modulo by ring.size() is not reached.
std::unique_ptr<RdcInputQueue> rdc_input_queue_create(size_t capacity) {
  auto q = std::make_unique<RdcInputQueue>();
  q->ring.resize(capacity);
  return q;
}

bool rdc_input_queue_is_empty(RdcInputQueue* q) { return !q || q->count == 0; }
// Push, pop and the emptiness test do not lock by themselves; a caller that shares the queue
// brackets them with this pair.
void rdc_input_queue_lock(RdcInputQueue* q) {
  if (q) q->mutex.lock();
}
void rdc_input_queue_unlock(RdcInputQueue* q) {
  if (q) q->mutex.unlock();
}

// Takes the oldest item and returns 1; on an empty queue it returns 0 and leaves *out as it was.
int rdc_input_queue_pop(RdcInputQueue* q, kst_rdc_input* out) {
  if (!q || q->count == 0 || !out) return 0;
  *out = q->ring[q->head];
  q->head = (q->head + 1) % q->ring.size();
  --q->count;
  return 1;
}

// A full queue refuses the new item with 0 and keeps the older ones.
int rdc_input_queue_push(RdcInputQueue* q, const kst_rdc_input& in) {
  if (!q || q->count >= q->ring.size()) return 0;
  // The write slot is derived from head and count: with 4 slots, head 3 and count 2, the item goes
  // to slot 1.
  q->ring[(q->head + q->count) % q->ring.size()] = in;
  ++q->count;
  if (q->count > q->high_water) q->high_water = q->count;
  return 1;
}

// Frees nothing: it logs the peak fill, and ownership stays with the unique_ptr from
// rdc_input_queue_create.
void rdc_input_queue_destroy(RdcInputQueue* q) {
  if (q && q->high_water > 0) PJ_LOG(4, ("RDC", "rdc input queue max size was: %u items", unsigned(q->high_water)));
}

void rtcp_rx_app(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  if (size < kAppHeader) {
    PJ_LOG(5, (s->name, "Received Invalid RTCP APP size smaller than 4"));
    return;
  }
  if (std::memcmp(pkt + 8, "XRDC", 4) == 0) {
    rtcp_rx_app_xrdc(s, pkt, size);
    return;
  }
  PJ_LOG(5, (s->name, "Received RTCP APP with unknown name %c%c%c%c", pkt[8], pkt[9], pkt[10], pkt[11]));
}

void rtcp_rx_app_xrdc(pjmedia_rtcp_session* s, const uint8_t* pkt, size_t size) {
  unsigned words = get16(pkt + 2);
  // The length field counts words minus one. Two items make 56 bytes and a field of 13, so (52 -
  // 8) / 16 gives 2. The test for 2 words keeps the unsigned subtraction from wrapping.
  unsigned n = words >= 2 ? (words * 4 - 8) / kXrdcItem : 0;
  if (size < kXrdcHeader) {
    PJ_LOG(4, (s->name, "RDC APP invalid header expected size: %d, version = %d, got size: %d, version: %d",
               int(kXrdcHeader), int(kXrdcVersion), size >= 14 ? int(get16(pkt + 12)) : 0, 0));
    return;
  }
  // Items beyond the bytes received are not read.
  if (kXrdcHeader + size_t(n) * kXrdcItem > size) n = unsigned((size - kXrdcHeader) / kXrdcItem);
  uint16_t hsize = get16(pkt + 12), version = get16(pkt + 14), flags = get16(pkt + 16),
           seq = get16(pkt + 18);
  uint32_t ts = get32(pkt + 20);
  if (hsize != kXrdcHeader || version != kXrdcVersion) {
    PJ_LOG(4, (s->name, "RDC APP invalid header expected size: %d, version = %d, got size: %d, version: %d",
               int(kXrdcHeader), int(kXrdcVersion), int(hsize), int(version)));
    return;
  }
  if (s->rdc_input_queue) {
    // One lock covers the whole batch, so its items are not interleaved with those of another
    // thread that takes the lock.
    rdc_input_queue_lock(s->rdc_input_queue);
    for (unsigned i = 0; i < n; ++i)
      rdc_input_queue_push(s->rdc_input_queue, read_item(pkt + kXrdcHeader + i * kXrdcItem));
    rdc_input_queue_unlock(s->rdc_input_queue);
  }
  // Depends on the item count alone, so it is set even if there is no queue or a full one refused
  // the items.
  if (n != 0) s->rdc_input_received = 1;
  PJ_LOG(6, (s->name, "Received RDC APP packet with %d items, header = %u, version = %u, flags = %04X, seq = %u, ts = %u",
             int(n), unsigned(kXrdcHeader), unsigned(kXrdcVersion), unsigned(flags), unsigned(seq), ts));
}

// Returns PJ_SUCCESS with *length 0 when there is nothing to send or too little room, so the
// caller has to look at the length.
pj_status_t rtcp_build_app_xrdc(RdcInputQueue* q, pjmedia_rtcp_session* s, uint8_t* buf,
                                unsigned* length, uint16_t* seq) {
  // *length brings in the room and takes out the size, so it is read before being zeroed.
  unsigned room = length ? *length : 0;
  if (length) *length = 0;
  if (seq) *seq = 0;
  if (!q || !s || !buf || !length || rdc_input_queue_is_empty(q)) return PJ_SUCCESS;
  if (room < kXrdcHeader + kXrdcReserve + kXrdcItem) return PJ_SUCCESS;
  // With room 100, (100 - 40) / 16 gives 3 items: 72 bytes used and 28 left free.
  unsigned max_items = (room - kXrdcHeader - kXrdcReserve) / kXrdcItem;
  buf[0] = 0x80;
  buf[1] = kAPP;
  put32(buf + 4, s->ssrc);
  std::memcpy(buf + 8, "XRDC", 4);
  put16(buf + 12, kXrdcHeader);
  put16(buf + 14, kXrdcVersion);
  put16(buf + 16, 0);
  put16(buf + 18, s->xrdc_seq);
  put32(buf + 20, 0);
  if (seq) *seq = s->xrdc_seq;
  // Advances only when a packet is built, and wraps from 65535 to 0.
  s->xrdc_seq = uint16_t(s->xrdc_seq + 1);
  unsigned n = 0;
  kst_rdc_input in;
  // The limit is tested before the pop, so an item that does not fit stays queued for the next
  // packet.
  while (n < max_items && rdc_input_queue_pop(q, &in)) {
    write_item(buf + kXrdcHeader + n * kXrdcItem, in);
    ++n;
  }
  // This is (24 + 16n) / 4 - 1; three items give 17.
  put16(buf + 2, uint16_t(4 * n + 5));
  *length = kXrdcHeader + kXrdcItem * n;
  return PJ_SUCCESS;
}

pj_status_t rtcp_build_app_sta1(pjmedia_rtcp_session* s, uint8_t* buf, const sta1_item* items,
                                unsigned count, unsigned* length) {
  // The count travels in one byte, hence the limit of 255; items may be null when count is 0.
  if (!s || !buf || !length || (count && !items) || count > 255) return PJ_EINVAL;
  unsigned d = 5 * count + 1;
  // Rounds up to whole words: 2 items need 11 bytes, padded to 12, for a total of 24.
  unsigned p = (d + 3) & ~3u;
  unsigned total = kAppHeader + p;
  if (*length < total) return PJ_ETOOSMALL;
  std::memcpy(buf, s->rtcp_sr_hdr, 8);
  // Keeps the version and padding bits of the cached header and clears the subtype.
  buf[0] &= 0xE0;
  buf[1] = kAPP;
  std::memcpy(buf + 8, "STA1", 4);
  uint8_t* data = buf + kAppHeader;
  data[0] = uint8_t(count);
  for (unsigned i = 0; i < count; ++i) {
    data[1 + 5 * i] = items[i].id;
    put32(data + 2 + 5 * i, items[i].value);
  }
  std::memset(data + d, 0, p - d);
  put16(buf + 2, uint16_t(total / 4 - 1));
  *length = total;
  return PJ_SUCCESS;
}
