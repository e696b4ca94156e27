/*
 * Implements the MfxSession interface in software: OpenH264 encodes, libavcodec decodes and libyuv
 * converts and scales, while a shared script injects failures and collects counts. The work is
 * finished inside the async calls; a surface given to the encoder or decoder merely stays locked
 * and listed until syncOperation releases it. The encoder and the video processing reach pixels
 * through the frame allocator, which must therefore be set before their frame calls, whereas the
 * decoder writes straight through the work surface's pointers. SoftSessionScope installs a factory
 * for such sessions and clears it when it ends.
 */
#include "soft_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <libyuv.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "h264_sps.h"

namespace {

// Takes one unit from a scripted count and tells whether there was one: from 2, two calls return
// true and the third false. A failed exchange reloads v, so the loop tests the fresh value and
// concurrent callers cannot push the count below zero.
bool takeOne(std::atomic<int>& n) {
  int v = n.load();
  while (v > 0)
    if (n.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

class SoftSession final : public MfxSession {
 public:
  explicit SoftSession(std::shared_ptr<SoftSessionScript> s) : script_(std::move(s)) {}
  ~SoftSession() override { close(); }

  // A scripted failure leaves opened_ as it was, so on a new session the two queries below keep
  // answering that it is not initialized. The encoder, decoder and video processing go by their
  // own state instead.
  mfxStatus open(mfxIMPL, mfxVersion) override {
    if (script_->openStatus != MFX_ERR_NONE) return script_->openStatus;
    opened_ = true;
    return MFX_ERR_NONE;
  }
  mfxStatus queryVersion(mfxVersion* v) override {
    if (!opened_) return MFX_ERR_NOT_INITIALIZED;
    *v = script_->version;
    return MFX_ERR_NONE;
  }
  mfxStatus queryImpl(mfxIMPL* impl) override {
    *impl = MFX_IMPL_HARDWARE;
    return opened_ ? MFX_ERR_NONE : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus setHandle(mfxHandleType, mfxHDL) override { return MFX_ERR_NONE; }
  // The struct is copied, but what its pthis points to must stay alive. Null resets it to an empty
  // allocator, after which the encoder and the video processing answer MFX_ERR_LOCK_MEMORY.
  mfxStatus setFrameAllocator(mfxFrameAllocator* a) override {
    allocator_ = a ? *a : mfxFrameAllocator{};
    return MFX_ERR_NONE;
  }
  bool needsDevice() const override { return false; }
  // Nothing is left to wait for, so this only gives back locks, and for all listed surfaces at
  // once, since each sync point is just this session's address. With loseSurfaces the last encoded
  // surface keeps its lock; as the list is emptied too, no later sync takes that lock back.
  mfxStatus syncOperation(mfxSyncPoint sync, mfxU32) override {
    if (!sync) return MFX_ERR_NULL_PTR;
    for (mfxFrameSurface1* s : inFlight_)
      if (s->Data.Locked > 0 && !(s == encodeSurface_ && script_->loseSurfaces)) --s->Data.Locked;
    inFlight_.clear();
    encodeSurface_ = nullptr;
    return MFX_ERR_NONE;
  }
  // The parts answer MFX_ERR_NOT_INITIALIZED when they were not running; that is ignored here, so
  // closing twice, as when the destructor follows an explicit close, still succeeds.
  mfxStatus close() override {
    encodeClose();
    decodeClose();
    vppClose();
    opened_ = false;
    return MFX_ERR_NONE;
  }

  // ---- encoder ----
  mfxStatus encodeQuery(mfxVideoParam* in, mfxVideoParam* out) override {
    if (!in || !out) return MFX_ERR_NULL_PTR;
    // The struct copy would replace the caller's array of extension buffers in out with the one
    // from in, so it is saved and put back. The contents of the buffers are not copied.
    if (in != out) {
      mfxExtBuffer** ext = out->ExtParam;
      const mfxU16 n = out->NumExtParam;
      *out = *in;
      out->ExtParam = ext, out->NumExtParam = n;
    }
    return in->mfx.FrameInfo.CropW == 0 ? MFX_ERR_INVALID_VIDEO_PARAM : MFX_ERR_NONE;
  }
  mfxStatus encodeQueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request) override {
    if (!par || !request) return MFX_ERR_NULL_PTR;
    *request = mfxFrameAllocRequest{};
    request->Info = par->mfx.FrameInfo;
    request->NumFrameMin = request->NumFrameSuggested = 2;
    // Frames in video memory are reached by their MemId, which is why encodeFrameAsync goes
    // through the allocator's Lock.
    request->Type = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME;
    return script_->partialQueryIOSurf ? MFX_WRN_PARTIAL_ACCELERATION : MFX_ERR_NONE;
  }
  mfxStatus encodeInit(mfxVideoParam* par) override {
    if (!par) return MFX_ERR_NULL_PTR;
    // A second init without encodeClose is refused, as it would overwrite the pointer to the live
    // encoder.
    if (encoder_) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) return MFX_ERR_MEMORY_ALLOC;
    encParams_ = *par;
    // The extension array belongs to the caller and may be gone when the stored parameters are
    // read back.
    encParams_.ExtParam = nullptr, encParams_.NumExtParam = 0;
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    const auto& fi = par->mfx.FrameInfo;
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = fi.CropW;
    p.iPicHeight = fi.CropH;
    p.iTargetBitrate = int(par->mfx.TargetKbps) * 1000;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    // 30000/1001 gives about 29.97; a zero denominator falls back to 30 rather than dividing by
    // it.
    p.fMaxFrameRate = fi.FrameRateExtD ? float(fi.FrameRateExtN) / float(fi.FrameRateExtD) : 30.0f;
    // No periodic key frames: later ones are requested through ctrl in encodeFrameAsync.
    p.uiIntraPeriod = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    auto& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = fi.CropW;
    layer.iVideoHeight = fi.CropH;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // The encoder is destroyed and nulled, so later calls see it as not initialized and encodeInit
    // can be tried again.
    if (encoder_->InitializeExt(&p) != 0) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    ++script_->encoderInits;
    note();
    // The warning follows a complete initialization, so the encoder is usable with either result.
    return script_->partialInit ? MFX_WRN_PARTIAL_ACCELERATION : MFX_ERR_NONE;
  }
  mfxStatus encodeReset(mfxVideoParam* par) override {
    if (!encoder_) return MFX_ERR_NOT_INITIALIZED;
    if (!par) return MFX_ERR_NULL_PTR;
    const auto& fi = par->mfx.FrameInfo;
    // Only bitrate and frame rate change on the running encoder; a new picture size needs
    // encodeClose and encodeInit.
    if (fi.CropW != encParams_.mfx.FrameInfo.CropW || fi.CropH != encParams_.mfx.FrameInfo.CropH)
      return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    int bps = int(par->mfx.TargetKbps) * 1000;
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &bps);
    float fps = fi.FrameRateExtD ? float(fi.FrameRateExtN) / float(fi.FrameRateExtD) : 30.0f;
    encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
    mfxExtBuffer** ext = encParams_.ExtParam;
    encParams_ = *par;
    encParams_.ExtParam = ext, encParams_.NumExtParam = 0;
    ++script_->encoderResets;
    note();
    return MFX_ERR_NONE;
  }
  mfxStatus encodeGetVideoParam(mfxVideoParam* par) override {
    if (!encoder_) return MFX_ERR_NOT_INITIALIZED;
    if (!par) return MFX_ERR_NULL_PTR;
    mfxExtBuffer** ext = par->ExtParam;
    const mfxU16 n = par->NumExtParam;
    *par = encParams_;
    par->ExtParam = ext, par->NumExtParam = n;
    const auto& fi = encParams_.mfx.FrameInfo;
    // Room for one uncompressed 4:2:0 picture, in units of 1000 bytes and at least 64. For 1280 x
    // 720 that is 1382400 bytes, so 1382 + 1 = 1383.
    par->mfx.BufferSizeInKB = mfxU16(std::max<size_t>(size_t(fi.Width) * fi.Height * 3 / 2 / 1000 + 1, 64));
    return MFX_ERR_NONE;
  }
  mfxStatus encodeFrameAsync(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                             mfxSyncPoint* sync) override {
    if (!encoder_) return MFX_ERR_NOT_INITIALIZED;
    if (!surface || !bs || !sync) return MFX_ERR_NULL_PTR;
    // Scripted replies come before any surface or bitstream is touched, so the caller can repeat
    // the call unchanged. With both counts at 1 the first call is busy, the second fails and the
    // third encodes.
    if (takeOne(script_->busyReplies)) return MFX_WRN_DEVICE_BUSY;
    if (takeOne(script_->encodeErrors)) return MFX_ERR_DEVICE_FAILED;
    const auto& fi = encParams_.mfx.FrameInfo;
    const int w = fi.CropW, h = fi.CropH;
    // Lock fills in this local copy, so the pointers in the surface itself are not altered.
    mfxFrameData data = surface->Data;
    if (!allocator_.Lock || allocator_.Lock(allocator_.pthis, surface->Data.MemId, &data) != MFX_ERR_NONE)
      return MFX_ERR_LOCK_MEMORY;
    // Chroma sizes round up for odd pictures: 5 x 3 needs 15 + 2 * (3 * 2) = 27 bytes.
    i420_.resize(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2));
    uint8_t* y = i420_.data();
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t((w + 1) / 2) * ((h + 1) / 2);
    libyuv::NV12ToI420(data.Y, data.Pitch, data.UV, data.Pitch, y, w, u, (w + 1) / 2, v, (w + 1) / 2, w, h);
    // The surface can be unlocked already, as the encoder reads only the copy in i420_.
    allocator_.Unlock(allocator_.pthis, surface->Data.MemId, &data);

    if (ctrl && (ctrl->FrameType & MFX_FRAMETYPE_IDR)) encoder_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w, pic.iPicHeight = h;
    pic.iStride[0] = w, pic.iStride[1] = pic.iStride[2] = (w + 1) / 2;
    pic.pData[0] = y, pic.pData[1] = u, pic.pData[2] = v;
    // From 90 kHz ticks to milliseconds, 3000 becoming 33; the bitstream gets the unrounded value
    // further down.
    pic.uiTimeStamp = (long long)(surface->Data.TimeStamp / 90);
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return MFX_ERR_UNDEFINED_BEHAVIOR;
    size_t total = 0;
    for (int l = 0; l < info.iLayerNum; ++l)
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) total += size_t(info.sLayerInfo[l].pNalLengthInByte[n]);
    // The new data is appended behind what the bitstream still holds. The total is checked before
    // the first copy, so a buffer that is too small stays untouched.
    if (bs->DataOffset + bs->DataLength + total > bs->MaxLength) return MFX_ERR_NOT_ENOUGH_BUFFER;
    uint8_t* out = bs->Data + bs->DataOffset + bs->DataLength;
    for (int l = 0; l < info.iLayerNum; ++l) {
      // The NAL units of a layer lie one after another in pBsBuf, so their summed length allows a
      // single copy.
      size_t layerBytes = 0;
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) layerBytes += size_t(info.sLayerInfo[l].pNalLengthInByte[n]);
      std::memcpy(out, info.sLayerInfo[l].pBsBuf, layerBytes);
      out += layerBytes;
    }
    bs->DataLength += mfxU32(total);
    bs->TimeStamp = surface->Data.TimeStamp;
    bs->FrameType = info.eFrameType == videoFrameTypeIDR ? mfxU16(MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF)
                                                         : mfxU16(MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    // The lock marks the surface as in use until syncOperation, as with an encoder still working
    // on it.
    ++surface->Data.Locked;
    inFlight_.push_back(surface);
    encodeSurface_ = surface;
    ++script_->framesEncoded;
    *sync = reinterpret_cast<mfxSyncPoint>(this);
    return MFX_ERR_NONE;
  }
  mfxStatus encodeClose() override {
    if (!encoder_) return MFX_ERR_NOT_INITIALIZED;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
    return MFX_ERR_NONE;
  }

  // ---- decoder ----
  mfxStatus decodeHeader(mfxBitstream* bs, mfxVideoParam* par) override {
    if (!bs || !par) return MFX_ERR_NULL_PTR;
    H264SpsInfo sps;
    // The bitstream is only looked at: offset and length stay, so the same bytes can then go to
    // decodeFrameAsync.
    if (!findH264Sps(bs->Data + bs->DataOffset, bs->DataLength, &sps)) return MFX_ERR_MORE_DATA;
    auto& fi = par->mfx.FrameInfo;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    // Width and Height are the coded size, such as 1920 x 1088, and CropW and CropH the visible
    // part, 1920 x 1080. decodeFrameAsync checks pictures against Width and Height.
    fi.Width = mfxU16(sps.codedWidth), fi.Height = mfxU16(sps.codedHeight);
    fi.CropX = fi.CropY = 0;
    fi.CropW = mfxU16(sps.width), fi.CropH = mfxU16(sps.height);
    // A fixed rate, not one read from the stream.
    fi.FrameRateExtN = 30, fi.FrameRateExtD = 1;
    par->mfx.CodecProfile = mfxU16(sps.profile);
    par->mfx.CodecLevel = mfxU16(sps.level);
    return MFX_ERR_NONE;
  }
  mfxStatus decodeQueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request) override {
    if (!par || !request) return MFX_ERR_NULL_PTR;
    *request = mfxFrameAllocRequest{};
    request->Info = par->mfx.FrameInfo;
    request->NumFrameMin = request->NumFrameSuggested = 3;
    // System memory, because decodeFrameAsync writes through Data.Y and Data.UV without calling
    // Lock.
    request->Type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;
    return script_->partialQueryIOSurf ? MFX_WRN_PARTIAL_ACCELERATION : MFX_ERR_NONE;
  }
  mfxStatus decodeInit(mfxVideoParam* par) override {
    if (!par) return MFX_ERR_NULL_PTR;
    if (decoder_) return MFX_ERR_UNDEFINED_BEHAVIOR;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    decoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!decoder_) return MFX_ERR_UNSUPPORTED;
    // Frame threading would hold pictures back, while decodeFrameAsync asks for a picture right
    // after sending its packet.
    decoder_->thread_count = 1;
    decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(decoder_, codec, nullptr) < 0) {
      avcodec_free_context(&decoder_);
      return MFX_ERR_UNSUPPORTED;
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    decParams_ = *par;
    decParams_.ExtParam = nullptr, decParams_.NumExtParam = 0;
    ++script_->decoderInits;
    return script_->partialInit ? MFX_WRN_PARTIAL_ACCELERATION : MFX_ERR_NONE;
  }
  mfxStatus decodeGetVideoParam(mfxVideoParam* par) override {
    if (!decoder_) return MFX_ERR_NOT_INITIALIZED;
    if (!par) return MFX_ERR_NULL_PTR;
    *par = decParams_;
    return MFX_ERR_NONE;
  }
  mfxStatus decodeFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                             mfxSyncPoint* sync) override {
    if (!decoder_) return MFX_ERR_NOT_INITIALIZED;
    if (!work || !out || !sync) return MFX_ERR_NULL_PTR;
    if (takeOne(script_->busyReplies)) return MFX_WRN_DEVICE_BUSY;
    if (takeOne(script_->decodeErrors)) return MFX_ERR_DEVICE_FAILED;
    // A null or empty bitstream sends nothing and only collects a picture the decoder may still
    // have ready.
    if (bs && bs->DataLength > 0) {
      packet_->data = bs->Data + bs->DataOffset;
      packet_->size = int(bs->DataLength);
      const int r = avcodec_send_packet(decoder_, packet_);
      // The input counts as consumed even if the decoder rejected it, so a damaged packet is not
      // offered again.
      bs->DataOffset += bs->DataLength;
      bs->DataLength = 0;
      if (r < 0 && r != AVERROR(EAGAIN)) return MFX_ERR_MORE_DATA;
    }
    if (avcodec_receive_frame(decoder_, frame_) < 0) return MFX_ERR_MORE_DATA;
    const int w = frame_->width, h = frame_->height;
    auto& fi = work->Info;
    if (frame_->format != AV_PIX_FMT_YUV420P && frame_->format != AV_PIX_FMT_YUVJ420P) {
      av_frame_unref(frame_);
      return MFX_ERR_UNSUPPORTED;
    }
    // Info.Width and Info.Height are taken as the surface's capacity. A picture that has outgrown
    // them is dropped before the conversion, which would otherwise write past the planes.
    if (w > fi.Width || h > fi.Height || !work->Data.Y || !work->Data.UV) {
      av_frame_unref(frame_);
      return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    }
    libyuv::I420ToNV12(frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1], frame_->data[2],
                       frame_->linesize[2], work->Data.Y, work->Data.Pitch, work->Data.UV, work->Data.Pitch, w, h);
    fi.CropW = mfxU16(w), fi.CropH = mfxU16(h);
    // decodeGetVideoParam thus reports the visible size of the latest picture rather than the one
    // given at init.
    decParams_.mfx.FrameInfo.CropW = mfxU16(w);
    decParams_.mfx.FrameInfo.CropH = mfxU16(h);
    // Damaged pictures are still delivered, only marked.
    work->Data.Corrupted = (frame_->flags & AV_FRAME_FLAG_CORRUPT) || frame_->decode_error_flags ? MFX_CORRUPTION_MAJOR : 0;
    work->Data.TimeStamp = bs ? bs->TimeStamp : 0;
    av_frame_unref(frame_);
    // The output is the work surface itself, locked until syncOperation.
    ++work->Data.Locked;
    inFlight_.push_back(work);
    *out = work;
    *sync = reinterpret_cast<mfxSyncPoint>(this);
    return MFX_ERR_NONE;
  }
  mfxStatus decodeClose() override {
    if (!decoder_) return MFX_ERR_NOT_INITIALIZED;
    avcodec_free_context(&decoder_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    return MFX_ERR_NONE;
  }

  // ---- video processing ----
  mfxStatus vppQueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest request[2]) override {
    if (!par || !request) return MFX_ERR_NULL_PTR;
    // Entry 0 describes the input surfaces and entry 1 the output surfaces.
    request[0] = request[1] = mfxFrameAllocRequest{};
    request[0].Info = par->vpp.In;
    request[1].Info = par->vpp.Out;
    request[0].NumFrameMin = request[0].NumFrameSuggested = 2;
    request[1].NumFrameMin = request[1].NumFrameSuggested = 1;
    request[0].Type = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME;
    request[1].Type = MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPOUT;
    return script_->partialQueryIOSurf ? MFX_WRN_PARTIAL_ACCELERATION : MFX_ERR_NONE;
  }
  mfxStatus vppInit(mfxVideoParam* par) override {
    if (!par) return MFX_ERR_NULL_PTR;
    // runFrameVPPAsync is written for planar input and interleaved chroma output, so other format
    // pairs are refused here.
    if (par->vpp.In.FourCC != MFX_FOURCC_YV12 || par->vpp.Out.FourCC != MFX_FOURCC_NV12)
      return MFX_ERR_INVALID_VIDEO_PARAM;
    vppParams_ = *par;
    vppReady_ = true;
    return script_->partialInit ? MFX_WRN_PARTIAL_ACCELERATION : MFX_ERR_NONE;
  }
  mfxStatus runFrameVPPAsync(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* sync) override {
    if (!vppReady_) return MFX_ERR_NOT_INITIALIZED;
    if (!in || !out || !sync) return MFX_ERR_NULL_PTR;
    if (takeOne(script_->busyReplies)) return MFX_WRN_DEVICE_BUSY;
    mfxFrameData src = in->Data, dst = out->Data;
    if (!allocator_.Lock || allocator_.Lock(allocator_.pthis, in->Data.MemId, &src) != MFX_ERR_NONE)
      return MFX_ERR_LOCK_MEMORY;
    if (allocator_.Lock(allocator_.pthis, out->Data.MemId, &dst) != MFX_ERR_NONE) {
      // The input is already locked at this point and must be released before giving up.
      allocator_.Unlock(allocator_.pthis, in->Data.MemId, &src);
      return MFX_ERR_LOCK_MEMORY;
    }
    // The sizes come from vppInit, not from the surfaces, so both surfaces must be at least that
    // large.
    const int sw = vppParams_.vpp.In.CropW, sh = vppParams_.vpp.In.CropH;
    const int dw = vppParams_.vpp.Out.CropW, dh = vppParams_.vpp.Out.CropH;
    const int dcw = (dw + 1) / 2, dch = (dh + 1) / 2;
    scaled_.resize(size_t(dw) * dh + 2 * size_t(dcw) * dch);
    uint8_t* y = scaled_.data();
    uint8_t* u = y + size_t(dw) * dh;
    uint8_t* v = u + size_t(dcw) * dch;
    // I420Scale writes separate chroma planes, hence the detour through scaled_ before they are
    // interleaved into the output. Each source chroma row is taken as half the luma pitch.
    libyuv::I420Scale(src.Y, src.Pitch, src.U, src.Pitch / 2, src.V, src.Pitch / 2, sw, sh, y, dw, u, dcw, v, dcw, dw,
                      dh, libyuv::kFilterBilinear);
    libyuv::I420ToNV12(y, dw, u, dcw, v, dcw, dst.Y, dst.Pitch, dst.UV, dst.Pitch, dw, dh);
    out->Data.TimeStamp = in->Data.TimeStamp;
    allocator_.Unlock(allocator_.pthis, out->Data.MemId, &dst);
    allocator_.Unlock(allocator_.pthis, in->Data.MemId, &src);
    *sync = reinterpret_cast<mfxSyncPoint>(this);
    // Unlike in the encoder and decoder, neither surface is locked or listed, as both are finished
    // with here.
    return MFX_ERR_NONE;
  }
  mfxStatus vppClose() override {
    if (!vppReady_) return MFX_ERR_NOT_INITIALIZED;
    vppReady_ = false;
    return MFX_ERR_NONE;
  }

 private:
  // Call it after encParams_ has been updated. The rate is a whole-number division, so 30000/1001
  // is recorded as 29, and a zero denominator as 0.
  void note() {
    const auto& m = encParams_.mfx;
    script_->lastFrameRate = m.FrameInfo.FrameRateExtD ? m.FrameInfo.FrameRateExtN / m.FrameInfo.FrameRateExtD : 0;
    script_->lastTargetKbps = m.TargetKbps;
    script_->lastMaxKbps = m.MaxKbps;
  }

  // Shared with the factory and its other sessions, so counts and pending failures carry over from
  // one session to the next.
  std::shared_ptr<SoftSessionScript> script_;
  bool opened_ = false;
  mfxFrameAllocator allocator_{};
  ISVCEncoder* encoder_ = nullptr;
  mfxVideoParam encParams_{};
  std::vector<uint8_t> i420_;
  std::vector<uint8_t> scaled_;
  // Borrowed pointers: a surface must stay alive until the syncOperation that follows its use.
  std::vector<mfxFrameSurface1*> inFlight_;
  mfxFrameSurface1* encodeSurface_ = nullptr;
  AVCodecContext* decoder_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  mfxVideoParam decParams_{};
  mfxVideoParam vppParams_{};
  bool vppReady_ = false;
};

}  // namespace

std::unique_ptr<MfxSession> makeSoftSession(std::shared_ptr<SoftSessionScript> script) {
  return std::make_unique<SoftSession>(std::move(script));
}

SoftSessionScope::SoftSessionScope(std::shared_ptr<SoftSessionScript> script) : script_(std::move(script)) {
  // The factory holds its own reference to the script and does not depend on this scope object.
  auto s = script_;
  setMfxSessionFactory([s] { return makeSoftSession(s); });
}

// An empty factory is set rather than the previous one restored, so when an inner scope ends, the
// outer one's factory does not come back.
SoftSessionScope::~SoftSessionScope() { setMfxSessionFactory({}); }
