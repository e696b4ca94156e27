// The library's speaker and microphone checks and the playback volume they and the host share.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Filum/Util/Log.h"
#include "voice/client/CallbackQueue.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

class DeviceManager;

class AudioTest {
 public:
  AudioTest(DeviceManager* devices, CallbackQueue* callbacks, Filum::Util::LogFrontend* log)
      : devices_(devices), callbacks_(callbacks), log_(log) {}

  float PlaybackVolume() {
    std::lock_guard<std::mutex> guard(lock_);
    return volume_;
  }
  // The caller checked the range 0 to 4; 0 gives -inf dB.
  void SetPlaybackVolume(float volume) {
    std::lock_guard<std::mutex> guard(lock_);
    volume_ = volume;
    gainDb_ = 20.0f * std::log10(volume);
  }
  float PlaybackGainDb() {
    std::lock_guard<std::mutex> guard(lock_);
    return gainDb_;
  }

  // The checks themselves are not built yet: each start answers 21 and calls nothing back.
  int32_t StartOutputTest(int32_t, OVCL_AsyncResultCallback, void*) { return 21; }
  int32_t StartMicrophoneTestPhase1(OVCL_AsyncResultCallback, void*) { return 21; }
  int32_t StartMicrophoneTestPhase2(OVCL_AsyncResultCallback, void*) { return 21; }
  int32_t CancelOutputTest() { return 0; }
  int32_t CancelMicrophoneTest() { return 0; }

 private:
  [[maybe_unused]] DeviceManager* devices_;
  [[maybe_unused]] CallbackQueue* callbacks_;
  [[maybe_unused]] Filum::Util::LogFrontend* log_;
  std::mutex lock_;
  float volume_ = 1.0f;
  float gainDb_ = 0.0f;
};

}  // namespace OVCL
