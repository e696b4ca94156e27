#include "audio/audio_device/linux/audio_device_pulse_linux.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "audio/audio_device/audio_device_buffer.h"
#include "audio/audio_device/audio_error_reporter.h"
#include "platform/audio/PlaybackSessions.h"
#include "audio/system_wrappers/trace.h"
#include "platform/KeyState.h"

namespace webrtc {
namespace {

namespace audio = kst::platform::audio;

constexpr std::size_t kFrame = audio::kSamplesPer10Ms;
// The playback stream starts at 40 ms ahead of the sink; each underflow, a late render step,
// raises it by 20 ms up to 200 ms, so a loaded machine trades delay for gaps once.
constexpr int kPlaybackTargetMs = 40;
constexpr int kPlaybackTargetStepMs = 20;
constexpr int kPlaybackTargetMaxMs = 200;
constexpr std::int64_t kSilentSourceMs = 2000;              // a running source silent this long failed
constexpr std::uint64_t kDriftWindowSamples = 10 * audio::kSampleRateHz;
constexpr int kSamplesPerMs = audio::kSampleRateHz / 1000;
constexpr int kMicLevelReadFrames = 100;                   // 1 s of capture

void copyText(const std::string& text, char* out, int size) {
  const std::string cut = audio::cutOnCharacter(text, static_cast<std::size_t>(size - 1));
  std::memcpy(out, cut.data(), cut.size());
  out[cut.size()] = '\0';
}

// Device latency plus what waits in our own queue; negative for a monitor source.
std::int64_t delayMs(std::int64_t latencyUs, std::size_t queuedSamples) {
  return latencyUs / 1000 + static_cast<std::int64_t>(queuedSamples) / kSamplesPerMs;
}

std::uint16_t clampDelayMs(std::int64_t ms) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 0, UINT16_MAX)); }

// A device thread late by more than the stream holds is heard as a gap, so it asks for
// real-time scheduling; where that is not allowed it keeps the normal priority.
void nameDeviceThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 1);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Ticks every 10 ms from the start, so the thread keeps pace with the device clock on average.
// A step that ran a whole step late is not followed by the steps it missed, back to back: the
// render step refills the stream to its target by itself, and each missed step would queue one
// more frame on top, delay the echo path then carries (after an underflow, the silence played
// too). The capture step reads whatever is there anyway.
template <class Step>
void runEvery10Ms(const std::atomic<bool>& running, Step step) {
  auto next = std::chrono::steady_clock::now();
  while (running) {
    step();
    next += std::chrono::milliseconds(10);
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

AudioDeviceLinuxPulse::AudioDeviceLinuxPulse(int id, kst::platform::Clock& clock, bool ownThreads)
    : id_(id), clock_(clock), ownThreads_(ownThreads) {}

AudioDeviceLinuxPulse::~AudioDeviceLinuxPulse() { Terminate(); }

void AudioDeviceLinuxPulse::AttachAudioBuffer(AudioDeviceBuffer* buffer) { buffer_ = buffer; }

std::int32_t AudioDeviceLinuxPulse::Init() {
  std::lock_guard lock(mutex_);
  initialized_ = true;
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::Terminate() {
  StopRecording();
  StopPlayout();
  std::lock_guard lock(mutex_);
  initialized_ = false;
  sinks_.clear();
  sources_.clear();
  return 0;
}

std::int16_t AudioDeviceLinuxPulse::PlayoutDevices() { return ListDevices(audio::Target::Sink); }

std::int16_t AudioDeviceLinuxPulse::RecordingDevices() { return ListDevices(audio::Target::Source); }

// An unreachable server is a failed listing (-1, reported), not an empty list.
std::int16_t AudioDeviceLinuxPulse::ListDevices(audio::Target side) {
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return -1;
  }
  audio::AudioError error = audio::AudioError::None;
  auto devices = audio::audioService().devices(side, &error);
  if (error != audio::AudioError::None) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "cannot list the %s", side == audio::Target::Sink ? "sinks" : "sources");
    ReportAudioError(side == audio::Target::Sink ? kApiListSinks : kApiListSources, ToMultimediaResult(error));
    return -1;
  }
  std::lock_guard lock(mutex_);
  if (!initialized_) return -1;
  auto& list = side == audio::Target::Sink ? sinks_ : sources_;
  if (devices.size() > INT16_MAX) devices.resize(INT16_MAX);
  list = std::move(devices);
  return static_cast<std::int16_t>(list.size());
}

