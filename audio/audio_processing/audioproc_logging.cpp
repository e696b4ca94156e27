/*
 * Turns the calls made while a debug file is open into a stream of length-prefixed protobuf
 * records. StartRecording closes the current file, opens the next and writes an INIT record
 * through WriteInit; the reverse and capture writers then fill the one shared event_ and hand it
 * to WriteEventLocked, which encodes it into buffer_, writes it and empties it again. A method
 * whose name ends in Locked expects its caller to hold lock_. Without an open file a writer
 * returns 0 and changes nothing.
 */
#include "audio/audio_processing/audioproc_logging.h"

#include <cstring>

#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/system_wrappers/trace.h"

namespace webrtc {
namespace {

constexpr char kFileName[] = "audioproc.dat";

// Copies the samples of all channels as raw bytes in the machine's own byte order, two per sample:
// 160 samples on 1 channel give 320 bytes. The frame's two counts must match what data holds,
// since the copy takes its length from them alone.
std::string FrameBytes(const AudioFrame& frame) {
  const std::size_t samples = static_cast<std::size_t>(frame.samples_per_channel) * static_cast<std::size_t>(frame.num_channels);
  std::string bytes(samples * 2, '\0');
  std::memcpy(bytes.data(), frame.data, bytes.size());
  return bytes;
}

}  // namespace

AudioProcLogging::~AudioProcLogging() { StopRecording(); }

bool AudioProcLogging::is_recording() {
  std::lock_guard lock(lock_);
  return file_ != nullptr;
}

int AudioProcLogging::StartRecording(const char* prefix) {
  if (prefix == nullptr) return AudioProcessing::kNullPointerError;
  const std::string name = std::string(prefix) + kFileName;
  if (name.size() > kMaxFilenameSize) {
    Trace::Add(kTraceError, kTraceAudioProcessing, -1,
               "AudioProcLogging::StartRecording() cannot open audio logfile as string size is larger than max "
               "supported (%d bytes) filename: %s \n ",
               static_cast<int>(kMaxFilenameSize), name.c_str());
  }
  Trace::Add(kTraceStateInfo, kTraceAudioProcessing, -1, "AudioProcLogging::StartRecording() opening audio debug log %s\n",
             name.c_str());
  // A name that cannot be opened is refused before the running recording is closed: it goes on.
  if (name.size() >= kMaxFilenameSize) return OpenFailed(name);
  {
    // The lock ends with this block because WriteInit takes the same std::mutex again, and one
    // thread must not lock it twice.
    std::lock_guard lock(lock_);
    // If the old file fails to close, no new one is opened; file_ is already null, so recording
    // has ended.
    if (CloseLocked() != 0) return AudioProcessing::kFileError;
    file_ = std::fopen(name.c_str(), "wb");
    if (file_ == nullptr) return OpenFailed(name);
  }
  return WriteInit();
}

// Takes no lock, so StartRecording can call it both before locking and while it holds lock_.
int AudioProcLogging::OpenFailed(const std::string& name) {
  Trace::Add(kTraceError, kTraceAudioProcessing, -1,
             "AudioProcLogging::StartRecording() cannot open audio logfile. OpenFile() returned error. filename: %s",
             name.c_str());
  return AudioProcessing::kFileError;
}

int AudioProcLogging::CloseLocked() {
  if (file_ == nullptr) return 0;
  const int result = std::fclose(file_);
  // Cleared even when fclose failed: the stream is gone either way, and closing it again would be
  // undefined.
  file_ = nullptr;
  if (result != 0) {
    Trace::Add(kTraceError, kTraceAudioProcessing, -1, "AudioProcLogging::StopRecording() error closing audio log\n");
    return AudioProcessing::kFileError;
  }
  return 0;
}

// With no file open CloseLocked returns 0, so a repeated stop succeeds and the destructor can call
// this unconditionally.
int AudioProcLogging::StopRecording() {
  {
    std::lock_guard lock(lock_);
    if (CloseLocked() != 0) return AudioProcessing::kFileError;
  }
  Trace::Add(kTraceStateInfo, kTraceAudioProcessing, -1, "AudioProcLogging::StopRecording() closed audio log\n");
  return 0;
}

int AudioProcLogging::WriteInit() {
  std::lock_guard lock(lock_);
  if (file_ == nullptr) return 0;
  sample_rate_hz_ = module_.sample_rate_hz();
  device_sample_rate_hz_ = module_.echo_cancellation()->device_sample_rate_hz();
  input_channels_ = module_.num_input_channels();
  output_channels_ = module_.num_output_channels();
  reverse_channels_ = module_.num_reverse_channels();
  event_.set_type(audioproc::Event::INIT);
  audioproc::Init* init = event_.mutable_init();
  init->set_sample_rate(sample_rate_hz_);
  init->set_device_sample_rate(device_sample_rate_hz_);
  init->set_num_input_channels(input_channels_);
  init->set_num_output_channels(output_channels_);
  init->set_num_reverse_channels(reverse_channels_);
  return WriteEventLocked();
}

int AudioProcLogging::WriteReverseStream(const AudioFrame& frame) {
  std::lock_guard lock(lock_);
  if (file_ == nullptr) return 0;
  event_.set_type(audioproc::Event::REVERSE_STREAM);
  audioproc::ReverseStream* reverse = event_.mutable_reverse_stream();
  reverse->set_data(FrameBytes(frame));
  reverse->set_timestamp(frame.timestamp);
  reverse->set_energy(frame.energy);
  reverse->set_vad_activity(frame.vad_activity);
  reverse->set_speech_type(frame.speech_type);
  return WriteEventLocked();
}

// A capture frame leaves two STREAM records, this one with input_data and WriteCaptureOutput's
// with output_data. The event is cleared in between, so only their order in the file ties them
// together.
int AudioProcLogging::WriteCaptureInput(const AudioFrame& frame, int delay_ms, int drift_samples, int analog_level) {
  std::lock_guard lock(lock_);
  if (file_ == nullptr) return 0;
  event_.set_type(audioproc::Event::STREAM);
  audioproc::Stream* stream = event_.mutable_stream();
  stream->set_input_data(FrameBytes(frame));
  stream->set_delay(delay_ms);
  stream->set_drift(drift_samples);
  stream->set_level(analog_level);
  stream->set_timestamp(frame.timestamp);
  stream->set_speech_type(frame.speech_type);
  return WriteEventLocked();
}

int AudioProcLogging::WriteCaptureOutput(const AudioFrame& frame) {
  std::lock_guard lock(lock_);
  if (file_ == nullptr) return 0;
  event_.set_type(audioproc::Event::STREAM);
  audioproc::Stream* stream = event_.mutable_stream();
  stream->set_output_data(FrameBytes(frame));
  stream->set_energy(frame.energy);
  stream->set_vad_activity(frame.vad_activity);
  return WriteEventLocked();
}

int AudioProcLogging::WriteEventLocked() {
  int result = 0;
  const std::size_t size = event_.ByteSizeLong();
  // Protobuf cannot encode messages beyond 2 GB, so larger sizes are refused before a byte is
  // written; an empty event counts as an encoding failure too.
  if (size == 0 || size > 0x7fffffff || !event_.SerializeToString(&buffer_)) {
    result = AudioProcessing::kUnspecifiedError;
  } else {
    const std::uint32_t length = static_cast<std::uint32_t>(buffer_.size());
    // Low byte first on every machine: an event of 300 bytes (0x12C) is preceded by 2C 01 00 00.
    const unsigned char prefix[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    if (std::fwrite(prefix, 1, sizeof prefix, file_) != sizeof prefix ||
        std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size())
      result = AudioProcessing::kFileError;
  }
  // Also done after a failure: the next writer sets only its own fields and would otherwise send
  // leftovers of this record.
  event_.Clear();
  return result;
}

}  // namespace webrtc
