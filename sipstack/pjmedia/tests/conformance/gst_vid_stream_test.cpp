// Our video stream against GStreamer's RTP stack (rtpbin with rtprtxsend/rtprtxreceive,
// rtpvp8pay/rtpvp8depay and libvpx) through relays on loopback that drop 5 % of the media:
// each side's NACKs must be answered by the other side's RTX, and every frame decoded. Then
// with nft dropping GStreamer's media on the way and tshark reading the loopback capture.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "../test_support.h"
#include "nat_peers.h"
#include "../vid_stream_loopback.h"
#include "gst_own_plugins.h"

namespace {

constexpr uint8_t kRtxPt = 125;

GstStructure* rtxMap() {
  return gst_structure_new("application/x-rtp-pt-map", std::to_string(kVp8Pt).c_str(), G_TYPE_UINT, guint(kRtxPt),
                           nullptr);
}

// The auxiliary bins rtpbin asks for: RTX added on the way out, taken apart on the way in.
GstElement* auxBin(const char* factory) {
  GstElement* bin = gst_bin_new(nullptr);
  GstElement* rtx = gst_element_factory_make(factory, nullptr);
  GstStructure* map = rtxMap();
  g_object_set(rtx, "payload-type-map", map, nullptr);
  gst_structure_free(map);
  if (std::string(factory) == "rtprtxsend") g_object_set(rtx, "max-size-time", guint(2000), nullptr);
  gst_bin_add(GST_BIN(bin), rtx);
  for (const char* dir : {"sink", "src"}) {
    GstPad* pad = gst_element_get_static_pad(rtx, dir);
    std::string name = std::string(dir) + "_0";
    gst_element_add_pad(bin, gst_ghost_pad_new(name.c_str(), pad));
    gst_object_unref(pad);
  }
  return bin;
}
GstElement* auxSender(GstElement*, guint, gpointer) { return auxBin("rtprtxsend"); }
GstElement* auxReceiver(GstElement*, guint, gpointer) { return auxBin("rtprtxreceive"); }

GstCaps* ptMap(GstElement*, guint, guint pt, gpointer) {
  if (pt != kVp8Pt) return nullptr;
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "clock-rate", G_TYPE_INT, 90000,
                             "encoding-name", G_TYPE_STRING, "VP8", "payload", G_TYPE_INT, int(kVp8Pt), nullptr);
}

void linkNewRtpPad(GstElement*, GstPad* pad, gpointer depay) {
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_")) return;
  GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(depay), "sink");
  if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

uint16_t udpPort(GstElement* udpsrc) {
  int port = 0;
  g_object_get(udpsrc, "port", &port, nullptr);
  return uint16_t(port);
}

pj_sockaddr loopback(uint16_t port) {
  pj_sockaddr a;
  pj_sockaddr_init(AF_INET, &a, "127.0.0.1", port);
  return a;
}

int portOf(pj_sockaddr a) { return int(pj_sockaddr_get_port(&a)); }

uint32_t rtpTs(const uint8_t* p) { return uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]); }

// Whether a VP8 RTP packet starts a key frame: the payload descriptor's start of partition 0,
// then the frame header's inverse key-frame bit.
bool startsKeyFrame(const uint8_t* p, size_t n) {
  size_t off = 12 + 4 * size_t(p[0] & 0x0F);
  if ((p[0] & 0x10) && off + 4 <= n) off += 4 + 4 * size_t(p[off + 2] << 8 | p[off + 3]);
  if (off >= n || (p[off] & 0x1F) != 0x10) return false;
  if (p[off] & 0x80) {
    if (off + 1 >= n) return false;
    uint8_t x = p[off + 1];
    off += 2;
    if ((x & 0x80) && off < n) off += (p[off] & 0x80) ? 2 : 1;
    if (x & 0x40) ++off;
    if (x & 0x30) ++off;
  } else {
    ++off;
  }
  return off < n && (p[off] & 0x01) == 0;
}

