// The H.264 encoder and decoder on the software session: real streams through the buffer
// handling, the state machines, the parameter-set checks and the key-frame requests.
#include <gtest/gtest.h>

#include "h264_test_support.h"

namespace {

using h264test::decodeFrame;
using h264test::decoderParam;
using h264test::encodeFrame;
using h264test::encoderParam;
using h264test::LogLines;
using h264test::openEncoder;
using h264test::TestEncoder;
using videotest::EventLog;
using videotest::FramePtr;
using videotest::Payload;

// Runs encoder and decoder on a scripted session and judges them by status, payloads, events and
// log lines. Codecs and EventLog are given the address of this tag, which ties the events to the
// codec under test. Payloads from encodeFrame go straight into decodeFrame without RTP. Faults
// come from the script in SoftSessionScope: busy replies, encode or decode errors, lost surfaces
// and a failing open. The scope is made before the codecs, so it outlives them.
const int kCodecTag = 0;

// Returns the fall-back events out of those it takes. The other types it takes are dropped, so a
// test that counts those as well has to take them first.
std::vector<pjmedia_event> fallbacks(EventLog& events) {
  std::vector<pjmedia_event> out;
  for (const auto& e : events.take())
    if (e.type == PJMEDIA_EVENT_HW_CODEC_FALLBACK) out.push_back(e);
  return out;
}

TEST(H264Encoder, PacketizationModeFromTheFmtp) {
  SoftSessionScope soft;
  struct Case {
    const char* value;
    int mode;
    bool warned;
  };
  // The value 2 is accepted as mode 1 without a word, while 3 is outside the known modes and
  // becomes single NAL with a warning.
  for (const Case c : {Case{"0", 0, false}, Case{"1", 1, false}, Case{"2", 1, false}, Case{"3", 0, true}}) {
    SCOPED_TRACE(c.value);
    LogLines log;
    h264qsencoder enc(&kCodecTag);
    auto p = encoderParam(320, 180, 200);
    // The parameter has to be in place before openEncoder, as the mode is checked right after
    // opening.
    p.enc_fmtp.param.emplace_back("packetization-mode", c.value);
    ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
    EXPECT_EQ(enc.packetizationMode(), c.mode);
    EXPECT_EQ(log.count("invalid H.264 packetization mode (3) using single NAL"), c.warned ? 1u : 0u);
  }
}

TEST(H264Encoder, PresentationModeIsRefusedAndAFailedSessionFallsBackAtTheFirstFrame) {
  SoftSessionScope soft;
  {
    h264qsencoder enc(&kCodecTag);
    // The last argument selects the presentation mode, which is refused at open and not put off to
    // the first frame.
    auto p = encoderParam(1280, 720, 500, 2);
    EXPECT_EQ(openEncoder(enc, p), PJMEDIA_CODEC_EFAILED);
  }
  // Set after the first encoder is done, so it hits the second alone. The failed session does not
  // fail the open: the encoder reports it with the first frame, when it also asks for the switch.
  soft.script().openStatus = MFX_ERR_UNSUPPORTED;
  LogLines log;
  EventLog events(&kCodecTag);
  h264qsencoder enc(&kCodecTag);
  auto p = encoderParam(320, 180, 200);
  EXPECT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  EXPECT_EQ(log.count("encoder init failed in open,will switch vp8 once encoding is started"), 1u);
  FramePtr frame(videotest::newFrame(320, 180, 0));
  std::vector<Payload> out;
  EXPECT_EQ(encodeFrame(enc, frame.get(), 33, &out), PJMEDIA_CODEC_EFAILED);
  const auto fb = fallbacks(events);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].values[0], int64_t(PJMEDIA_FORMAT_VP8));
  // The second value tells the side that gave up: 1 for the encoder, 2 for the decoder.
  EXPECT_EQ(fb[0].values[1], 1);
}

