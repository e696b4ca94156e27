// The screen codec behind the codec factory: session headers first, payload sizes, key
// frames, the decoder's buffers and requests, and round trips over a scripted desktop.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "kscr_test_support.h"
#include "video/kscrdecoder.h"
#include "video/kscrencoder.h"
#include "vp8_codec_support.h"

using namespace videotest;
using kscrtest::Picture;

namespace {

// Holds one reference for its scope. The frame is released, not deleted, so a reference taken by
// someone else would keep it alive.
struct RgbFrame {
  webrtc::RefCountImpl<webrtc::RGBVideoFrame>* f = new webrtc::RefCountImpl<webrtc::RGBVideoFrame>();
  explicit RgbFrame(const Picture& p) {
    f->AddRef();
    f->CreateFrame(p.px.data(), p.w, p.h, webrtc::kVideoARGB);
  }
  ~RgbFrame() { f->Release(); }
};

struct ScreenCodec : FactoryCodec {
  static VideoCodecFactorySettings settings() {
    VideoCodecFactorySettings s;
    s.screenCodecEnabled = true;
    return s;
  }
  explicit ScreenCodec(const VideoCodecFactorySettings& s = settings()) : FactoryCodec(s) {}
  // Both sides as the factory offers them: quad-tree mode on.
  pj_status_t open(unsigned w, unsigned h, unsigned mode = 2) {
    pjmedia_vid_codec_info info;
    EXPECT_EQ(mgr.get_codec_info(kScreenCodecPt, &info), PJ_SUCCESS);
    EXPECT_EQ(mgr.get_default_param(&info, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = param.dec_fmt.det.vid.size = {w, h};
    param.stream_mode = mode;
    // The encoder normally gets the far end's format parameters. Here the far end is built by the
    // same factory, so the parameters offered for decoding serve for both directions.
    param.enc_fmtp = param.dec_fmtp;
    EXPECT_EQ(mgr.alloc_codec(&info, &codec), PJ_SUCCESS);
    // The status is returned unchecked so that a test can also expect a refusal.
    return codec->op->open(codec, &param);
  }
  // The casts are unchecked, so both accessors are valid only once open() has succeeded with the
  // screen codec.
  kscrencoder& encoder() { return static_cast<kscrencoder&>(*data().encoder); }
  kscrdecoder& decoder() { return static_cast<kscrdecoder&>(*data().decoder); }
  pj_status_t send(const Picture& p, uint64_t ms, std::vector<Payload>* out, const pjmedia_vid_encode_opt* opt = nullptr) {
    RgbFrame frame(p);
    return encode(frame.f, ms, out, opt);
  }
  // The first picture after a header announces the format and is asked for again.
  pj_status_t receive(const std::vector<Payload>& payloads, std::vector<uint8_t>* picture, unsigned outSize) {
    pj_status_t st = decode(payloads, picture, outSize);
    if (st == PJ_ETOOSMALL) st = decode(payloads, picture, outSize);
    return st;
  }
};

}  // namespace

TEST(ScreenCodecWrapper, OpensOnlyForPresentation) {
  ScreenCodec video;
  // Same codec and size as the successful open below; just the stream mode differs, 1 here against
  // the default 2.
  EXPECT_EQ(video.open(640, 480, 1), PJ_EINVAL);
  ScreenCodec screen;
  ASSERT_EQ(screen.open(640, 480), PJ_SUCCESS);
  EXPECT_TRUE(screen.encoder().quadTree());
  EXPECT_EQ(screen.param.enc_mtu, 1200u);
  const KscrEncoderParams& c = screen.encoder().config();
  EXPECT_EQ(c.mTileWidth, 256);
  EXPECT_EQ(c.mMaxDepth, 3);
  EXPECT_EQ(c.mColorFormat, 3);
  EXPECT_EQ(c.mBitsPerColorComp, 6);
  // A bit mask: 6 is 2 + 4. The round trips further down use 3, where the result must be exact,
  // and 7, where bit 4 brings in lossy coding for photos.
  EXPECT_EQ(c.mEncodingSchemes, 6);
  EXPECT_EQ(c.mJpegQuality, 50);
  // The factory's coding settings reach the encoder.
  VideoCodecFactorySettings s = ScreenCodec::settings();
  // Each value differs from the defaults checked above, so an encoder that ignored the settings
  // would fail.
  s.screenBitsPerComponent = 5, s.screenEncodingSchemes = 2, s.screenJpegQuality = 70;
  ScreenCodec chosen(s);
  ASSERT_EQ(chosen.open(640, 480), PJ_SUCCESS);
  EXPECT_EQ(chosen.encoder().config().mBitsPerColorComp, 5);
  EXPECT_EQ(chosen.encoder().config().mEncodingSchemes, 2);
  EXPECT_EQ(chosen.encoder().config().mJpegQuality, 70);
}

// The table the screen encoder reports follows the screen's aspect.
TEST(ScreenCodecWrapper, TheReportedSizeTableFollowsTheScreensAspect) {
  // Static, so the log callback can reach it without a capture; a lambda that captures would not
  // convert to the plain function pointer the logger takes.
  static std::string logged;
  for (const auto& [w, h, table] : {std::tuple{1024u, 768u, "Using 4/3 table"}, {1920u, 1080u, "Using 16/9 table"}}) {
    logged.clear();
    pj_log_set_log_func([](int, const char* data, int len) { logged.append(data, static_cast<std::size_t>(len)); });
    ScreenCodec sc;
    const pj_status_t st = sc.open(w, h);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and would
    // leave the callback installed for later tests.
    pj_log_set_log_func(nullptr);
    ASSERT_EQ(st, PJ_SUCCESS);
    EXPECT_NE(logged.find(table), std::string::npos) << w << "x" << h;
  }
}

TEST(ScreenCodecWrapper, SessionHeaderGoesFirstAfterOpenAndEachKeyFrameRequest) {
  ScreenCodec sc;
  ASSERT_EQ(sc.open(640, 480), PJ_SUCCESS);
  Picture pic(640, 480);
  pic.photo(0, 0, 640, 480, 1);
  std::vector<Payload> out;
  ASSERT_EQ(sc.send(pic, 10, &out), PJ_SUCCESS);
  // The header plus at least two data payloads: the grainy photo does not fit into one payload of
  // 1200 bytes.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0].bytes.size(), 24u);
  EXPECT_EQ(out[0].bytes[0], 1);
  EXPECT_EQ(out[0].bit_info, 1u);
  // 10 ms on a 90 kHz clock is 10 * 90 = 900.
  EXPECT_EQ(out[0].timestamp, 900u);
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_LE(out[i].bytes.size(), 1200u);
    EXPECT_EQ(out[i].bit_info, 0u);
  }
  EXPECT_EQ(out[1].bytes[0], 2);
  ASSERT_EQ(sc.send(pic, 20, &out), PJ_SUCCESS);
  EXPECT_EQ(out[0].bytes[0], 2);  // unchanged: one small data packet
  EXPECT_EQ(out.size(), 1u);
  pjmedia_vid_encode_opt opt{};
  opt.force_keyframe = 1;
  ASSERT_EQ(sc.send(pic, 30, &out, &opt), PJ_SUCCESS);
  EXPECT_EQ(out[0].bytes.size(), 24u);
  EXPECT_EQ(out[0].bit_info, 1u);
  EXPECT_GT(out.size(), 2u);  // the reference started black again
}

TEST(ScreenCodecWrapper, DataBeforeAnyHeaderIsRefusedAndKeyFrameRequestsAreSpaced) {
  ScreenCodec sender, receiver;
  ASSERT_EQ(sender.open(320, 240), PJ_SUCCESS);
  ASSERT_EQ(receiver.open(320, 240), PJ_SUCCESS);
  Picture pic(320, 240);
  pic.photo(0, 0, 320, 240, 2);
  std::vector<Payload> out;
  ASSERT_EQ(sender.send(pic, 1, &out), PJ_SUCCESS);
  // Everything but the leading session header, so the receiver sees valid data it has no format
  // for.
  std::vector<Payload> data(out.begin() + 1, out.end());
  EventLog events(receiver.codec);
  std::vector<uint8_t> picture;
  // With the last request set at -1000, the first one gives a gap of at least 1000 and cannot
  // lower closest; only gaps between real requests count.
  int requests = 0, lastRequest = -1000, closest = 1000;
  for (int call = 0; call < 160; ++call) {
    EXPECT_EQ(receiver.decode(data, &picture, 320 * 240 * 4), PJ_EINVAL);
    if (EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING)) {
      ++requests;
      closest = std::min(closest, call - lastRequest);
      lastRequest = call;
    }
  }
  // The two limits work together: three requests rule out a decoder that asks once and gives up,
  // and gaps of at least 51 calls rule out one that asks on each failure. Within 160 calls that
  // spacing leaves room for four at most, for example at 0, 51, 102 and 153.
  EXPECT_GE(requests, 3);
  EXPECT_GT(closest, 50);
  // The header makes the same data decodable.
  ASSERT_EQ(receiver.receive(out, &picture, 320 * 240 * 4), PJ_SUCCESS);
  EXPECT_GE(kscrtest::regionPsnr(pic, picture, 0, 0, 320, 240), 30.0);
}