// A GStreamer pipeline around an rtpbin "r" with RTX on both ways and AVPF feedback.
class GstPeer {
 public:
  explicit GstPeer(const std::string& description) {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (!pipeline_) {
      ADD_FAILURE() << (err ? err->message : "no pipeline");
      return;
    }
    rtpbin_ = get("r");
    g_signal_connect(rtpbin_, "request-aux-sender", G_CALLBACK(auxSender), nullptr);
    g_signal_connect(rtpbin_, "request-aux-receiver", G_CALLBACK(auxReceiver), nullptr);
    g_signal_connect(rtpbin_, "request-pt-map", G_CALLBACK(ptMap), nullptr);
  }
  ~GstPeer() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GstElement* e : owned_) gst_object_unref(e);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return pipeline_ != nullptr; }
  GstElement* get(const char* name) {
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    owned_.push_back(e);
    return e;
  }
  void link(const char* from, const char* from_pad, const char* to, const char* to_pad) {
    ASSERT_TRUE(gst_element_link_pads(get(from), from_pad, get(to), to_pad)) << from << "." << from_pad;
  }
  // udpsrc elements bind their ports when the pipeline leaves NULL.
  void ready() { gst_element_set_state(pipeline_, GST_STATE_READY); }
  void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
  GstElement* rtpbin() const { return rtpbin_; }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* rtpbin_ = nullptr;
  std::vector<GstElement*> owned_;
};

class GstVidStream : public VidStreamLoopback {
 protected:
  void SetUp() override {
    static GstOwnPlugins plugins("kst-gstvid", {"libgstcoreelements.so", "libgstapp.so", "libgstrtp.so",
                                                "libgstrtpmanager.so", "libgstudp.so", "libgstvpx.so",
                                                "libgstvideotestsrc.so"});
    gst_init(nullptr, nullptr);
    for (const char* f : {"rtpbin", "rtprtxsend", "rtprtxreceive", "rtpvp8pay", "rtpvp8depay", "vp8enc", "vp8dec"})
      if (!gst_element_factory_find(f)) GTEST_SKIP() << "GStreamer element " << f << " is not installed";
    VidStreamLoopback::SetUp();
  }

  static std::unique_ptr<pjmedia_transport_udp> udpTransport() {
    std::unique_ptr<pjmedia_transport_udp> tp;
    pjmedia_transport_udp::create(loopback(0), &tp);
    return tp;
  }

