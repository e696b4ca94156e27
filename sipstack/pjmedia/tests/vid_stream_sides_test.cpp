// The two sides of a video stream as its ports and the call see them: starting, pausing and
// sending with their log lines; pictures decoded as they complete when the media come over a
// TCP relay; the decoding format the codec announces applied to the stream's port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "pjmedia/vid_stream.h"
#include "video/VideoCodecFactory.h"
#include "../../../video/tests/video_test_support.h"
#include "test_support.h"

namespace {

// Keeps what a stream sends; its information says the media run over a TCP relay, or not.
class KeepingTransport : public pjmedia_transport {
 public:
  explicit KeepingTransport(bool tcp_relay) : tcp_relay_(tcp_relay) {}
  pj_status_t get_info(pjmedia_transport_info* info) const override {
    pjmedia_transport::get_info(info);
    pjmedia_ice_transport_info ice;
    ice.has_turn = true;
    ice.conn_type = tcp_relay_ ? 6 : 17;
    pjmedia_transport_specific_info e;
    e.type = PJMEDIA_TRANSPORT_TYPE_ICE;
    e.tp = this;
    e.data = ice;
    info->spec_info.push_back(e);
    return PJ_SUCCESS;
  }
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* pkt, size_t size) override {
    std::lock_guard<std::mutex> l(m_);
    const auto* b = static_cast<const uint8_t*>(pkt);
    sent_.emplace_back(b, b + size);
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
  std::vector<std::vector<uint8_t>> sent() {
    std::lock_guard<std::mutex> l(m_);
    return sent_;
  }

 private:
  bool tcp_relay_;
  std::mutex m_;
  std::vector<std::vector<uint8_t>> sent_;
};

uint32_t rtpTs(const std::vector<uint8_t>& p) { return uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]); }

struct FormatEvents {
  std::mutex m;
  std::vector<pjmedia_event> seen;
  static pj_status_t cb(pjmedia_event* ev, void* user) {
    auto* self = static_cast<FormatEvents*>(user);
    std::lock_guard<std::mutex> l(self->m);
    if (ev->type == PJMEDIA_EVENT_FMT_CHANGED) self->seen.push_back(*ev);
    return PJ_SUCCESS;
  }
};

