// The codec factory's rows and parameters, and the VP8 encoder and decoder through it.
#include <gtest/gtest.h>

#include "../../sipstack/pjmedia/tests/test_support.h"
#include "video/vp8decoder.h"
#include "video/vp8encoder.h"
#include "video/vp8_payload_descriptor.h"
#include "vp8_codec_support.h"

#include <pj/log.h>

#include <string>

using namespace videotest;

namespace {

// Exercises the codec factory's table of formats and parameters, then the VP8 encoder and decoder
// that it hands out. Encoder tests mostly open an encoder directly and read back the size, layers
// and quantizers it chose, while the decoder tests feed it real encoder output with chosen frames
// or packets left out. Two results recur: the first key frame makes decode announce the format and
// return PJ_ETOOSMALL, so the same payloads are decoded again, and a frame that cannot be used
// returns PJ_SUCCESS with an empty picture. Events are collected per publisher address, and each
// take empties the log, so counts cover only what happened since the last one.
pjmedia_vid_codec_info row(pjmedia_format_id id, unsigned pt) {
  pjmedia_vid_codec_info info;
  info.fmt_id = id;
  info.pt = pt;
  info.rx_fmt_id = id;
  info.packings = PJMEDIA_VID_PACKING_PACKETS;
  return info;
}

// Gives the first value stored under the name. A missing name comes back as an empty string, so it
// fails a comparison with an expected value instead of stopping the test.
std::string fmtpValue(const pjmedia_codec_fmtp& fmtp, const std::string& name) {
  for (const auto& [n, v] : fmtp.param)
    if (n == name) return v;
  return "";
}

}  // namespace