TEST(H264Codec, EncodedFramesDecodeBackToThePicture) {
  SoftSessionScope soft;
  h264qsencoder enc(&kCodecTag);
  auto p = encoderParam(640, 360, 350);
  ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  ASSERT_TRUE(enc.initialised());
  EXPECT_EQ(enc.encoderParams().mfx.FrameInfo.CropW, 640);
  h264qsdecoder dec(&kCodecTag);
  auto dp = decoderParam(640, 360);
  ASSERT_EQ(dec.open(&dp), PJ_SUCCESS);
  EventLog events(&kCodecTag);
  std::vector<uint8_t> picture;
  const unsigned outSize = 640 * 360 * 3 / 2;
  int delivered = 0;
  for (int n = 0; n < 8; ++n) {
    FramePtr frame(videotest::newFrame(640, 360, n));
    std::vector<Payload> payloads;
    ASSERT_EQ(encodeFrame(enc, frame.get(), 1000 + 33 * uint64_t(n), &payloads), PJ_SUCCESS);
    ASSERT_FALSE(payloads.empty());
    for (const auto& pl : payloads) {
      EXPECT_LE(pl.bytes.size(), 1200u);
      // RTP video time runs at 90 kHz, so milliseconds are multiplied by 90: frame 1 at 1033 ms
      // has timestamp 92970.
      EXPECT_EQ(pl.timestamp, (1000 + 33 * uint64_t(n)) * 90);
      EXPECT_EQ(pl.bit_info, n == 0 ? 5u : 0u);
    }
    // The key frame is given once, although its answer is PJ_ETOOSMALL. The decoder must have kept
    // it, because frame 1 is predicted from it and has to decode to a good picture.
    const pj_status_t st = decodeFrame(dec, payloads, &picture, outSize);
    if (n == 0) {
      EXPECT_EQ(st, PJ_ETOOSMALL);  // the format is announced first
      continue;
    }
    ASSERT_EQ(st, PJ_SUCCESS);
    ASSERT_EQ(picture.size(), outSize);
    const auto source = videotest::packed(*frame);
    EXPECT_GT(videotest::psnr(source.data(), picture.data(), outSize), 28.0) << n;
    ++delivered;
  }
  // Eight frames less the first, whose call announced the format.
  EXPECT_EQ(delivered, 7);
  const auto seen = events.take();
  EXPECT_EQ(EventLog::count(seen, PJMEDIA_EVENT_FMT_CHANGED), 1);
  EXPECT_EQ(EventLog::count(seen, PJMEDIA_EVENT_KEYFRAME_MISSING), 0);
}

TEST(H264Codec, BusyDeviceIsWaitedOut) {
  SoftSessionScope soft;
  h264qsencoder enc(&kCodecTag);
  auto p = encoderParam(320, 180, 200);
  ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  h264qsdecoder dec(&kCodecTag);
  auto dp = decoderParam(320, 180);
  ASSERT_EQ(dec.open(&dp), PJ_SUCCESS);
  std::vector<uint8_t> picture;
  for (int n = 0; n < 3; ++n) {
    // Conversion, encoding and decoding each hear "busy" a few times.
    soft.script().busyReplies = 4;
    FramePtr frame(videotest::newFrame(320, 180, n));
    std::vector<Payload> payloads;
    ASSERT_EQ(encodeFrame(enc, frame.get(), 100 + 40 * uint64_t(n), &payloads), PJ_SUCCESS);
    // The encoder has used up its busy replies, so the count is set again for the decoder.
    soft.script().busyReplies = 4;
    EXPECT_EQ(decodeFrame(dec, payloads, &picture, 320 * 180 * 3 / 2), n == 0 ? PJ_ETOOSMALL : PJ_SUCCESS);
  }
  EXPECT_EQ(picture.size(), 320u * 180 * 3 / 2);
  // Zero shows that the last call really met the busy replies and did not pass without them.
  EXPECT_EQ(soft.script().busyReplies, 0);
}

TEST(H264Encoder, KeyFramesOnRequestAndAtTheInterval) {
  SoftSessionScope soft;
  TestEncoder enc(&kCodecTag);
  auto p = encoderParam(320, 180, 200);
  ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  enc.setKeyFrameInterval(6);
  pjmedia_vid_encode_opt force{}, pli{};
  force.force_keyframe = 1;
  pli.pli_received = 1;
  // A frame that is not a key frame moves the counter by two, so the interval of 6 comes
  // every fourth frame after a key frame.
  const struct {
    const pjmedia_vid_encode_opt* opt;
    bool key;
  } frames[] = {{nullptr, true},  {nullptr, false}, {nullptr, false}, {&force, true}, {nullptr, false},
                {&pli, true},     {nullptr, false}, {nullptr, false}, {nullptr, false}, {nullptr, true}};
  // The key frame forced at 3 restarts the count, otherwise frame 4 would be due. The one asked
  // for by a picture loss indication at 5 restarts it again: frames 6, 7 and 8 bring it to 2, 4
  // and 6, and frame 9 is a key frame without a request.
  for (size_t n = 0; n < std::size(frames); ++n) {
    FramePtr frame(videotest::newFrame(320, 180, int(n)));
    std::vector<Payload> out;
    ASSERT_EQ(encodeFrame(enc, frame.get(), 100 + 40 * n, &out, frames[n].opt), PJ_SUCCESS);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].bit_info == 5, frames[n].key) << n;
  }
}

