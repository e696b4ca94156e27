// Sample conversion between an endpoint's interleaved float format and the engine's channel
// buffers, and the channel buffer sets the stream threads hand to the engine callbacks.
#pragma once

#include <cstdint>
#include <string>

#include "voice/devices/SubSystem.h"

namespace OVCL {

// The part of a stream format the threads use: channel count, rate and speaker mask.
struct StreamFormat {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t channel_mask = 0;
};

// Speaker bits of a channel mask.
inline constexpr uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr uint32_t kSpeakerFrontRight = 0x2;

// The engine's format: 1 channel 0x4, 2 channels 0x3, 5 channels 0x607; other counts 0.
StreamFormat makeEngineFormat(uint32_t sampleRate, uint32_t channels);

// The speaker names of bits 0 to 17 of a channel mask, in bit order, joined by " | ".
std::string printSpeakerMask(uint32_t mask);

namespace WASAPI_Internal {

// count = channels, stride 1 when owning (one zeroed buffer of frames per channel) else channels.
void allocateChannelBuffers(SubSystem::AudioBuffers* set, uint32_t channels, uint32_t frames, bool own);
void freeChannelBuffers(SubSystem::AudioBuffers* set, bool own);

// Adds the device channels not named in the excluded mask into out (which the caller cleared).
// Bits at or beyond the device's channel count are not counted, channels past the 32 bits of
// the mask are always included, and the divisor is at least 1.
void downmixToMono(const float* device, uint32_t deviceChannels, uint32_t frames, uint32_t excluded,
                   float* out);

void deinterleaveFromDevice(const float* device, SubSystem::AudioBuffers* set, const StreamFormat& deviceFormat,
                            const StreamFormat& engineFormat, uint32_t frames, uint32_t excluded);
void interleaveToDevice(const SubSystem::AudioBuffers* set, float* device, const StreamFormat& engineFormat,
                        const StreamFormat& deviceFormat, uint32_t frames);

}  // namespace WASAPI_Internal
}  // namespace OVCL
