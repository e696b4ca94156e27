// The video stream's send and receive paths: its rules checked alone, and two streams
// carrying VP8 to each other through a lossy UDP relay on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <filesystem>
#include <sstream>
#include <thread>
#include <tuple>

#include "conformance/pcap_writer.h"
#include "pjmedia/rtcp_fb.h"
#include "pjmedia/vid_stream.h"
#include "video/VideoCodecFactory.h"
#include "../../../video/tests/video_test_support.h"
#include "test_support.h"
#include "vid_stream_loopback.h"

namespace {

TEST(VidStreamRules, EncoderBitrateAfterRepairShares) {
  struct Case {
    uint32_t target;
    float loss;
    bool nack, fec;
    uint32_t want;
  };
  const Case cases[] = {
      {1000000, 0.1f, true, true, 810000},  // 900000, then 90 percent
      {300000, 0.1f, false, true, 255000},  // loss ignored without NACK; 85 percent below 384000
      {384000, 0.f, true, true, 345600},
      {500000, 0.2f, true, false, 400000},
      {500000, 0.f, false, false, 500000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vid_stream_encoder_bitrate(c.target, c.loss, c.nack, c.fec), c.want) << c.target << " " << c.loss;
}

TEST(VidStreamRules, PacingSpreadsOverSeventyPercentOfTheInterval) {
  // Estimated 5, one sent, 2 ms spent: (23333 - 2000) / 5.
  EXPECT_EQ(vid_stream_pace_sleep_us(4, 2000, 33333), 4266);
  EXPECT_EQ(vid_stream_pace_sleep_us(0, 2000, 33333), -1);      // more packets than estimated: yield
  EXPECT_EQ(vid_stream_pace_sleep_us(3, 30000, 33333), -1);     // past the budget: yield
  EXPECT_EQ(vid_stream_pace_sleep_us(3, 40000, 33333), 0);      // past the interval: no sleep
}

TEST(VidStreamRules, BlockingRateControlHoldsTheFrameToTheBandwidth) {
  struct Case {
    uint64_t bytes;
    uint32_t bandwidth;
    long elapsed_us;
    long want;
  };
  const Case cases[] = {
      {12500, 1000000, 0, 100000},        // 100 kbit due 100 ms after the frame began
      {12500, 1000000, 40000, 60000},
      {12500, 1000000, 150000, 0},        // already due
      {100000, 1000000, 0, 300000},       // 800 ms due: never more than 300 ms at once
      {12500, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vid_stream_rc_sleep_us(c.bytes, c.bandwidth, c.elapsed_us), c.want) << c.bytes << " " << c.elapsed_us;

  // method, bandwidth, encoder maximum, encoder average -> bandwidth in use
  EXPECT_EQ(vid_stream_rc_bandwidth(0, 0, 1500000, 800000), 1500000u);
  EXPECT_EQ(vid_stream_rc_bandwidth(0, 4032000, 1500000, 800000), 4032000u);
  EXPECT_EQ(vid_stream_rc_bandwidth(1, 1024000, 2000000, 400000), 1200000u);  // raised to 3 x average
  EXPECT_EQ(vid_stream_rc_bandwidth(1, 1024000, 2000000, 300000), 1024000u);
  EXPECT_EQ(vid_stream_rc_bandwidth(1, 0, 1500000, 800000), 2400000u);
}

TEST(VidStreamRules, RtcpSchedulerSpacing) {
  const unsigned ms = 90;  // clock units per millisecond
  struct Case {
    vid_stream_rtcp_due d;
    bool due;
  };
  const Case cases[] = {
      {{40 * ms, 2000 * ms, true, false, false, false}, false},  // PLI held to 75 ms
      {{75 * ms, 2000 * ms, true, false, false, false}, true},
      {{3 * ms, 2000 * ms, false, true, false, false}, false},   // NACK held to 5 ms
      {{5 * ms, 2000 * ms, false, true, false, false}, true},
      {{1999 * ms, 2000 * ms, false, false, false, false}, false},
      {{2000 * ms, 2000 * ms, false, false, false, false}, true},
      {{0, 2000 * ms, false, false, true, false}, true},
      {{0, 2000 * ms, false, false, false, true}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(vid_stream_rtcp_is_due(cases[i].d, 90000), cases[i].due) << i;
}

TEST_F(VidStreamLoopback, NackAndRtxRepairEveryFrameUnderFivePercentLoss) { nackAndRtxRepairEveryFrame(150, 0); }

}  // namespace

namespace {

TEST_F(VidStreamLoopback, FecRecoversEveryLossAloneInItsGroup) { fecRecoversEveryLossAloneInItsGroup(150, 7, 10); }

// With FEC on its own SSRC (both sides agree) the FEC packets carry the FEC SSRC and a
// sequence of their own, and still repair every loss alone in its group.
TEST_F(VidStreamLoopback, FecOnItsOwnSsrcRecoversEveryLossAloneInItsGroup) {
  int32_t on = 1;
  for (auto* e : endpts_) {
    pjmedia_endpt_set_setting(e, PJMEDIA_ENDPT_SETTING_FEC_UNIQUE_SSRC, &on);
    pjmedia_endpt_set_setting(e, PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC, &on);
  }
  pjmedia_vid_stream_info info;
  info.tx_fec_pt = info.rx_fec_pt = 122;
  std::set<uint32_t> fecSsrcs;
  std::vector<uint16_t> fecSeqs;
  auto watch = [&, drop = OneLossPerFrame(11)](const uint8_t* p, size_t n) mutable {
    if (n >= 12 && (p[1] & 0x7F) == 122) {
      fecSsrcs.insert(uint32_t(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]));
      fecSeqs.push_back(uint16_t(p[2] << 8 | p[3]));
    }
    return drop(p, n);
  };
  auto none = [](const uint8_t*, size_t) { return false; };
  // The receiver reports on the FEC packets from its own FEC SSRC.
  std::mutex reportersMutex;
  std::set<uint32_t> reporters;
  auto reports = [&](const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> l(reportersMutex);
    for (size_t off = 0; off + 8 <= n; off += (size_t(p[off + 2] << 8 | p[off + 3]) + 1) * 4)
      if (p[off + 1] == 201) reporters.insert(uint32_t(p[off + 4] << 24 | p[off + 5] << 16 | p[off + 6] << 8 | p[off + 7]));
    return false;
  };
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 640, 360, 150, {watch, none, none, reports}, &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 10u);
  EXPECT_EQ(rx.fec_recovered, dropped);
  EXPECT_EQ(ifrm, 0u);
  EXPECT_EQ(fecSsrcs, (std::set<uint32_t>{pjmedia_endpt_get_fec_ssrc(endpts_[0])}));
  EXPECT_EQ(reporters.count(pjmedia_endpt_get_fec_ssrc(endpts_[1])), 1u);
  ASSERT_GT(fecSeqs.size(), 10u);
  for (size_t i = 1; i < fecSeqs.size(); ++i) EXPECT_EQ(fecSeqs[i], uint16_t(fecSeqs[i - 1] + 1)) << i;
}

TEST_F(VidStreamLoopback, FecAloneRecoversSingleLosses) {
  pjmedia_vid_stream_info info;
  info.tx_fec_pt = info.rx_fec_pt = 122;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 640, 360, 150, randomLosses(0.05), &rx, &ifrm, &dropped, false);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(rx.rtx_received, 0u);
  EXPECT_GT(rx.fec_recovered, 0u);
}

}  // namespace

namespace {

std::vector<uint8_t> rtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, std::vector<uint8_t> payload) {
  std::vector<uint8_t> p = {0x80, pt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                            uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Gives the stream packets 998, 999 and 1001 of `payload` (SSRC 0xABCD), then 1000 as a
// retransmission on payload type 125 (SSRC 0x5555, its own number 7).
void feedAGapAndItsRetransmission(pjmedia_vid_stream* s, const std::vector<uint8_t>& payload) {
  for (uint16_t seq : {998, 999, 1001}) {
    auto p = rtpPacket(kVp8Pt, seq, 9000, 0xABCD, payload);
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  }
  std::vector<uint8_t> wrapped = {0x03, 0xE8};  // original sequence 1000
  wrapped.insert(wrapped.end(), payload.begin(), payload.end());
  auto rtx = rtpPacket(125, 7, 9000, 0x5555, wrapped);
  vid_stream_on_rx_rtp(s, rtx.data(), long(rtx.size()), 0);
}

TEST_F(VidStreamLoopback, RtxIsUnwrappedAndAShortOneDropped) {
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rtx_pt = 125;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const std::vector<uint8_t> vp8 = {0x90, 0x80, 0x12, 0x34, 0x00, 0x01, 0x02};
  feedAGapAndItsRetransmission(s, vp8);
  auto shortRtx = rtpPacket(125, 8, 9000, 0x5555, {0x03});
  vid_stream_on_rx_rtp(s, shortRtx.data(), long(shortRtx.size()), 0);
  pjmedia_vid_stream_counters c;
  pjmedia_vid_stream_get_counters(s, &c);
  EXPECT_EQ(c.rtx_received, 1u);
  pjmedia_rtcp_stat st;
  pjmedia_vid_stream_get_stat(s, &st);
  EXPECT_EQ(st.rx.dup, 0u);  // 1000 filled the gap rather than repeating a number
  EXPECT_EQ(pjmedia_vid_stream_send_fir(s), PJ_SUCCESS);
  pjmedia_vid_stream_pause(s, PJMEDIA_DIR_DECODING);
  EXPECT_EQ(pjmedia_vid_stream_send_fir(s), PJ_EINVALIDOP);
  pjmedia_vid_stream_destroy(s);
}

// Retransmissions that come 190 packets after their loss (a slow repair on a fast stream) are
// first arrivals: they reach the jitter buffer, and neither they nor a repeat of one restart
// the session and throw the buffer away.
TEST_F(VidStreamLoopback, LateRetransmissionsRepairWithoutRestartingTheSession) {
  media_test::LogRecorder log;
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rtx_pt = 125;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const std::vector<uint8_t> vp8 = {0x90, 0x80, 0x12, 0x34, 0x00, 0x01, 0x02};
  for (uint16_t seq = 998; seq <= 1200; ++seq) {
    if (seq == 1010 || seq == 1011) continue;
    auto p = rtpPacket(kVp8Pt, seq, 9000u * seq, 0xABCD, vp8);
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  }
  EXPECT_EQ(log.count("Detected loss of 2 packets. Seq=1010"), 1u);
  uint16_t rtx_seq = 7;
  for (uint16_t lost : {1010, 1011, 1011}) {
    std::vector<uint8_t> wrapped = {uint8_t(lost >> 8), uint8_t(lost)};
    wrapped.insert(wrapped.end(), vp8.begin(), vp8.end());
    auto rtx = rtpPacket(125, rtx_seq++, 9000u * lost, 0x5555, wrapped);
    vid_stream_on_rx_rtp(s, rtx.data(), long(rtx.size()), 0);
  }
  pjmedia_vid_stream_counters c;
  pjmedia_vid_stream_get_counters(s, &c);
  EXPECT_EQ(c.rtx_received, 3u);
  EXPECT_EQ(log.count("Pushing seq=1010 "), 1u);
  EXPECT_EQ(log.count("Pushing seq=1011 "), 1u) << "the repeated repair is dropped";
  EXPECT_EQ(log.count("restart=1"), 0u);
  EXPECT_EQ(log.count("Jitter buffer reset"), 0u);
  pjmedia_vid_stream_destroy(s);
}

// A frame with a packet missing reaches the decoder marked incomplete, in the bit the decoders
// read.
TEST_F(VidStreamLoopback, AFrameWithAGapReachesTheDecoderMarkedIncomplete) {
  media_test::LogRecorder log;
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const std::vector<uint8_t> vp8 = {0x90, 0x80, 0x12, 0x34, 0x00, 0x01, 0x02};
  auto receive = [&](uint16_t seq, uint32_t ts, bool marker) {
    auto p = rtpPacket(kVp8Pt, seq, ts, 0xABCD, vp8);
    if (marker) p[1] |= 0x80;
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  };
  // 101 is lost; 103 begins the next frame (its only packet, marked), so the first is over.
  receive(100, 9000, false);
  receive(102, 9000, false);
  receive(103, 12000, true);
  std::vector<uint8_t> out(8294400);
  auto decode = [&] {
    pjmedia_frame frame;
    frame.buf = out.data();
    frame.size = out.size();
    pjmedia_vid_stream_get_frame(s, &frame);
  };
  decode();
  EXPECT_EQ(log.count("received an incomplete frame"), 1u);
  // A gap after a frame's marked last packet (104) is the next frame's: that frame is whole.
  receive(105, 15000, false);
  decode();
  EXPECT_EQ(log.count("JBUF: Decoding frame"), 2u);
  EXPECT_EQ(log.count("received an incomplete frame"), 1u);
  pjmedia_vid_stream_destroy(s);
}

// The first frame announces the picture format: it waits in the stream until the renderer has
// the format, then is decoded like every other (the loopback run checks each frame, the first
// included); a format change is no decoder failure.
TEST_F(VidStreamLoopback, TheFrameThatAnnouncesTheFormatIsDecodedOnceTheRendererHasIt) {
  media_test::LogRecorder log;
  const DropRule none = [](const uint8_t*, size_t) { return false; };
  pjmedia_vid_stream_info info;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 320, 180, 30, Losses{none, none, none, none}, &rx, &ifrm, &dropped);
  EXPECT_EQ(log.count("the frame waits for the renderer"), 1u);
  EXPECT_EQ(log.count("codec decode() error"), 0u);
}

// The decoder's count of NACK repeats is taken whether or not the new NACK logic runs; a
// stream that receives nothing has no NACKs to repeat.
TEST_F(VidStreamLoopback, NackRetransmitCountIsTakenWithOnlyRetransmission) {
  int32_t off = 0;
  pjmedia_endpt_set_setting(endpts_[1], PJMEDIA_ENDPT_SETTING_NEW_NACK, &off);
  for (pjmedia_endpt* e : endpts_) {
    for (auto [dir, want] : {std::pair{PJMEDIA_DIR_ENCODING_DECODING, 0}, {PJMEDIA_DIR_ENCODING, 1}}) {
      pjmedia_vid_stream_info info;
      ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
      info.tx_pt = info.rx_pt = kVp8Pt;
      info.rtx_pt = 125;
      info.dir = dir;
      pjmedia_vid_stream* s = nullptr;
      ASSERT_EQ(pjmedia_vid_stream_create(e, &info, nullptr, nullptr, &s), PJ_SUCCESS);
      EXPECT_EQ(pjmedia_vid_stream_set_rtx_num_nack_retransmits(s, 2), want) << (e == endpts_[0] ? "new" : "old");
      pjmedia_vid_stream_info now;
      pjmedia_vid_stream_get_info(s, &now);
      if (want == 0) EXPECT_EQ(now.nack_retransmits, 2u);
      pjmedia_vid_stream_destroy(s);
    }
  }
}

}  // namespace

namespace {

// Keeps the RTCP compounds a stream sends.
class CaptureTransport : public pjmedia_transport {
 public:
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void*, size_t) override { return PJ_SUCCESS; }
  pj_status_t send_rtcp(const void* p, size_t n) override {
    std::lock_guard<std::mutex> l(m);
    auto* b = static_cast<const uint8_t*>(p);
    sent.emplace_back(b, b + n);
    return PJ_SUCCESS;
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard<std::mutex> l(m);
    return std::exchange(sent, {});
  }

