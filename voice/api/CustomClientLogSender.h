// Carries the client's log entries to the audio server; a reliably sent packet is kept and
// sent again on each resend pass until the server acknowledges it or the limit is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "voice/api/CustomClientLogging.h"

namespace OVConferenceClient {

namespace Network {
// The client's way out to the audio server (encodes and hands the bytes to the engine).
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual bool SendPacket(Packet::Packet& packet) = 0;
};
}  // namespace Network

using LogEntries = std::vector<Packet::ConferenceClient::LogEntry>;

class CustomClientLogSenderInterface {
 public:
  virtual ~CustomClientLogSenderInterface() = default;
  virtual void SendEntries(LogEntries& entries, bool reliable) = 0;
  virtual void SendEntry(const std::string& category, const std::string& content, bool reliable) = 0;
  virtual void Resend() = 0;
  virtual void Clear() = 0;
  virtual void OnResponse(uint32_t serial) = 0;
};

class CustomClientLogSender : public CustomClientLogSenderInterface {
 public:
  explicit CustomClientLogSender(Network::PacketSender* sender) : sender_(sender) {}

  // Moves the entries into one packet; the caller's list is left empty.
  void SendEntries(LogEntries& entries, bool reliable) override;
  void SendEntry(const std::string& category, const std::string& content, bool reliable) override;
  void Resend() override;
  void Clear() override { outstanding_.clear(); }
  void OnResponse(uint32_t serial) override { outstanding_.erase(serial); }

  size_t OutstandingCount() const { return outstanding_.size(); }

 private:
  struct Outstanding {
    uint32_t resendCount = 0;
    std::unique_ptr<Packet::ConferenceClient::CustomClientLogging> packet;
  };
  void Send(bool reliable, const std::function<void(Packet::ConferenceClient::CustomClientLogging&)>& fill);

  uint32_t lastSerial_ = 0;
  uint32_t resendLimit_ = 10;
  std::map<uint32_t, Outstanding> outstanding_;
  Network::PacketSender* sender_;
};

}  // namespace OVConferenceClient