TEST(H264Encoder, EncodeRateFollowsTheMeasuredCameraRateInStepsOf5) {
  SoftSessionScope soft;
  h264qsencoder enc(&kCodecTag);
  auto p = encoderParam(320, 180, 200);
  ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  // The session starts at 30, and this stays until enough camera times have been seen.
  EXPECT_EQ(soft.script().lastFrameRate, 30);
  FramePtr frame(videotest::newFrame(320, 180, 0));
  std::vector<Payload> out;
  // 24 frames a second: the rate changes once the 45-sample window is full.
  for (int n = 0; n < 44; ++n) ASSERT_EQ(encodeFrame(enc, frame.get(), 1000 + n * 1000 / 24, &out), PJ_SUCCESS);
  EXPECT_EQ(soft.script().lastFrameRate, 30);
  for (int n = 44; n < 50; ++n) ASSERT_EQ(encodeFrame(enc, frame.get(), 1000 + n * 1000 / 24, &out), PJ_SUCCESS);
  // The measured 24 is set as 25, the nearest multiple of 5, while the measurement itself stays
  // 24.
  EXPECT_EQ(soft.script().lastFrameRate, 25);
  EXPECT_EQ(enc.lastMeasuredFps(), 24u);
}

TEST(H264Encoder, TwoEncodeErrorsRecoverAndTheThirdFallsBackToVp8) {
  // Both rounds build everything anew, so errors counted in one do not carry into the other.
  for (int errors : {2, 3}) {
    SCOPED_TRACE(errors);
    SoftSessionScope soft;
    h264qsencoder enc(&kCodecTag);
    auto p = encoderParam(320, 180, 200);
    ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
    LogLines log;
    EventLog events(&kCodecTag);
    soft.script().encodeErrors = errors;
    FramePtr frame(videotest::newFrame(320, 180, 0));
    std::vector<Payload> out;
    // Each failing call returns an error, also when the recovery behind it works. The caller loses
    // that frame.
    for (int n = 0; n < errors; ++n)
      EXPECT_EQ(encodeFrame(enc, frame.get(), 100 + 40 * uint64_t(n), &out), PJMEDIA_CODEC_EFAILED);
    EXPECT_EQ(log.count("Error in encoder,trying to recovere attempt = 1"), 1u);
    EXPECT_EQ(log.count("Error in encoder,trying to recovere attempt = 2"), 1u);
    const auto fb = fallbacks(events);
    if (errors == 3) {
      EXPECT_EQ(log.count("Switching to vp8 as recover attempts are over"), 1u);
      ASSERT_EQ(fb.size(), 1u);
      EXPECT_EQ(fb[0].values[1], 1);
    } else {
      EXPECT_TRUE(fb.empty());
      // The same encoder goes on without being opened again, which shows that the recovery left it
      // usable.
      EXPECT_EQ(encodeFrame(enc, frame.get(), 500, &out), PJ_SUCCESS);
      EXPECT_FALSE(out.empty());
    }
  }
}

TEST(H264Encoder, MaxKbpsByRateControl) {
  struct Case {
    mfxU16 minor;
    unsigned kbps;
    mfxU16 method;
    mfxU16 maxKbps;
  };
  // VBR below API 1.13: the threshold of the first larger row (848x480 at 400 on the High
  // ladder); video conferencing mode: 1.2 x the target.
  for (const Case c : {Case{12, 350, MFX_RATECONTROL_VBR, 400}, Case{13, 350, MFX_RATECONTROL_VCM, 420}}) {
    SCOPED_TRACE(c.minor);
    // The version is written before the scope takes the script, so the encoder already finds it
    // when it opens and picks its rate control.
    auto script = std::make_shared<SoftSessionScript>();
    script->version.Minor = c.minor;
    SoftSessionScope soft(script);
    h264qsencoder enc(&kCodecTag);
    auto p = encoderParam(1280, 720, c.kbps);
    ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
    // The rate decides the size: at 350 kbit/s the requested 1280x720 is reduced to 640 wide.
    EXPECT_EQ(enc.encoderParams().mfx.FrameInfo.CropW, 640);
    EXPECT_EQ(enc.ladderIndex(), 5);
    EXPECT_EQ(enc.encoderParams().mfx.RateControlMethod, c.method);
    EXPECT_EQ(enc.encoderParams().mfx.MaxKbps, c.maxKbps);
    EXPECT_EQ(enc.encoderParams().mfx.CodecProfile, MFX_PROFILE_AVC_HIGH);
  }
}