 private:
  std::mutex m;
  std::vector<std::vector<uint8_t>> sent;
};

// One element of a compound: "PLI", "FIR", "NACK", "STA1" ...; for "STA1" the ids it carries.
struct Element {
  std::string name;
  std::vector<uint8_t> ids;
};
std::vector<Element> elements(const std::vector<uint8_t>& c) {
  std::vector<Element> out;
  for (size_t off = 0; off + 4 <= c.size();) {
    size_t size = (size_t(c[off + 2] << 8 | c[off + 3]) + 1) * 4;
    if (off + size > c.size()) break;
    unsigned pt = c[off + 1], fmt = c[off] & 0x1F;
    Element e;
    if (pt == 200) e.name = "SR";
    if (pt == 201) e.name = "RR";
    if (pt == 202) e.name = "SDES";
    if (pt == 203) e.name = "BYE";
    if (pt == 205) e.name = fmt == 1 ? "NACK" : fmt == 3 ? "TMMBR" : fmt == 4 ? "TMMBN" : "RTPFB";
    if (pt == 206) e.name = fmt == 1 ? "PLI" : fmt == 2 ? "SLI" : fmt == 3 ? "RPSI" : fmt == 4 ? "FIR" : "PSFB";
    if (pt == 204 && size >= 13) {
      e.name.assign(reinterpret_cast<const char*>(&c[off + 8]), 4);
      for (unsigned i = 0; i < c[off + 12] && 13 + 5 * i < size; ++i) e.ids.push_back(c[off + 13 + 5 * i]);
    }
    out.push_back(e);
    off += size;
  }
  return out;
}
std::vector<std::string> names(const std::vector<uint8_t>& c) {
  std::vector<std::string> out;
  for (const Element& e : elements(c)) out.push_back(e.name);
  return out;
}

std::atomic<int64_t> fakeMs{1000000};
int64_t fakeClock() { return fakeMs; }

class VidStreamRtcp : public VidStreamLoopback {
 protected:
  void SetUp() override {
    VidStreamLoopback::SetUp();
    pjmedia_vid_stream_info info;
    ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
    info.tx_pt = info.rx_pt = kVp8Pt;
    info.rtx_pt = 125;
    info.system_ext = true;
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp_, nullptr, &s_), PJ_SUCCESS);
    vid_stream_set_clock(s_, fakeClock);
    pjmedia_vid_stream_start(s_);
  }
  void TearDown() override {
    pjmedia_vid_stream_destroy(s_);
    VidStreamLoopback::TearDown();
  }
  void receive(uint16_t seq, uint32_t ts = 9000) {
    auto p = rtpPacket(kVp8Pt, seq, ts, 0xABCD, {0x90, 0x80, 0x12, 0x34, 0x00});
    vid_stream_on_rx_rtp(s_, p.data(), long(p.size()), 0);
  }
  // Every compound sent since the last call, the encoder thread's own included.
  std::vector<std::vector<uint8_t>> sendNow() {
    vid_stream_send_rtcp(s_, false, false);
    return tp_.take();
  }

  CaptureTransport tp_;
  pjmedia_vid_stream* s_ = nullptr;
};

