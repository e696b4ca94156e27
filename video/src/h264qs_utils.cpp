/*
 * Supplies what the hardware H.264 paths share over the Intel Media SDK: status texts, encoder
 * defaults, a support probe, a frame allocator and a preprocessing stage. The allocator keeps its
 * frames in ordinary heap memory and hands the SDK their addresses as memory ids. The
 * preprocessing stage draws its input surfaces from that allocator, copies camera planes into a
 * free one and submits it to the session. The probe runs the whole chain once at 1280x720. Session
 * and allocator are held by the stage as plain pointers, so they must outlive its release.
 */
#include "video/h264qs_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pj/log.h"
#include "pjmedia/format.h"
#include "video/codec_helpers.h"

namespace {

const char* const kUtils = "h264qsutils:";

// Rounds up to a multiple of 16, the macroblock size: 1080 becomes 1095 & ~15 = 1088, while 720
// stays 720. The result is cut to 16 bits.
mfxU16 align16(int v) { return mfxU16((v + 15) & ~15); }

// Recovers the allocator from the pthis value that its constructor stored in record_.
h264qsvideomem* self(mfxHDL pthis) { return static_cast<h264qsvideomem*>(pthis); }

}  // namespace

// Only publishes an event; the codec itself is not switched here, so callers still have to return
// their own status.
void requestVp8Fallback(const void* codec, int side) {
  publishCodecEvent(PJMEDIA_EVENT_HW_CODEC_FALLBACK, 0, codec, {int64_t(PJMEDIA_FORMAT_VP8), side});
}

// Returns the first surface whose Locked count is 0. Nothing is reserved: until the SDK raises
// that count, a second call returns the same index. Callers test the result for being negative.
int findFreeSurface(const mfxFrameSurface1* surfaces, int count) {
  if (!surfaces) return kNoFreeSurface;
  for (int i = 0; i < count; ++i)
    if (surfaces[i].Data.Locked == 0) return i;
  return kNoFreeSurface;
}

// The texts are indexed by the negated status, so their order must follow the SDK's error numbers:
// -10 picks "More input data expected". The range check matches the 21 entries, 0 to -20. Positive
// statuses, which are warnings, take the generic text.
void mfxStatusText(const char* tag, int status, int line) {
  static const char* const kTexts[] = {
      "No error. line: %d",
      "Unknown error line: %d",
      "Null pointer.  Check filename/path + permissions? line: %d",
      "Unsupported feature/library load error. line: %d",
      "Could not allocate memory. line: %d",
      "Insufficient IO buffers. line: %d",
      "Invalid handle. line: %d",
      "Memory lock failure. line: %d",
      "Function called before initialization. line: %d",
      "Specified object not found. line: %d",
      "More input data expected. line: %d",
      "More output surfaces expected. line: %d",
      "Operation aborted. line: %d",
      "HW device lost. line: %d",
      "Incompatible video parameters. line: %d",
      "Invalid video parameters. line: %d",
      "Undefined behavior. line: %d",
      "Device operation failure. line: %d",
      "More bitstream data expected. line: %d",
      "Incompatible audio parameters. line: %d",
      "Invalid audio parameters. line: %d",
  };
  if (status <= 0 && status >= -20)
    PJ_LOG(3, (tag, kTexts[-status], line));
  else if (status == kNoFreeSurface)
    PJ_LOG(3, (tag, "GetFreeSurfaceIndex failed %d", line));
  else
    PJ_LOG(3, (tag, "Error code %d line: %d", status, line));
}

// The lowest accepted version is 1.3, so 1.2 fails while 2.0 passes whatever its minor number.
bool mfxVersionSupported(const mfxVersion& v) { return v.Major > 1 || (v.Major == 1 && v.Minor >= 3); }