TEST(VideoCodecFactory, EnumInfoRowsFollowTheSettingsAndTheRoomGiven) {
  {
    FactoryCodec fc;
    pjmedia_vid_codec_info rows[4];
    // The count works both ways: it brings in the room in the array and takes out the number of
    // rows written. No room at all is an error, as the call with 0 below shows.
    unsigned n = 4;
    ASSERT_EQ(videoCodecFactory_enumInfo(&fc.factory->base, &n, rows), PJ_SUCCESS);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(rows[0].pt, 102u);
    EXPECT_EQ(rows[0].encoding_name, "VP8");
    EXPECT_EQ(rows[0].clock_rate, 90000u);
    EXPECT_EQ(rows[0].rx_fmt_id, PJMEDIA_FORMAT_VP8);
    n = 0;
    EXPECT_EQ(videoCodecFactory_enumInfo(&fc.factory->base, &n, rows), PJ_EINVAL);
  }
  VideoCodecFactorySettings s;
  s.screenCodecEnabled = true;
  s.h264Wanted = true;  // no hardware here: not offered
  FactoryCodec fc(s);
  pjmedia_vid_codec_info rows[4];
  unsigned n = 4;
  ASSERT_EQ(videoCodecFactory_enumInfo(&fc.factory->base, &n, rows), PJ_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(rows[0].encoding_name, "KstScreenCodec");
  EXPECT_EQ(rows[1].pt, 102u);
  // Room for one row gets one row, never more.
  pjmedia_vid_codec_info one[2];
  // A marker in the second row, which must still be there if only the first was written.
  one[1].pt = 7;
  n = 1;
  ASSERT_EQ(videoCodecFactory_enumInfo(&fc.factory->base, &n, one), PJ_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(one[1].pt, 7u);
}

TEST(VideoCodecFactory, DefaultAttrFmtpAndMtu) {
  // The last two hex digits are the H.264 level times ten, so 14 is 20, or level 2.0, and 28 is
  // 40, or level 4.0. The neighbours 352 and 353, and 1280 and 1281, pin the widths at which the
  // level steps up.
  const std::pair<int, const char*> profiles[] = {
      {352, "640014"}, {353, "64001E"}, {704, "64001E"}, {1280, "64001F"}, {1281, "640028"}};
  for (auto [width, profile] : profiles) {
    VideoCodecFactorySettings s;
    s.decMaxWidth = width;
    FactoryCodec fc(s);
    pjmedia_vid_codec_param p;
    auto info = row(PJMEDIA_FORMAT_H264, 97);
    ASSERT_EQ(videoCodecFactory_defaultAttr(&fc.factory->base, &info, &p), PJ_SUCCESS);
    EXPECT_EQ(fmtpValue(p.dec_fmtp, "profile-level-id"), profile) << width;
    EXPECT_EQ(fmtpValue(p.dec_fmtp, "max-recv-width"), std::to_string(width));
    EXPECT_EQ(fmtpValue(p.dec_fmtp, "packetization-mode"), "1");
    EXPECT_EQ(p.enc_mtu, 1200u);
  }
  VideoCodecFactorySettings s;
  s.bwmgr2Enabled = true;
  FactoryCodec fc(s);
  pjmedia_vid_codec_param p;
  auto vp8 = row(PJMEDIA_FORMAT_VP8, 102);
  ASSERT_EQ(videoCodecFactory_defaultAttr(&fc.factory->base, &vp8, &p), PJ_SUCCESS);
  // With this setting on, the MTU is 8 bytes below the usual 1200.
  EXPECT_EQ(p.enc_mtu, 1192u);
  EXPECT_EQ(p.dec_fmtp.param.size(), 2u);
  EXPECT_EQ(p.enc_fmt.det.vid.avg_bps, 384000u);
  EXPECT_EQ(p.dec_fmt.id, PJMEDIA_FORMAT_I420);
  auto screen = row(PJMEDIA_FORMAT_RGBA, 103);
  ASSERT_EQ(videoCodecFactory_defaultAttr(&fc.factory->base, &screen, &p), PJ_SUCCESS);
  EXPECT_EQ(fmtpValue(p.dec_fmtp, "quad-tree-mode"), "1");
  EXPECT_EQ(p.dec_fmt.id, PJMEDIA_FORMAT_RGBA);
}

TEST(VideoCodecFactory, TestAllocAcceptsOnlyItsOwnRows) {
  FactoryCodec fc;
  // The settings are the defaults, under which enumeration lists only VP8, yet the H.264 and RGBA
  // rows are accepted here as well. What counts is the pairing of format and payload type: VP8
  // passes with 102 and fails with 100.
  const std::pair<pjmedia_vid_codec_info, pj_status_t> cases[] = {
      {row(PJMEDIA_FORMAT_VP8, 102), PJ_SUCCESS},        {row(PJMEDIA_FORMAT_VP8, 100), PJMEDIA_CODEC_EUNSUP},
      {row(PJMEDIA_FORMAT_H264, 97), PJ_SUCCESS},        {row(PJMEDIA_FORMAT_RGBA, 103), PJ_SUCCESS},
      {row(PJMEDIA_FORMAT_I420, 102), PJMEDIA_CODEC_EUNSUP},
  };
  for (const auto& [info, status] : cases) EXPECT_EQ(videoCodecFactory_testAlloc(&fc.factory->base, &info), status);
  EXPECT_EQ(videoCodecFactory_testAlloc(&fc.factory->base, nullptr), PJ_EINVAL);
  auto whole = row(PJMEDIA_FORMAT_VP8, 102);
  whole.packings = PJMEDIA_VID_PACKING_WHOLE;
  EXPECT_EQ(videoCodecFactory_testAlloc(&fc.factory->base, &whole), PJMEDIA_CODEC_EUNSUP);
}

TEST(VideoCodecFactory, OpenClipsVideoModeButNotPresentation) {
  FactoryCodec video;
  // The fourth argument is the stream mode. Mode 1 limits the 1920x1080 request to 1280x720,
  // whereas mode 2 further down keeps the full size.
  ASSERT_EQ(video.open(1920, 1080, 2000000, 1), PJ_SUCCESS);
  EXPECT_EQ(video.data().encoder->currentWidth(), 1280);
  EXPECT_EQ(video.data().encoder->currentHeight(), 720);
  EXPECT_EQ(video.param.min_qp, 4);  // written back by open
  EXPECT_EQ(video.param.max_qp, 40);

  FactoryCodec presentation;
  ASSERT_EQ(presentation.open(1920, 1080, 2000000, 2), PJ_SUCCESS);
  EXPECT_EQ(presentation.data().encoder->currentWidth(), 1920);
  EXPECT_EQ(presentation.data().encoder->currentHeight(), 1080);

  FactoryCodec tiny;
  // The last argument is the MTU. These two cases pin the limit: 16 is refused and 17 is the
  // smallest that opens.
  EXPECT_EQ(tiny.open(640, 360, 500000, 1, 16), PJ_EINVAL);  // no room for the descriptor
  FactoryCodec enough;
  EXPECT_EQ(enough.open(640, 360, 500000, 1, 17), PJ_SUCCESS);
}

namespace {

// Stands in for the codec the events come from.
const int kCodecTag = 0;

// An encoder opened directly, as the factory's video-mode open sets it up.
std::unique_ptr<vp8encoder> openVideoEncoder(int capW, int capH, uint32_t avgBps, int layers = -1,
                                             bool restart = false) {
  // The tag's address serves as the event publisher, so a test can subscribe an EventLog to the
  // same address without having a real codec.
  auto enc = std::make_unique<vp8encoder>(&kCodecTag);
  enc->configure(capW, capH, 30, capW, capH);
  enc->enableFormatChangeEvents(restart);
  pjmedia_vid_codec_param p;
  pjmedia_format_init_video(&p.enc_fmt, PJMEDIA_FORMAT_VP8, unsigned(capW), unsigned(capH), 30, 1);
  p.enc_fmt.det.vid.avg_bps = avgBps;
  p.enc_fmt.det.vid.max_bps = 2048000;
  p.enc_mtu = 1200;
  p.stream_mode = 1;
  p.min_qp = 4;
  p.max_qp = 40;
  EXPECT_EQ(enc->open(&p), PJ_SUCCESS);
  // Layers are changed only after open; the default of -1 leaves the count that the encoder picked
  // for itself.
  if (layers > 0) enc->setTemporalLayers(unsigned(layers));
  return enc;
}

}  // namespace

TEST(Vp8Encoder, SendSizeFollowsTheBitrateAndTheLayerCount) {
  auto one = openVideoEncoder(1280, 720, 2000000, 1);
  // Both encoders get the same 200 kbit/s, so only the layer count can explain the different
  // sizes. With one layer 175 fits below 200; with two the 15 percent on top pushes it over and
  // the size drops to 320x180.
  one->setBitrate(200000);
  EXPECT_EQ(one->currentWidth(), 512);
  EXPECT_EQ(one->currentHeight(), 288);
  auto two = openVideoEncoder(1280, 720, 2000000, 2);
  two->setBitrate(200000);  // 175 x 1.15 = 201 > 200
  EXPECT_EQ(two->currentWidth(), 320);
  EXPECT_EQ(two->currentHeight(), 180);
}

TEST(Vp8Encoder, BitrateFloorAndDefaultLayers) {
  auto enc = openVideoEncoder(1280, 720, 2000000);
  // The rate in use is raised to 64000, but the 30000 asked for is remembered separately. The
  // libvpx field counts in kilobits, hence 64.
  enc->setBitrate(30000);
  EXPECT_EQ(enc->bitrate(), 64000u);
  EXPECT_EQ(enc->requestedBitrate(), 30000u);
  EXPECT_EQ(enc->config().vpx.rc_target_bitrate, 64u);
  EXPECT_EQ(enc->layers().layerCount(), 3u);
  EXPECT_EQ(enc->config().vpx.ts_periodicity, 4u);
  // A decimator divides the frame rate for a layer together with those below it. At 30 frames a
  // second, layer 0 alone gives 7.5, layers 0 and 1 give 15, and all three give 30.
  EXPECT_EQ(enc->config().vpx.ts_rate_decimator[0], 4u);
  EXPECT_EQ(enc->config().vpx.ts_rate_decimator[1], 2u);
  EXPECT_EQ(enc->config().vpx.ts_rate_decimator[2], 1u);
}

TEST(Vp8Encoder, OwnConfigurationCarriesTheFlagsWordAndLayerQuantizers) {
  struct Case {
    bool improved, reducedCpu;
    uint32_t flags;
    std::vector<unsigned> maxQp;
  };
  // Improved scalability sets flags 3 and gives each layer its own quantizer ceiling, looser
  // towards the top layer. The reduced CPU switch adds 4, making 7, and leaves the ceilings alone.
  const Case cases[] = {{false, false, 0, {0, 0, 0}}, {true, false, 3, {38, 42, 48}}, {true, true, 7, {38, 42, 48}}};
  for (const auto& c : cases) {
    vp8encoder enc(nullptr);
    enc.configure(1280, 720, 30, 1280, 720);
    // Both switches are set before open, which builds the configuration checked below.
    enc.setImprovedTemporalScalability(c.improved);
    enc.setReducedTemporalScalabilityCpu(c.reducedCpu);
    pjmedia_vid_codec_param p;
    pjmedia_format_init_video(&p.enc_fmt, PJMEDIA_FORMAT_VP8, 1280, 720, 30, 1);
    p.enc_fmt.det.vid.avg_bps = 1500000;
    p.enc_fmt.det.vid.max_bps = 2048000;
    p.enc_mtu = 1200;
    p.stream_mode = 1;
    ASSERT_EQ(enc.open(&p), PJ_SUCCESS);
    EXPECT_EQ(enc.config().enc_flags, c.flags);
    for (size_t i = 0; i < c.maxQp.size(); ++i) EXPECT_EQ(enc.config().ts_max_quantizer[i], c.maxQp[i]) << i;
    // Dropping to one layer after open must rebuild the flags word, even in the cases where it was
    // 3 or 7.
    enc.setTemporalLayers(1);  // one layer: no scene-cut detection
    EXPECT_EQ(enc.config().enc_flags, 0u);
  }
}

TEST(Vp8Encoder, CpuCapOffTheLadderTakesTheClosestRow) {
  auto enc = openVideoEncoder(1366, 768, 2000000);
  EXPECT_EQ(enc->currentWidth(), 1280);
  EXPECT_EQ(enc->currentHeight(), 720);
}

TEST(Vp8Encoder, PresentationQuantizerFloor) {
  // In mode 2 a minimum below 20 is raised to it, so 10 becomes 20, while 25 is already above and
  // stays. A value beyond the quantizer range of 0 to 63, such as 200, becomes 4 rather than 20.
  const std::pair<uint8_t, uint8_t> cases[] = {{10, 20}, {200, 4}, {25, 25}};
  for (auto [given, expected] : cases) {
    vp8encoder enc(nullptr);
    enc.configure(1280, 720, 15, 1280, 720);
    pjmedia_vid_codec_param p;
    pjmedia_format_init_video(&p.enc_fmt, PJMEDIA_FORMAT_VP8, 1280, 720, 15, 1);
    p.enc_fmt.det.vid.avg_bps = 500000;
    p.enc_fmt.det.vid.max_bps = 2048000;
    p.enc_mtu = 1200;
    p.stream_mode = 2;
    p.min_qp = given;
    // Out of range as well, and replaced by 47 in each case.
    p.max_qp = 255;
    ASSERT_EQ(enc.open(&p), PJ_SUCCESS);
    EXPECT_EQ(enc.minQp(), expected) << int(given);
    EXPECT_EQ(enc.maxQp(), 47);
    EXPECT_EQ(enc.layers().layerCount(), 1u);
  }
}

TEST(Vp8Encoder, ReferenceSelectionCapsTheLayersAtTwo) {
  auto enc = openVideoEncoder(640, 360, 500000);
  enc->setReferenceFrameSelection(true);
  // Three layers are asked for after reference selection is on, and the encoder settles for two.
  enc->setTemporalLayers(3);
  EXPECT_EQ(enc->layers().layerCount(), 2u);
}

TEST(Vp8Encoder, CameraRestartAsksForTheNewSizeOnlyWhenFarFromTheCapture) {
  auto enc = openVideoEncoder(1280, 720, 2000000, 1, true);
  // Subscribed after the encoder is open, so events sent while opening are not counted.
  EventLog events(&kCodecTag);
  enc->setBitrate(400000);  // 848x480: the camera's 1280x720 is less than twice that
  EXPECT_EQ(enc->currentWidth(), 848);
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_FMT_CHANGED), 0);
  // The capture is now 1280 / 320 = 4 times as wide as the sent picture, against about 1.5 times
  // at 848, so the camera is asked to change. The event carries the direction, the width and the
  // height in that order.
  enc->setBitrate(100000);  // 320x180
  auto seen = events.take();
  ASSERT_EQ(EventLog::count(seen, PJMEDIA_EVENT_FMT_CHANGED), 1);
  EXPECT_EQ(seen[0].values[1], 320);
  EXPECT_EQ(seen[0].values[2], 180);
  EXPECT_EQ(seen[0].values[0], int64_t(PJMEDIA_VID_CODEC_DIR_ENCODING));
}