TEST_F(VidStreamRtcp, Sta1CarriesAOnceStatisticInFourPacketsTwoSecondsApart) {
  EXPECT_EQ(pjmedia_vid_stream_set_rtcp_stat_once(s_, {5, 77}), 5);
  EXPECT_EQ(pjmedia_vid_stream_set_rtcp_stat(s_, {0x89, 1000}), 9);  // the id's low 7 bits
  EXPECT_EQ(pjmedia_vid_stream_set_rtcp_stat(s_, {0, 1}), 0);
  unsigned sta1 = 0, once = 0;
  for (int second = 0; second < 12; ++second) {
    fakeMs += 1000;
    for (const auto& c : sendNow())
      for (const Element& e : elements(c)) {
        if (e.name != "STA1") continue;
        ++sta1;
        once += std::count(e.ids.begin(), e.ids.end(), 5);
        EXPECT_EQ(std::count(e.ids.begin(), e.ids.end(), 9), 1);
      }
  }
  EXPECT_EQ(sta1, 6u);
  EXPECT_EQ(once, 4u);
}

TEST_F(VidStreamRtcp, FeedbackOrderAndFirPurgingNacks) {
  for (uint16_t seq : {998, 999, 1002}) receive(seq);  // 1000 and 1001 missing
  ASSERT_EQ(pjmedia_vid_stream_send_pli(s_), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_stream_send_rpsi(s_, 17), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_stream_send_sli(s_, 0, 10, 3), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_stream_send_fir(s_), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_stream_send_tmmbr(s_, 500000, 40), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_stream_send_tmmbn(s_, 400000, 40), PJ_SUCCESS);
  std::vector<std::string> fb;
  for (const auto& c : sendNow())
    for (const std::string& n : names(c))
      if (n != "RR" && n != "SR") fb.push_back(n);
  EXPECT_EQ(fb, (std::vector<std::string>{"PLI", "RPSI", "SLI", "FIR", "TMMBR", "TMMBN"}));
  for (const auto& c : sendNow()) {
    std::vector<std::string> after = names(c);
    EXPECT_EQ(std::count(after.begin(), after.end(), "NACK"), 0);
  }

  // Without a FIR the missing numbers are asked for.
  for (uint16_t seq : {1003, 1005}) receive(seq);
  fakeMs += 20;  // past the NACK queue's repeat spacing; no second one falls due
  unsigned nacks = 0;
  for (const auto& c : sendNow())
    for (const std::string& n : names(c)) nacks += n == "NACK";
  EXPECT_EQ(nacks, 1u);
}

TEST_F(VidStreamLoopback, XrGoesFirstAndAloneFromReceiveOnlyStreams) {
  int32_t on = 1;
  pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_RTCP_XR, &on);
  for (unsigned dir : {unsigned(PJMEDIA_DIR_DECODING), unsigned(PJMEDIA_DIR_ENCODING_DECODING)}) {
    pjmedia_vid_stream_info info;
    ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
    info.tx_pt = info.rx_pt = kVp8Pt;
    info.dir = dir;
    info.system_ext = true;
    CaptureTransport tp;
    pjmedia_vid_stream* s = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp, nullptr, &s), PJ_SUCCESS);
    vid_stream_send_rtcp(s, false, false, true);
    pjmedia_vid_stream_destroy(s);
    std::vector<std::vector<uint8_t>> sent = tp.take();
    ASSERT_FALSE(sent.empty());
    if (dir == PJMEDIA_DIR_DECODING) {
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(sent[0][1], 207);  // XR
      EXPECT_EQ(elements(sent[0]).size(), 1u);
      EXPECT_EQ(sent[1][1], 201);  // then the compound with its RR
    } else {
      for (const auto& c : sent) EXPECT_NE(c[1], 207);
    }
  }
}

// A transport that, whenever the test's thread sends RTCP through it, receives an RTP packet
// for the stream on another thread before it sends. A transport with one lock (the ICE one)
// holds it while it hands a packet over and takes it to send, so the stream's receive path
// must not wait for a send to end: if it does, the two threads deadlock.
class DeliveringWhileSending : public pjmedia_transport {
 public:
  pj_status_t attach(void* user, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb) override {
    user_ = user;
    rtp_cb_ = rtp_cb;
    return PJ_SUCCESS;
  }
  void detach() override {}
  pj_status_t send_rtp(const void*, size_t) override { return PJ_SUCCESS; }
  pj_status_t send_rtcp(const void*, size_t) override {
    if (std::this_thread::get_id() != sender_) return PJ_SUCCESS;
    ++sends_;
    deliveries_.push_back(std::async(std::launch::async, [this, seq = seq_++] {
      auto p = rtpPacket(kVp8Pt, seq, 9000, 0xABCD, {0x90, 0x80, 0x12, 0x34, 0x00});
      rtp_cb_(user_, p.data(), long(p.size()));
    }));
    // Bounded only so that the fault shows as a failure: a free receive path takes
    // microseconds; one waiting for this send never gets in until it returns.
    if (deliveries_.back().wait_for(std::chrono::seconds(30)) != std::future_status::ready) ++blocked_;
    return PJ_SUCCESS;
  }
  void sendFrom(std::thread::id sender) { sender_ = sender; }
  // Waits for every delivery: they all end once the sends have returned.
  void settle() {
    for (auto& d : deliveries_) d.wait();
    sender_ = {};
  }
  unsigned sends_ = 0, blocked_ = 0;

 private:
  void* user_ = nullptr;
  pjmedia_transport_rx_cb rtp_cb_ = nullptr;
  std::thread::id sender_;
  uint16_t seq_ = 100;
  std::vector<std::future<void>> deliveries_;
};