// Fills the parameters for 1280x720 at 30 frames per second. video points to extBuffers, which
// points to codingOption, all in this object. It must therefore stay in place while video is in
// use, and a plain copy would still point into the original.
void H264EncoderParams::setDefaults(bool highProfile, const mfxVersion& api) {
  // Both structures are zeroed first because the SDK expects unused and reserved fields to be 0.
  video = mfxVideoParam{};
  codingOption = mfxExtCodingOption{};
  video.AsyncDepth = 1;
  auto& m = video.mfx;
  m.CodecId = MFX_CODEC_AVC;
  m.CodecProfile = highProfile ? MFX_PROFILE_AVC_HIGH : MFX_PROFILE_AVC_BASELINE;
  m.TargetUsage = 4;
  // A distance of 1 between reference frames means no B-frames, so no frame waits for a later one.
  m.GopRefDist = 1;
  m.IdrInterval = 65535;
  // VCM rate control is chosen from API 1.13 on; an older API such as 1.12 gets VBR.
  const bool vcm = api.Major > 1 || (api.Major == 1 && api.Minor >= 13);
  m.RateControlMethod = vcm ? MFX_RATECONTROL_VCM : MFX_RATECONTROL_VBR;
  m.TargetKbps = 360;
  // The peak rate is 20 percent above the target: 360 * 1.2 = 432 kbit/s.
  m.MaxKbps = mfxU16(360 * 1.2);
  m.NumRefFrame = 5;
  auto& fi = m.FrameInfo;
  fi.FourCC = MFX_FOURCC_NV12;
  fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  fi.FrameRateExtN = 30;
  fi.FrameRateExtD = 1;
  // The crop fields hold the visible picture, Width and Height the coded size rounded to 16. For
  // 1280x720 the two agree.
  fi.CropW = 1280;
  fi.CropH = 720;
  fi.Width = align16(1280);
  fi.Height = align16(720);
  video.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  codingOption.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
  codingOption.Header.BufferSz = sizeof codingOption;
  codingOption.MaxDecFrameBuffering = 1;
  extBuffers[0] = &codingOption.Header;
  video.ExtParam = extBuffers;
  video.NumExtParam = 1;
}

// Opens a real session and brings up allocator, preprocessing and encoder in turn, each step
// running only if the one before succeeded. Partial acceleration counts as unsupported at both
// init steps, because part of the work would then fall to software. The result is true only if the
// chain succeeds and the API version is at least 1.3.
bool checkQuickSyncSupport() {
  std::unique_ptr<MfxSession> session = newMfxSession();
  // mfxVersion lists the minor number before the major one, so this asks for 1.3.
  mfxStatus st = session->open(MFX_IMPL_HARDWARE_ANY, mfxVersion{{3, 1}});
  bool ok = false;
  if (st == MFX_ERR_NONE) {
    auto mem = std::make_unique<h264qsvideomem>();
    st = mem->attach(*session);
    h264qsvpp vpp;
    H264EncoderParams params;
    mfxVersion version{};
    if (st == MFX_ERR_NONE) st = vpp.init(session.get(), mem.get(), 1280, 720, 1280, 720);
    if (st == MFX_WRN_PARTIAL_ACCELERATION) st = MFX_ERR_UNSUPPORTED;
    if (st == MFX_ERR_NONE) {
      session->queryVersion(&version);
      params.setDefaults(true, version);
      st = session->encodeInit(&params.video);
      if (st == MFX_WRN_PARTIAL_ACCELERATION) st = MFX_ERR_UNSUPPORTED;
      if (st >= MFX_ERR_NONE) {
        session->encodeClose();
        st = session->queryVersion(&version);
      }
    }
    if (st >= MFX_ERR_NONE) {
      if (mfxVersionSupported(version)) {
        PJ_LOG(3, (kUtils, "H.264 HW acceleration support is success with Intel SDK version: %d.%d",
                   int(version.Major), int(version.Minor)));
        ok = true;
      } else {
        PJ_LOG(3, (kUtils, "H.264 HW acceleration is not enabled as Intel SDK version %d.%d is less than 1.3,",
                   int(version.Major), int(version.Minor)));
      }
    }
    // The stage is released while session and allocator still exist. This clears its flags, so its
    // destructor has nothing left to close or free.
    vpp.release();
    session->close();
  }
  if (st < MFX_ERR_NONE) PJ_LOG(3, (kUtils, "H.264 HW acceleration support is failed with error = %d", int(st)));
  return ok;
}

// ---- frame allocator ----

h264qsvideomem::h264qsvideomem() {
  tag_ = kst::video::tagFor("h264qsvideomem:", this);
  record_.pthis = this;
  record_.Alloc = [](mfxHDL p, mfxFrameAllocRequest* rq, mfxFrameAllocResponse* rs) { return self(p)->alloc(rq, rs); };
  record_.Lock = [](mfxHDL p, mfxMemId mid, mfxFrameData* d) { return self(p)->lock(mid, d); };
  record_.Unlock = [](mfxHDL p, mfxMemId mid, mfxFrameData* d) { return self(p)->unlock(mid, d); };
  record_.GetHDL = [](mfxHDL p, mfxMemId mid, mfxHDL* h) { return self(p)->getHdl(mid, h); };
  record_.Free = [](mfxHDL p, mfxFrameAllocResponse* rs) { return self(p)->free(rs); };
}

