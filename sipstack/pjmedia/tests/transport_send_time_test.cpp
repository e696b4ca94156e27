// The send-time layer: where the extension block goes, what passes unchanged, the 6.18 value
// and its wrap, and packets near the MTU.
#include <gtest/gtest.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/rtp.h>
#include <pjmedia/transport_send_time.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

// The bottom of the chain: keeps what is sent.
class Recorder : public pjmedia_transport {
 public:
  // The vector is borrowed, so it must outlive the chain; a test reads it after the send has
  // returned.
  explicit Recorder(std::vector<Packet>* sent) : sent_(sent) {}
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* pkt, size_t size) override {
    auto* p = static_cast<const uint8_t*>(pkt);
    sent_->emplace_back(p, p + size);
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }

 private:
  std::vector<Packet>* sent_;
};

// The CSRC count is ORed into the low four bits of the first byte, so csrcs must stay at 15 or
// less. The header takes 12 + 4 * csrcs bytes: rtp(0x80, 20, 2) gives 12 + 8 + 20 = 40 bytes
// starting with 0x82.
Packet rtp(uint8_t first, size_t payload, unsigned csrcs = 0) {
  Packet p = {uint8_t(first | csrcs), 96, 0x12, 0x34, 0, 0, 0x0B, 0xB8, 0xA1, 0xA2, 0xA3, 0xA4};
  for (unsigned i = 0; i < 4 * csrcs; ++i) p.push_back(uint8_t(0xC0 + i));
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(i));
  return p;
}

struct SendTime : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpt), PJ_SUCCESS);
    // The clock is a lambda that reads now at the time of the call, so a test can move time after
    // the layer exists by assigning now.
    ASSERT_EQ(pjmedia_transport_send_time_create(endpt, new Recorder(&sent), [this] { return now; }, &tp), PJ_SUCCESS);
  }
  void TearDown() override {
    pjmedia_transport_close(tp);
    pjmedia_endpt_destroy(endpt);
  }
  // Clearing first means the returned packet can only come from this send. An empty result says
  // that nothing reached the bottom of the chain.
  Packet send(const Packet& p) {
    sent.clear();
    EXPECT_EQ(tp->send_rtp(p.data(), p.size()), PJ_SUCCESS);
    return sent.empty() ? Packet{} : sent.back();
  }
  pjmedia_endpt* endpt = nullptr;
  pjmedia_transport* tp = nullptr;
  std::vector<Packet> sent;
  // The second number counts 1/2^32 parts of a second, so 0x80000000 is one half.
  std::pair<uint32_t, uint32_t> now{5, 0x80000000u};  // 5.5 s
};

TEST_F(SendTime, StampsAfterTheCsrcList) {
  ASSERT_EQ(pjmedia_transport_send_time_set_ext_id(tp, 1), PJ_SUCCESS);
  const Packet in = rtp(0x80, 20, 2);
  const Packet out = send(in);
  ASSERT_EQ(out.size(), in.size() + 8);
  EXPECT_EQ(out[0], 0x92) << "X set, CSRC count kept";
  // Byte 0 is left out because the X bit changes it from 0x82 to 0x92. Bytes 1 to 19 hold the rest
  // of the header and both CSRC entries.
  EXPECT_TRUE(std::equal(in.begin() + 1, in.begin() + 20, out.begin() + 1));
  const Packet block(out.begin() + 20, out.begin() + 28);
  // Six bits of seconds sit above 18 bits of fraction: 5 << 18 is 0x140000 and one half is 1 <<
  // 17, or 0x020000, which together make 0x160000.
  const uint32_t t = 5u << 18 | 1u << 17;
  // 0xBEDE marks the one-byte header form and 0x0001 says one 32-bit word follows. In 0x12 the
  // high half is the id 1 and the low half is the data length less one, so 2 stands for three
  // bytes.
  EXPECT_EQ(block, (Packet{0xBE, 0xDE, 0x00, 0x01, 0x12, uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)}));
  EXPECT_TRUE(std::equal(in.begin() + 20, in.end(), out.begin() + 28));
  // Our own reader and the header decoder agree with what was written.
  uint32_t read = 0;
  EXPECT_EQ(pjmedia_rtp_get_hdr_ext_u24(out.data(), out.size(), 1, &read), 1);
  EXPECT_EQ(read, t);
  pjmedia_rtp_hdr h;
  size_t plen = 0;
  ASSERT_EQ(pjmedia_rtp_decode_rtp(out.data(), out.size(), &h, nullptr, &plen), PJ_SUCCESS);
  EXPECT_EQ(plen, 20u);
}

