/*
 * Factories for the Opus encoder and decoder; the caller owns the result.
 */
#pragma once

#include "audio/audio_coding/include/audio_coding.h"

namespace webrtc {
std::unique_ptr<AudioEncoder> CreateOpusEncoder(int bitRate);
std::unique_ptr<AudioDecoder> CreateOpusDecoder();
}  // namespace webrtc
