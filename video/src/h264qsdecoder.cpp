/*
 * Turns the RTP packets of one H.264 frame into an I420 picture through an Intel Media SDK
 * session. decode() joins the packets, works out whether the frame is whole and a key frame, and
 * drops frames that cannot be decoded while asking for a new key frame. A session is built or
 * rebuilt inside decode(), from the stream header of the frame at hand. decodeLoop() then feeds
 * the SDK until it wants more data and copies the result into the caller's buffer. Errors first
 * lead to a session reset and, if they persist, to a request for VP8.
 */
#include "video/h264qsdecoder.h"

#include <libyuv.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "pj/log.h"

namespace {

// The longest wait for one decoded picture, a full minute. The calling thread blocks meanwhile,
// and a wait that ends without the picture goes to the recovery path of decodeLoop.
constexpr mfxU32 kSyncWaitMs = 60000;
// Warnings without a result are retried this often before they count as an error.
constexpr int kMaxRetries = 1000;

// Rounds up to a multiple of 32: 720 becomes 751 & ~31 = 736.
unsigned align32(unsigned v) { return (v + 31) & ~31u; }

// Inspects one NAL unit (header first); undecided when it settles nothing.
H264FrameStart inspectNal(const uint8_t* nal, size_t length, bool* keyFrame) {
  if (length == 0) return H264FrameStart::undecided;
  switch (nal[0] & 0x1F) {
    case 1:
      // first_mb_in_slice is ue(v): 0 is the single bit 1.
      return length >= 2 && (nal[1] & 0x80) ? H264FrameStart::start : H264FrameStart::noStart;
    // An IDR slice marks a key frame but not its start. The start has to come from the SPS,
    // without which a new session could not be set up.
    case 5:
      *keyFrame = true;
      return H264FrameStart::undecided;
    case 7:
      *keyFrame = true;
      return H264FrameStart::start;
    default: return H264FrameStart::undecided;
  }
}

}  // namespace

// Tells from an RTP payload whether the frame's beginning is present, looking into aggregated and
// fragmented units. keyFrame is only ever set to true here, so the caller clears it for each
// frame.
H264FrameStart inspectH264FrameStart(const uint8_t* payload, size_t length, bool* keyFrame) {
  if (!payload || length == 0 || !keyFrame) return H264FrameStart::undecided;
  const uint8_t type = payload[0] & 0x1F;
  if (type == H264_NAL_STAP_A) {
    // After the one-byte header, every unit is preceded by a 16-bit big-endian size: the bytes
    // 0x00 0x1C announce 28 bytes. A size of 0 or one beyond the payload counts as a lost start.
    size_t off = 1;
    while (off < length) {
      if (length - off < 2) return H264FrameStart::noStart;
      const size_t n = size_t(payload[off]) << 8 | payload[off + 1];
      if (n == 0 || n > length - off - 2) return H264FrameStart::noStart;
      const H264FrameStart r = inspectNal(payload + off + 2, n, keyFrame);
      if (r != H264FrameStart::undecided) return r;
      off += 2 + n;
    }
    return H264FrameStart::undecided;
  }
  if (type == H264_NAL_FU_A) {
    // The top bit of the fragment header marks the first fragment. A later one arriving first
    // means the beginning was lost.
    if (length < 2 || !(payload[1] & 0x80)) return H264FrameStart::noStart;
    // The inner unit: its type from the fragment header, its data after it.
    uint8_t inner[2] = {uint8_t((payload[0] & 0xE0) | (payload[1] & 0x1F)), length > 2 ? payload[2] : uint8_t(0)};
    return inspectNal(inner, length > 2 ? 2 : 1, keyFrame);
  }
  return inspectNal(payload, length, keyFrame);
}

h264qsdecoder::h264qsdecoder(const void* codec) : codec_(codec) {
  name_ = kst::video::tagFor("h264qsdec:", this);
  allocOutputBuffer(kAssemblyBufferBytes);
}

