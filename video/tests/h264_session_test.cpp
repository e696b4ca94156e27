// The Media SDK utilities the H.264 codecs share, the factory's hardware test and the
// software session's parameter-set reader.
#include <gtest/gtest.h>

#include "h264_sps.h"
#include "h264_test_support.h"
#include "video/VideoCodecFactory.h"
#include "video/h264qs_utils.h"

namespace {

using h264test::LogLines;

// No SoftSessionScope is installed here, so the hardware check meets the product's own session and
// is expected to fail. Wanting H.264 in the settings is then not enough: VP8 stays the one codec
// listed.
TEST(H264HardwareTest, ProductSessionFailsAndTheFactoryOffersNoH264) {
  LogLines log;
  VideoCodecFactorySettings s;
  s.h264Wanted = true;
  videotest::FactoryCodec codec(s);
  pjmedia_vid_codec_info rows[4];
  // n goes in as the room in rows and comes back as the number of codecs listed, so it has to be
  // set before the call.
  unsigned n = 4;
  ASSERT_EQ(videoCodecFactory_enumInfo(&codec.factory->base, &n, rows), PJ_SUCCESS);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(rows[0].pt, kVp8Pt);
  // Exact counts, so a support check that ran twice, or a failure that was logged without
  // disabling the codec, would show up here.
  EXPECT_EQ(log.count("H.264 HW acceleration support is failed with error = "), 1u);
  EXPECT_EQ(log.count("H264 hardware acceleration is disabled"), 1u);
}

TEST(H264HardwareTest, SoftwareSessionMakesTheFactoryOfferH264WithItsFmtp) {
  // Declared before the codec, so the software session is in place while the factory is built and,
  // as locals are destroyed in reverse order, is still there when the factory goes away.
  SoftSessionScope soft;
  VideoCodecFactorySettings s;
  s.h264Wanted = true;
  videotest::FactoryCodec codec(s);
  pjmedia_vid_codec_info rows[4];
  unsigned n = 4;
  ASSERT_EQ(videoCodecFactory_enumInfo(&codec.factory->base, &n, rows), PJ_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(rows[0].pt, 97u);
  EXPECT_EQ(rows[0].encoding_name, "H264");
  pjmedia_vid_codec_param param;
  ASSERT_EQ(videoCodecFactory_defaultAttr(&codec.factory->base, &rows[0], &param), PJ_SUCCESS);
  // The vectors are compared element by element, so the order of the fmtp entries matters as well
  // as their values. In profile-level-id, hex 64 is profile 100 (High) and hex 1F is level 31,
  // that is 3.1.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"max-recv-width", "1280"}, {"max-recv-height", "720"}, {"profile-level-id", "64001F"},
      {"packetization-mode", "1"}};
  EXPECT_EQ(param.dec_fmtp.param, expected);
}

TEST(H264HardwareTest, LibraryVersionBelow1_3Fails) {
  struct Case {
    mfxU16 major, minor;
    bool supported;
  };
  // The major number decides before the minor one: 2.0 passes although its minor is below 3, and
  // 0.99 fails although its minor is far above it. 1.2 and 1.3 sit on either side of the limit.
  for (const Case c : {Case{1, 2, false}, Case{1, 3, true}, Case{1, 19, true}, Case{2, 0, true}, Case{0, 99, false}}) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    auto script = std::make_shared<SoftSessionScript>();
    script->version.Major = c.major;
    script->version.Minor = c.minor;
    // The scope lasts for one round of the loop, so each version is probed through its own script.
    SoftSessionScope soft(script);
    LogLines log;
    EXPECT_EQ(checkQuickSyncSupport(), c.supported);
    EXPECT_EQ(log.count("is less than 1.3,"), c.supported ? 0u : 1u);
    EXPECT_EQ(log.count("H.264 HW acceleration support is success with Intel SDK version: "), c.supported ? 1u : 0u);
  }
}

TEST(H264HardwareTest, PartialAccelerationCountsAsFailure) {
  auto script = std::make_shared<SoftSessionScript>();
  // The session does open in this case, only not fully accelerated. The check must turn that into
  // the failure -3, the "unsupported feature" row of the status table below, and not let it pass
  // as a success.
  script->partialInit = true;
  SoftSessionScope soft(script);
  LogLines log;
  EXPECT_FALSE(checkQuickSyncSupport());
  EXPECT_EQ(log.count("H.264 HW acceleration support is failed with error = -3"), 1u);
}