std::int32_t AudioDeviceLinuxPulse::PlayoutDeviceName(std::uint16_t index, char* name, char* guid) {
  return DeviceName(sinks_, index, name, guid, false);
}

std::int32_t AudioDeviceLinuxPulse::RecordingDeviceName(std::uint16_t index, char* name, char* guid) {
  return DeviceName(sources_, index, name, guid, true);
}

std::int32_t AudioDeviceLinuxPulse::DeviceName(std::vector<audio::AudioDevice>& list, std::uint16_t index,
                                               char* name, char* guid, bool source) {
  std::lock_guard lock(mutex_);
  if (!initialized_ || !name) return -1;
  if (index == kAdmSelectedDevice) {
    // The device a stream without a chosen one plays to or records from.
    const std::string selected = source ? SelectedSource() : SelectedSink();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const audio::AudioDevice& d) { return !selected.empty() && d.identifier == selected; });
    if (found == list.end()) return -1;
    index = static_cast<std::uint16_t>(found - list.begin());
  }
  if (index >= list.size()) return -1;
  copyText(list[index].name, name, kAdmMaxDeviceNameSize);
  if (guid) copyText(list[index].identifier, guid, kAdmMaxGuidSize);
  Trace::Add(kTraceStateInfo, kTraceAudioDevice, id_, "device %u: %s (%s)", index, name, guid ? guid : "");
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::SetPlayoutDevice(std::uint16_t index) {
  std::lock_guard lock(mutex_);
  if (index >= sinks_.size() || playing_) return -1;
  sink_ = sinks_[index].identifier;
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::SetRecordingDevice(std::uint16_t index) {
  std::lock_guard lock(mutex_);
  if (index >= sources_.size() || recording_) return -1;
  source_ = sources_[index].identifier;
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::InitPlayout() {
  std::unique_lock lock(mutex_);
  if (!initialized_ || playing_) return -1;
  if (playback_) return 0;
  audio::AudioError error = audio::AudioError::None;
  playback_ = audio::audioService().openPlayback(sink_, &error);
  if (!playback_) {
    lock.unlock();
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "InitPlayout: cannot open a playback stream on '%s'", sink_.c_str());
    ReportAudioError(kApiConnectPlayback, ToMultimediaResult(error));
    return -1;
  }
  // Our stream is this process's audio session on the speaker.
  audio::announcePlaybackSession(playback_.get());
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::InitRecording() {
  std::unique_lock lock(mutex_);
  if (!initialized_ || recording_) return -1;
  if (capture_) return 0;
  audio::AudioError error = audio::AudioError::None;
  capture_ = audio::audioService().openCapture(source_, &error);
  if (!capture_) {
    lock.unlock();
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "InitRecording: cannot open a capture stream on '%s'", source_.c_str());
    ReportAudioError(kApiConnectRecord, ToMultimediaResult(error));
    return -1;
  }
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::StartRecording() {
  {
    std::lock_guard lock(mutex_);
    if (!capture_) return -1;
    if (recording_) return 0;
  }
  // Read here, on the caller's thread, so the first frames carry the level.
  auto micLevel = std::make_unique<ServerSetting>(
      "voe_mic_level",
      [this]() -> std::optional<std::uint32_t> {
        std::uint32_t volume = 0;
        if (MicrophoneVolume(&volume) != 0) return std::nullopt;
        return volume;
      },
      [this](std::uint32_t volume) { return SetMicrophoneVolume(volume) == 0; }, ownThreads_);
  {
    std::lock_guard lock(mutex_);
    if (!capture_) return -1;
    if (recording_) return 0;
    lastCaptureMs_ = clock_.monotonicMs();
    captureFailureReported_ = silenceReported_ = false;
    capturedInWindow_ = 0;
    renderedInWindow_ = 0;
    drift_ = 0;
    framesToMicLevelRead_ = kMicLevelReadFrames;
    micLevel_ = std::move(micLevel);
    recording_ = true;
  }
  if (ownThreads_) {
    captureThread_ = std::thread([this] {
      nameDeviceThread("voe_capture");
      runEvery10Ms(recording_, [this] { ProcessCapture(); });
    });
  }
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::StopRecording() {
  recording_ = false;
  if (captureThread_.joinable()) captureThread_.join();
  micLevel_.reset();
  std::lock_guard lock(mutex_);
  capture_.reset();
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::StartPlayout() {
  {
    std::lock_guard lock(mutex_);
    if (!playback_) return -1;
    if (playing_) return 0;
    renderRing_.clear();
    renderRingSamples_ = 0;
    playbackFailureReported_ = false;
    playbackTargetMs_ = grantedTargetMs_ = kPlaybackTargetMs;
    grantedRoom_ = 0;
    // The render step raises the target after an underflow; the server's answer is not waited
    // for under this lock, which the capture step needs every 10 ms.
    playbackTarget_ = std::make_unique<ServerSetting>(
        "voe_play_target", nullptr,
        [this, stream = playback_.get()](std::uint32_t ms) {
          if (!stream->setTargetMs(static_cast<int>(ms))) return false;
          const int raisedBy = static_cast<int>(ms) - grantedTargetMs_;
          grantedTargetMs_ = static_cast<int>(ms);
          if (raisedBy > 0) grantedRoom_ += static_cast<std::size_t>(raisedBy) * kSamplesPerMs;
          return true;
        },
        ownThreads_, kPlaybackTargetMs);
    underflowsSeen_ = playback_->underflows();
    roomKnown_ = false;
    levelStep_ = 0;
    // The drift window starts again once the new stream plays: one spanning the time without
    // playout, or an old sink and a new one, compares the microphone with no clock at all.
    sinkPlaying_ = false;
    drift_ = 0;
    playing_ = true;
  }
  if (ownThreads_) {
    renderThread_ = std::thread([this] {
      nameDeviceThread("voe_render");
      runEvery10Ms(playing_, [this] { ProcessRender(); });
    });
  }
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::StopPlayout() {
  playing_ = false;
  if (renderThread_.joinable()) renderThread_.join();
  playbackTarget_.reset();
  std::lock_guard lock(mutex_);
  if (playback_) audio::withdrawPlaybackSession(playback_.get());
  playback_.reset();
  return 0;
}

void AudioDeviceLinuxPulse::ProcessCapture() {
  std::array<std::int16_t, kFrame> frame{};
  for (;;) {
    std::uint16_t recordingDelay = 0;
    std::uint16_t playoutDelay = 0;
    std::optional<AudioDeviceObserver::ErrorCode> failure;
    std::optional<std::string> failedSource;
    {
      std::lock_guard lock(mutex_);
      if (!capture_ || !recording_) return;
      const std::int64_t now = clock_.monotonicMs();
      if (capture_->failed()) {
        if (captureFailureReported_) return;
        captureFailureReported_ = true;
        failedSource = capture_->source();
      } else if (capture_->available() < kFrame) {
        if (silenceReported_ || now - lastCaptureMs_ < kSilentSourceMs) return;
        silenceReported_ = true;
        failure = AudioDeviceObserver::kRecordingError;
      } else {
        capture_->read(frame);
        lastCaptureMs_ = now;
        silenceReported_ = false;
        // A monitor hears each sample before the sink plays it, so the way back is shorter than
        // the playout delay by that much: the total is what the echo control needs.
        const std::int64_t recordingMs = delayMs(capture_->latencyUs(), capture_->available());
        recordingDelay = clampDelayMs(recordingMs);
        // Taken now, so both halves describe the same moment.
        const std::int64_t playoutMs =
            playback_ ? delayMs(playback_->latencyUs(), renderRingSamples_) : std::int64_t{playoutDelayMs_};
        playoutDelay = clampDelayMs(playoutMs + std::min<std::int64_t>(0, recordingMs));
        recordingDelayMs_ = recordingDelay;
        // A monitor of the sink we play to runs on that sink's clock: no drift.
        const bool sameClock = playback_ && capture_->source() == playback_->sink() + ".monitor";
        capturedInWindow_ += kFrame;
        if (capturedInWindow_ >= kDriftWindowSamples) {
          const auto rendered = renderedInWindow_.exchange(0);
          // While the stream ran dry the sink played silence of its own and took nothing of
          // ours: such a window measures the stall, not the clocks, and the last one stays.
          const std::uint64_t underflows = playback_ ? playback_->underflows() : 0;
          const bool ranDry = underflows != underflowsAtWindowStart_;
          underflowsAtWindowStart_ = underflows;
          if (sameClock || !playing_ || !sinkPlaying_) {
            drift_ = 0;
          } else if (!ranDry) {
            drift_ = static_cast<std::int32_t>(static_cast<std::int64_t>(capturedInWindow_) -
                                               static_cast<std::int64_t>(rendered));
          }
          capturedInWindow_ = 0;
        }
      }
    }
    if (failedSource) {
      // Asked without the lock: the server's answer may take long.
      const auto sources = audio::audioService().devices(audio::Target::Source);
      const bool present = std::any_of(sources.begin(), sources.end(),
                                       [&](const audio::AudioDevice& d) { return d.identifier == *failedSource; });
      failure = present ? AudioDeviceObserver::kRecordingError : AudioDeviceObserver::kRecordingDeviceRemoved;
    }
    if (failure) {
      if (*failure != AudioDeviceObserver::kRecordingDeviceRemoved) {
        ReportAudioError(kApiRead, ToMultimediaResult(audio::AudioError::Other));
      }
      if (buffer_) buffer_->ReportRuntimeError(*failure);
      return;
    }
    if (buffer_ && micLevel_) {
      // The volume is asked of the sound server once a second, and kept when the engine sets it.
      if (framesToMicLevelRead_-- <= 0) {
        micLevel_->refresh();
        framesToMicLevelRead_ = kMicLevelReadFrames;
      }
      const std::uint32_t level = micLevel_->value();
      const std::uint32_t newMicLevel =
          buffer_->DeliverRecordedData(frame.data(), kFrame, recordingDelay, playoutDelay, drift_, level,
                                       typingDetection_ && kst::platform::anyKeyDown());
      if (newMicLevel != 0 && newMicLevel != level) micLevel_->set(newMicLevel);
    }
  }
}

void AudioDeviceLinuxPulse::PullRenderFrame(std::vector<std::int16_t>& out) {
  std::array<std::int16_t, kFrame> frame{};
  const std::uint32_t got = buffer_ ? buffer_->RequestPlayoutData(frame.data(), kFrame) : 0;
  if (got < kFrame) {
    if (!buffer_) frame.fill(0);
    ++glitches_;  // the missing part was filled with silence
  }
  out.insert(out.end(), frame.begin(), frame.end());
}

void AudioDeviceLinuxPulse::ProcessRender() {
  bool failed = false;
  std::size_t frames = 0;
  int raisedTo = 0;
  {
    std::lock_guard lock(mutex_);
    if (!playback_ || !playing_) return;
    if (playback_->failed()) {
      if (playbackFailureReported_) return;
      playbackFailureReported_ = failed = true;
    } else {
      const std::uint64_t underflows = playback_->underflows();
      if (underflows != underflowsSeen_) {
        // Each one is logged: the gap moves the echo path, whether or not the target can rise.
        const int raised = std::min(kPlaybackTargetMaxMs, playbackTargetMs_ + kPlaybackTargetStepMs);
        if (raised != playbackTargetMs_) playbackTarget_->set(static_cast<std::uint32_t>(raised));
        playbackTargetMs_ = raisedTo = raised;
      }
      underflowsSeen_ = underflows;
      // A sound server takes its sink's period at once (often the whole target), but the
      // engine's jitter buffer runs on the frames asked of it: asking in such bursts reads as
      // network jitter and stretches the far end's audio. So one frame is asked per step, and
      // the ring carries the sink's bursts; more only when the stream and the ring together
      // fall below the target (start, a late step, a sink faster than this clock), none when
      // they hold a sink's burst above it (a slower sink).
      const std::size_t target = static_cast<std::size_t>(playbackTargetMs_) * kSamplesPerMs;
      const std::size_t writable = playback_->writable();
      const std::size_t held = renderRing_.size() + (target > writable ? target - writable : 0);
      // One frame a step alone never lowers the level: steps run back to back each ask for
      // their frame, and a sink that stalled and played on leaves what queued meanwhile. A
      // level at or above the target through the whole window is delay no sink burst needs: no
      // frame is asked until it is gone (the engine's jitter buffer keeps the audio and takes
      // the time back), so a stall does not move the echo path for the rest of the call.
      heldLevels_[levelStep_++ % kLevelWindowSteps] = held;
      const std::size_t lowest = levelStep_ < kLevelWindowSteps
                                     ? 0
                                     : *std::min_element(heldLevels_.begin(), heldLevels_.end());
      if (held < 2 * target + kFrame && lowest < target) ++frames;
      for (std::size_t more = held + kFrame; more < target; more += kFrame) ++frames;
    }
  }
  if (raisedTo != 0)
    Trace::Add(kTraceWarning, kTraceAudioDevice, id_, "playout underflow: stream target %d ms", raisedTo);
  if (!failed) {
    // The engine is asked without the lock: its playout may wait for the capture side's send,
    // which may wait on a transport whose receive thread waits for a thread that needs this
    // lock (a volume read while the stream restarts).
    std::vector<std::int16_t> pulled;
    pulled.reserve(frames * kFrame);
    for (std::size_t i = 0; i < frames; ++i) PullRenderFrame(pulled);
    std::lock_guard lock(mutex_);
    if (!playback_ || !playing_) return;
    renderRing_.insert(renderRing_.end(), pulled.begin(), pulled.end());
    // The room a granted raise added is not room the sink made by playing.
    roomAfterWrite_ += grantedRoom_.exchange(0);
    // The drift compares the microphone's clock with the sink's: what counts is what the sink
    // took since the last write, not what was written (a new stream's fill is not played yet).
    const std::size_t room = playback_->writable();
    const std::size_t played = roomKnown_ && room > roomAfterWrite_ ? room - roomAfterWrite_ : 0;
    if (played > 0 && !sinkPlaying_) {
      // A sink may take a second or two to start on a new stream (an idle null sink finishes
      // its long block first): the window starts when it does.
      sinkPlaying_ = true;
      underflowsAtWindowStart_ = playback_->underflows();
      capturedInWindow_ = 0;
      renderedInWindow_ = 0;
    } else {
      renderedInWindow_ += played;
    }
    std::size_t written = 0;
    const std::size_t n = std::min(room, renderRing_.size());
    if (n > 0) {
      const std::vector<std::int16_t> out(renderRing_.begin(), renderRing_.begin() + static_cast<std::ptrdiff_t>(n));
      written = playback_->write(out);
      renderRing_.erase(renderRing_.begin(), renderRing_.begin() + static_cast<std::ptrdiff_t>(written));
    }
    roomAfterWrite_ = room - std::min(room, written);
    roomKnown_ = true;
    renderRingSamples_ = renderRing_.size();
    playoutDelayMs_ = clampDelayMs(delayMs(playback_->latencyUs(), renderRing_.size()));
    return;
  }
  // The stream failed: reported once.
  {
    ReportAudioError(kApiWrite, ToMultimediaResult(audio::AudioError::Other));
    if (buffer_) buffer_->ReportRuntimeError(AudioDeviceObserver::kPlayoutError);
  }
}

std::string AudioDeviceLinuxPulse::SelectedSource() const { return OrDefault(source_, audio::Target::Source); }

std::string AudioDeviceLinuxPulse::SelectedSink() const { return OrDefault(sink_, audio::Target::Sink); }

// Asks the server when nothing was chosen; called without the lock, as it waits for the answer.
std::string AudioDeviceLinuxPulse::OrDefault(const std::string& chosen, audio::Target side) {
  if (!chosen.empty()) return chosen;
  const auto devices = audio::audioService().devices(side);
  return devices.empty() || !devices.front().isDefault ? std::string() : devices.front().identifier;
}

std::int32_t AudioDeviceLinuxPulse::SetMicrophoneVolume(std::uint32_t volume) {
  if (volume > static_cast<std::uint32_t>(audio::kMaxVolume)) return -1;
  std::string source;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return -1;
    source = source_;
  }
  source = OrDefault(source, audio::Target::Source);
  if (audio::audioService().setVolume(audio::Target::Source, source, static_cast<int>(volume))) return 0;
  const_cast<AudioDeviceLinuxPulse*>(this)->ReportAudioError(kApiSourceVolume, 1);
  return -1;
}

std::int32_t AudioDeviceLinuxPulse::MicrophoneVolume(std::uint32_t* volume) const {
  std::string source;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_ || !volume) return -1;
    source = source_;
  }
  source = OrDefault(source, audio::Target::Source);
  int value = 0;
  if (!audio::audioService().volume(audio::Target::Source, source, &value)) return -1;
  *volume = static_cast<std::uint32_t>(value);
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::SetMicrophoneMute(bool enable) {
  std::string source;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return -1;
    source = source_;
  }
  source = OrDefault(source, audio::Target::Source);
  if (audio::audioService().setMute(audio::Target::Source, source, enable)) return 0;
  ReportAudioError(kApiSourceVolume, 1);
  return -1;
}

std::int32_t AudioDeviceLinuxPulse::MicrophoneMute(bool* enabled) const {
  std::string source;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_ || !enabled) return -1;
    source = source_;
  }
  source = OrDefault(source, audio::Target::Source);
  return audio::audioService().mute(audio::Target::Source, source, enabled) ? 0 : -1;
}