TEST_F(VidStreamLoopback, PacketsReachTheStreamWhileItSendsRtcp) {
  int32_t on = 1;
  pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_RTCP_XR, &on);
  // Both ways: the compound alone, and a receive-only stream's XR followed by its compound.
  for (unsigned dir : {unsigned(PJMEDIA_DIR_ENCODING_DECODING), unsigned(PJMEDIA_DIR_DECODING)}) {
    pjmedia_vid_stream_info info;
    ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
    info.tx_pt = info.rx_pt = kVp8Pt;
    info.dir = dir;
    info.system_ext = true;
    DeliveringWhileSending tp;
    pjmedia_vid_stream* s = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp, nullptr, &s), PJ_SUCCESS);
    pjmedia_vid_stream_start(s);
    tp.sendFrom(std::this_thread::get_id());
    vid_stream_send_rtcp(s, true, false, true);
    tp.settle();
    pjmedia_vid_stream_destroy(s);
    EXPECT_EQ(tp.sends_, dir == PJMEDIA_DIR_DECODING ? 2u : 1u) << dir;
    EXPECT_EQ(tp.blocked_, 0u) << "the receive path waited for a send to end; direction " << dir;
  }
}

TEST_F(VidStreamRtcp, TmmbrRepeatsThreeTimesAtMostEveryTwoHundredMs) {
  ASSERT_EQ(pjmedia_vid_stream_send_tmmbr(s_, 500000, 40), PJ_SUCCESS);
  std::vector<int64_t> at;  // when each TMMBR went out
  uint16_t seq = 100;
  for (int step = 0; step < 20; ++step) {
    fakeMs += step % 2 ? 150 : 100;
    receive(seq++);
    for (const auto& c : sendNow())
      for (const std::string& n : names(c))
        if (n == "TMMBR") at.push_back(fakeMs);
  }
  ASSERT_EQ(at.size(), 4u);
  for (size_t i = 2; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 200) << i;
}

// A TMMBR above the stream's maximum: capped there for the encoder and the TMMBN, unless the
// bandwidth manager outside takes it ("MBRR" with the rate asked, and the TMMBN echoes it).
TEST_F(VidStreamLoopback, TmmbrIsCappedAtTheMaximumUnlessTheBandwidthManagerTakesIt) {
  struct Mbrr {
    std::mutex m;
    std::vector<int64_t> rates;
    static pj_status_t keep(pjmedia_event* event, void* user) {
      auto* self = static_cast<Mbrr*>(user);
      if (event->type != PJMEDIA_EVENT_MBRR) return PJ_SUCCESS;
      std::lock_guard<std::mutex> l(self->m);
      self->rates.push_back(event->values[1]);
      return PJ_SUCCESS;
    }
  };
  const auto tmmbnRates = [](const std::vector<std::vector<uint8_t>>& compounds) {
    std::vector<uint32_t> rates;
    for (const auto& c : compounds)
      for (size_t off = 0; off + 20 <= c.size(); off += (size_t(c[off + 2] << 8 | c[off + 3]) + 1) * 4)
        if (c[off + 1] == 205 && (c[off] & 0x1F) == 4) {
          const uint32_t w = uint32_t(c[off + 16]) << 24 | c[off + 17] << 16 | c[off + 18] << 8 | c[off + 19];
          rates.push_back(((w >> 9) & 0x1FFFF) << (w >> 26));
        }
    return rates;
  };
  for (const bool outside : {false, true}) {
    SCOPED_TRACE(outside);
    const int32_t setting = outside ? 1 : 0;
    ASSERT_EQ(pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_EXT_BWE, &setting), PJ_SUCCESS);
    pjmedia_vid_stream_info info;
    ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
    info.tx_pt = info.rx_pt = kVp8Pt;
    info.system_ext = true;
    info.rc_bandwidth = 1500000;
    CaptureTransport tp;
    pjmedia_vid_stream* s = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp, nullptr, &s), PJ_SUCCESS);
    vid_stream_set_clock(s, fakeClock);
    pjmedia_vid_stream_start(s);
    Mbrr mbrr;
    ASSERT_EQ(pjmedia_event_subscribe(nullptr, Mbrr::keep, &mbrr, s), PJ_SUCCESS);
    uint32_t local = 0, remote = 0;
    ASSERT_EQ(pjmedia_vid_stream_get_ssrc(s, &local, &remote), PJ_SUCCESS);
    pjmedia_rtcp_session peer;
    pjmedia_rtcp_session_setting ps;
    ps.name = "peer";
    ps.ssrc = 0x7777;
    rtcp_session_init(&peer, ps);
    peer.peer_ssrc = local;
    uint8_t request[64];
    unsigned length = sizeof request;
    ASSERT_EQ(rtcp_build_tmmbr(&peer, request, 2000000, 40, &length), PJ_SUCCESS);
    tp.take();
    vid_stream_on_rx_rtcp(s, request, long(length));
    vid_stream_send_rtcp(s, false, false);
    const std::vector<uint32_t> answered = tmmbnRates(tp.take());
    pjmedia_event_unsubscribe(nullptr, Mbrr::keep, &mbrr, s);
    pjmedia_vid_stream_destroy(s);
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(answered.back(), outside ? 2000000u : 1500000u);
    std::lock_guard<std::mutex> l(mbrr.m);
    EXPECT_EQ(mbrr.rates, outside ? std::vector<int64_t>{2000000} : std::vector<int64_t>{});
  }
  const int32_t off = 0;
  pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_EXT_BWE, &off);
}

// The report blocks of a compound: (SSRC reported on, LSR).
std::vector<std::pair<uint32_t, uint32_t>> reportBlocks(const std::vector<uint8_t>& c) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const auto get32 = [&](size_t at) {
    return uint32_t(c[at]) << 24 | uint32_t(c[at + 1]) << 16 | uint32_t(c[at + 2]) << 8 | c[at + 3];
  };
  for (size_t off = 0; off + 8 <= c.size(); off += (size_t(c[off + 2] << 8 | c[off + 3]) + 1) * 4) {
    const unsigned pt = c[off + 1];
    if (pt != 200 && pt != 201) continue;
    size_t b = off + (pt == 200 ? 28 : 8);
    for (unsigned i = 0; i < (c[off] & 0x1Fu) && b + 24 <= c.size(); ++i, b += 24) out.emplace_back(get32(b), get32(b + 16));
  }
  return out;
}

// The peer's sender report is the last one for its retransmissions too: the RTX session's
// receiver report carries it, so the peer can take a round trip from either.
TEST_F(VidStreamLoopback, RetransmissionReportsCarryThePeersLastSenderReport) {
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rtx_pt = 125;
  info.system_ext = true;
  CaptureTransport tp;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const std::vector<uint8_t> vp8 = {0x90, 0x80, 0x12, 0x34, 0x00};
  feedAGapAndItsRetransmission(s, vp8);

  pjmedia_rtcp_session peer;
  pjmedia_rtcp_session_setting ps;
  ps.name = "peer";
  ps.ssrc = 0xABCD;
  rtcp_session_init(&peer, ps);
  rtcp_tx_rtp(&peer, 9000, 100);
  uint8_t* sr = nullptr;
  unsigned length = 0;
  rtcp_build_sr_rr(&peer, &sr, &length);
  ASSERT_EQ(sr[1], 200);
  const uint32_t lsr = uint32_t(sr[10]) << 24 | uint32_t(sr[11]) << 16 | uint32_t(sr[12]) << 8 | sr[13];
  vid_stream_on_rx_rtcp(s, sr, long(length));
  tp.take();
  vid_stream_send_rtcp(s, false, false);
  std::map<uint32_t, uint32_t> lsrOf;
  for (const auto& c : tp.take())
    for (const auto& [ssrc, value] : reportBlocks(c)) lsrOf[ssrc] = value;
  pjmedia_vid_stream_destroy(s);
  ASSERT_TRUE(lsrOf.count(0xABCD) && lsrOf.count(0x5555)) << ::testing::PrintToString(lsrOf);
  EXPECT_EQ(lsrOf[0xABCD], lsr);
  EXPECT_EQ(lsrOf[0x5555], lsr);
}

