/*
 * Encodes RGBA screen frames and hands the result out in packets of at most maxPayload_ bytes.
 * open fixes the limits and builds the session; encode copies a frame into input_, has the encoder
 * fill output_ and returns the first packet; getPacket then moves readOffset_ through the rest. A
 * size change or a requested key frame goes through close, which rebuilds the session and makes
 * its header the next packet to send. Each encode overwrites output_, so the packets of one frame
 * must be fetched before the next call.
 */
#include "video/kscrencoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "pj/log.h"
#include "video/codec_helpers.h"
#include "video/size_ladders.h"
#include "video/video_frame.h"

namespace {
constexpr unsigned kMaxPayload = 1200;
constexpr size_t kOutputSlack = 41834;

// Halves the usual tile until it fits or reaches 16. From 128 a size of 100 gives 64; from 256 a
// size of 50 gives 32; a size of 10 gives 16, which overhangs the frame.
int tileFor(int size, int usual) {
  int tile = usual;
  while (tile > 16 && tile > size) tile /= 2;
  return tile;
}
}  // namespace

kscrencoder::kscrencoder(const void*) {
  name_ = kst::video::tagFor("kscren", this);
  pictureFormat_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_RGBA);
  frameRate_ = 5;
}

kscrencoder::~kscrencoder() { destroyBuffers(); }

pj_status_t kscrencoder::open(pjmedia_vid_codec_param* param) {
  if (!param) return PJ_EINVAL;
  param->enc_mtu = std::min(param->enc_mtu, kMaxPayload);
  if (!pictureFormat_) return PJ_EINVAL;
  const auto& vid = param->enc_fmt.det.vid;
  if (pj_status_t st = setInputSize(vid.size.w, vid.size.h); st != PJ_SUCCESS) return st;
  sizeMode_ = int32_t(param->stream_mode);
  presentation_ = param->stream_mode == 2;
  configuredWidth_ = int32_t(vid.size.w);
  configuredHeight_ = int32_t(vid.size.h);
  frameRate_ = vid.fps.denum ? int32_t(vid.fps.num / vid.fps.denum) : 0;
  maxPayload_ = int32_t(param->enc_mtu);
  maxBitrateKbps_ = int32_t(vid.max_bps / 1000);
  sessionHeaderSize_ = 19;
  quadTree_ = false;
  for (const auto& [name, value] : param->enc_fmtp.param) {
    if (name == "quad-tree-mode" && value == "1") {
      PJ_LOG(4, (name_.c_str(), "Quad tree mode is enabled"));
      sessionHeaderSize_ = 24;
      quadTree_ = true;
    }
  }
  // encode divides by maxPayload_ and getPacket moves forward by at most that much, so zero has to
  // be refused here.
  if (maxPayload_ <= 0) return PJ_EINVAL;
  PJ_LOG(4, (name_.c_str(), "Opening with size %ux%u frame rate %d maxbit rate(kbps) %u max payload size %u",
             vid.size.w, vid.size.h, frameRate_, unsigned(maxBitrateKbps_), unsigned(maxPayload_)));
  if (!presentation_) {
    PJ_LOG(4, (name_.c_str(), "Video mode selected, not allowed for KSTSCREEN CODEC"));
    return PJ_EINVAL;
  }
  PJ_LOG(4, (name_.c_str(), "Presentation mode selected"));
  dynamicSize_ = false;
  selectResolutionTable();
  // Zero differs from any real size, so resize takes the configured size even on a reopen;
  // allocateBuffers works from these two fields.
  currentWidth_ = currentHeight_ = 0;
  resize(configuredWidth_, configuredHeight_);
  return allocateBuffers() ? PJ_SUCCESS : PJMEDIA_CODEC_EFAILED;
}