h264qsdecoder::~h264qsdecoder() { close(); }

// Prepares formats and the bitstream buffer but opens no session, since that needs a stream
// header. A layout error is returned only at the end, with the buffer already set up.
pj_status_t h264qsdecoder::open(pjmedia_vid_codec_param* param) {
  PJ_LOG(4, (name_.c_str(), "open"));
  if (!param) return PJ_EINVAL;
  formatInfo_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
  if (!formatInfo_ || !outputBuffer_) return PJ_EINVAL;
  needKeyFrame_ = true;
  decFmt_ = param->dec_fmt;
  const pj_status_t st = layoutFor(decFmt_.det.vid.size.w, decFmt_.det.vid.size.h);
  bitstreamBytes_.assign(kBitstreamBytes, 0);
  if (bitstreamBytes_.size() != kBitstreamBytes) {
    PJ_LOG(1, (name_.c_str(), "Allocation of bitstream data buffer failed"));
    return PJMEDIA_CODEC_EFAILED;
  }
  bitstream_ = mfxBitstream{};
  // bitstream_ borrows the vector's storage, so bitstreamBytes_ must not be resized while the
  // decoder is open.
  bitstream_.Data = bitstreamBytes_.data();
  bitstream_.MaxLength = mfxU32(kBitstreamBytes);
  return st;
}

// Builds a session for the stream whose header is in bitstream_, so decode() has to fill that
// first. sessionReady_ turns true only after every step has succeeded. Most failures leave a
// closed session object behind, which close() disposes of before the next attempt.
pj_status_t h264qsdecoder::initSession() {
  PJ_LOG(4, (name_.c_str(), "init"));
  session_ = newMfxSession();
  mfxStatus st = session_->open(MFX_IMPL_HARDWARE_ANY, mfxVersion{{3, 1}});
  if (st != MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    session_.reset();
    return PJMEDIA_CODEC_EFAILED;
  }
  decParams_ = mfxVideoParam{};
  decParams_.mfx.CodecId = MFX_CODEC_AVC;
  decParams_.mfx.NumThread = 1;
  decParams_.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  decParams_.AsyncDepth = 1;
  sessionReady_ = false;
  st = session_->decodeHeader(&bitstream_, &decParams_);
  if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    session_->close();
    return PJMEDIA_CODEC_EFAILED;
  }
  if (tooBig(decParams_.mfx.FrameInfo.CropW, decParams_.mfx.FrameInfo.CropH)) {
    session_->close();
    session_.reset();
    return PJ_ETOOSMALL;
  }
  mfxFrameAllocRequest request{};
  st = session_->decodeQueryIOSurf(&decParams_, &request);
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (name_.c_str(), "H264 partial acceleration is active(QueryIOSurf)"));
    // Partial acceleration asks for the fallback but is not an error: setup continues and this
    // decoder stays usable.
    requestVp8Fallback(codec_, kFallbackDecoder);
  } else if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    session_->close();
    return PJMEDIA_CODEC_EFAILED;
  }
  const auto& fi = decParams_.mfx.FrameInfo;
  const unsigned pitch = align32(fi.Width), rows = align32(fi.Height);
  // All surfaces share one block. A coded size of 1280x720 gives 1280 * 736 * 3 / 2 = 1413120
  // bytes per surface, with chroma at offset 942080, and surface 2 starts at 2826240.
  const size_t frameBytes = size_t(pitch) * rows * 3 / 2;
  const size_t count = request.NumFrameSuggested ? request.NumFrameSuggested : 1;
  surfaceMemory_.assign(frameBytes * count, 0);
  surfaces_.assign(count, mfxFrameSurface1{});
  if (surfaceMemory_.size() != frameBytes * count || surfaces_.size() != count) {
    PJ_LOG(1, (name_.c_str(), "Not able to allocated memory for surfacebuffers"));
    session_->close();
    return PJMEDIA_CODEC_EFAILED;
  }
  for (size_t i = 0; i < count; ++i) {
    mfxFrameSurface1& s = surfaces_[i];
    s.Info = fi;
    s.Data.Pitch = mfxU16(pitch);
    s.Data.Y = surfaceMemory_.data() + i * frameBytes;
    s.Data.UV = s.Data.Y + size_t(pitch) * rows;
    s.Data.U = s.Data.UV;
    s.Data.V = s.Data.UV + 1;
  }
  PJ_LOG(4, (name_.c_str(),
             "H264 Decoder will be initialized with Crop WxH = %ux%u, Actual WxH = %ux%u, FPS = %u/%u, FourCC = %x, "
             "CodecLevel = %u, CodecProfile = %u",
             unsigned(fi.CropW), unsigned(fi.CropH), unsigned(fi.Width), unsigned(fi.Height), unsigned(fi.FrameRateExtN),
             unsigned(fi.FrameRateExtD), unsigned(fi.FourCC), unsigned(decParams_.mfx.CodecLevel),
             unsigned(decParams_.mfx.CodecProfile)));
  st = session_->decodeInit(&decParams_);
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (name_.c_str(), "H264 partial acceleration is active(Init)"));
    requestVp8Fallback(codec_, kFallbackDecoder);
  } else if (st < MFX_ERR_NONE) {
    mfxStatusText(name_.c_str(), st, __LINE__);
    session_->close();
    return PJMEDIA_CODEC_EFAILED;
  }
  decoderInit_ = true;
  mfxVideoParam current{};
  session_->decodeGetVideoParam(&current);
  sessionWidth_ = current.mfx.FrameInfo.CropW;
  sessionHeight_ = current.mfx.FrameInfo.CropH;
  sessionReady_ = true;
  PJ_LOG(4, (name_.c_str(), "Initialized h264 decoder successfully"));
  return PJ_SUCCESS;
}