h264qsvideomem::~h264qsvideomem() {
  for (auto& [key, response] : decoderResponses_) delete[] response.mids;
  for (auto& [mids, count] : responseCounts_) delete[] mids;
  releaseDevice();
}

// Takes the adapter number from the session's implementation and registers record_ as its frame
// allocator. MFX_IMPL_HARDWARE3 gives adapter 2, and values without a case give 0. A session that
// needs a device ends with an error even when the device opens; the others reach
// setFrameAllocator.
mfxStatus h264qsvideomem::attach(MfxSession& session) {
  mfxIMPL impl = 0;
  session.queryImpl(&impl);
  int adapter = 0;
  switch (MFX_IMPL_BASETYPE(impl)) {
    case MFX_IMPL_HARDWARE2: adapter = 1; break;
    case MFX_IMPL_HARDWARE3: adapter = 2; break;
    case MFX_IMPL_HARDWARE4: adapter = 3; break;
    default: adapter = 0;
  }
  if (adapter != adapter_) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils Adapter is changed. Resetting HW device"));
    // The open descriptor belongs to the old adapter's node. Closing it clears deviceReady_, so
    // createDevice opens the right one.
    releaseDevice();
    adapter_ = adapter;
  }
  if (session.needsDevice()) {
    if (!deviceReady_) {
      const mfxStatus st = createDevice();
      if (st != MFX_ERR_NONE) {
        mfxStatusText(tag_.c_str(), st, __LINE__);
        return st;
      }
    }
    // The session needs a VA display on the render node; this build has no VA-API, so no
    // handle is handed over (a bare descriptor is not one) and the hardware is not used.
    const mfxStatus st = MFX_ERR_UNSUPPORTED;
    PJ_LOG(3, (tag_.c_str(), "h264qsutils SetHandle failed ret = %d", int(st)));
    return st;
  }
  const mfxStatus st = session.setFrameAllocator(&record_);
  if (st != MFX_ERR_NONE) PJ_LOG(3, (tag_.c_str(), "h264qsutils SetFrameAllocator failed ret = %d", int(st)));
  return st;
}

// Linux numbers render nodes from 128, so adapter 2 opens /dev/dri/renderD130. On failure
// deviceReady_ stays false and the next attach tries again.
mfxStatus h264qsvideomem::createDevice() {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/dri/renderD%d", 128 + adapter_);
  deviceFd_ = ::open(path, O_RDWR | O_CLOEXEC);
  if (deviceFd_ < 0) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils Direct3DCreate9Ex failed ret = %x", errno));
    return MFX_ERR_DEVICE_FAILED;
  }
  deviceReady_ = true;
  return MFX_ERR_NONE;
}

// Can be called repeatedly, because the descriptor is reset to -1 after closing.
void h264qsvideomem::releaseDevice() {
  if (deviceFd_ >= 0) ::close(deviceFd_);
  deviceFd_ = -1;
  deviceReady_ = false;
}

