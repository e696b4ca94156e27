/*
 * Runs one audio stream on its own thread, from taking the device format to the last buffer.
 * Prepare must succeed before the thread starts: it opens the stream, primes it and sets up the
 * volume reports. Run then starts the client, reports the volume state, stays in the direction's
 * Loop and stops the client. Each loop waits on the client, passes a buffer through the engine
 * callback and checks how long ago audio was last handled; a stream failure goes out through the
 * error callback and ends the loop.
 */
#include "voice/devices/WasapiThreads.h"

#include <cstring>

#include "Filum/Util/Log.h"
#include "Filum/Util/Time.h"
#include "voice/devices/MicArrayGeometry.h"
#include "voice/devices/RealTimeThread.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::INFO;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;
namespace WI = WASAPI_Internal;

namespace {
constexpr int32_t kProcessed = 0;
constexpr int32_t kShortPacket = 1;
constexpr int32_t kCaptureFailed = 2;
constexpr int32_t kRenderFailed = 3;
constexpr int32_t kNothingToRender = 4;
}  // namespace

WASAPI_IOThread::WASAPI_IOThread(std::unique_ptr<AudioClient> client, Filum::Util::LogFrontend* log, Clock clock)
    : client_(std::move(client)), log_(log), clock_(clock ? std::move(clock) : Clock(&Filum::Util::GetMonotonicMs)) {}

WASAPI_IOThread::~WASAPI_IOThread() {
  if (log_ != nullptr) log_->LogDebug("%s: total glitches (%d)", Name().c_str(), static_cast<int>(GlitchCount()));
}

// The loops look only at what Wait returns and not at the thread's own stop request, so the
// client's stop event is what ends them without waiting out the 2000 ms limit.
void WASAPI_IOThread::RequestStop() {
  if (client_) client_->SetStopEvent();
  Thread::RequestStop();
}

void WASAPI_IOThread::reportDeviceError(int32_t code) {
  if (errorCallback_ != nullptr) errorCallback_(code, errorContext_);
}

void WASAPI_IOThread::reportEvent(const char* id, int32_t level, const char* format, uint32_t value) {
  if (reportCallback_ == nullptr) return;
  SubSystem::LogRecord record = {id, level, format, {value, 0, 0, 0, 0}};
  reportCallback_(&record, reportContext_);
}

// The order matters: the mix format and period feed Initialize, and the buffer size is asked for
// only once the stream is initialized. bufferSize_ then sizes the buffer set in Loop and bounds
// each packet or request.
bool WASAPI_IOThread::initializeClient() {
  const std::string name = Name();
  if (!client_) {
    log_->Log("CLWAIO02", WARNING, "Internal error. Device is not initialized (%s)", name.c_str());
    return false;
  }
  log_->Log("CLWAIO38", INFO, "Device (%s): set AudioClient using interface (%s)", name.c_str(), "IAudioClient");
  int32_t error = client_->GetMixFormat(&deviceFormat_);
  if (error != 0) {
    log_->Log("CLWAIO35", NOTICE, "Failed to obtain audio format for device (%s), COM error (%s)", name.c_str(),
              client_->ErrorText(error).c_str());
    return false;
  }
  log_->Log("CLWAIO07", INFO,
            "Device (%s): selected audio format - %d channels, %d available, %d mask, %d samples per second, %d "
            "bits per sample, %d block align",
            name.c_str(), static_cast<int>(engineFormat_.channels), static_cast<int>(deviceFormat_.channels),
            static_cast<int>(deviceFormat_.channel_mask), static_cast<int>(deviceFormat_.sample_rate), 32,
            static_cast<int>(deviceFormat_.channels * 4));
  period_ = client_->GetDevicePeriod();
  // A period of 100000 at 48000 samples per second gives 100, then 480, then a threshold of 456. A
  // period under 1000 gives a threshold of 0, and then no packet counts as short.
  const int64_t perMs = period_ / 1000;
  shortPacketThreshold_ =
      perMs > 0 ? static_cast<uint32_t>(((static_cast<int64_t>(deviceFormat_.sample_rate) / perMs) * 95) / 100) : 0;
  error = client_->Initialize(deviceFormat_, period_);
  if (error != 0) {
    log_->Log("CLWAIO08", NOTICE, "Failed to initialize audio client for device (%s), COM error (%s)", name.c_str(),
              client_->ErrorText(error).c_str());
    return false;
  }
  error = client_->GetBufferSize(&bufferSize_);
  if (error != 0) {
    log_->Log("CLWAIO10", NOTICE, "Failed to get WASAPI buffer size for device (%s), COM error (%s)", name.c_str(),
              client_->ErrorText(error).c_str());
    return false;
  }
  return true;
}