TEST(Vp8Encoder, RefusesFramesThatDoNotMatchTheInputLayout) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(640, 360, 500000), PJ_SUCCESS);
  std::vector<Payload> out;
  FramePtr small(newFrame(320, 180, 0)), big(newFrame(1280, 720, 0)), right(newFrame(640, 360, 0));
  EXPECT_EQ(fc.encode(small.get(), 33, &out), PJ_ETOOSMALL);
  EXPECT_EQ(fc.encode(big.get(), 33, &out), PJ_ETOOBIG);
  EXPECT_EQ(fc.encode(right.get(), 0, &out), CODEC_STATUS_NO_FRAME);  // zero timestamp
  // This frame has a timestamp but no image, so the refusal can't come from the zero timestamp
  // check.
  pjmedia_frame bare;
  bare.timestamp = 33;
  pjmedia_frame pkt;
  pj_bool_t more;
  EXPECT_EQ(fc.codec->op->encode_begin(fc.codec, nullptr, &bare, 100, &pkt, &more, nullptr), PJ_EINVAL);
  ASSERT_EQ(fc.encode(right.get(), 33, &out), PJ_SUCCESS);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].bit_info & PJMEDIA_VID_FRM_KEYFRAME, PJMEDIA_VID_FRM_KEYFRAME);
  // Input time is in milliseconds and payload time in 90 kHz ticks, so 33 becomes 2970.
  EXPECT_EQ(out[0].timestamp, 33u * 90);
}

