/*
 * Loads a WAV file into memory as 16 kHz mono samples and adds them, scaled, into playout frames.
 * OpenWav reads the bytes, has ParseWav check the chunks and average stereo, resamples if the rate
 * differs, then cuts the requested range. Playback is a position moving over that fixed buffer.
 * PlayerSlot shares the current player between threads under one mutex and drops it once mixing
 * reports the end.
 */
#include "audio/voice_engine/file_player.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <utility>

#include "audio/common_audio/speex_resampler.h"

namespace webrtc::voe {
namespace {

constexpr int kPlayRate = 16000;
constexpr std::size_t kRiffHeader = 12;  // "RIFF", size, "WAVE"
constexpr std::size_t kChunkHeader = 8;  // id, size
constexpr std::size_t kFmtBytes = 16;
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
bool idIs(const std::uint8_t* p, const char* id) { return std::equal(p, p + 4, id); }

}  // namespace

bool ParseWav(std::span<const std::uint8_t> image, WavPcm& out) {
  // The size test comes first, so the id reads stay inside the image and the loop's subtraction
  // starts from a position within it.
  if (image.size() < kRiffHeader || !idIs(image.data(), "RIFF") || !idIs(image.data() + 8, "WAVE")) return false;
  int channels = 0, rate = 0;
  std::span<const std::uint8_t> data;
  std::size_t at = kRiffHeader;
  while (image.size() - at >= kChunkHeader) {
    const std::uint8_t* chunk = image.data() + at;
    const std::uint32_t size = le32(chunk + 4);
    // Comparing with the bytes left, rather than adding size to the position, cannot overflow.
    if (size > image.size() - at - kChunkHeader) return false;
    const std::uint8_t* body = chunk + kChunkHeader;
    if (idIs(chunk, "fmt ")) {
      if (size < kFmtBytes) return false;
      const std::uint16_t format = le16(body);
      if (format != kFormatPcm && format != kFormatExtensible) return false;
      channels = le16(body + 2);
      // A rate of 2^31 or more turns negative here and fails the range check after the loop.
      rate = int(le32(body + 4));
      if (le16(body + 14) != 16) return false;
    } else if (idIs(chunk, "data")) {
      // The walk ends at the first data chunk, so a fmt chunk has to come before it; otherwise
      // channels is still 0 and the image is refused.
      data = image.subspan(at + kChunkHeader, size);
      break;
    }
    // Chunks are padded to an even size.
    at += kChunkHeader + size + (size & 1);
    // An odd last chunk without its pad byte puts the position one past the end, where the
    // unsigned subtraction in the loop condition would wrap.
    if (at > image.size()) break;
  }
  if ((channels != 1 && channels != 2) || rate < 8000 || rate > 48000 || data.empty()) return false;
  // Rounds down, so a trailing partial frame is ignored: 7 bytes of stereo give one frame.
  const std::size_t frames = data.size() / (2 * std::size_t(channels));
  out.sampleRate = rate;
  out.mono.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* f = data.data() + i * 2 * std::size_t(channels);
    const int left = std::int16_t(le16(f));
    // The sum is formed in int, so two loud channels cannot overflow before the halving.
    out.mono[i] = channels == 1 ? std::int16_t(left) : std::int16_t((left + std::int16_t(le16(f + 2))) / 2);
  }
  return true;
}

std::unique_ptr<FilePlayer> FilePlayer::OpenWav(const std::string& path, bool loop, float scaling, int startMs,
                                                int stopMs) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  std::vector<std::uint8_t> image;
  image.reserve(4096);
  char buffer[4096];
  // The last short read fails but still delivers bytes, which gcount reports; the read after it
  // delivers none and ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    image.insert(image.end(), buffer, buffer + file.gcount());
    if (image.size() > kMaxFileBytes) return nullptr;
  }
  WavPcm pcm;
  if (!ParseWav(image, pcm)) return nullptr;
  auto player = std::make_unique<FilePlayer>();
  if (pcm.sampleRate == kPlayRate) {
    player->samples_ = std::move(pcm.mono);
  } else {
    SpeexResampler resampler;
    if (resampler.Init(pcm.sampleRate, kPlayRate, 3) != 0) return nullptr;
    // Room for the converted length plus 64 spare samples, so 8000 samples at 8 kHz get 16064; the
    // resize below trims to what was produced.
    player->samples_.resize(pcm.mono.size() * kPlayRate / std::size_t(pcm.sampleRate) + 64);
    const std::size_t n =
        resampler.Process(pcm.mono.data(), pcm.mono.size(), player->samples_.data(), player->samples_.size());
    player->samples_.resize(n);
  }
  const std::size_t perMs = kPlayRate / 1000;
  const std::size_t end = stopMs > 0 ? std::min(player->samples_.size(), std::size_t(stopMs) * perMs)
                                     : player->samples_.size();
  // Limiting the start to the end turns a start beyond the stop into an empty cut. With start 500
  // and stop 1000, samples 8000 up to 16000 remain.
  const std::size_t begin = std::min(end, std::size_t(std::max(startMs, 0)) * perMs);
  player->samples_ = std::vector<std::int16_t>(player->samples_.begin() + std::ptrdiff_t(begin),
                                               player->samples_.begin() + std::ptrdiff_t(end));
  // MixInto relies on this: after wrapping a looped player to 0 it reads a sample without checking
  // again.
  if (player->samples_.empty()) return nullptr;
  player->loop_ = loop;
  player->scaling_ = scaling;
  return player;
}

bool FilePlayer::MixInto(std::span<std::int16_t> frame) {
  for (std::int16_t& sample : frame) {
    if (position_ >= samples_.size()) {
      // The rest of the frame keeps the audio it already had.
      if (!loop_) return false;
      position_ = 0;
    }
    // Summed in a wider type and then clamped, so 30000 plus 5000 becomes 32767 instead of
    // wrapping negative.
    const long mixed = sample + std::lround(samples_[position_++] * scaling_);
    sample = std::int16_t(std::clamp(mixed, -32768L, 32767L));
  }
  return position_ < samples_.size() || loop_;
}

void PlayerSlot::Start(std::unique_ptr<FilePlayer> player) {
  std::lock_guard lock(mutex_);
  // A player already in the slot is replaced and destroyed.
  player_ = std::move(player);
}

bool PlayerSlot::Stop() {
  std::lock_guard lock(mutex_);
  return std::exchange(player_, nullptr) != nullptr;
}

bool PlayerSlot::Playing() {
  std::lock_guard lock(mutex_);
  return player_ != nullptr;
}

void PlayerSlot::MixInto(std::span<std::int16_t> frame) {
  std::lock_guard lock(mutex_);
  if (player_ && !player_->MixInto(frame)) player_.reset();
}

}  // namespace webrtc::voe
