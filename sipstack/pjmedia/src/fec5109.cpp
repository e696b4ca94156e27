// FEC packet (RFC 5109), after the RTP header:
// |E|L|P|X|  CC   |M| PT recovery |            SN base            |
// |                          TS recovery                          |
// |        length recovery        |  protection length (level 0)  |
// |          mask (16 bits)       | mask continuation (32, L=1) ...
// |                   level-0 payload (XOR) ...
#include "pjmedia/fec5109.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "byte_io.h"

using namespace pjmedia_wire;

namespace {
const char* const kThis = "fec5109.c";
constexpr unsigned kRtpHeader = 12;
constexpr unsigned kFecHeader = 10;
constexpr unsigned kShortMask = 4, kLongMask = 8;  // level-0 header sizes
constexpr unsigned kMaxOffsets = 48;
constexpr unsigned kMediaLimit = 1448;

unsigned level0_size(bool long_mask) { return long_mask ? kLongMask : kShortMask; }
uint16_t seq_of(const fec_node* n) { return get16(n->data + 2); }

// Takes the context mutex for the draw alone, so it must not be called with that mutex held; null
// when the pool is full.
fec_node* take_node(fec_ctx* ctx, std::unique_ptr<fec_frame_pool>& pool) {
  std::lock_guard<std::mutex> lock(ctx->mutex);
  return pool->take();
}

bool media_has(const fec_ctx* ctx, uint16_t seq) {
  for (const fec_node* n : ctx->rx_media_list)
    if (seq_of(n) == seq) return true;
  return false;
}

// Offsets of the group's packets that are not in the media list.
uint64_t missing_mask(const fec_ctx* ctx, const fec_node* fec) {
  // A group of base 100 and mask 0b111 with 100 and 102 received leaves 0b010: 101 is missing. The
  // difference is taken modulo 2^16, so a packet just before the base gives a large offset and is
  // ignored.
  uint64_t missing = fec->mask;
  for (const fec_node* n : ctx->rx_media_list) {
    uint16_t d = uint16_t(seq_of(n) - fec->sn_base);
    if (d < kMaxOffsets) missing &= ~(uint64_t(1) << d);
  }
  return missing;
}

void clear_group(fec_ctx* ctx) {
  std::memset(ctx->tx_parity, 0, sizeof(ctx->tx_parity));
  ctx->tx_length_recovery = 0;
  ctx->tx_ts_recovery = 0;
  // A separate FEC SSRC is set once at creation and must survive; otherwise the next group's first
  // packet supplies it.
  if (!ctx->unique_ssrc) ctx->tx_fec_ssrc = 0;
  ctx->tx_count = 0;
  ctx->tx_protection_length = 0;
  ctx->tx_mask = 0;
}
}  // namespace

fec_node* fec_frame_pool::take() {
  // Callers keep these pointers while more nodes are added, so nodes needs a container that leaves
  // its elements in place. Nodes are given back only with the whole pool.
  if (nodes.size() >= FEC_POOL_NODES_MAX) return nullptr;
  return &nodes.emplace_back();
}

// Sets up both directions. With unique_ssrc the FEC stream has its own SSRC and a sequence that
// starts at a random value up to 0x7FFF; otherwise it borrows the media SSRC group by group.
std::unique_ptr<fec_ctx> fec_encoder_create(uint8_t rx_fec_pt, uint8_t tx_fec_pt, uint32_t fec_ssrc,
                                            bool unique_ssrc) {
  auto ctx = std::make_unique<fec_ctx>();
  ctx->rx_frame_pool = std::make_unique<fec_frame_pool>();
  ctx->tx_frame_pool = std::make_unique<fec_frame_pool>();
  ctx->rx_fec_pt = rx_fec_pt;
  ctx->tx_fec_pt = tx_fec_pt;
  ctx->unique_ssrc = unique_ssrc;
  if (unique_ssrc) {
    ctx->tx_fec_ssrc = fec_ssrc;
    std::random_device rd;
    ctx->tx_fec_seq = uint16_t(rd() & 0x7FFF);
  }
  return ctx;
}

void fec_set_media_pt(fec_ctx* ctx, uint8_t pt) { ctx->media_pt = pt; }