TEST(Vp8Encoder, PendingSliMakesTheNextMarkedFrameAKeyFrame) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(320, 180, 300000), PJ_SUCCESS);
  std::vector<Payload> out;
  uint64_t ms = 1000;
  for (int i = 0; i < 5; ++i, ms += 33) {
    FramePtr f(newFrame(320, 180, i));
    ASSERT_EQ(fc.encode(f.get(), ms, &out), PJ_SUCCESS);
    // Only the opening frame may be a key frame here; otherwise a later one would prove nothing
    // about the SLI.
    EXPECT_EQ((out[0].bit_info & PJMEDIA_VID_FRM_KEYFRAME) != 0, i == 0) << i;
  }
  // Frame 5 sits at pattern position 1 (top layer): not marked; frame 6 at position 2 is.
  pjmedia_vid_encode_opt opt{};
  opt.sli_received = 1;
  opt.sli_picture_id = 3;
  FramePtr f5(newFrame(320, 180, 5));
  // The options go in with this frame only. Frame 6 is encoded without them, so the request has to
  // be held inside the encoder until a marked frame comes along.
  ASSERT_EQ(fc.encode(f5.get(), ms, &out, &opt), PJ_SUCCESS);
  EXPECT_EQ(out[0].bit_info & PJMEDIA_VID_FRM_KEYFRAME, 0u);
  FramePtr f6(newFrame(320, 180, 6));
  ASSERT_EQ(fc.encode(f6.get(), ms + 33, &out), PJ_SUCCESS);
  EXPECT_EQ(out[0].bit_info & PJMEDIA_VID_FRM_KEYFRAME, PJMEDIA_VID_FRM_KEYFRAME);
}

