/*
 * Declares the factories for the G.722 encoder and decoder, which the caller owns.
 */
#pragma once

#include "audio/audio_coding/include/audio_coding.h"

namespace webrtc {
std::unique_ptr<AudioEncoder> CreateG722Encoder();
std::unique_ptr<AudioDecoder> CreateG722Decoder();
}  // namespace webrtc
