// Packets of a test stream and when they reach the jitter buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_coding/include/neteq.h"

namespace webrtc {

constexpr int kPacketMs = 20;
constexpr int kPacketSamples = 320;

struct Sent {
  NetEq::RtpInfo rtp;
  std::vector<std::uint8_t> payload;
  std::int64_t arrivalMs;
};

// Encodes `source` in 20 ms packets of the codec.
inline std::vector<Sent> Encode(int payloadType, const std::vector<std::int16_t>& source, int lossPercent = 0) {
  CodecInst codec;
  EXPECT_TRUE(SendCodecFor(payloadType, codec));
  auto encoder = CreateAudioEncoder(codec);
  encoder->SetPacketLossRate(lossPercent);
  // Length of a packet in the codec's RTP clock, not in source samples: a plfreq of 8000 gives
  // 8000 * 20 / 1000 = 160 ticks, though the packet holds 320 samples.
  const std::uint32_t ticks = static_cast<std::uint32_t>(codec.plfreq * kPacketMs / 1000);
  std::vector<Sent> packets;
  // Only whole packets are encoded, so 16000 samples give 50 packets and a shorter tail is
  // dropped.
  for (std::size_t at = 0; at + kPacketSamples <= source.size(); at += kPacketSamples) {
    Sent sent;
    sent.rtp.payloadType = payloadType;
    sent.rtp.sequenceNumber = static_cast<std::uint16_t>(65000 + packets.size());  // wraps
    // Starts 65536 ticks below the 32-bit wrap: at 160 ticks a packet, packet 410 is the first
    // past it, with timestamp 64.
    sent.rtp.timestamp = 0xFFFF0000u + static_cast<std::uint32_t>(packets.size()) * ticks;
    EXPECT_TRUE(encoder->Encode(std::span(source).subspan(at, kPacketSamples), sent.payload));
    // The nominal send time, with no network delay; tests shift it to shape the arrivals.
    sent.arrivalMs = static_cast<std::int64_t>(packets.size()) * kPacketMs;
    packets.push_back(std::move(sent));
  }
  return packets;
}

// Q14 holds 1.0 as 16384, so 819 reads as about 5 percent.
inline double Percent(std::uint16_t q14) { return q14 * 100.0 / 16384; }

}  // namespace webrtc
