// The test-sound reader: which WAV images it takes, and how a file is played into frames.
#include "audio/voice_engine/file_player.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace webrtc::voe {
namespace {

// Builds small WAV images in memory and runs them through the parser and the player. The byte
// helpers append little-endian fields to a vector, and the WAV description turns its fields into a
// complete image. One test hands such images straight to the parser; the other writes one to a
// temporary file, because the player opens a path.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, std::uint16_t(v));
  put16(b, std::uint16_t(v >> 16));
}
void tag(std::vector<std::uint8_t>& b, const char* id) { b.insert(b.end(), id, id + 4); }

// The defaults describe 16-bit mono PCM at 16 kHz, so a test row names only what it changes. With
// no samples added, the image is one the parser refuses.
struct Wav {
  std::uint16_t format = 1, channels = 1, bits = 16;
  std::uint32_t rate = 16000;
  std::vector<std::int16_t> samples;
  std::string extraChunk;         // inserted before "data", padded to even
  std::int64_t dataSizeDelta = 0; // a data size that lies
  std::vector<std::uint8_t> image() const {
    std::vector<std::uint8_t> b;
    tag(b, "RIFF");
    put32(b, 0);
    tag(b, "WAVE");
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, format);
    put16(b, channels);
    put32(b, rate);
    // Byte rate and block size assume two bytes per sample whatever `bits` says, so the 8-bit row
    // differs only in its `bits` field.
    put32(b, rate * channels * 2);
    put16(b, std::uint16_t(channels * 2));
    put16(b, bits);
    if (!extraChunk.empty()) {
      tag(b, "LIST");
      put32(b, std::uint32_t(extraChunk.size()));
      b.insert(b.end(), extraChunk.begin(), extraChunk.end());
      // The pad byte is not counted in the chunk size: "abc" declares 3 but takes 4 bytes.
      if (extraChunk.size() & 1) b.push_back(0);
    }
    tag(b, "data");
    // With two samples and a delta of 2, the header declares 6 bytes while 4 follow.
    put32(b, std::uint32_t(std::int64_t(samples.size() * 2) + dataSizeDelta));
    for (std::int16_t s : samples) put16(b, std::uint16_t(s));
    return b;
  }
};

TEST(FilePlayer, WavImagesItTakesAndRefuses) {
  const struct {
    const char* what;
    Wav wav;
    bool ok;
    std::vector<std::int16_t> mono;
  } rows[] = {
      {"mono", {.samples = {1, -2, 3}}, true, {1, -2, 3}},
      {"stereo is averaged", {.channels = 2, .rate = 48000, .samples = {100, 300, -4, -6}}, true, {200, -5}},
      {"an odd chunk before the data is skipped with its pad", {.samples = {7}, .extraChunk = "abc"}, true, {7}},
      {"8-bit samples", {.bits = 8, .samples = {1}}, false, {}},
      {"a compressed format", {.format = 7, .samples = {1}}, false, {}},
      {"three channels", {.channels = 3, .samples = {1, 2, 3}}, false, {}},
      {"a rate below 8 kHz", {.rate = 4000, .samples = {1}}, false, {}},
      {"data running past the end", {.samples = {1, 2}, .dataSizeDelta = 2}, false, {}},
      {"no samples", {}, false, {}},
  };
  for (const auto& row : rows) {
    WavPcm pcm;
    EXPECT_EQ(ParseWav(row.wav.image(), pcm), row.ok) << row.what;
    if (row.ok) EXPECT_EQ(pcm.mono, row.mono) << row.what;
  }
  WavPcm pcm;
  const std::vector<std::uint8_t> image = Wav{.samples = {1, 2}}.image();
  // The image is 48 bytes, so cuts run from 0 to 43 and each ends inside the 44-byte header.
  for (std::size_t cut = 0; cut < image.size() - 4; ++cut)
    EXPECT_FALSE(ParseWav(std::span(image.data(), cut), pcm)) << cut;
}

TEST(FilePlayer, PlaysItsPartIntoFramesAndEndsUnlessLooping) {
  Wav wav;
  for (int i = 0; i < 16000; ++i) wav.samples.push_back(std::int16_t(i % 100));  // 1 s at 16 kHz
  const std::string path = ::testing::TempDir() + "file_player_test.wav";
  {
    const auto image = wav.image();
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before it is opened below.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  // 500..520 ms: two frames of 10 ms.
  auto player = FilePlayer::OpenWav(path, false, 2.0f, 500, 520);
  ASSERT_TRUE(player);
  std::vector<std::int16_t> frame(160, 1);
  EXPECT_TRUE(player->MixInto(frame));
  // Frames start filled with 1 to show that playing adds to them. 500 ms is sample 8000, and
  // sample 8159 holds 59, which at gain 2 gives 119.
  EXPECT_EQ(frame[0], 1 + 2 * (8000 % 100));
  EXPECT_EQ(frame[159], 1 + 2 * (8159 % 100));
  // The part is 320 samples, so this second call already reaches its end and returns false.
  EXPECT_FALSE(player->MixInto(frame));

  auto looping = FilePlayer::OpenWav(path, true, 1.0f, 0, 10);
  ASSERT_TRUE(looping);
  // The part is a single frame, so going on past the first call requires wrapping round.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(looping->MixInto(frame));
  EXPECT_FALSE(FilePlayer::OpenWav(path, false, 1.0f, 2000, 0));  // starts after the end
  EXPECT_FALSE(FilePlayer::OpenWav(path + ".missing", false, 1.0f, 0, 0));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace webrtc::voe
