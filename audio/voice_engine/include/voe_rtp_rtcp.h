// The engine's interface for a channel's RTP and RTCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc {

class VoiceEngine;

// A channel's RTP statistics as RTCP reports them (RFC 3550 6.4).
struct CallStatistics {
  unsigned short fractionLost = 0;  // of 256, over the last report interval
  unsigned int cumulativeLost = 0;
  unsigned int extendedMax = 0;
  unsigned int jitterSamples = 0;   // in ticks of the received codec's RTP clock
  int rttMs = 0;                    // 0 until a report block answers our SR
  std::size_t bytesSent = 0;        // payload bytes the transport took
  int packetsSent = 0;
  std::size_t bytesReceived = 0;
  int packetsReceived = 0;
};

// One report block the peer sent about a source.
struct ReportBlock {
  unsigned int sender_SSRC = 0;
  unsigned int source_SSRC = 0;
  unsigned short fraction_lost = 0;
  unsigned int cumulative_num_packets_lost = 0;
  unsigned int interarrival_jitter = 0;  // in RTP ticks of our send codec
};

class VoERTP_RTCP {
 public:
  static VoERTP_RTCP* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  virtual int SetLocalSSRC(int channel, unsigned int ssrc) = 0;
  virtual int GetLocalSSRC(int channel, unsigned int& ssrc) = 0;
  virtual int GetRemoteSSRC(int channel, unsigned int& ssrc) = 0;
  // The sequence number of the next packet sent; a set number goes on the next packet.
  virtual int SetLocalSequenceNumber(int channel, std::uint16_t sequenceNumber) = 0;
  virtual int GetLocalSequenceNumber(int channel, std::uint16_t& sequenceNumber) = 0;
  // The timestamp of the last packet sent; a set timestamp goes on the next packet.
  virtual int SetLocalTimestamp(int channel, std::uint32_t timestamp) = 0;
  virtual int GetLocalTimestamp(int channel, std::uint32_t& timestamp) = 0;
  virtual int GetRTCPStatistics(int channel, CallStatistics& stats) = 0;
  virtual int GetRemoteRTCPReportBlocks(int channel, std::vector<ReportBlock>* reportBlocks) = 0;

 protected:
  virtual ~VoERTP_RTCP() = default;
};

}  // namespace webrtc
