/*
 * Carries RTP and RTCP over two UDP sockets. attach starts one worker thread that waits on both
 * and calls the stream's callbacks; detach wakes it through an eventfd and joins it. The callbacks
 * change only while no worker runs and so need no lock, whereas the remote and source addresses
 * are shared under a mutex. Sends run on the caller's thread, to the addresses from set_remote,
 * which media_start takes from the SDP.
 */
#include "pjmedia/transport_udp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace {

// Returns -1 on failure. bound receives the actual local address, which matters when addr has port
// 0 and the system picks one.
int bind_udp(const pj_sockaddr& addr, pj_sockaddr* bound) {
  int fd = ::socket(addr.addr.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, &addr.addr, socklen_t(pj_sockaddr_get_len(&addr))) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(*bound);
  ::getsockname(fd, &bound->addr, &len);
  return fd;
}

// Drops pct of every 100 packets, spread evenly.
struct LossSim {
  std::atomic<unsigned> pct{0};
  unsigned acc = 0;
  // With pct 30 the sum runs 30, 60, 90, 120: the fourth packet is dropped and 20 carried over,
  // then the seventh and tenth go, three in ten. acc is not atomic, so calls must not overlap.
  bool drop() {
    unsigned p = pct.load(std::memory_order_relaxed);
    if (!p) return false;
    acc += p;
    if (acc < 100) return false;
    acc -= 100;
    return true;
  }
};

}  // namespace

struct pjmedia_transport_udp::Impl {
  int rtp_fd = -1;
  int rtcp_fd = -1;
  int wake_fd = -1;
  pj_sockaddr rtp_local{}, rtcp_local{};
  std::mutex mutex;  // guards the remote addresses
  pj_sockaddr rtp_remote{}, rtcp_remote{};
  pj_sockaddr rtp_src{}, rtcp_src{};  // guarded by mutex
  LossSim rx_loss;        // worker thread only
  std::mutex tx_loss_mutex;
  LossSim tx_loss;
  void* user_data = nullptr;
  pjmedia_transport_rx_cb rtp_cb = nullptr;
  pjmedia_transport_rx_cb rtcp_cb = nullptr;
  std::thread worker;

  void run() {
    alignas(8) uint8_t buf[2048];
    pollfd fds[3] = {{rtp_fd, POLLIN, 0}, {rtcp_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the sockets, so that waiting packets do not hold up detach.
      if (fds[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        pj_sockaddr src{};
        socklen_t srclen = sizeof(src);
        // A datagram that poll announced can still be discarded before it is read; a blocking call
        // would then keep detach waiting. An empty datagram gives 0 and is delivered.
        ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT, &src.addr, &srclen);
        if (n < 0) continue;
        {
          // Stored before the callback and unlocked again before it: a callback may call get_info,
          // which takes this mutex and then finds this packet's source.
          std::lock_guard<std::mutex> lock(mutex);
          (i == 0 ? rtp_src : rtcp_src) = src;
        }
        // A packet dropped on purpose has still set the source address.
        if (rx_loss.drop()) continue;
        if (i == 0 && rtp_cb) rtp_cb(user_data, buf, long(n));
        if (i == 1 && rtcp_cb) rtcp_cb(user_data, buf, long(n));
      }
    }
  }
};

pj_status_t pjmedia_transport_udp::create(const pj_sockaddr& local, std::unique_ptr<pjmedia_transport_udp>* out) {
  if (!out) return PJ_EINVAL;
  auto impl = std::make_unique<Impl>();
  impl->rtp_fd = bind_udp(local, &impl->rtp_local);
  pj_sockaddr rtcp = local;
  // RTCP gets a port picked by the system, not RTP's plus one; encode_sdp tells the far end which.
  pj_sockaddr_set_port(&rtcp, 0);
  impl->rtcp_fd = impl->rtp_fd < 0 ? -1 : bind_udp(rtcp, &impl->rtcp_local);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->rtp_fd < 0 || impl->rtcp_fd < 0 || impl->wake_fd < 0) {
    pj_status_t st = PJ_STATUS_FROM_OS(errno);
    for (int fd : {impl->rtp_fd, impl->rtcp_fd, impl->wake_fd})
      if (fd >= 0) ::close(fd);
    return st;
  }
  out->reset(new pjmedia_transport_udp(std::move(impl)));
  return PJ_SUCCESS;
}

pjmedia_transport_udp::pjmedia_transport_udp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

pjmedia_transport_udp::~pjmedia_transport_udp() {
  // The worker must have ended before the descriptors it polls are closed.
  detach();
  ::close(impl_->rtp_fd);
  ::close(impl_->rtcp_fd);
  ::close(impl_->wake_fd);
}

void pjmedia_transport_udp::set_remote(const pj_sockaddr& rtp, const pj_sockaddr& rtcp) {
  // One lock for both, so get_info cannot see a new RTP address beside an old RTCP one.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rtp_remote = rtp;
  impl_->rtcp_remote = rtcp;
}