TEST(Vp8Encoder, SliNamesTheLatestPictureWithThoseLowBitsAcrossTheWrap) {
  // The SLI carries only the low 6 bits of a 15-bit picture id, and the answer may not lie ahead
  // of the current picture. For 100 and 37 the nearest match is 101, which is still to come, so 64
  // is taken off to give 37. For 5 and 20 the result is 20 - 64 = -44, which wraps to 0x8000 - 44
  // = 0x7FD4.
  const struct {
    uint16_t pictureId;
    uint32_t id6;
    int expected;
  } cases[] = {{100, 36, 100}, {100, 35, 99}, {100, 37, 37}, {5, 3, 3}, {5, 20, 0x7FD4}, {0, 63, 0x7FFF}};
  for (const auto& c : cases)
    EXPECT_EQ(vp8encoder::sliPictureIdFor(c.pictureId, c.id6), c.expected) << c.pictureId << " " << c.id6;
}

namespace {
// Keeps the send size and asks for the layer count; the bitrate change carries it to libvpx.
pjmedia_vid_encode_opt fixedSizeLayers(FactoryCodec& fc, uint32_t layers) {
  // Needs a codec that is already open, since the encoder is reached through its data. With the
  // dynamic size off, the new bitrate cannot change the picture size that the tests compare
  // against.
  fc.data().encoder->setDynamicSize(false);
  pjmedia_vid_encode_opt opt{};
  opt.layers_changed = 1;
  opt.layer_count = layers;
  opt.bitrate_changed = 1;
  opt.bitrate = 300000;
  return opt;
}
}  // namespace

