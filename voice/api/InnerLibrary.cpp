/*
 * Connects the two interfaces to their implementations: audio calls go straight to the matching
 * OVCL functions, and SIP calls get fixed answers without any work being done. Neither class holds
 * state, so the two accessors can hand out one process-wide object each, created on first use.
 * Results pass through unchanged, except that the event handle is turned into a descriptor.
 */
#include "voice/api/InnerLibrary.h"

#include "Filum/Util/EventHandle.h"
#include "voice/client/OVCL.h"

namespace OVConferenceClient {
namespace {

class RealInner : public InnerLibrary {
 public:
  int32_t Initialize(const OVCL_LibraryConfig* config, const char* version,
                     const OVCL_ProcessingSwitches* internal) override {
    return OVCL_InitializeInternal(config, version, internal);
  }
  void Shutdown() override { OVCL_Shutdown(); }
  int32_t AddAudioRef() override { return OVCL_AddAudioRef(); }
  int32_t RemAudioRef() override { return OVCL_RemAudioRef(); }
  // The inner library gives its event as an untyped pointer, while callers need something they can
  // poll. On failure its code is returned and *descriptor keeps its old value.
  int32_t GetEventHandle(int* descriptor) override {
    void* event = nullptr;
    int32_t result = OVCL_GetEventHandle(&event);
    if (result != 0) return result;
    *descriptor = static_cast<Filum::Util::EventHandle*>(event)->PollHandle();
    return 0;
  }
  int32_t DoCallbacks() override { return OVCL_DoCallbacks(); }
  const char* ErrorToString(int32_t code) override { return OVCL_ErrorToString(code); }
};

class BuiltinSip : public SipClientLibrary {
 public:
  int32_t Initialize(const SipLibraryConfig&) override { return 0; }
  int32_t Shutdown(int32_t) override { return 1; }
  const char* ErrorText(int32_t code) override { return code == 0 ? "No error" : "SIP client library error"; }
};

}  // namespace

// Never destroyed: a library the host leaves initialised is shut down by the holder at process
// exit, after statics made later than the holder are gone.
InnerLibrary& RealInnerLibrary() {
  static RealInner* inner = new RealInner;
  return *inner;
}

SipClientLibrary& BuiltinSipClientLibrary() {
  // Left allocated for the life of the process, so a late shutdown can still call it.
  static BuiltinSip* sip = new BuiltinSip;
  return *sip;
}

}  // namespace OVConferenceClient