// Creates the requested frames, each as one zeroed block, and returns their addresses as memory
// ids. frames_ owns the blocks, while the mids array lives until free() drops its last reference.
// System memory requests are refused, as are unknown formats and zero sides.
mfxStatus h264qsvideomem::alloc(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request || !response) return MFX_ERR_MEMORY_ALLOC;
  if (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) return MFX_ERR_UNSUPPORTED;
  // Decoder surfaces shared outside the decoder can be requested more than once. A request with
  // the same format, size and type gets the earlier response back and raises its count, so each
  // such alloc needs its own free().
  const bool externalDecode =
      (request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) && (request->Type & MFX_MEMTYPE_FROM_DECODE);
  const RequestKey key{request->Info.FourCC, request->Info.Width, request->Info.Height, request->Type};
  if (externalDecode) {
    auto it = decoderResponses_.find(key);
    if (it != decoderResponses_.end()) {
      *response = it->second;
      ++responseCounts_[response->mids];
      return MFX_ERR_NONE;
    }
  }
  // The suggested number wins; the minimum is used only when no suggestion was made.
  const mfxU16 n = request->NumFrameSuggested ? request->NumFrameSuggested : request->NumFrameMin;
  const mfxU32 fourcc = request->Info.FourCC;
  const mfxU16 w = request->Info.Width, h = request->Info.Height;
  if (n == 0 || w == 0 || h == 0) return MFX_ERR_MEMORY_ALLOC;
  size_t bytes;
  mfxU16 pitch;
  switch (fourcc) {
    case MFX_FOURCC_NV12:
    // A full luma plane plus two quarter-size chroma planes: 1280x720 takes 921600 * 3 / 2 =
    // 1382400 bytes.
    case MFX_FOURCC_YV12: pitch = w, bytes = size_t(w) * h * 3 / 2; break;
    case MFX_FOURCC_RGB4: pitch = mfxU16(w * 4), bytes = size_t(w) * 4 * h; break;
    case MFX_FOURCC_YUY2: pitch = mfxU16(w * 2), bytes = size_t(w) * 2 * h; break;
    case MFX_FOURCC_P8: pitch = w, bytes = size_t(w) * h; break;
    default: return MFX_ERR_UNSUPPORTED;
  }
  auto* mids = new mfxMemId[n];
  for (mfxU16 i = 0; i < n; ++i) {
    auto frame = std::make_unique<Frame>(Frame{fourcc, w, h, pitch, std::vector<uint8_t>(bytes)});
    mids[i] = frame.get();
    frames_[mids[i]] = std::move(frame);
  }
  *response = mfxFrameAllocResponse{};
  response->mids = mids;
  response->NumFrameActual = n;
  responseCounts_[mids] = 1;
  if (externalDecode) decoderResponses_[key] = *response;
  return MFX_ERR_NONE;
}

// Points the SDK's plane pointers into the frame's block. No exclusion takes place and the Locked
// count is not touched, so findFreeSurface does not notice this call.
mfxStatus h264qsvideomem::lock(mfxMemId mid, mfxFrameData* d) {
  auto it = frames_.find(mid);
  if (it == frames_.end() || !d) return MFX_ERR_LOCK_MEMORY;
  Frame& f = *it->second;
  uint8_t* base = f.bytes.data();
  d->Pitch = f.pitch;
  switch (f.fourcc) {
    case MFX_FOURCC_RGB4:
      // The bytes of a pixel lie in the order B, G, R, A, so the four pointers start one byte
      // apart.
      d->B = base, d->G = base + 1, d->R = base + 2, d->A = base + 3;
      break;
    case MFX_FOURCC_P8: d->Y = base; break;
    case MFX_FOURCC_NV12:
      d->Y = base;
      // The interleaved chroma plane follows the luma plane; U and V are neighbouring bytes in it.
      d->UV = base + size_t(f.pitch) * f.height;
      d->U = d->UV;
      d->V = d->UV + 1;
      break;
    case MFX_FOURCC_YV12:
      d->Y = base;
      // V comes before U in YV12. With a pitch of 1280 and a height of 720, V starts at 921600 and
      // U at 921600 + 230400 = 1152000.
      d->V = base + size_t(f.pitch) * f.height;
      d->U = d->V + size_t(f.pitch) * f.height / 4;
      break;
    case MFX_FOURCC_YUY2:
      // Four bytes hold two pixels as Y, U, Y, V, hence the offsets 1 and 3.
      d->Y = base, d->U = base + 1, d->V = base + 3;
      break;
    default: return MFX_ERR_LOCK_MEMORY;
  }
  return MFX_ERR_NONE;
}

mfxStatus h264qsvideomem::unlock(mfxMemId mid, mfxFrameData* d) {
  if (frames_.find(mid) == frames_.end()) return MFX_ERR_INVALID_HANDLE;
  if (d) {
    d->Pitch = 0;
    // In mfxFrameData the R, G, B and UV pointers share storage with Y, U and V, so these
    // assignments clear them too.
    d->Y = d->U = d->V = d->A = nullptr;
  }
  return MFX_ERR_NONE;
}

// The handle is the memory id itself, meaning the address of the Frame record and not of its
// pixels. The id is not looked up in frames_.
mfxStatus h264qsvideomem::getHdl(mfxMemId mid, mfxHDL* handle) {
  if (!handle) return MFX_ERR_INVALID_HANDLE;
  if (!mid) return MFX_ERR_MEMORY_ALLOC;
  *handle = mid;
  return MFX_ERR_NONE;
}

