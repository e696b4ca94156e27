// Recording the engine's 16 kHz audio, 10 ms at a time, into a caller's stream or a file:
// raw 16-bit PCM at 16 kHz without a codec, else a WAV file of L16 (8, 16 or 32 kHz), PCMU or
// PCMA (8 kHz) whose header sizes are set when the recording ends (streams that cannot rewind
// keep the open-ended sizes of the first header).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/common_audio/speex_resampler.h"
#include "audio/voice_engine/include/voe_file.h"

namespace webrtc::voe {

struct RecordingFormat {
  enum class Encoding { kRawPcm16kHz, kWavL16, kWavPcmu, kWavPcma };
  Encoding encoding = Encoding::kRawPcm16kHz;
  int sampleRate = 16000;
};

// The format for a codec (none: raw PCM); false for a codec that cannot be recorded.
bool RecordingFormatFor(const CodecInst* codec, RecordingFormat& format);

// A file written from its start, rewindable for the header.
std::unique_ptr<OutStream> OpenOutFile(const char* fileNameUTF8);

class FileRecorder {
 public:
  // maxBytes: the file's limit, header included; frames beyond it are dropped (-1: none).
  FileRecorder(OutStream& stream, std::unique_ptr<OutStream> ownStream, RecordingFormat format, std::int64_t maxBytes);
  FileRecorder(const FileRecorder&) = delete;
  FileRecorder& operator=(const FileRecorder&) = delete;
  // Writes the header; false when the stream refuses it.
  bool Open();
  void Record(std::span<const std::int16_t> pcm16k);
  // Sets the header's sizes where the stream can rewind.
  void Close();
  std::int64_t DataBytes() const { return dataBytes_; }

 private:
  bool WriteWavHeader(std::uint32_t dataBytes);

  OutStream& stream_;
  std::unique_ptr<OutStream> ownStream_;
  const RecordingFormat format_;
  const std::int64_t maxBytes_;
  SpeexResampler resampler_;
  std::vector<std::int16_t> resampled_;
  std::vector<std::uint8_t> bytes_;
  std::int64_t dataBytes_ = 0;
  bool failed_ = false;
};

// One recording place (the microphone, a channel's playout, the mix): started and stopped from
// API threads while an audio thread records into it.
class RecorderSlot {
 public:
  ~RecorderSlot() { Stop(); }
  // False when one is running already (it keeps running).
  bool Start(std::unique_ptr<FileRecorder> recorder);
  // False when none was running.
  bool Stop();
  bool Running();
  void Record(std::span<const std::int16_t> pcm16k);

 private:
  std::mutex mutex_;  // guards recorder_; held while recording so Stop waits for a frame in flight
  std::unique_ptr<FileRecorder> recorder_;
};

}  // namespace webrtc::voe