// XORs a packet into the open group and builds the FEC packet once group_size packets are in.
// Packets longer than 1444 bytes, or 1440 when group_size is over 16, are refused with -1 to leave
// room for the mask header.
int fec_add_media_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len) {
  unsigned limit = kMediaLimit - (ctx->group_size > 16 ? kLongMask : kShortMask);
  if (!pkt || len < kRtpHeader || len > limit) return -1;
  uint16_t seq = get16(pkt + 2);
  int result = 0;
  // A packet the mask cannot name would be XORed in without being announced.
  if (ctx->tx_count > 0 && uint16_t(seq - ctx->tx_sn_base) >= kMaxOffsets) result = fec_build_packet(ctx);
  uint16_t payload = uint16_t(len - kRtpHeader);
  // The FEC payload must reach as far as the longest packet; shorter ones count as padded with
  // zeros.
  ctx->tx_protection_length = std::max(ctx->tx_protection_length, payload);
  if (ctx->tx_count == 0) {
    ctx->tx_sn_base = seq;
    ctx->tx_ts_recovery = get32(pkt + 4);
    if (!ctx->unique_ssrc) ctx->tx_fec_ssrc = get32(pkt + 8);
    ctx->tx_length_recovery = payload;
    std::memset(ctx->tx_parity, 0, sizeof(ctx->tx_parity));
    std::memcpy(ctx->tx_parity, pkt, len);
  } else {
    for (size_t i = 0; i < len; ++i) ctx->tx_parity[i] ^= pkt[i];
    // Lets the receiver work out the lost packet's length: payloads of 100, 160 and 120 bytes give
    // 188, and 188 ^ 100 ^ 160 is 120 again.
    ctx->tx_length_recovery ^= payload;
  }
  uint16_t d = uint16_t(seq - ctx->tx_sn_base);
  if (d < 64) ctx->tx_mask |= uint64_t(1) << d;
  if (++ctx->tx_count >= ctx->group_size) result = fec_build_packet(ctx);
  return result;
}

// Writes the open group as one FEC packet, queues it and starts a new group. If the pool is full
// the group is dropped and -1 returned, so media added next is not mixed with it.
int fec_build_packet(fec_ctx* ctx) {
  fec_node* node = take_node(ctx, ctx->tx_frame_pool);
  if (!node) {
    clear_group(ctx);
    return -1;
  }
  // The long form is also needed when a small group has gaps: 3 packets at offsets 0, 5 and 20
  // need bit 20.
  bool long_mask = ctx->group_size > 16 || (ctx->tx_mask >> 16) != 0;
  uint8_t* p = node->data;
  std::memset(p, 0, FEC_PACKET_MAX);
  p[0] = 0x80;
  p[1] = ctx->tx_fec_pt & 0x7F;
  put32(p + 4, ctx->tx_ts_recovery);
  put32(p + 8, ctx->tx_fec_ssrc);
  uint8_t* f = p + kRtpHeader;
  // The low six bits are the XOR of P, X and CC; the RTP version makes way for E, left 0, and L,
  // set for the long mask.
  f[0] = uint8_t((long_mask ? 0x40 : 0) | (ctx->tx_parity[0] & 0x3F));
  f[1] = ctx->tx_parity[1];
  put16(f + 2, ctx->tx_sn_base);
  std::memcpy(f + 4, ctx->tx_parity + 4, 4);
  put16(f + 8, ctx->tx_length_recovery);
  put16(f + 10, ctx->tx_protection_length);
  uint16_t m16 = 0;
  // The wire counts from the high bit: offsets 0, 1 and 3 become 0xD000.
  for (unsigned d = 0; d < 16; ++d)
    if (ctx->tx_mask & (uint64_t(1) << d)) m16 |= uint16_t(1u << (15 - d));
  put16(f + 12, m16);
  if (long_mask) {
    uint32_t cont = 0;
    for (unsigned d = 16; d < kMaxOffsets; ++d)
      if (ctx->tx_mask & (uint64_t(1) << d)) cont |= 1u << (31 - (d - 16));
    put32(f + 14, cont);
  }
  unsigned off = kRtpHeader + kFecHeader + level0_size(long_mask);
  std::memcpy(p + off, ctx->tx_parity + kRtpHeader, ctx->tx_protection_length);
  node->length = off + ctx->tx_protection_length;
  ctx->tx_fec_list.push_back(node);
  clear_group(ctx);
  return 0;
}

