/*
 * Builds RTP packets with predictable content, has an encoder protect them with XOR parity
 * packets, and feeds a receiver everything but the chosen losses. Packets pass from media()
 * through protect() into a Receiver, and recovered() returns what was rebuilt, which must equal
 * the lost packet byte for byte. Some tests read the parity packet's fields directly, others
 * damage it or go to the size and list limits. Encoder and receiver contexts keep state between
 * calls, so the order of feeding and the resets between groups matter.
 */
#include "pjmedia/fec5109.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../src/byte_io.h"
#include "test_support.h"

using namespace media_test;
using namespace pjmedia_wire;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kMediaPt = 100, kFecPt = 122;
constexpr uint32_t kSsrc = 0x5566AABB;

// Makes a packet with a plain 12-byte header and a payload that depends on both sequence number
// and position, so that a packet rebuilt from the wrong parts shows up. For sequence 1000 the
// payload starts 88, 101, because 7000 modulo 256 is 88 and each further byte adds 13.
Bytes media(uint16_t seq, size_t payload, uint32_t ts = 9000, bool marker = false, uint8_t pt = kMediaPt) {
  Bytes p(12 + payload);
  p[0] = 0x80;
  p[1] = uint8_t((marker ? 0x80 : 0) | pt);
  put16(p.data() + 2, seq);
  put32(p.data() + 4, ts);
  put32(p.data() + 8, kSsrc);
  for (size_t i = 0; i < payload; ++i) p[12 + i] = uint8_t(seq * 7 + i * 13);
  return p;
}

std::unique_ptr<fec_ctx> make(bool unique = false) {
  auto ctx = fec_encoder_create(kFecPt, kFecPt, 0x99999999, unique);
  fec_set_media_pt(ctx.get(), kMediaPt);
  return ctx;
}

// Runs the packets through the encoder and returns the parity packets, including one for a last
// group that is not full. The bytes are copied out before the reset, and the reset lets the same
// context start a new, unrelated group on the next call.
std::vector<Bytes> protect(fec_ctx* ctx, const std::vector<Bytes>& packets) {
  for (const auto& p : packets) fec_add_media_packet(ctx, p.data(), p.size());
  const uint8_t* pkts[48];
  unsigned lens[48], n = 48;
  std::vector<Bytes> out;
  if (fec_get_packets(ctx, pkts, lens, &n) == 0)
    for (unsigned i = 0; i < n; ++i) out.emplace_back(pkts[i], pkts[i] + lens[i]);
  fec_tx_reset(ctx);
  return out;
}

// Copies out the packets rebuilt so far. A failing status gives an empty list, so callers need not
// tell it from nothing rebuilt.
std::vector<Bytes> recovered(fec_ctx* ctx) {
  const uint8_t* pkts[48];
  unsigned lens[48], n = 48;
  std::vector<Bytes> out;
  if (fec_get_recovered(ctx, pkts, lens, &n) == 0)
    for (unsigned i = 0; i < n; ++i) out.emplace_back(pkts[i], pkts[i] + lens[i]);
  return out;
}

TEST(Fec, GoldenGroupOfSix) {
  auto ctx = make();
  std::vector<Bytes> group;
  // Payloads grow from 100 to 600 bytes and only the last packet has the marker, so the length and
  // marker parity don't cancel out.
  for (int i = 0; i < 6; ++i) group.push_back(media(uint16_t(1000 + i), 100 * (i + 1), 9000, i == 5));
  auto fec = protect(ctx.get(), group);
  ASSERT_EQ(fec.size(), 1u);
  const Bytes& f = fec[0];
  // 12 bytes of RTP header, 10 of FEC header, 2 of protection length, 2 of mask and the longest
  // payload, 600, make 626.
  EXPECT_EQ(f.size(), 626u);
  EXPECT_EQ(f[0], 0x80);
  EXPECT_EQ(f[1], kFecPt);
  EXPECT_EQ(get32(f.data() + 4), 9000u);
  EXPECT_EQ(get32(f.data() + 8), kSsrc);
  EXPECT_EQ(f[12], 0x00);                 // E=0, L=0, P/X/CC of six equal headers cancel
  EXPECT_EQ(f[13], 0x80);                 // one marker among six equal payload types
  EXPECT_EQ(get16(f.data() + 14), 1000);  // SN base
  EXPECT_EQ(get32(f.data() + 16), 0u);    // six equal timestamps cancel
  EXPECT_EQ(get16(f.data() + 20), 956);   // 100^200^300^400^500^600
  EXPECT_EQ(get16(f.data() + 22), 600);
  // The highest bit stands for the base sequence number and each lower bit for the next one, so
  // six packets in a row set the top six bits.
  EXPECT_EQ(get16(f.data() + 24), 0xFC00);
  // Shorter packets count as padded with zeros. Only the 600-byte payload reaches index 599, so
  // the parity there is that packet's own last byte.
  uint8_t x = 0;
  for (const auto& p : group)
    if (p.size() > 12 + 599) x ^= p[12 + 599];
  EXPECT_EQ(f[26 + 599], x);
}

