/*
 * Tracks which network links are running and tells the SIP thread when the first one comes up or
 * the last one goes down. Construction subscribes to rtnetlink link changes and reads the current
 * table through the same socket; start then runs a thread that parses further messages and applies
 * them to that table. Loopback links are stored but do not count as connectivity. The table is
 * shared under tableLock_, and stop wakes and joins the thread before the descriptors are closed.
 */
#include "marrow/devices/NetworkMonitor.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "talk/base/logging.h"

namespace kst_loft {

// Splits one received buffer into its link messages and skips other types. A truncated or
// malformed message ends the parse, and what was read before it is still returned. Headers are
// copied out with memcpy, so the buffer needs no particular alignment.
std::vector<LinkMessage> parseLinkMessages(const std::uint8_t* data, std::size_t length, bool* done) {
  std::vector<LinkMessage> out;
  std::size_t offset = 0;
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, data + offset, sizeof(header));
    // Both bounds matter: a length below the header size could keep the loop from advancing, and
    // one above the remainder would read past the buffer.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) break;
    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
      if (done) *done = true;
      break;
    }
    if (header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK) {
      if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
      ifinfomsg info;
      std::memcpy(&info, data + offset + NLMSG_HDRLEN, sizeof(info));
      out.push_back({header.nlmsg_type == RTM_DELLINK, info.ifi_index, info.ifi_flags, info.ifi_type});
    }
    // Messages start on 4-byte boundaries, so one of 33 bytes takes a step of 36. The last may
    // come without its padding; stopping when the step reaches the remainder keeps offset below
    // length, as the unsigned subtraction would otherwise wrap.
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= length - offset) break;
    offset += step;
  }
  return out;
}

WinNetworkMonitor::WinNetworkMonitor(talk_base::Thread* sipThread, talk_base::MessageHandler* manager)
    : NetworkMonitor(sipThread, manager) {
  LOG(LS_INFO) << "Network monitoring is supported on this operating system";
  refreshInterfaces();
}

WinNetworkMonitor::~WinNetworkMonitor() { stop(); }

// Replaces socket_, which run() reads without a lock, so it must not be called while the thread is
// running.
bool WinNetworkMonitor::refreshInterfaces() {
  LOG(LS_INFO) << "start fetching interface table";
  if (socket_ >= 0) ::close(socket_);
  // Subscribed before the dump, so that no change falls between the two.
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = AF_UNSPEC;
  bool ok = socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
            ::send(socket_, &request, sizeof(request), 0) == static_cast<ssize_t>(sizeof(request));
  // Filled aside and moved into table_ on success, so a failed fetch leaves the previous table in
  // place.
  std::map<int, Row> table;
  std::vector<std::uint8_t> buffer(32768);
  // The kernel may spread the dump over several datagrams, so reading goes on until the parser
  // reports the end.
  for (bool done = false; ok && !done;) {
    const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
      ok = false;
      break;
    }
    for (const LinkMessage& m : parseLinkMessages(buffer.data(), static_cast<std::size_t>(got), &done)) {
      if (!m.removed) table[m.index] = Row{(m.flags & IFF_RUNNING) != 0, m.type == ARPHRD_LOOPBACK};
    }
  }
  if (!ok) {
    LOG(LS_ERROR) << "GetIpInterfaceTable returned. Error: " << errno;
    initialized_ = false;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(tableLock_);
    table_ = std::move(table);
  }
  LOG(LS_INFO) << "interface table fetch operation completed";
  initialized_ = true;
  return true;
}

void WinNetworkMonitor::start() {
  // stop() sets stopped_, so a monitor that has been stopped is refused here.
  if (!initialized_ || stopped_) {
    LOG(LS_ERROR) << "Cannot start Network monitoring, object not initialized";
    return;
  }
  if (thread_.joinable()) return;
  // The poll in run() has no timeout; writing to this descriptor is how stop() gets the thread out
  // of it.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    LOG(LS_ERROR) << "Could not subscribe to notificaiton of IP interface change. Error [" << errno << "]";
    return;
  }
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

void WinNetworkMonitor::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) LOG(LS_ERROR) << "network monitor wake-up failed";
    // The join comes before the closes below, or the thread could poll descriptors that are closed
    // or already reused. A repeated stop finds no thread and both descriptors at -1, and closes
    // nothing.
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (socket_ >= 0) ::close(socket_);
  wake_ = socket_ = -1;
  initialized_ = false;
  stopped_ = true;
  running_ = false;
}

void WinNetworkMonitor::run() {
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop request wins over link messages still waiting.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    // ENOBUFS means the socket's queue overflowed and messages were dropped; the socket itself
    // remains usable, so reading continues.
    if (got < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
    if (got <= 0) return;
    for (const LinkMessage& m : parseLinkMessages(buffer.data(), static_cast<std::size_t>(got))) {
      onLinkMessage(m);
      if (observer_) observer_(m);
    }
  }
}

// Acts on changes of the running state alone: a repeated message with the same state posts
// nothing. A new link that is already running counts as a change, since its row starts out down.
void WinNetworkMonitor::onLinkMessage(const LinkMessage& message) {
  std::lock_guard<std::mutex> lock(tableLock_);
  const bool connected = !message.removed && (message.flags & IFF_RUNNING) != 0;
  // A link made after the table was taken enters it, down, on its first message.
  auto [row, added] = table_.try_emplace(message.index, Row{false, message.type == ARPHRD_LOOPBACK});
  if (!row->second.loopback && row->second.connected != connected) {
    row->second.connected = connected;
    handleInterfaceChange(message.index, connected);
  }
  // Erased last, because row refers to this entry until here.
  if (message.removed) table_.erase(message.index);
}

// Called with tableLock_ held, which is not recursive, so it must not lock again. It posts only if
// no other non-loopback link is connected: with link 2 up, link 3 coming up or going down is
// silent, but if link 2 then goes down as well, the down message is posted.
void WinNetworkMonitor::handleInterfaceChange(int index, bool up) {
  LOG(LS_INFO) << (up ? "WinNetworkMonitor::handleInterfaceUp" : "WinNetworkMonitor::handleInterfaceDown") << " "
               << index;
  for (const auto& [other, row] : table_) {
    if (row.loopback || other == index) continue;
    if (row.connected) return;
  }
  LOG(LS_INFO) << (up ? "Post [MSG_NETWORK_INTERFACE_UP] event to SIP thread"
                      : "Post [MSG_NETWORK_INTERFACE_DOWN] event to SIP thread")
               << index;
  if (sipThread_ && manager_) sipThread_->Post(manager_, up ? kMsgNetworkInterfaceUp : kMsgNetworkInterfaceDown);
}

std::unique_ptr<NetworkMonitor> createNetworkMonitor(talk_base::Thread* sipThread, talk_base::MessageHandler* manager,
                                                     unsigned mask) {
  // Bit 0 of the mask chooses the watching monitor: 1 and 3 give it, 0 and 2 give the plain base
  // class.
  if (mask & 1u) return std::make_unique<WinNetworkMonitor>(sipThread, manager);
  return std::make_unique<NetworkMonitor>(sipThread, manager);
}

}  // namespace kst_loft