TEST(MfxStatusText, EveryRowOfTheTable) {
  // Besides the named codes 0 to -20, three rows cover the other paths: -99, the value
  // findFreeSurface returns when nothing is free, has its own wording without "line:", while -21
  // and 5 fall through to the generic "Error code" text on both sides of the range.
  const std::pair<int, const char*> rows[] = {
      {0, "No error. line: 7"},
      {-1, "Unknown error line: 7"},
      {-2, "Null pointer.  Check filename/path + permissions? line: 7"},
      {-3, "Unsupported feature/library load error. line: 7"},
      {-4, "Could not allocate memory. line: 7"},
      {-5, "Insufficient IO buffers. line: 7"},
      {-6, "Invalid handle. line: 7"},
      {-7, "Memory lock failure. line: 7"},
      {-8, "Function called before initialization. line: 7"},
      {-9, "Specified object not found. line: 7"},
      {-10, "More input data expected. line: 7"},
      {-11, "More output surfaces expected. line: 7"},
      {-12, "Operation aborted. line: 7"},
      {-13, "HW device lost. line: 7"},
      {-14, "Incompatible video parameters. line: 7"},
      {-15, "Invalid video parameters. line: 7"},
      {-16, "Undefined behavior. line: 7"},
      {-17, "Device operation failure. line: 7"},
      {-18, "More bitstream data expected. line: 7"},
      {-19, "Incompatible audio parameters. line: 7"},
      {-20, "Invalid audio parameters. line: 7"},
      {-99, "GetFreeSurfaceIndex failed 7"},
      {-21, "Error code -21 line: 7"},
      {5, "Error code 5 line: 7"},
  };
  for (const auto& [status, text] : rows) {
    // A new recorder per row starts without lines; the check for exactly one line below depends on
    // that.
    LogLines log;
    mfxStatusText("tag", status, 7);
    ASSERT_EQ(LogLines::lines().size(), 1u);
    EXPECT_NE(LogLines::lines()[0].find(text), std::string::npos) << status << ": " << LogLines::lines()[0];
  }
}

TEST(FindFreeSurface, FirstUnlockedOrMinus99) {
  mfxFrameSurface1 s[3] = {};
  s[0].Data.Locked = 1;
  EXPECT_EQ(findFreeSurface(s, 3), 1);
  // Locked is a count, not a flag: 2 makes a surface as unavailable as 1 does.
  s[1].Data.Locked = s[2].Data.Locked = 2;
  EXPECT_EQ(findFreeSurface(s, 3), -99);
  // A null array is answered like a full one, whatever count comes with it, so callers have a
  // single failure value to test.
  EXPECT_EQ(findFreeSurface(nullptr, 3), -99);
}