  pjmedia_vid_stream* createStream(pjmedia_transport* tp, unsigned dir) {
    pjmedia_vid_codec_info ci;
    EXPECT_EQ(mgr_.get_codec_info(kVp8Pt, &ci), PJ_SUCCESS);
    pjmedia_vid_codec_param param;
    EXPECT_EQ(mgr_.get_default_param(&ci, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = {640, 360};
    param.enc_fmt.det.vid.avg_bps = 800000;
    param.dec_fmt.det.vid.size = {640, 360};
    pjmedia_vid_stream_info info;
    info.codec_info = ci;
    info.codec_param = param;
    info.tx_pt = info.rx_pt = kVp8Pt;
    info.rtx_pt = kRtxPt;
    info.jb_min_delay = true;
    info.dir = dir;
    info.ssrc = 0x1111;
    pjmedia_vid_stream* s = nullptr;
    EXPECT_EQ(pjmedia_vid_stream_create(endpts_[0], &info, tp, nullptr, &s), PJ_SUCCESS);
    return s;
  }
};

// What passes the relays: RTX packets, NACKed numbers and the frames sent (RTP timestamps).
struct Traffic {
  std::atomic<unsigned> rtx{0}, nacked{0};
  // Nothing after the last frame shows a gap at its end, so no receiver could ask for it.
  std::atomic<bool> spareTail{false};
  std::mutex m;  // guards sent, keyframes and damaged
  std::set<uint32_t> sent;
  std::set<uint32_t> keyframes;  // frames that start a key frame
  std::set<uint32_t> damaged;    // frames the relay dropped a first transmission of

  DropRule media(Loss drop) {
    return [this, drop](const uint8_t* p, size_t n) mutable {
      if (n < 12) return false;
      if ((p[1] & 0x7F) == kRtxPt) ++rtx;
      bool lost = drop(p, n) && !spareTail;
      if ((p[1] & 0x7F) == kVp8Pt) {
        std::lock_guard<std::mutex> l(m);
        sent.insert(rtpTs(p));
        if (startsKeyFrame(p, n)) keyframes.insert(rtpTs(p));
        if (lost) damaged.insert(rtpTs(p));
      }
      return lost;
    };
  }
  DropRule feedback(Loss drop) {
    return [this, drop](const uint8_t* p, size_t n) mutable {
      nacked += unsigned(nackedSeqs(p, n).size());
      return drop(p, n);
    };
  }
};

// GStreamer receives our stream: its jitter buffer's NACKs reach us, our RTX answers them,
// and its decoder gets every frame we sent. Its latency is the deadline of a repair: 1 s let
// a loaded machine's late repair miss it (239 of 240 frames), so it has 3 s.
TEST_F(GstVidStream, OurRtxAnswersGStreamerNacks) {
  GstPeer peer(
      "rtpbin name=r rtp-profile=avpf do-retransmission=true latency=3000 "
      "udpsrc name=rtpin address=127.0.0.1 port=0 "
      "caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=102\" "
      "udpsrc name=rtcpin address=127.0.0.1 port=0 caps=application/x-rtcp "
      "udpsink name=rtcpout host=127.0.0.1 port=9 sync=false async=false "
      "rtpvp8depay name=depay ! vp8dec ! appsink name=sink sync=false");
  ASSERT_TRUE(peer.ok());
  peer.link("rtpin", "src", "r", "recv_rtp_sink_0");
  peer.link("rtcpin", "src", "r", "recv_rtcp_sink_0");
  peer.link("r", "send_rtcp_src_0", "rtcpout", "sink");
  g_signal_connect(peer.rtpbin(), "pad-added", G_CALLBACK(linkNewRtpPad), peer.get("depay"));
  peer.ready();

  std::unique_ptr<pjmedia_transport_udp> tp = udpTransport();
  ASSERT_TRUE(tp);
  RepairLedger ledger;
  Traffic traffic;
  LossyRelay rtp(traffic.media(Loss(0.05, 11, &ledger, kRtxPt)));
  LossyRelay feedback(traffic.feedback(Loss(0.05, 12, &ledger)));  // GStreamer's, NACKs among it
  rtp.start(loopback(udpPort(peer.get("rtpin"))));
  feedback.start(tp->rtcp_addr());
  tp->set_remote(rtp.addr(), loopback(udpPort(peer.get("rtcpin"))));
  g_object_set(peer.get("rtcpout"), "port", portOf(feedback.addr()), nullptr);
  peer.play();

  pjmedia_vid_stream* s = createStream(tp.get(), PJMEDIA_DIR_ENCODING_DECODING);
  ASSERT_NE(s, nullptr);
  pjmedia_vid_stream_start(s);
  const int kFrames = 240;
  auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < kFrames; ++n) {
    webrtc::I420VideoFrame* pic = videotest::newFrame(640, 360, n);
    pjmedia_frame f;
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    // The media clock is the wall clock, as GStreamer's jitter buffer expects of a live
    // source, even when a loaded machine encodes late.
    f.timestamp = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                               .count()) + 1;
    f.image = pic;
    if (n == kFrames - 1) traffic.spareTail = true;
    pjmedia_vid_stream_put_frame(s, &f);
    pic->Release();
    for (int wait = 0; wait < 1000 && encoderTook(s) <= unsigned(n); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_until(t0 + std::chrono::microseconds((n + 1) * 33333));
  }
  // Repairs of the last frames and the jitter buffer's latency.
  unsigned decoded = 0;
  GstAppSink* sink = GST_APP_SINK(peer.get("sink"));
  auto pull = [&](GstClockTime wait) {
    while (GstSample* smp = gst_app_sink_try_pull_sample(sink, wait)) {
      ++decoded;
      gst_sample_unref(smp);
    }
  };
  // A loaded machine can hold the last repairs and GStreamer's latency back for a while.
  for (int i = 0; i < 200; ++i) {
    pull(50 * GST_MSECOND);
    std::lock_guard<std::mutex> l(traffic.m);
    if (decoded >= traffic.sent.size()) break;
  }
  pjmedia_vid_stream_destroy(s);
  pull(0);
  EXPECT_GT(rtp.dropped(), 5u);
  EXPECT_GT(traffic.nacked.load(), 0u);
  EXPECT_GT(traffic.rtx.load(), 0u);
  std::lock_guard<std::mutex> l(traffic.m);
  EXPECT_GE(traffic.sent.size(), size_t(kFrames) * 9 / 10);
  EXPECT_EQ(decoded, traffic.sent.size()) << "of " << traffic.sent.size() << " frames; " << rtp.dropped()
                                         << " packets dropped, " << traffic.nacked.load() << " NACKed, "
                                         << traffic.rtx.load() << " RTX";
}

// Asks the sender for a key frame (a PLI) whenever the stream's decoder misses one, as a
// receiver must: a repair later than the jitter buffer's hold leaves a frame with a gap, and
// every frame after it lacks its reference until a key frame comes. Also keeps the frames that
// announced a picture format: the decoder gives no picture for those, the renderer must first
// take the new size. That is the first key frame the stream decodes, which is not the first
// frame sent when the opening burst was lost (nothing before it to NACK) and a PLI brought it.
struct KeyFrameRequests {
  explicit KeyFrameRequests(pjmedia_vid_stream* s) : stream(s) {}
  pjmedia_vid_stream* stream;
  std::mutex m;  // guards reported and announced
  std::set<uint32_t> reported;  // the frames the decoder said lacked their reference
  std::set<uint32_t> announced;  // the frames that changed the decoded picture format
  static pj_status_t cb(pjmedia_event* ev, void* user) {
    auto* self = static_cast<KeyFrameRequests*>(user);
    if (ev->type == PJMEDIA_EVENT_FMT_CHANGED) {
      std::lock_guard<std::mutex> l(self->m);
      self->announced.insert(uint32_t(ev->timestamp));
    } else if (ev->type == PJMEDIA_EVENT_KEYFRAME_MISSING) {
      {
        std::lock_guard<std::mutex> l(self->m);
        self->reported.insert(uint32_t(ev->values[0]));
      }
      pjmedia_vid_stream_send_pli(self->stream);
    }
    return PJ_SUCCESS;
  }
};

// GStreamer sends: our NACKs reach its rtpbin, its RTX repairs them, and our stream decodes
// the frames it repaired. A repair can come later than our hold on a loaded machine; the
// frames from there to the key frame our PLI brings are the only ones allowed to go undecoded.
TEST_F(GstVidStream, GStreamerRtxAnswersOurNacks) {
  GstPeer peer(
      "rtpbin name=r rtp-profile=avpf "
      "videotestsrc is-live=true pattern=smpte ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! "
      "vp8enc deadline=1 target-bitrate=800000 keyframe-max-dist=100000 ! "
      "rtpvp8pay name=pay pt=102 mtu=1200 timestamp-offset=90000 "
      "udpsink name=rtpout host=127.0.0.1 port=9 sync=false async=false "
      "udpsink name=rtcpout host=127.0.0.1 port=9 sync=false async=false "
      "udpsrc name=rtcpin address=127.0.0.1 port=0 caps=application/x-rtcp");
  ASSERT_TRUE(peer.ok());
  peer.link("pay", "src", "r", "send_rtp_sink_0");
  peer.link("r", "send_rtp_src_0", "rtpout", "sink");
  peer.link("r", "send_rtcp_src_0", "rtcpout", "sink");
  peer.link("rtcpin", "src", "r", "recv_rtcp_sink_0");
  peer.ready();

  media_test::LogRecorder log;
  pj_log_set_level(5);  // the stream's status lines; the packet-by-packet ones are not needed
  std::unique_ptr<pjmedia_transport_udp> tp = udpTransport();
  ASSERT_TRUE(tp);
  RepairLedger ledger;
  Traffic traffic;
  std::mutex& m = traffic.m;
  std::set<uint32_t>& sent = traffic.sent;
  std::set<uint32_t> decoded;
  LossyRelay rtp(traffic.media(Loss(0.05, 21, &ledger, kRtxPt)));
  LossyRelay rtcp(traffic.feedback(Loss(0.05, 22, &ledger)));  // ours, NACKs among it
  rtp.start(tp->rtp_addr());
  rtcp.start(loopback(udpPort(peer.get("rtcpin"))));
  tp->set_remote(loopback(9), rtcp.addr());  // nothing goes back on RTP: we only receive
  g_object_set(peer.get("rtpout"), "port", portOf(rtp.addr()), nullptr);
  g_object_set(peer.get("rtcpout"), "port", portOf(tp->rtcp_addr()), nullptr);

  pjmedia_vid_stream* s = createStream(tp.get(), PJMEDIA_DIR_DECODING);
  ASSERT_NE(s, nullptr);
  KeyFrameRequests requests(s);
  pjmedia_event_subscribe(nullptr, KeyFrameRequests::cb, &requests, s);
  pjmedia_vid_stream_start(s);
  DecodedFrames render(s, m, decoded);
  peer.play();
  // Until what the checks below need has happened: enough frames, losses, and repairs asked,
  // sent and taken in (a live source at 30 fps: about five seconds on an idle machine).
  auto repaired = [&] {
    pjmedia_vid_stream_counters now;
    pjmedia_vid_stream_get_counters(s, &now);
    std::lock_guard<std::mutex> l(m);
    return sent.size() > 150u && rtp.dropped() > 5u && traffic.nacked.load() > 0u && traffic.rtx.load() > 0u &&
           now.rtx_received > 0u;
  };
  for (int i = 0; i < 3000 && !repaired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Frames sent in the last 300 ms may still wait for repairs or for the 120 ms hold.
  uint32_t cutoff = 0;
  {
    std::lock_guard<std::mutex> l(m);
    ASSERT_FALSE(sent.empty());
    cutoff = *sent.rbegin() - 300 * 90;
  }
  // Frames not decoded that are not part of a loss the decoder reported and a key frame ended:
  // undecoded up to a frame it reported (the frame with the gap may be dropped before it), and
  // a key frame sent after them.
  auto undecoded = [&] {
    std::lock_guard<std::mutex> r(requests.m);
    std::lock_guard<std::mutex> l(m);
    std::vector<uint32_t> out;
    for (uint32_t ts : sent) {
      if (ts > cutoff || decoded.count(ts) || requests.announced.count(ts)) continue;
      auto report = requests.reported.lower_bound(ts);
      auto next = decoded.upper_bound(ts);
      bool reportedLoss = report != requests.reported.end() && (next == decoded.end() || *next > *report);
      if (!reportedLoss || traffic.keyframes.upper_bound(ts) == traffic.keyframes.end()) out.push_back(ts);
    }
    return out;
  };
  for (int i = 0; i < 250 && !undecoded().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  render.stop();
  pjmedia_event_unsubscribe(nullptr, KeyFrameRequests::cb, &requests, s);
  pjmedia_vid_stream_counters c;
  pjmedia_vid_stream_get_counters(s, &c);
  pjmedia_vid_stream_destroy(s);
  EXPECT_GT(rtp.dropped(), 5u);
  EXPECT_GT(traffic.nacked.load(), 0u);
  EXPECT_GT(traffic.rtx.load(), 0u);
  EXPECT_GT(c.rtx_received, 0u);
  // Repairs, however late, never restart the session nor empty the jitter buffer.
  EXPECT_EQ(log.count("restart=1"), 0u);
  EXPECT_EQ(log.count("Jitter buffer reset"), 0u);
  std::vector<uint32_t> missing = undecoded();
  std::lock_guard<std::mutex> l(m);
  size_t repairedDecoded = 0, lost = 0, requested = 0, announced = 0;
  for (uint32_t ts : traffic.damaged) repairedDecoded += decoded.count(ts);
  for (uint32_t ts : sent) lost += ts <= cutoff && !decoded.count(ts);
  {
    std::lock_guard<std::mutex> r(requests.m);
    requested = requests.reported.size();
    announced = requests.announced.size();
  }
  // The picture keeps its size all call long: one frame announces it, no more go unseen that way.
  EXPECT_EQ(announced, 1u);
  EXPECT_GT(sent.size(), 150u);
  // Frames that lost a packet and decoded had it back by RTX: there is no FEC here.
  EXPECT_GT(repairedDecoded, 0u) << traffic.damaged.size() << " frames lost a packet";
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << sent.size() << " frames not decoded and no key frame "
                               << "after them; " << lost << " lost in all, " << requested << " reported without their reference"
                               << ", " << traffic.keyframes.size() << " key frames sent; late " << c.late_frames << ", rtx "
                               << c.rtx_received;
}

// Sequence numbers a generic NACK asks for: each PID with the numbers its bitmask adds.
std::set<uint16_t> nackedNumbers(const std::string& pids, const std::string& blps) {
  std::set<uint16_t> out;
  std::stringstream p(pids), b(blps);
  std::string pid, blp;
  while (std::getline(p, pid, ',') && std::getline(b, blp, ',')) {
    const auto first = uint16_t(std::stoul(pid));
    const auto mask = unsigned(std::stoul(blp, nullptr, 16));
    out.insert(first);
    for (unsigned k = 0; k < 16; ++k)
      if (mask & (1u << k)) out.insert(uint16_t(first + k + 1));
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) out.push_back(field);
  return out;
}

// GStreamer sends VP8 with RTX (payload 125) to our stream while nft drops 5 % of its media
// packets before they reach the loopback: the capture lacks exactly the dropped numbers, our
// NACKs name them, GStreamer's RTX packets carry them back, and our stream decodes the frames
// without once restarting its session or emptying its jitter buffer.
TEST_F(GstVidStream, NftDroppedMediaIsNackedAndRepairedWithoutRestart) {
  KST_SKIP_WITHOUT_NETNS();
  // nft lives in the administrator's folders, which a test's PATH may lack.
  const std::string path = "PATH=/usr/sbin:/sbin:$PATH ";
  if (natpeers::run(path + "sh -c 'for t in nft dumpcap tshark; do command -v $t; done' | wc -l") != "3\n")
    GTEST_SKIP() << "nft, dumpcap or tshark missing";
  GstPeer peer(
      "rtpbin name=r rtp-profile=avpf "
      "videotestsrc is-live=true pattern=smpte ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! "
      "vp8enc deadline=1 target-bitrate=800000 keyframe-max-dist=100000 ! "
      "rtpvp8pay name=pay pt=102 mtu=1200 timestamp-offset=90000 seqnum-offset=1000 "
      "udpsink name=rtpout host=127.0.0.1 port=9 sync=false async=false "
      "udpsink name=rtcpout host=127.0.0.1 port=9 sync=false async=false "
      "udpsrc name=rtcpin address=127.0.0.1 port=0 caps=application/x-rtcp");
  ASSERT_TRUE(peer.ok());
  peer.link("pay", "src", "r", "send_rtp_sink_0");
  peer.link("r", "send_rtp_src_0", "rtpout", "sink");
  peer.link("r", "send_rtcp_src_0", "rtcpout", "sink");
  peer.link("rtcpin", "src", "r", "recv_rtcp_sink_0");
  peer.ready();

  media_test::LogRecorder log;
  pj_log_set_level(5);
  std::unique_ptr<pjmedia_transport_udp> tp = udpTransport();
  ASSERT_TRUE(tp);
  const int rtpPort = portOf(tp->rtp_addr());
  const int rtcpInPort = udpPort(peer.get("rtcpin"));
  // Only media (payload 102) to our RTP port; retransmissions pass.
  const std::string nft = path +
      "sh -c \"nft add table inet kst && nft add chain inet kst output '{ type filter hook output priority 0; }' && "
      "nft add rule inet kst output udp dport " + std::to_string(rtpPort) +
      " @th,73,7 102 numgen random mod 20 == 0 counter drop\"";
  int status = -1;
  const std::string nftOut = natpeers::run(nft + " 2>&1", &status);
  ASSERT_EQ(status, 0) << nftOut;
  const std::filesystem::path dir = natpeers::scratch("gst-nft");
  const std::filesystem::path pcap = dir / "lo.pcap";
  natpeers::Child capture({"dumpcap", "-i", "lo", "-f", "udp", "-w", pcap.string()}, dir / "dumpcap.log");
  for (int i = 0; i < 500 && capture.output().find("Capturing on") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(capture.output().find("Capturing on"), std::string::npos) << capture.output();

  tp->set_remote(loopback(9), loopback(uint16_t(rtcpInPort)));
  g_object_set(peer.get("rtpout"), "port", rtpPort, nullptr);
  g_object_set(peer.get("rtcpout"), "port", portOf(tp->rtcp_addr()), nullptr);
  pjmedia_vid_stream* s = createStream(tp.get(), PJMEDIA_DIR_DECODING);
  ASSERT_NE(s, nullptr);
  KeyFrameRequests requests(s);
  pjmedia_event_subscribe(nullptr, KeyFrameRequests::cb, &requests, s);
  pjmedia_vid_stream_start(s);
  std::mutex m;
  std::set<uint32_t> decoded;
  DecodedFrames render(s, m, decoded);
  peer.play();
  auto enough = [&] {
    pjmedia_vid_stream_counters now;
    pjmedia_vid_stream_get_counters(s, &now);
    std::lock_guard<std::mutex> l(m);
    return decoded.size() > 200u && now.rtx_received > 8u;
  };
  for (int i = 0; i < 3000 && !enough(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  render.stop();
  pjmedia_event_unsubscribe(nullptr, KeyFrameRequests::cb, &requests, s);
  pjmedia_vid_stream_counters c;
  pjmedia_vid_stream_get_counters(s, &c);
  pjmedia_vid_stream_destroy(s);
  capture.stop();
  const std::string counters = natpeers::run(path + "nft list chain inet kst output");

  // What crossed the loopback: media and RTX to our RTP port, our feedback to GStreamer.
  const std::string fields = natpeers::run(
      "tshark -r " + pcap.string() + " -d udp.port==" + std::to_string(rtpPort) + ",rtp -d udp.port==" +
      std::to_string(rtcpInPort) + ",rtcp -T fields -E separator=/t -E occurrence=a -e udp.dstport -e rtp.p_type "
      "-e rtp.seq -e rtp.timestamp -e rtp.payload -e rtcp.rtpfb.fmt -e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp "
      "2>/dev/null");
  std::set<uint16_t> media, repaired, nacked;
  std::set<uint32_t> frames;
  std::stringstream lines(fields);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f = splitTabs(line);
    f.resize(8);  // trailing empty fields
    if (f[0] == std::to_string(rtpPort) && f[1] == "102") {
      media.insert(uint16_t(std::stoul(f[2])));
      frames.insert(uint32_t(std::stoul(f[3])));
    } else if (f[0] == std::to_string(rtpPort) && f[1] == std::to_string(kRtxPt) && f[4].size() >= 4) {
      repaired.insert(uint16_t(std::stoul(f[4].substr(0, 4), nullptr, 16)));
    } else if (f[0] == std::to_string(rtcpInPort) && f[5].find('1') != std::string::npos) {
      const std::set<uint16_t> n = nackedNumbers(f[6], f[7]);
      nacked.insert(n.begin(), n.end());
    }
  }
  ASSERT_FALSE(media.empty()) << capture.output();
  // Numbers missing from the capture are the ones nft dropped; the last ones may still wait.
  std::vector<uint16_t> dropped, notNacked, notRepaired;
  const uint16_t last = *media.rbegin();
  for (uint16_t n = *media.begin(); n != uint16_t(last - 100); ++n) {
    if (media.count(n)) continue;
    dropped.push_back(n);
    if (!nacked.count(n)) notNacked.push_back(n);
    if (!repaired.count(n)) notRepaired.push_back(n);
  }
  std::vector<uint16_t> unasked;
  for (uint16_t n : repaired)
    if (!nacked.count(n)) unasked.push_back(n);
  EXPECT_GT(dropped.size(), 5u) << counters;
  EXPECT_TRUE(notNacked.empty()) << notNacked.size() << " of " << dropped.size() << " dropped numbers never NACKed";
  EXPECT_TRUE(notRepaired.empty()) << notRepaired.size() << " of " << dropped.size() << " dropped numbers never resent";
  EXPECT_TRUE(unasked.empty()) << unasked.size() << " retransmissions nobody asked for";
  EXPECT_GT(c.rtx_received, 0u);
  EXPECT_EQ(log.count("restart=1"), 0u);
  EXPECT_EQ(log.count("Jitter buffer reset"), 0u);
  // Every frame up to the last 300 ms decoded, but for frames the decoder reported without
  // their reference (a repair later than the hold on a loaded machine) until a key frame and
  // the frame that announced the picture format. The capture runs on after the renderer
  // stopped: frames after the last one it saw were in flight.
  std::vector<uint32_t> missing;
  {
    std::lock_guard<std::mutex> r(requests.m);
    std::lock_guard<std::mutex> l(m);
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(requests.announced.size(), 1u);
    const uint32_t cutoff = std::min(*frames.rbegin() - 300 * 90, *decoded.rbegin());
    for (uint32_t ts : frames) {
      if (ts > cutoff || decoded.count(ts) || requests.announced.count(ts)) continue;
      auto report = requests.reported.lower_bound(ts);
      auto next = decoded.upper_bound(ts);
      if (report == requests.reported.end() || (next != decoded.end() && *next <= *report)) missing.push_back(ts);
    }
  }
  std::string missingTs;
  for (uint32_t ts : missing) missingTs += " " + std::to_string(ts);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << frames.size() << " frames not decoded (ts" << missingTs
                               << "); late " << c.late_frames << ", rtx " << c.rtx_received;
}

}  // namespace
