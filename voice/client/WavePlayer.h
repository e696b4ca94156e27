// Short clips (prompts, ring tones) played through the device manager's local output streams:
// each clip is decoded to memory once and may be played any number of times, also at once;
// every playback ends with one result on the library's callback queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "Filum/Util/Event.h"
#include "Filum/Util/Log.h"
#include "voice/client/CallbackQueue.h"
#include "voice/client/OVCL_Types.h"

struct cdsp_resampler;

namespace OVCL {

class DeviceManager;
struct OutputStreamFrame;
class Wave;

// One result of a playback for the host's callback.
class PlaybackCallback : public DeferredCallback {
 public:
  PlaybackCallback(int32_t result, OVCL_AsyncResultCallback callback, void* context)
      : DeferredCallback(nullptr), result_(result), callback_(callback), context_(context) {}
  void Run() override {
    if (callback_ != nullptr) callback_(result_, context_);
  }

 private:
  int32_t result_;
  OVCL_AsyncResultCallback callback_;
  void* context_;
};

class WavePlayback {
 public:
  static constexpr uint32_t kBlock = 640;
  static constexpr uint32_t kEngineRate = 32000;

  WavePlayback(Wave* wave, float volume, OVCL_AsyncResultCallback callback, void* context);
  ~WavePlayback();
  WavePlayback(const WavePlayback&) = delete;
  WavePlayback& operator=(const WavePlayback&) = delete;

  // The device manager's output-stream callback; context is the playback.
  static bool Render(OutputStreamFrame* frame, uint32_t samples, float* azimuths, float* levels, float* secondLevels,
                     float* gains, bool stop, void* context);

  bool active() const { return active_.load(std::memory_order_seq_cst) != 0; }
  Filum::Util::Event& doneEvent() { return done_; }
  int32_t streamId = -1;
  // Frames taken from the clip for one output block.
  uint32_t inFrames() const { return inFrames_; }

 private:
  friend class WavePlayer;
  bool RenderBlock(OutputStreamFrame* frame, uint32_t samples, float* azimuths, float* levels, float* secondLevels,
                   bool stop);
  void End(int32_t result);

  Wave* wave_;
  float volume_;
  OVCL_AsyncResultCallback callback_;
  void* context_;
  uint32_t inFrames_;
  cdsp_resampler* resampler_ = nullptr;
  std::vector<float> in_, out_;
  uint32_t position_ = 0;
  std::atomic<int32_t> active_{1};
  Filum::Util::Event done_{false, false};
};

class Wave {
 public:
  Wave(CallbackQueue* callbacks, std::unique_ptr<uint8_t[]> data, uint32_t sizeBytes, uint32_t format,
       uint32_t sampleRate, uint32_t channels);
  ~Wave();

  CallbackQueue* callbacks;
  std::unique_ptr<uint8_t[]> data;
  uint32_t sizeBytes;
  uint32_t frameCount;
  uint32_t format;
  uint32_t sampleRate;
  uint32_t channels;
  std::set<WavePlayback*> playbacks;  // owned

  // Frees the playbacks that have ended.
  void FreeEnded();
};

class WavePlayer {
 public:
  static constexpr uint32_t kMaxSeconds = 60;

  WavePlayer(DeviceManager* devices, CallbackQueue* callbacks, Filum::Util::LogFrontend* log);
  ~WavePlayer();
  WavePlayer(const WavePlayer&) = delete;
  WavePlayer& operator=(const WavePlayer&) = delete;

  // 18 for a source that is no WAV clip of 1, 2 or 5 channels at an accepted rate and at most
  // 60 whole seconds.
  int32_t OpenWaveFile(void** out, const char* path);
  int32_t OpenWaveData(void** out, const void* data, int32_t length);
  // Raw samples of format 0 (16-bit) or 1 (float) at an accepted rate and channel count; 14
  // otherwise.
  int32_t OpenWaveDataFormat(void** out, const void* samples, int32_t length, const OVCL_WaveFormat& format);
  int32_t PlayWave(void* handle, const OVCL_DeviceId& device, float volume, OVCL_AsyncResultCallback callback,
                   void* context);
  int32_t StopWave(void* handle);
  int32_t CloseWave(void* handle);

  static bool RateAccepted(uint32_t rate);
  static bool ChannelsAccepted(uint32_t channels) { return channels == 1 || channels == 2 || channels == 5; }

 private:
  Wave* Find(void* handle);

  DeviceManager* devices_;
  CallbackQueue* callbacks_;
  Filum::Util::LogFrontend* log_;
  std::set<Wave*> waves_;
};

}  // namespace OVCL