TEST(H264VideoMemory, LockLaysOutPlanesByFormat) {
  h264qsvideomem mem;
  // Two 64x32 frames of the format; the second one is locked.
  auto lockSecond = [&](mfxU32 fourcc, mfxFrameAllocResponse& response, mfxFrameData& data) {
    mfxFrameAllocRequest request{};
    request.Info.FourCC = fourcc;
    request.Info.Width = 64;
    request.Info.Height = 32;
    request.NumFrameSuggested = 2;
    request.Type = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
    // An ASSERT inside the lambda only leaves the lambda. The callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops there too and does not go on to use unset
    // plane pointers.
    ASSERT_EQ(mem.alloc(&request, &response), MFX_ERR_NONE);
    ASSERT_EQ(mem.lock(response.mids[1], &data), MFX_ERR_NONE);
  };
  struct Case {
    mfxU32 fourcc;
    mfxU16 pitch;
    ptrdiff_t u, v;  // from Y
  };
  // The luma plane takes 64 * 32 = 2048 bytes. NV12 interleaves the chroma after it, U at 2048 and
  // V at 2049. YV12 stores V first, at 2048, and U a quarter plane (512 bytes) later, at 2560.
  // YUY2 packs Y, U, Y, V in one plane at two bytes per pixel, hence pitch 128 and offsets 1 and
  // 3.
  for (const Case c : {Case{MFX_FOURCC_NV12, 64, 64 * 32, 64 * 32 + 1},
                       Case{MFX_FOURCC_YV12, 64, 64 * 32 + 64 * 32 / 4, 64 * 32}, Case{MFX_FOURCC_YUY2, 128, 1, 3}}) {
    mfxFrameAllocResponse response{};
    mfxFrameData data{};
    ASSERT_NO_FATAL_FAILURE(lockSecond(c.fourcc, response, data));
    EXPECT_EQ(data.Pitch, c.pitch);
    EXPECT_EQ(data.U - data.Y, c.u);
    EXPECT_EQ(data.V - data.Y, c.v);
    EXPECT_EQ(mem.unlock(response.mids[1], &data), MFX_ERR_NONE);
    // Unlocking also clears the plane pointers, so they have to be fetched by a new lock before
    // the next access.
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(mem.free(&response), MFX_ERR_NONE);
  }
  {
    // A8R8G8B8: each pixel's bytes are B, G, R, A.
    mfxFrameAllocResponse response{};
    mfxFrameData data{};
    ASSERT_NO_FATAL_FAILURE(lockSecond(MFX_FOURCC_RGB4, response, data));
    EXPECT_EQ(data.Pitch, 64 * 4);
    ASSERT_NE(data.B, nullptr);
    // B has the lowest address and A lies 3 bytes on. The write below therefore lands 3 + 256 * 31
    // + 252 = 8191 bytes from B, the last byte of a 256 * 32 = 8192 byte frame.
    EXPECT_EQ(data.G - data.B, 1);
    EXPECT_EQ(data.R - data.B, 2);
    EXPECT_EQ(data.A - data.B, 3);
    // The whole frame is there to write.
    data.A[size_t(data.Pitch) * 31 + 63 * 4] = 0xff;
    EXPECT_EQ(mem.unlock(response.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(mem.free(&response), MFX_ERR_NONE);
  }
  {
    // P8: one plane of a byte per pixel, nothing else.
    mfxFrameAllocResponse response{};
    mfxFrameData data{};
    ASSERT_NO_FATAL_FAILURE(lockSecond(MFX_FOURCC_P8, response, data));
    EXPECT_EQ(data.Pitch, 64);
    ASSERT_NE(data.Y, nullptr);
    EXPECT_EQ(data.U, nullptr);
    EXPECT_EQ(data.V, nullptr);
    EXPECT_EQ(data.A, nullptr);
    // Offset 64 * 31 + 63 = 2047 is the last byte of the 2048-byte plane.
    data.Y[size_t(data.Pitch) * 31 + 63] = 0xff;
    EXPECT_EQ(mem.unlock(response.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(mem.free(&response), MFX_ERR_NONE);
  }
  // Every response above was freed, so a count other than zero means that one of the formats leaks
  // its frames.
  EXPECT_EQ(mem.liveFrames(), 0u);
  mfxFrameAllocRequest system{};
  system.Type = MFX_MEMTYPE_SYSTEM_MEMORY;
  mfxFrameAllocResponse response{};
  EXPECT_EQ(mem.alloc(&system, &response), MFX_ERR_UNSUPPORTED);
  mfxFrameData data{};
  // The address of a local was never handed out as a frame id, so lock has to refuse it.
  int unknown = 0;
  EXPECT_EQ(mem.lock(&unknown, &data), MFX_ERR_LOCK_MEMORY);
}

TEST(H264VideoMemory, ExternalDecoderFramesAreSharedAndCounted) {
  h264qsvideomem mem;
  mfxFrameAllocRequest request{};
  request.Info.FourCC = MFX_FOURCC_NV12;
  request.Info.Width = 64;
  request.Info.Height = 64;
  request.NumFrameSuggested = 3;
  // The sharing checked below is for external frames requested for the decoder.
  request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
  mfxFrameAllocResponse a{}, b{};
  ASSERT_EQ(mem.alloc(&request, &a), MFX_ERR_NONE);
  // The same request again gets the same ids, so three frames are live and not six.
  ASSERT_EQ(mem.alloc(&request, &b), MFX_ERR_NONE);
  EXPECT_EQ(a.mids, b.mids);
  EXPECT_EQ(mem.liveFrames(), 3u);
  // Each response holds one reference: the first free leaves the frames in place for b, and the
  // second releases them.
  EXPECT_EQ(mem.free(&a), MFX_ERR_NONE);
  EXPECT_EQ(mem.liveFrames(), 3u);
  EXPECT_EQ(mem.free(&b), MFX_ERR_NONE);
  EXPECT_EQ(mem.liveFrames(), 0u);
}

TEST(H264Vpp, InputPitchDifferentFromTheLumaStrideFailsTheUpload) {
  auto script = std::make_shared<SoftSessionScript>();
  std::unique_ptr<MfxSession> session = makeSoftSession(script);
  // Minor comes first in mfxVersion, so this asks for version 1.3.
  ASSERT_EQ(session->open(MFX_IMPL_HARDWARE_ANY, mfxVersion{{3, 1}}), MFX_ERR_NONE);
  h264qsvideomem mem;
  ASSERT_EQ(mem.attach(*session), MFX_ERR_NONE);
  h264qsvpp vpp;
  ASSERT_EQ(vpp.init(session.get(), &mem, 640, 360, 320, 180), MFX_ERR_NONE);
  mfxFrameAllocRequest request{};
  // outputInfo is read after init, which sets the 320x180 output size; the frame and the surface
  // must both be described by it.
  request.Info = vpp.outputInfo();
  request.NumFrameSuggested = 1;
  request.Type = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
  mfxFrameAllocResponse response{};
  ASSERT_EQ(mem.alloc(&request, &response), MFX_ERR_NONE);
  mfxFrameSurface1 out{};
  out.Info = vpp.outputInfo();
  // The surface carries only a frame id and no plane pointers, so its pixels are reached through
  // the allocator.
  out.Data.MemId = response.mids[0];

  // The planes start at 0, 253440 and 380160. With a stride of 352 and 180 rows, V ends at 443520,
  // inside the 506880 bytes allocated.
  std::vector<uint8_t> camera(704 * 360 * 2, 128);
  const uint8_t* planes[3] = {camera.data(), camera.data() + 704 * 360, camera.data() + 704 * 360 * 3 / 2};
  const int wide[3] = {704, 352, 352};
  LogLines log;
  // The luma stride of 704 does not match the surface pitch of 640, so the upload is refused
  // instead of being copied row by row.
  EXPECT_EQ(vpp.processFrame(planes, wide, &out), MFX_ERR_ABORTED);
  EXPECT_EQ(log.count("Buffer not copied as stride is different i.e pitch = 640 and y_stride = 704"), 1u);
  // The surface was unlocked: the matching frame goes through.
  const int exact[3] = {640, 320, 320};
  EXPECT_EQ(vpp.processFrame(planes, exact, &out), MFX_ERR_NONE);
  mem.free(&response);
}

// A sequence parameter set of a 1280x720 High profile stream (cropped from 1280x736).
const std::vector<uint8_t> kSps720 = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10,
                                      0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x83, 0x19, 0x60};

TEST(H264Sps, ReadsSizeProfileAndLevel) {
  H264SpsInfo info;
  ASSERT_TRUE(readH264Sps(kSps720.data(), kSps720.size(), &info));
  // 100 and 31 are the decimal forms of the 64 and 1F in the factory's profile-level-id.
  EXPECT_EQ(info.profile, 100u);
  EXPECT_EQ(info.level, 31u);
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 720u);
}

// Only the return value counts here; what info holds after a refusal is not checked, so callers
// should not read it.
TEST(H264Sps, RefusesHeadersWhoseFieldsRunPastTheUnit) {
  H264SpsInfo info;
  // Every cut short of the size fields loses them; none is read from past the unit.
  for (size_t n = 0; n < 9; ++n) EXPECT_FALSE(readH264Sps(kSps720.data(), n, &info)) << n;
  // The low five bits of the first byte give the unit type: 0x68 is type 8, while a sequence
  // parameter set is type 7, as in 0x67.
  const std::vector<uint8_t> notSps = {0x68, 0xEB, 0xE3, 0xCB};
  EXPECT_FALSE(readH264Sps(notSps.data(), notSps.size(), &info));
  // Exp-Golomb prefixes of all zeros never end inside the unit.
  const std::vector<uint8_t> zeros = {0x67, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00};
  EXPECT_FALSE(readH264Sps(zeros.data(), zeros.size(), &info));
}

}  // namespace
