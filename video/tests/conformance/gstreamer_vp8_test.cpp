// Outside VP8 decoders read our stream, and our decoder reads GStreamer's: RTP through
// GStreamer's depayloader into its libvpx decoder and the independent libavcodec decoder,
// and GStreamer's encoder and payloader into vp8decoder.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gst_rtp_support.h"
#include "video/vp8_payload_descriptor.h"

using namespace videotest;

namespace {

// Compares pictures that have crossed between our VP8 codec and GStreamer's with their source. For
// our stream, the same RTP packets feed two outside pipelines while the bare payloads feed our own
// decoder, so three results exist for each emitted frame. For GStreamer's stream, packets are
// collected to the end, grouped by timestamp and decoded in order with one packet held back, which
// shows how the decoder stops and recovers. The payload type 102 has to match payload=102 in the
// caps of depayTo.
constexpr uint8_t kPt = 102;

// Builds a receiving pipeline that differs only in its decoder, so any difference between the two
// outputs comes from the decoders.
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
      // One packet serves both pipelines, with the same sequence number. The third argument is
      // true for the frame's last payload alone.
      const auto rtp = rtpPacket(out[k], seq++, k + 1 == out.size(), kPt);
      libvpx.push(rtp.data(), rtp.size(), pts);
      libav.push(rtp.data(), rtp.size(), pts);
    }
    const auto source = packed(*f);
    pj_status_t dst = fc.decode(out, &ours, bytes);
    // The retry is tied to the first emitted frame and not to i == 0, because the encoder may skip
    // frames before it emits one.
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
    // VP8 decoding is defined bit for bit, so two independent decoders must produce the same
    // bytes. A single differing frame leaves identical below emitted.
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
  // Our decoder may not stray from the outside one by more than 1 dB on average, in either
  // direction: a higher mean is as suspicious as a lower one.
  EXPECT_NEAR(meanOurs, meanTheirs, 1.0);
  RecordProperty("psnr_outside", std::to_string(meanTheirs));
  RecordProperty("psnr_ours", std::to_string(meanOurs));
  std::printf("frames %d, mean PSNR outside %.2f dB, ours %.2f dB, worst outside %.2f dB\n", emitted, meanTheirs,
              meanOurs, worst1);
}

TEST(GstVp8Interop, OurDecoderReadsGStreamersStream) {
  if (!havePlugins({"vp8enc", "rtpvp8pay"})) GTEST_SKIP() << "GStreamer VP8 plug-ins missing";
  // Key frames come at most 20 frames apart, which puts them at 0, 20 and 40 here, and the mtu of
  // 600 splits larger frames into several packets so that one of them can be lost.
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
  std::vector<RtpPacket> packets = pullRtp(enc);
  ASSERT_FALSE(packets.empty());

  // Frames by timestamp, as the stream assembles them; frame 30's second packet is lost.
  std::vector<std::vector<RtpPacket>> byFrame;
  for (auto& p : packets) {
    if (byFrame.empty() || byFrame.back().back().ts != p.ts) byFrame.emplace_back();
    byFrame.back().push_back(std::move(p));
  }
  ASSERT_EQ(int(byFrame.size()), frames);
  // Guards the index used below: without a second packet nothing would be dropped and the recovery
  // checks would have no cause.
  ASSERT_GE(byFrame[30].size(), 2u) << "frame 30 needs two packets to lose one";
  {
    Vp8PayloadDescriptor d;
    // The picture ID in GStreamer's first descriptor must be read as the 15-bit form that
    // picture-id-mode asks for.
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
      // The first packet is kept, so frame 30 begins normally and has a hole after it.
      if (i == 30 && k == 1) {
        incomplete = true;
        continue;
      }
      payloads.push_back({byFrame[i][k].payload, 0, byFrame[i][k].ts});
    }
    const uint32_t bit = incomplete ? PJMEDIA_VID_FRM_INCOMPLETE : 0;
    pj_status_t st = fc.decode(payloads, &picture, bytes, bit);
    if (st == PJ_ETOOSMALL && i == 0) st = fc.decode(payloads, &picture, bytes, bit);
    // The damaged frame and those after it also return PJ_SUCCESS, so the size of the picture
    // tells whether one was delivered.
    ASSERT_EQ(st, PJ_SUCCESS) << i;
    const auto seen = events.take();
    keyFramesMissing += EventLog::count(seen, PJMEDIA_EVENT_KEYFRAME_MISSING);
    if (picture.size() == bytes) {
      ++delivered;
      // Keeps the first frame delivered after the loss; later ones find restoredAt already set.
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
  // Frames 30 to 39 bring no picture, which leaves 50 of 60.
  EXPECT_EQ(delivered, frames - 10);
}