// The volume callback has to be set before this, since the volume set-up looks at it here.
// engineFormat_ is filled first because initializeClient logs it and PrepareDirection may check
// it. The accepted counts 1, 2 and 5 are those for which makeEngineFormat has a mask; capture
// later refuses all but 1.
bool WASAPI_IOThread::Prepare(SubSystem::DeviceParams params) {
  if (!client_) {
    log_->Log("CLWAIO02", WARNING, "Internal error. Device is not initialized (%s)", Name().c_str());
    return false;
  }
  if (params.channels != 1 && params.channels != 2 && params.channels != 5) {
    log_->Log("CLWAIO01", WARNING, "Invalid channel configuration (%d channels) for device (%s)",
              static_cast<int>(params.channels), Name().c_str());
    return false;
  }
  engineFormat_ = makeEngineFormat(params.sample_rate, params.channels);
  return initializeClient() && PrepareDirection();
}

// A failed registration does not fail Prepare: listening_ stays false, the endpoint volume is then
// not queried, and its state is reported as 1.0 and unmuted. A repeated Prepare does not register
// twice.
void WASAPI_IOThread::setupEndpointVolume() {
  if (listening_ || !client_ || volumeCallback_ == nullptr) return;
  if (!client_->SetVolumeListener(this)) {
    log_->Log("CLWAI047", WARNING,
              "Failed to register master volume change notification for device (%s), COM error (%s)",
              Name().c_str(), client_->ErrorText(-1).c_str());
    return;
  }
  listening_ = true;
}

// Needs a successful Prepare, as client_ must exist by now. If Start fails, the error is reported
// and StreamStarted, Loop and StopClient are skipped; otherwise StopClient runs however the loop
// ended.
void WASAPI_IOThread::Run() {
  const std::string name = Name();
  const bool input = IsInput();
  // Real-time where the process may; else the highest priority it is allowed. Without either, a
  // busy machine wakes the thread late and the device runs dry.
  if (!RunThisThreadRealTime() && !SetPriority(Filum::Util::kPriorityTimeCritical)) {
    if (input)
      log_->Log("CLWAIO13", NOTICE, "Failed to set capture thread priority for device (%s)", name.c_str());
    else
      log_->Log("CLWAIO20", NOTICE, "Failed to set render thread priority for device (%s)", name.c_str());
  }
  // No multimedia scheduling class exists here; the thread goes on at its own priority.
  log_->Log("CLWAIO21", NOTICE, "Failed to set render thread AVRT priority for device (%s)", name.c_str());
  const int32_t error = client_->Start();
  if (error != 0) {
    if (input)
      log_->Log("CLWAIO15", NOTICE, "Failed to start audio capture client for device (%s), COM error (%s)",
                name.c_str(), client_->ErrorText(error).c_str());
    else
      log_->Log("CLWAIO22", NOTICE, "Failed to start audio render client for device (%s), COM error (%s)",
                name.c_str(), client_->ErrorText(error).c_str());
    reportDeviceError(SubSystem::DeviceFailed);
    return;
  }
  StreamStarted();
  Loop();
  StopClient();
}

// ---------------------------------------------------------------------------------------------
// Capture

WASAPI_InputThread::~WASAPI_InputThread() {
  // The listener is this object, so it has to be withdrawn while notification_ and the overrides
  // still exist; in the base destructor that would be too late.
  if (listening_) client_->SetVolumeListener(nullptr);
}

