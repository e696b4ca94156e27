// The stream a capture or render thread drives: an event-driven, shared-mode endpoint stream
// with the audio client's calls. The sound-server form is PulseAudioClient; tests script one.
// Results are 0 or a negative error code that ErrorText explains.
#pragma once

#include <cstdint>
#include <string>

#include "voice/devices/WasapiConversion.h"

namespace OVCL {

// Receives the endpoint's and the session's volume changes, on the stream's own threads.
class VolumeListener {
 public:
  virtual ~VolumeListener() = default;
  virtual void EndpointVolumeChanged(float volume, bool muted) = 0;
  virtual void SessionVolumeChanged(float volume, bool muted) = 0;
};

class AudioClient {
 public:
  enum class Wake { Stop, Audio, TimedOut };
  static constexpr uint32_t kSilentFlag = 0x2;

  virtual ~AudioClient() = default;

  virtual int32_t GetMixFormat(StreamFormat* format) = 0;
  // 100-ns units.
  virtual int64_t GetDevicePeriod() = 0;
  // Shared mode, event driven, one period of buffer, in the device format.
  virtual int32_t Initialize(const StreamFormat& deviceFormat, int64_t period) = 0;
  virtual int32_t GetBufferSize(uint32_t* frames) = 0;
  // 100-ns units.
  virtual int32_t GetStreamLatency(int64_t* latency) = 0;
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t Reset() = 0;

  // Waits for the stop event or the audio event (auto-reset; the stop event wins).
  virtual Wake Wait(int32_t timeoutMs) = 0;
  // Any thread.
  virtual void SetStopEvent() = 0;

  // Capture: one packet of interleaved device samples, valid until released.
  virtual int32_t GetCaptureBuffer(const float** data, uint32_t* frames, uint32_t* flags) = 0;
  virtual int32_t ReleaseCaptureBuffer(uint32_t frames) = 0;
  // Render: frames queued and not yet played.
  virtual int32_t GetCurrentPadding(uint32_t* frames) = 0;
  virtual int32_t GetRenderBuffer(uint32_t frames, float** data) = 0;
  virtual int32_t ReleaseRenderBuffer(uint32_t frames, uint32_t flags) = 0;

  // Volumes of the endpoint and of this stream's session; false when unreadable.
  virtual bool GetEndpointVolume(float* volume, bool* muted) = 0;
  virtual bool GetSessionVolume(float* volume, bool* muted) = 0;
  // From now on changes reach the listener (null: none); false when they cannot be followed.
  virtual bool SetVolumeListener(VolumeListener* listener) = 0;

  virtual std::string ErrorText(int32_t error) = 0;
};

}  // namespace OVCL