TEST(H264Encoder, ResolutionStepsWalkTheLadder) {
  SoftSessionScope soft;
  h264qsencoder enc(&kCodecTag);
  auto p = encoderParam(1280, 720, 700);
  ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  EXPECT_EQ(enc.encoderParams().mfx.FrameInfo.CropW, 1280);
  FramePtr frame(videotest::newFrame(1280, 720, 0));
  std::vector<Payload> out;
  pjmedia_vid_encode_opt step{};
  // Step 1 goes down a row and step 2 goes up, starting from index 5: 4, 3, 4, 5. The last step up
  // finds no higher row, so the encoder stays at 1280 and still encodes the frame.
  const struct {
    uint32_t step;
    int index;
    mfxU16 width;
  } rows[] = {{1, 4, 848}, {1, 3, 640}, {2, 4, 848}, {2, 5, 1280}, {2, 5, 1280}};
  uint64_t ms = 100;
  for (const auto& r : rows) {
    step.resolution_step = r.step;
    // The step is carried by the frame itself, and index and size have changed by the time the
    // call returns.
    ASSERT_EQ(encodeFrame(enc, frame.get(), ms += 40, &out, &step), PJ_SUCCESS);
    EXPECT_EQ(enc.ladderIndex(), r.index);
    EXPECT_EQ(enc.encoderParams().mfx.FrameInfo.CropW, r.width);
  }
}

TEST(H264Encoder, FrequentSurfaceShortagesFallBack) {
  SoftSessionScope soft;
  // Time moves only by advance, so the failure rate does not depend on how fast the test runs. The
  // clock is declared before the encoder that is given its address.
  pj::FakeClock clock;
  h264qsencoder enc(&kCodecTag);
  enc.setClock(&clock);
  auto p = encoderParam(320, 180, 200);
  ASSERT_EQ(openEncoder(enc, p), PJ_SUCCESS);
  // Set after the open, so the encoder starts normally and the shortages begin with the frames.
  soft.script().loseSurfaces = true;
  LogLines log;
  EventLog events(&kCodecTag);
  FramePtr frame(videotest::newFrame(320, 180, 0));
  std::vector<Payload> out;
  int failures = 0;
  for (int n = 1; n <= 12; ++n) {
    clock.advance(100);
    if (encodeFrame(enc, frame.get(), uint64_t(n) * 100, &out) != PJ_SUCCESS) ++failures;
    // Asked after each frame, so n is the exact call that brought the fall-back. By then the clock
    // has moved 1100 ms and 3 of the 11 calls have succeeded.
    if (!fallbacks(events).empty()) {
      // Eight shortages in the first 1.1 s.
      EXPECT_EQ(n, 11);
      EXPECT_EQ(failures, 8);
      EXPECT_EQ(log.count("Switching to vp8 as GetFreeSurfaceIndex failure rate (8) is more frequent"), 1u);
      return;
    }
  }
  FAIL() << "no fall-back";
}

// ---- decoder ----