// The decoder and its session go first and the surfaces after them, because the SDK may write to
// surfaceMemory_ until then. needKeyFrame_ and resetPending_ are left as they are. Calling it
// without a session is fine.
pj_status_t h264qsdecoder::close() {
  PJ_LOG(5, (name_.c_str(), "close"));
  pj_status_t result = PJ_SUCCESS;
  if (session_) {
    if (decoderInit_) session_->decodeClose();
    decoderInit_ = false;
    const mfxStatus st = session_->close();
    if (st != MFX_ERR_NONE) {
      mfxStatusText(name_.c_str(), st, __LINE__);
      result = PJMEDIA_CODEC_EFAILED;
    }
    session_.reset();
  }
  surfaces_.clear();
  surfaceMemory_.clear();
  surfaceFailures_.reset();
  sessionReady_ = false;
  return result;
}

// Compares the I420 size with outSize_, which decode() sets on each call. 1280x720 needs 1382400
// bytes, so a buffer of 1000000 is refused. The product is 64 bits wide so that large sides cannot
// wrap.
bool h264qsdecoder::tooBig(unsigned w, unsigned h) const {
  // A key frame announcing a picture the renderer's buffer cannot take is refused before
  // any session or surface is sized after it.
  const uint64_t bytes = uint64_t(w) * h * 3 / 2;
  if (bytes <= outSize_) return false;
  PJ_LOG(2, (name_.c_str(), "FrameSize(%ux%u) too big(Buffer provided by render is %u)", w, h, outSize_));
  return true;
}

// Once the flag is set, decode() drops frames until a complete key frame arrives.
void h264qsdecoder::keyFrameMissing(uint64_t ts) {
  needKeyFrame_ = true;
  publishKeyFrameMissing(ts, codec_);
}

