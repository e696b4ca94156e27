/*
 * Carries SIP over one unconnected UDP socket, IPv4 or IPv6, that serves all destinations.
 * startUdp binds the socket, builds a transport and a factory, and registers both with the
 * endpoint's transport manager. The factory opens nothing later: it hands out that same transport
 * for as long as it is up. Received datagrams go from the endpoint's loop through readAll to the
 * transport manager, while outgoing ones leave directly in send_msg. The two objects are linked by
 * owner and tp, and whichever goes first clears the link held by the other.
 */
#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_transport_udp.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

class UdpFactory;

class UdpTransport final : public pjsip_transport {
public:
    // Takes over fd, which the destructor closes.
    UdpTransport(pjsip_endpoint *endpt, int fd, int type) : fd_(fd) {
        this->endpt = endpt;
        key.type = type;
        type_name = pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(type));
        flag = pjsip_transport_get_flag_from_type(static_cast<pjsip_transport_type_e>(type));
        // UDP has no connection to set up, so the transport counts as connected from the start.
        state = PJSIP_TP_STATE_CONNECTED;
    }

    ~UdpTransport() override;

    pj_status_t start() {
        return pjsip_endpt_get_loop(endpt).addSocket(fd_, pj::kIoRead, [this](std::uint32_t) { readAll(); });
    }

    // Sends the message in one call and never queues it. The result is final on return, so the
    // token and the callback go unused.
    pj_status_t send_msg(pjsip_tx_data *tdata, const pj_sockaddr *rem_addr, int addr_len, void *, pjsip_tp_send_callback) override {
        if (!rem_addr || addr_len <= 0) return PJ_EINVAL;
        // The limit follows the family of the destination address. A larger message is refused
        // here and does not reach the socket.
        const std::size_t limit = rem_addr->addr.sa_family == AF_INET6 ? PJSIP_MAX_UDP6_PAYLOAD : PJSIP_MAX_UDP_PAYLOAD;
        if (tdata->buf.size() > limit) {
            PJ_LOG(1, (obj_name.c_str(), "Unable to send %s: %d bytes, a datagram holds at most %d", tdata->info.c_str(),
                       static_cast<int>(tdata->buf.size()), static_cast<int>(limit)));
            return PJSIP_EMSGTOOLONG;
        }
        ssize_t n;
        // A signal can interrupt the call before anything is sent, so EINTR repeats it.
        do {
            n = ::sendto(fd_, tdata->buf.data(), tdata->buf.size(), MSG_NOSIGNAL, &rem_addr->addr,
                         static_cast<socklen_t>(addr_len));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // The error is fetched before logging, which could change errno.
            const pj_status_t status = pj_get_netos_error();
            PJ_LOG(1, (obj_name.c_str(), "Unable to send %s: %s", tdata->info.c_str(), pj::errorText(status).c_str()));
            return status;
        }
        return PJ_SUCCESS;
    }

    // Only reading stops here. The descriptor stays open until the destructor, so send_msg still
    // works on a transport that is shutting down.
    pj_status_t do_shutdown() override {
        stopWatching();
        return PJ_SUCCESS;
    }

    // A plain back pointer without a reference. The factory clears it in destroy; until then the
    // destructor uses it to reset the factory's tp.
    UdpFactory *owner = nullptr;

private:
    void stopWatching() {
        // Both do_shutdown and the destructor come through here. Clearing watching_ makes the
        // second call do nothing.
        if (fd_ < 0 || !watching_) return;
        pjsip_endpt_get_loop(endpt).removeSocket(fd_);
        watching_ = false;
    }

    void readAll() {
        // One datagram is one message; no UDP datagram is larger than the buffer.
        rxBuf_.resize(PJSIP_MAX_DATAGRAM_LEN);
        char *buf = rxBuf_.data();
        // At most 64 reads per wake-up leave the loop time for its other work under heavy traffic.
        // is_shutdown is tested each time because handling a packet may shut the transport down.
        // An interrupted read uses up one of the 64 turns.
        for (int i = 0; i < 64 && !is_shutdown; ++i) {
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            ssize_t n = ::recvfrom(fd_, buf, rxBuf_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer), &len);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // EAGAIN, or an ICMP error of an earlier send: nothing to read
            }
            // The copy takes the smaller of the reported length and the size of src. A shorter
            // IPv4 address leaves the remaining bytes zero.
            pj_sockaddr src{};
            std::memcpy(&src, &peer, std::min<std::size_t>(len, sizeof(src)));
            // The returned count is ignored, unlike on a stream: bytes left over from one datagram
            // are not continued by the next.
            pjsip_tpmgr_receive_packet(tpmgr, this, std::string_view(buf, static_cast<std::size_t>(n)), &src, true, nullptr);
        }
    }

    int fd_;
    bool watching_ = true;
    std::vector<char> rxBuf_;
};

// Answers the one UDP transport for every destination.
class UdpFactory final : public pjsip_tpfactory {
public:
    explicit UdpFactory(pjsip_endpoint *endpt) : endpt_(endpt) {}

