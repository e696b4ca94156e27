// Between the platform device's threads and the engine: frames out to the registered transport,
// played frames in from it, runtime errors to the event observer, audio errors to the engine.
#pragma once

#include <cstdint>
#include <mutex>

#include "audio/audio_device/include/audio_device.h"

namespace webrtc {

class AudioDeviceBuffer {
 public:
  explicit AudioDeviceBuffer(int id) : id_(id) {}
  void RegisterAudioCallback(AudioTransport* transport);
  void RegisterEventObserver(AudioDeviceObserver* observer);

  // One 10 ms frame with the delays it had on the way in and out, in ms, and the microphone's
  // volume. Answers the volume the engine asks the microphone to take, 0 for no change.
  std::uint32_t DeliverRecordedData(const std::int16_t* samples, std::uint32_t nSamples,
                                    std::uint32_t recordingDelayMs, std::uint32_t playoutDelayMs,
                                    std::int32_t clockDrift, std::uint32_t micLevel, bool keyPressed);
  // Fills samples; answers how many the transport gave (the rest is silence).
  std::uint32_t RequestPlayoutData(std::int16_t* samples, std::uint32_t nSamples);
  void ReportRuntimeError(AudioDeviceObserver::ErrorCode error);
  void ReportAudioErrorToVoe(int apiCode, int errorCode);

 private:
  const int id_;
  // One lock per device thread, so a long capture block never holds up the render thread. Each
  // is held across its calls into the transport; registering takes all, so deregistering waits
  // for both sides (and for an error report) to leave it.
  std::mutex captureMutex_;
  std::mutex renderMutex_;
  std::mutex reportMutex_;  // the observer and the error reports
  AudioTransport* transport_ = nullptr;
  AudioDeviceObserver* observer_ = nullptr;
};

}  // namespace webrtc
