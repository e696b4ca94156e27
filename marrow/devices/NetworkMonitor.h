// The network-interface monitor: tells the call manager (SIP-thread messages 97 and 98) when
// the machine loses its last connected interface and when a first one connects again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/thread.h"

namespace kst_loft {

class NetworkMonitor {
 public:
  NetworkMonitor(talk_base::Thread* sipThread, talk_base::MessageHandler* manager)
      : sipThread_(sipThread), manager_(manager) {}
  virtual ~NetworkMonitor() = default;
  virtual void start() {}
  virtual void stop() { running_ = false; }

  static constexpr std::uint32_t kMsgNetworkInterfaceDown = 97;
  static constexpr std::uint32_t kMsgNetworkInterfaceUp = 98;

 protected:
  talk_base::Thread* sipThread_;
  talk_base::MessageHandler* manager_;
  bool running_ = false;
};

// One link message of the routing socket: new or changed (RTM_NEWLINK) or gone (RTM_DELLINK).
struct LinkMessage {
  bool removed = false;
  int index = 0;
  unsigned flags = 0;
  unsigned short type = 0;  // ARPHRD_*
};
// The link messages of a buffer read from the routing socket, in order; a message that does
// not fit, or a link message too short for its header, ends the walk. `done` is set by the end
// of a dump (NLMSG_DONE) or an error answer.
std::vector<LinkMessage> parseLinkMessages(const std::uint8_t* data, std::size_t length, bool* done = nullptr);

// The monitor over the kernel's routing socket (link notifications), read on its own thread.
class WinNetworkMonitor : public NetworkMonitor {
 public:
  WinNetworkMonitor(talk_base::Thread* sipThread, talk_base::MessageHandler* manager);
  ~WinNetworkMonitor() override;
  void start() override;
  void stop() override;
  // Takes the link table again; false (and not initialised) when it could not be read.
  bool refreshInterfaces();
  bool initialized() const { return initialized_; }
  // Tests: called on the monitor's thread after each link message was handled.
  void setObserver(std::function<void(const LinkMessage&)> observer) { observer_ = std::move(observer); }

 private:
  struct Row {
    bool connected = false;
    bool loopback = false;
  };
  void run();
  void onLinkMessage(const LinkMessage& message);
  // Posts when no other interface than `index` is connected; under tableLock_.
  void handleInterfaceChange(int index, bool up);
  std::mutex tableLock_;  // guards table_; held while posting
  std::map<int, Row> table_;
  int socket_ = -1;
  int wake_ = -1;  // eventfd that ends the thread
  std::thread thread_;
  bool initialized_ = false;
  bool stopped_ = false;
  std::function<void(const LinkMessage&)> observer_;
};

// Bit 0 of `mask`: the routing-socket monitor; otherwise one that does nothing.
std::unique_ptr<NetworkMonitor> createNetworkMonitor(talk_base::Thread* sipThread, talk_base::MessageHandler* manager,
                                                     unsigned mask);

}  // namespace kst_loft
