// A sound file played into one channel's playout (the plug-in's test sound): a WAV file read
// whole, turned to 16 kHz mono and mixed into the channel's 10 ms frames.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace webrtc::voe {

// 16-bit PCM from a RIFF/WAVE image: 1 or 2 channels (averaged to mono), any rate from 8 to 48 kHz.
struct WavPcm {
  int sampleRate = 0;
  std::vector<std::int16_t> mono;
};
// False for anything else, or for an image whose chunks run past its end.
bool ParseWav(std::span<const std::uint8_t> image, WavPcm& out);

class FilePlayer {
 public:
  // Files above this size are refused: a test sound lasts seconds.
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
  // Null when the file cannot be read or is not such a WAV file. startMs/stopMs cut the
  // file (stop 0: to its end).
  static std::unique_ptr<FilePlayer> OpenWav(const std::string& path, bool loop, float scaling, int startMs,
                                             int stopMs);
  // Adds the next samples into the 16 kHz frame, saturating; false once the file has ended.
  bool MixInto(std::span<std::int16_t> frame);

 private:
  std::vector<std::int16_t> samples_;  // 16 kHz mono
  std::size_t position_ = 0;
  bool loop_ = false;
  float scaling_ = 1.0f;
};

// The player of one channel: started and stopped from API threads while the render thread mixes.
class PlayerSlot {
 public:
  void Start(std::unique_ptr<FilePlayer> player);
  // False when none was playing.
  bool Stop();
  bool Playing();
  void MixInto(std::span<std::int16_t> frame);

 private:
  std::mutex mutex_;  // guards player_; held while mixing so Stop waits for a frame in flight
  std::unique_ptr<FilePlayer> player_;
};

}  // namespace webrtc::voe