// An extended report's round trip is published when no report block came with it, with no loss
// or packet count of its own.
TEST_F(VidStreamLoopback, ExtendedReportRoundTripIsPublishedWithoutLoss) {
  struct Stats {
    std::mutex m;
    std::vector<std::array<int64_t, 3>> events;
    static pj_status_t keep(pjmedia_event* event, void* user) {
      auto* self = static_cast<Stats*>(user);
      if (event->type != PJMEDIA_EVENT_RTCP_RX_STATS) return PJ_SUCCESS;
      std::lock_guard<std::mutex> l(self->m);
      self->events.push_back({event->values[0], event->values[1], event->values[2]});
      return PJ_SUCCESS;
    }
  };
  const int32_t on = 1, off = 0;
  ASSERT_EQ(pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_RTCP_XR, &on), PJ_SUCCESS);
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rtx_pt = 125;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_RTCP_XR, &off);
  vid_stream_set_clock(s, fakeClock);
  pjmedia_vid_stream_start(s);
  Stats stats;
  ASSERT_EQ(pjmedia_event_subscribe(nullptr, Stats::keep, &stats, s), PJ_SUCCESS);
  uint32_t local = 0, remote = 0;
  ASSERT_EQ(pjmedia_vid_stream_get_ssrc(s, &local, &remote), PJ_SUCCESS);
  // A DLRR block about our last receiver reference time, 50 ms ago, held no time by the peer.
  uint32_t hi = 0, lo = 0;
  rtcp_ntp_time(pjmedia_wall_clock_us() - 50000, &hi, &lo);
  const uint32_t lrr = hi << 16 | lo >> 16;
  std::vector<uint8_t> xr = {0x80, 207, 0, 5, 0, 0, 0x77, 0x77, 5, 0, 0, 3};
  for (uint32_t word : {local, lrr, 0u})
    for (int shift : {24, 16, 8, 0}) xr.push_back(uint8_t(word >> shift));
  vid_stream_on_rx_rtcp(s, xr.data(), long(xr.size()));
  pjmedia_event_unsubscribe(nullptr, Stats::keep, &stats, s);
  pjmedia_vid_stream_destroy(s);
  std::lock_guard<std::mutex> l(stats.m);
  ASSERT_EQ(stats.events.size(), 1u);
  EXPECT_GE(stats.events[0][0], 40);
  EXPECT_LE(stats.events[0][0], 5000);
  EXPECT_EQ(stats.events[0][1], 0);
  EXPECT_EQ(stats.events[0][2], 0);
}

// A request made while the previous one still repeats goes out as made: the receive path's
// repeat of the old rate does not take its place.
TEST_F(VidStreamRtcp, NewTmmbrIsNotReplacedByTheRepeatOfTheOldOne) {
  const auto tmmbrRates = [](const std::vector<std::vector<uint8_t>>& compounds) {
    std::vector<uint32_t> rates;
    for (const auto& c : compounds)
      for (size_t off = 0; off + 20 <= c.size(); off += (size_t(c[off + 2] << 8 | c[off + 3]) + 1) * 4)
        if (c[off + 1] == 205 && (c[off] & 0x1F) == 3) {
          const uint32_t w = uint32_t(c[off + 16]) << 24 | c[off + 17] << 16 | c[off + 18] << 8 | c[off + 19];
          rates.push_back(((w >> 9) & 0x1FFFF) << (w >> 26));
        }
    return rates;
  };
  // The encoder thread may send a compound of its own meanwhile: what counts is that every
  // request sent carries the rate wanted.
  const auto only = [](const std::vector<uint32_t>& rates, uint32_t rate) {
    return !rates.empty() && std::count(rates.begin(), rates.end(), rate) == std::ptrdiff_t(rates.size());
  };
  ASSERT_EQ(pjmedia_vid_stream_send_tmmbr(s_, 500000, 40), PJ_SUCCESS);
  EXPECT_TRUE(only(tmmbrRates(sendNow()), 500000));
  fakeMs += 250;  // a repeat of 500000 is due with the next packet
  ASSERT_EQ(pjmedia_vid_stream_send_tmmbr(s_, 1008000, 40), PJ_SUCCESS);
  receive(100);
  const std::vector<uint32_t> next = tmmbrRates(sendNow());
  EXPECT_TRUE(only(next, 1008000)) << ::testing::PrintToString(next);
  // The new rate is the one repeated from then on.
  std::vector<uint32_t> later;
  for (uint16_t seq = 101; seq < 110; ++seq) {
    fakeMs += 250;
    receive(seq);
    for (uint32_t r : tmmbrRates(sendNow())) later.push_back(r);
  }
  EXPECT_TRUE(only(later, 1008000)) << ::testing::PrintToString(later);
}

}  // namespace

namespace {

// A codec that keeps the encoder event of every frame and produces nothing.
struct EventCodec {
  static inline std::mutex m;
  static inline std::vector<pjmedia_vid_encode_opt> events;

  static pj_status_t ok(pjmedia_vid_codec*) { return PJ_SUCCESS; }
  static pj_status_t open(pjmedia_vid_codec*, pjmedia_vid_codec_param*) { return PJ_SUCCESS; }
  static pj_status_t encode(pjmedia_vid_codec*, const pjmedia_vid_encode_opt* opt, const pjmedia_frame*, unsigned,
                            pjmedia_frame*, pj_bool_t*, unsigned*) {
    std::lock_guard<std::mutex> l(m);
    events.push_back(*opt);
    return CODEC_STATUS_NO_FRAME;
  }
  static constexpr pjmedia_vid_codec_op op = {ok, open, ok, nullptr, nullptr, encode, nullptr, nullptr};
  static constexpr pjmedia_vid_codec_factory_op factory_op = {
      [](pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info*) { return PJ_SUCCESS; },
      [](pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info*, pjmedia_vid_codec_param* p) {
        *p = pjmedia_vid_codec_param{};
        return PJ_SUCCESS;
      },
      [](pjmedia_vid_codec_factory*, unsigned* count, pjmedia_vid_codec_info rows[]) {
        rows[0] = pjmedia_vid_codec_info{};
        rows[0].pt = 100;
        rows[0].encoding_name = "EVENTS";
        rows[0].clock_rate = 90000;
        rows[0].dir = PJMEDIA_VID_CODEC_DIR_BOTH;
        *count = 1;
        return PJ_SUCCESS;
      },
      [](pjmedia_vid_codec_factory* f, const pjmedia_vid_codec_info*, pjmedia_vid_codec** c) {
        *c = new pjmedia_vid_codec{&op, f, nullptr};
        return PJ_SUCCESS;
      },
      [](pjmedia_vid_codec_factory*, pjmedia_vid_codec* c) {
        delete c;
        return PJ_SUCCESS;
      }};
};

TEST(VidStreamEncoderEvent, PendingRequestsReachTheNextFrameOnce) {
  {
    std::lock_guard<std::mutex> l(EventCodec::m);
    EventCodec::events.clear();  // a repeated run starts from none
  }
  pjmedia_vid_codec_mgr mgr;
  pjmedia_vid_codec_factory factory;
  factory.op = &EventCodec::factory_op;
  ASSERT_EQ(mgr.register_factory(&factory), PJ_SUCCESS);
  pjmedia_endpt* endpt = nullptr;
  ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpt), PJ_SUCCESS);
  endpt->vid_codec_mgr = &mgr;
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr.get_codec_info(100, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = 100;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpt, &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);

  auto frame = [&](uint64_t ms) {
    webrtc::I420VideoFrame* pic = videotest::newFrame(64, 48, int(ms));
    pjmedia_frame f;
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    f.timestamp = ms;
    f.image = pic;
    pjmedia_vid_stream_put_frame(s, &f);
    pic->Release();
    for (int i = 0; i < 2500 && encoderTook(s) < ms; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  EXPECT_EQ(pjmedia_vid_stream_set_bitrate(s, 1000000), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_vid_stream_set_temporal_layers(s, 3), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_vid_stream_set_rdc_state(s, 1), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_vid_stream_set_size(s, 320, 180, 15), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_vid_stream_set_encoder_value(s, 2), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_vid_stream_force_keyframe(s), PJ_SUCCESS);
  frame(1);
  frame(2);
  pjmedia_vid_stream_destroy(s);
  pjmedia_endpt_destroy(endpt);
  mgr.unregister_factory(&factory);

  std::lock_guard<std::mutex> l(EventCodec::m);
  ASSERT_EQ(EventCodec::events.size(), 2u);
  const pjmedia_vid_encode_opt& e = EventCodec::events[0];
  EXPECT_EQ(e.force_keyframe, 1u);
  EXPECT_EQ(e.bitrate_changed, 1u);
  EXPECT_EQ(e.bitrate, 1000000u);
  EXPECT_EQ(e.layers_changed, 1u);
  EXPECT_EQ(e.layer_count, 3u);
  EXPECT_EQ(e.rdc_changed, 1u);
  EXPECT_EQ(e.rdc_active, 1u);
  EXPECT_EQ(e.size_changed, 1u);
  EXPECT_EQ(e.width, 320u);
  EXPECT_EQ(e.height, 180u);
  EXPECT_EQ(e.fps, 15u);
  EXPECT_EQ(e.resolution_step, 2u);  // the encoders read the step here
  EXPECT_EQ(e.step_direction, 2u);
  const pjmedia_vid_encode_opt none{};
  EXPECT_EQ(std::memcmp(&EventCodec::events[1], &none, sizeof(none)), 0);  // each request goes once
}

}  // namespace