// Closes a group that is not yet full, so the last packets are protected as well. The pointers
// lead into the pool and hold until fec_tx_reset; until then the same packets are returned again.
int fec_get_packets(fec_ctx* ctx, const uint8_t** pkts, unsigned* lens, unsigned* count) {
  if (!ctx || !pkts || !lens || !count) return -1;
  if (ctx->tx_count > 0) fec_build_packet(ctx);
  unsigned n = std::min<unsigned>(*count, unsigned(ctx->tx_fec_list.size()));
  for (unsigned i = 0; i < n; ++i) {
    pkts[i] = ctx->tx_fec_list[i]->data;
    lens[i] = ctx->tx_fec_list[i]->length;
  }
  *count = n;
  return n ? 0 : -1;
}

// Leaves the header alone unless FEC has its own SSRC. Each such call uses up one sequence number,
// so call it once per packet sent; the marker bit is kept.
void fec_set_rtp_header(uint8_t* hdr, fec_ctx* ctx) {
  if (!hdr || !ctx || !ctx->unique_ssrc) return;
  hdr[1] = uint8_t((hdr[1] & 0x80) | (ctx->tx_fec_pt & 0x7F));
  put32(hdr + 8, ctx->tx_fec_ssrc);
  put16(hdr + 2, ctx->tx_fec_seq++);
}

void fec_tx_reset(fec_ctx* ctx) {
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->tx_fec_list.clear();
  ctx->tx_frame_pool = std::make_unique<fec_frame_pool>();
  clear_group(ctx);
}

int fec_rx_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len) {
  unsigned limit = kMediaLimit - (ctx->group_size > 16 ? kLongMask : kShortMask);
  if (!ctx || !pkt || len > limit || len < kRtpHeader) return -1;
  uint8_t pt = pkt[1] & 0x7F;
  if (pt == ctx->media_pt) return fec_rx_media_packet(ctx, pkt, len);
  if (pt == ctx->rx_fec_pt) fec_rx_fec_packet(ctx, pkt, len);
  return 0;
}

int fec_rx_media_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len) {
  if (len < kRtpHeader || len > FEC_PACKET_MAX) return -1;
  uint16_t seq = get16(pkt + 2);
  // A packet held twice would be XORed twice in fec5109_recover and cancel itself out.
  if (media_has(ctx, seq)) return 0;
  if (ctx->rx_media_list.size() >= ctx->rx_media_max) return 0;
  fec_node* node = take_node(ctx, ctx->rx_frame_pool);
  if (!node) return 0;
  std::memcpy(node->data, pkt, len);
  node->length = unsigned(len);
  ctx->rx_media_list.push_back(node);
  // Recovery is tried only for a number within the span the FEC packets cover, modulo 2^16: from
  // 65534 to 2, sequence 1 is 3 into a span of 4 and counts, 10 does not.
  if (!ctx->rx_fec_list.empty() &&
      uint16_t(seq - ctx->rx_min_base) <= uint16_t(ctx->rx_max_protected - ctx->rx_min_base))
    fec_recover_all(ctx);
  return 0;
}