pj_status_t pjmedia_transport_udp::encode_sdp(pjmedia_sdp_session* local, unsigned media_index,
                                              const pjmedia_sdp_session*) {
  if (!local || media_index >= local->media.size()) return PJ_EINVAL;
  const std::string port = std::to_string(pj_sockaddr_get_port(&impl_->rtcp_local));
  for (pjmedia_sdp_attr& a : local->media[media_index].attr)
    if (a.name == "rtcp") {
      a.value = port;
      a.has_value = true;
      return PJ_SUCCESS;
    }
  local->media[media_index].attr.push_back({"rtcp", port, true});
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_udp::media_start(const pjmedia_sdp_session&, const pjmedia_sdp_session& remote,
                                               unsigned media_index) {
  if (media_index >= remote.media.size()) return PJ_EINVAL;
  pj_sockaddr rtp, rtcp;
  if (pj_status_t st = pjmedia_sdp_media_remote_addr(remote, remote.media[media_index], &rtp, &rtcp)) return st;
  set_remote(rtp, rtcp);
  return PJ_SUCCESS;
}

pj_sockaddr pjmedia_transport_udp::rtp_addr() const { return impl_->rtp_local; }
pj_sockaddr pjmedia_transport_udp::rtcp_addr() const { return impl_->rtcp_local; }

pj_status_t pjmedia_transport_udp::attach(void* user_data, pjmedia_transport_rx_cb rtp_cb,
                                          pjmedia_transport_rx_cb rtcp_cb) {
  if (impl_->worker.joinable()) return PJ_EINVALIDOP;
  // Set before the thread starts, because run reads them without a lock.
  impl_->user_data = user_data;
  impl_->rtp_cb = rtp_cb;
  impl_->rtcp_cb = rtcp_cb;
  impl_->worker = std::thread([this] { impl_->run(); });
  return PJ_SUCCESS;
}

void pjmedia_transport_udp::detach() {
  if (!impl_->worker.joinable()) return;
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof(one));
  // detach must not be called from a callback, as the worker cannot join itself.
  impl_->worker.join();
  // Resets the eventfd; left set, it would end the worker of the next attach at once.
  uint64_t drain;
  (void)!::read(impl_->wake_fd, &drain, sizeof(drain));
  impl_->rtp_cb = impl_->rtcp_cb = nullptr;
}

static pj_status_t send_to(pjmedia_transport_udp::Impl& impl, int fd, const pj_sockaddr& to, const void* pkt,
                           size_t size) {
  pj_sockaddr dst;
  {
    // to may refer to a remote address inside impl, so it is copied under the mutex. sendto then
    // runs with no lock held.
    std::lock_guard<std::mutex> lock(impl.mutex);
    dst = to;
  }
  {
    std::lock_guard<std::mutex> lock(impl.tx_loss_mutex);
    // A simulated loss looks like success to the caller, as a real one would, even when no remote
    // address is set.
    if (impl.tx_loss.drop()) return PJ_SUCCESS;
  }
  if (!pj_sockaddr_has_addr(&dst)) return PJ_EINVALIDOP;
  if (::sendto(fd, pkt, size, 0, &dst.addr, socklen_t(pj_sockaddr_get_len(&dst))) < 0) return PJ_STATUS_FROM_OS(errno);
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_udp::send_rtp(const void* pkt, size_t size) {
  return send_to(*impl_, impl_->rtp_fd, impl_->rtp_remote, pkt, size);
}

pj_status_t pjmedia_transport_udp::send_rtcp(const void* pkt, size_t size) {
  return send_to(*impl_, impl_->rtcp_fd, impl_->rtcp_remote, pkt, size);
}

pj_status_t pjmedia_transport_udp::send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) {
  // The conditional yields a reference, not a copy, so rtcp_remote is read only under the lock in
  // send_to.
  return send_to(*impl_, impl_->rtcp_fd, addr ? *addr : impl_->rtcp_remote, pkt, size);
}

pj_status_t pjmedia_transport_udp::get_info(pjmedia_transport_info* info) const {
  if (pj_status_t st = pjmedia_transport::get_info(info)) return st;
  info->rtp_addr = impl_->rtp_local;
  info->rtcp_addr = impl_->rtcp_local;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    info->src_rtp_name = impl_->rtp_src;
    info->src_rtcp_name = impl_->rtcp_src;
    info->rem_rtp_addr = impl_->rtp_remote;
    info->rem_rtcp_addr = impl_->rtcp_remote;
  }
  // Relies on the base get_info having added an entry, since back() needs a non-empty list.
  info->spec_info.back().data = pjmedia_udp_transport_info{impl_->rtp_local, impl_->rtcp_local};
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_udp::simulate_lost(pjmedia_dir dir, unsigned pct_lost) {
  if (pct_lost > 100) return PJ_EINVAL;
  // dir is a set of bits: both directions can be set in one call, and one not named keeps its
  // rate. 100 drops every packet, 0 turns the loss off.
  if (dir & PJMEDIA_DIR_ENCODING) impl_->tx_loss.pct = pct_lost;
  if (dir & PJMEDIA_DIR_DECODING) impl_->rx_loss.pct = pct_lost;
  return PJ_SUCCESS;
}
