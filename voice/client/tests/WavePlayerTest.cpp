// The wave player: its format rules, one block as the engine asks for it, and clips played
// through the library on a WAV-file speaker.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "LibraryHarness.h"
#include "voice/client/WavePlayer.h"
#include "voice/devices/DeviceManager.h"
#include "voice/engine/wav_file.h"

namespace {

using library_test::Library;
using library_test::Results;
using library_test::WavImage;

TEST(WavePlayer, WavSourcesMustBeAcceptedClips) {
  OVCL::CallbackQueue callbacks;
  // Opening and closing clips works without the two null arguments, since no playback is started
  // here.
  OVCL::WavePlayer player(nullptr, &callbacks, nullptr);
  struct Row {
    const char* what;
    uint32_t rate;
    uint16_t channels;
    uint32_t frames;
    int32_t expected;
  } rows[] = {
      {"44.1 kHz stereo", 44100, 2, 4410, 0},
      {"five channels", 48000, 5, 480, 0},
      {"60.9 s", 8000, 1, 487200, 0},
      {"61 s", 8000, 1, 488000, 18},
      {"three channels", 16000, 3, 160, 18},
      {"22050 Hz", 22050, 1, 220, 18},
  };
  // The length limit lies between 487200 / 8000 = 60.9 s, which is taken, and 488000 / 8000 = 61
  // s, which is refused.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string image = WavImage(row.rate, row.channels, row.frames);
    void* handle = nullptr;
    EXPECT_EQ(player.OpenWaveData(&handle, image.data(), static_cast<int32_t>(image.size())), row.expected);
    if (row.expected == 0) {
      auto* wave = static_cast<OVCL::Wave*>(handle);
      // The frame count stays that of the image even at 44.1 kHz, so opening converts the samples
      // to float but does not change their rate.
      EXPECT_EQ(wave->frameCount, row.frames);
      EXPECT_EQ(wave->format, static_cast<uint32_t>(OVCL_WAVFORMAT_IEEE_FLOAT));
      EXPECT_EQ(player.CloseWave(handle), 0);
    }
  }
  void* handle = nullptr;
  EXPECT_EQ(player.OpenWaveData(&handle, "RIFF", 4), 18);
  EXPECT_EQ(player.OpenWaveFile(&handle, "/nonexistent/clip.wav"), 18);
}

TEST(WavePlayer, RawClipsNeedAPlayableFormat) {
  OVCL::CallbackQueue callbacks;
  OVCL::WavePlayer player(nullptr, &callbacks, nullptr);
  // These 1280 bytes are whole frames in both accepted formats: 640 frames of 16-bit mono, or 160
  // frames of float stereo.
  int16_t samples[640] = {};
  struct Row {
    OVCL_WaveFormat format;
    int32_t expected;
  } rows[] = {{{OVCL_WAVFORMAT_PCM, 16000, 1}, 0},   {{OVCL_WAVFORMAT_IEEE_FLOAT, 48000, 2}, 0},
              {{2, 16000, 1}, 14},                    {{OVCL_WAVFORMAT_PCM, 16000, 0}, 14},
              {{OVCL_WAVFORMAT_PCM, 16000, 3}, 14},   {{OVCL_WAVFORMAT_PCM, 22050, 1}, 14},
              {{OVCL_WAVFORMAT_PCM, 0, 1}, 14}};
  for (const Row& row : rows) {
    // Packs the three format fields into one number for the failure message: format 2 at 16000 Hz
    // with one channel reads 2160001.
    SCOPED_TRACE(row.format.format * 1000000 + row.format.sampling_rate * 10 + row.format.channels);
    void* handle = nullptr;
    EXPECT_EQ(player.OpenWaveDataFormat(&handle, samples, sizeof samples, row.format), row.expected);
    if (row.expected == 0) EXPECT_EQ(player.CloseWave(handle), 0);
  }
  // An address that was not handed out as a clip handle is refused with 14 by both calls.
  EXPECT_EQ(player.StopWave(samples), 14);
  EXPECT_EQ(player.CloseWave(samples), 14);
}

