// The engine's interface for a channel's RTP and RTCP.
#pragma once

#include <cstdint>

namespace webrtc {

class VoiceEngine;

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

 protected:
  virtual ~VoERTP_RTCP() = default;
};

}  // namespace webrtc