TEST_F(SendTime, PassesUnchangedWhenOffOrAlreadyExtended) {
  const Packet plain = rtp(0x80, 10);
  EXPECT_EQ(send(plain), plain) << "no id set";
  // The one-byte form has room for ids 1 to 14 only. The setter still returns success for these
  // three values, and they leave stamping off.
  for (unsigned id : {0u, 15u, 200u}) {
    ASSERT_EQ(pjmedia_transport_send_time_set_ext_id(tp, id), PJ_SUCCESS);
    EXPECT_EQ(send(plain), plain) << "id " << id;
  }
  ASSERT_EQ(pjmedia_transport_send_time_set_ext_id(tp, 14), PJ_SUCCESS);
  // 0x90 has the X bit set already. The bytes added next are a block of another profile with one
  // word of data, then a single payload byte.
  Packet extended = rtp(0x90, 0);
  for (uint8_t b : {0x10, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04, 0xAA}) extended.push_back(b);
  EXPECT_EQ(send(extended), extended);
  // Without CSRC entries the block starts at 12 and its first element at 16, where id 14 and
  // length code 2 give 14 << 4 | 2 = 0xE2.
  EXPECT_EQ(send(plain)[16], 0xE2) << "id 14 stamps";
}

TEST_F(SendTime, ValueIsSixEighteenFixedPointModulo64) {
  struct Case {
    uint32_t sec, frac, value;
  } cases[] = {{0, 0, 0}, {63, 0xFFFFFFFFu, 0xFFFFFF}, {64, 0, 0}, {65, 0x40000000u, 1u << 18 | 1u << 16}};
  ASSERT_EQ(pjmedia_transport_send_time_set_ext_id(tp, 3), PJ_SUCCESS);
  for (const Case& c : cases) {
    now = {c.sec, c.frac};
    // A start value that no case expects shows that the reader wrote v, even where the right
    // answer is 0.
    uint32_t v = 0xDEAD;
    const Packet out = send(rtp(0x80, 4));
    EXPECT_EQ(pjmedia_rtp_get_hdr_ext_u24(out.data(), out.size(), 3, &v), 1);
    EXPECT_EQ(v, c.value) << c.sec;
  }
}

TEST_F(SendTime, PacketNearTheMtuIsStampedWhole) {
  ASSERT_EQ(pjmedia_transport_send_time_set_ext_id(tp, 1), PJ_SUCCESS);
  // The input is 1490 bytes with its header, and the 8-byte block brings it to 1498. The payload
  // must arrive without its tail cut off.
  const Packet in = rtp(0x80, 1490 - 12);
  const Packet out = send(in);
  ASSERT_EQ(out.size(), 1498u);
  EXPECT_TRUE(std::equal(in.begin() + 12, in.end(), out.begin() + 20));
}

TEST(SendTimeClock, SystemTimeCountsFromTheBase) {
  // 2015-07-21 11:33:38.281 UTC is 1437478418.281 s after 1970.
  const auto [sec, frac] = pjmedia_send_time_system_ntp();
  const double since = double(sec) + double(frac) / 4294967296.0;
  const double unix_now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(since, unix_now - 1437478418.281, 5.0);
}

TEST(SendTimeChain, IdNeedsTheLayer) {
  std::vector<Packet> sent;
  Recorder bare(&sent);
  EXPECT_EQ(pjmedia_transport_send_time_set_ext_id(&bare, 1), PJ_ENOTFOUND);
  // The endpoint and the output pointer are both null here. As bare lives on the stack, the
  // refused call must not free it.
  EXPECT_EQ(pjmedia_transport_send_time_create(nullptr, &bare, {}, nullptr), PJ_EINVAL);
}

}  // namespace