TEST(Vp8Decoder, RoundTripAnnouncesTheFormatFirst) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(640, 360, 800000), PJ_SUCCESS);
  // The publisher is the codec pointer, which is null until open has run, so the log has to be
  // created after it.
  EventLog events(fc.codec);
  const unsigned bytes = 640 * 360 * 3 / 2;
  std::vector<Payload> out;
  std::vector<uint8_t> picture;
  for (int i = 0; i < 10; ++i) {
    FramePtr f(newFrame(640, 360, i));
    ASSERT_EQ(fc.encode(f.get(), 1000 + 33 * i, &out), PJ_SUCCESS);
    // Only the first frame is expected to announce a format; from then on a PJ_ETOOSMALL would
    // fail the check after the branch.
    pj_status_t st = fc.decode(out, &picture, bytes);
    if (i == 0) {
      ASSERT_EQ(st, PJ_ETOOSMALL);
      auto seen = events.take();
      ASSERT_EQ(EventLog::count(seen, PJMEDIA_EVENT_FMT_CHANGED), 1);
      EXPECT_EQ(EventLog::count(seen, PJMEDIA_EVENT_KEYFRAME_FOUND), 1);
      st = fc.decode(out, &picture, bytes);  // the stream hands the frame again
    }
    ASSERT_EQ(st, PJ_SUCCESS) << i;
    ASSERT_EQ(picture.size(), bytes);
    // The decoded picture is compared with the packed source. The compression is lossy, so a PSNR
    // above 30 dB is asked for instead of equal bytes.
    EXPECT_GT(psnr(packed(*f).data(), picture.data(), bytes), 30.0) << i;
  }
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 0);
}

// A stream joined after its key frame: the frames before the next key frame are not given to
// the decoder (which cannot read them), the key frame is asked for, and it restores the picture.
TEST(Vp8Decoder, FramesBeforeTheFirstKeyFrameAreNotDecoded) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(320, 180, 300000), PJ_SUCCESS);
  const pjmedia_vid_encode_opt oneLayer = fixedSizeLayers(fc, 1);
  EventLog events(fc.codec);
  const unsigned bytes = 320 * 180 * 3 / 2;
  std::vector<Payload> out;
  std::vector<uint8_t> picture;
  FramePtr f0(newFrame(320, 180, 0)), f1(newFrame(320, 180, 1)), f2(newFrame(320, 180, 2));
  ASSERT_EQ(fc.encode(f0.get(), 1000, &out, &oneLayer), PJ_SUCCESS);  // not received
  ASSERT_EQ(fc.encode(f1.get(), 1033, &out), PJ_SUCCESS);
  // Static so that the lambda needs no capture and can be passed as a plain function pointer. It
  // is cleared because it would otherwise keep its text if the test ran twice in one process.
  static std::string logged;
  logged.clear();
  pj_log_set_log_func([](int, const char* data, int len) { logged.append(data, static_cast<std::size_t>(len)); });
  EXPECT_EQ(fc.decode(out, &picture, bytes), PJ_SUCCESS);
  // The log function is taken away again before the checks, so later tests do not write into this
  // string.
  pj_log_set_log_func(nullptr);
  EXPECT_TRUE(picture.empty());
  EXPECT_EQ(logged.find("VP8 Decoder error"), std::string::npos) << logged;
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 1);

  pjmedia_vid_encode_opt key{};
  key.force_keyframe = 1;
  ASSERT_EQ(fc.encode(f2.get(), 1066, &out, &key), PJ_SUCCESS);
  ASSERT_EQ(fc.decode(out, &picture, bytes), PJ_ETOOSMALL);  // announces the format
  ASSERT_EQ(fc.decode(out, &picture, bytes), PJ_SUCCESS);
  EXPECT_GT(psnr(packed(*f2).data(), picture.data(), bytes), 30.0);
}

