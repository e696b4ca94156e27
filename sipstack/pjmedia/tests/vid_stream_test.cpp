// The video stream's send and receive paths: its rules checked alone, and two streams
// carrying VP8 to each other through a lossy UDP relay on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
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

// Missing numbers one side has failed to repair once; shared by the relays of the two ways.
struct RepairLedger {
  std::mutex m;
  std::set<uint16_t> failed;
  // Marks the numbers as failed once, unless one of them has failed before.
  bool failOnce(const std::vector<uint16_t>& seqs) {
    std::lock_guard<std::mutex> l(m);
    for (uint16_t q : seqs)
      if (failed.count(q)) return false;
    failed.insert(seqs.begin(), seqs.end());
    return true;
  }
};

// The sequence numbers a generic NACK in an RTCP compound asks for.
std::vector<uint16_t> nackedSeqs(const uint8_t* p, size_t n) {
  std::vector<uint16_t> out;
  for (size_t off = 0; off + 4 <= n;) {
    size_t size = (size_t(p[off + 2] << 8 | p[off + 3]) + 1) * 4;
    if (off + size > n) break;
    if (p[off + 1] == 205 && (p[off] & 0x1F) == 1)
      for (size_t f = off + 12; f + 4 <= off + size; f += 4) {
        uint16_t pid = uint16_t(p[f] << 8 | p[f + 1]), blp = uint16_t(p[f + 2] << 8 | p[f + 3]);
        out.push_back(pid);
        for (unsigned b = 0; b < 16; ++b)
          if (blp & (1u << b)) out.push_back(uint16_t(pid + b + 1));
      }
    off += size;
  }
  return out;
}

// Which datagrams a relay drops: a share at random after a warm-up (the receiver cannot ask
// for what it never knew was sent). With a ledger, a repair (an RTX packet or a NACK) is lost
// only when no earlier repair of the same packet was: a stream asks three times, and a
// random loss that defeats all three of one packet's repairs (about one loss in a thousand at
// 5 % each way) says nothing about the stream.
class Loss {
 public:
  Loss(double share, unsigned seed, RepairLedger* ledger = nullptr, uint8_t rtx_pt = 0)
      : share_(share), rng_(seed), ledger_(ledger), rtx_pt_(rtx_pt) {}
  bool operator()(const uint8_t* p, size_t n) {
    if (++seen_ <= kWarmUp || u_(rng_) >= share_) return false;
    if (!ledger_) return true;
    if (rtx_pt_ && n >= 14 && (p[1] & 0x7F) == rtx_pt_) return ledger_->failOnce({uint16_t(p[12] << 8 | p[13])});
    std::vector<uint16_t> nacked = nackedSeqs(p, n);
    return nacked.empty() || ledger_->failOnce(nacked);
  }

 private:
  static constexpr unsigned kWarmUp = 20;
  double share_;
  std::mt19937 rng_;
  std::uniform_real_distribution<double> u_{0, 1};
  unsigned seen_ = 0;
  RepairLedger* ledger_;
  uint8_t rtx_pt_;
};
using DropRule = std::function<bool(const uint8_t*, size_t)>;

// Forwards datagrams from its own port to a destination, dropping what its rule says.
class LossyRelay {
 public:
  explicit LossyRelay(DropRule drop) : drop_(std::move(drop)) {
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
    while (::poll(fds, 2, -1) >= 0 && !fds[1].revents) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      if (drop_(buf, size_t(n))) {
        ++dropped_;
        continue;
      }
      ::sendto(fd_, buf, size_t(n), 0, &to_.addr, sizeof(to_.ipv4));
    }
  }
  DropRule drop_;
  int fd_ = -1, wake_ = -1;
  pj_sockaddr addr_{}, to_{};
  std::thread thread_;
  std::atomic<unsigned> dropped_{0};
};

// The drop rules of the four relays: a to b RTP and RTCP, b to a RTP and RTCP.
struct Losses {
  DropRule ab_rtp, ab_rtcp, ba_rtp, ba_rtcp;
};
// Loses one media packet in about a third of the frames, never two of one frame, and no FEC
// packet: every loss is alone in its FEC group.
class OneLossPerFrame {
 public:
  explicit OneLossPerFrame(unsigned seed) : rng_(seed) {}
  bool operator()(const uint8_t* p, size_t n) {
    if (n < 12 || (p[1] & 0x7F) != kVp8Pt || ++seen_ <= 20) return false;
    uint32_t ts = uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
    if (ts != ts_) {
      ts_ = ts;
      index_ = 0;
      victim_ = rng_() % 3 == 0 ? int(rng_() % 3) : -1;
    } else {
      ++index_;
    }
    return index_ == victim_;
  }

 private:
  std::mt19937 rng_;
  unsigned seen_ = 0;
  uint32_t ts_ = 0;
  int index_ = 0, victim_ = -1;
};

Losses randomLosses(double share, RepairLedger* ledger = nullptr, uint8_t rtx_pt = 0) {
  return {Loss(share, 1, ledger, rtx_pt), Loss(share, 2), Loss(share, 3), Loss(share, 4, ledger)};
}