std::int32_t AudioDeviceLinuxPulse::SetSpeakerVolume(std::uint32_t volume) {
  {
    std::lock_guard lock(mutex_);
    if (!playback_ || volume > static_cast<std::uint32_t>(audio::kMaxVolume)) return -1;
    if (playback_->setVolume(static_cast<int>(volume))) return 0;
  }
  // Reported outside the lock: the observer may call back into the device.
  ReportAudioError(kApiSetSinkVolume, ToMultimediaResult(audio::AudioError::Other));
  return -1;
}

std::int32_t AudioDeviceLinuxPulse::SpeakerVolume(std::uint32_t* volume) const {
  {
    std::lock_guard lock(mutex_);
    int value = 0;
    if (!playback_ || !volume) return -1;
    if (playback_->volume(&value)) {
      *volume = static_cast<std::uint32_t>(value);
      return 0;
    }
  }
  const_cast<AudioDeviceLinuxPulse*>(this)->ReportAudioError(kApiGetSinkVolume,
                                                              ToMultimediaResult(audio::AudioError::Other));
  return -1;
}

std::int32_t AudioDeviceLinuxPulse::SetSpeakerMute(bool enable) {
  std::lock_guard lock(mutex_);
  return playback_ && playback_->setMute(enable) ? 0 : -1;
}