TEST(ScreenCodecWrapper, FullHdFrameGrowsTheDecoderBuffer) {
  ScreenCodec sender, receiver;
  ASSERT_EQ(sender.open(1920, 1080), PJ_SUCCESS);
  ASSERT_EQ(receiver.open(1920, 1080), PJ_SUCCESS);
  // 1920 * 1080 * 3 bytes after opening. The decoded picture needs 4 bytes per pixel, 8294400 in
  // all, so the first decode has to enlarge the buffer.
  EXPECT_EQ(receiver.decoder().frameBufferBytes(), 6220800u);
  Picture pic(1920, 1080);
  pic.fill(100, 100, 800, 600, 240, 240, 240);
  std::vector<Payload> out;
  ASSERT_EQ(sender.send(pic, 1, &out), PJ_SUCCESS);
  std::vector<uint8_t> picture;
  ASSERT_EQ(receiver.receive(out, &picture, 1920 * 1080 * 4), PJ_SUCCESS);
  EXPECT_EQ(receiver.decoder().frameBufferBytes(), 8294400u);
  ASSERT_EQ(picture.size(), 8294400u);
  EXPECT_EQ(kscrtest::masklessMismatches(pic, picture, 6), 0);
}

// A desktop session: a text window being typed into, the window dragged, then a photo.
void desktopRoundTrip(int schemes, bool exact) {
  ScreenCodec sender, receiver;
  ASSERT_EQ(sender.open(640, 480), PJ_SUCCESS);
  // The options replace those from the factory after open() and before the first frame, which is
  // then sent as a key frame so that the receiver starts from a header.
  sender.encoder().setCodingOptions(6, schemes, 50);
  pjmedia_vid_encode_opt key{};
  key.force_keyframe = 1;
  ASSERT_EQ(receiver.open(640, 480), PJ_SUCCESS);
  std::vector<uint8_t> picture;
  int windowX = 40, windowY = 40;
  for (int f = 0; f < 12; ++f) {
    Picture pic(640, 480);
    pic.fill(0, 0, 640, 480, 40, 90, 140);  // desktop
    // The window rests at (40, 40) up to frame 7, then jumps to (77, 51) in frame 8 and reaches
    // (188, 84) in frame 11.
    if (f >= 8) windowX = 40 + (f - 7) * 37, windowY = 40 + (f - 7) * 11;
    pic.fill(windowX, windowY, 320, 200, 250, 250, 250);
    // Six more marks per frame, 36 to a line. The final 42 fill one line and put six on the next,
    // which ends 34 rows below the window's top, inside the 40 rows checked for exactness.
    for (int i = 0; i < std::min(f, 7) * 6; ++i) pic.glyph(windowX + 8 + (i % 36) * 8, windowY + 8 + (i / 36) * 14, i);
    const bool photo = f >= 10;
    // Drawn after the window and over its lower right part. In frame 11 the checked text rows end
    // at 123, well above the photo's top at 256. The fixed seed keeps the photo identical in both
    // frames that show it.
    if (photo) pic.photo(352, 256, 280, 200, 77);
    std::vector<Payload> out;
    ASSERT_EQ(sender.send(pic, uint64_t(f) * 200, &out, f == 0 ? &key : nullptr), PJ_SUCCESS);
    // Frames are decoded in order by one receiver, so an error in its reference picture would
    // carry into later frames; the frame number in the message shows where it began.
    ASSERT_EQ(receiver.receive(out, &picture, 640 * 480 * 4), PJ_SUCCESS) << "frame " << f;
    ASSERT_EQ(picture.size(), 640u * 480 * 4);
    if (exact) {
      ASSERT_EQ(kscrtest::masklessMismatches(pic, picture, 6), 0) << "frame " << f;
    } else {
      // The typed lines stay exact: their squares are coded losslessly.
      EXPECT_EQ(kscrtest::masklessMismatches(pic, picture, 6, windowX, windowY, 320, 40), 0) << "frame " << f;
      if (photo) { EXPECT_GE(kscrtest::regionPsnr(pic, picture, 352, 256, 280, 200), 30.0); }
    }
  }
}

TEST(ScreenCodecWrapper, ScriptedDesktopIsExactWithRawAndZlib) { desktopRoundTrip(3, true); }

TEST(ScreenCodecWrapper, ScriptedDesktopKeepsTextExactAndPhotosAbove30DbWithJpeg) { desktopRoundTrip(7, false); }