    // Ignores the destination, as one unconnected socket reaches them all. No reference is added
    // here for the caller.
    pj_status_t create_transport(pjsip_tpmgr *, pjsip_endpoint *, const pj_sockaddr *, int, pjsip_tx_data *,
                                 pjsip_transport **transport) override {
        if (!transport) return PJ_EINVAL;
        if (!tp || tp->is_shutdown) return PJSIP_ETPNOTAVAIL;
        *transport = tp;
        return PJ_SUCCESS;
    }

    // owner is cleared before the reference is dropped, because the transport may outlive this
    // factory and its destructor would then write to freed memory. The factory deletes itself, so
    // the caller must not use it afterwards.
    pj_status_t destroy() override {
        pjsip_tpmgr_unregister_tpfactory(pjsip_endpt_get_tpmgr(endpt_), this);
        if (tp) {
            tp->owner = nullptr;
            pjsip_transport_shutdown(tp);
            pjsip_transport_dec_ref(tp);
        }
        delete this;
        return PJ_SUCCESS;
    }

    UdpTransport *tp = nullptr;  // holds a reference while set

private:
    pjsip_endpoint *endpt_;
};

UdpTransport::~UdpTransport() {
    stopWatching();
    if (owner) owner->tp = nullptr;
    if (fd_ >= 0) ::close(fd_);
}

// Both public start functions end here and differ only in af. Without a local address, or with one
// whose family is 0, the port is 5060. A local address of another family than af gives PJ_EINVAL.
pj_status_t startUdp(pjsip_endpoint *endpt, int af, const pj_sockaddr *local, const pjsip_host_port *a_name,
                     pjsip_transport **p_transport) {
    if (!endpt) return PJ_EINVAL;
    pj_sockaddr bind{};
    if (local && local->addr.sa_family) bind = *local;
    else pj_sockaddr_init(af, &bind, "", 5060);
    if (bind.addr.sa_family != af) return PJ_EINVAL;
    int fd = ::socket(af, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return pj_get_netos_error();
    if (::bind(fd, &bind.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&bind))) != 0) {
        pj_status_t status = pj_get_netos_error();
        ::close(fd);
        return status;
    }
    int type = af == AF_INET6 ? PJSIP_TRANSPORT_UDP6 : PJSIP_TRANSPORT_UDP;
    auto *tp = new UdpTransport(endpt, fd, type);
    // The address is read back from the socket because binding to port 0 lets the system choose
    // the port.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    std::memcpy(&tp->local_addr, &bound, std::min<std::size_t>(len, sizeof(tp->local_addr)));
    tp->addr_len = pj_sockaddr_get_len(&tp->local_addr);
    tp->key.rem_addr.addr.sa_family = static_cast<sa_family_t>(af);
    // Host and port of the published name are chosen separately. An a_name with a host but port 0
    // is published as that host with the bound port.
    tp->local_name.host = a_name && !a_name->host.empty() ? a_name->host : pj_sockaddr_print(&tp->local_addr, 2);
    tp->local_name.port = a_name && a_name->port ? a_name->port : static_cast<int>(pj_sockaddr_get_port(&tp->local_addr));
    char name[32];
    std::snprintf(name, sizeof(name), "udp%p", static_cast<void *>(tp));
    tp->obj_name = name;
    tp->info = "udp " + pj_sockaddr_print(&tp->local_addr, 3);

    auto *factory = new UdpFactory(endpt);
    factory->type = type;
    factory->type_name = tp->type_name;
    factory->flag = tp->flag;
    factory->local_addr = tp->local_addr;
    factory->addr_name = tp->local_name;
    factory->obj_name = name;
    pj_status_t status = pjsip_tpmgr_register_tpfactory(pjsip_endpt_get_tpmgr(endpt), factory);
    if (status == PJ_SUCCESS) status = tp->start();
    // The two objects are not linked yet, so each is deleted on its own. The transport's
    // destructor closes fd.
    if (status != PJ_SUCCESS) {
        pjsip_tpmgr_unregister_tpfactory(pjsip_endpt_get_tpmgr(endpt), factory);
        delete factory;
        delete tp;
        return status;
    }
    tp->factory = factory;
    tp->owner = factory;
    factory->tp = tp;
    // UdpFactory::destroy gives this reference back.
    pjsip_transport_add_ref(tp);  // the factory's
    pjsip_transport_register(pjsip_endpt_get_tpmgr(endpt), tp);
    PJ_LOG(4, (name, "SIP UDP transport started, published address is %s:%d", tp->local_name.host.c_str(),
               tp->local_name.port));
    if (p_transport) *p_transport = tp;
    return PJ_SUCCESS;
}

}  // namespace

pj_status_t pjsip_udp_transport_start(pjsip_endpoint *endpt, const pj_sockaddr *local, const pjsip_host_port *a_name,
                                      unsigned, pjsip_transport **p_transport) {
    return startUdp(endpt, AF_INET, local, a_name, p_transport);
}

pj_status_t pjsip_udp_transport_start6(pjsip_endpoint *endpt, const pj_sockaddr *local, const pjsip_host_port *a_name,
                                       unsigned, pjsip_transport **p_transport) {
    return startUdp(endpt, AF_INET6, local, a_name, p_transport);
}

pjsip_tpfactory *pjsip_udp_transport_get_factory(pjsip_transport *tp) { return tp ? tp->factory : nullptr; }
