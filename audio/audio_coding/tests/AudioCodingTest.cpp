/*
 * Checks the codecs through their public functions, without a jitter buffer or network.
 * Speech-like audio goes through an encoder and decoder pair for each listed send codec, G.711 is
 * compared with fixed codes and over its whole code range, and the payload type lookups are tried
 * with known and unknown numbers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_coding/include/g711.h"
#include "audio/audio_coding/tests/SpeechSignal.h"

namespace webrtc {
namespace {

TEST(AudioCodingTest, EverySendCodecRoundTripsSpeechAndStampsItsClock) {
  struct Row { int pltype; const char* name; int rtpClock; };
  // G722 codes 16 kHz audio but is stamped at 8000, as RFC 3551 fixes, so the clock does not tell
  // the sample rate.
  const Row rows[] = {{0, "PCMU", 8000}, {8, "PCMA", 8000}, {9, "G722", 8000}, {120, "OPUS", 48000}};
  const std::vector<int16_t> source = SpeechLike(16000 * 2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CodecInst codec;
    ASSERT_TRUE(SendCodecFor(row.pltype, codec));
    EXPECT_STREQ(codec.plname, row.name);
    EXPECT_EQ(codec.plfreq, row.rtpClock);
    auto encoder = CreateAudioEncoder(codec);
    auto decoder = CreateAudioDecoder(row.pltype);
    ASSERT_TRUE(encoder && decoder);
    EXPECT_EQ(encoder->RtpClockRate(), row.rtpClock);
    std::vector<int16_t> decoded;
    std::vector<uint8_t> payload;
    // Frames of 320 samples are 20 ms; the 32000 source samples make exactly 100, so no tail is
    // left out of the size check below.
    for (size_t at = 0; at + 320 <= source.size(); at += 320) {
      ASSERT_TRUE(encoder->Encode(std::span(source).subspan(at, 320), payload));
      ASSERT_TRUE(decoder->Decode(payload, decoded));
    }
    EXPECT_EQ(decoded.size(), source.size());
    EXPECT_GE(AlignedCorrelation(source, decoded, 200), 0.95);
  }
}

TEST(AudioCodingTest, G711MatchesTheStandardsReferenceCodes) {
  // (linear, mu-law, A-law) from G.711's tables: zero, small, segment edges and full scale.
  struct Row { int16_t linear; uint8_t ulaw; uint8_t alaw; };
  const Row rows[] = {{0, 0xFF, 0xD5}, {-1, 0x7F, 0x55}, {1000, 0xCE, 0xFA},
                      {-1000, 0x4E, 0x7A}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.linear);
    EXPECT_EQ(LinearToUlaw(row.linear), row.ulaw);
    EXPECT_EQ(LinearToAlaw(row.linear), row.alaw);
  }
  for (int code = 0; code < 256; ++code) {
    // Mu-law has two codes for zero, 0xFF and 0x7F. Both decode to linear 0, which encodes as
    // 0xFF, so 0x7F alone cannot come back as itself.
    EXPECT_EQ(LinearToUlaw(UlawToLinear(code)), code == 0x7F ? 0xFF : code) << code;
    EXPECT_EQ(LinearToAlaw(AlawToLinear(code)), code);
  }
}

TEST(AudioCodingTest, ReceiveTableSortsPayloadTypes) {
  EXPECT_EQ(ReceivePayloadKindOf(120), ReceivePayloadKind::kAudio);
  EXPECT_EQ(ReceivePayloadKindOf(13), ReceivePayloadKind::kComfortNoise);
  EXPECT_EQ(ReceivePayloadKindOf(123), ReceivePayloadKind::kRed);
  EXPECT_EQ(ReceivePayloadKindOf(96), ReceivePayloadKind::kTelephoneEvent);
  for (int pltype : {3, 18, 97, 127}) EXPECT_EQ(ReceivePayloadKindOf(pltype), ReceivePayloadKind::kUnknown);
  // An unknown payload type must give no decoder and no send codec, not a default one.
  EXPECT_EQ(CreateAudioDecoder(18), nullptr);
  CodecInst codec;
  EXPECT_FALSE(SendCodecFor(18, codec));
}

}  // namespace
}  // namespace webrtc
