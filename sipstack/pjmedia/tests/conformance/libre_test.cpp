// libre's RTCP decoder reads the feedback and report packets our writers build the way we
// meant them.
#include <gtest/gtest.h>

extern "C" {
#include <re.h>
}

#include <string>
#include <vector>

#include "pjmedia/nack_builder.h"
#include "pjmedia/rtcp.h"
#include "pjmedia/rtcp_fb.h"

namespace {

// Has the RTCP writers fill a buffer, decodes the bytes with libre's rtcp_decode and compares the
// decoded fields with the values passed in. The fixture gives each test a fresh session with one
// local and one peer SSRC, so a swap of the two shows up. The tests share buf and len: len goes in
// as the buffer's capacity and comes back as the packet's size, so it is reset before buf is
// filled again.
constexpr uint32_t kOwn = 0x0A0B0C0D, kPeer = 0x01020304;

// Decodes one packet; the message is released with the returned holder.
struct Decoded {
  rtcp_msg* msg = nullptr;
  int err = 0;
  explicit Decoded(const uint8_t* data, size_t size) {
    mbuf* mb = mbuf_alloc(size);
    mbuf_write_mem(mb, data, size);
    // Writing leaves the position at the end of the data, so it goes back to 0 for the decoder to
    // start at the first byte.
    mb->pos = 0;
    err = rtcp_decode(&msg, mb);
    mem_deref(mb);
  }
  ~Decoded() { mem_deref(msg); }
};

class Libre : public ::testing::Test {
 protected:
  void SetUp() override {
    pjmedia_rtcp_session_setting st;
    st.ssrc = kOwn;
    rtcp_session_init(&s, st);
    s.peer_ssrc = kPeer;
  }
  pjmedia_rtcp_session s;
  uint8_t buf[1500];
  unsigned len = sizeof(buf);
};

TEST_F(Libre, PliAndSli) {
  ASSERT_EQ(rtcp_build_pli(&s, buf, &len), PJ_SUCCESS);
  {
    Decoded d(buf, len);
    ASSERT_EQ(d.err, 0);
    EXPECT_EQ(d.msg->hdr.pt, RTCP_PSFB);
    EXPECT_EQ(d.msg->hdr.count, RTCP_PSFB_PLI);
    EXPECT_EQ(d.msg->r.fb.ssrc_packet, kOwn);
    EXPECT_EQ(d.msg->r.fb.ssrc_media, kPeer);
  }
  len = sizeof(buf);
  // 8191 and 63 are the largest values of the 13-bit first field and the 6-bit picture id, so a
  // wrong shift or mask would spill into a neighbour.
  ASSERT_EQ(rtcp_build_sli(&s, buf, 8191, 4000, 63, &len), PJ_SUCCESS);
  Decoded d(buf, len);
  ASSERT_EQ(d.err, 0);
  ASSERT_EQ(d.msg->r.fb.n, 1u);
  EXPECT_EQ(d.msg->r.fb.fci.sliv[0].first, 8191);
  EXPECT_EQ(d.msg->r.fb.fci.sliv[0].number, 4000);
  EXPECT_EQ(d.msg->r.fb.fci.sliv[0].picid, 63);
}

TEST_F(Libre, GenericNack) {
  pjmedia_rtp_seq_session seq;
  seq.nack_enabled = true;
  nack_info_init_nack_info_q(&seq.nack_q);
  s.nack_builder_enabled = 1;
  // Four numbers from 65534 wrap to 65534, 65535, 0 and 1: pid 65534 with mask bits 0 to 2 set,
  // 0x0007. 300 lies more than 16 past that pid, so it needs a second entry with an empty mask.
  nack_info_add_seq_range(&seq.nack_q, 65534, 4);
  nack_info_add_seq_range(&seq.nack_q, 300, 1);
  ASSERT_EQ(build_rtcp_nack(&s, buf, &len, &seq), PJ_SUCCESS);
  nack_info_deinit_nack_info_q(&seq.nack_q);
  Decoded d(buf, len);
  ASSERT_EQ(d.err, 0);
  EXPECT_EQ(d.msg->hdr.pt, RTCP_RTPFB);
  EXPECT_EQ(d.msg->hdr.count, RTCP_RTPFB_GNACK);
  EXPECT_EQ(d.msg->r.fb.ssrc_media, kPeer);
  ASSERT_EQ(d.msg->r.fb.n, 2u);
  EXPECT_EQ(d.msg->r.fb.fci.gnackv[0].pid, 65534);
  EXPECT_EQ(d.msg->r.fb.fci.gnackv[0].blp, 0x0007);
  EXPECT_EQ(d.msg->r.fb.fci.gnackv[1].pid, 300);
  EXPECT_EQ(d.msg->r.fb.fci.gnackv[1].blp, 0);
}

TEST_F(Libre, ReportsSdesByeAndApp) {
  // 3 and 4 are skipped, hence 2 lost with 5 as the highest number. The RTP sent next makes the
  // report an SR.
  for (uint16_t q : {1, 2, 5}) rtcp_rx_rtp(&s, q, 0, 10, false);
  rtcp_tx_rtp(&s, 0, 10);
  uint8_t* report;
  unsigned rlen;
  rtcp_build_sr_rr(&s, &report, &rlen);
  {
    Decoded d(report, rlen);
    ASSERT_EQ(d.err, 0);
    EXPECT_EQ(d.msg->hdr.pt, RTCP_SR);
    EXPECT_EQ(d.msg->r.sr.ssrc, kOwn);
    EXPECT_EQ(d.msg->r.sr.psent, 1u);
    ASSERT_EQ(d.msg->hdr.count, 1u);
    EXPECT_EQ(d.msg->r.sr.rrv[0].ssrc, kPeer);
    EXPECT_EQ(d.msg->r.sr.rrv[0].lost, 2);
    EXPECT_EQ(d.msg->r.sr.rrv[0].last_seq, 5u);
  }
  ASSERT_EQ(rtcp_build_sdes(&s, buf, &len, "me@host"), PJ_SUCCESS);
  {
    Decoded d(buf, len);
    ASSERT_EQ(d.err, 0);
    ASSERT_EQ(d.msg->r.sdesv[0].n, 1u);
    EXPECT_EQ(std::string(d.msg->r.sdesv[0].itemv[0].data, d.msg->r.sdesv[0].itemv[0].length), "me@host");
  }
  len = sizeof(buf);
  ASSERT_EQ(rtcp_build_bye(&s, buf, &len, "later"), PJ_SUCCESS);
  {
    Decoded d(buf, len);
    ASSERT_EQ(d.err, 0);
    EXPECT_EQ(d.msg->r.bye.srcv[0], kOwn);
    EXPECT_STREQ(d.msg->r.bye.reason, "later");
  }
  sta1_item items[2] = {{1, 0x01020304}, {2, 5}};
  len = sizeof(buf);
  ASSERT_EQ(rtcp_build_app_sta1(&s, buf, items, 2, &len), PJ_SUCCESS);
  Decoded d(buf, len);
  ASSERT_EQ(d.err, 0);
  EXPECT_EQ(std::string(d.msg->r.app.name, 4), "STA1");
  // Two items give 4 + 2 * 4 = 12 bytes of data after the name.
  EXPECT_EQ(d.msg->r.app.data_len, 12u);
  EXPECT_EQ(d.msg->r.app.data[0], 2);
}

}  // namespace