bool WASAPI_InputThread::PrepareDirection() {
  const std::string name = Name();
  int64_t latency = 0;
  int32_t error = client_->GetStreamLatency(&latency);
  if (error != 0) {
    log_->Log("CLWAIO12", NOTICE, "Failed to get audio capture client latency for device (%s), COM error (%s)",
              name.c_str(), client_->ErrorText(error).c_str());
    return false;
  }
  latencyMs_ = static_cast<uint32_t>(latency / 10000);
  if (engineFormat_.channels != 1) {
    log_->Log("CLWAIO16", WARNING, "Audio capture for device (%s) is not mono (%d channels)", name.c_str(),
              static_cast<int>(engineFormat_.channels));
    return false;
  }
  if (!PrimeBuffer()) return false;
  // The notification object is made before the listener is registered, because
  // EndpointVolumeChanged drops a change that finds none. Registration in turn precedes
  // logInputVolume, which queries the volume only when listening.
  if (volumeCallback_ != nullptr && !notification_)
    notification_ = std::make_unique<WI::CMasterVolumeNotificationInput>(volumeCallback_, volumeContext_, log_);
  setupEndpointVolume();
  logInputVolume();
  // Zero leaves every device channel in the mono mix. For a microphone array, the mask set here
  // goes through deinterleaveFromDevice to downmixToMono.
  excluded_ = 0;
  if (isMicrophoneArray(client_.get())) MicArrayGeometry(log_, nullptr, 0).excludedMicrophones(&excluded_);
  return true;
}

bool WASAPI_InputThread::PrimeBuffer() {
  const float* data = nullptr;
  uint32_t frames = 0, flags = 0;
  client_->GetCaptureBuffer(&data, &frames, &flags);
  return client_->ReleaseCaptureBuffer(frames) == 0;
}

void WASAPI_InputThread::logInputVolume() {
  if (volumeCallback_ == nullptr || !notification_) return;
  // The count is taken before the volume is read, so that it does not include a notification that
  // arrives during the read and may be newer than the values reported.
  const uint32_t seen = notification_->Notifications();
  float volume = 1.0f;
  bool muted = false;
  if (listening_) {
    if (client_->GetEndpointVolume(&volume, &muted)) {
      log_->Log("CLWAI060", INFO, "System input volume is %f", static_cast<double>(volume));
      log_->Log("CLWAI061", INFO, "System input mute is %s", WI::enabledText(muted));
    } else {
      volume = 1.0f;
      muted = false;
      log_->Log("CLWAI045", WARNING, "Failed to get master input volume, COM error (%s)",
                client_->ErrorText(-1).c_str());
    }
  }
  notification_->ReportState(volume, muted, seen);
}

void WASAPI_InputThread::EndpointVolumeChanged(float volume, bool muted) {
  if (notification_) notification_->OnNotify(volume, muted);
}

int32_t WASAPI_InputThread::ProcessBuffer() {
  const float* data = nullptr;
  uint32_t frames = 0, flags = 0;
  const int32_t error = client_->GetCaptureBuffer(&data, &frames, &flags);
  if (error != 0) {
    reportEvent("CLWAIO27", NOTICE, "Failed to obtain capture buffer (%ld)", static_cast<uint32_t>(error));
    return kCaptureFailed;
  }
  // The client must get back the packet's full frame count, even when fewer frames are copied.
  const uint32_t released = frames;
  // The buffer set holds one buffer of frames; a larger packet is cut to it.
  if (frames > bufferSize_) frames = bufferSize_;
  SubSystem::StreamStatus status = {};
  if (frames > 0) {
    // Needed because downmixToMono adds into the buffer. It also means a silent packet reaches the
    // engine as zeros, with a delay of 0.
    std::memset(buffers_.samples[0], 0, sizeof(float) * frames);
    if (!(flags & AudioClient::kSilentFlag) && data != nullptr) {
      // With a buffer of 960, a packet of 480 frames, 48000 samples per second and a latency of 20
      // ms, the delay is 480 * 1000 / 48000 + 20 = 30 ms. The cut above keeps the subtraction from
      // wrapping.
      status.delay_ms = static_cast<uint32_t>(
          (static_cast<uint64_t>(bufferSize_ - frames) * 1000) / (deviceFormat_.sample_rate ? deviceFormat_.sample_rate : 1) +
          latencyMs_);
      WI::deinterleaveFromDevice(data, &buffers_, deviceFormat_, engineFormat_, frames, excluded_);
    }
  }
  // The samples are already in buffers_, so the device gets its packet back before the engine
  // callback spends time.
  client_->ReleaseCaptureBuffer(released);
  if (callback_ != nullptr && frames > 0) {
    callback_(&status, &buffers_, frames, errorContext_);
    // Only audio passed to a callback counts for the watchdog: empty packets, or no callback,
    // leave lastAudio_ alone until the 500 ms run out.
    lastAudio_ = Now();
    return frames < shortPacketThreshold_ ? kShortPacket : kProcessed;
  }
  return kProcessed;
}