int fec_rx_fec_packet(fec_ctx* ctx, const uint8_t* pkt, size_t len) {
  if (len < kRtpHeader || len > FEC_PACKET_MAX) return FEC_RX_REJECTED;
  // Steps over CSRCs and the header extension to the FEC header: two CSRCs and a one-word
  // extension give 12 + 8 + 4 + 4 = 28.
  size_t off = kRtpHeader + 4u * (pkt[0] & 0x0F);
  if (pkt[0] & 0x10) {
    if (len < off + 4) return FEC_RX_REJECTED;
    off += 4 + 4u * get16(pkt + off + 2);
  }
  if (len < off + kFecHeader + kShortMask) return FEC_RX_REJECTED;
  bool long_mask = (pkt[off] & 0x40) != 0;
  size_t payload_off = off + kFecHeader + level0_size(long_mask);
  if (len < payload_off) return FEC_RX_REJECTED;
  uint16_t prot = get16(pkt + off + 10);
  // The protected bytes must be in the packet and fit a rebuilt packet.
  if (payload_off + prot > len || kRtpHeader + prot > FEC_PACKET_MAX) return FEC_RX_REJECTED;
  uint64_t mask = 0;
  uint16_t m16 = get16(pkt + off + 12);
  for (unsigned d = 0; d < 16; ++d)
    if (m16 & (1u << (15 - d))) mask |= uint64_t(1) << d;
  if (long_mask) {
    uint32_t cont = get32(pkt + off + 14);
    for (unsigned d = 16; d < kMaxOffsets; ++d)
      if (cont & (1u << (31 - (d - 16)))) mask |= uint64_t(1) << d;
  }
  if (mask == 0) return FEC_RX_REJECTED;
  fec_node* node = take_node(ctx, ctx->rx_frame_pool);
  if (!node) return FEC_RX_REJECTED;
  std::memcpy(node->data, pkt, len);
  node->length = unsigned(len);
  node->sn_base = get16(pkt + off + 2);
  node->protection_length = prot;
  node->long_mask = long_mask;
  node->mask = mask;
  node->payload_offset = unsigned(payload_off);
  // Mask 0b101 has its highest bit at 2, so with base 500 the last protected number is 502. The
  // mask must not be 0 here, or the subtraction would wrap.
  unsigned highest = 63 - unsigned(std::countl_zero(mask));
  node->max_protected = uint16_t(node->sn_base + highest);
  if (ctx->rx_first || seq_after(ctx->rx_min_base, node->sn_base)) ctx->rx_min_base = node->sn_base;
  if (!ctx->rx_max_protected_set || seq_after(node->max_protected, ctx->rx_max_protected)) {
    ctx->rx_max_protected = node->max_protected;
    ctx->rx_max_protected_set = true;
  }
  ctx->rx_first = false;
  ctx->rx_fec_list.push_back(node);
  fec_recover_all(ctx);
  return FEC_RX_KEPT;
}

// One XOR equation yields one unknown: with none missing there is nothing to do, with two it
// cannot be solved yet.
bool fec_can_recover(const fec_ctx* ctx, const fec_node* fec) {
  return std::popcount(missing_mask(ctx, fec)) == 1;
}

