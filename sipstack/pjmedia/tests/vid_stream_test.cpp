// The video stream's send and receive paths: its rules checked alone, and two streams
// carrying VP8 to each other through a lossy UDP relay on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "pjmedia/vid_stream.h"
#include "video/VideoCodecFactory.h"
#include "../../../video/tests/video_test_support.h"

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

// Forwards datagrams from its own port to a destination, dropping a share at random.
class LossyRelay {
 public:
  LossyRelay(double loss, unsigned seed) : loss_(loss), rng_(seed) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    pj_sockaddr_init(AF_INET, &addr_, "127.0.0.1", 0);
    ::bind(fd_, &addr_.addr, sizeof(addr_.ipv4));
    socklen_t len = sizeof(addr_);
    ::getsockname(fd_, &addr_.addr, &len);
    wake_ = ::eventfd(0, 0);
  }
  ~LossyRelay() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_);
  }
  void start(const pj_sockaddr& to) {
    to_ = to;
    thread_ = std::thread([this] { run(); });
  }
  const pj_sockaddr& addr() const { return addr_; }
  unsigned dropped() const { return dropped_; }

 private:
  void run() {
    uint8_t buf[2048];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    std::uniform_real_distribution<double> u(0, 1);
    while (::poll(fds, 2, -1) >= 0 && !fds[1].revents) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      // Nothing is lost before the receiver has seen the stream: it cannot ask for what it
      // never knew was sent.
      if (++seen_ > kWarmUp && u(rng_) < loss_) {
        ++dropped_;
        continue;
      }
      ::sendto(fd_, buf, size_t(n), 0, &to_.addr, sizeof(to_.ipv4));
    }
  }
  static constexpr unsigned kWarmUp = 20;
  double loss_;
  unsigned seen_ = 0;
  std::mt19937 rng_;
  int fd_ = -1, wake_ = -1;
  pj_sockaddr addr_{}, to_{};
  std::thread thread_;
  std::atomic<unsigned> dropped_{0};
};

struct Side {
  std::unique_ptr<pjmedia_transport_udp> tp;
  pjmedia_vid_stream* stream = nullptr;
};

struct EventCount {
  std::atomic<unsigned> ifrm{0};
  static pj_status_t cb(pjmedia_event* ev, void* user) {
    if (ev->type == PJMEDIA_EVENT_KEYFRAME_MISSING) ++static_cast<EventCount*>(user)->ifrm;
    return PJ_SUCCESS;
  }
};

class VidStreamLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoCodecFactorySettings settings;
    factory_ = createVideoCodecFactory(&mgr_, settings);
    ASSERT_NE(factory_, nullptr);
    for (auto*& e : endpts_) {
      ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &e), PJ_SUCCESS);
      e->vid_codec_mgr = &mgr_;
      int32_t on = 1;
      pjmedia_endpt_set_setting(e, PJMEDIA_ENDPT_SETTING_NEW_NACK, &on);
    }
  }
  void TearDown() override {
    for (auto* e : endpts_) pjmedia_endpt_destroy(e);
    destroyVideoCodecFactory(factory_);
  }

  // Runs a and b against each other for the given number of frames; b only receives.
  void run(pjmedia_vid_stream_info info, int w, int h, int frames, double loss, pjmedia_vid_stream_counters* rx,
           unsigned* ifrm, unsigned* dropped, bool every_frame = true) {
    pjmedia_vid_codec_info ci;
    ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &ci), PJ_SUCCESS);
    pjmedia_vid_codec_param param;
    ASSERT_EQ(mgr_.get_default_param(&ci, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    param.enc_fmt.det.vid.avg_bps = 800000;
    param.dec_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    info.codec_info = ci;
    info.codec_param = &param;
    info.tx_pt = info.rx_pt = kVp8Pt;

    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    Side a, b;
    ASSERT_EQ(pjmedia_transport_udp::create(local, &a.tp), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_transport_udp::create(local, &b.tp), PJ_SUCCESS);
    LossyRelay ab_rtp(loss, 1), ab_rtcp(loss, 2), ba_rtp(loss, 3), ba_rtcp(loss, 4);
    ab_rtp.start(b.tp->rtp_addr());
    ab_rtcp.start(b.tp->rtcp_addr());
    ba_rtp.start(a.tp->rtp_addr());
    ba_rtcp.start(a.tp->rtcp_addr());
    a.tp->set_remote(ab_rtp.addr(), ab_rtcp.addr());
    b.tp->set_remote(ba_rtp.addr(), ba_rtcp.addr());

    pjmedia_vid_stream_info ia = info, ib = info;
    ia.ssrc = 0x1111;
    ib.ssrc = 0x2221;
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[0], &ia, a.tp.get(), nullptr, &a.stream), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_create(endpts_[1], &ib, b.tp.get(), nullptr, &b.stream), PJ_SUCCESS);
    EventCount events;
    pjmedia_event_subscribe(nullptr, EventCount::cb, &events, b.stream);
    pjmedia_vid_stream_start(a.stream);
    pjmedia_vid_stream_start(b.stream);

    std::atomic<bool> stop{false};
    std::thread render([&] {
      std::vector<uint8_t> out(VID_STREAM_FRAME_BUF);
      while (!stop) {
        pjmedia_frame f;
        f.buf = out.data();
        f.size = out.size();
        if (pjmedia_vid_stream_get_frame(b.stream, &f) != PJ_SUCCESS)
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    // Frames held for repairs are released by younger packets: the last 150 ms of capture
    // are sent but not counted.
    const int counted = frames - 5;
    unsigned encoded_counted = 0;
    for (int n = 0; n < frames; ++n) {
      if (n == counted) {
        pjmedia_vid_stream_counters c;
        pjmedia_vid_stream_get_counters(a.stream, &c);
        encoded_counted = c.frames_encoded;
      }
      webrtc::I420VideoFrame* pic = videotest::newFrame(w, h, n);
      pjmedia_frame f;
      f.type = PJMEDIA_FRAME_TYPE_VIDEO;
      f.timestamp = uint64_t(n) * 1000 / 30 + 1;
      f.image = pic;
      pjmedia_vid_stream_put_frame(a.stream, &f);
      pic->Release();
      std::this_thread::sleep_until(t0 + std::chrono::microseconds((n + 1) * 33333));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop = true;
    render.join();
    pjmedia_event_unsubscribe(nullptr, EventCount::cb, &events, b.stream);
    pjmedia_vid_stream_counters tx;
    pjmedia_vid_stream_get_counters(a.stream, &tx);
    pjmedia_vid_stream_get_counters(b.stream, rx);
    *ifrm = events.ifrm;
    *dropped = ab_rtp.dropped();
    EXPECT_GT(tx.frames_encoded, unsigned(frames) / 2);
    if (every_frame) {
      EXPECT_GE(rx->frames_decoded, encoded_counted);
    }
    pjmedia_vid_stream_destroy(a.stream);
    pjmedia_vid_stream_destroy(b.stream);
  }

  pjmedia_vid_codec_mgr mgr_;
  VideoCodecFactory* factory_ = nullptr;
  pjmedia_endpt* endpts_[2] = {};  // one per side: each has its own RTX and FEC SSRCs
};

TEST_F(VidStreamLoopback, NackAndRtxRepairEveryFrameUnderFivePercentLoss) {
  pjmedia_vid_stream_info info;
  info.rtx_pt = 125;
  info.jb_min_delay = true;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 640, 360, 150, 0.05, &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(rx.rtx_received, 0u);
  EXPECT_EQ(ifrm, 0u);
  EXPECT_EQ(rx.keyframe_missing, 0u);
}

}  // namespace

namespace {

TEST_F(VidStreamLoopback, FecAloneRecoversSingleLosses) {
  pjmedia_vid_stream_info info;
  info.tx_fec_pt = info.rx_fec_pt = 122;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 640, 360, 150, 0.05, &rx, &ifrm, &dropped, false);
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
  for (uint16_t seq : {998, 999, 1001}) {
    auto p = rtpPacket(kVp8Pt, seq, 9000, 0xABCD, vp8);
    vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  }
  std::vector<uint8_t> wrapped = {0x03, 0xE8};  // original sequence 1000
  wrapped.insert(wrapped.end(), vp8.begin(), vp8.end());
  auto rtx = rtpPacket(125, 7, 9000, 0x5555, wrapped);
  vid_stream_on_rx_rtp(s, rtx.data(), long(rtx.size()), 0);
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

}  // namespace
