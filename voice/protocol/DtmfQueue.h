// Out-of-band DTMF digits waiting to leave as RFC 4733 event packets: each digit becomes
// one request per packet, and the client's 20 ms timer takes one request per tick.
#pragma once

#include <cstdint>
#include <memory>

#include "voice/client/BlockingQueue.h"
#include "voice/protocol/RtpHelper.h"

namespace OVCL {

struct DtmfRequest {
  uint8_t code = 0;
  uint32_t durationMs = 0;
  uint32_t index = 0;  // 0 for the digit's first packet
};

class DtmfQueue {
 public:
  static constexpr uint8_t kVolume = 10;
  static constexpr uint32_t kPacketMs = 20;

  explicit DtmfQueue(RtpHelper* rtp) : rtp_(rtp) {}

  // "0"-"9" 0-9, "*" 10, "#" 11, "A"-"D" 12-15, anything else 255.
  static uint8_t EventCode(char digit);
  // One request per packet: ceil(duration / 20) + 2 (the end packets repeat).
  bool QueueDigit(char digit, uint32_t durationMs);
  bool IsEmpty() { return queue_.IsEmpty(); }
  uint32_t Count() { return queue_.Count(); }
  // The oldest request's packet; null when none waits or the helper refuses it. Never waits.
  std::unique_ptr<Packet::RTP> NextPacket();

 private:
  RtpHelper* rtp_;
  BlockingQueue<DtmfRequest> queue_;
};

}  // namespace OVCL