void kscrencoder::selectResolutionTable() {
  using namespace kst::video;
  // The video encoder's ladders, the 16/9 one topped at 512 kbit/s. Sizing is off for the
  // screen: the table is chosen by the screen's aspect and only reported.
  static constexpr SizeLadderEntry kScreen16x9[] = {
      {0, 320, 180}, {175, 512, 288}, {250, 640, 360}, {350, 848, 480}, {512, 1280, 720}};
  static const SizeLadderSet kLadders{kScreen16x9, std::size(kScreen16x9), nullptr,
                                      kLadder8x5,  std::size(kLadder8x5),  kLadder4x3,
                                      std::size(kLadder4x3), kLadder11x9, std::size(kLadder11x9)};
  if (configuredWidth_ <= 0 || configuredHeight_ <= 0) return;
  maxWidth_ = configuredWidth_;
  maxHeight_ = configuredHeight_;
  selectLadder(kLadders, "");
}

// Does more than log: it fills config_ from the current size and the quality members. It must run
// before kscrMaxDataPacketBytes and kscrCreateEncoder, which are given config_.
void kscrencoder::logConfig() {
  const int width = currentWidth_, height = currentHeight_;
  config_.mFrameWidth = width;
  config_.mFrameHeight = height;
  config_.mColorFormat = 3;
  config_.mFrameStrideBytes = (config_.mColorFormat == 1 ? 3 : 4) * width;
  // Frames (shared windows) smaller than the usual tile take the largest tile that fits, and
  // in quad-tree mode the depth that keeps the smallest squares at 16 pixels or more.
  const int usual = quadTree_ ? 256 : 128;
  config_.mTileWidth = tileFor(width, usual);
  config_.mTileHeight = tileFor(height, usual);
  // Each level halves the tile. A 256 tile keeps depth 3, down to squares of 32; a 64 tile stops
  // at depth 2 with 16, since 64 >> 3 is 8. The smaller tile side decides.
  int depth = quadTree_ ? 3 : 0;
  while (depth > 0 && ((config_.mTileWidth >> depth) < 16 || (config_.mTileHeight >> depth) < 16)) --depth;
  config_.mMaxDepth = depth;
  config_.mBitsPerColorComp = bitsPerComponent_;
  config_.mEncodingSchemes = encodingSchemes_;
  config_.mJpegQuality = jpegQuality_;
  PJ_LOG(4, (name_.c_str(),
             "Encoder Config mFrameStrideBytes %d mFrameWidth %d mFrameHeight %d mTileWidth %d         mTileHeight "
             "%d mMaxDepth %d mColorFormat %d mBitsPerColorComp %d mEncodingSchemes %d mJpegQuality %d",
             config_.mFrameStrideBytes, config_.mFrameWidth, config_.mFrameHeight, config_.mTileWidth,
             config_.mTileHeight, config_.mMaxDepth, config_.mColorFormat, config_.mBitsPerColorComp,
             config_.mEncodingSchemes, config_.mJpegQuality));
}

