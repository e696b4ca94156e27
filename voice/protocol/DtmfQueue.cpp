/*
 * Splits a digit into numbered requests when it is queued and turns one request into an RTP packet
 * per NextPacket call, so the caller's pace spaces the packets.
 */
#include "voice/protocol/DtmfQueue.h"

namespace OVCL {

uint8_t DtmfQueue::EventCode(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<uint8_t>(digit - '0');
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return static_cast<uint8_t>(12 + (digit - 'A'));
  return 255;
}

bool DtmfQueue::QueueDigit(char digit, uint32_t durationMs) {
  uint8_t code = EventCode(digit);
  // Rounds up by remainder, so a duration near the uint32_t limit cannot wrap: 50 ms gives 2 + 1 +
  // 2 = 5 requests, 0 ms gives 2.
  uint32_t count = durationMs / kPacketMs + (durationMs % kPacketMs != 0 ? 1 : 0) + 2;
  for (uint32_t i = 0; i < count; ++i) queue_.Push(DtmfRequest{code, durationMs, i}, 0);
  return true;
}

std::unique_ptr<Packet::RTP> DtmfQueue::NextPacket() {
  DtmfRequest request;
  if (!queue_.Pop(request, 0)) return nullptr;
  RtpHelper::DtmfPacket out;
  if (rtp_->EncodeDtmfPacket(out, request.code, request.durationMs, kVolume, request.index) != RtpHelper::kSuccess) {
    return nullptr;
  }
  return std::move(out.packet);
}

}  // namespace OVCL