// A dropped frame often still returns PJ_SUCCESS, with output left at PJMEDIA_FRAME_TYPE_NONE and
// size 0. Callers must check the type and not just the status.
pj_status_t h264qsdecoder::decode(pj_size_t count, pjmedia_frame packets[], unsigned outSize, pjmedia_frame* output) {
  if (!packets || count == 0 || !output || !outputBuffer_ || bitstreamBytes_.empty()) return PJ_EINVAL;
  output->size = 0;
  output->type = PJMEDIA_FRAME_TYPE_NONE;
  output->bit_info = 0;
  const uint64_t ts = packets[0].timestamp;
  output->timestamp = ts;
  outSize_ = outSize;
  keyFrameInFrame_ = false;

  size_t assembled = 0;
  bool settled = false, frameStart = false, overflow = false;
  unpacketizer_.reset();
  for (pj_size_t i = 0; i < count; ++i) {
    const auto* payload = static_cast<const uint8_t*>(packets[i].buf);
    const size_t length = payload ? packets[i].size : 0;
    // The incomplete mark is taken from the first packet alone; later packets can only add to it
    // through an unpacketizing error.
    if (i == 0) incompleteFrame_ = (packets[i].bit_info & PJMEDIA_VID_FRM_INCOMPLETE) != 0;
    if (length == 0) continue;
    if (!overflow) {
      const pj_status_t st = unpacketizer_.unpacketize(payload, length, outputBuffer_, outputBufferSize_, &assembled);
      if (st == PJ_ETOOSMALL) {
        // A frame larger than the assembly buffer is dropped whole.
        PJ_LOG(2, (name_.c_str(), "h264qsdec: frame larger than %u bytes dropped", unsigned(outputBufferSize_)));
        overflow = true;
      } else if (st != PJ_SUCCESS) {
        incompleteFrame_ = true;
      }
    }
    // Packets are inspected until one settles the question. An access unit delimiter settles
    // nothing, for instance, and the SPS after it then does.
    if (!settled && !incompleteFrame_) {
      const H264FrameStart r = inspectH264FrameStart(payload, length, &keyFrameInFrame_);
      if (r != H264FrameStart::undecided) {
        settled = true;
        frameStart = r == H264FrameStart::start;
      }
    }
  }
  if (overflow) {
    incompleteFrame_ = true;
    assembled = 0;
  }

  // Only fragments whose start was lost: an incomplete frame, not an empty one.
  const bool lostStart = settled && !frameStart;
  if (assembled == 0 && !overflow && !lostStart) {
    PJ_LOG(2, (name_.c_str(), "h264qsdec: No valid NAL types in the frame buffer. Packet count = %u Incomplete frame = %d",
               unsigned(count), int(incompleteFrame_)));
    for (pj_size_t i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(packets[i].buf);
      PJ_LOG(4, (name_.c_str(), "h264qsdec: Pkt:%u Payload len = %u Nal type = %u Buf size = %u", unsigned(i),
                 unsigned(packets[i].size), p && packets[i].size ? unsigned(p[0] & 0x1F) : 0u, unsigned(outSize)));
    }
    keyFrameMissing(ts);
    return PJ_EINVAL;
  }
  // Without a proven start the frame counts as incomplete. A slice whose first macroblock is not 0
  // shows that earlier slices are missing.
  if (!frameStart) incompleteFrame_ = true;
  // A complete key frame ends the wait for one and an incomplete one starts it. Other frames leave
  // the flag alone.
  if (keyFrameInFrame_) needKeyFrame_ = incompleteFrame_;
  if (incompleteFrame_ || needKeyFrame_) {
    keyFrameMissing(ts);
    return PJ_SUCCESS;
  }

  // The assembly buffer is smaller than the bitstream buffer, so the frame always fits.
  std::memcpy(bitstream_.Data, outputBuffer_, assembled);
  // The SDK moves the offset forward as it consumes data, so it is set back for each frame.
  bitstream_.DataOffset = 0;
  bitstream_.DataLength = mfxU32(assembled);
  bitstream_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
  bitstream_.TimeStamp = ts;

  // The header of a key frame is read before decoding, so that a picture too large for the
  // caller's buffer is refused while the running session stays intact.
  if (keyFrameInFrame_ && sessionReady_) {
    mfxVideoParam header{};
    header.mfx.CodecId = MFX_CODEC_AVC;
    const mfxStatus st = session_->decodeHeader(&bitstream_, &header);
    if (st < MFX_ERR_NONE) {
      mfxStatusText(name_.c_str(), st, __LINE__);
      return PJMEDIA_CODEC_EFAILED;
    }
    const unsigned w = header.mfx.FrameInfo.CropW, h = header.mfx.FrameInfo.CropH;
    if (tooBig(w, h)) {
      keyFrameMissing(ts);
      return PJ_ETOOSMALL;
    }
    if (w != sessionWidth_ && h != sessionHeight_) {
      PJ_LOG(3, (name_.c_str(), "Frame resolution changed, NewWidth = %d,NewHeight = %d,OldWidth = %d, OldHeight = %d",
                 int(w), int(h), int(sessionWidth_), int(sessionHeight_)));
      resetPending_ = true;
    }
  }
  // After a decoder error needKeyFrame_ is set too, so the frame that gets here is a complete key
  // frame with the header initSession() needs. resetPending_ is cleared only on success, so a
  // failed rebuild is tried again with a later frame.
  if (resetPending_) {
    close();
    const pj_status_t st = initSession();
    if (st == PJ_ETOOSMALL) {
      keyFrameMissing(ts);
      return st;
    }
    if (st != PJ_SUCCESS) {
      PJ_LOG(2, (name_.c_str(), "Reset failed switching to vp8"));
      requestVp8Fallback(codec_, kFallbackDecoder);
      return st;
    }
    resetPending_ = false;
  }
  return decodeLoop(outSize, output, ts);
}