std::int32_t AudioDeviceLinuxPulse::SpeakerMute(bool* enabled) const {
  std::lock_guard lock(mutex_);
  return playback_ && enabled && playback_->mute(enabled) ? 0 : -1;
}

std::int32_t AudioDeviceLinuxPulse::SetSpeakerEndpointVolume(std::uint32_t volume) {
  if (volume > static_cast<std::uint32_t>(audio::kMaxVolume)) return -1;
  std::string sink;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return -1;
    sink = sink_;
  }
  sink = OrDefault(sink, audio::Target::Sink);
  return audio::audioService().setVolume(audio::Target::Sink, sink, static_cast<int>(volume)) ? 0 : -1;
}

std::int32_t AudioDeviceLinuxPulse::SpeakerEndpointVolume(std::uint32_t* volume) const {
  std::string sink;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_ || !volume) return -1;
    sink = sink_;
  }
  sink = OrDefault(sink, audio::Target::Sink);
  int value = 0;
  if (!audio::audioService().volume(audio::Target::Sink, sink, &value)) return -1;
  *volume = static_cast<std::uint32_t>(value);
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::SetSpeakerEndpointMute(bool enable) {
  std::string sink;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_) return -1;
    sink = sink_;
  }
  sink = OrDefault(sink, audio::Target::Sink);
  return audio::audioService().setMute(audio::Target::Sink, sink, enable) ? 0 : -1;
}

