// The voice engine's transport: a channel's RTP and RTCP leave through the media transport
// of the call the stream is bound to, so audio shares the call's ICE/TURN/SRTP path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "audio/voice_engine/include/voe_network.h"
#include "pj/types.h"

struct pjsua_call_media;

class KSTExternalTranport final : public webrtc::Transport {
 public:
  // Set and cleared on the SIP thread while the engine's sending threads read it.
  void setCallMedia(pjsua_call_media* media) { callMedia_.store(media); }
  pjsua_call_media* callMedia() const { return callMedia_.load(); }

  // 1 when sent or nothing to send through; 0 for a failure that was logged.
  int SendPacket(int channel, const void* data, std::size_t length) override;
  int SendRTCPPacket(int channel, const void* data, std::size_t length) override;

  static void LogSendError(const char* message, pj_status_t status);
  int failures() const { return failures_.load(); }

 private:
  int send(bool rtcp, const void* data, std::size_t length);

  std::atomic<pjsua_call_media*> callMedia_{nullptr};
  // Shared by RTP and RTCP; every 50th failure, the first included, is logged.
  std::atomic<std::int32_t> failures_{0};
};
