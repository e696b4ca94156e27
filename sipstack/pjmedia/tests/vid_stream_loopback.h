// Two of our video streams carrying VP8 to each other through lossy UDP relays on loopback:
// the relays, their drop rules and the fixture that runs a number of frames through them.
#pragma once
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

// Asks a stream for decoded frames as a renderer would and keeps their RTP timestamps.
class DecodedFrames {
 public:
  DecodedFrames(pjmedia_vid_stream* s, std::mutex& m, std::set<uint32_t>& into)
      : thread_([this, s, &m, &into] {
          std::vector<uint8_t> out(VID_STREAM_FRAME_BUF);
          while (!stop_) {
            pjmedia_frame f;
            f.buf = out.data();
            f.size = out.size();
            if (pjmedia_vid_stream_get_frame(s, &f) == PJ_SUCCESS && f.size) {
              std::lock_guard<std::mutex> l(m);
              into.insert(uint32_t(f.timestamp));
            } else {
              std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
          }
        }) {}
  ~DecodedFrames() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
    factory_ = createVideoCodecFactory(&mgr_, settings_);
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
    ASSERT_EQ(mgr_.get_codec_info(pt_, &ci), PJ_SUCCESS);
    pjmedia_vid_codec_param param;
    ASSERT_EQ(mgr_.get_default_param(&ci, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    param.enc_fmt.det.vid.avg_bps = 800000;
    param.dec_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    info.codec_info = ci;
    info.codec_param = param;
    info.tx_pt = info.rx_pt = pt_;

    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    Side a, b;
    ASSERT_EQ(pjmedia_transport_udp::create(local, &a.tp), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_transport_udp::create(local, &b.tp), PJ_SUCCESS);
    // The timestamps of the frames a sends (first transmissions) and of those b decodes.
    std::mutex seen_mutex;
    std::set<uint32_t> sent, decoded;
    LossyRelay ab_rtp([&, drop = losses.ab_rtp](const uint8_t* p, size_t n) {
      if ((p[1] & 0x7F) == pt_) {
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
    if (onStart_) onStart_(a.stream, b.stream);

    DecodedFrames render(b.stream, seen_mutex, decoded);
    // Frames are held 120 ms behind the newest packet for repairs, so capture goes on after
    // the counted frames until b has decoded every counted frame a sent, the first (which
    // announces the picture format) included (or for at most 10 s).
    const uint32_t last_counted_ts = uint32_t((uint64_t(frames - 1) * 1000 / 30 + 1) * 90);
    auto undecoded = [&] {
      std::lock_guard<std::mutex> l(seen_mutex);
      std::vector<uint32_t> out;
      for (uint32_t ts : sent)
        if (ts <= last_counted_ts && !decoded.count(ts)) out.push_back(ts);
      return out;
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < frames + (every_frame ? 300 : 0); ++n) {
      if (n >= frames && undecoded().empty()) break;
      if (onFrame_) onFrame_(n, a.stream);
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
    render.stop();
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

  // 640x360 at 30 fps through relays dropping 5 % each way: NACK and RTX repair every frame.
  void nackAndRtxRepairEveryFrame(int frames, unsigned min_dropped) {
    pjmedia_vid_stream_info info;
    info.rtx_pt = 125;
    info.jb_min_delay = true;
    pjmedia_vid_stream_counters rx;
    unsigned ifrm = 0, dropped = 0;
    RepairLedger ledger;
    run(info, 640, 360, frames, randomLosses(0.05, &ledger, 125), &rx, &ifrm, &dropped);
    EXPECT_GT(dropped, min_dropped);
    EXPECT_GT(rx.rtx_received, 0u);
    EXPECT_EQ(ifrm, 0u);
    EXPECT_EQ(rx.keyframe_missing, 0u);
  }

  // FEC alone, with at most one media packet of a frame lost: every loss is recovered.
  void fecRecoversEveryLossAloneInItsGroup(int frames, unsigned seed, unsigned min_dropped) {
    pjmedia_vid_stream_info info;
    info.tx_fec_pt = info.rx_fec_pt = 122;
    pjmedia_vid_stream_counters rx;
    unsigned ifrm = 0, dropped = 0;
    auto none = [](const uint8_t*, size_t) { return false; };
    run(info, 640, 360, frames, {OneLossPerFrame(seed), none, none, none}, &rx, &ifrm, &dropped);
    EXPECT_GT(dropped, min_dropped);
    EXPECT_EQ(rx.fec_recovered, dropped);
    EXPECT_EQ(rx.rtx_received, 0u);
    EXPECT_EQ(ifrm, 0u);
  }

  // The factory's settings and the payload type the streams carry; set before SetUp.
  VideoCodecFactorySettings settings_;
  unsigned pt_ = kVp8Pt;
  // Called with the two streams once they run.
  std::function<void(pjmedia_vid_stream* a, pjmedia_vid_stream* b)> onStart_;
  // Called before a is given frame n.
  std::function<void(int n, pjmedia_vid_stream* a)> onFrame_;
  pjmedia_vid_codec_mgr mgr_;
  VideoCodecFactory* factory_ = nullptr;
  pjmedia_endpt* endpts_[2] = {};  // one per side: each has its own RTX and FEC SSRCs
};

}  // namespace