TEST(Fec, PartialGroupAndUnprotectablePackets) {
  auto ctx = make();
  std::vector<Bytes> four;
  for (int i = 0; i < 4; ++i) four.push_back(media(uint16_t(10 + i), 50));
  auto fec = protect(ctx.get(), four);
  ASSERT_EQ(fec.size(), 1u);
  EXPECT_EQ(get16(fec[0].data() + 24), 0xF000);

  // 1445 bytes with the header, one more than the 1444 accepted in the loop below.
  Bytes big = media(20, 1445 - 12);
  EXPECT_EQ(fec_add_media_packet(ctx.get(), big.data(), big.size()), -1);
  // One byte short of a fixed RTP header.
  Bytes tiny(11, 0x80);
  EXPECT_EQ(fec_add_media_packet(ctx.get(), tiny.data(), tiny.size()), -1);
  for (int i = 0; i < 6; ++i) {
    Bytes p = media(uint16_t(21 + i), 1444 - 12);
    EXPECT_EQ(fec_add_media_packet(ctx.get(), p.data(), p.size()), 0);
  }
  EXPECT_EQ(ctx->tx_fec_list.size(), 1u);  // closed after six protected packets
  // The two refused packets were not counted: had they been, the count would not be back at zero
  // after the six good ones.
  EXPECT_EQ(ctx->tx_count, 0u);
}

// With base 0, offset 30 still fits the 48-bit long mask but offset 60 does not, so the third
// packet opens a second group with base 60.
TEST(Fec, GroupSpanningMoreThanTheMaskIsSplit) {
  auto ctx = make();
  std::vector<Bytes> spread{media(0, 10), media(30, 10), media(60, 10)};
  auto fec = protect(ctx.get(), spread);
  ASSERT_EQ(fec.size(), 2u);
  EXPECT_EQ(fec[0][12] & 0x40, 0x40);  // offsets beyond 15 need the long mask
  EXPECT_EQ(get16(fec[0].data() + 24), 0x8000);
  // The first 16 offsets are in the short mask, so offset 30 is bit 14 from the top of these 32
  // bits: 1 << 17, or 0x00020000.
  EXPECT_EQ(get32(fec[0].data() + 26), 0x00020000u);  // offset 30
  EXPECT_EQ(get16(fec[1].data() + 14), 60);
}

struct Receiver {
  std::unique_ptr<fec_ctx> ctx = make();
  void feed(const Bytes& p) { fec_rx_packet(ctx.get(), p.data(), p.size()); }
};

// Loses each position in turn, so the base packet, the marked one and the longest one all have to
// be rebuilt.
TEST(Fec, SingleLossIsRebuiltExactly) {
  for (int lost = 0; lost < 6; ++lost) {
    auto tx = make();
    std::vector<Bytes> group;
    for (int i = 0; i < 6; ++i)
      group.push_back(media(uint16_t(2000 + i), 40 + 37 * i, 123456, i == 5, kMediaPt));
    auto fec = protect(tx.get(), group);
    Receiver rx;
    for (int i = 0; i < 6; ++i)
      if (i != lost) rx.feed(group[i]);
    rx.feed(fec[0]);
    auto got = recovered(rx.ctx.get());
    ASSERT_EQ(got.size(), 1u) << lost;
    EXPECT_EQ(got[0], group[lost]) << lost;
    // The rebuilt packet now takes part like a received one.
    EXPECT_EQ(rx.ctx->rx_media_list.size(), 6u);
    // The rebuilt packet sits at its own place, so the list is ordered by sequence number and not
    // by arrival.
    EXPECT_EQ(get16(rx.ctx->rx_media_list[lost]->data + 2), 2000 + lost);
  }
}

