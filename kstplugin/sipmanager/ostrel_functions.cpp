/*
 * Looks up the voice library's functions by name and hands the audio device one table of pointers.
 * ostrelFunctions() prefers a table set through setOstrelFunctions; otherwise it binds the real
 * library on first use and returns null unless every name was found.
 */
#include "kstplugin/sipmanager/ostrel_functions.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "common/VoiceLibrary.h"
#include "talk/base/logging.h"

namespace ostrel {
namespace {

template <class F>
bool bindOne(void* module, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(module, name));
  if (!slot) LOG(LS_ERROR) << "Voice library lacks " << name;
  return slot != nullptr;
}

std::atomic<const OstrelFunctions*> scripted{nullptr};
std::once_flag bound;
OstrelFunctions library;
bool libraryComplete = false;

}  // namespace

bool bindOstrelFunctions(void* module, OstrelFunctions& out) {
  out = {};
  if (!module) return false;
  OstrelFunctions t;
  bool ok = true;
// The lookup stands before "&& ok", so it runs even after a failure and the log names each missing
// function, not just the first.
#define KST_BIND(field) ok = bindOne(module, "OVCCL_" #field, t.field) && ok
  KST_BIND(Initialize);
  KST_BIND(Shutdown);
  KST_BIND(DoCallbacks);
  KST_BIND(ErrorToString);
  KST_BIND(AlarmTypeToString);
  KST_BIND(AlarmSeverityToString);
  KST_BIND(GetAvailableDevices);
  KST_BIND(CreateClient);
  KST_BIND(DestroyClient);
  KST_BIND(StartRtpAudioCommunication);
  KST_BIND(StopRtpAudioCommunication);
  KST_BIND(HandleRtpAudio);
  KST_BIND(GetClientStats);
  KST_BIND(SetInputMute);
  KST_BIND(SetOutputVolume);
  KST_BIND(GetOutputVolume);
  KST_BIND(SetDownlinkMinimumLatency);
  KST_BIND(GetDownlinkMinimumLatency);
  KST_BIND(GetAudioStats);
  KST_BIND(SetPreferredInputDevice);
  KST_BIND(SetPreferredOutputDevice);
  KST_BIND(GetDeviceDatabaseVersion);
  KST_BIND(SetDeviceDatabase);
  KST_BIND(SetAudioLogging);
  KST_BIND(OpenWaveFile);
  KST_BIND(PlayWaveFile);
  KST_BIND(CloseWaveFile);
  KST_BIND(CreateStateDumpBase64);
  KST_BIND(DeleteStateDumpBase64);
#undef KST_BIND
  // A partial table is not handed out, so a caller that has a table need not test single pointers.
  if (ok) out = t;
  return ok;
}

const OstrelFunctions* ostrelFunctions() {
  if (const OstrelFunctions* t = scripted.load()) return t;
  // The module handle is set at module start, before any audio device is made.
  std::call_once(bound, [] { libraryComplete = bindOstrelFunctions(KST::voiceLibraryHandle(), library); });
  // The one binding attempt is final: after a failure, later calls return null without trying
  // again.
  return libraryComplete ? &library : nullptr;
}

void setOstrelFunctions(const OstrelFunctions* table) { scripted.store(table); }

}  // namespace ostrel