void WASAPI_InputThread::Loop() {
  const std::string name = Name();
  WI::allocateChannelBuffers(&buffers_, 1, bufferSize_, true);
  // Both times start here, so the set-up does not count against the watchdog or the one-second
  // grace.
  startTime_ = lastAudio_ = Now();
  gracePassed_ = false;
  int32_t last = kProcessed;
  for (;;) {
    bool timedOut = false, stop = false;
    switch (client_->Wait(kWaitTimeoutMs)) {
      case AudioClient::Wake::Audio:
        last = ProcessBuffer();
        break;
      case AudioClient::Wake::TimedOut:
        log_->Log("CLWAI062", WARNING, "Timed out waiting to capture audio event for device (%s)", name.c_str());
        timedOut = true;
        break;
      default:
        stop = true;
    }
    const int64_t now = Now();
    if (!gracePassed_ && now - startTime_ > kGraceMs) gracePassed_ = true;
    // Tested only after Wait returns, so a stream without wakes is noticed at the 2000 ms timeout,
    // and then usually leaves by this branch. Each failure branch breaks after its report, so one
    // failure is reported once.
    if (now - lastAudio_ > kWatchdogMs) {
      log_->Log("CLWAIO36", WARNING,
                "Watchdog failure on device (%s). %s thread has not handled audio for %ums. Triggering device error.",
                name.c_str(), "Input", static_cast<unsigned>(kWatchdogMs));
      reportDeviceError(SubSystem::DeviceFailed);
      break;
    }
    // last keeps the latest packet's result across passes. With a threshold of 456, a packet of
    // 400 frames is tolerated in the first second and afterwards ends the loop.
    if (gracePassed_ && last == kShortPacket) {
      log_->Log("CLWAIO39", WARNING, "Device (%s): %s thread has detect audio process error. Reset device.",
                name.c_str(), "Input");
      reportDeviceError(SubSystem::DeviceFailed);
      break;
    }
    if (timedOut || last == kCaptureFailed) {
      reportDeviceError(SubSystem::DeviceFailed);
      break;
    }
    if (stop) break;
  }
  WI::freeChannelBuffers(&buffers_, true);
}

void WASAPI_InputThread::StopClient() {
  const int32_t error = client_->Stop();
  if (error != 0)
    log_->Log("CLWAIO17", NOTICE, "Failed to stop audio capture client for device (%s), COM error (%s)",
              Name().c_str(), client_->ErrorText(error).c_str());
}

// ---------------------------------------------------------------------------------------------
// Render

WASAPI_OutputThread::WASAPI_OutputThread(std::unique_ptr<AudioClient> client, Filum::Util::LogFrontend* log,
                                         Clock clock)
    : WASAPI_IOThread(std::move(client), log, std::move(clock)), muteState_(log) {}

// The listener is withdrawn first, then both notification objects are detached. They were given a
// pointer to muteState_, which is declared before them and so is destroyed after them.
WASAPI_OutputThread::~WASAPI_OutputThread() {
  if (listening_) client_->SetVolumeListener(nullptr);
  if (notification_) notification_->detach();
  if (session_) session_->detach();
}

void WASAPI_OutputThread::SetVolumeCallback(VolumeCallback callback, void* context) {
  WASAPI_IOThread::SetVolumeCallback(callback, context);
  muteState_.SetCallback(callback, context);
}

// Both notification objects are made before setupEndpointVolume registers the listener, so that a
// change has somewhere to go. The state is logged here without forcing a mute report;
// StreamStarted forces one at each start.
bool WASAPI_OutputThread::PrepareDirection() {
  if (!PrimeBuffer()) return false;
  if (volumeCallback_ != nullptr) {
    if (!notification_)
      notification_ =
          std::make_unique<WI::CMasterVolumeNotificationOutput>(&muteState_, volumeCallback_, volumeContext_, log_);
    registerSessionNotification();
  }
  setupEndpointVolume();
  logSessionVolume(false);
  return true;
}

