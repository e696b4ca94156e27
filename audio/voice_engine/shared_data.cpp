/*
 * Implements the state one engine's interfaces share: the modules in use, the last error and the
 * observer. A caller's module takes precedence over the engine's own, and the raw pointer follows
 * that choice. SetLastError stores and traces an error without calling the observer; the Report
 * calls reach the observer under its lock and leave the last error alone.
 */
#include <utility>

#include "audio/voice_engine/shared_data.h"

#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_errors.h"

namespace webrtc::voe {
namespace {
std::atomic<int> nextInstanceId{0};
}

// instanceId_ is declared before channelManager_, so the id is set when the manager is built from
// it.
SharedData::SharedData() : instanceId_(nextInstanceId++), channelManager_(instanceId_) {}
SharedData::~SharedData() = default;

void SharedData::set_audio_device(AudioDeviceModule* external, std::unique_ptr<AudioDeviceModule> own) {
  ownAudioDevice_ = std::move(own);
  audioDevice_ = external ? external : ownAudioDevice_.get();
}

void SharedData::set_audio_processing(AudioProcessing* external, std::unique_ptr<AudioProcessing> own) {
  ownAudioProcessing_ = std::move(own);
  audioProcessing_ = external ? external : ownAudioProcessing_.get();
}

void SharedData::SetLastError(int error, TraceLevel level, const char* message) {
  lastError_ = error;
  Trace::Add(level, kTraceVoice, instanceId_, "error %d (%s): %s", error, VoEErrorText(error), message);
}

bool SharedData::CheckInitialized(const char* call) {
  if (initialized()) return true;
  SetLastError(kVoENotInitialized, kTraceError, call);
  return false;
}

bool SharedData::RegisterObserver(VoiceEngineObserver* observer) {
  std::lock_guard lock(observerMutex_);
  if (observer_) return false;
  observer_ = observer;
  return true;
}

bool SharedData::DeRegisterObserver() {
  std::lock_guard lock(observerMutex_);
  // Clears the observer and tells in one step whether there was one, so a second call answers
  // false.
  return std::exchange(observer_, nullptr) != nullptr;
}

void SharedData::ReportError(int channel, int error) {
  std::lock_guard lock(observerMutex_);
  if (observer_) observer_->CallbackOnError(channel, error);
}

void SharedData::ReportAudioError(int apiCode, int error) {
  std::lock_guard lock(observerMutex_);
  if (observer_) observer_->CallbackOnAudioError(apiCode, error);
}

}  // namespace webrtc::voe
