/*
 * Converts single 16-bit samples to and from G.711 mu-law and A-law bytes by bit arithmetic,
 * without tables or state. Each byte holds a sign, a three-bit segment and a four-bit mantissa.
 */
#include "audio/audio_coding/include/g711.h"

#include <bit>

namespace webrtc {
namespace {
constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 32635;

int HighestBit(unsigned value) { return value == 0 ? -1 : 31 - std::countl_zero(value); }
}  // namespace

uint8_t LinearToUlaw(int16_t sample) {
  int s = sample;
  const int sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  // Clipping first keeps the biased value within 32767, hence the exponent within 7.
  if (s > kUlawClip) s = kUlawClip;
  s += kUlawBias;
  // The bias keeps this at 0 or more. Sample 1000 becomes 1132, exponent 3, mantissa 1, byte 0xCE,
  // which decodes to 988.
  const int exponent = HighestBit(static_cast<unsigned>(s) >> 7);
  const int mantissa = (s >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int16_t UlawToLinear(uint8_t code) {
  const int c = static_cast<uint8_t>(~code);
  const int exponent = (c >> 4) & 0x07;
  const int magnitude = ((((c & 0x0F) << 3) + kUlawBias) << exponent) - kUlawBias;
  return static_cast<int16_t>((c & 0x80) ? -magnitude : magnitude);
}

uint8_t LinearToAlaw(int16_t sample) {
  int s = sample;
  int mask = 0xD5;
  if (s < 0) {
    mask = 0x55;
    // Maps -1 to 0 and -32768 to 32767, so the magnitude fits 15 bits.
    s = -s - 1;
  }
  int code;
  if (s < 256) {
    code = s >> 4;
  } else {
    const int segment = HighestBit(static_cast<unsigned>(s) >> 8) + 1;  // 1..7
    code = (segment << 4) | ((s >> (segment + 3)) & 0x0F);
  }
  return static_cast<uint8_t>(code ^ mask);
}

int16_t AlawToLinear(uint8_t code) {
  const int a = code ^ 0x55;
  int magnitude = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0)
    magnitude += 8;
  else
    magnitude = (magnitude + 0x108) << (segment - 1);
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

}  // namespace webrtc
