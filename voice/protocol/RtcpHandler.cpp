/*
 * Moves RTCP between the host's callbacks and the RTP helper. When the registered handle becomes
 * readable, OnReady pulls packets through the receive callback and hands them to ProcessRtcp;
 * SendReports goes the other way, encoding what BuildReport made and passing the bytes to the send
 * callback. The helper must outlive the handler, because the destructor still asks it for a BYE.
 */
#include "voice/protocol/RtcpHandler.h"

#include "Filum/Util/Lock.h"

namespace OVCL {

using Filum::Util::DEBUG;
using Filum::Util::NOTICE;
using Filum::Util::WARNING;

std::optional<RtcpTransport> RtcpTransport::FromConfig(const OVCL_ClientConfig& config) {
  if (config.rtcp_member_a == nullptr || config.rtcp_member_b == nullptr || config.rtcp_member_c == nullptr) {
    return std::nullopt;
  }
  RtcpTransport transport;
  transport.handle = static_cast<Filum::Util::Selectable*>(config.rtcp_member_a);
  transport.receive = reinterpret_cast<RtcpReceiveCallback>(config.rtcp_member_b);
  transport.send = reinterpret_cast<OVCL_SendCallback>(config.rtcp_member_c);
  transport.context = config.context;
  return transport;
}

RtcpHandler::RtcpHandler(Filum::Util::LogFrontend* log, RtpHelper* rtp, const RtcpTransport& transport)
    : log_(log), rtp_(rtp), transport_(transport) {}

RtcpHandler::~RtcpHandler() {
  // An exception leaving a destructor would end the process, so every failure here, a missing BYE
  // included, ends in the log.
  try {
    std::unique_ptr<Packet::RTCP> bye = rtp_->BuildBye(kByeReason);
    if (!bye) throw Packet::Exception("no BYE");
    SendOne(*bye);
  } catch (...) {
    log_->Log("RTCPH73", WARNING, "Error while sending RTCP BYE packet to the server");
  }
}

void RtcpHandler::Register(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) {
  Filum::Util::ScopedLock guard(&lock);
  Filum::Util::SelectParams params;
  params.events = Filum::Util::SELECT_READ;
  params.handler = this;
  if (transport_.handle == nullptr || !selector.Add(transport_.handle, params)) {
    log_->Log("RTCPH52", WARNING, "Internal error. Could not register RTCP transport selectable");
  }
}

void RtcpHandler::Unregister(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) {
  Filum::Util::ScopedLock guard(&lock);
  if (transport_.handle != nullptr) selector.Remove(transport_.handle);
}

void RtcpHandler::OnReady() {
  if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
  // The limit of five reads keeps one busy handle from holding the network thread; a rejected
  // count uses up one of the five.
  for (int i = 0; i < kReadsPerReady; ++i) {
    int32_t n = transport_.receive(buffer_.data(), static_cast<uint32_t>(buffer_.size()), transport_.context);
    // A count the buffer cannot hold is no packet; reading it would run past the buffer.
    if (n < 0 || static_cast<size_t>(n) > buffer_.size()) continue;
    int32_t result = rtp_->ProcessRtcp(buffer_.data(), static_cast<size_t>(n));
    if (result != 0) log_->Log("RTCPH99", NOTICE, "Failed to processing incoming RTCP packet. Error: %d", result);
  }
}

void RtcpHandler::SendOne(Packet::Packet& packet) {
  // The bytes are the packet's own buffer, so the packet has to stay alive until the send callback
  // returns.
  const Packet::Bytes& bytes = packet.Encode();
  transport_.send(bytes.data(), static_cast<uint32_t>(bytes.size()), transport_.context);
}

void RtcpHandler::SendReports() {
  RtpHelper::PacketList reports;
  if (rtp_->BuildReport(reports) != RtpHelper::kSuccess) return;
  for (auto& packet : reports) {
    // The try sits inside the loop so that one packet that fails to encode or send does not stop
    // the rest.
    try {
      SendOne(*packet);
    } catch (...) {
      log_->Log("RTCPH41", DEBUG, "Exception received trying to send RTCP packet to server");
    }
    packet.reset();
  }
}

}  // namespace OVCL