// Drops one reference. With a count of 2 the first call only lowers it to 1 and leaves the frames
// alone; the second call destroys them.
mfxStatus h264qsvideomem::free(mfxFrameAllocResponse* response) {
  if (!response || !response->mids) return MFX_ERR_NULL_PTR;
  auto it = responseCounts_.find(response->mids);
  if (it == responseCounts_.end()) return MFX_ERR_INVALID_HANDLE;
  if (--it->second > 0) return MFX_ERR_NONE;
  for (mfxU16 i = 0; i < response->NumFrameActual; ++i) frames_.erase(response->mids[i]);
  // The cached response has to go before its mids array is deleted, otherwise a later matching
  // alloc would hand out the deleted array.
  for (auto d = decoderResponses_.begin(); d != decoderResponses_.end();)
    d = d->second.mids == response->mids ? decoderResponses_.erase(d) : std::next(d);
  delete[] response->mids;
  responseCounts_.erase(it);
  // A second free() of the same response now ends in MFX_ERR_NULL_PTR.
  response->mids = nullptr;
  return MFX_ERR_NONE;
}

// ---- video processing ----

h264qsvpp::h264qsvpp() { tag_ = kst::video::tagFor("h264qsvpp:", this); }
h264qsvpp::~h264qsvpp() { release(); }

// Sets up conversion from YV12 to NV12 with optional scaling, after releasing any earlier setup.
// MFX_WRN_PARTIAL_ACCELERATION is returned with the stage ready for use, so callers decide whether
// to accept it. If a step fails after the surfaces were allocated, they stay until the next
// release().
mfxStatus h264qsvpp::init(MfxSession* session, h264qsvideomem* allocator, int srcWidth, int srcHeight, int dstWidth,
                          int dstHeight) {
  release();
  session_ = session;
  allocator_ = allocator;
  params_ = mfxVideoParam{};
  auto& in = params_.vpp.In;
  in.FourCC = MFX_FOURCC_YV12;
  in.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  in.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  in.CropW = mfxU16(srcWidth), in.CropH = mfxU16(srcHeight);
  in.Width = align16(srcWidth), in.Height = align16(srcHeight);
  in.FrameRateExtN = 30, in.FrameRateExtD = 1;
  auto& out = params_.vpp.Out;
  // Chroma format, picture structure and frame rate are the same on both sides; the lines below
  // change what differs.
  out = in;
  out.FourCC = MFX_FOURCC_NV12;
  out.CropW = mfxU16(dstWidth), out.CropH = mfxU16(dstHeight);
  out.Width = align16(dstWidth), out.Height = align16(dstHeight);
  params_.AsyncDepth = 1;
  params_.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
  algorithms_[0] = MFX_EXTBUFF_VPP_DENOISE;
  algorithms_[1] = MFX_EXTBUFF_VPP_SCENE_ANALYSIS;
  algorithms_[2] = MFX_EXTBUFF_VPP_DETAIL;
  algorithms_[3] = MFX_EXTBUFF_VPP_PROCAMP;
  // Names four filters that the SDK must not apply. The list and its header are members because
  // params_ keeps pointers to them.
  doNotUse_.Header.BufferId = MFX_EXTBUFF_VPP_DONOTUSE;
  doNotUse_.Header.BufferSz = sizeof doNotUse_;
  doNotUse_.NumAlg = 4;
  doNotUse_.AlgList = algorithms_;
  extBuffers_[0] = &doNotUse_.Header;
  params_.ExtParam = extBuffers_;
  params_.NumExtParam = 1;

  mfxStatus st = allocSurfaces();
  if (st < MFX_ERR_NONE) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP AllocSurfaces failed ret = %d", int(st)));
    return st;
  }
  st = session_->vppInit(&params_);
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (tag_.c_str(), "H264 partial acceleration is active(Init)"));
    ready_ = true;
    return st;
  }
  if (st < MFX_ERR_NONE) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP Init failed ret = %d", int(st)));
    return st;
  }
  ready_ = true;
  return MFX_ERR_NONE;
}

