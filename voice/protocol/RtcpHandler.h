// RTCP carried by the host: waits on the host's RTCP handle on the network thread, feeds
// each received packet to the client's RTP helper, sends the helper's reports when the
// client's timer asks, and one BYE when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Filum/Util/Log.h"
#include "Filum/Util/Selectable.h"
#include "voice/client/NetworkThread.h"
#include "voice/client/OVCL_Types.h"
#include "voice/protocol/RtpHelper.h"

namespace OVCL {

// Fills the buffer with one received RTCP packet; the byte count.
typedef int32_t (*RtcpReceiveCallback)(uint8_t* buffer, uint32_t capacity, void* context);

struct RtcpTransport {
  Filum::Util::Selectable* handle = nullptr;
  RtcpReceiveCallback receive = nullptr;
  OVCL_SendCallback send = nullptr;
  void* context = nullptr;

  // From the configuration's three RTCP members (the handle, the receive and the send
  // callback); none unless all three are set.
  static std::optional<RtcpTransport> FromConfig(const OVCL_ClientConfig& config);
};

class RtcpHandler : public Filum::Util::SelectHandler, public SelectorRegistrant {
 public:
  static constexpr size_t kBufferSize = 1024;
  static constexpr int kReadsPerReady = 5;
  static constexpr char kByeReason[] = "End of the call.";

  RtcpHandler(Filum::Util::LogFrontend* log, RtpHelper* rtp, const RtcpTransport& transport);
  // Sends the BYE.
  ~RtcpHandler() override;

  void OnSelect(Filum::Util::Selector* selector, const Filum::Util::SelectResult& result) override { OnReady(); }
  void Register(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) override;
  void Unregister(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) override;

  void OnReady();
  void SendReports();

 private:
  void SendOne(Packet::Packet& packet);

  Filum::Util::LogFrontend* log_;
  RtpHelper* rtp_;
  RtcpTransport transport_;
  std::vector<uint8_t> buffer_;
};

}  // namespace OVCL