TEST(Fec, PacketsWithHeaderExtensionsAreRebuiltExactly) {
  for (int lost = 0; lost < 6; ++lost) {
    auto tx = make();
    std::vector<Bytes> group;
    for (int i = 0; i < 6; ++i)
      group.push_back(with_abs_send_time(media(uint16_t(3000 + i), 90 - 11 * i, 4000, i == 5), 0x123400u + i));
    // Without extensions on some packets of the group too.
    group[3] = media(3003, 333, 4000);
    // Five of the six packets have an extension. The rebuilt header must therefore show one for
    // those five and none for packet 3, which is also by far the longest.
    auto fec = protect(tx.get(), group);
    ASSERT_EQ(fec.size(), 1u);
    Receiver rx;
    for (int i = 0; i < 6; ++i)
      if (i != lost) rx.feed(group[i]);
    // The FEC packet goes out with the session's header, which carries its own send time.
    rx.feed(with_abs_send_time(fec[0], 0xABCDEF));
    auto got = recovered(rx.ctx.get());
    ASSERT_EQ(got.size(), 1u) << lost;
    EXPECT_EQ(got[0], group[lost]) << lost;
  }
}

// One parity packet can solve for one unknown packet only; with 0 and 1 both missing, nothing may
// be handed out.
TEST(Fec, TwoLossesInOneGroupRebuildNothing) {
  auto tx = make();
  std::vector<Bytes> group;
  for (int i = 0; i < 6; ++i) group.push_back(media(uint16_t(i), 100));
  auto fec = protect(tx.get(), group);
  Receiver rx;
  for (int i = 2; i < 6; ++i) rx.feed(group[i]);
  rx.feed(fec[0]);
  EXPECT_TRUE(recovered(rx.ctx.get()).empty());
}

TEST(Fec, ChainedRecoveryThroughOverlappingPackets) {
  // FEC A covers 0..5, FEC B covers 5..6; 5 and 6 are lost: A rebuilds 5,
  // after which B can rebuild 6.
  auto tx = make();
  std::vector<Bytes> p;
  for (int i = 0; i < 7; ++i) p.push_back(media(uint16_t(500 + i), 60 + i * 3));
  auto fa = protect(tx.get(), {p.begin(), p.begin() + 6});
  // Packet 5 is protected a second time here. This works because protect() has reset the encoder
  // after the first group.
  auto fb = protect(tx.get(), {p[5], p[6]});
  Receiver rx;
  for (int i = 0; i < 5; ++i) rx.feed(p[i]);
  rx.feed(fb[0]);
  // B lacks both of its packets at this point. It must be kept, as it becomes useful once A has
  // given back packet 5.
  EXPECT_TRUE(recovered(rx.ctx.get()).empty());
  rx.feed(fa[0]);
  auto got = recovered(rx.ctx.get());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], p[5]);
  EXPECT_EQ(got[1], p[6]);
}

TEST(Fec, LongMaskOf48PacketsIsUnderstood) {
  auto tx = make();
  // Without this the encoder would close a group after every six packets and never need a mask
  // this long.
  tx->group_size = 48;
  std::vector<Bytes> p;
  for (int i = 0; i < 48; ++i) p.push_back(media(uint16_t(65520 + i), 20 + i));  // wraps too
  auto fec = protect(tx.get(), p);
  ASSERT_EQ(fec.size(), 1u);
  EXPECT_EQ(fec[0][12] & 0x40, 0x40);
  // 16 bits here and 32 in the next field: all 48 offsets are set.
  EXPECT_EQ(get16(fec[0].data() + 24), 0xFFFF);
  EXPECT_EQ(get32(fec[0].data() + 26), 0xFFFFFFFFu);
  Receiver rx;
  rx.ctx->group_size = 48;
  for (int i = 0; i < 48; ++i)
    if (i != 40) rx.feed(p[i]);
  rx.feed(fec[0]);
  auto got = recovered(rx.ctx.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p[40]);
  // 65560 wraps to 24, so the rebuilt number is taken modulo 65536 from a base before the wrap.
  EXPECT_EQ(get16(got[0].data() + 2), uint16_t(65520 + 40));
}

// With its own SSRC the parity stream also numbers its packets itself. The header keeps the marker
// bit, gets the FEC payload type, and counts up by one per call.
TEST(Fec, UniqueSsrcHeaders) {
  auto ctx = make(true);
  uint8_t hdr[12] = {0x80, 0x80 | 96};
  fec_set_rtp_header(hdr, ctx.get());
  uint16_t first = get16(hdr + 2);
  EXPECT_LT(first, 32768);
  EXPECT_EQ(hdr[1], 0x80 | kFecPt);
  EXPECT_EQ(get32(hdr + 8), 0x99999999u);
  fec_set_rtp_header(hdr, ctx.get());
  EXPECT_EQ(get16(hdr + 2), uint16_t(first + 1));
}

