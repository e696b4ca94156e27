// One thread per open device: it serves the device's stream on every audio event, hands the
// samples to or takes them from the engine's callbacks, and reports DeviceFailed when the stream
// stalls (no audio handled for 500 ms), times out (2000 ms without an event), fails, or, for
// capture after its first second, delivers short packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Filum/Util/Thread.h"
#include "voice/devices/AudioClient.h"
#include "voice/devices/SubSystem.h"
#include "voice/devices/WasapiConversion.h"
#include "voice/devices/WasapiVolume.h"

namespace Filum::Util {
class LogFrontend;
}

namespace OVCL {

class WASAPI_IOThread : public Filum::Util::Thread, protected VolumeListener {
 public:
  using Clock = std::function<int64_t()>;
  using ErrorCallback = void (*)(int32_t error, void* context);
  using ReportCallback = void (*)(const SubSystem::LogRecord* record, void* context);

  static constexpr int32_t kWaitTimeoutMs = 2000;
  static constexpr int64_t kWatchdogMs = 500;
  static constexpr int64_t kGraceMs = 1000;

  // The clock defaults to the monotonic one; tests drive their own.
  WASAPI_IOThread(std::unique_ptr<AudioClient> client, Filum::Util::LogFrontend* log, Clock clock = nullptr);
  ~WASAPI_IOThread() override;

  void Run() override;
  void RequestStop() override;
  void SetErrorCallback(ErrorCallback callback, void* context) {
    errorCallback_ = callback;
    errorContext_ = context;
  }
  void SetReportCallback(ReportCallback callback, void* context) {
    reportCallback_ = callback;
    reportContext_ = context;
  }
  virtual void SetVolumeCallback(VolumeCallback callback, void* context) {
    volumeCallback_ = callback;
    volumeContext_ = context;
  }
  virtual bool Prepare(SubSystem::DeviceParams params);

  uint32_t GlitchCount() const { return glitches_.load(std::memory_order_relaxed); }
  uint32_t BufferSize() const { return bufferSize_; }
  uint32_t StreamLatencyMs() const { return latencyMs_; }
  const StreamFormat& DeviceFormat() const { return deviceFormat_; }
  uint32_t ShortPacketThreshold() const { return shortPacketThreshold_; }
  virtual bool IsInput() const = 0;

 protected:
  virtual int32_t ProcessBuffer() = 0;
  virtual bool PrimeBuffer() = 0;
  // The direction's set-up after the common one, its loop and its stop.
  virtual bool PrepareDirection() = 0;
  virtual void Loop() = 0;
  virtual void StopClient() = 0;
  // On the thread, once its stream has started and before the loop.
  virtual void StreamStarted() {}

  bool initializeClient();
  void reportDeviceError(int32_t code);
  void reportEvent(const char* id, int32_t level, const char* format, uint32_t value);
  void setupEndpointVolume();
  int64_t Now() const { return clock_(); }
  std::string Name() const { return GetName(); }

  std::unique_ptr<AudioClient> client_;
  Filum::Util::LogFrontend* log_;
  Clock clock_;

  ErrorCallback errorCallback_ = nullptr;
  void* errorContext_ = nullptr;
  ReportCallback reportCallback_ = nullptr;
  void* reportContext_ = nullptr;
  VolumeCallback volumeCallback_ = nullptr;
  void* volumeContext_ = nullptr;
  bool listening_ = false;

  std::atomic<uint32_t> glitches_{0};
  int64_t lastAudio_ = 0;
  int64_t startTime_ = 0;
  bool gracePassed_ = false;
  uint32_t bufferSize_ = 0;
  uint32_t latencyMs_ = 0;
  StreamFormat engineFormat_;
  StreamFormat deviceFormat_;
  int64_t period_ = 0;
  uint32_t shortPacketThreshold_ = 0;
  SubSystem::AudioBuffers buffers_ = {};
};

class WASAPI_InputThread : public WASAPI_IOThread {
 public:
  using InputCallback = void (*)(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers*, uint32_t, void*);
  using WASAPI_IOThread::WASAPI_IOThread;
  ~WASAPI_InputThread() override;

  void SetAudioCallback(InputCallback callback) { callback_ = callback; }
  bool IsInput() const override { return true; }
  uint32_t ExcludedChannels() const { return excluded_; }

 protected:
  int32_t ProcessBuffer() override;
  bool PrimeBuffer() override;
  bool PrepareDirection() override;
  void Loop() override;
  void StopClient() override;
  // Every start opens new engine lanes: the microphone's state is reported again for them.
  void StreamStarted() override { logInputVolume(); }
  void EndpointVolumeChanged(float volume, bool muted) override;
  void SessionVolumeChanged(float, bool) override {}

 private:
  void logInputVolume();

  InputCallback callback_ = nullptr;
  std::unique_ptr<WASAPI_Internal::CMasterVolumeNotificationInput> notification_;
  uint32_t excluded_ = 0;
};

class WASAPI_OutputThread : public WASAPI_IOThread {
 public:
  using OutputCallback = void (*)(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers*, uint32_t*,
                                  void*);
  WASAPI_OutputThread(std::unique_ptr<AudioClient> client, Filum::Util::LogFrontend* log, Clock clock = nullptr);
  ~WASAPI_OutputThread() override;

  void SetAudioCallback(OutputCallback callback) { callback_ = callback; }
  void SetVolumeCallback(VolumeCallback callback, void* context) override;
  bool IsInput() const override { return false; }
  WASAPI_Internal::OutputMuteState* GetMuteState() { return &muteState_; }

 protected:
  int32_t ProcessBuffer() override;
  bool PrimeBuffer() override;
  bool PrepareDirection() override;
  void Loop() override;
  void StopClient() override;
  // As for capture: the new lanes of every start get the speaker's state, its mute included.
  void StreamStarted() override { logSessionVolume(true); }
  void EndpointVolumeChanged(float volume, bool muted) override;
  void SessionVolumeChanged(float volume, bool muted) override;

 private:
  void registerSessionNotification();
  // The mute is reported when it changed, or always with `announceMute`.
  void logSessionVolume(bool announceMute);

  OutputCallback callback_ = nullptr;
  bool converting_ = false;
  WASAPI_Internal::OutputMuteState muteState_;
  std::unique_ptr<WASAPI_Internal::CMasterVolumeNotificationOutput> notification_;
  std::unique_ptr<WASAPI_Internal::CSessionVolumeNotification> session_;
};

}  // namespace OVCL