class VidStreamSides : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = createVideoCodecFactory(&mgr_, settings_);
    ASSERT_NE(factory_, nullptr);
    ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpt_), PJ_SUCCESS);
    endpt_->vid_codec_mgr = &mgr_;
  }
  void TearDown() override {
    pjmedia_endpt_destroy(endpt_);
    destroyVideoCodecFactory(factory_);
  }

  // One direction of a VP8 stream: 320x180 sent at 30 fps, announced to the decoder as 640x360.
  pjmedia_vid_stream_info info(unsigned dir) {
    pjmedia_vid_stream_info i;
    EXPECT_EQ(mgr_.get_codec_info(kVp8Pt, &i.codec_info), PJ_SUCCESS);
    pjmedia_vid_codec_param param;
    EXPECT_EQ(mgr_.get_default_param(&i.codec_info, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = {320, 180};
    param.enc_fmt.det.vid.fps = {30, 1};
    param.dec_fmt.det.vid.size = {640, 360};
    param.dec_fmt.det.vid.fps = {30, 1};
    i.codec_param = param;
    i.dir = dir;
    i.tx_pt = i.rx_pt = kVp8Pt;
    i.system_ext = true;
    return i;
  }

  // The packets of `frames` frames a sending stream makes, in order; `started` is called
  // once the stream runs.
  std::vector<std::vector<uint8_t>> encodedPackets(int frames,
                                                   const std::function<void(pjmedia_vid_stream*)>& started = {}) {
    KeepingTransport tp(false);
    pjmedia_vid_stream_info i = info(PJMEDIA_DIR_ENCODING);
    i.rtx_pt = 125;
    pjmedia_vid_stream* s = nullptr;
    EXPECT_EQ(pjmedia_vid_stream_create(endpt_, &i, &tp, nullptr, &s), PJ_SUCCESS);
    pjmedia_vid_stream_start(s);
    if (started) started(s);
    auto timestamps = [&] {
      std::set<uint32_t> ts;
      for (const auto& p : tp.sent()) ts.insert(rtpTs(p));
      return ts.size();
    };
    for (int n = 0; n < frames; ++n) {
      webrtc::I420VideoFrame* pic = videotest::newFrame(320, 180, n);
      pjmedia_frame f;
      f.type = PJMEDIA_FRAME_TYPE_VIDEO;
      f.timestamp = uint64_t(n) * 1000 / 30 + 1;
      f.image = pic;
      pjmedia_vid_stream_put_frame(s, &f);
      pic->Release();
      // The encoder thread sends the frame's packets before it takes the next frame.
      for (int wait = 0; wait < 2000 && timestamps() <= size_t(n); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pjmedia_vid_stream_destroy(s);
    return tp.sent();
  }

  VideoCodecFactorySettings settings_;
  pjmedia_vid_codec_mgr mgr_;
  VideoCodecFactory* factory_ = nullptr;
  pjmedia_endpt* endpt_ = nullptr;
};

TEST(VidStreamRules, RepeatedFramesAreSkippedForTheScreenCodecAndVp8Only) {
  EXPECT_TRUE(vid_stream_skips_repeated_frames(PJMEDIA_FORMAT_RGBA));
  EXPECT_TRUE(vid_stream_skips_repeated_frames(PJMEDIA_FORMAT_VP8));
  EXPECT_FALSE(vid_stream_skips_repeated_frames(PJMEDIA_FORMAT_H264));
}

// What a sending stream logs: its sides as they start, the rate NACK repairs leave the encoder,
// the first frame sent (once), each frame's way through the queue, and the pacing of a
// keyframe's packets.
TEST_F(VidStreamSides, ASendingStreamLogsItsSidesItsRateAndItsFirstFrame) {
  media_test::LogRecorder log;
  int32_t on = 1;
  pjmedia_endpt_set_setting(endpt_, PJMEDIA_ENDPT_SETTING_NEW_NACK, &on);
  encodedPackets(3, [](pjmedia_vid_stream* s) {
    pjmedia_vid_stream_set_outbound_loss_rate(s, 0.1f);
    pjmedia_vid_stream_set_bitrate(s, 200000);
  });
  EXPECT_EQ(log.count("Enabled new nack logic for rtcp: 1"), 1u);
  EXPECT_EQ(log.count("Encoder stream started"), 1u);
  EXPECT_EQ(log.count("Decoder stream paused"), 1u);
  EXPECT_EQ(log.count("RTX adjusted bitrate: 180000 based on loss rate of 10.0000"), 1u) << log.all();
  EXPECT_EQ(log.count("Sent first frame for codec format: " + std::to_string(int(PJMEDIA_FORMAT_VP8)) +
                      " media index: 1"), 1u);
  EXPECT_EQ(log.count("REFCOUNT: Clock thread pushing frame with ts=1 "), 1u);
  EXPECT_EQ(log.count("REFCOUNT: Encoder thread pulled frame with ts=1 "), 1u);
  EXPECT_EQ(log.count("REFCOUNT: Encoder thread releasing reference to frame with ts=1 "), 1u);
  EXPECT_GE(log.count("REFCOUNT: ref_frame_add_ref: ts=1 new count="), 1u);
  // Whether the stream's or the capturer's release is the last one depends on the threads.
  EXPECT_GE(log.count("REFCOUNT: ref_frame_dec_ref: ts=1, new count=") +
                log.count("REFCOUNT: ref_frame_dec_ref: Deleting frame with ts=1,"),
            1u);
  EXPECT_EQ(log.count("Encoding channel created 320x180 LVP8->vstrm"), 1u);
}

// A receiving stream logs its sides as they are paused and resumed.
TEST_F(VidStreamSides, AReceivingStreamLogsItsSidesPausedAndResumed) {
  media_test::LogRecorder log;
  pjmedia_vid_stream_info i = info(PJMEDIA_DIR_DECODING);
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpt_, &i, nullptr, nullptr, &s), PJ_SUCCESS);
  pjmedia_vid_stream_start(s);
  pjmedia_vid_stream_pause(s, PJMEDIA_DIR_DECODING);
  pjmedia_vid_stream_resume(s, PJMEDIA_DIR_DECODING);
  pjmedia_vid_stream_resume(s, PJMEDIA_DIR_ENCODING);  // no such side: nothing to resume
  pjmedia_vid_stream_destroy(s);
  EXPECT_EQ(log.count("Encoder stream paused"), 1u);
  EXPECT_EQ(log.count("Decoder stream started"), 1u);
  EXPECT_EQ(log.count("Decoder stream paused"), 1u);
  EXPECT_EQ(log.count("Decoder stream resumed"), 1u);
  EXPECT_EQ(log.count("Encoder stream resumed"), 0u);
}

// Over a TCP relay each completed frame is decoded as the next arrives, without a renderer
// asking; the renderer then gets the newest of them once, and a buffer too small for it gets
// nothing and loses it. Over UDP nothing is decoded until the renderer asks.
TEST_F(VidStreamSides, OverATcpRelayFramesAreDecodedAsTheyArrive) {
  media_test::LogRecorder log;
  const auto packets = encodedPackets(8);
  std::vector<uint32_t> frameTs;
  for (const auto& p : packets)
    if (frameTs.empty() || frameTs.back() != rtpTs(p)) frameTs.push_back(rtpTs(p));
  ASSERT_EQ(frameTs.size(), 8u);
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP relay" : "UDP");
    KeepingTransport tp(tcp);
    pjmedia_vid_stream_info i = info(PJMEDIA_DIR_DECODING);
    pjmedia_vid_stream* s = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_create(endpt_, &i, &tp, nullptr, &s), PJ_SUCCESS);
    pjmedia_vid_stream_start(s);
    size_t fed = 0;
    auto feedUntil = [&](uint32_t ts) {  // every packet before the first of ts
      for (; fed < packets.size() && rtpTs(packets[fed]) != ts; ++fed)
        vid_stream_on_rx_rtp(s, packets[fed].data(), long(packets[fed].size()), 0);
    };
    // The arrivals of frames 2 to 5 complete frames 0 to 3 (0 announces its size and is
    // decoded again at once).
    feedUntil(frameTs[6]);
    pjmedia_vid_stream_counters c;
    pjmedia_vid_stream_get_counters(s, &c);
    EXPECT_EQ(c.frames_decoded, tcp ? 4u : 0u);

    std::vector<uint8_t> buf(VID_STREAM_FRAME_BUF);
    auto take = [&](size_t room) {
      pjmedia_frame f;
      f.buf = buf.data();
      f.size = room;
      pj_status_t st = pjmedia_vid_stream_get_frame(s, &f);
      return std::make_tuple(st, uint32_t(f.timestamp), f.size);
    };
    if (tcp) {
      EXPECT_EQ(take(buf.size()), std::make_tuple(PJ_SUCCESS, frameTs[3], size_t(86400)));
      // Frame 6 completes frame 4, which a buffer of 100 bytes cannot take: it is gone, and
      // the renderer's next ask decodes frame 5.
      feedUntil(frameTs[7]);
      EXPECT_EQ(std::get<0>(take(100)), PJ_ETOOSMALL);
      EXPECT_EQ(log.count("Error: not enough buffer for decoded frame (supplied=100, required=86400)"), 1u);
      EXPECT_EQ(take(buf.size()), std::make_tuple(PJ_SUCCESS, frameTs[5], size_t(86400)));
    } else {
      EXPECT_NE(std::get<0>(take(buf.size())), PJ_SUCCESS) << "frame 0 announces its size";
      EXPECT_EQ(take(buf.size()), std::make_tuple(PJ_SUCCESS, frameTs[0], size_t(86400)))
          << "frame 0 is kept for the renderer that now has its size";
    }
    pjmedia_vid_stream_destroy(s);
  }
}