std::int32_t AudioDeviceLinuxPulse::SpeakerEndpointMute(bool* enabled) const {
  std::string sink;
  {
    std::lock_guard lock(mutex_);
    if (!initialized_ || !enabled) return -1;
    sink = sink_;
  }
  sink = OrDefault(sink, audio::Target::Sink);
  return audio::audioService().mute(audio::Target::Sink, sink, enabled) ? 0 : -1;
}

std::int32_t AudioDeviceLinuxPulse::PlayoutDelay(std::uint16_t* delayMS) const {
  if (!delayMS) return -1;
  *delayMS = playoutDelayMs_;
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::RecordingDelay(std::uint16_t* delayMS) const {
  if (!delayMS) return -1;
  *delayMS = recordingDelayMs_;
  return 0;
}

void AudioDeviceLinuxPulse::ReportAudioError(int apiCode, int errorCode) {
  if (!errorReporting_ || !buffer_) return;
  {
    std::lock_guard lock(errorMutex_);
    if (!reported_.emplace(apiCode, errorCode).second) return;
  }
  buffer_->ReportAudioErrorToVoe(apiCode, errorCode);
}

std::int32_t AudioDeviceLinuxPulse::EnableTypingDetection(bool enable) {
  typingDetection_ = enable;
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::ResetAudioErrorApiMap() {
  std::lock_guard lock(errorMutex_);
  reported_.clear();
  return 0;
}

std::int32_t AudioDeviceLinuxPulse::EnableAudioErrorReporting(bool enable) {
  errorReporting_ = enable;
  return 0;
}

}  // namespace webrtc