namespace {

struct DecoderContext {
  unsigned decoded = 0;
};

// A decoder whose context lives until its close frees it, as a real codec's does.
struct ContextDecoder {
  using Context = DecoderContext;
  static inline std::atomic<unsigned> decodes{0};

  static pj_status_t ok(pjmedia_vid_codec*) { return PJ_SUCCESS; }
  static pj_status_t open(pjmedia_vid_codec*, pjmedia_vid_codec_param*) { return PJ_SUCCESS; }
  static pj_status_t close(pjmedia_vid_codec* c) {
    delete static_cast<Context*>(c->codec_data);
    c->codec_data = nullptr;
    return PJ_SUCCESS;
  }
  static pj_status_t decode(pjmedia_vid_codec* c, pj_size_t, pjmedia_frame[], unsigned, pjmedia_frame* out) {
    ++static_cast<Context*>(c->codec_data)->decoded;
    // Relaxed: the count must not order the decode before anything the test does next.
    decodes.fetch_add(1, std::memory_order_relaxed);
    out->size = 0;
    return PJ_SUCCESS;
  }
  static constexpr pjmedia_vid_codec_op op = {ok, open, close, nullptr, nullptr, nullptr, nullptr, decode};
  static constexpr pjmedia_vid_codec_factory_op factory_op = {
      [](pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info*) { return PJ_SUCCESS; },
      [](pjmedia_vid_codec_factory*, const pjmedia_vid_codec_info*, pjmedia_vid_codec_param* p) {
        *p = pjmedia_vid_codec_param{};
        return PJ_SUCCESS;
      },
      [](pjmedia_vid_codec_factory*, unsigned* count, pjmedia_vid_codec_info rows[]) {
        rows[0] = pjmedia_vid_codec_info{};
        rows[0].pt = 100;
        rows[0].encoding_name = "CONTEXT";
        rows[0].clock_rate = 90000;
        rows[0].dir = PJMEDIA_VID_CODEC_DIR_BOTH;
        *count = 1;
        return PJ_SUCCESS;
      },
      [](pjmedia_vid_codec_factory* f, const pjmedia_vid_codec_info*, pjmedia_vid_codec** c) {
        *c = new pjmedia_vid_codec{&op, f, new Context};
        return PJ_SUCCESS;
      },
      [](pjmedia_vid_codec_factory*, pjmedia_vid_codec* c) {
        delete c;
        return PJ_SUCCESS;
      }};
};

// The renderer's thread decodes a frame and the stream is destroyed on another thread that
// waits for it only through a relaxed flag (no ordering): closing the codec must itself wait
// for the decode, or ThreadSanitizer sees the close free the context the decode used.
TEST(VidStreamDestroy, ClosesTheCodecAfterADecodeOnTheRenderersThread) {
  ContextDecoder::decodes.store(0, std::memory_order_relaxed);
  pjmedia_vid_codec_mgr mgr;
  pjmedia_vid_codec_factory factory;
  factory.op = &ContextDecoder::factory_op;
  ASSERT_EQ(mgr.register_factory(&factory), PJ_SUCCESS);
  pjmedia_endpt* endpt = nullptr;
  ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpt), PJ_SUCCESS);
  endpt->vid_codec_mgr = &mgr;
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr.get_codec_info(100, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = 100;
  info.dir = PJMEDIA_DIR_DECODING;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpt, &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  // Two one-packet frames: the second completes the first.
  for (uint16_t seq : {1, 2}) {
    std::vector<uint8_t> p = {0x80, uint8_t(0x80 | 100), 0, uint8_t(seq), 0, 0, uint8_t(seq), 0, 0, 0, 0xAB, 0xCD, 1, 2, 3};
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  }
  std::atomic<bool> decoded{false};
  std::thread renderer([&] {
    std::vector<uint8_t> buf(VID_STREAM_FRAME_BUF);
    pjmedia_frame f;
    f.buf = buf.data();
    f.size = buf.size();
    pjmedia_vid_stream_get_frame(s, &f);
    decoded.store(true, std::memory_order_relaxed);
  });
  while (!decoded.load(std::memory_order_relaxed)) std::this_thread::yield();
  pjmedia_vid_stream_destroy(s);
  renderer.join();
  pjmedia_endpt_destroy(endpt);
  mgr.unregister_factory(&factory);
  EXPECT_EQ(ContextDecoder::decodes.load(std::memory_order_relaxed), 1u);
}

// Keeps the sequence numbers of the RTP packets a stream sends.
class SeqTransport : public pjmedia_transport {
 public:
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* p, size_t n) override {
    auto* b = static_cast<const uint8_t*>(p);
    std::lock_guard<std::mutex> l(m);
    if (n >= 12) seqs.push_back(uint16_t(b[2] << 8 | b[3]));
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
  std::vector<uint16_t> sent() {
    std::lock_guard<std::mutex> l(m);
    return seqs;
  }

 private:
  std::mutex m;
  std::vector<uint16_t> seqs;
};

// A stream made again for the same media continues after the old one's last packet; the old
// one stopped with a frame still being encoded (a first frame, slow under load) sends it
// first, so the counters read after the stop name the last packet on the wire.
TEST_F(VidStreamLoopback, CountersAfterTheSendingStopsNameTheLastPacketSent) {
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  pjmedia_vid_codec_param param;
  ASSERT_EQ(mgr_.get_default_param(&info.codec_info, &param), PJ_SUCCESS);
  param.enc_fmt.det.vid.size = {320, 180};
  info.codec_param = param;
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.system_ext = true;
  for (int round = 0; round < 10; ++round) {
    SeqTransport tp;
    pjmedia_vid_stream* s = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp, nullptr, &s), PJ_SUCCESS);
    pjmedia_vid_stream_start(s);
    for (int n = 0; n < 1 + round % 3; ++n) {
      webrtc::I420VideoFrame* pic = videotest::newFrame(320, 180, n);
      pjmedia_frame f;
      f.type = PJMEDIA_FRAME_TYPE_VIDEO;
      f.timestamp = uint64_t(n) * 33 + 1;
      f.image = pic;
      pjmedia_vid_stream_put_frame(s, &f);
      pic->Release();
    }
    // Stopped while the encoder may be inside its frame.
    if (round % 2) std::this_thread::yield();
    ASSERT_EQ(pjmedia_vid_stream_stop_sending(s), PJ_SUCCESS);
    pjmedia_vid_stream_counters c;
    pjmedia_vid_stream_get_counters(s, &c);
    const std::vector<uint16_t> sent = tp.sent();
    if (!sent.empty()) EXPECT_EQ(c.last_tx_seq, sent.back()) << "round " << round;
    pjmedia_vid_stream_destroy(s);
    EXPECT_EQ(tp.sent().size(), sent.size()) << "nothing leaves after the stop";
  }
}

}  // namespace