unsigned encoderTook(pjmedia_vid_stream* s) {
  pjmedia_vid_stream_counters c;
  pjmedia_vid_stream_get_counters(s, &c);
  return c.frames_taken;
}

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
  void run(pjmedia_vid_stream_info info, int w, int h, int frames, Losses losses, pjmedia_vid_stream_counters* rx,
           unsigned* ifrm, unsigned* dropped, bool every_frame = true) {
    pjmedia_vid_codec_info ci;
    ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &ci), PJ_SUCCESS);
    pjmedia_vid_codec_param param;
    ASSERT_EQ(mgr_.get_default_param(&ci, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    param.enc_fmt.det.vid.avg_bps = 800000;
    param.dec_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    info.codec_info = ci;
    info.codec_param = param;
    info.tx_pt = info.rx_pt = kVp8Pt;

    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    Side a, b;
    ASSERT_EQ(pjmedia_transport_udp::create(local, &a.tp), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_transport_udp::create(local, &b.tp), PJ_SUCCESS);
    // The timestamps of the frames a sends (first transmissions) and of those b decodes.
    std::mutex seen_mutex;
    std::set<uint32_t> sent, decoded;
    LossyRelay ab_rtp([&, drop = losses.ab_rtp](const uint8_t* p, size_t n) {
      if ((p[1] & 0x7F) == kVp8Pt) {
        std::lock_guard<std::mutex> l(seen_mutex);
        sent.insert(uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]));
      }
      return drop(p, n);
    });
    LossyRelay ab_rtcp(losses.ab_rtcp), ba_rtp(losses.ba_rtp), ba_rtcp(losses.ba_rtcp);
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
        if (pjmedia_vid_stream_get_frame(b.stream, &f) == PJ_SUCCESS && f.size) {
          std::lock_guard<std::mutex> l(seen_mutex);
          decoded.insert(uint32_t(f.timestamp));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      }
    });
    // Frames are held 120 ms behind the newest packet for repairs, so capture goes on after
    // the counted frames until b has decoded every counted frame a sent, but the first, which
    // only announces the picture format (or for at most 10 s).
    const uint32_t last_counted_ts = uint32_t((uint64_t(frames - 1) * 1000 / 30 + 1) * 90);
    auto undecoded = [&] {
      std::lock_guard<std::mutex> l(seen_mutex);
      std::vector<uint32_t> out;
      for (uint32_t ts : sent)
        if (ts != *sent.begin() && ts <= last_counted_ts && !decoded.count(ts)) out.push_back(ts);
      return out;
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < frames + (every_frame ? 300 : 0); ++n) {
      if (n >= frames && undecoded().empty()) break;
      webrtc::I420VideoFrame* pic = videotest::newFrame(w, h, n);
      pjmedia_frame f;
      f.type = PJMEDIA_FRAME_TYPE_VIDEO;
      f.timestamp = uint64_t(n) * 1000 / 30 + 1;
      f.image = pic;
      pjmedia_vid_stream_put_frame(a.stream, &f);
      pic->Release();
      // Capture waits for the encoder, so a loaded machine slows the media clock rather
      // than letting it outrun the repairs.
      for (int wait = 0; wait < 1000 && encoderTook(a.stream) <= unsigned(n); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_until(t0 + std::chrono::microseconds((n + 1) * 33333));
    }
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
      std::vector<uint32_t> missing = undecoded();
      EXPECT_TRUE(missing.empty()) << missing.size() << " not decoded, first at " << missing[0] << "; late "
                                   << rx->late_frames << ", rtx " << rx->rtx_received;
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
  RepairLedger ledger;
  run(info, 640, 360, 150, randomLosses(0.05, &ledger, 125), &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(rx.rtx_received, 0u);
  EXPECT_EQ(ifrm, 0u);
  EXPECT_EQ(rx.keyframe_missing, 0u);
}

}  // namespace

namespace {

TEST_F(VidStreamLoopback, FecRecoversEveryLossAloneInItsGroup) {
  pjmedia_vid_stream_info info;
  info.tx_fec_pt = info.rx_fec_pt = 122;
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  auto none = [](const uint8_t*, size_t) { return false; };
  run(info, 640, 360, 150, {OneLossPerFrame(7), none, none, none}, &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 10u);
  EXPECT_EQ(rx.fec_recovered, dropped);
  EXPECT_EQ(rx.rtx_received, 0u);
  EXPECT_EQ(ifrm, 0u);
}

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
  pjmedia_vid_stream_counters rx;
  unsigned ifrm = 0, dropped = 0;
  run(info, 640, 360, 150, {watch, none, none, none}, &rx, &ifrm, &dropped);
  EXPECT_GT(dropped, 10u);
  EXPECT_EQ(rx.fec_recovered, dropped);
  EXPECT_EQ(ifrm, 0u);
  EXPECT_EQ(fecSsrcs, (std::set<uint32_t>{pjmedia_endpt_get_fec_ssrc(endpts_[0])}));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the NACK queue's own repeat spacing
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
