/*
 * Maps samples between a device's interleaved float frames and the engine's channel buffers. Both
 * directions place channels by speaker mask, or by position when the destination has no mask, and
 * both treat a mono engine format apart: capture averages into it, render repeats it on each
 * device channel. The buffer sets come in two shapes, owned planar memory or pointers into
 * interleaved memory held elsewhere, and the stride hides the difference from the copy code.
 */
#include "voice/devices/WasapiConversion.h"

#include <bit>
#include <cstring>

namespace OVCL {

StreamFormat makeEngineFormat(uint32_t sampleRate, uint32_t channels) {
  uint32_t mask = channels == 1 ? 0x4u : channels == 2 ? 0x3u : channels == 5 ? 0x607u : 0u;
  return {channels, sampleRate, mask};
}

std::string printSpeakerMask(uint32_t mask) {
  static const char* const kNames[] = {
      "SPEAKER_FRONT_LEFT",      "SPEAKER_FRONT_RIGHT",      "SPEAKER_FRONT_CENTER",
      "SPEAKER_LOW_FREQUENCY",   "SPEAKER_BACK_LEFT",        "SPEAKER_BACK_RIGHT",
      "SPEAKER_FRONT_LEFT_OF_CENTER", "SPEAKER_FRONT_RIGHT_OF_CENTER", "SPEAKER_BACK_CENTER",
      "SPEAKER_SIDE_LEFT",       "SPEAKER_SIDE_RIGHT",       "SPEAKER_TOP_CENTER",
      "SPEAKER_TOP_FRONT_LEFT",  "SPEAKER_TOP_FRONT_CENTER", "SPEAKER_TOP_FRONT_RIGHT",
      "SPEAKER_TOP_BACK_LEFT",   "SPEAKER_TOP_BACK_CENTER",  "SPEAKER_TOP_BACK_RIGHT",
  };
  std::string text;
  // Mask 0x5 gives "SPEAKER_FRONT_LEFT | SPEAKER_FRONT_CENTER". The limit of 18 is the table's
  // length, so higher bits are ignored, and mask 0 gives empty text.
  for (uint32_t bit = 0; bit < 18; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (!text.empty()) text += " | ";
    text += kNames[bit];
  }
  return text;
}

namespace WASAPI_Internal {

namespace {

float sample(const SubSystem::AudioBuffers* set, uint32_t channel, uint32_t frame) {
  return set->samples[channel][static_cast<size_t>(frame) * set->stride];
}
float& sampleRef(SubSystem::AudioBuffers* set, uint32_t channel, uint32_t frame) {
  return set->samples[channel][static_cast<size_t>(frame) * set->stride];
}

// The speaker-bit walk over front left to back right: calls copy(from, to) for each bit both
// masks carry, with indexes advanced by each side's own mask.
template <typename Copy>
void walkSpeakers(uint32_t fromMask, uint32_t fromChannels, uint32_t toMask, uint32_t toChannels, Copy copy) {
  // An index advances for a bit its own mask carries even when the other side lacks it, which
  // keeps later channels aligned. From 0x33 with 4 channels to 0x3F with 6, the copies are 0 to 0,
  // 1 to 1, 2 to 4 and 3 to 5.
  uint32_t from = 0, to = 0;
  for (uint32_t bit = 0x1; bit <= 0x20; bit <<= 1) {
    if (from >= fromChannels || to >= toChannels) break;
    if ((fromMask & bit) && (toMask & bit)) copy(from, to);
    if (fromMask & bit) ++from;
    if (toMask & bit) ++to;
  }
}

}  // namespace

void allocateChannelBuffers(SubSystem::AudioBuffers* set, uint32_t channels, uint32_t frames, bool own) {
  set->channels = channels;
  // Without own the channel pointers stay null until the caller aims them at interleaved memory,
  // where the next sample of a channel lies that many channels further on.
  set->stride = own ? 1 : channels;
  set->format = SubSystem::kFloatFormat;
  set->samples = new float*[channels]();
  if (own) {
    for (uint32_t c = 0; c < channels; ++c) set->samples[c] = new float[frames]();
  }
}

void freeChannelBuffers(SubSystem::AudioBuffers* set, bool own) {
  // A freed set has null samples, so a second call does nothing. The own flag must match the one
  // given at allocation, or borrowed pointers would be deleted.
  if (set->samples == nullptr) return;
  if (own) {
    for (uint32_t c = 0; c < set->channels; ++c) delete[] set->samples[c];
  }
  delete[] set->samples;
  set->samples = nullptr;
}

void downmixToMono(const float* device, uint32_t deviceChannels, uint32_t frames, uint32_t excluded,
                   float* out) {
  if (deviceChannels == 0) return;
  // The width test avoids a shift by 32 or more, which is undefined. With 4 channels and excluded
  // 0x12, named is 0x2 and the other 3 channels are each divided by 3.
  const uint32_t named = deviceChannels >= 32 ? excluded : excluded & ((1u << deviceChannels) - 1);
  uint32_t used = deviceChannels - static_cast<uint32_t>(std::popcount(named));
  const float divisor = static_cast<float>(used == 0 ? 1 : used);
  for (uint32_t c = 0; c < deviceChannels; ++c) {
    if (c < 32 && (named & (1u << c))) continue;
    for (uint32_t f = 0; f < frames; ++f) out[f] += device[static_cast<size_t>(f) * deviceChannels + c] / divisor;
  }
}

void deinterleaveFromDevice(const float* device, SubSystem::AudioBuffers* set, const StreamFormat& deviceFormat,
                            const StreamFormat& engineFormat, uint32_t frames, uint32_t excluded) {
  const uint32_t dc = deviceFormat.channels;
  if (engineFormat.channels == 1) {
    // The caller cleared channel 0; the set owns planar buffers (stride 1).
    downmixToMono(device, dc, frames, excluded, set->samples[0]);
    return;
  }
  for (uint32_t c = 0; c < set->channels; ++c)
    for (uint32_t f = 0; f < frames; ++f) sampleRef(set, c, f) = 0.0f;
  auto copy = [&](uint32_t from, uint32_t to) {
    for (uint32_t f = 0; f < frames; ++f) sampleRef(set, to, f) = device[static_cast<size_t>(f) * dc + from];
  };
  if (engineFormat.channel_mask != 0) {
    walkSpeakers(deviceFormat.channel_mask, dc, engineFormat.channel_mask, set->channels, copy);
  } else {
    for (uint32_t from = 0, to = 0; from < dc && to < set->channels; ++from) {
      // Position 3, the low frequency place in mask order, is passed over: a 6-channel device
      // feeds engine channels 0 to 4 from 0, 1, 2, 4 and 5.
      if (from == 3) continue;
      copy(from, to++);
    }
  }
}

void interleaveToDevice(const SubSystem::AudioBuffers* set, float* device, const StreamFormat& engineFormat,
                        const StreamFormat& deviceFormat, uint32_t frames) {
  const uint32_t dc = deviceFormat.channels;
  if (engineFormat.channels == 1) {
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t c = 0; c < dc; ++c) device[static_cast<size_t>(f) * dc + c] = sample(set, 0, f);
    return;
  }
  // Device channels that no engine channel reaches must play silence, not what the buffer held
  // before.
  std::memset(device, 0, sizeof(float) * frames * dc);
  auto copy = [&](uint32_t from, uint32_t to) {
    for (uint32_t f = 0; f < frames; ++f) device[static_cast<size_t>(f) * dc + to] = sample(set, from, f);
  };
  if (deviceFormat.channel_mask != 0) {
    walkSpeakers(engineFormat.channel_mask, engineFormat.channels, deviceFormat.channel_mask, dc, copy);
  } else {
    for (uint32_t to = 0, from = 0; to < dc && from < engineFormat.channels; ++to) {
      if (to == 3) continue;
      copy(from++, to);
    }
  }
}

}  // namespace WASAPI_Internal
}  // namespace OVCL