// One block of a playback as the device manager hands it over.
struct Block {
  float samples[7][640] = {};
  OVCL::OutputStreamFrame frame;
  float azimuths[7] = {}, levels[7] = {}, second[7] = {}, gains[7] = {};
  // The frame points into this object's own sample arrays, so a Block must not be copied: the
  // copy's frame would still write into the original.
  Block() {
    for (uint32_t i = 0; i < 7; ++i) frame.samples[i] = samples[i];
  }
  bool Render(OVCL::WavePlayback& p, bool stop = false) {
    return OVCL::WavePlayback::Render(&frame, 640, azimuths, levels, second, gains, stop, &p);
  }
};

TEST(WavePlayer, BlocksCarryTheClipPlacedAndScaled) {
  OVCL::CallbackQueue callbacks;
  std::vector<int32_t> results;
  auto onResult = [](OVCL_Result r, void* c) { static_cast<std::vector<int32_t>*>(c)->push_back(r); };
  // 44.1 kHz stereo, left a constant, right its negative.
  std::vector<float> stereo(44100 / 10 * 2);
  // The samples are interleaved, so even indexes are left and odd ones right.
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = i % 2 ? -0.25f : 0.25f;
  auto bytes = std::make_unique<uint8_t[]>(stereo.size() * 4);
  std::memcpy(bytes.get(), stereo.data(), stereo.size() * 4);
  OVCL::Wave wave(&callbacks, std::move(bytes), static_cast<uint32_t>(stereo.size() * 4), OVCL_WAVFORMAT_IEEE_FLOAT,
                  44100, 2);
  auto* playback = new OVCL::WavePlayback(&wave, 1.0f, onResult, &results);
  // The playback is built directly instead of through the player, so the test has to enter it in
  // the clip's set itself.
  wave.playbacks.insert(playback);
  // One block covers 20 ms: 882 frames at 44.1 kHz are resampled to the 640 samples of the output
  // block, which is 32 kHz.
  EXPECT_EQ(playback->inFrames(), 882u);
  Block first;
  ASSERT_TRUE(first.Render(*playback));
  EXPECT_EQ(first.frame.sources, 2u);
  // Each channel becomes a source of its own, left at +90 degrees and right at -90. Volume 1.0 is
  // 0 dB, and the second level lies 20 dB lower.
  EXPECT_EQ(first.azimuths[0], 90.0f);
  EXPECT_EQ(first.azimuths[1], -90.0f);
  EXPECT_FLOAT_EQ(first.levels[0], 0.0f);
  EXPECT_FLOAT_EQ(first.second[1], -20.0f);
  // Past the resampler's start the channels hold the clip's values.
  EXPECT_NEAR(first.samples[0][600], 0.25f, 0.01f);
  EXPECT_NEAR(first.samples[1][600], -0.25f, 0.01f);
  // 4410 frames: blocks 1 to 5 take 882 each, the fifth ends the clip.
  int blocks = 1;
  Block next;
  while (next.Render(*playback)) ++blocks;
  // Render returns false on the very call that ends the clip. 4410 / 882 = 5 calls, of which four
  // return true, so one is added to the count.
  EXPECT_EQ(blocks + 1, 5);
  // This is asked before runAll delivers the result; the test does not touch the playback after
  // that.
  EXPECT_FALSE(playback->active());
  callbacks.runAll();
  EXPECT_EQ(results, std::vector<int32_t>({0}));

  // A wrong block length ends with 28, the stream's last call without a frame with 12; five
  // channels sit at their five places; volume 0.1 is -20 dB.
  OVCL::Wave five(&callbacks, std::make_unique<uint8_t[]>(5 * 2 * 960), 5 * 2 * 960, OVCL_WAVFORMAT_PCM, 16000, 5);
  // The clip has 960 frames at 16 kHz, or 60 ms, which is three blocks. After one block there is
  // still audio left, so the first playback ends because of the stop and not by running out.
  auto* a = new OVCL::WavePlayback(&five, 0.1f, onResult, &results);
  auto* b = new OVCL::WavePlayback(&five, 1.0f, onResult, &results);
  five.playbacks = {a, b};
  Block block;
  ASSERT_TRUE(block.Render(*a));
  // Positive angles are to the left, as with the stereo clip: front left, centre, front right,
  // then the two rear places.
  const float places[5] = {30, 0, -30, 110, -110};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(block.azimuths[i], places[i]);
  EXPECT_NEAR(block.levels[4], -20.0f, 1e-4);
  // The second level again lies 20 dB below the first, here -20 - 20 = -40.
  EXPECT_NEAR(block.second[4], -40.0f, 1e-4);
  EXPECT_FALSE(OVCL::WavePlayback::Render(&block.frame, 320, nullptr, nullptr, nullptr, nullptr, false, b));
  EXPECT_FALSE(OVCL::WavePlayback::Render(nullptr, 0, nullptr, nullptr, nullptr, nullptr, true, a));
  // Drops the 0 of the stereo clip. The two new results are not lost by this, since they wait in
  // the queue until runAll, which delivers them in the order the playbacks ended.
  results.clear();
  callbacks.runAll();
  EXPECT_EQ(results, std::vector<int32_t>({28, 12}));
}