TEST(H264Decoder, FrameStartInspection) {
  using R = H264FrameStart;
  // The low five bits of a NAL header are its type: 0x67 is a sequence parameter set (7), 0x68 a
  // picture parameter set (8), 0x41 a slice (1), 0x7C and 0x5C are fragments (28). A fragment's
  // second byte has the start bit on top and the real type below: 0x85 starts an IDR slice, 0x05
  // continues one. In an aggregation packet each unit follows a 16-bit size, so a size of 9 with
  // two bytes left runs past the end.
  const struct {
    const char* name;
    // A slice header begins with its first macroblock in Exp-Golomb code, where a leading 1 bit
    // means 0. So 0x9A starts a picture and 0x40 does not.
    std::vector<uint8_t> payload;
    R result;
    bool key;
  } cases[] = {
      {"aggregation led by a parameter set", {24, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}, R::start, true},
      {"aggregation of a slice with macroblock 0", {24, 0, 2, 0x68, 0xCE, 0, 2, 0x41, 0x9A}, R::start, false},
      {"aggregation running past the payload", {24, 0, 2, 0x68, 0xCE, 0, 9, 0x67, 0x42}, R::noStart, false},
      {"fragment without the start bit", {0x7C, 0x05, 0x88}, R::noStart, false},
      {"first fragment of an IDR slice", {0x7C, 0x85, 0x88}, R::undecided, true},
      {"first fragment of a slice at macroblock 0", {0x5C, 0x81, 0x9A}, R::start, false},
      {"slice that does not start at macroblock 0", {0x41, 0x40}, R::noStart, false},
      {"picture parameter set alone", {0x68, 0xCE}, R::undecided, false},
  };
  for (const auto& c : cases) {
    // Set to false for each case, so a true left by the one before cannot pass for this one.
    bool key = false;
    EXPECT_EQ(inspectH264FrameStart(c.payload.data(), c.payload.size(), &key), c.result) << c.name;
    EXPECT_EQ(key, c.key) << c.name;
  }
}

// Opens a decoder for 1280x720 before each test and supplies key frames of any size from keyFrame.
// Members are built in the order declared and destroyed in reverse, so soft has to stand before
// dec to be there for the decoder's whole life.
class H264DecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dp = decoderParam(1280, 720);
    ASSERT_EQ(dec.open(&dp), PJ_SUCCESS);
  }
  // The payloads of a key frame of the given size.
  std::vector<Payload> keyFrame(unsigned w, unsigned h, int n = 0) {
    // A new encoder for each call makes its first frame a key frame. The index n changes the
    // picture and its time, so two key frames of one size still differ.
    h264qsencoder enc(&kCodecTag);
    auto p = encoderParam(w, h, 2000);
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a vector cannot do.
    EXPECT_EQ(openEncoder(enc, p), PJ_SUCCESS);
    FramePtr frame(videotest::newFrame(int(w), int(h), n));
    std::vector<Payload> out;
    EXPECT_EQ(encodeFrame(enc, frame.get(), 1000 + 40 * uint64_t(n), &out), PJ_SUCCESS);
    return out;
  }
  SoftSessionScope soft;
  h264qsdecoder dec{&kCodecTag};
  std::vector<uint8_t> picture;
  const unsigned outSize = 1280 * 720 * 3 / 2;
};

TEST_F(H264DecoderTest, FrameOfContinuationFragmentsIsIncompleteAndAsksForAKeyFrame) {
  // A session has to run first, so that the request for a key frame below comes from the loss and
  // not from the start.
  ASSERT_EQ(decodeFrame(dec, keyFrame(640, 360), &picture, outSize), PJ_ETOOSMALL);
  ASSERT_FALSE(dec.needKeyFrame());
  EventLog events(&kCodecTag);
  // Neither second byte has the start bit: 0x05 is a middle fragment and 0x45 the last one, as
  // when the first packet of a frame is lost.
  const std::vector<Payload> lostStart = {{{0x7C, 0x05, 1, 2, 3}}, {{0x7C, 0x45, 4, 5}}};
  // A lost start is not an error for the caller: the call succeeds with no picture and the decoder
  // asks for a key frame.
  EXPECT_EQ(decodeFrame(dec, lostStart, &picture, outSize), PJ_SUCCESS);
  EXPECT_TRUE(picture.empty());
  EXPECT_TRUE(dec.needKeyFrame());
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
}

TEST_F(H264DecoderTest, KeyFrameReinitialisesTheSessionOnlyWhenWidthAndHeightBothChange) {
  ASSERT_EQ(decodeFrame(dec, keyFrame(1280, 720), &picture, outSize), PJ_ETOOSMALL);
  EXPECT_EQ(soft.script().decoderInits, 1);
  EXPECT_EQ(dec.sessionWidth(), 1280u);
  // Only the height changes: the session goes on (the renderer hears of the new format).
  EXPECT_EQ(decodeFrame(dec, keyFrame(1280, 640), &picture, outSize), PJ_ETOOSMALL);
  EXPECT_EQ(soft.script().decoderInits, 1);
  LogLines log;
  EXPECT_EQ(decodeFrame(dec, keyFrame(640, 360), &picture, outSize), PJ_ETOOSMALL);
  EXPECT_EQ(soft.script().decoderInits, 2);
  EXPECT_EQ(dec.sessionWidth(), 640u);
  // The old height is 720 and not 640: the session kept the size it was made with when the height
  // alone changed.
  EXPECT_EQ(log.count("Frame resolution changed, NewWidth = 640,NewHeight = 360,OldWidth = 1280, OldHeight = 720"), 1u);
  // The same size again needs no new announcement, so this key frame is delivered at once.
  EXPECT_EQ(decodeFrame(dec, keyFrame(640, 360, 1), &picture, outSize), PJ_SUCCESS);
  EXPECT_EQ(picture.size(), 640u * 360 * 3 / 2);
}

