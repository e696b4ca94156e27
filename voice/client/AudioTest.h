// The library's speaker and microphone checks, on the device manager's local streams, and the
// playback volume the host sets for the library.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Filum/Util/Log.h"
#include "voice/client/CallbackQueue.h"
#include "voice/client/OVCL_Types.h"

namespace OVCL {

class DeviceManager;
struct OutputStreamFrame;

// The device manager's local streams as the tests use them.
struct LocalStreams {
  std::function<int32_t(void (*)(const float*, uint32_t, bool, void*), void*)> openInput;
  std::function<int32_t()> closeInput;
  std::function<int32_t(bool (*)(OutputStreamFrame*, uint32_t, float*, float*, float*, float*, bool, void*), void*,
                        int32_t*)>
      openOutput;  // on the selected output device
  std::function<int32_t(int32_t)> closeOutput;
  static LocalStreams Of(DeviceManager* devices);
};

class AudioTest {
 public:
  enum State : int32_t { Idle = 0, SpeakerTest = 1, MicrophonePhase1 = 2, MicrophonePhase2 = 3 };
  static constexpr uint32_t kBlock = 640;
  static constexpr uint32_t kRecording = 320000;  // 10 s at 32000 Hz
  static constexpr uint32_t kSweepBlocks = 450;
  static constexpr uint32_t kNoiseBlocks = 90;
  static constexpr int32_t kAzimuths[5] = {0, 30, 110, 250, 330};

  AudioTest(LocalStreams streams, CallbackQueue* callbacks, Filum::Util::LogFrontend* log);

  float PlaybackVolume() {
    std::lock_guard<std::mutex> guard(volumeLock_);
    return volume_;
  }
  // The caller checked the range 0 to 4; 0 gives -inf dB.
  void SetPlaybackVolume(float volume) {
    std::lock_guard<std::mutex> guard(volumeLock_);
    volume_ = volume;
    gainDb_ = 20.0f * std::log10(volume);
  }
  float PlaybackGainDb() {
    std::lock_guard<std::mutex> guard(volumeLock_);
    return gainDb_;
  }

  int32_t StartMicrophoneTestPhase1(OVCL_AsyncResultCallback callback, void* context);
  int32_t StartMicrophoneTestPhase2(OVCL_AsyncResultCallback callback, void* context);
  int32_t StartOutputTest(int32_t mode, OVCL_AsyncResultCallback callback, void* context);
  int32_t CancelMicrophoneTest();
  int32_t CancelOutputTest();
  State state() const { return static_cast<State>(state_.load(std::memory_order_seq_cst)); }

  // The device manager's stream callbacks; context is the test.
  static void RecordAudio(const float* samples, uint32_t count, bool lastCall, void* context);
  static bool GetAudio(OutputStreamFrame* frame, uint32_t count, float* azimuths, float* levels, float* secondLevels,
                       float* gains, bool stop, void* context);

 private:
  bool Exchange(State from, State to) {
    int32_t expected = from;
    return state_.compare_exchange_strong(expected, to, std::memory_order_seq_cst);
  }
  void ExitGetAudioAndCancelTest(int32_t result);
  void PostResult(int32_t result, OVCL_AsyncResultCallback& callback, void*& context);
  int32_t OpenOutput(const char* who);
  bool Fill(OutputStreamFrame* frame, float* azimuths, bool stop);

  LocalStreams devices_;
  CallbackQueue* callbacks_;
  Filum::Util::LogFrontend* log_;
  OVCL_AsyncResultCallback phase1Callback_ = nullptr;
  void* phase1Context_ = nullptr;
  OVCL_AsyncResultCallback callback_ = nullptr;
  void* context_ = nullptr;
  std::atomic<int32_t> state_{Idle};
  static constexpr int32_t kNoStream = -1;  // the device manager's keys start at 0
  int32_t outputStreamId_ = kNoStream;
  int32_t speakerMode_ = 0;
  uint32_t signalIndex_ = 0, blockIndex_ = 0;
  uint32_t writePos_ = 0, recordedCount_ = 0, readPos_ = 0, playedCount_ = 0;
  std::vector<float> recording_;
  std::vector<float> sweepNoise_;
  std::vector<std::vector<float>> noiseSignals_;
  std::vector<std::vector<float>> voiceSignals_;  // empty when the concealer could not be made
  std::mutex volumeLock_;
  float volume_ = 1.0f;
  float gainDb_ = 0.0f;
};

}  // namespace OVCL
