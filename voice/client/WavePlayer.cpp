/*
 * Holds clips in memory and renders them in 20 ms blocks for the device manager's output streams.
 * WavePlayer keeps the open clips in a set, and the pointers in it are the handles given to the
 * host; a Wave in turn owns its playbacks. PlayWave opens a stream with WavePlayback::Render as
 * its callback, and a rendered block takes the next piece of the clip, resamples it to 32000 Hz
 * and fills the frame. A playback finishes through End, which queues the result. Its object stays
 * allocated until a later PlayWave on the same clip or the closing of the clip frees it.
 */
#include "voice/client/WavePlayer.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "voice/devices/DeviceManager.h"
#include "voice/engine/resampler.h"
#include "voice/engine/wav_file.h"

namespace OVCL {

namespace {

// Source directions in channel order for clips of two and five channels. Mono has no table, so
// RenderBlock leaves its azimuth as the caller set it.
constexpr float kStereo[] = {90.0f, -90.0f};
constexpr float kFive[] = {30.0f, 0.0f, -30.0f, 110.0f, -110.0f};

// Every format other than PCM counts as 4 bytes, so a new sample format needs its own case here
// and in RenderBlock.
uint32_t BytesPerSample(uint32_t format) { return format == OVCL_WAVFORMAT_PCM ? 2 : 4; }

// Reads a whole WAV source as interleaved floats, checking the player's format rules.
int32_t LoadWav(wav_file& reader, CallbackQueue* callbacks, Wave** out) {
  // The checks run in this order because the rate must be known to be nonzero before the division
  // by it, and the channel count at most 5 before it indexes the pointer array.
  const wav_format_fields* format = wav_format(&reader);
  if (format == nullptr) return 18;
  uint32_t channels = format->channels, rate = format->sample_rate;
  if (!WavePlayer::ChannelsAccepted(channels) || !WavePlayer::RateAccepted(rate)) return 18;
  uint64_t frames = wav_frame_count(&reader);
  // The integer division drops the fraction: at 8000 Hz a clip of 487999 frames gives 60 and
  // passes, one of 488000 gives 61 and is refused. This also keeps the byte count small enough for
  // 32 bits.
  if (frames / rate > WavePlayer::kMaxSeconds) return 18;
  uint64_t bytes = frames * channels * sizeof(float);
  // An empty clip still gets one byte, so the data pointer is never null.
  auto data = std::make_unique<uint8_t[]>(bytes > 0 ? bytes : 1);
  auto* samples = reinterpret_cast<float*>(data.get());
  void* pointers[5] = {};
  // Channel c starts at sample c and steps by the channel count, which makes the reader write
  // interleaved samples straight into the clip's buffer.
  for (uint32_t c = 0; c < channels; ++c) pointers[c] = samples + c;
  cdsp_channel_buffers destination{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, pointers};
  uint32_t read = 0;
  if (frames > 0) {
    int r = wav_read_frames(&reader, &destination, static_cast<uint32_t>(frames), &read);
    if (r < 0) return 18;
  }
  *out = new Wave(callbacks, std::move(data), read * channels * 4, OVCL_WAVFORMAT_IEEE_FLOAT, rate, channels);
  return 0;
}

}  // namespace

// ---- Clips.

Wave::Wave(CallbackQueue* queue, std::unique_ptr<uint8_t[]> bytes, uint32_t size, uint32_t fmt, uint32_t rate,
           uint32_t channelCount)
    : callbacks(queue),
      data(std::move(bytes)),
      sizeBytes(size),
      frameCount(size / channelCount / BytesPerSample(fmt)),
      format(fmt),
      sampleRate(rate),
      channels(channelCount) {}

// Deletes the playbacks whether they have ended or not, so no stream may still be rendering one;
// CloseWave stops and waits before it gets here.
Wave::~Wave() {
  for (WavePlayback* p : playbacks) delete p;
}

void Wave::FreeEnded() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (auto it = playbacks.begin(); it != playbacks.end();) {
    // Only a playback whose active flag is 0 may go, since a stream can still call Render with the
    // others as its context.
    if (!(*it)->active()) {
      delete *it;
      it = playbacks.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Playbacks.

WavePlayback::WavePlayback(Wave* wave, float volume, OVCL_AsyncResultCallback callback, void* context)
    : wave_(wave),
      volume_(volume),
      callback_(callback),
      context_(context),
      inFrames_(static_cast<uint32_t>(static_cast<float>(wave->sampleRate) * kBlock / kEngineRate)),
      in_(static_cast<size_t>(wave->channels) * inFrames_),
      out_(static_cast<size_t>(wave->channels) * kBlock) {
  // One block needs rate * 640 / 32000 clip frames: 882 at 44100 Hz, 160 at 8000 Hz. If the
  // resampler can't be created, the pointer stays null and the first RenderBlock ends the playback
  // with 28.
  cdsp_resampler_config config{kEngineRate, wave->sampleRate, inFrames_, wave->channels};
  if (cdsp_resampler_create(&resampler_, &config) != 0) resampler_ = nullptr;
}

WavePlayback::~WavePlayback() { cdsp_resampler_destroy(&resampler_); }

void WavePlayback::End(int32_t result) {
  // The result goes through the queue, so the host's callback doesn't run inside the rendering
  // call.
  wave_->callbacks->post(new PlaybackCallback(result, callback_, context_));
  done_.Set();
  active_.store(0, std::memory_order_seq_cst);
}

bool WavePlayback::Render(OutputStreamFrame* frame, uint32_t samples, float* azimuths, float* levels,
                          float* secondLevels, float*, bool stop, void* context) {
  auto* self = static_cast<WavePlayback*>(context);
  // A call after the end touches neither the frame nor the callback queue, which keeps it to one
  // result per playback.
  if (!self->active()) return false;
  return self->RenderBlock(frame, samples, azimuths, levels, secondLevels, stop);
}

bool WavePlayback::RenderBlock(OutputStreamFrame* frame, uint32_t samples, float* azimuths, float* levels,
                               float* secondLevels, bool stop) {
  if (frame == nullptr) {
    End(12);
    return false;
  }
  // The resampler and both buffers are sized for exactly kBlock output samples, so another block
  // length can't be served.
  if (samples != kBlock || resampler_ == nullptr) {
    End(28);
    return false;
  }
  const uint32_t channels = std::min(wave_->channels, OutputStreamFrame::kCapacity);
  frame->sources = channels;
  frame->capacity = OutputStreamFrame::kCapacity;
  const float* positions = channels == 2 ? kStereo : channels == 5 ? kFive : nullptr;
  // The linear volume becomes decibels: 1.0 gives 0, 0.5 gives about -6.02, and the second level
  // lies 20 below that. The samples themselves are not scaled.
  float level = 20.0f * std::log10(volume_);
  for (uint32_t c = 0; c < channels; ++c) {
    if (positions != nullptr && azimuths != nullptr) azimuths[c] = positions[c];
    if (levels != nullptr) levels[c] = level;
    if (secondLevels != nullptr) secondLevels[c] = level - 20.0f;
  }
  // Clearing first leaves silence behind the clip's last frame when the final block is only partly
  // filled.
  std::fill(in_.begin(), in_.end(), 0.0f);
  // position_ never passes frameCount, so the subtraction can't wrap. A 44100 Hz clip of 1000
  // frames gives 882 frames, then 118 followed by 764 of silence.
  uint32_t take = std::min(inFrames_, wave_->frameCount - position_);
  for (uint32_t f = 0; f < take; ++f, ++position_) {
    for (uint32_t c = 0; c < wave_->channels; ++c) {
      // The clip is interleaved while the resampler's input holds one channel after another, so
      // the indexes differ. The clip index uses the full channel count even when the frame takes
      // fewer channels.
      size_t index = static_cast<size_t>(position_) * wave_->channels + c;
      float value = 0.0f;
      if (wave_->format == OVCL_WAVFORMAT_PCM) {
        int16_t s;
        std::memcpy(&s, wave_->data.get() + index * 2, 2);
        // Scales 16-bit samples to the float range: -32768 becomes -1.0 and 16384 becomes 0.5.
        value = static_cast<float>(s) * (1.0f / 32768.0f);
      } else if (wave_->format == OVCL_WAVFORMAT_IEEE_FLOAT) {
        std::memcpy(&value, wave_->data.get() + index * 4, 4);
      }
      if (c < channels) in_[static_cast<size_t>(c) * inFrames_ + f] = value;
    }
  }
  cdsp_resampler_process(resampler_, nullptr, in_.data(), out_.data());
  for (uint32_t c = 0; c < channels; ++c) {
    float* target = frame->samples[c];
    if (target == nullptr) continue;
    // The stride lets the frame's channels be interleaved or separate; out_ holds 640 samples per
    // channel in a row.
    for (uint32_t i = 0; i < kBlock; ++i) target[static_cast<size_t>(i) * frame->stride] = out_[c * kBlock + i];
  }
  // The check comes after the block is filled, so the last block is still delivered. An empty clip
  // gives one silent block, and a stop reports 0 just as a natural end does.
  if (position_ >= wave_->frameCount || stop) {
    End(0);
    return false;
  }
  return true;
}

// ---- Player.

bool WavePlayer::RateAccepted(uint32_t rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

WavePlayer::WavePlayer(DeviceManager* devices, CallbackQueue* callbacks, Filum::Util::LogFrontend* log)
    : devices_(devices), callbacks_(callbacks), log_(log) {}

WavePlayer::~WavePlayer() {
  while (!waves_.empty()) CloseWave(*waves_.begin());
}

// The handle is only compared with the open clips and not dereferenced, so null or an unknown
// pointer yields null.
Wave* WavePlayer::Find(void* handle) {
  auto it = waves_.find(static_cast<Wave*>(handle));
  return it == waves_.end() ? nullptr : *it;
}

int32_t WavePlayer::OpenWaveFile(void** out, const char* path) {
  wav_file reader{};
  if (wav_open_read_file(&reader, path, nullptr) < 0) return 18;
  Wave* wave = nullptr;
  int32_t r = LoadWav(reader, callbacks_, &wave);
  wav_close(&reader);
  if (r != 0) return r;
  waves_.insert(wave);
  *out = wave;
  return 0;
}

int32_t WavePlayer::OpenWaveData(void** out, const void* data, int32_t length) {
  if (length <= 0) return 18;
  cdsp_stream stream{};
  // The const_cast only satisfies the stream's signature; the mode is read-only. LoadWav decodes
  // everything, so the caller's bytes aren't needed after the return.
  if (cdsp_stream_open_buffer(&stream, static_cast<uint32_t>(length), const_cast<void*>(data), "rb") == nullptr)
    return 18;
  wav_file reader{};
  int32_t r = 18;
  Wave* wave = nullptr;
  if (wav_open_read_stream(&reader, &stream, nullptr) >= 0) {
    r = LoadWav(reader, callbacks_, &wave);
    wav_close(&reader);
  }
  cdsp_stream_close(&stream);
  if (r != 0) return r;
  waves_.insert(wave);
  *out = wave;
  return 0;
}

int32_t WavePlayer::OpenWaveDataFormat(void** out, const void* samples, int32_t length,
                                       const OVCL_WaveFormat& format) {
  // A raw clip must be playable: a known sample format, a channel count the renderer places
  // and a rate the resampler converts.
  if ((format.format != OVCL_WAVFORMAT_PCM && format.format != OVCL_WAVFORMAT_IEEE_FLOAT) ||
      !ChannelsAccepted(format.channels) || !RateAccepted(format.sampling_rate) || length < 0)
    return 14;
  auto data = std::make_unique<uint8_t[]>(length > 0 ? static_cast<size_t>(length) : 1);
  if (length > 0) std::memcpy(data.get(), samples, static_cast<size_t>(length));
  // The samples keep their format and are converted while rendering. Trailing bytes short of a
  // frame are ignored: 10 bytes of 16-bit stereo make 10 / 2 / 2 = 2 frames. The length limit of
  // the WAV paths isn't applied.
  auto* wave = new Wave(callbacks_, std::move(data), static_cast<uint32_t>(length), format.format,
                        format.sampling_rate, format.channels);
  waves_.insert(wave);
  *out = wave;
  return 0;
}

int32_t WavePlayer::PlayWave(void* handle, const OVCL_DeviceId& device, float volume,
                             OVCL_AsyncResultCallback callback, void* context) {
  Wave* wave = Find(handle);
  if (wave == nullptr) return 14;
  wave->FreeEnded();
  auto* playback = new WavePlayback(wave, volume, callback, context);
  // The clip owns the playback before the stream opens, so the failure path can free it through
  // FreeEnded.
  wave->playbacks.insert(playback);
  int32_t id = -1;
  int32_t r = devices_->OpenOutputStream(device, 0, &WavePlayback::Render, playback, &id);
  if (r != 0) {
    // No stream will end this playback, so it is marked ended by hand. End isn't called, so a
    // failed start reports only through the return value and not the callback.
    playback->active_.store(0, std::memory_order_seq_cst);
    playback->done_.Set();
    wave->FreeEnded();
    return 28;
  }
  playback->streamId = id;
  return 0;
}

int32_t WavePlayer::StopWave(void* handle) {
  Wave* wave = Find(handle);
  if (wave == nullptr) return 14;
  // Only asks for the streams to close; the playback objects stay in the set for FreeEnded or the
  // clip's destructor.
  for (WavePlayback* p : wave->playbacks) {
    if (p->active()) devices_->CloseOutputStream(p->streamId);
  }
  return 0;
}

int32_t WavePlayer::CloseWave(void* handle) {
  int32_t r = StopWave(handle);
  if (r != 0) return r;
  Wave* wave = Find(handle);
  // Waits for the playbacks still active after the stop, because they read the clip's samples and
  // would outlive them.
  for (WavePlayback* p : wave->playbacks) {
    if (p->active()) p->doneEvent().Wait();
  }
  waves_.erase(wave);
  delete wave;
  return 0;
}

}  // namespace OVCL
