// The module's debug recording: writes every Init, far-end frame and capture frame (before and
// after processing) to prefix + "audioproc.dat", each record a 4-byte little-endian size and
// one encoded webrtc::audioproc::Event. The module calls it with its own lock held; the
// recorder's lock is taken inside that one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "audio/audio_processing/debug.pb.h"

namespace webrtc {

class AudioProcessing;
struct AudioFrame;

class AudioProcLogging {
 public:
  static constexpr std::size_t kMaxFilenameSize = 1024;

  explicit AudioProcLogging(const AudioProcessing& module) : module_(module) {}
  ~AudioProcLogging();
  AudioProcLogging(const AudioProcLogging&) = delete;
  AudioProcLogging& operator=(const AudioProcLogging&) = delete;

  // 0, or -5 without a prefix, -10 when the file cannot be opened (or an open one closed),
  // or the Init record's result.
  int StartRecording(const char* prefix);
  int StopRecording();
  bool is_recording();

  // Each answers 0 at once when no file is open; else 0, -1 (encoding) or -10 (writing).
  int WriteInit();
  int WriteReverseStream(const AudioFrame& frame);
  int WriteCaptureInput(const AudioFrame& frame, int delay_ms, int drift_samples, int analog_level);
  int WriteCaptureOutput(const AudioFrame& frame);

 private:
  int WriteEventLocked();
  int CloseLocked();
  static int OpenFailed(const std::string& name);

  const AudioProcessing& module_;
  // Cached from the module by each Init record.
  int input_channels_ = 1;
  int output_channels_ = 1;
  int reverse_channels_ = 1;
  int device_sample_rate_hz_ = 48000;
  int sample_rate_hz_ = 16000;

  std::mutex lock_;  // guards everything below
  std::FILE* file_ = nullptr;
  audioproc::Event event_;
  std::string buffer_;
};

}  // namespace webrtc