TEST(Vp8Decoder, OutputOneByteShortIsRefused) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(1280, 720, 1500000), PJ_SUCCESS);
  std::vector<Payload> out;
  std::vector<uint8_t> picture;
  FramePtr f(newFrame(1280, 720, 0));
  ASSERT_EQ(fc.encode(f.get(), 1000, &out), PJ_SUCCESS);
  // The exact size of the picture: 1280 * 720 * 3 / 2 = 1382400. The announcement is got out of
  // the way first, so the next refusal can only be about the missing byte.
  ASSERT_EQ(fc.decode(out, &picture, 1382400), PJ_ETOOSMALL);  // announces the format
  EXPECT_EQ(fc.decode(out, &picture, 1382399), PJ_ETOOSMALL);
  EXPECT_TRUE(picture.empty());
  // The same payloads decode once there is room, so the refusal did not use up the frame.
  EXPECT_EQ(fc.decode(out, &picture, 1382400), PJ_SUCCESS);
  EXPECT_EQ(picture.size(), 1382400u);
}

TEST(Vp8Decoder, LossAsksForAKeyFrameWhichRestoresThePicture) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(320, 180, 300000), PJ_SUCCESS);
  // With a single layer the frames after the key frame build on one another, so losing one breaks
  // those that follow.
  const pjmedia_vid_encode_opt oneLayer = fixedSizeLayers(fc, 1);
  EventLog events(fc.codec);
  const unsigned bytes = 320 * 180 * 3 / 2;
  std::vector<Payload> out;
  std::vector<uint8_t> picture;
  uint64_t ms = 1000;
  // Encodes picture i into the shared payload list and moves the clock on by 33 ms. Each call
  // replaces the list, so a frame is lost simply by calling this again without decoding.
  auto next = [&](int i, const pjmedia_vid_encode_opt* opt = nullptr) {
    FramePtr f(newFrame(320, 180, i));
    EXPECT_EQ(fc.encode(f.get(), ms, &out, opt), PJ_SUCCESS);
    ms += 33;
  };
  next(0, &oneLayer);
  ASSERT_EQ(fc.decode(out, &picture, bytes), PJ_ETOOSMALL);
  ASSERT_EQ(fc.decode(out, &picture, bytes), PJ_SUCCESS);
  events.take();

  next(1);  // lost
  next(2);
  EXPECT_EQ(fc.decode(out, &picture, bytes), PJ_SUCCESS);
  EXPECT_TRUE(picture.empty());
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 1);

  next(3);  // an incomplete frame is not decoded either
  // The payloads are whole; only the flag on the first packet marks the frame as incomplete.
  EXPECT_EQ(fc.decode(out, &picture, bytes, PJMEDIA_VID_FRM_INCOMPLETE), PJ_SUCCESS);
  EXPECT_TRUE(picture.empty());
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 1);

  pjmedia_vid_encode_opt key{};
  key.force_keyframe = 1;
  next(4, &key);
  // The size has not changed since the first key frame, so there is no second announcement and one
  // call is enough.
  EXPECT_EQ(fc.decode(out, &picture, bytes), PJ_SUCCESS);
  EXPECT_EQ(picture.size(), bytes);
  auto seen = events.take();
  EXPECT_EQ(EventLog::count(seen, PJMEDIA_EVENT_KEYFRAME_FOUND), 1);
  EXPECT_EQ(EventLog::count(seen, PJMEDIA_EVENT_KEYFRAME_MISSING), 0);
}

// A key frame whose first packet was lost where the stream sees no gap (its first packet
// kept): the rest is neither decoded nor shown, and a key frame is asked for.
TEST(Vp8Decoder, AKeyFrameWithoutItsFirstPacketIsNotDecoded) {
  // Created first so that it also records what is logged while the codec opens.
  media_test::LogRecorder log;
  FactoryCodec fc;
  ASSERT_EQ(fc.open(640, 360, 800000), PJ_SUCCESS);
  EventLog events(fc.codec);
  const unsigned bytes = 640 * 360 * 3 / 2;
  std::vector<Payload> key, key2;
  std::vector<uint8_t> picture;
  FramePtr f0(newFrame(640, 360, 0)), f1(newFrame(640, 360, 1));
  pjmedia_vid_encode_opt force{};
  force.force_keyframe = 1;
  ASSERT_EQ(fc.encode(f0.get(), 1000, &key), PJ_SUCCESS);
  ASSERT_EQ(fc.encode(f1.get(), 1033, &key2, &force), PJ_SUCCESS);
  // At least two packets are needed, or nothing would be left once the first is removed.
  ASSERT_GT(key2.size(), 1u);
  EXPECT_EQ(fc.decode(key, &picture, bytes), PJ_ETOOSMALL);  // announces the format
  events.take();
  const std::vector<Payload> headless(key2.begin() + 1, key2.end());
  EXPECT_EQ(fc.decode(headless, &picture, bytes), PJ_SUCCESS);
  EXPECT_TRUE(picture.empty());
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
  // The complete key frame must still decode after its headless copy was turned away.
  EXPECT_EQ(fc.decode(key2, &picture, bytes), PJ_SUCCESS);
  EXPECT_EQ(picture.size(), bytes);
  EXPECT_EQ(log.count("VP8 Decoder"), 0u) << log.all();
}