// Starts from the FEC packet's recovery fields and payload and XORs in the received packets of the
// group; what is left is the missing one.
bool fec5109_recover(fec_ctx* ctx, const fec_node* fec) {
  uint64_t missing = missing_mask(ctx, fec);
  // Checked again because an earlier recovery in the same pass may have filled the gap.
  if (std::popcount(missing) != 1) return false;
  unsigned offset = unsigned(std::countr_zero(missing));
  const uint8_t* fh = fec->data + (fec->payload_offset - kFecHeader - level0_size(fec->long_mask));
  uint8_t buf[FEC_PACKET_MAX] = {};
  unsigned prot = fec->protection_length;
  std::memcpy(buf + kRtpHeader, fec->data + fec->payload_offset, prot);
  buf[0] = fh[0] & 0x3F;
  buf[1] = fh[1];
  std::memcpy(buf + 4, fh + 4, 4);
  uint16_t length = get16(fh + 8);
  const fec_node* any_protected = nullptr;
  // Everything after the fixed header (CSRCs, header extension, payload) is protected, as the
  // sender counts it: a recovered packet gets its own extension back, not the FEC packet's.
  for (const fec_node* n : ctx->rx_media_list) {
    uint16_t d = uint16_t(seq_of(n) - fec->sn_base);
    if (d >= kMaxOffsets || !(fec->mask & (uint64_t(1) << d))) continue;
    unsigned upto = std::min(n->length, prot + kRtpHeader);
    for (unsigned i = 0; i < upto; ++i) buf[i] ^= n->data[i];
    length ^= uint16_t(n->length - kRtpHeader);
    any_protected = n;
  }
  // The recovery fields do not carry the version bits, so version 2 is set by hand.
  buf[0] = uint8_t((buf[0] & 0x3F) | 0x80);
  uint16_t seq = uint16_t(fec->sn_base + offset);
  put16(buf + 2, seq);
  // The SSRC is not protected: take the stream's from a packet of the group.
  put32(buf + 8, any_protected ? get32(any_protected->data + 8) : get32(fec->data + 8));
  unsigned total = kRtpHeader + std::min<unsigned>(length, prot);

  fec_node* node = take_node(ctx, ctx->rx_frame_pool);
  // Two nodes: one joins the media list to help recover others, the copy waits for
  // fec_get_recovered. Neither list changes if one cannot be had.
  fec_node* copy = node ? take_node(ctx, ctx->rx_frame_pool) : nullptr;
  if (!node || !copy) return false;
  std::memcpy(node->data, buf, total);
  node->length = total;
  const uint8_t* pl = buf + kRtpHeader;
  PJ_LOG(4, (kThis, "Recovered packet. PT %u Seq %u TS %u M %d X %d PSize %d P 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X",
             unsigned(buf[1] & 0x7F), unsigned(seq), get32(buf + 4), int(buf[1] >> 7), int((buf[0] >> 4) & 1),
             int(total - kRtpHeader), pl[0], pl[1], pl[2], pl[3], pl[4], pl[5], pl[6], pl[7]));
  auto pos = std::find_if(ctx->rx_media_list.begin(), ctx->rx_media_list.end(),
                          [&](const fec_node* n) { return seq_after(seq_of(n), seq); });
  ctx->rx_media_list.insert(pos, node);
  *copy = *node;
  ctx->rx_recovered_list.push_back(copy);
  return true;
}

// A recovered packet may leave another group with a single gap, so passes repeat until none is
// recoverable or, with the pool full, a pass gains nothing. A success fills a gap, so the loop
// ends.
void fec_recover_all(fec_ctx* ctx) {
  for (;;) {
    bool recoverable = std::any_of(ctx->rx_fec_list.begin(), ctx->rx_fec_list.end(),
                                   [&](const fec_node* f) { return fec_can_recover(ctx, f); });
    if (!recoverable) return;
    bool any = false;
    for (const fec_node* f : ctx->rx_fec_list) any |= fec5109_recover(ctx, f);
    if (!any) return;
  }
}

// Hands each recovered packet out once, at most count per call, and keeps the rest for the next.
// The pointers hold until fec_rx_reset or fec_destroy.
int fec_get_recovered(fec_ctx* ctx, const uint8_t** pkts, unsigned* lens, unsigned* count) {
  if (!ctx || !pkts || !lens || !count) return PJ_ENOMEM;
  unsigned n = std::min<unsigned>(*count, unsigned(ctx->rx_recovered_list.size()));
  for (unsigned i = 0; i < n; ++i) {
    pkts[i] = ctx->rx_recovered_list[i]->data;
    lens[i] = ctx->rx_recovered_list[i]->length;
  }
  ctx->rx_recovered_list.erase(ctx->rx_recovered_list.begin(), ctx->rx_recovered_list.begin() + n);
  *count = n;
  return n ? 0 : -1;
}

// The lists point into the pool, so they are emptied in the same step that replaces it.
void fec_rx_reset(fec_ctx* ctx) {
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->rx_fec_list.clear();
  ctx->rx_media_list.clear();
  ctx->rx_recovered_list.clear();
  ctx->rx_first = true;
  // The highest protected number is the frame's: kept across frames it would stop rising
  // once the sequence wraps.
  ctx->rx_max_protected_set = false;
  ctx->rx_frame_pool = std::make_unique<fec_frame_pool>();
}

// Frees the contents but not the context itself, which its owner still has to release; without its
// pools it cannot take packets again.
void fec_destroy(fec_ctx* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> lock(ctx->mutex);
  ctx->rx_fec_list.clear();
  ctx->rx_media_list.clear();
  ctx->rx_recovered_list.clear();
  ctx->tx_fec_list.clear();
  ctx->rx_frame_pool.reset();
  ctx->tx_frame_pool.reset();
}