namespace {

kst_rdc_input mouseAt(uint16_t x, uint32_t sequence) {
  kst_rdc_input in;
  in.flags = RDC_INPUT_MOUSE;
  in.eventType = 1;
  in.set_xy(x, uint16_t(x / 2));
  in.sequence = sequence;
  return in;
}

struct RdciCount {
  std::atomic<unsigned> events{0};
  std::atomic<const void*> ring{nullptr};
  static pj_status_t cb(pjmedia_event* ev, void* user) {
    auto* self = static_cast<RdciCount*>(user);
    if (ev->type == PJMEDIA_EVENT_RDCI && ev->values[0] == 1) {
      ++self->events;
      self->ring = ev->data;
    }
    return PJ_SUCCESS;
  }
};

// The controlling side's content stream sends its input in "XRDC" packets, each the last of
// its compound; the shared side announces it with "RDCI" and hands it on in order.
// What the endpoint's packet hook was handed.
struct HookedPackets {
  std::mutex m;
  std::vector<std::vector<uint8_t>> packets;
  static void keep(void* user, int, const void* pkt, size_t size, int) {
    auto* self = static_cast<HookedPackets*>(user);
    std::lock_guard<std::mutex> l(self->m);
    const auto* b = static_cast<const uint8_t*>(pkt);
    self->packets.emplace_back(b, b + size);
  }
};

// With the bandwidth manager outside, it sees a retransmission as the packet it repeats (media
// payload type, SSRC and sequence number), so that a repaired loss is no loss to it.
TEST_F(VidStreamLoopback, PacketHookSeesRetransmissionsUnwrapped) {
  const int32_t on = 1, off = 0;
  ASSERT_EQ(pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_EXT_BWE, &on), PJ_SUCCESS);
  HookedPackets hooked;
  ASSERT_EQ(pjmedia_endpt_set_rtp_callback(endpts_[0], &hooked, HookedPackets::keep), PJ_SUCCESS);
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rtx_pt = 125;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const std::vector<uint8_t> vp8 = {0x90, 0x80, 0x12, 0x34, 0x00, 0x01, 0x02};
  feedAGapAndItsRetransmission(s, vp8);
  pjmedia_vid_stream_destroy(s);
  pjmedia_endpt_set_rtp_callback(endpts_[0], nullptr, nullptr);
  pjmedia_endpt_set_setting(endpts_[0], PJMEDIA_ENDPT_SETTING_EXT_BWE, &off);
  ASSERT_EQ(hooked.packets.size(), 4u);
  EXPECT_EQ(hooked.packets.back(), rtpPacket(kVp8Pt, 1000, 9000, 0xABCD, vp8));
}

// A paused decoder takes no packet, but counts each for its reports.
TEST_F(VidStreamLoopback, PausedDecoderStillCountsWhatArrives) {
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  pjmedia_vid_stream_pause(s, PJMEDIA_DIR_DECODING);
  for (uint16_t seq = 50; seq < 55; ++seq) {
    auto p = rtpPacket(kVp8Pt, seq, 9000u * seq, 0xABCD, {0x90, 0x80, 0x12, 0x34, 0x00});
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  }
  pjmedia_rtcp_stat st;
  pjmedia_vid_stream_get_stat(s, &st);
  EXPECT_EQ(st.rx.pkt, 5u);
  EXPECT_EQ(st.rx.loss, 0u);
  pjmedia_vid_stream_destroy(s);
}

// A late packet (not after the last frame handed to the decoder) goes with everything before it.
TEST_F(VidStreamLoopback, LatePacketIsDroppedWithWhatPrecedesIt) {
  media_test::LogRecorder log;
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const auto receive = [s](uint16_t seq, uint32_t ts) {
    auto p = rtpPacket(kVp8Pt, seq, ts, 0xABCD, {0x90, 0x80, 0x12, 0x34, 0x00});
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  };
  std::vector<uint8_t> buf(VID_STREAM_FRAME_BUF);
  const auto take = [&] {
    pjmedia_frame f;
    f.buf = buf.data();
    f.size = buf.size();
    pjmedia_vid_stream_get_frame(s, &f);
  };
  receive(10, 9000);
  receive(11, 12000);
  take();  // the frame of 9000 goes to the decoder
  receive(12, 6000);  // older than that frame
  receive(13, 15000);
  take();
  pjmedia_vid_stream_counters c;
  pjmedia_vid_stream_get_counters(s, &c);
  EXPECT_EQ(c.late_frames, 1u);
  EXPECT_EQ(log.count("JBUF: Late packet with seq=12 ts=6000. Dropping 2 packets"), 1u) << log.all();
  pjmedia_vid_stream_destroy(s);
}

// An FEC packet on the media SSRC holds its sequence number's place in the jitter buffer: the
// frame around it is complete, with nothing missing.
TEST_F(VidStreamLoopback, FecPacketOnTheMediaSsrcFillsItsPlace) {
  media_test::LogRecorder log;
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rx_fec_pt = info.tx_fec_pt = 127;
  info.system_ext = true;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  const std::vector<uint8_t> vp8 = {0x90, 0x80, 0x12, 0x34, 0x00};
  const auto media = [&](uint16_t seq, uint32_t ts) {
    auto p = rtpPacket(kVp8Pt, seq, ts, 0xABCD, vp8);
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  };
  media(20, 9000);
  // 21 is an FEC packet of the frame; 23 starts the next frame.
  auto fec = rtpPacket(127, 21, 9000, 0xABCD, {0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  vid_stream_on_rx_rtp(s, fec.data(), long(fec.size()), 0);
  media(22, 9000);
  media(23, 12000);
  std::vector<uint8_t> buf(VID_STREAM_FRAME_BUF);
  pjmedia_frame f;
  f.buf = buf.data();
  f.size = buf.size();
  pjmedia_vid_stream_get_frame(s, &f);
  EXPECT_EQ(log.count("JBUF: Got COMPLETE FRAME from jitter buffer. frm_first_seq=20 ts=9000"), 1u) << log.all();
  EXPECT_EQ(log.count("MISSING packets"), 0u) << log.all();
  pjmedia_rtcp_stat st;
  pjmedia_vid_stream_get_stat(s, &st);
  EXPECT_EQ(st.rx.loss, 0u);
  pjmedia_vid_stream_destroy(s);
}

TEST_F(VidStreamLoopback, ContentStreamCarriesRemoteControlInput) {
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.media_kind = 2;
  info.system_ext = true;
  pj_sockaddr local;
  pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
  Side a, b;
  ASSERT_EQ(pjmedia_transport_udp::create(local, &a.tp), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_transport_udp::create(local, &b.tp), PJ_SUCCESS);
  std::atomic<unsigned> xrdc{0}, xrdcNotLast{0};
  LossyRelay ab_rtcp([&](const uint8_t* p, size_t n) {
    std::vector<Element> els = elements(std::vector<uint8_t>(p, p + n));
    for (size_t i = 0; i < els.size(); ++i)
      if (els[i].name == "XRDC") {
        ++xrdc;
        if (i + 1 != els.size()) ++xrdcNotLast;
      }
    return false;
  });
  ab_rtcp.start(b.tp->rtcp_addr());
  a.tp->set_remote(b.tp->rtp_addr(), ab_rtcp.addr());
  b.tp->set_remote(a.tp->rtp_addr(), a.tp->rtcp_addr());
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, a.tp.get(), nullptr, &a.stream), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[1], &info, b.tp.get(), nullptr, &b.stream), PJ_SUCCESS);
  RdciCount rdci;
  pjmedia_event_subscribe(nullptr, RdciCount::cb, &rdci, b.stream);

  EXPECT_EQ(vid_stream_push_rdc_input(a.stream, mouseAt(1, 1)), PJ_EINVALIDOP);  // not started
  pjmedia_vid_stream_start(a.stream);
  pjmedia_vid_stream_start(b.stream);
  const unsigned kInputs = 300;
  for (unsigned i = 0; i < kInputs; ++i) ASSERT_EQ(vid_stream_push_rdc_input(a.stream, mouseAt(uint16_t(i), i)), PJ_SUCCESS);
  std::vector<kst_rdc_input> got;
  for (int i = 0; i < 500 && got.size() < kInputs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vid_stream_drain_rdc_input(b.stream, &got);
  }
  pjmedia_event_unsubscribe(nullptr, RdciCount::cb, &rdci, b.stream);
  ASSERT_EQ(got.size(), kInputs);
  for (unsigned i = 0; i < kInputs; ++i) {
    EXPECT_EQ(got[i].sequence, i);
    EXPECT_EQ(got[i].x(), i);
    EXPECT_EQ(got[i].y(), i / 2);
  }
  EXPECT_GE(xrdc.load(), 4u);  // at most 80 items fit the first 1350 bytes
  EXPECT_EQ(xrdcNotLast.load(), 0u);
  EXPECT_GE(rdci.events.load(), 1u);
  EXPECT_NE(rdci.ring.load(), nullptr);

  // Only a content stream with a running decoder takes input.
  pjmedia_vid_stream_pause(a.stream, PJMEDIA_DIR_DECODING);
  EXPECT_EQ(vid_stream_push_rdc_input(a.stream, mouseAt(1, 1)), PJ_EINVALIDOP);
  pjmedia_vid_stream_destroy(a.stream);
  pjmedia_vid_stream_destroy(b.stream);
  info.media_kind = 1;
  pjmedia_vid_stream* video = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, nullptr, nullptr, &video), PJ_SUCCESS);
  pjmedia_vid_stream_start(video);
  EXPECT_EQ(vid_stream_push_rdc_input(video, mouseAt(1, 1)), PJ_EINVALIDOP);
  pjmedia_vid_stream_destroy(video);
}

}  // namespace