// Asks how many surfaces are needed and allocates only those for the input, which is request[0].
// request[1] describes the output, of which just the suggested count is kept.
mfxStatus h264qsvpp::allocSurfaces() {
  mfxFrameAllocRequest request[2] = {};
  mfxStatus st = session_->vppQueryIOSurf(&params_, request);
  if (st == MFX_WRN_PARTIAL_ACCELERATION) {
    PJ_LOG(3, (tag_.c_str(), "H264 partial acceleration is active(QueryIOSurf)"));
  } else if (st < MFX_ERR_NONE) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP QueryIOSurf failed ret = %d", int(st)));
    return st;
  }
  request[0].Type |= MFX_MEMTYPE_FROM_VPPIN;
  st = allocator_->alloc(&request[0], &response_);
  if (st != MFX_ERR_NONE) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP Alloc failed ret = %d", int(st)));
    return st;
  }
  haveResponse_ = true;
  surfaces_.assign(response_.NumFrameActual, mfxFrameSurface1{});
  for (size_t i = 0; i < surfaces_.size(); ++i) {
    // Each surface header is tied to one allocated frame through its memory id. The pixel pointers
    // stay null until processFrame locks the frame.
    surfaces_[i].Info = params_.vpp.In;
    surfaces_[i].Data.MemId = response_.mids[i];
  }
  suggestedOutput_ = request[1].NumFrameSuggested;
  return MFX_ERR_NONE;
}

// Copies one camera picture into a free input surface and submits it. MFX_ERR_NONE means the work
// was accepted, not that out already holds the picture.
mfxStatus h264qsvpp::processFrame(const uint8_t* const planes[3], const int strides[3], mfxFrameSurface1* out) {
  const int i = findFreeSurface(surfaces_.data(), int(surfaces_.size()));
  if (i < 0) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP GetFreeSurfaceIndex failed "));
    return mfxStatus(kNoFreeSurface);
  }
  mfxFrameSurface1& s = surfaces_[size_t(i)];
  mfxStatus st = allocator_->lock(s.Data.MemId, &s.Data);
  if (st != MFX_ERR_NONE) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP Lock failed ret = %d", int(st)));
    return st;
  }
  // The visible height is used, so padding rows below the picture are not written. A 1280x720
  // picture copies 921600 luma bytes and 360 rows of 640 bytes for each chroma plane.
  const size_t h = s.Info.CropH, pitch = s.Data.Pitch;
  bool copied = false;
  // Luma goes over in a single copy, so its stride must equal the pitch: 1080 against a pitch of
  // 1088 refuses the frame with MFX_ERR_ABORTED. Chroma rows may be longer than half the pitch but
  // not shorter.
  if (int(pitch) == strides[0] && strides[1] >= int(pitch / 2) && strides[2] >= int(pitch / 2)) {
    // Planes of the camera frame are copied row by row at their own strides into the
    // surface's pitch; only the luma stride has to match.
    std::memcpy(s.Data.Y, planes[0], pitch * h);
    for (size_t r = 0; r < h / 2; ++r) {
      std::memcpy(s.Data.U + r * (pitch / 2), planes[1] + r * size_t(strides[1]), pitch / 2);
      std::memcpy(s.Data.V + r * (pitch / 2), planes[2] + r * size_t(strides[2]), pitch / 2);
    }
    copied = true;
  } else {
    PJ_LOG(3, (tag_.c_str(), "Buffer not copied as stride is different i.e pitch = %u and y_stride = %u in line %d ",
               unsigned(pitch), unsigned(strides[0]), __LINE__));
  }
  // Unlocking comes before the copied test so that a refused frame is unlocked as well.
  st = allocator_->unlock(s.Data.MemId, &s.Data);
  if (!copied) return MFX_ERR_ABORTED;
  if (st != MFX_ERR_NONE) {
    PJ_LOG(3, (tag_.c_str(), "h264qsutils VPP Unlock failed ret = %d", int(st)));
    return st;
  }
  mfxSyncPoint sync = nullptr;
  for (;;) {
    st = session_->runFrameVPPAsync(&s, out, &sync);
    // A busy device is asked again after a millisecond with the same surface; any other status
    // ends the loop.
    if (st != MFX_WRN_DEVICE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return st;
}

// The stage is closed before its surfaces are freed, since it may still refer to them. The flags
// make repeated calls harmless, and init() and the destructor both rely on that.
void h264qsvpp::release() {
  if (ready_ && session_) session_->vppClose();
  ready_ = false;
  if (haveResponse_ && allocator_) allocator_->free(&response_);
  haveResponse_ = false;
  surfaces_.clear();
}