TEST(Fec, MalformedFecPacketsAreRejected) {
  auto tx = make();
  std::vector<Bytes> group;
  for (int i = 0; i < 6; ++i) group.push_back(media(uint16_t(i), 100));
  Bytes good = protect(tx.get(), group)[0];
  // The intact packet has 126 bytes, 26 of them headers with the short mask. So 25 bytes cut the
  // headers, the long mask needs 30 where 28 are left, and a CSRC count of 15 claims 60 more bytes
  // than the plain header.
  struct Case {
    const char* what;
    Bytes pkt;
  } cases[] = {
      {"headers cut", Bytes(good.begin(), good.begin() + 25)},
      {"payload shorter than the protection length", Bytes(good.begin(), good.end() - 1)},
      {"long mask without its bytes", [&] { Bytes b(good.begin(), good.begin() + 28); b[12] |= 0x40; return b; }()},
      {"CSRC count beyond the packet", [&] { Bytes b(good.begin(), good.begin() + 30); b[0] |= 0x0F; return b; }()},
      {"empty mask", [&] { Bytes b = good; b[24] = b[25] = 0; return b; }()},
      {"protection length beyond a packet", [&] { Bytes b = good; put16(b.data() + 22, 1490); return b; }()},
  };
  for (const auto& c : cases) {
    Receiver rx;
    EXPECT_EQ(fec_rx_fec_packet(rx.ctx.get(), c.pkt.data(), c.pkt.size()), FEC_RX_REJECTED) << c.what;
  }
  Receiver rx;
  // The undamaged packet is kept, which shows that the rejections above come from the damage
  // alone.
  EXPECT_EQ(fec_rx_fec_packet(rx.ctx.get(), good.data(), good.size()), FEC_RX_KEPT);
  Bytes huge(1445, 0);
  EXPECT_EQ(fec_rx_packet(rx.ctx.get(), huge.data(), huge.size()), -1);
}

TEST(Fec, MediaListIsCappedAndDuplicatesIgnored) {
  Receiver rx;
  for (int i = 0; i < 320; ++i) rx.feed(media(uint16_t(i), 10));
  rx.feed(media(5, 10));
  EXPECT_EQ(rx.ctx->rx_media_list.size(), 300u);
  fec_rx_reset(rx.ctx.get());
  EXPECT_TRUE(rx.ctx->rx_media_list.empty());
}

// Random loss of one packet per group, with frames of varying size and the frame reset the
// stream performs on every new timestamp: every loss comes back.
TEST(FecLossLoop, EverySingleLossPerGroupIsRecovered) {
  // A fixed seed makes every run draw the same sizes and losses.
  std::mt19937 rng(11);
  auto tx = make();
  Receiver rx;
  // The numbers wrap after 536 packets, so the run also covers frames on both sides of the wrap.
  uint16_t seq = 65000;
  unsigned lost_total = 0, recovered_total = 0;
  for (int frame = 0; frame < 300; ++frame) {
    uint32_t ts = 3000u * frame;
    unsigned count = 1 + rng() % 20;
    std::vector<Bytes> packets;
    // At most 1412 bytes with the header, below the 1444 limit, so the encoder refuses none of
    // them.
    for (unsigned i = 0; i < count; ++i) packets.push_back(media(seq++, 1 + rng() % 1400, ts, i + 1 == count));
    auto fec = protect(tx.get(), packets);
    // Rounded up to whole groups: 13 packets need 18 / 6 = 3 parity packets.
    ASSERT_EQ(fec.size(), (count + 5) / 6);
    fec_rx_reset(rx.ctx.get());
    std::vector<bool> lost(count, false);
    for (unsigned g = 0; g * 6 < count; ++g) {
      unsigned size = std::min(6u, count - g * 6);
      // About two groups in three lose a packet, and none loses more than the one its parity
      // packet can restore.
      if (rng() % 3) lost[g * 6 + rng() % size] = true;
    }
    std::vector<Bytes> got;
    for (unsigned i = 0; i < count; ++i)
      if (!lost[i]) rx.feed(packets[i]);
    for (const auto& f : fec) {
      rx.feed(f);
      // Collected after each parity packet. A packet returned twice would do no harm, since the
      // check below only searches the list.
      for (auto& r : recovered(rx.ctx.get())) got.push_back(r);
    }
    for (unsigned i = 0; i < count; ++i) {
      if (!lost[i]) continue;
      ++lost_total;
      bool found = std::find(got.begin(), got.end(), packets[i]) != got.end();
      recovered_total += found;
      EXPECT_TRUE(found) << "frame " << frame << " packet " << i;
    }
  }
  // Guards against a run that passes because hardly anything was lost.
  EXPECT_GT(lost_total, 100u);
  EXPECT_EQ(recovered_total, lost_total);
}

}  // namespace
