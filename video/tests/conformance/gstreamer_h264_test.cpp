// An outside H.264 decoder reads our stream and our decoder reads GStreamer's: our encoder's
// RTP (non-interleaved) of the pattern camera's bars through GStreamer's depayloader into
// libavcodec, and GStreamer's
// openh264 encoder and payloader, in single NAL unit and non-interleaved modes, into
// h264qsdecoder. The codecs run on the software Media SDK session.
#include <gtest/gtest.h>

#include <string>

#include "../h264_test_support.h"
#include "gst_rtp_support.h"
#include "video/capture/pattern_camera.h"

using namespace videotest;

namespace {

// Checks that H.264 streams cross between our codecs and GStreamer in both directions, with PSNR
// against the source picture as the measure. The first test works in lockstep: each encoded frame
// is sent as RTP into the pipeline and its picture is pulled before the next frame is encoded. The
// second makes GStreamer's whole stream first, groups its packets by timestamp and then decodes
// group by group. The payload type 97 has to agree with payload=97 in the receiving pipeline's
// caps.
constexpr uint8_t kPt = 97;

}  // namespace

TEST(GstH264Interop, OutsideDecoderReadsOurStream) {
  if (!havePlugins({"rtph264depay", "avdec_h264"})) GTEST_SKIP() << "GStreamer H.264 plug-ins missing";
  // Declared before the codec, so it is destroyed after it.
  SoftSessionScope soft;
  VideoCodecFactorySettings settings;
  settings.h264Wanted = true;
  settings.encStartBitrate = 2048000;
  FactoryCodec fc(settings);
  ASSERT_EQ(fc.open(1280, 720, 2048000, 1, 0, kH264Pt), PJ_SUCCESS);
  // The loop waits for one picture after each frame, so the decoder runs on one thread, which
  // keeps it from holding pictures back. With sync=false the sink hands pictures on without
  // waiting for their clock time.
  Pipeline libav(
      "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=97 "
      "! rtph264depay ! avdec_h264 max-threads=1 ! video/x-raw,format=I420 ! appsink name=sink sync=false");
  ASSERT_TRUE(libav.ok());

  const unsigned bytes = 1280 * 720 * 3 / 2;
  std::vector<Payload> out;
  std::vector<uint8_t> theirs;
  // Counts packets across frames, not within one, so the depayloader sees no gap between frames.
  uint16_t seq = 7;
  int emitted = 0, fragments = 0, aggregates = 0;
  double worst = 99, sum = 0;
  FramePtr f(newFrame(1280, 720, 0));
  webrtc::drawPattern(f.get());
  const auto bars = packed(*f);
  for (int i = 0; i < 90; ++i) {
    const pj_status_t st = fc.encode(f.get(), 1000 + 33 * uint64_t(i), &out);
    // A skipped frame has no packets to push, and waiting for its picture would fail. The times
    // still move on with i, while seq does not.
    if (st == CODEC_STATUS_NO_FRAME) continue;
    ASSERT_EQ(st, PJ_SUCCESS) << i;
    ++emitted;
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_LE(out[k].bytes.size(), 1200u);
      // The low five bits of the first byte are the NAL unit type: 28 is a fragment (FU-A), 24 an
      // aggregation packet (STAP-A).
      fragments += (out[k].bytes[0] & 0x1F) == 28;
      aggregates += (out[k].bytes[0] & 0x1F) == 24;
      const auto rtp = rtpPacket(out[k], seq++, k + 1 == out.size(), kPt);
      libav.push(rtp.data(), rtp.size(), GstClockTime(i) * 33 * GST_MSECOND);
    }
    GstSample* s = libav.pull();
    ASSERT_TRUE(s) << "frame " << i << " not decoded";
    int w, h;
    ASSERT_TRUE(packedPicture(s, &w, &h, &theirs));
    // The picture is already in theirs, so the sample can be released before the comparison.
    gst_sample_unref(s);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 720);
    const double p = psnr(bars.data(), theirs.data(), bytes);
    worst = std::min(worst, p);
    sum += p;
  }
  EXPECT_GE(emitted, 85);
  EXPECT_GT(fragments, 0);
  EXPECT_GT(aggregates, 0);  // the parameter sets travel together
  EXPECT_GE(worst, 30.0);
  RecordProperty("psnr_outside", std::to_string(sum / emitted));
  std::printf("frames %d, mean PSNR outside %.2f dB, worst %.2f dB\n", emitted, sum / emitted, worst);
}