namespace {

std::string shell(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  return out;
}

// The relayed traffic of a run with NACK, RTX, FEC and statistics, written into a pcap and
// read by tshark: NACKs and "STA1" decode as RTCP; RTX and ULP FEC, for which this tshark
// has no dissector, as well-formed RTP of their payload types and SSRCs.
TEST_F(VidStreamLoopback, TsharkDecodesTheRunsFeedbackAndRepairs) {
  if (shell("command -v tshark").empty()) GTEST_SKIP() << "tshark not installed";
  const std::filesystem::path pcapPath =
      std::filesystem::temp_directory_path() / ("vid_stream_run_" + std::to_string(getpid()) + ".pcap");
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove{pcapPath};
  std::mutex m;
  {
    media_test::PcapWriter pcap(pcapPath.string());
    ASSERT_TRUE(pcap.ok());
    auto tap = [&](DropRule rule, uint16_t port) -> DropRule {
      return [&, rule, port](const uint8_t* p, size_t n) {
        if (rule(p, n)) return true;
        std::lock_guard<std::mutex> l(m);
        pcap.udp(port, p, n);
        return false;
      };
    };
    RepairLedger ledger;
    Losses l = randomLosses(0.05, &ledger, 125);
    Losses tapped{tap(l.ab_rtp, 6000), tap(l.ab_rtcp, 6001), tap(l.ba_rtp, 6002), tap(l.ba_rtcp, 6003)};
    onStart_ = [](pjmedia_vid_stream* a, pjmedia_vid_stream*) { pjmedia_vid_stream_set_rtcp_stat(a, {3, 80}); };
    pjmedia_vid_stream_info info;
    info.rtx_pt = 125;
    info.jb_min_delay = true;
    info.tx_fec_pt = info.rx_fec_pt = 122;
    pjmedia_vid_stream_counters rx;
    unsigned ifrm = 0, dropped = 0;
    run(info, 320, 180, 150, tapped, &rx, &ifrm, &dropped, false);
    ASSERT_GT(dropped, 0u);
  }
  char rtxSsrc[16];
  std::snprintf(rtxSsrc, sizeof rtxSsrc, "0x%08x", pjmedia_endpt_get_rtx_ssrc(endpts_[0]));
  const std::string out = shell("tshark -r " + pcapPath.string() +
                                " -d udp.port==6000,rtp -d udp.port==6002,rtp -d udp.port==6001,rtcp"
                                " -d udp.port==6003,rtcp -T fields -E separator=/t -E occurrence=a"
                                " -e udp.dstport -e rtp.p_type -e rtp.ssrc -e rtcp.rtpfb.nack_pid -e rtcp.app.name"
                                " -e _ws.malformed 2>/dev/null");
  unsigned frames = 0, nacks = 0, rtx = 0, fec = 0, sta1 = 0, malformed = 0;
  std::stringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = splitTabs(line);
    f.resize(6);
    ++frames;
    if (!f[5].empty()) ++malformed;
    if (f[0] == "6003" && !f[3].empty()) ++nacks;
    if (f[0] == "6001" && f[4].find("STA1") != std::string::npos) ++sta1;
    if (f[0] == "6000" && f[1] == "125") {
      ++rtx;
      EXPECT_EQ(f[2], rtxSsrc);
    }
    if (f[0] == "6000" && f[1] == "122") ++fec;
  }
  EXPECT_GT(frames, 300u);
  EXPECT_EQ(malformed, 0u);
  EXPECT_GT(nacks, 0u);
  EXPECT_GT(rtx, 0u);
  EXPECT_GT(fec, 0u);
  EXPECT_GE(sta1, 1u);
}

}  // namespace

namespace {

// A receive-only stream reports once its tenth packet is in, and otherwise on its packets'
// clock: nothing before.
TEST_F(VidStreamLoopback, ReceiveOnlyStreamReportsAfterItsTenthPacket) {
  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.dir = PJMEDIA_DIR_DECODING;
  info.system_ext = true;
  CaptureTransport tp;
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, &tp, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  for (uint16_t seq = 1; seq <= 10; ++seq) {
    auto p = rtpPacket(kVp8Pt, seq, 9000, 0xABCD, {0x90, 0x80, 0x12, 0x34, 0x00});
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
    EXPECT_EQ(tp.take().size(), seq == 10 ? 1u : 0u) << seq;
  }
  pjmedia_vid_stream_destroy(s);
}

}  // namespace

namespace {
// Key-frame requests of the receiving stream, seen by its page.
struct KeyFrameRequests {
  std::atomic<unsigned> count{0};
  static pj_status_t cb(pjmedia_event* ev, void* user) {
    if (ev->type == PJMEDIA_EVENT_KEYFRAME_MISSING) ++static_cast<KeyFrameRequests*>(user)->count;
    return PJ_SUCCESS;
  }
};

// The receiver's first packets are lost (it joined late): the whole first frame, or only its
// head, which no gap can show. Nothing reaches the decoder before a key frame; the receiver
// asks for one and decodes from it on.
TEST_F(VidStreamLoopback, AReceiverThatMissedTheFirstFrameWaitsForAKeyFrame) {
  for (bool head_only : {false, true}) {
    SCOPED_TRACE(head_only ? "first packet lost" : "first frame lost");
    media_test::LogRecorder log;
    KeyFrameRequests events;
    std::atomic<bool> requested{false};
    pjmedia_vid_stream* receiver = nullptr;
    onStart_ = [&](pjmedia_vid_stream*, pjmedia_vid_stream* b) {
      receiver = b;
      pjmedia_event_subscribe(nullptr, KeyFrameRequests::cb, &events, b);
    };
    // The sender answers the first request, as a far end answers a PLI.
    onFrame_ = [&](int, pjmedia_vid_stream* a) {
      if (events.count && !requested.exchange(true)) pjmedia_vid_stream_force_keyframe(a);
    };
    bool have_first = false;
    uint32_t first_ts = 0;
    unsigned index = 0;
    auto lose_start = [&](const uint8_t* p, size_t n) {
      if (n < 12 || (p[1] & 0x7F) != kVp8Pt) return false;
      const uint32_t ts = uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
      if (!have_first) have_first = true, first_ts = ts;
      return ts == first_ts && (!head_only || index++ == 0);
    };
    auto none = [](const uint8_t*, size_t) { return false; };
    pjmedia_vid_stream_info info;
    pjmedia_vid_stream_counters rx;
    unsigned ifrm = 0, dropped = 0;
    run(info, 640, 360, 30, {lose_start, none, none, none}, &rx, &ifrm, &dropped, false);
    pjmedia_event_unsubscribe(nullptr, KeyFrameRequests::cb, &events, receiver);
    EXPECT_GE(dropped, 1u);
    EXPECT_EQ(log.count("VP8 Decoder error"), 0u) << log.all();
    EXPECT_TRUE(requested);
    EXPECT_GT(rx.frames_decoded, 10u);
  }
}
}  // namespace
