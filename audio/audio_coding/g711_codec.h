/*
 * Factories for the G.711 codecs; alaw selects A-law over mu-law.
 */
#pragma once

#include "audio/audio_coding/include/audio_coding.h"

namespace webrtc {
std::unique_ptr<AudioEncoder> CreateG711Encoder(bool alaw);
std::unique_ptr<AudioDecoder> CreateG711Decoder(bool alaw);
}  // namespace webrtc