// Calls the SDK repeatedly for one frame. MFX_ERR_MORE_DATA is the normal way out: it says the
// input is used up, and whether a picture came out is kept in delivered.
pj_status_t h264qsdecoder::decodeLoop(unsigned outSize, pjmedia_frame* output, uint64_t ts) {
  if (!surfaceFailures_) surfaceFailures_.emplace(*clock_);
  bool delivered = false;
  mfxStatus st = MFX_ERR_NONE;
  for (int tries = 0;; ++tries) {
    // A free surface is looked up on each pass because the SDK may have locked the one from the
    // pass before.
    int index = findFreeSurface(surfaces_.data(), int(surfaces_.size()));
    if (index < 0) {
      mfxStatusText(name_.c_str(), index, __LINE__);
      // A single shortage fails just this frame; VP8 is requested once update() reports that
      // shortages are too frequent.
      if (surfaceFailures_->update()) {
        PJ_LOG(2, (name_.c_str(), "Switching to vp8 as GetFreeSurfaceIndex failure rate (%u) is more frequent",
                   unsigned(surfaceFailures_->lastRate())));
        requestVp8Fallback(codec_, kFallbackDecoder);
      }
      return PJMEDIA_CODEC_EFAILED;
    }
    mfxFrameSurface1* out = nullptr;
    mfxSyncPoint sync = nullptr;
    st = session_->decodeFrameAsync(&bitstream_, &surfaces_[size_t(index)], &out, &sync);
    // Turns an endless run of warnings into an error, so the loop ends and recovery starts.
    if (tries >= kMaxRetries && st > MFX_ERR_NONE && !sync) st = MFX_ERR_UNDEFINED_BEHAVIOR;
    if (st == MFX_WRN_DEVICE_BUSY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // MFX_ERR_MORE_SURFACE is negative but not a failure; the next pass offers another surface.
    // Once the retries are used up, it falls through to the error exit below.
    if (st == MFX_ERR_MORE_SURFACE && tries < kMaxRetries) continue;
    if (st > MFX_ERR_NONE && !sync) continue;
    if (st < MFX_ERR_NONE || !sync || !out) break;
    st = session_->syncOperation(sync, kSyncWaitMs);
    if (st != MFX_ERR_NONE) break;

    mfxVideoParam current{};
    if (session_->decodeGetVideoParam(&current) < MFX_ERR_NONE) return PJMEDIA_CODEC_EFAILED;
    const unsigned w = out->Info.CropW, h = out->Info.CropH;
    // A new size is announced before any pixels are copied. The layout is updated and PJ_ETOOSMALL
    // returned, so this picture is not delivered and the caller can provide a fitting buffer for
    // later ones.
    if (formatPending_ || w != decodedLayout_.size.w || h != decodedLayout_.size.h) {
      decFmt_.det.vid.size = {w, h};
      formatPending_ = false;
      publishCodecEvent(PJMEDIA_EVENT_FMT_CHANGED, ts, codec_, {PJMEDIA_VID_CODEC_DIR_DECODING, w, h, decFmt_.id},
                        &decFmt_);
      const pj_status_t ls = layoutFor(w, h);
      return ls != PJ_SUCCESS ? ls : PJ_ETOOSMALL;
    }
    // A damaged picture is withheld, and a key frame is requested so that later frames do not
    // build on it.
    if (out->Data.Corrupted) {
      keyFrameMissing(ts);
      return PJ_SUCCESS;
    }
    const size_t bytes = size_t(decodedLayout_.framebytes);
    if (outSize < size_t(w) * h * 3 / 2 || outSize < bytes || !output->buf) {
      PJ_LOG(2, (name_.c_str(), "FrameSize too big"));
      return PJ_ETOOSMALL;
    }
    auto* y = static_cast<uint8_t*>(output->buf);
    // The planes lie back to back in the caller's buffer. With luma of 921600 bytes and chroma of
    // 230400 each, U starts at 921600 and V at 1152000.
    uint8_t* u = y + decodedLayout_.plane_bytes[0];
    uint8_t* v = u + decodedLayout_.plane_bytes[1];
    libyuv::NV12ToI420(out->Data.Y, out->Data.Pitch, out->Data.UV, out->Data.Pitch, y, decodedLayout_.strides[0], u,
                       decodedLayout_.strides[1], v, decodedLayout_.strides[2], int(w), int(h));
    delivered = true;
  }
  if (st == MFX_ERR_MORE_DATA) {
    // A frame that ends normally wipes out earlier errors, so only failures in a row lead to VP8.
    recoverAttempts_ = 0;
    if (keyFrameInFrame_) {
      keyFrameDecoded_ = true;
      PJ_LOG(4, (name_.c_str(), "got a key frame"));
      publishCodecEvent(PJMEDIA_EVENT_KEYFRAME_FOUND, ts, codec_, {int64_t(ts)});
    }
    if (delivered) {
      output->size = decodedLayout_.framebytes;
      output->type = PJMEDIA_FRAME_TYPE_VIDEO;
      output->timestamp = ts;
    }
    if (needKeyFrame_) {
      if (referenceFrameSelection_ && keyFrameDecoded_) {
        needKeyFrame_ = false;
        publishCodecEvent(PJMEDIA_FOURCC('V', 'P', 'L', 'I'), ts, codec_, {int64_t(ts)});
        PJ_LOG(4, (name_.c_str(), "Sending a PLI message"));
      }
      if (needKeyFrame_) publishKeyFrameMissing(ts, codec_);
    }
    return PJ_SUCCESS;
  }
  mfxStatusText(name_.c_str(), st, __LINE__);
  // The first two errors each schedule a reset and wait for a key frame. A third without a normal
  // end in between finds the counter at 2 and requests VP8.
  if (recoverAttempts_ >= 2) {
    PJ_LOG(2, (name_.c_str(), "H264 hardware acceleration failed, switching to VP8"));
    requestVp8Fallback(codec_, kFallbackDecoder);
    return PJMEDIA_CODEC_EFAILED;
  }
  ++recoverAttempts_;
  PJ_LOG(2, (name_.c_str(), "Error in decoder,trying to recovere attempt = %d", recoverAttempts_));
  resetPending_ = true;
  keyFrameMissing(ts);
  return PJ_SUCCESS;
}