TEST(Vp8Decoder, LostTopLayerFrameNeedsNoKeyFrame) {
  FactoryCodec fc;
  ASSERT_EQ(fc.open(320, 180, 300000), PJ_SUCCESS);
  const pjmedia_vid_encode_opt twoLayers = fixedSizeLayers(fc, 2);
  EventLog events(fc.codec);
  const unsigned bytes = 320 * 180 * 3 / 2;
  std::vector<Payload> out;
  std::vector<uint8_t> picture;
  int delivered = 0;
  for (int i = 0; i < 12; ++i) {
    FramePtr f(newFrame(320, 180, i));
    ASSERT_EQ(fc.encode(f.get(), 1000 + 33 * i, &out, i == 0 ? &twoLayers : nullptr), PJ_SUCCESS);
    Vp8PayloadDescriptor d;
    ASSERT_GT(vp8ReadDescriptor(out[0].bytes.data(), out[0].bytes.size(), &d), 0);
    // Layers alternate, even frames in layer 0 and odd ones in layer 1. This is checked for each
    // frame because the test depends on frame 5 being in the upper layer, which the following
    // frames do not need.
    ASSERT_EQ(d.temporalIdx, i % 2);
    if (i == 5) continue;  // a layer-1 frame is lost
    pj_status_t st = fc.decode(out, &picture, bytes);
    // Only frame 0 gets a second try; the same status on a later frame fails the test.
    if (st == PJ_ETOOSMALL && i == 0) st = fc.decode(out, &picture, bytes);
    ASSERT_EQ(st, PJ_SUCCESS) << i;
    delivered += picture.size() == bytes;
  }
  // Twelve frames less the one skipped: every frame handed over must give a full picture.
  EXPECT_EQ(delivered, 11);
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 0);
}

TEST(Vp8Decoder, CorruptDescriptorAndOversizeFrameAreRefused) {
  // No encoder takes part here, since the bad input is written by hand, and no publisher is given
  // because events are not looked at.
  vp8decoder dec(nullptr);
  pjmedia_vid_codec_param p;
  pjmedia_format_init_video(&p.dec_fmt, PJMEDIA_FORMAT_I420, 320, 180, 30, 1);
  ASSERT_EQ(dec.open(&p), PJ_SUCCESS);
  uint8_t truncated[] = {0x90, 0x80};  // picture id announced, missing
  pjmedia_frame pkt;
  pkt.buf = truncated;
  pkt.size = sizeof truncated;
  std::vector<uint8_t> out(1000);
  pjmedia_frame o;
  o.buf = out.data();
  EXPECT_EQ(dec.decode(1, &pkt, 1000, &o), PJ_EINVAL);
  // Each packet is half the assembly buffer plus 10 bytes. One alone would fit, but the pair is 20
  // bytes over, which leaves some margin for the descriptors that are not assembled.
  std::vector<uint8_t> half(vp8decoder::kAssemblyBufferBytes / 2 + 10, 0);
  half[0] = 0x10;
  std::vector<pjmedia_frame> two(2);
  for (auto& f : two) f.buf = half.data(), f.size = half.size();
  EXPECT_EQ(dec.decode(2, two.data(), 1000, &o), PJ_ETOOSMALL);
  // The packets are still there, but a count of zero is refused as a bad argument, not treated as
  // a lost frame.
  EXPECT_EQ(dec.decode(0, two.data(), 1000, &o), PJ_EINVAL);
}