void WASAPI_OutputThread::registerSessionNotification() {
  if (session_ || volumeCallback_ == nullptr) return;
  session_ = std::make_unique<WI::CSessionVolumeNotification>(&muteState_, volumeCallback_, volumeContext_, log_);
}

// Fills the free part of the buffer with silence before Start, so the device has something to play
// until the first callback. Otherwise the first wake could find an empty buffer and count it as an
// underrun.
bool WASAPI_OutputThread::PrimeBuffer() {
  const std::string name = Name();
  uint32_t padding = 0;
  int32_t error = client_->GetCurrentPadding(&padding);
  if (error != 0) {
    log_->Log("CLWAIO24", NOTICE, "Failed to obtain render buffer padding for device (%s), COM error (%s)",
              name.c_str(), client_->ErrorText(error).c_str());
    return false;
  }
  const uint32_t frames = padding < bufferSize_ ? bufferSize_ - padding : 0;
  float* data = nullptr;
  error = client_->GetRenderBuffer(frames, &data);
  if (error != 0) {
    log_->Log("CLWAIO25", NOTICE, "Failed to obtain render buffer for device (%s), COM error (%s)", name.c_str(),
              client_->ErrorText(error).c_str());
    return false;
  }
  error = client_->ReleaseRenderBuffer(frames, AudioClient::kSilentFlag);
  if (error != 0) {
    log_->Log("CLWAIO26", NOTICE, "Failed to release render buffer for device (%s), COM error (%s)", name.c_str(),
              client_->ErrorText(error).c_str());
    return false;
  }
  return true;
}

void WASAPI_OutputThread::logSessionVolume(bool announceMute) {
  if (volumeCallback_ == nullptr) return;
  const WI::OutputMuteState::Seen seen = muteState_.Notifications();
  float sessionVolume = 1.0f, masterVolume = 1.0f;
  bool sessionMute = false, masterMute = false;
  if (client_->GetSessionVolume(&sessionVolume, &sessionMute)) {
    log_->Log("CLWAI058", INFO, "System output session volume is %f", static_cast<double>(sessionVolume));
    log_->Log("CLWAI059", INFO, "System output session mute is %s", WI::enabledText(sessionMute));
  } else {
    sessionVolume = 1.0f;
    sessionMute = false;
    log_->Log("CLWAI041", WARNING, "Failed to get audio session output volume, COM error (%s)",
              client_->ErrorText(-1).c_str());
  }
  if (listening_) {
    if (client_->GetEndpointVolume(&masterVolume, &masterMute)) {
      log_->Log("CLWAI060", INFO, "System output master volume is %f", static_cast<double>(masterVolume));
      log_->Log("CLWAI061", INFO, "System output master mute is %s", WI::enabledText(masterMute));
    } else {
      masterVolume = 1.0f;
      masterMute = false;
      log_->Log("CLWAI043", WARNING, "Failed to get master output volume, COM error (%s)",
                client_->ErrorText(-1).c_str());
    }
  }
  muteState_.ReportState(sessionVolume, sessionMute, masterVolume, masterMute, seen, announceMute);
}

void WASAPI_OutputThread::EndpointVolumeChanged(float volume, bool muted) {
  if (notification_) notification_->OnNotify(volume, muted);
}

void WASAPI_OutputThread::SessionVolumeChanged(float volume, bool muted) {
  if (session_) session_->OnSimpleVolumeChanged(volume, muted);
}

