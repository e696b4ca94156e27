/*
 * Keeps the engine alive by counting references: creation gives the engine its first one, and each
 * successful GetInterface call adds one to both the interface's own count and the engine's through
 * Take(). An interface's Release drops both again, while Delete gives up only the creation
 * reference. Whichever of these brings the engine's count to zero deletes it, so Delete may come
 * before or after the last Release.
 */
#include <utility>

#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

namespace voe {

void InterfaceRefs::AddRef() {
  ++refs_;
  engine_.AddRef();
}

// Lowers the count by compare-and-swap, so that the test for zero and the decrement are one step:
// a count of 1 goes to 0 for one caller, and another racing with it sees 0 and gets -1 instead of
// driving the count negative.
int InterfaceRefs::Release() {
  int current = refs_.load();
  do {
    if (current <= 0) {
      Trace::Add(kTraceError, kTraceVoice, engine_.shared().instance_id(), "%s::Release: no reference held", name_);
      return -1;
    }
  } while (!refs_.compare_exchange_weak(current, current - 1));
  // Taken from the local copy, since refs_ may no longer exist after the next call.
  const int remaining = current - 1;
  engine_.ReleaseRef();  // may delete the engine and this object with it
  return remaining;
}

}  // namespace voe

VoiceEngineImpl::VoiceEngineImpl()
    : base_(*this),
      codec_(*this, "VoECodec"),
      volumeControl_(*this),
      rtpRtcp_(*this, "VoERTP_RTCP"),
      audioProcessing_(*this),
      network_(*this, "VoENetwork"),
      file_(*this),
      hardware_(*this),
      neteqStats_(*this, "VoENetEqStats"),
      videoSync_(*this, "VoEVideoSync") {}

VoiceEngineImpl::~VoiceEngineImpl() {
  // Runs while shared_ and the interfaces still exist, as members are destroyed only after this
  // body. An engine that was never initialised passes here too.
  base_.TerminateInternal();
  Trace::Add(kTraceStateInfo, kTraceVoice, shared_.instance_id(), "engine deleted");
  Trace::ReturnTrace();
}

void VoiceEngineImpl::ReleaseRef() {
  if (--refs_ == 0) delete this;
}

bool VoiceEngineImpl::GiveUpCreationReference(int* remaining) {
  if (!creationReferenceHeld_.exchange(false)) return false;
  *remaining = refs_.load() - 1;
  return true;
}

VoiceEngine* VoiceEngine::Create() {
  Trace::CreateTrace();
  auto* engine = new VoiceEngineImpl;
  Trace::Add(kTraceApiCall, kTraceVoice, engine->shared().instance_id(), "VoiceEngine::Create");
  return engine;
}

bool VoiceEngine::Delete(VoiceEngine*& voiceEngine) {
  if (!voiceEngine) return false;
  // The caller's pointer is cleared even when false follows.
  auto* engine = static_cast<VoiceEngineImpl*>(std::exchange(voiceEngine, nullptr));
  const int id = engine->shared().instance_id();
  int remaining = 0;
  if (!engine->GiveUpCreationReference(&remaining)) {
    Trace::Add(kTraceError, kTraceVoice, id, "VoiceEngine::Delete: already deleted");
    return false;
  }
  if (remaining > 0) {
    Trace::Add(kTraceWarning, kTraceVoice, id,
               "VoiceEngine::Delete: %d interface references remain; the engine goes with the last", remaining);
  }
  engine->ReleaseRef();
  // With two interfaces held the count is 3 and remaining is 2: the creation reference is gone,
  // yet the answer is false because the engine lives on.
  return remaining == 0;
}

int VoiceEngine::SetTraceFilter(std::uint32_t filter) {
  Trace::SetLevelFilter(filter);
  return 0;
}

int VoiceEngine::SetTraceCallback(TraceCallback* callback) {
  Trace::SetTraceCallback(callback);
  return 0;
}

namespace {

template <class Impl>
Impl* Take(VoiceEngine* voiceEngine, Impl& (VoiceEngineImpl::*member)()) {
  if (!voiceEngine) return nullptr;
  Impl& impl = (static_cast<VoiceEngineImpl*>(voiceEngine)->*member)();
  impl.refs().AddRef();
  return &impl;
}

}  // namespace

VoEBase* VoEBase::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::base); }
VoECodec* VoECodec::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::codec); }
VoEVolumeControl* VoEVolumeControl::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::volume_control); }
VoERTP_RTCP* VoERTP_RTCP::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::rtp_rtcp); }
VoEAudioProcessing* VoEAudioProcessing::GetInterface(VoiceEngine* ve) {
  return Take(ve, &VoiceEngineImpl::audio_processing);
}
VoENetwork* VoENetwork::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::network); }
VoEFile* VoEFile::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::file); }
VoEHardware* VoEHardware::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::hardware); }
VoENetEqStats* VoENetEqStats::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::neteq_stats); }
VoEVideoSync* VoEVideoSync::GetInterface(VoiceEngine* ve) { return Take(ve, &VoiceEngineImpl::video_sync); }

}  // namespace webrtc
