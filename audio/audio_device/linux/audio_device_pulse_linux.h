// The platform device over the process's audio service: the server's sources and sinks, one
// capture and one playback stream, and a capture ("voe_capture") and render ("voe_render")
// thread that move 10 ms frames between the streams and the device buffer, one frame a step
// each way in the steady state. Without threads a test runs the two steps itself.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device/audio_device_generic.h"
#include "audio/audio_device/linux/server_setting.h"
#include "platform/Clock.h"
#include "platform/audio/AudioService.h"

namespace webrtc {

class AudioDeviceLinuxPulse final : public AudioDeviceGeneric {
 public:
  AudioDeviceLinuxPulse(int id, kst::platform::Clock& clock, bool ownThreads);
  ~AudioDeviceLinuxPulse() override;

  std::int32_t Init() override;
  std::int32_t Terminate() override;
  std::int16_t PlayoutDevices() override;
  std::int16_t RecordingDevices() override;
  std::int32_t PlayoutDeviceName(std::uint16_t index, char* name, char* guid) override;
  std::int32_t RecordingDeviceName(std::uint16_t index, char* name, char* guid) override;
  std::int32_t SetPlayoutDevice(std::uint16_t index) override;
  std::int32_t SetRecordingDevice(std::uint16_t index) override;
  std::int32_t InitPlayout() override;
  std::int32_t InitRecording() override;
  std::int32_t StartPlayout() override;
  std::int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  std::int32_t StartRecording() override;
  std::int32_t StopRecording() override;
  bool Recording() const override { return recording_; }
  std::int32_t SetMicrophoneVolume(std::uint32_t volume) override;
  std::int32_t MicrophoneVolume(std::uint32_t* volume) const override;
  std::int32_t SetMicrophoneMute(bool enable) override;
  std::int32_t MicrophoneMute(bool* enabled) const override;
  std::int32_t SetSpeakerVolume(std::uint32_t volume) override;
  std::int32_t SpeakerVolume(std::uint32_t* volume) const override;
  std::int32_t SetSpeakerMute(bool enable) override;
  std::int32_t SpeakerMute(bool* enabled) const override;
  // The speaker endpoint is the selected sink itself (the speaker volume is our own stream's).
  std::int32_t SetSpeakerEndpointVolume(std::uint32_t volume) override;
  std::int32_t SpeakerEndpointVolume(std::uint32_t* volume) const override;
  std::int32_t SetSpeakerEndpointMute(bool enable) override;
  std::int32_t SpeakerEndpointMute(bool* enabled) const override;
  std::int32_t PlayoutDelay(std::uint16_t* delayMS) const override;
  std::int32_t RecordingDelay(std::uint16_t* delayMS) const override;
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;

  std::int32_t EnableTypingDetection(bool enable) override;
  bool TypingDetectionEnabled() const override { return typingDetection_; }
  void ReportAudioError(int apiCode, int errorCode) override;
  std::int32_t ResetAudioErrorApiMap() override;
  std::int32_t EnableAudioErrorReporting(bool enable) override;
  bool AudioErrorReporting() const override { return errorReporting_; }

  // One step of each thread: every whole 10 ms frame captured, and a 10 ms frame rendered.
  void ProcessCapture();
  void ProcessRender();
  std::uint64_t RenderGlitches() const { return glitches_; }

 private:
  std::int32_t DeviceName(std::vector<kst::platform::audio::AudioDevice>& list, std::uint16_t index, char* name,
                          char* guid, bool source);
  std::int16_t ListDevices(kst::platform::audio::Target side);
  std::string SelectedSource() const;
  std::string SelectedSink() const;
  static std::string OrDefault(const std::string& chosen, kst::platform::audio::Target side);
  // Asks the engine for one 10 ms frame into the render ring.
  void PullRenderFrame(std::vector<std::int16_t>& out);
  void CaptureLoop();
  void RenderLoop();

  const int id_;
  kst::platform::Clock& clock_;
  const bool ownThreads_;
  AudioDeviceBuffer* buffer_ = nullptr;

  // Guards the lists, selections and streams; the render step holds it while it asks the engine
  // for audio, so the capture step reads the ring and the stream at one moment.
  mutable std::mutex mutex_;
  bool initialized_ = false;
  std::vector<kst::platform::audio::AudioDevice> sinks_;
  std::vector<kst::platform::audio::AudioDevice> sources_;
  std::string sink_;    // selected identifiers; empty: the default
  std::string source_;
  std::unique_ptr<kst::platform::audio::CaptureStream> capture_;
  std::unique_ptr<kst::platform::audio::PlaybackStream> playback_;

  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};
  std::thread captureThread_;
  std::thread renderThread_;
  // Made at each start of recording, gone once the capture thread is; read by the capture step.
  std::unique_ptr<ServerSetting> micLevel_;
  // The playback stream's target, made at each start of playout, gone once the render thread is.
  std::unique_ptr<ServerSetting> playbackTarget_;
  int grantedTargetMs_ = 0;  // the target's writer's own
  // Room the server added to the stream by granting a raise, not yet told from what the sink played.
  std::atomic<std::size_t> grantedRoom_{0};

  // Capture thread's own.
  std::int64_t lastCaptureMs_ = 0;
  bool captureFailureReported_ = false;
  bool silenceReported_ = false;
  std::uint64_t capturedInWindow_ = 0;
  int framesToMicLevelRead_ = 0;
  // Render thread's own.
  std::deque<std::int16_t> renderRing_;
  std::size_t renderRingSamples_ = 0;  // the ring's size, for the capture step; under mutex_
  bool playbackFailureReported_ = false;
  int playbackTargetMs_ = 0;
  // What the stream and the ring held over the last steps: the lowest tells queued delay apart
  // from a sink's bursts.
  static constexpr std::size_t kLevelWindowSteps = 10;
  std::array<std::size_t, kLevelWindowSteps> heldLevels_{};
  std::size_t levelStep_ = 0;
  std::uint64_t underflowsSeen_ = 0;
  // The stream's room after the last write, once known: the next step's room beyond it is what
  // the sink played in between.
  std::size_t roomAfterWrite_ = 0;
  bool roomKnown_ = false;
  bool sinkPlaying_ = false;  // the stream's sink has taken samples since the start; under mutex_
  std::uint64_t underflowsAtWindowStart_ = 0;  // the stream's underflow count; under mutex_

  std::atomic<std::uint64_t> renderedInWindow_{0};
  std::atomic<std::int32_t> drift_{0};
  std::atomic<std::uint16_t> recordingDelayMs_{0};
  std::atomic<std::uint16_t> playoutDelayMs_{0};
  std::atomic<std::uint64_t> glitches_{0};

  std::atomic<bool> typingDetection_{false};  // the key state is read only while on
  std::atomic<bool> errorReporting_{false};
  std::mutex errorMutex_;  // guards reported_
  std::map<int, int> reported_;  // api code -> error code
};

}  // namespace webrtc