// Reads a float WAV file written by a file speaker: its peak.
float PeakOf(const std::string& path) {
  wav_file reader{};
  // A file that cannot be opened gives -1, which fails the callers' lower bounds just as silence
  // does.
  if (wav_open_read_file(&reader, path.c_str(), nullptr) < 0) return -1;
  uint32_t channels = wav_format(&reader)->channels;
  uint64_t frames = wav_frame_count(&reader);
  std::vector<float> samples(frames * channels);
  std::vector<void*> pointers(channels);
  // Each channel starts one sample after the one before it and advances by the channel count, so
  // the buffer is filled interleaved.
  for (uint32_t c = 0; c < channels; ++c) pointers[c] = samples.data() + c;
  cdsp_channel_buffers destination{channels, channels, CDSP_SAMPLE_FLOAT32_RAW, pointers.data()};
  uint32_t read = 0;
  // The number of frames read is not needed: samples that were not filled stay 0 and cannot raise
  // the peak.
  wav_read_frames(&reader, &destination, static_cast<uint32_t>(frames), &read);
  wav_close(&reader);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

TEST(Library, ClipPlaysOnAFileSpeaker) {
  std::string out = ovcl_test::PrivateTempDir() + "speaker.wav";
  {
    // The library lives in an inner scope so that it is shut down before the speaker's file is
    // read.
    Library lib;
    ASSERT_EQ(lib.Init(), 0);
    OVCL_DeviceId speaker{};
    ASSERT_EQ(OVCL_AddFileOutputDevice("speaker", out.c_str(), &speaker), 0);
    Results selected;
    ASSERT_EQ(OVCL_SetOutputDevice(speaker, &Results::On, &selected), 0);
    ASSERT_TRUE(selected.WaitFor(1));
    ASSERT_EQ(selected.values[0], 0);
    // Played twice and stopped: both end with 12, once each; closing waits for both.
    std::string longer = WavImage(16000, 1, 16000 * 20);
    void* clip2 = nullptr;
    ASSERT_EQ(OVCL_OpenWaveData(&clip2, longer.data(), static_cast<int32_t>(longer.size())), 0);
    Results stopped;
    // The clip lasts 20 s, so neither playback can reach its own end within the 100 ms before the
    // stop, and 12 is the result to expect rather than 0.
    ASSERT_EQ(OVCL_PlayWave(clip2, speaker, 1.0f, &Results::On, &stopped), 0);
    ASSERT_EQ(OVCL_PlayWave(clip2, speaker, 0.5f, &Results::On, &stopped), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(OVCL_StopWaveFile(clip2), 0);
    ASSERT_TRUE(stopped.WaitFor(2));
    // Waiting a little longer and running the callbacks once more gives a surplus result the
    // chance to show up; the exact comparison would then fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OVCL_DoCallbacks();
    EXPECT_EQ(stopped.values, std::vector<int32_t>({12, 12}));
    // The results go into the same list, so this playback's one is the third, at index 2.
    ASSERT_EQ(OVCL_PlayWave(clip2, speaker, 1.0f, &Results::On, &stopped), 0);
    EXPECT_EQ(OVCL_CloseWaveFile(clip2), 0);  // returns once the playback ended
    ASSERT_TRUE(stopped.WaitFor(3));
    EXPECT_EQ(stopped.values[2], 12);

    // The tone is played last: every opening of the speaker starts its file again.
    // A quarter second of a 500 Hz tone at 16 kHz.
    std::string image = WavImage(16000, 1, 4000, [](uint32_t f, uint16_t) {
      return static_cast<int16_t>(16000 * std::sin(2 * M_PI * 500 * f / 16000.0));
    });
    void* clip = nullptr;
    ASSERT_EQ(OVCL_OpenWaveData(&clip, image.data(), static_cast<int32_t>(image.size())), 0);
    Results played;
    // This call names no device; the tone goes to the output selected above, whose file is checked
    // at the end.
    ASSERT_EQ(OVCL_PlayWaveFile(clip, 1.0f, &Results::On, &played), 0);
    ASSERT_TRUE(played.WaitFor(1));
    EXPECT_EQ(played.values[0], 0);

    EXPECT_EQ(OVCL_CloseWaveFile(clip), 0);
    // Shut down right away: the closing streams' tasks may still be under way.
  }
  // The tone peaks at 16000 of 32768, about 0.49, so the bound leaves room for a loss to about a
  // tenth while silence or a missing file still fails.
  EXPECT_GT(PeakOf(out), 0.05f);
}

TEST(Library, MicrophoneTestOnFileDevices) {
  std::string mic = ovcl_test::PrivateTempDir() + "mic.wav";
  std::string out = ovcl_test::PrivateTempDir() + "mic-speaker.wav";
  library_test::WriteFile(mic, WavImage(32000, 1, 32000, [](uint32_t f, uint16_t) {
    return static_cast<int16_t>(12000 * std::sin(2 * M_PI * 400 * f / 32000.0));
  }));
  {
    Library lib;
    ASSERT_EQ(lib.Init(), 0);
    OVCL_DeviceId in{}, speaker{};
    ASSERT_EQ(OVCL_AddFileInputDevice("mic", mic.c_str(), 1, &in), 0);
    ASSERT_EQ(OVCL_AddFileOutputDevice("speaker", out.c_str(), &speaker), 0);
    Results selected;
    ASSERT_EQ(OVCL_SetDevice(in, speaker, &Results::On, &selected), 0);
    ASSERT_TRUE(selected.WaitFor(1));
    ASSERT_EQ(selected.values[0], 0);
    // A speaker test cancelled at once delivers 12.
    Results speaker1;
    ASSERT_EQ(OVCL_StartSpkTest(OVCL_SPKTEST_NOISE_SWEEP, &Results::On, &speaker1), 0);
    EXPECT_EQ(OVCL_StopSpkTest(), 0);
    // The speaker test's result is awaited before the microphone test begins, so the two do not
    // overlap.
    ASSERT_TRUE(speaker1.WaitFor(1));
    EXPECT_EQ(speaker1.values[0], 12);
    Results phase1, phase2;
    ASSERT_EQ(OVCL_StartMicTestPhase1(&Results::On, &phase1), 0);
    // Lets the first phase record for a while; the microphone file holds one second of tone, so
    // there is sound during this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(OVCL_StartMicTestPhase2(&Results::On, &phase2), 0);
    ASSERT_TRUE(phase1.WaitFor(1));
    EXPECT_EQ(phase1.values[0], 0);
    // The library must stay alive until the second phase reports its end, or the playback would be
    // cut short before the file is examined.
    ASSERT_TRUE(phase2.WaitFor(1));
    EXPECT_EQ(phase2.values[0], 0);
  }
  // The speaker's last opening played the recording back.
  float peak = PeakOf(out);
  std::printf("microphone playback peak %.3f\n", peak);
  // The recorded tone peaks at 12000 of 32768, about 0.37; the low bound asks just that it was
  // clearly played, not at which level.
  EXPECT_GT(peak, 0.01f);
}

}  // namespace
