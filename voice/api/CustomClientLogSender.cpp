/*
 * Both send methods pass through Send, which hands the packet on at once. A reliable packet also
 * stays in a map under its serial until OnResponse, Clear or the resend limit removes it.
 */
#include "voice/api/CustomClientLogSender.h"

namespace OVConferenceClient {

using Packet::ConferenceClient::CustomClientLogging;

void CustomClientLogSender::Send(bool reliable, const std::function<void(CustomClientLogging&)>& fill) {
  if (!reliable) {
    CustomClientLogging packet;
    fill(packet);
    sender_->SendPacket(packet);
    return;
  }
  // 0 marks an unacknowledged packet, so the numbers wrap from the largest to 1.
  lastSerial_ = lastSerial_ == UINT32_MAX ? 1 : lastSerial_ + 1;
  Outstanding& entry = outstanding_[lastSerial_];
  entry.resendCount = 0;
  entry.packet = std::make_unique<CustomClientLogging>();
  entry.packet->serial_no = lastSerial_;
  fill(*entry.packet);
  sender_->SendPacket(*entry.packet);
}

void CustomClientLogSender::SendEntries(LogEntries& entries, bool reliable) {
  Send(reliable, [&entries](CustomClientLogging& packet) {
    packet.log_entries = std::move(entries);
    // A moved-from vector has no guaranteed content, so the clear is what makes the caller's list
    // empty.
    entries.clear();
  });
}

void CustomClientLogSender::SendEntry(const std::string& category, const std::string& content,
                                      bool reliable) {
  Send(reliable, [&](CustomClientLogging& packet) { packet.log_entries.push_back({category, content}); });
}

void CustomClientLogSender::Resend() {
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    sender_->SendPacket(*it->second.packet);
    // The count covers resends only: with the limit of 10, a packet goes out once from Send and at
    // most ten times from here, then is dropped unacknowledged.
    if (++it->second.resendCount >= resendLimit_) {
      it = outstanding_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace OVConferenceClient