TEST_F(H264DecoderTest, FrameLargerThanTheAssemblyBufferIsDroppedAndAsksForAKeyFrame) {
  std::vector<Payload> huge;
  // Of the 831 fragments of 1200 bytes, the first has the start bit and none has the end bit. The
  // frame starts correctly and simply grows past the buffer.
  std::vector<uint8_t> fragment(1200, 0x55);
  fragment[0] = 0x7C;
  fragment[1] = 0x85;
  huge.push_back({fragment});
  fragment[1] = 0x05;
  for (int i = 0; i < 830; ++i) huge.push_back({fragment});  // ~996 kB
  EventLog events(&kCodecTag);
  EXPECT_EQ(decodeFrame(dec, huge, &picture, outSize), PJ_SUCCESS);
  EXPECT_TRUE(picture.empty());
  EXPECT_TRUE(dec.needKeyFrame());
  EXPECT_EQ(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 1);
  // The decoder is whole: the next key frame decodes.
  EXPECT_EQ(decodeFrame(dec, keyFrame(640, 360), &picture, outSize), PJ_ETOOSMALL);
  EXPECT_FALSE(dec.needKeyFrame());
}

TEST_F(H264DecoderTest, KeyFrameLargerThanTheRenderersBufferIsRefusedBeforeTheSessionIsSized) {
  const auto big = keyFrame(1280, 720);
  EventLog events(&kCodecTag);
  // Before any session, and with one running at a smaller size.
  EXPECT_EQ(decodeFrame(dec, big, &picture, 640 * 360 * 3 / 2), PJ_ETOOSMALL);
  // The picture needs 1382400 bytes and the renderer offers 345600. The refusal has to come before
  // a session is made for a size that could not be delivered.
  EXPECT_EQ(soft.script().decoderInits, 0);
  EXPECT_TRUE(dec.needKeyFrame());
  ASSERT_EQ(decodeFrame(dec, keyFrame(640, 360), &picture, 640 * 360 * 3 / 2), PJ_ETOOSMALL);  // format first
  ASSERT_EQ(decodeFrame(dec, keyFrame(640, 360, 1), &picture, 640 * 360 * 3 / 2), PJ_SUCCESS);
  EXPECT_EQ(decodeFrame(dec, big, &picture, 640 * 360 * 3 / 2), PJ_ETOOSMALL);
  // Width and height both differ from the running session, which would normally make a new one.
  // The count stays at 1 because the buffer is checked first.
  EXPECT_EQ(soft.script().decoderInits, 1);
  EXPECT_GE(EventLog::count(events.take(), PJMEDIA_EVENT_KEYFRAME_MISSING), 2);
  EXPECT_TRUE(fallbacks(events).empty());
}

TEST_F(H264DecoderTest, DecodeErrorsAskForKeyFramesThenFallBack) {
  ASSERT_EQ(decodeFrame(dec, keyFrame(640, 360), &picture, outSize), PJ_ETOOSMALL);
  LogLines log;
  EventLog events(&kCodecTag);
  // Set after the first key frame, so the errors fall on a running session.
  soft.script().decodeErrors = 3;
  for (int n = 1; n <= 2; ++n) {
    // The first two errors are hidden from the caller, who sees success, while the decoder asks
    // for a key frame each time. The third one ends the attempts with an error status and the
    // fall-back event.
    EXPECT_EQ(decodeFrame(dec, keyFrame(640, 360, n), &picture, outSize), PJ_SUCCESS);
    EXPECT_TRUE(dec.needKeyFrame());
  }
  EXPECT_EQ(log.count("Error in decoder,trying to recovere attempt = 2"), 1u);
  EXPECT_TRUE(fallbacks(events).empty());
  EXPECT_EQ(decodeFrame(dec, keyFrame(640, 360, 3), &picture, outSize), PJMEDIA_CODEC_EFAILED);
  const auto fb = fallbacks(events);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].values[1], 2);
}

}  // namespace