int32_t WASAPI_OutputThread::ProcessBuffer() {
  uint32_t padding = 0;
  int32_t error = client_->GetCurrentPadding(&padding);
  if (error != 0) {
    reportEvent("CLWAIO28", NOTICE, "Failed to obtain render buffer padding (%ld)", static_cast<uint32_t>(error));
    return kRenderFailed;
  }
  // Nothing is left queued, so the device has run dry. This is counted and reported, but the
  // buffer is still filled below.
  if (padding == 0) {
    glitches_.fetch_add(1, std::memory_order_relaxed);
    reportEvent("CLWAIO30", NOTICE, "Output buffer underrun", 0);
  }
  uint32_t frames = padding < bufferSize_ ? bufferSize_ - padding : 0;
  if (frames == 0) return kNothingToRender;
  float* data = nullptr;
  error = client_->GetRenderBuffer(frames, &data);
  if (error != 0 || data == nullptr) {
    reportEvent("CLWAIO29", NOTICE, "Failed to obtain render buffer (%ld)", static_cast<uint32_t>(error));
    return kRenderFailed;
  }
  SubSystem::StreamStatus status = {};
  status.delay_ms = static_cast<uint32_t>(
      (static_cast<uint64_t>(padding) * 1000) / (deviceFormat_.sample_rate ? deviceFormat_.sample_rate : 1) +
      latencyMs_);
  uint32_t flags = 0;
  if (callback_ != nullptr) {
    if (!converting_) {
      // Equal channel counts let the engine write straight into the device buffer. The pointers
      // are set again for each buffer because data is valid only until its release.
      for (uint32_t c = 0; c < deviceFormat_.channels && c < buffers_.channels; ++c) buffers_.samples[c] = data + c;
    }
    // In and out: the callback may supply fewer frames, and a larger answer is cut to what was
    // obtained. With 480 offered and 300 supplied, 300 are released.
    uint32_t count = frames;
    callback_(&status, &buffers_, &count, errorContext_);
    if (count > frames) count = frames;
    frames = count;
    lastAudio_ = Now();
    if (converting_) WI::interleaveToDevice(&buffers_, data, engineFormat_, deviceFormat_, frames);
  } else {
    // The frames go out as silence, but lastAudio_ is not refreshed, so without a callback the
    // watchdog ends the loop.
    flags = AudioClient::kSilentFlag;
  }
  client_->ReleaseRenderBuffer(frames, flags);
  return kProcessed;
}

void WASAPI_OutputThread::Loop() {
  const std::string name = Name();
  // Decides who owns the sample memory: 5 engine channels on a 6-channel device get planar buffers
  // and a conversion, 2 on 2 work in place.
  converting_ = engineFormat_.channels != deviceFormat_.channels;
  WI::allocateChannelBuffers(&buffers_, engineFormat_.channels, bufferSize_, converting_);
  lastAudio_ = Now();
  for (;;) {
    bool stop = false;
    const AudioClient::Wake wake = client_->Wait(kWaitTimeoutMs);
    if (wake == AudioClient::Wake::Audio) {
      if (ProcessBuffer() == kRenderFailed) {
        reportDeviceError(SubSystem::DeviceFailed);
        break;
      }
    } else if (wake == AudioClient::Wake::TimedOut) {
      log_->Log("CLWAI062", WARNING, "Timed out waiting for render audio event for device (%s)", name.c_str());
      reportDeviceError(SubSystem::DeviceFailed);
      break;
    } else {
      stop = true;
    }
    if (Now() - lastAudio_ > kWatchdogMs) {
      log_->Log("CLWAIO36", WARNING,
                "Watchdog failure on device (%s). %s thread has not handled audio for %ums. Triggering device error.",
                name.c_str(), "Output", static_cast<unsigned>(kWatchdogMs));
      reportDeviceError(SubSystem::DeviceFailed);
      break;
    }
    if (stop) break;
  }
  // Must pass the same flag as the allocation: when working in place, the channel pointers lead
  // into the device buffer and only the pointer array may be freed.
  WI::freeChannelBuffers(&buffers_, converting_);
}

// Reset is tried only once the stream has stopped. A failure of either call is logged and not
// reported as a device error.
void WASAPI_OutputThread::StopClient() {
  const int32_t error = client_->Stop();
  if (error != 0) {
    log_->Log("CLWAIO33", NOTICE, "Failed to stop reference capture client for device (%s), COM error (%s)",
              Name().c_str(), client_->ErrorText(error).c_str());
    return;
  }
  const int32_t reset = client_->Reset();
  if (reset != 0)
    log_->LogDebug("%s: IAudioClient->Reset on refernece failed, %s", Name().c_str(),
                   client_->ErrorText(reset).c_str());
}

}  // namespace OVCL