// Sets up what the session needs in a fixed order: config_ gives the buffer sizes, the buffers
// give io_ its pointers, and createSession uses both. At 1280x720 input_ takes 3686400 bytes and
// output_ at least 3728234.
bool kscrencoder::allocateBuffers() {
  headerPending_ = true;
  std::random_device rd;
  PJ_LOG(4, (name_.c_str(), "KSTSCR encoder initial picture ID is %d", int(rd() & 0x7FFF)));
  logConfig();
  const int width = currentWidth_, height = currentHeight_;
  const size_t stride = size_t(config_.mFrameStrideBytes);
  const size_t inputBytes = stride * size_t(height);
  PJ_LOG(4, (name_.c_str(), "KSTSCR Creating input buffer of size %dx%d frameSize %d", width, height,
             int(inputBytes)));
  // The packet bound covers tiles that overhang the frame, which the usual size may not.
  const size_t outputBytes =
      std::max(size_t(width) * size_t(height) * 4 + kOutputSlack, kscrMaxDataPacketBytes(&config_));
  PJ_LOG(4, (name_.c_str(), "KSTSCR Creating Output buffer of size %dx%d OutBuff size %d", width, height,
             int(outputBytes)));
  try {
    input_.assign(inputBytes, 0);
    output_.assign(outputBytes, 0);
    sessionHeader_.assign(size_t(sessionHeaderSize_), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // io_ holds plain pointers into the vectors, so they must not be resized while the session
  // lives; destroyBuffers clears them together.
  io_.input = input_.data();
  io_.inputSize = int32_t(inputBytes);
  io_.output = output_.data();
  if (!presentation_) {
    PJ_LOG(4, (name_.c_str(), "KSTSCR is not supposed to be used for encoding Video Content"));
    return false;
  }
  return createSession();
}

// Creating the encoder leaves the session header in io_.output. It is copied out at once because
// the first encoded frame is written to the same buffer.
bool kscrencoder::createSession() {
  if (int rc = kscrCreateEncoder(&config_, &io_); rc != 0) {
    PJ_LOG(4, (name_.c_str(), "ScreenCodec creation failed with error %d ", rc));
    return false;
  }
  // Every packet the encoder can write fits the output buffer.
  if (kscrMaxDataPacketBytes(&config_) > output_.size()) return false;
  if (io_.outputLength == sessionHeaderSize_)
    std::memcpy(sessionHeader_.data(), io_.output, size_t(sessionHeaderSize_));
  else
    PJ_LOG(4, (name_.c_str(), "Session header size doesn't match, expected %d actual %d", sessionHeaderSize_,
               io_.outputLength));
  return true;
}

// Also drops unsent bytes: with encodedBytes_ at 0 getPacket reports an empty packet, and with
// input_ empty encode refuses frames until allocateBuffers has run.
void kscrencoder::destroyBuffers() {
  kscrDestroyEncoder(&config_);
  input_ = {};
  output_ = {};
  sessionHeader_ = {};
  io_ = KscrEncoderIo{};
  encodedBytes_ = readOffset_ = 0;
}

// Rebuilds the session at the current size and does not leave the encoder closed. The rebuild's
// result is not returned, so encode looks at config_.state afterwards.
void kscrencoder::close() {
  PJ_LOG(4, (name_.c_str(), "kscrencoder : calling close "));
  destroyBuffers();
  allocateBuffers();
}

// The size is capped only when both sides reach the configured one: against 1280x720, 1920x1080
// becomes 1280x720 but 1920x600 stays. An unchanged size returns early, which spares a rebuild and
// a new header.
int kscrencoder::resize(int width, int height) {
  if (width >= configuredWidth_ && height >= configuredHeight_) {
    width = configuredWidth_;
    height = configuredHeight_;
  }
  if (width == currentWidth_ && height == currentHeight_) return 0;
  currentWidth_ = width;
  currentHeight_ = height;
  PJ_LOG(4, (name_.c_str(), "kscrencoder encoder reinitialized with size %dx%d", width, height));
  if (config_.state) close();
  return 0;
}

pj_status_t kscrencoder::encode(const pjmedia_vid_encode_opt* opt, const pjmedia_frame* input, unsigned,
                                pjmedia_frame* output, pj_bool_t* hasMore, unsigned* packetEstimate) {
  if (!input || !output || !hasMore) return PJ_EINVAL;
  auto* frame = dynamic_cast<webrtc::RGBVideoFrame*>(input->image);
  PJ_LOG(6, (name_.c_str(), "Input frame size: %dx%d; current frame size: %dx%d; input size: %u opt size: %dx%d; "
                            "frame %p; ts=%lld",
             frame ? frame->width() : 0, frame ? frame->height() : 0, currentWidth_, currentHeight_,
             unsigned(input->size), opt ? int(opt->width) : 0, opt ? int(opt->height) : 0,
             static_cast<void*>(input->image), (long long)input->timestamp));
  *hasMore = PJ_FALSE;
  if (opt) {
    // Kept in a member, so a request survives a frame that is rejected below and is met by the
    // next one that passes.
    if (opt->force_keyframe) {
      PJ_LOG(4, (name_.c_str(), "IDR requested for kscr"));
      forceKeyFrame_ = true;
    }
    if (opt->size_changed && opt->width > 0 && opt->height > 0) {
      // Raised before resize so that its cap does not shrink a window that has grown: 1280x720
      // with a new 1920x600 gives limits of 1920x720.
      configuredWidth_ = std::max(configuredWidth_, int32_t(opt->width));
      configuredHeight_ = std::max(configuredHeight_, int32_t(opt->height));
      setInputSize(opt->width, opt->height);
      resize(int(opt->width), int(opt->height));
    }
  }
  setRotation((input->bit_info & PJMEDIA_VID_FRM_ROTATE) != 0);
  if (!frame) return PJ_EINVAL;
  const size_t frameBytes = size_t(std::max(frame->bufferSize(), 0));
  if (frameBytes < m_vafp.framebytes) {
    PJ_LOG(2, (name_.c_str(), "Frame provided is too small (inputSize %u m_vafp.framebytes %u)!",
               unsigned(frameBytes), m_vafp.framebytes));
    return PJ_ETOOSMALL;
  }
  rtpTimestamp_ = input->timestamp * 90;
  if (!config_.state || input_.empty()) return PJMEDIA_CODEC_EFAILED;
  // Still holds after the key-frame rebuild below, because close allocates for the same current
  // size.
  if (frameBytes > input_.size()) {
    PJ_LOG(2, (name_.c_str(), "Input frame size %d is larger than allocated buffer size %d", int(frameBytes),
               int(input_.size())));
    return PJ_ETOOSMALL;
  }
  if (forceKeyFrame_) {
    // A fresh session: a new header, and a black reference so every non-black tile travels.
    PJ_LOG(4, (name_.c_str(), "KSCR encoding an I Frame "));
    close();
    forceKeyFrame_ = false;
    if (!config_.state) return PJMEDIA_CODEC_EFAILED;
  }
  // Copied after a key-frame rebuild: the rebuild makes the input buffer anew.
  std::memcpy(input_.data(), frame->buffer(), frameBytes);
  if (int rc = kscrEncodeFrame(&config_, &io_); rc != 0) {
    PJ_LOG(2, (name_.c_str(), "KSCR encoder call encountered error : %d", rc));
    return PJMEDIA_CODEC_EFAILED;
  }
  encodedBytes_ = uint32_t(io_.outputLength);
  readOffset_ = 0;
  const pj_status_t st = getPacket(0, output, hasMore);
  if (packetEstimate) *packetEstimate = encodedBytes_ / unsigned(maxPayload_) + 1 + (headerPending_ ? 1 : 0);
  headerPending_ = false;
  return st;
}

// The session header travels alone, so the decoder can recognise it by length, and readOffset_
// does not move for it. With 3000 bytes and a 1200 limit the packets are 19, 1200, 1200 and 600.
// The first argument is ignored; the position lives in readOffset_.
pj_status_t kscrencoder::getPacket(unsigned, pjmedia_frame* output, pj_bool_t* hasMore) {
  if (!output || !hasMore) return PJ_EINVAL;
  if (encodedBytes_ == 0) {
    output->size = 0;
    *hasMore = PJ_FALSE;
    return PJ_SUCCESS;
  }
  output->type = PJMEDIA_FRAME_TYPE_VIDEO;
  output->timestamp = rtpTimestamp_;
  // Read before headerPending_ is cleared below, so the packet with the header is marked as a key
  // frame and the data packets after it are not.
  output->bit_info = headerPending_ ? PJMEDIA_VID_FRM_KEYFRAME : 0;
  auto* dst = static_cast<uint8_t*>(output->buf);
  if (headerPending_ && !sessionHeader_.empty()) {
    const size_t n = std::min(sessionHeader_.size(), size_t(maxPayload_));
    if (dst) std::memcpy(dst, sessionHeader_.data(), n);
    output->size = n;
    headerPending_ = false;
  } else {
    const uint32_t n = std::min(encodedBytes_ - readOffset_, uint32_t(maxPayload_));
    if (!dst || n == 0) {
      PJ_LOG(4, (name_.c_str(), "Skipping copy since either src_address is %p or bytes_to_copy is %d",
                 static_cast<void*>(dst), int(n)));
    } else {
      std::memcpy(dst, output_.data() + readOffset_, n);
    }
    output->size = n;
    readOffset_ += n;
  }
  *hasMore = readOffset_ < encodedBytes_ ? PJ_TRUE : PJ_FALSE;
  return PJ_SUCCESS;
}
