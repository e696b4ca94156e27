// The product session: every call goes to the libmfx dispatcher.
#include <mutex>

#include "video/mfx_session.h"

namespace {

// Owns one dispatcher handle; null means closed. Apart from queryVersion and queryImpl, the
// forwarding methods pass the handle on without looking at it, so open has to succeed before they
// are of use, and the library's status comes back unchanged.
class DispatcherSession final : public MfxSession {
 public:
  ~DispatcherSession() override { close(); }
  // Closes first because MFXInit overwrites session_, which would leak an earlier handle. version
  // is a copy, so a caller that wants the version in use asks queryVersion.
  mfxStatus open(mfxIMPL impl, mfxVersion version) override {
    close();
    return MFXInit(impl, &version, &session_);
  }
  mfxStatus queryVersion(mfxVersion* v) override { return session_ ? MFXQueryVersion(session_, v) : MFX_ERR_NOT_INITIALIZED; }
  mfxStatus queryImpl(mfxIMPL* impl) override { return session_ ? MFXQueryIMPL(session_, impl) : MFX_ERR_NOT_INITIALIZED; }
  mfxStatus setHandle(mfxHandleType t, mfxHDL h) override { return MFXVideoCORE_SetHandle(session_, t, h); }
  mfxStatus setFrameAllocator(mfxFrameAllocator* a) override { return MFXVideoCORE_SetFrameAllocator(session_, a); }
  // The Async calls only queue work; their output is ready once a wait on their sync point
  // succeeds here, for at most wait milliseconds.
  mfxStatus syncOperation(mfxSyncPoint s, mfxU32 wait) override { return MFXVideoCORE_SyncOperation(session_, s, wait); }
  // The handle is cleared even when MFXClose fails, so the destructor or a second close finds null
  // and does nothing.
  mfxStatus close() override {
    if (!session_) return MFX_ERR_NONE;
    const mfxStatus st = MFXClose(session_);
    session_ = nullptr;
    return st;
  }
  bool needsDevice() const override { return true; }

  mfxStatus encodeQuery(mfxVideoParam* in, mfxVideoParam* out) override { return MFXVideoENCODE_Query(session_, in, out); }
  mfxStatus encodeQueryIOSurf(mfxVideoParam* p, mfxFrameAllocRequest* r) override {
    return MFXVideoENCODE_QueryIOSurf(session_, p, r);
  }
  mfxStatus encodeInit(mfxVideoParam* p) override { return MFXVideoENCODE_Init(session_, p); }
  mfxStatus encodeReset(mfxVideoParam* p) override { return MFXVideoENCODE_Reset(session_, p); }
  mfxStatus encodeGetVideoParam(mfxVideoParam* p) override { return MFXVideoENCODE_GetVideoParam(session_, p); }
  mfxStatus encodeFrameAsync(mfxEncodeCtrl* c, mfxFrameSurface1* s, mfxBitstream* b, mfxSyncPoint* sp) override {
    return MFXVideoENCODE_EncodeFrameAsync(session_, c, s, b, sp);
  }
  mfxStatus encodeClose() override { return MFXVideoENCODE_Close(session_); }

  mfxStatus decodeHeader(mfxBitstream* b, mfxVideoParam* p) override { return MFXVideoDECODE_DecodeHeader(session_, b, p); }
  mfxStatus decodeQueryIOSurf(mfxVideoParam* p, mfxFrameAllocRequest* r) override {
    return MFXVideoDECODE_QueryIOSurf(session_, p, r);
  }
  mfxStatus decodeInit(mfxVideoParam* p) override { return MFXVideoDECODE_Init(session_, p); }
  mfxStatus decodeGetVideoParam(mfxVideoParam* p) override { return MFXVideoDECODE_GetVideoParam(session_, p); }
  mfxStatus decodeFrameAsync(mfxBitstream* b, mfxFrameSurface1* w, mfxFrameSurface1** o, mfxSyncPoint* sp) override {
    return MFXVideoDECODE_DecodeFrameAsync(session_, b, w, o, sp);
  }
  mfxStatus decodeClose() override { return MFXVideoDECODE_Close(session_); }

  // r needs two elements: the library fills the first for the input surfaces and the second for
  // the output surfaces.
  mfxStatus vppQueryIOSurf(mfxVideoParam* p, mfxFrameAllocRequest r[2]) override {
    return MFXVideoVPP_QueryIOSurf(session_, p, r);
  }
  mfxStatus vppInit(mfxVideoParam* p) override { return MFXVideoVPP_Init(session_, p); }
  mfxStatus runFrameVPPAsync(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* sp) override {
    return MFXVideoVPP_RunFrameVPPAsync(session_, in, out, nullptr, sp);
  }
  mfxStatus vppClose() override { return MFXVideoVPP_Close(session_); }

 private:
  mfxSession session_ = nullptr;
};

// A function-local static is built on first use, so a factory can be set from another file's
// static initialiser.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
MfxSessionFactory& factorySlot() {
  static MfxSessionFactory f;
  return f;
}

}  // namespace

std::unique_ptr<MfxSession> makeDispatcherSession() { return std::make_unique<DispatcherSession>(); }

// Affects later newMfxSession calls only; an empty factory brings back the dispatcher session.
void setMfxSessionFactory(MfxSessionFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factorySlot() = std::move(factory);
}

// The factory is copied under the lock and called outside it, so one that calls back into these
// functions does not deadlock.
std::unique_ptr<MfxSession> newMfxSession() {
  MfxSessionFactory f;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    f = factorySlot();
  }
  return f ? f() : makeDispatcherSession();
}
