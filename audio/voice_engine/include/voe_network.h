// The engine's interface for a channel's transport and received packets.
#pragma once

#include <cstddef>

namespace webrtc {

class VoiceEngine;

// Carries a channel's packets; the engine owns no socket. A packet counts as sent when the
// answer is above 0. A channel's RTP (in order, one at a time) and its reports may be sent from
// two threads at once.
class Transport {
 public:
  virtual int SendPacket(int channel, const void* data, std::size_t length) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, std::size_t length) = 0;

 protected:
  virtual ~Transport() = default;
};

class VoENetwork {
 public:
  static VoENetwork* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  // The transport stays the caller's and must outlive its registration.
  virtual int RegisterExternalTransport(int channel, Transport& transport) = 0;
  virtual int DeRegisterExternalTransport(int channel) = 0;
  virtual int ReceivedRTPPacket(int channel, const void* data, std::size_t length) = 0;
  virtual int ReceivedRTCPPacket(int channel, const void* data, std::size_t length) = 0;

 protected:
  virtual ~VoENetwork() = default;
};

}  // namespace webrtc
