/*
 * Checks the conversion between interleaved device samples and the engine's per-channel buffers,
 * in both directions, together with the mono downmix and the printed speaker names. The inputs are
 * ramps in which channel and frame can be read off each value, so a sample that lands in the wrong
 * place shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voice/devices/WasapiConversion.h"

namespace OVCL::WASAPI_Internal {
namespace {

// Device sample (frame f, channel c) = 10 * (c + 1) + f.
std::vector<float> deviceRamp(uint32_t channels, uint32_t frames) {
  std::vector<float> v(channels * frames);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[f * channels + c] = 10.0f * (c + 1) + f;
  return v;
}

TEST(WasapiConversionTest, RenderRowsMapEngineChannelsToSpeakers) {
  // The mask matters as well as the channel count: five engine channels on six device channels
  // lose their last two with mask 0x3F, but reach device channels 4 and 5 when the mask is 0.
  struct Row {
    const char* name;
    uint32_t engineChannels;
    StreamFormat device;
    // For each device channel, the engine channel it carries, or -1 for silence.
    std::vector<int> source;
  } rows[] = {
      {"5 channels on 5.1", 5, {6, 48000, 0x3F}, {0, 1, 2, -1, -1, -1}},
      {"mono to every channel", 1, {6, 48000, 0x3F}, {0, 0, 0, 0, 0, 0}},
      {"stereo on quad without mask skips channel 3", 2, {4, 48000, 0}, {0, 1, -1, -1}},
      {"5 channels on a maskless 6-channel device", 5, {6, 48000, 0}, {0, 1, 2, -1, 3, 4}},
  };
  const uint32_t frames = 3;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const StreamFormat engine = makeEngineFormat(48000, row.engineChannels);
    SubSystem::AudioBuffers set = {};
    allocateChannelBuffers(&set, row.engineChannels, frames, true);
    for (uint32_t c = 0; c < row.engineChannels; ++c)
      for (uint32_t f = 0; f < frames; ++f) set.samples[c][f] = 100.0f * (c + 1) + f;
    // Filled with -1 so that silent channels pass only if zeros are really written to them.
    std::vector<float> device(row.device.channels * frames, -1.0f);
    interleaveToDevice(&set, device.data(), engine, row.device, frames);
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t c = 0; c < row.device.channels; ++c) {
        // For source 2 in frame 1 this gives 100 * 3 + 1 = 301.
        const float want = row.source[c] < 0 ? 0.0f : 100.0f * (row.source[c] + 1) + f;
        EXPECT_EQ(device[f * row.device.channels + c], want) << "frame " << f << " channel " << c;
      }
    }
    // The flag repeats the one given at allocation.
    freeChannelBuffers(&set, true);
  }
}

TEST(WasapiConversionTest, StereoOnStereoIsWrittenInPlace) {
  // The render thread points the set into the device buffer: stride 2, no copy.
  std::vector<float> device(2 * 4, 0.0f);
  SubSystem::AudioBuffers set = {};
  allocateChannelBuffers(&set, 2, 4, false);
  EXPECT_EQ(set.stride, 2u);
  set.samples[0] = device.data();
  set.samples[1] = device.data() + 1;
  // Frame 2 of channel 1 lies at 1 + 2 * 2 = 5 in the device buffer.
  set.samples[1][2 * set.stride] = 5.0f;
  EXPECT_EQ(device[5], 5.0f);
  // False here as at allocation: the sample pointers lead into the vector, which frees that memory
  // itself.
  freeChannelBuffers(&set, false);
}

TEST(WasapiConversionTest, MonoDownmixDividesByTheChannelsUsed) {
  struct Row {
    const char* name;
    uint32_t channels;
    uint32_t excluded;
    float expected;  // frame 0
  } rows[] = {
      {"all of 4", 4, 0, (10 + 20 + 30 + 40) / 4.0f},
      {"channel 1 left out", 4, 0x2, (10 + 30 + 40) / 3.0f},
      // Bits beyond the device's channels name nothing: they neither remove a channel nor
      // shrink the divisor (which would lift the level).
      {"mask beyond the channels", 2, 0xC, (10 + 20) / 2.0f},
      {"mask beyond the channels cannot reach zero", 2, 0xFFFFFFFC, (10 + 20) / 2.0f},
      {"every channel left out", 2, 0x3, 0.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto device = deviceRamp(row.channels, 2);
    std::vector<float> out(2, 0.0f);
    downmixToMono(device.data(), row.channels, 2, row.excluded, out.data());
    EXPECT_FLOAT_EQ(out[0], row.expected);
    // With all channels excluded the divisor would be zero, and 0 / 0 gives NaN; the second frame
    // must stay finite too.
    EXPECT_TRUE(std::isfinite(out[1]));
  }
}

TEST(WasapiConversionTest, ChannelsPastTheMaskAreAlwaysIncluded) {
  // Two more than the mask has bits. Shifting a 32-bit value by 32 or more is undefined in C++, so
  // these channels cannot be tested against the mask.
  const uint32_t channels = 34;
  std::vector<float> device(channels, 1.0f);
  std::vector<float> out(1, 0.0f);
  downmixToMono(device.data(), channels, 1, 0xFFFFFFFF, out.data());
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // channels 32 and 33, divided by 2
}

TEST(WasapiConversionTest, CaptureIntoStereoEngineWalksSpeakers) {
  const StreamFormat device = {6, 48000, 0x3F};
  const auto samples = deviceRamp(6, 2);
  SubSystem::AudioBuffers set = {};
  allocateChannelBuffers(&set, 2, 2, true);
  deinterleaveFromDevice(samples.data(), &set, device, makeEngineFormat(48000, 2), 2, 0);
  // Frame 1 of device channel 0 is 10 * 1 + 1 = 11 and of channel 1 is 10 * 2 + 1 = 21, so the
  // front pair arrives with nothing mixed in from the other four.
  EXPECT_EQ(set.samples[0][1], 11.0f);
  EXPECT_EQ(set.samples[1][1], 21.0f);
  freeChannelBuffers(&set, true);
}

TEST(WasapiConversionTest, SpeakerMaskNames) {
  EXPECT_EQ(printSpeakerMask(0), "");
  // Names follow the bits from lowest to highest, joined by " | ", and an empty mask gives an
  // empty string.
  EXPECT_EQ(printSpeakerMask(0x3), "SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT");
  EXPECT_EQ(printSpeakerMask(0x4), "SPEAKER_FRONT_CENTER");
  // Bit 17 is the last name; higher bits are ignored.
  EXPECT_EQ(printSpeakerMask(0x20000u | 0x40000u | 0x80000000u), "SPEAKER_TOP_BACK_RIGHT");
  EXPECT_EQ(printSpeakerMask(0x600), "SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT");
}

}  // namespace
}  // namespace OVCL::WASAPI_Internal
