// The Media SDK calls the H.264 codecs make, behind one interface: the product session is
// the libmfx dispatcher; tests put a software session behind the same calls.
#pragma once
#include <mfx/mfxvideo.h>

#include <functional>
#include <memory>

class MfxSession {
 public:
  virtual ~MfxSession() = default;

  virtual mfxStatus open(mfxIMPL impl, mfxVersion version) = 0;
  virtual mfxStatus queryVersion(mfxVersion* version) = 0;
  virtual mfxStatus queryImpl(mfxIMPL* impl) = 0;
  virtual mfxStatus setHandle(mfxHandleType type, mfxHDL handle) = 0;
  virtual mfxStatus setFrameAllocator(mfxFrameAllocator* allocator) = 0;
  virtual mfxStatus syncOperation(mfxSyncPoint sync, mfxU32 waitMs) = 0;
  virtual mfxStatus close() = 0;
  // True when the session wants a device handle (video memory on a real adapter).
  virtual bool needsDevice() const = 0;

  virtual mfxStatus encodeQuery(mfxVideoParam* in, mfxVideoParam* out) = 0;
  virtual mfxStatus encodeQueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request) = 0;
  virtual mfxStatus encodeInit(mfxVideoParam* par) = 0;
  virtual mfxStatus encodeReset(mfxVideoParam* par) = 0;
  virtual mfxStatus encodeGetVideoParam(mfxVideoParam* par) = 0;
  virtual mfxStatus encodeFrameAsync(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                                     mfxSyncPoint* sync) = 0;
  virtual mfxStatus encodeClose() = 0;

  virtual mfxStatus decodeHeader(mfxBitstream* bs, mfxVideoParam* par) = 0;
  virtual mfxStatus decodeQueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest* request) = 0;
  virtual mfxStatus decodeInit(mfxVideoParam* par) = 0;
  virtual mfxStatus decodeGetVideoParam(mfxVideoParam* par) = 0;
  virtual mfxStatus decodeFrameAsync(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                     mfxSyncPoint* sync) = 0;
  virtual mfxStatus decodeClose() = 0;

  // request[0] input, request[1] output.
  virtual mfxStatus vppQueryIOSurf(mfxVideoParam* par, mfxFrameAllocRequest request[2]) = 0;
  virtual mfxStatus vppInit(mfxVideoParam* par) = 0;
  virtual mfxStatus runFrameVPPAsync(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* sync) = 0;
  virtual mfxStatus vppClose() = 0;
};

using MfxSessionFactory = std::function<std::unique_ptr<MfxSession>()>;

// The libmfx dispatcher.
std::unique_ptr<MfxSession> makeDispatcherSession();
// Sessions the H.264 codecs open from now on; an empty factory restores the dispatcher.
void setMfxSessionFactory(MfxSessionFactory factory);
std::unique_ptr<MfxSession> newMfxSession();
