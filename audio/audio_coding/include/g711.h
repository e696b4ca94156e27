// G.711 mu-law and A-law on 8 kHz samples (ITU-T G.711 segment coding).
#pragma once

#include <cstdint>

namespace webrtc {

uint8_t LinearToUlaw(int16_t sample);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t sample);
int16_t AlawToLinear(uint8_t code);

}  // namespace webrtc