// The decoder's first picture announces its size: the stream's decoding port takes it, at
// 1.5 times the frame rate (as the port had from the start), and the announcement reaches the
// stream's subscribers with that format.
TEST_F(VidStreamSides, TheDecodersNewFormatBecomesThePortsAtOneAndAHalfTheRate) {
  media_test::LogRecorder log;
  const auto packets = encodedPackets(3);
  pjmedia_vid_stream_info i = info(PJMEDIA_DIR_DECODING);
  pjmedia_vid_stream* s = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_create(endpt_, &i, nullptr, nullptr, &s), PJ_SUCCESS);
  EXPECT_EQ(log.count("Decoding channel created 640x360 I420<-vstrm"), 1u) << log.all();
  pjmedia_port* port = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_get_port(s, PJMEDIA_DIR_DECODING, &port), PJ_SUCCESS);
  EXPECT_EQ(port->format.det.vid.fps.num, 45);
  EXPECT_EQ(port->format.det.vid.fps.denum, 1);
  FormatEvents events;
  pjmedia_event_subscribe(nullptr, FormatEvents::cb, &events, s);
  pjmedia_vid_stream_start(s);
  for (const auto& p : packets) vid_stream_on_rx_rtp(s, p.data(), long(p.size()), 0);
  std::vector<uint8_t> buf(VID_STREAM_FRAME_BUF);
  for (int n = 0; n < 3; ++n) {
    pjmedia_frame f;
    f.buf = buf.data();
    f.size = buf.size();
    pjmedia_vid_stream_get_frame(s, &f);
  }
  pjmedia_event_unsubscribe(nullptr, FormatEvents::cb, &events, s);
  ASSERT_EQ(pjmedia_vid_stream_get_port(s, PJMEDIA_DIR_DECODING, &port), PJ_SUCCESS);
  EXPECT_EQ(port->format.det.vid.size.w, 320u);
  EXPECT_EQ(port->format.det.vid.size.h, 180u);
  EXPECT_EQ(port->format.det.vid.fps.num, 45);
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].new_fmt.det.vid.size.w, 320u);
  EXPECT_EQ(events.seen[0].new_fmt.det.vid.fps.num, 45);
  EXPECT_EQ(log.count(" Decoding format changed: 320x180 I420<- 45/1(~45)fps"), 1u) << log.all();
  pjmedia_vid_stream_destroy(s);
}

}  // namespace
