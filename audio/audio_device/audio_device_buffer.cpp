/*
 * Passes audio and errors between device threads and the registered transport and observer.
 * Captured frames go out under the capture lock and bring back a microphone level; playout
 * requests go in under the render lock and come back padded to full length. Both error paths share
 * the report lock. With nothing registered, capture answers 0, playout gives silence and runtime
 * errors are dropped.
 */
#include "audio/audio_device/audio_device_buffer.h"

#include <algorithm>

#include "audio/audio_device/audio_error_reporter.h"
#include "audio/system_wrappers/trace.h"
#include "platform/audio/AudioService.h"

namespace webrtc {

void AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  // Must not be called from within a transport or observer callback: that thread already holds one
  // of these non-recursive mutexes.
  std::scoped_lock lock(captureMutex_, renderMutex_, reportMutex_);
  transport_ = transport;
}

void AudioDeviceBuffer::RegisterEventObserver(AudioDeviceObserver* observer) {
  std::lock_guard lock(reportMutex_);
  observer_ = observer;
}

std::uint32_t AudioDeviceBuffer::DeliverRecordedData(const std::int16_t* samples, std::uint32_t nSamples,
                                                     std::uint32_t recordingDelayMs, std::uint32_t playoutDelayMs,
                                                     std::int32_t clockDrift, std::uint32_t micLevel,
                                                     bool keyPressed) {
  std::lock_guard lock(captureMutex_);
  if (!transport_) return 0;
  std::uint32_t newMicLevel = 0;
  if (transport_->RecordedDataIsAvailable(samples, nSamples, 2, 1, kst::platform::audio::kSampleRateHz,
                                          recordingDelayMs + playoutDelayMs, clockDrift, micLevel, keyPressed,
                                          newMicLevel) != 0) {
    // A failed call answers "no change", even if the transport had already written a level.
    return 0;
  }
  return newMicLevel;
}

std::uint32_t AudioDeviceBuffer::RequestPlayoutData(std::int16_t* samples, std::uint32_t nSamples) {
  std::uint32_t got = 0;
  {
    std::lock_guard lock(renderMutex_);
    if (transport_ &&
        transport_->NeedMorePlayData(nSamples, 2, 1, kst::platform::audio::kSampleRateHz, samples, got) != 0) {
      got = 0;
    }
  }
  // The clamp keeps the fill's start inside the buffer. With 160 asked and 100 given, the last 60
  // samples are zeroed; after a failure all 160 are.
  got = std::min(got, nSamples);
  std::fill(samples + got, samples + nSamples, std::int16_t{0});
  return got;
}

void AudioDeviceBuffer::ReportRuntimeError(AudioDeviceObserver::ErrorCode error) {
  std::lock_guard lock(reportMutex_);
  if (observer_) observer_->OnErrorIsReported(error);
}

void AudioDeviceBuffer::ReportAudioErrorToVoe(int apiCode, int errorCode) {
  std::lock_guard lock(reportMutex_);
  // The cast gives null both for a missing transport and for one that is no AudioErrorSink, so
  // both end in the trace.
  auto* reporter = dynamic_cast<AudioErrorSink*>(transport_);
  if (!reporter) {
    Trace::Add(kTraceError, kTraceAudioDevice, id_, "%s: AudioTransport to VoeBase conversion failed!",
               "webrtc::AudioDeviceBuffer::ReportAudioErrorToVoe");
    return;
  }
  reporter->OnAudioError(apiCode, errorCode);
}

}  // namespace webrtc
