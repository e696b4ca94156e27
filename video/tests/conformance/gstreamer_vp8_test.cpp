// Outside VP8 decoders read our stream, and our decoder reads GStreamer's: RTP through
// GStreamer's depayloader into its libvpx decoder and the independent libavcodec decoder,
// and GStreamer's encoder and payloader into vp8decoder.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../vp8_codec_support.h"
#include "video/vp8_payload_descriptor.h"

using namespace videotest;

namespace {

constexpr uint8_t kPt = 102;

std::vector<uint8_t> rtpPacket(const Payload& p, uint16_t seq, bool marker) {
  std::vector<uint8_t> out(12 + p.bytes.size());
  out[0] = 0x80;
  out[1] = uint8_t((marker ? 0x80 : 0) | kPt);
  out[2] = uint8_t(seq >> 8), out[3] = uint8_t(seq);
  const uint32_t ts = uint32_t(p.timestamp);
  out[4] = uint8_t(ts >> 24), out[5] = uint8_t(ts >> 16), out[6] = uint8_t(ts >> 8), out[7] = uint8_t(ts);
  out[8] = 0x12, out[9] = 0x34, out[10] = 0x56, out[11] = 0x78;
  std::copy(p.bytes.begin(), p.bytes.end(), out.begin() + 12);
  return out;
}

// One GStreamer pipeline between an appsrc "src" and an appsink "sink".
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (!pipeline_) {
      ADD_FAILURE() << (err ? err->message : "no pipeline");
      return;
    }
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return pipeline_ != nullptr; }
  void push(const uint8_t* data, size_t size, GstClockTime pts) {
    GstBuffer* b = gst_buffer_new_memdup(data, size);
    GST_BUFFER_PTS(b) = pts;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), b), GST_FLOW_OK);
  }
  void endOfStream() { gst_app_src_end_of_stream(GST_APP_SRC(src_)); }
  GstSample* pull(GstClockTime timeout = 10 * GST_SECOND) {
    return gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), timeout);
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

// A decoded picture from a sample, packed without stride padding.
bool packedPicture(GstSample* sample, int* width, int* height, std::vector<uint8_t>* out) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return false;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return false;
  *width = GST_VIDEO_INFO_WIDTH(&info);
  *height = GST_VIDEO_INFO_HEIGHT(&info);
  out->clear();
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? *width : (*width + 1) / 2, h = p == 0 ? *height : (*height + 1) / 2;
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
    for (int r = 0; r < h; ++r) out->insert(out->end(), data + r * stride, data + r * stride + w);
  }
  gst_video_frame_unmap(&frame);
  return true;
}

