/*
 * Encodes 16 kHz frames as raw PCM, L16, PCMU or PCMA and writes them to an output stream. A
 * recorder is opened first, which writes a provisional WAV header, then fed frames, then closed,
 * which rewinds and writes the header again with the real data size. Each frame is resampled if
 * needed, encoded into a reused buffer and written whole or not at all as far as the size limit
 * goes. RecorderSlot hands one recorder at a time between the controlling threads and the audio
 * thread.
 */
#include "audio/voice_engine/file_recorder.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include <strings.h>

#include "audio/audio_coding/include/g711.h"

namespace webrtc::voe {
namespace {

constexpr int kEngineRate = 16000;
constexpr std::size_t kWavHeaderBytes = 44;
// The sizes of a WAV header written before the length is known: readers take it to the end.
constexpr std::uint32_t kOpenEnded = 0xFFFFFFFFu;

// Owns the FILE handle from construction and closes it on destruction. After Rewind, writes
// overwrite the bytes at the start and leave the rest of the file in place, which is what the
// second header needs.
class FileOutStream final : public OutStream {
 public:
  explicit FileOutStream(std::FILE* file) : file_(file) {}
  ~FileOutStream() override { std::fclose(file_); }
  bool Write(const void* buffer, std::size_t length) override {
    return std::fwrite(buffer, 1, length, file_) == length;
  }
  int Rewind() override { return std::fseek(file_, 0, SEEK_SET) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

void PutLe16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* at, std::uint32_t v) {
  PutLe16(at, static_cast<std::uint16_t>(v));
  PutLe16(at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

bool RecordingFormatFor(const CodecInst* codec, RecordingFormat& format) {
  using Encoding = RecordingFormat::Encoding;
  if (codec == nullptr) {
    format = {Encoding::kRawPcm16kHz, kEngineRate};
    return true;
  }
  if (codec->channels != 1) return false;
  // Ignores case, so "pcmu" matches too, and the bound keeps the comparison inside the name field.
  const auto named = [codec](const char* name) { return strncasecmp(codec->plname, name, sizeof codec->plname) == 0; };
  if (named("L16") && (codec->plfreq == 8000 || codec->plfreq == 16000 || codec->plfreq == 32000)) {
    format = {Encoding::kWavL16, codec->plfreq};
    return true;
  }
  if (named("PCMU") || named("PCMA")) {
    // The codec's own frequency is not consulted; both G.711 forms are recorded at 8000 Hz.
    format = {named("PCMU") ? Encoding::kWavPcmu : Encoding::kWavPcma, 8000};
    return true;
  }
  return false;
}

std::unique_ptr<OutStream> OpenOutFile(const char* fileNameUTF8) {
  if (fileNameUTF8 == nullptr || *fileNameUTF8 == '\0') return nullptr;
  std::FILE* file = std::fopen(fileNameUTF8, "wb");
  if (file == nullptr) return nullptr;
  return std::make_unique<FileOutStream>(file);
}

// Writing goes through stream; ownStream just ties a stream's lifetime to the recorder and may be
// null when the caller keeps ownership. A resampler that fails to initialise is noticed in Open.
FileRecorder::FileRecorder(OutStream& stream, std::unique_ptr<OutStream> ownStream, RecordingFormat format,
                           std::int64_t maxBytes)
    : stream_(stream), ownStream_(std::move(ownStream)), format_(format), maxBytes_(maxBytes) {
  if (format_.sampleRate != kEngineRate) resampler_.Init(kEngineRate, format_.sampleRate, 3);
}

bool FileRecorder::WriteWavHeader(std::uint32_t dataBytes) {
  using Encoding = RecordingFormat::Encoding;
  const bool g711 = format_.encoding == Encoding::kWavPcmu || format_.encoding == Encoding::kWavPcma;
  // WAV format codes: 7 is mu-law, 6 is A-law and 1 is linear PCM.
  const std::uint16_t formatCode = format_.encoding == Encoding::kWavPcmu ? 7 : format_.encoding == Encoding::kWavPcma ? 6 : 1;
  const std::uint16_t bytesPerSample = g711 ? 1 : 2;
  const auto rate = static_cast<std::uint32_t>(format_.sampleRate);
  std::uint8_t header[kWavHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own 8 bytes of id and size, hence 44 - 8 = 36: 32000 data bytes
  // give 32036. The open-ended value is passed through unchanged, since adding 36 would wrap it to
  // 35.
  PutLe32(header + 4, dataBytes == kOpenEnded ? kOpenEnded : dataBytes + 36);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, formatCode);
  PutLe16(header + 22, 1);
  PutLe32(header + 24, rate);
  PutLe32(header + 28, rate * bytesPerSample);
  PutLe16(header + 32, bytesPerSample);
  PutLe16(header + 34, static_cast<std::uint16_t>(8 * bytesPerSample));
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, dataBytes);
  return stream_.Write(header, sizeof header);
}

// Has to run before the first Record of a WAV recording, because Close overwrites the first 44
// bytes of the stream with the final header.
bool FileRecorder::Open() {
  if (format_.sampleRate != kEngineRate && !resampler_.ok()) return false;
  if (format_.encoding == RecordingFormat::Encoding::kRawPcm16kHz) return true;
  return WriteWavHeader(kOpenEnded);
}

void FileRecorder::Record(std::span<const std::int16_t> pcm16k) {
  using Encoding = RecordingFormat::Encoding;
  if (failed_) return;
  std::span<const std::int16_t> pcm = pcm16k;
  if (format_.sampleRate != kEngineRate) {
    // Sized by the rate ratio, so 160 samples become 80 at 8 kHz or 320 at 32 kHz. The zero fill
    // leaves silence wherever the resampler delivers fewer samples.
    resampled_.assign(pcm16k.size() * static_cast<std::size_t>(format_.sampleRate) / kEngineRate, 0);
    resampler_.Process(pcm16k.data(), pcm16k.size(), resampled_.data(), resampled_.size());
    pcm = resampled_;
  }
  bytes_.clear();
  for (const std::int16_t sample : pcm) {
    if (format_.encoding == Encoding::kWavPcmu) {
      bytes_.push_back(LinearToUlaw(sample));
    } else if (format_.encoding == Encoding::kWavPcma) {
      bytes_.push_back(LinearToAlaw(sample));
    } else {
      // Low byte first, as WAV expects, whatever the host's byte order.
      bytes_.push_back(static_cast<std::uint8_t>(sample));
      bytes_.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
    }
  }
  const std::int64_t header = format_.encoding == Encoding::kRawPcm16kHz ? 0 : std::int64_t{kWavHeaderBytes};
  // A WAV data chunk counts its bytes in 32 bits.
  const std::int64_t limit = maxBytes_ >= 0 ? maxBytes_ : header ? std::int64_t{kOpenEnded - 1} - 36 + header
                                                                 : std::numeric_limits<std::int64_t>::max();
  // A frame that does not fit is dropped whole. With a limit of 1000, a 44-byte header and
  // 320-byte frames, two frames reach 684 and the third would make 1004.
  if (header + dataBytes_ + static_cast<std::int64_t>(bytes_.size()) > limit) return;
  if (!stream_.Write(bytes_.data(), bytes_.size())) {
    // A failed write ends the recording for good: later frames are ignored and Close leaves the
    // header as it is.
    failed_ = true;
    return;
  }
  dataBytes_ += static_cast<std::int64_t>(bytes_.size());
}

void FileRecorder::Close() {
  if (format_.encoding == RecordingFormat::Encoding::kRawPcm16kHz || failed_) return;
  if (stream_.Rewind() == 0) WriteWavHeader(static_cast<std::uint32_t>(dataBytes_));
}

// Does not call Open, so the recorder must come in already opened. A refused one is destroyed
// without Close.
bool RecorderSlot::Start(std::unique_ptr<FileRecorder> recorder) {
  std::lock_guard lock(mutex_);
  if (recorder_) return false;
  recorder_ = std::move(recorder);
  return true;
}

bool RecorderSlot::Stop() {
  std::unique_ptr<FileRecorder> recorder;
  {
    std::lock_guard lock(mutex_);
    // Once moved out under the lock, the recorder is out of Record's reach, so Close can rewrite
    // the header without making the audio thread wait. A second Stop finds the slot empty.
    recorder = std::move(recorder_);
  }
  if (!recorder) return false;
  recorder->Close();
  return true;
}

bool RecorderSlot::Running() {
  std::lock_guard lock(mutex_);
  return recorder_ != nullptr;
}

void RecorderSlot::Record(std::span<const std::int16_t> pcm16k) {
  std::lock_guard lock(mutex_);
  if (recorder_) recorder_->Record(pcm16k);
}

}  // namespace webrtc::voe
