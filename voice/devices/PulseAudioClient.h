// The stream of one capture or render thread on the sound server: a connection, main loop and
// stream of its own, in float samples of the device's own format. The audio event is raised by
// the stream's read callback once a whole period is readable, and by its write request.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voice/devices/AudioClient.h"
#include "voice/devices/PulseConnection.h"

namespace OVCL {

class PulseAudioClient : public AudioClient {
 public:
  static constexpr int64_t kPeriod = 100000;  // 10 ms in 100-ns units
  static constexpr uint32_t kRenderPeriods = 4;

  // Connects; null when the server cannot be reached (error set).
  static std::unique_ptr<PulseAudioClient> Open(const std::string& device, bool capture, int* error);
  ~PulseAudioClient() override;

  int32_t GetMixFormat(StreamFormat* format) override;
  int64_t GetDevicePeriod() override { return kPeriod; }
  int32_t Initialize(const StreamFormat& deviceFormat, int64_t period) override;
  int32_t GetBufferSize(uint32_t* frames) override;
  int32_t GetStreamLatency(int64_t* latency) override;
  int32_t Start() override;
  int32_t Stop() override;
  int32_t Reset() override;
  Wake Wait(int32_t timeoutMs) override;
  void SetStopEvent() override;
  int32_t GetCaptureBuffer(const float** data, uint32_t* frames, uint32_t* flags) override;
  int32_t ReleaseCaptureBuffer(uint32_t frames) override;
  int32_t GetCurrentPadding(uint32_t* frames) override;
  int32_t GetRenderBuffer(uint32_t frames, float** data) override;
  int32_t ReleaseRenderBuffer(uint32_t frames, uint32_t flags) override;
  bool GetEndpointVolume(float* volume, bool* muted) override;
  bool GetSessionVolume(float* volume, bool* muted) override;
  bool SetVolumeListener(VolumeListener* listener) override;
  std::string ErrorText(int32_t error) override;

  // Tests only: runs inside SetVolumeListener after its first reading of the volumes, where a
  // change made by the user raises no event yet.
  static inline std::function<void()> betweenReadingAndSubscribing;

 private:
  PulseAudioClient(const std::string& device, bool capture);
  void SetAudioEvent();
  // Lock held.
  bool Cork(bool cork);
  size_t QueuedCaptureFrames();
  void PullCapture(size_t wanted);
  void QueryVolumes();
  static void StreamState(pa_stream* stream, void* self);
  static void ReadReady(pa_stream* stream, size_t bytes, void* self);
  static void WriteReady(pa_stream* stream, size_t bytes, void* self);
  static void Subscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
  // Ask for the device's (the stream's) volumes; an answer that differs from the last one known
  // reaches the listener.
  void FollowEndpoint(pa_context* context);
  void FollowSession(pa_context* context);

  PulseConnection connection_;
  std::string device_;
  bool capture_;
  pa_stream* stream_ = nullptr;
  uint32_t deviceIndex_ = PA_INVALID_INDEX;
  StreamFormat format_;
  uint32_t periodFrames_ = 0;
  uint32_t bufferFrames_ = 0;
  std::vector<float> pending_;  // captured samples not yet handed out
  std::vector<float> packet_;
  std::vector<float> render_;

  std::mutex eventLock_;
  std::condition_variable eventChanged_;
  bool audioEvent_ = false;
  bool stopEvent_ = false;

  // Loop lock held.
  VolumeListener* listener_ = nullptr;
  bool haveEndpoint_ = false, haveSession_ = false;
  float endpointVolume_ = 1.0f, sessionVolume_ = 1.0f;
  bool endpointMuted_ = false, sessionMuted_ = false;
};

}  // namespace OVCL