bool havePlugins(std::initializer_list<const char*> names) {
  gst_init(nullptr, nullptr);
  for (const char* n : names) {
    GstElementFactory* f = gst_element_factory_find(n);
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

std::string depayTo(const char* decoder) {
  return std::string("appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,"
                     "encoding-name=VP8,payload=102 ! rtpvp8depay ! ") +
         decoder + " ! video/x-raw,format=I420 ! appsink name=sink sync=false";
}

}  // namespace

TEST(GstVp8Interop, OutsideDecodersReadOurStream) {
  if (!havePlugins({"rtpvp8depay", "vp8dec", "avdec_vp8"})) GTEST_SKIP() << "GStreamer VP8 plug-ins missing";
  FactoryCodec fc;
  ASSERT_EQ(fc.open(1280, 720, 2048000), PJ_SUCCESS);
  // One thread: frame threads would hold pictures back.
  Pipeline libvpx(depayTo("vp8dec threads=1")), libav(depayTo("avdec_vp8 max-threads=1"));
  ASSERT_TRUE(libvpx.ok() && libav.ok());

  const unsigned bytes = 1280 * 720 * 3 / 2;
  std::vector<Payload> out;
  std::vector<uint8_t> ours, theirs1, theirs2;
  uint16_t seq = 1000;
  int emitted = 0, identical = 0;
  double worst1 = 99, sumOurs = 0, sumTheirs = 0;
  for (int i = 0; i < 300; ++i) {
    FramePtr f(newFrame(1280, 720, i));
    const pj_status_t st = fc.encode(f.get(), 1000 + 33 * uint64_t(i), &out);
    if (st == CODEC_STATUS_NO_FRAME) continue;
    ASSERT_EQ(st, PJ_SUCCESS) << i;
    ++emitted;
    const GstClockTime pts = GstClockTime(i) * 33 * GST_MSECOND;
    for (size_t k = 0; k < out.size(); ++k) {
      const auto rtp = rtpPacket(out[k], seq++, k + 1 == out.size());
      libvpx.push(rtp.data(), rtp.size(), pts);
      libav.push(rtp.data(), rtp.size(), pts);
    }
    const auto source = packed(*f);
    pj_status_t dst = fc.decode(out, &ours, bytes);
    if (dst == PJ_ETOOSMALL && emitted == 1) dst = fc.decode(out, &ours, bytes);
    ASSERT_EQ(dst, PJ_SUCCESS) << i;
    ASSERT_EQ(ours.size(), bytes) << i;

    GstSample* s1 = libvpx.pull();
    GstSample* s2 = libav.pull();
    ASSERT_TRUE(s1 && s2) << "frame " << i << " not decoded";
    int w1, h1, w2, h2;
    ASSERT_TRUE(packedPicture(s1, &w1, &h1, &theirs1));
    ASSERT_TRUE(packedPicture(s2, &w2, &h2, &theirs2));
    gst_sample_unref(s1);
    gst_sample_unref(s2);
    ASSERT_EQ(w1, 1280);
    ASSERT_EQ(h1, 720);
    ASSERT_EQ(w2, 1280);
    ASSERT_EQ(h2, 720);
    identical += theirs1 == theirs2;
    const double p1 = psnr(source.data(), theirs1.data(), bytes);
    const double p0 = psnr(source.data(), ours.data(), bytes);
    worst1 = std::min(worst1, p1);
    sumTheirs += p1;
    sumOurs += p0;
  }
  EXPECT_GE(emitted, 290);
  EXPECT_EQ(identical, emitted);
  EXPECT_GE(worst1, 30.0);
  const double meanTheirs = sumTheirs / emitted, meanOurs = sumOurs / emitted;
  EXPECT_NEAR(meanOurs, meanTheirs, 1.0);
  RecordProperty("psnr_outside", std::to_string(meanTheirs));
  RecordProperty("psnr_ours", std::to_string(meanOurs));
  std::printf("frames %d, mean PSNR outside %.2f dB, ours %.2f dB, worst outside %.2f dB\n", emitted, meanTheirs,
              meanOurs, worst1);
}

namespace {

struct RtpPacket {
  std::vector<uint8_t> payload;
  uint16_t seq;
  uint32_t ts;
  bool marker;
};

// Reads the fixed header, CSRCs, extension and padding of one RTP packet.
bool parseRtp(const uint8_t* p, size_t n, RtpPacket* out) {
  if (n < 12 || (p[0] >> 6) != 2) return false;
  size_t at = 12 + 4 * size_t(p[0] & 0x0F);
  if (at > n) return false;
  if (p[0] & 0x10) {
    if (at + 4 > n) return false;
    at += 4 + 4 * size_t((p[at + 2] << 8) | p[at + 3]);
    if (at > n) return false;
  }
  size_t end = n;
  if (p[0] & 0x20) {
    if (p[n - 1] > n - at) return false;
    end -= p[n - 1];
  }
  out->payload.assign(p + at, p + end);
  out->seq = uint16_t((p[2] << 8) | p[3]);
  out->ts = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  out->marker = p[1] & 0x80;
  return true;
}

}  // namespace

TEST(GstVp8Interop, OurDecoderReadsGStreamersStream) {
  if (!havePlugins({"vp8enc", "rtpvp8pay"})) GTEST_SKIP() << "GStreamer VP8 plug-ins missing";
  Pipeline enc(
      "appsrc name=src format=time caps=video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! "
      "vp8enc deadline=1 target-bitrate=800000 keyframe-max-dist=20 ! rtpvp8pay picture-id-mode=15-bit mtu=600 ! "
      "appsink name=sink sync=false");
  ASSERT_TRUE(enc.ok());
  const int frames = 60;
  for (int i = 0; i < frames; ++i) {
    FramePtr f(newFrame(640, 360, i));
    const auto raw = packed(*f);
    enc.push(raw.data(), raw.size(), GstClockTime(i) * 33 * GST_MSECOND);
  }
  enc.endOfStream();
  std::vector<RtpPacket> packets;
  while (GstSample* s = enc.pull(5 * GST_SECOND)) {
    GstMapInfo m;
    GstBuffer* b = gst_sample_get_buffer(s);
    gst_buffer_map(b, &m, GST_MAP_READ);
    RtpPacket p;
    if (parseRtp(m.data, m.size, &p)) packets.push_back(std::move(p));
    gst_buffer_unmap(b, &m);
    gst_sample_unref(s);
  }
  ASSERT_FALSE(packets.empty());

  // Frames by timestamp, as the stream assembles them; frame 30's second packet is lost.
  std::vector<std::vector<RtpPacket>> byFrame;
  for (auto& p : packets) {
    if (byFrame.empty() || byFrame.back().back().ts != p.ts) byFrame.emplace_back();
    byFrame.back().push_back(std::move(p));
  }
  ASSERT_EQ(int(byFrame.size()), frames);
  ASSERT_GE(byFrame[30].size(), 2u) << "frame 30 needs two packets to lose one";
  {
    Vp8PayloadDescriptor d;
    ASSERT_GT(vp8ReadDescriptor(byFrame[0][0].payload.data(), byFrame[0][0].payload.size(), &d), 0);
    EXPECT_TRUE(d.longPictureId);
  }

  FactoryCodec fc;
  ASSERT_EQ(fc.open(640, 360, 800000), PJ_SUCCESS);
  EventLog events(fc.codec);
  const unsigned bytes = 640 * 360 * 3 / 2;
  std::vector<uint8_t> picture;
  int delivered = 0, keyFramesMissing = 0, restoredAt = -1;
  for (int i = 0; i < frames; ++i) {
    std::vector<Payload> payloads;
    bool incomplete = false;
    for (size_t k = 0; k < byFrame[i].size(); ++k) {
      if (i == 30 && k == 1) {
        incomplete = true;
        continue;
      }
      payloads.push_back({byFrame[i][k].payload, 0, byFrame[i][k].ts});
    }
    const uint32_t bit = incomplete ? PJMEDIA_VID_FRM_INCOMPLETE : 0;
    pj_status_t st = fc.decode(payloads, &picture, bytes, bit);
    if (st == PJ_ETOOSMALL && i == 0) st = fc.decode(payloads, &picture, bytes, bit);
    ASSERT_EQ(st, PJ_SUCCESS) << i;
    const auto seen = events.take();
    keyFramesMissing += EventLog::count(seen, PJMEDIA_EVENT_KEYFRAME_MISSING);
    if (picture.size() == bytes) {
      ++delivered;
      if (i > 30 && restoredAt < 0) restoredAt = i;
      FramePtr f(newFrame(640, 360, i));
      EXPECT_GT(psnr(packed(*f).data(), picture.data(), bytes), 30.0) << i;
    }
    if (i < 30) {
      EXPECT_EQ(picture.size(), bytes) << "frame " << i << " not delivered";
    }
  }
  EXPECT_GE(keyFramesMissing, 1);
  // The loss stops the picture until GStreamer's next key frame (every 20 frames: frame 40).
  EXPECT_EQ(restoredAt, 40);
  EXPECT_EQ(delivered, frames - 10);
}