TEST(GstH264Interop, OurDecoderReadsGStreamersStreamInBothModes) {
  if (!havePlugins({"openh264enc", "rtph264pay"})) GTEST_SKIP() << "GStreamer H.264 plug-ins missing";
  // The small mtu of 400 forces fragments, while 1400 has to hold each slice whole because single
  // NAL unit mode has no way to split one. With config-interval=-1 the parameter sets go out with
  // every IDR frame.
  const struct {
    const char* name;
    const char* payloader;
    bool singleNal;
  } modes[] = {
      {"single NAL unit", "rtph264pay mtu=1400 aggregate-mode=none config-interval=-1", true},
      {"non-interleaved", "rtph264pay mtu=400 aggregate-mode=zero-latency config-interval=-1", false},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    Pipeline enc(std::string("appsrc name=src format=time caps=video/x-raw,format=I420,width=320,height=180,"
                             "framerate=30/1 ! openh264enc bitrate=300000 gop-size=30 num-slices=4 ! ") +
                 mode.payloader + " ! appsink name=sink sync=false");
    ASSERT_TRUE(enc.ok());
    const int frames = 40;
    for (int i = 0; i < frames; ++i) {
      FramePtr f(newFrame(320, 180, i));
      const auto raw = packed(*f);
      enc.push(raw.data(), raw.size(), GstClockTime(i) * 33 * GST_MSECOND);
    }
    // The stream is ended before the packets are collected, so frames still held in the encoder
    // come out too.
    enc.endOfStream();
    std::vector<RtpPacket> packets = pullRtp(enc);
    std::vector<std::vector<RtpPacket>> byFrame;
    bool sawFragment = false, sawAggregate = false;
    for (auto& p : packets) {
      const uint8_t type = p.payload.empty() ? 0 : p.payload[0] & 0x1F;
      sawFragment |= type == 28;
      sawAggregate |= type == 24;
      // A new timestamp opens a new frame: timestamps a, a, b give groups of two and one. The
      // empty test comes first because back() needs an element.
      if (byFrame.empty() || byFrame.back().back().ts != p.ts) byFrame.emplace_back();
      byFrame.back().push_back(std::move(p));
    }
    // One group per input picture is what lets index i stand for both the packets and their source
    // below.
    ASSERT_EQ(int(byFrame.size()), frames);
    EXPECT_EQ(sawFragment || sawAggregate, !mode.singleNal);

    SoftSessionScope soft;
    const int tag = 0;
    h264qsdecoder dec(&tag);
    auto dp = h264test::decoderParam(320, 180);
    ASSERT_EQ(dec.open(&dp), PJ_SUCCESS);
    const unsigned bytes = 320 * 180 * 3 / 2;
    std::vector<uint8_t> picture;
    int delivered = 0;
    for (int i = 0; i < frames; ++i) {
      std::vector<Payload> payloads;
      for (const auto& p : byFrame[size_t(i)]) payloads.push_back({p.payload, 0, p.ts});
      pj_status_t st = h264test::decodeFrame(dec, payloads, &picture, bytes);
      // The first key frame is answered with PJ_ETOOSMALL while the format is announced, so the
      // same payloads are given again. On later frames that status is a failure.
      if (st == PJ_ETOOSMALL && i == 0) st = h264test::decodeFrame(dec, payloads, &picture, bytes);
      ASSERT_EQ(st, PJ_SUCCESS) << i;
      // PJ_SUCCESS can come with an empty picture, so the size is checked as well.
      ASSERT_EQ(picture.size(), bytes) << "frame " << i << " not delivered";
      FramePtr f(newFrame(320, 180, i));
      EXPECT_GT(psnr(packed(*f).data(), picture.data(), bytes), 28.0) << i;
      ++delivered;
    }
    EXPECT_EQ(delivered, frames);
  }
}
