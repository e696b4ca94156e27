// Feeds arbitrary bytes to a channel's receive path: the first byte picks RTP or RTCP, the
// rest is the packet (RTP covers the receive table's audio, RED, CN and event payloads).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/voice_engine/channel_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static webrtc::voe::ChannelRtp channel(0);
  const std::span packet(data + 1, size - 1);
  if (data[0] & 1)
    channel.ReceivedRTCPPacket(packet);
  else
    channel.ReceivedRTPPacket(packet);
  std::vector<std::int16_t> playout(320);
  channel.GetPlayoutAudio(playout);
  channel.GetNetworkStatistics();
  channel.RTCPStatistics();
  channel.RemoteReportBlocks();
  return 0;
}
