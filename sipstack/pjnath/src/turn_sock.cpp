/*
 * Gives a TURN session its transport: a UDP socket, a TCP stream opened with a pseudo TLS hello,
 * or a TLS connection, the last two also through a proxy. pj_turn_sock_alloc() resolves the
 * server, onState() opens the transport at RESOLVED, and sendAllocate() follows once it is usable.
 * Received bytes pass through the read handlers to the session, which hands peer data back by
 * callback; outgoing packets reach onSendPkt(). Teardown runs from session to socket: the session
 * deletes itself first, then a timer deletes the socket. The group lock guards this state, and
 * timer and loop handlers take it too.
 */
#include <pjnath/errno.h>
#include <pjnath/turn_sock.h>

#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {
// Used for UDP only; TCP and TLS take the size from alloc_param.sock_buf_size.
constexpr int kUdpBufSize = 131072;
// Also the longest packet accepted from a stream: turn_sock_check_len() treats a longer one as
// junk.
constexpr unsigned kReadBufSize = 3000;
constexpr unsigned kDefaultBindTries = 100;
constexpr std::size_t kMaxProxyTarget = 254;
// A relay front end answers this with a TLS-looking record before TURN flows.
constexpr std::uint8_t kPseudoClientHello[52] = {
    0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x29, 0x03, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21,
    0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x00, 0x00, 0x02, 0x00, 0x18, 0x01, 0x00, 0x00, 0x00};
constexpr std::size_t kPseudoAnswerMin = 84;
// TLS relays: TLS 1.0 to 1.2, these suites in this order (OpenSSL 3 lacks 0x0096, 0xc012
// and 0x000a, which are left out), and 30 s for the handshake.
constexpr unsigned kTlsRelayProto = PJ_SSL_SOCK_PROTO_TLS1 | PJ_SSL_SOCK_PROTO_TLS1_1 | PJ_SSL_SOCK_PROTO_TLS1_2;
constexpr pj_uint16_t kTlsRelayCiphers[] = {0x009d, 0x009c, 0xc014, 0x0084, 0x0035, 0xc013,
                                            0x002f, 0x0096, 0x0041, 0xc012, 0x000a};
constexpr long kTlsHandshakeSec = 30;
}  // namespace

// What a socket watch reaches its TURN socket through: the group lock, on which it holds
// a reference, and the socket for as long as it lives (cleared under the lock). The loop
// may run a watch's handler once more after the watch was removed from another thread.
struct TurnIoRef {
    pj_grp_lock_t *lock;
    pj_turn_sock *sock;
    TurnIoRef(pj_grp_lock_t *l, pj_turn_sock *s) : lock(l), sock(s) { pj_grp_lock_add_ref(lock); }
    ~TurnIoRef() { pj_grp_lock_dec_ref(lock); }
    // A copy would drop the lock reference twice.
    TurnIoRef(const TurnIoRef &) = delete;
    TurnIoRef &operator=(const TurnIoRef &) = delete;
};

// State of one TURN socket, guarded by grp_lock. Traffic uses either fd or ssl_sock, depending on
// setting.use_tls, and destroySock() deletes the object once the session is gone.
struct pj_turn_sock {
    std::string name;
    pj_turn_sock_env env;
    int af = AF_INET;
    int conn_type = PJ_TURN_TP_UDP;
    pj_turn_sock_cb cb;
    pj_turn_sock_cfg setting;
    void *user_data = nullptr;
    // One reference is held, whether the lock was handed in or created here.
    pj_grp_lock_t *grp_lock = nullptr;
    // Not owned: the session deletes itself, and onState() clears this pointer at DESTROYING. Null
    // means that no more traffic is possible.
    pj_turn_session *sess = nullptr;
    int fd = -1;
    std::shared_ptr<TurnIoRef> io;  // of the watch on fd
    // Set by the owner's request or by scheduleDestroy(); it blocks a new allocation and a second
    // shutdown.
    bool destroying = false;
    pj_turn_alloc_param alloc_param;
    std::string host_name;
    std::string proxy_addr;
    std::string proxy_cred;
    // Serves only to delete the socket.
    pj_timer_entry timer{};
    int ptls_state = 0;  // 0: nothing sent, 1: pseudo hello sent, 2: its answer taken
    // True from a connect() in progress until the socket becomes writable or fails.
    bool connecting = false;
    std::string rx;      // stream bytes not yet a whole packet
    std::string tx;      // stream bytes the socket did not take yet
    pj_ssl_sock_t *ssl_sock = nullptr;  // the connection of a TLS relay
};

namespace {

// Every socket alive, so that the owner of a timer heap can wait for those that still need
// it, or end them, before the heap goes. Taken after a socket's group lock, never before.
std::mutex gLiveLock;
std::set<pj_turn_sock *> gLive;

void noteAlive(pj_turn_sock *s) {
    std::lock_guard g(gLiveLock);
    gLive.insert(s);
}

void noteGone(pj_turn_sock *s) {
    std::lock_guard g(gLiveLock);
    gLive.erase(s);
}

bool isAlive(pj_turn_sock *s) {
    std::lock_guard g(gLiveLock);
    return gLive.count(s) != 0;
}

void closeTls(pj_turn_sock *s) {
    if (!s->ssl_sock) return;
    pj_ssl_sock_close(s->ssl_sock);
    s->ssl_sock = nullptr;
}

void closeFd(pj_turn_sock *s) {
    // Handlers still held by the loop share this TurnIoRef; the null sock makes them return
    // without touching the socket.
    if (s->io) {
        s->io->sock = nullptr;
        s->io.reset();
    }
    if (s->fd < 0) return;
    // Leaves the loop before close(), since the number may be reused for another descriptor right
    // after.
    s->env.loop->removeSocket(s->fd);
    ::close(s->fd);
    s->fd = -1;
}

// Watches fd; the handler runs under the group lock and only while the socket lives.
pj_status_t watchFd(pj_turn_sock *s, std::uint32_t events, void (*handler)(pj_turn_sock *, std::uint32_t)) {
    s->io = std::make_shared<TurnIoRef>(s->grp_lock, s);
    // The lambda shares the TurnIoRef, so the lock it takes stays valid even after the socket was
    // deleted.
    return s->env.loop->addSocket(s->fd, events, [ref = s->io, handler](std::uint32_t ev) {
        pj::GrpLockGuard guard(ref->lock);
        if (ref->sock) handler(ref->sock, ev);
    });
}

// Must run under the group lock, with the caller holding a reference of its own, because the last
// line may otherwise drop the one that keeps the lock alive.
void destroySock(pj_turn_sock *s) {
    PJ_LOG(5, (s->name.c_str(), "TURN socket destroyed"));
    closeTls(s);
    closeFd(s);
    s->env.stun_cfg.timer_heap->cancel(&s->timer);
    noteGone(s);
    // Copied out, as s is gone when the reference is dropped.
    pj_grp_lock_t *lock = s->grp_lock;
    delete s;
    pj_grp_lock_dec_ref(lock);
}

void onDestroyTimer(pj_timer_heap_t *, pj_timer_entry *e) {
    auto *s = static_cast<pj_turn_sock *>(e->user_data);
    pj_grp_lock_t *lock = s->grp_lock;
    // This reference keeps the lock alive past destroySock(), so that it can still be released.
    pj_grp_lock_add_ref(lock);
    pj_grp_lock_acquire(lock);
    destroySock(s);
    pj_grp_lock_release(lock);
    pj_grp_lock_dec_ref(lock);
}

void scheduleDestroy(pj_turn_sock *s) {
    // A nonzero key means that the timer is already set, so repeated calls do nothing.
    if (s->timer._key != 0) return;
    s->destroying = true;
    // Deletion waits for the timer because callers up the stack still use s.
    s->env.stun_cfg.timer_heap->schedule(&s->timer, 0);
}

// Ends the session with a failure; the socket follows it at DESTROYING.
void failSession(pj_turn_sock *s, const char *what, pj_status_t status) {
    PJ_LOG(4, (s->name.c_str(), "%s: %s", what, pj::errorText(status).c_str()));
    // destroy() records the status and only schedules, so s and s->sess stay valid until the timer
    // fires.
    if (s->sess) s->sess->destroy(status);
    else scheduleDestroy(s);
}

void onStreamIo(pj_turn_sock *s, std::uint32_t events);

void onReadable(pj_turn_sock *s) {
    pj::GrpLockGuard guard(s->grp_lock);
    std::uint8_t buf[kReadBufSize];
    // At most 64 packets are taken per event, so one busy socket does not hold up the loop.
    for (int i = 0; i < 64 && s->fd >= 0 && s->sess; ++i) {
        pj_sockaddr src{};
        socklen_t len = sizeof(src);
        ssize_t n = ::recvfrom(s->fd, buf, sizeof(buf), MSG_TRUNC, &src.addr, &len);
        // With nothing left to read, the non-blocking socket fails with EAGAIN and the loop ends.
        if (n < 0) return;
        // MSG_TRUNC makes n the full length of the datagram: one of 3500 bytes reports 3500
        // although buf holds 3000.
        if (static_cast<std::size_t>(n) > sizeof(buf)) {
            PJ_LOG(4, (s->name.c_str(), "Dropped a %zd-byte packet: larger than the read buffer", n));
            continue;
        }
        pj_turn_session_info info = s->sess->info();
        if (pj_sockaddr_cmp(&src, &info.server) != 0) continue;  // only the server speaks here
        s->sess->on_rx_pkt({buf, static_cast<std::size_t>(n)}, true);
    }
}

pj_status_t turnSockBind(pj_turn_sock *s) {
    // A port_range of 10 gives 10 tries; 0 or 500 gives 100.
    unsigned tries = s->setting.port_range >= 1 && s->setting.port_range <= 99 ? s->setting.port_range
                                                                               : kDefaultBindTries;
    pj_sockaddr local{};
    const int family = s->setting.bound_addr.addr.sa_family;
    // If bound_addr has no usable family, a local address of s->af with port 0 is made instead.
    if (family == AF_INET || family == AF_INET6) local = s->setting.bound_addr;
    else pj_sockaddr_init(s->af, &local, "", 0);
    pj_status_t st = pj_sock_bind_random(s->fd, &local, s->setting.port_range, static_cast<pj_uint16_t>(tries));
    if (st != PJ_SUCCESS) return st;
    pj_sockaddr bound{};
    socklen_t len = sizeof(bound);
    // Needed for the log only, so a failure is ignored.
    if (::getsockname(s->fd, &bound.addr, &len) == 0)
        PJ_LOG(4, (s->name.c_str(), "Socket bind address: %s", pj_sockaddr_print(&bound, 3).c_str()));
    return PJ_SUCCESS;
}

// ok must be a format with one %d. A refused size is logged, and the socket is used as it is.
void setBuffer(pj_turn_sock *s, int opt, int size, const char *ok, const char *err) {
    if (::setsockopt(s->fd, SOL_SOCKET, opt, &size, sizeof(size)) == 0)
        PJ_LOG(4, (s->name.c_str(), ok, size));
    else
        PJ_LOG(4, (s->name.c_str(), "%s %s", err, pj::errorText(pj_get_netos_error()).c_str()));
}

void sendAllocate(pj_turn_sock *s) {
    // alloc() ends the session itself when its request cannot be sent, which leaves the state at
    // DEALLOCATED. The test keeps failSession() for refusals such as a wrong state.
    pj_status_t st = s->sess->alloc(&s->alloc_param);
    if (st != PJ_SUCCESS && s->sess && s->sess->state() < PJ_TURN_STATE_DEALLOCATED)
        failSession(s, "Error sending ALLOCATE", st);
}

// Writes what the stream socket takes and keeps the rest for when it is writable.
pj_status_t streamSend(pj_turn_sock *s, const std::uint8_t *data, std::size_t len) {
    // Sends directly only when nothing is queued, or new bytes would overtake older ones.
    if (s->tx.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
        ssize_t n = ::send(s->fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return pj_get_netos_error();
        std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
        data += sent;
        len -= sent;
        if (len == 0) return PJ_SUCCESS;
    }
    // If the socket takes 400 of 1000 bytes, the other 600 wait here for flushStream(). The caller
    // gets PJ_SUCCESS, which thus means taken or queued.
    s->tx.append(reinterpret_cast<const char *>(data), len);
    s->env.loop->modifySocket(s->fd, pj::kIoRead | pj::kIoWrite);
    return PJ_SUCCESS;
}

void flushStream(pj_turn_sock *s) {
    while (!s->tx.empty()) {
        ssize_t n = ::send(s->fd, s->tx.data(), s->tx.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // Write events stay on, so the rest goes out with the next one.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            failSession(s, "TCP connection closed", pj_get_netos_error());
            return;
        }
        s->tx.erase(0, static_cast<std::size_t>(n));
    }
    // With the queue empty, write events are switched off again.
    s->env.loop->modifySocket(s->fd, pj::kIoRead);
}

// TCP connection complete: the pseudo hello goes first; the allocation waits for its answer.
bool turn_on_tcp_connect(pj_turn_sock *s, pj_status_t status) {
    s->connecting = false;
    if (status != PJ_SUCCESS) {
        failSession(s, "TCP connect() error", status);
        return false;
    }
    // Write events are dropped before sending, not after: streamSend() switches them on again if
    // the hello is only partly taken.
    s->env.loop->modifySocket(s->fd, pj::kIoRead);
    pj_status_t st = streamSend(s, kPseudoClientHello, sizeof(kPseudoClientHello));
    if (st == PJ_SUCCESS) s->ptls_state = 1;
    else PJ_LOG(4, (s->name.c_str(), "socket send(): %s", pj::errorText(st).c_str()));
    return s->ptls_state == 1;
}

// Whole packets in s->rx go to the session; a partial one waits for more bytes.
void deliverStream(pj_turn_sock *s) {
    std::size_t at = 0;
    while (s->sess && at < s->rx.size()) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(s->rx.data()) + at;
        std::size_t n = turn_sock_check_len(s, data, s->rx.size() - at);
        if (n == 0) break;
        unsigned parsed = 0;
        s->sess->on_rx_pkt({data, n}, false, &parsed);
        // Advances by n if the session reports no bytes used, or the loop would never end.
        at += parsed ? std::min<std::size_t>(parsed, n) : n;
    }
    // Erased in one go: of 100 bytes with packets of 40 and 44, the last 16 stay for the next
    // read.
    s->rx.erase(0, at);
}

// Bytes of the plain TCP stream enter here. While ptls_state is below 2 the answer to the hello is
// still due, and the first byte decides whether this is it.
void turn_on_proxy_tls_response(pj_turn_sock *s, const std::uint8_t *data, std::size_t len) {
    s->rx.append(reinterpret_cast<const char *>(data), len);
    if (s->ptls_state < 2 && !s->rx.empty()) {
        const auto first = static_cast<std::uint8_t>(s->rx[0]);
        if (first == 0x16) {
            // A short answer may be a split one: wait for the rest.
            if (s->rx.size() < kPseudoAnswerMin) return;
            s->ptls_state = 2;
            // The buffer is emptied whole: no TURN request has gone out yet, so no TURN answer can
            // be in it.
            s->rx.clear();
            sendAllocate(s);
            return;
        }
        s->ptls_state = 2;
        PJ_LOG(4, (s->name.c_str(), "cURL TURN pTLS rsp - TURN srv 0x%x (0x15 = Alert)",
                   static_cast<int>(static_cast<signed char>(first))));
    }
    deliverStream(s);
}

void onStreamIo(pj_turn_sock *s, std::uint32_t events) {
    pj::GrpLockGuard guard(s->grp_lock);
    if (s->fd < 0 || !s->sess) return;
    if (s->connecting) {
        // While connecting, only a writable or error event tells the result, and SO_ERROR then
        // holds it: 0 for success.
        if (!(events & (pj::kIoWrite | pj::kIoError))) return;
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        turn_on_tcp_connect(s, err ? PJ_STATUS_FROM_OS(err) : PJ_SUCCESS);
        return;
    }
    if ((events & pj::kIoWrite) && !s->tx.empty()) flushStream(s);
    if (!(events & (pj::kIoRead | pj::kIoError))) return;
    std::uint8_t buf[kReadBufSize];
    for (int i = 0; i < 64 && s->fd >= 0 && s->sess; ++i) {
        ssize_t n = ::recv(s->fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A return of 0 means that the other end closed the stream, which ends the session just as
        // an error does.
        if (n <= 0) {
            failSession(s, "TCP connection closed", n == 0 ? PJ_EEOF : pj_get_netos_error());
            return;
        }
        turn_on_proxy_tls_response(s, buf, static_cast<std::size_t>(n));
    }
}

// Connection complete: reading starts and the allocation is asked for.
void onConnected(pj_turn_sock *s) {
    pj_status_t st = watchFd(s, pj::kIoRead, [](pj_turn_sock *sock, std::uint32_t) { onReadable(sock); });
    if (st != PJ_SUCCESS) failSession(s, "Error sending ALLOCATE", st);
    else sendAllocate(s);
}

// Opens the UDP socket or the plain TCP stream to the resolved server; despite the name, a proxy
// is used only for TCP and only if one was set. A failure ends the session instead of being
// returned.
void turn_sock_connect_via_proxy(pj_turn_sock *s) {
    // Drops the descriptor, buffers and hello state of an earlier connection, whose bytes must not
    // mix with the new one.
    closeFd(s);
    s->rx.clear();
    s->tx.clear();
    s->ptls_state = 0;
    const bool tcp = s->conn_type == PJ_TURN_TP_TCP;
    const int bufSize = tcp ? static_cast<int>(s->alloc_param.sock_buf_size) : kUdpBufSize;
    pj_turn_session_info info = s->sess->info();
    const bool tunnelled = tcp && !s->proxy_addr.empty();
    if (tunnelled) {
        // A host name carries no port: the proxy is asked for its port 80. A relay known only
        // by its address (no name, or the address written as its name) keeps its own port.
        int literalAf = 0;
        // A literal of the other family does not count: with an IPv4 socket, an IPv6 address in
        // host_name is passed on as a name.
        const bool byAddress = s->host_name.empty() || (pj_is_ip_literal(s->host_name, &literalAf) && literalAf == s->af);
        std::string target = byAddress ? pj_sockaddr_print(&info.server, 3) : s->host_name;
        // A target of 254 characters still passes, one of 255 does not.
        if (target.size() > kMaxProxyTarget) {
            failSession(s, "Relay host name too long for the proxy", PJ_ENAMETOOLONG);
            return;
        }
        PJ_LOG(4, (s->name.c_str(), "Turn remote url to connect to %s via proxy %s", target.c_str(),
                   s->proxy_addr.c_str()));
        pj_str_t cred{s->proxy_cred.data(), static_cast<pj_ssize_t>(s->proxy_cred.size())};
        // fd comes back already connected. It is made non-blocking afterwards, because the read
        // and write loops rely on EAGAIN to stop.
        pj_status_t st = pj_proxy_tunnel_open(s->proxy_addr.c_str(), cred, target, s->name.c_str(), &s->fd);
        if (st != PJ_SUCCESS) {
            failSession(s, "Unable to reach the relay through the proxy", st);
            return;
        }
        ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    } else {
        s->fd = ::socket(s->af, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        pj_status_t st = s->fd < 0 ? pj_get_netos_error() : turnSockBind(s);
        if (st != PJ_SUCCESS) {
            failSession(s, "Error binding the TURN socket", st);
            return;
        }
    }
    if (tcp) {
        int one = 1;
        ::setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    // Set ahead of connect(), as TCP settles its window scale in the handshake; a tunnelled stream
    // is already connected by now.
    setBuffer(s, SO_RCVBUF, bufSize, "Successfully changed recv socket buffer size to %d",
              "Error setting recv buf size:");
    setBuffer(s, SO_SNDBUF, bufSize, "Successfully changed send socket buffer size to %d",
              "Error setting snd buf size:");
    pj_status_t qos = pj_sock_apply_qos2(s->fd, s->setting.qos_type, &s->setting.qos_params, 4, s->name.c_str(),
                                         "TURN socket");
    // Without qos_ignore_error, a refused marking ends the session rather than letting it send
    // unmarked traffic.
    if (qos != PJ_SUCCESS && !s->setting.qos_ignore_error) {
        failSession(s, "Error applying QoS", qos);
        return;
    }
    PJ_LOG(5, (s->name.c_str(), "Connecting to %s", pj_sockaddr_print(&info.server, 3).c_str()));
    if (!tcp) {
        onConnected(s);
        return;
    }
    // Watched before connect(), so that its completion, reported as a write event, is not missed.
    pj_status_t st = watchFd(s, pj::kIoRead | pj::kIoWrite, &onStreamIo);
    if (st != PJ_SUCCESS) {
        failSession(s, "TCP connect() error", st);
        return;
    }
    if (tunnelled) {
        turn_on_tcp_connect(s, PJ_SUCCESS);
        return;
    }
    if (::connect(s->fd, &info.server.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&info.server))) == 0) {
        turn_on_tcp_connect(s, PJ_SUCCESS);
    } else if (errno == EINPROGRESS) {
        // The caller holds the group lock that the handler needs, so onStreamIo() cannot look at
        // this flag before it is set.
        s->connecting = true;
    } else {
        failSession(s, "TCP connect() error", pj_get_netos_error());
    }
}

// TLS handshake done: a chain or name that did not verify ends the session; else the
// allocation is asked for at once.
void turn_on_tls_connect(pj_turn_sock *s, pj_ssl_sock_t *ssock, pj_status_t status) {
    // A callback from a connection that has since been replaced is ignored.
    if (!s->sess || ssock != s->ssl_sock) return;
    if (status != PJ_SUCCESS) {
        ssl_sock_dump_cert_info(ssock);
        failSession(s, "TLS connect() error", status);
        return;
    }
    pj_ssl_sock_info info;
    pj_ssl_sock_get_info(ssock, &info);
    if (info.verify_status != 0) {
        std::vector<std::string> texts = pj_ssl_cert_get_verify_status_strings(info.verify_status, 1);
        PJ_LOG(3, (s->name.c_str(), "TLS Verification failed: %s", texts.empty() ? "" : texts[0].c_str()));
        // The verify bits become last_status; they are nonzero here, so destroy() records them.
        failSession(s, "TLS connect() error", static_cast<pj_status_t>(info.verify_status));
        return;
    }
    PJ_LOG(3, (s->name.c_str(), "Connected %s -> %s!", pj_sockaddr_print(&info.local_addr, 3).c_str(),
               pj_sockaddr_print(&info.remote_addr, 3).c_str()));
    sendAllocate(s);
}

void turn_on_tls_data(pj_turn_sock *s, const void *data, pj_size_t size, pj_status_t status, pj_size_t *remainder) {
    pj::GrpLockGuard guard(s->grp_lock);
    if (remainder) *remainder = 0;  // whole packets are cut from s->rx
    if (!s->sess) return;
    if (status != PJ_SUCCESS) {
        failSession(s, "TCP connection closed", status);
        return;
    }
    // TLS reads need not match packet borders, so the bytes are gathered here and cut by
    // deliverStream().
    s->rx.append(static_cast<const char *>(data), size);
    deliverStream(s);
}

// The TLS connection to the relay, directly or tunnelled to port 443 of its host name.
pj_status_t turn_sock_set_default_server(pj_turn_sock *s) {
    pj_turn_session_info info = s->sess->info();
    int literalAf = 0;
    // A relay given by address is asked for the service's default name.
    std::string serverName = s->host_name;
    // The literal must be of the socket's own family to be replaced; any other text is kept as the
    // server name.
    if (pj_is_ip_literal(serverName, &literalAf) && literalAf == s->af) serverName = s->setting.tls_default_name;
    // A second resolution starts a new connection: the earlier one goes.
    closeTls(s);
    s->rx.clear();
    pj_ssl_sock_param param;
    pj_ssl_sock_param_default(&param);
    param.sock_af = s->af;
    param.loop = s->env.loop;
    param.grp_lock = s->grp_lock;
    param.user_data = s;
    param.proto = kTlsRelayProto;
    param.timeout = pj_time_val{kTlsHandshakeSec, 0};
    param.send_buffer_size = param.read_buffer_size = kReadBufSize;
    param.verify_peer = true;
    param.ciphers.assign(std::begin(kTlsRelayCiphers), std::end(kTlsRelayCiphers));
    param.server_name = serverName;
    const int bufSize = static_cast<int>(s->alloc_param.sock_buf_size);
    param.sockopt_params = {{IPPROTO_TCP, TCP_NODELAY, 1}, {SOL_SOCKET, SO_RCVBUF, bufSize}, {SOL_SOCKET, SO_SNDBUF, bufSize}};
    // The callbacks hold a bare s, which works because destroySock() closes the TLS socket before
    // it deletes s.
    param.cb.on_connect_complete = [s](pj_ssl_sock_t *ssock, pj_status_t st) { turn_on_tls_connect(s, ssock, st); };
    param.cb.on_data_read = [s](pj_ssl_sock_t *, const void *data, pj_size_t size, pj_status_t st, pj_size_t *rem) {
        turn_on_tls_data(s, data, size, st, rem);
    };
    pj_status_t st = pj_ssl_sock_create(&param, &s->ssl_sock);
    if (st != PJ_SUCCESS) return st;
    if (s->setting.ca_pem) {
        std::unique_ptr<pj_ssl_cert_t> cert;
        pj_str_t empty{nullptr, 0};
        pj_str_t pem = pj_str(const_cast<char *>(s->setting.ca_pem));
        st = pj_ssl_cert_load_from_files(&empty, &pem, &empty, &empty, &empty, &cert);
        if (st == PJ_SUCCESS) st = pj_ssl_sock_set_certificate(s->ssl_sock, cert.get());
        if (st != PJ_SUCCESS) {
            closeTls(s);
            return st;
        }
    }
    pj_sockaddr local{};
    pj_sockaddr_init(s->af, &local, "", 0);
    const int len = pj_sockaddr_get_len(&info.server);
    pj_ssl_sock_t *ssock = s->ssl_sock;
    if (!s->proxy_addr.empty()) {
        pj_str_t cred{s->proxy_cred.data(), static_cast<pj_ssize_t>(s->proxy_cred.size())};
        pj_str_t host{s->host_name.data(), static_cast<pj_ssize_t>(s->host_name.size())};
        st = connect_via_proxy(ssock, &local, &info.server, len, s->proxy_addr.c_str(), cred, host);
    } else {
        st = pj_ssl_sock_start_connect(ssock, &local, &info.server, len);
    }
    // An immediate success is handled here and PJ_EPENDING later in on_connect_complete; other
    // codes end the session.
    if (st == PJ_SUCCESS) turn_on_tls_connect(s, ssock, PJ_SUCCESS);
    else if (st != PJ_EPENDING) {
        failSession(s, "TLS connect() error", st);
        return st;
    }
    return PJ_SUCCESS;
}

// Carries the session's outgoing packets, STUN and channel data alike. dst matters for UDP only,
// since the streams are already tied to one connection.
pj_status_t onSendPkt(pj_turn_sock *s, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
    if (s->destroying && !s->sess) return PJ_EINVALIDOP;
    if (s->setting.use_tls) return s->ssl_sock ? pj_ssl_sock_send(s->ssl_sock, pkt.data(), pkt.size()) : PJ_EINVALIDOP;
    // Nothing can be sent before connect() is done; the packet is refused, not queued.
    if (s->fd < 0 || s->connecting) return PJ_EINVALIDOP;
    if (s->conn_type == PJ_TURN_TP_TCP) return streamSend(s, pkt.data(), pkt.size());
    ssize_t n = ::sendto(s->fd, pkt.data(), pkt.size(), 0, &dst.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&dst)));
    return n == static_cast<ssize_t>(pkt.size()) ? PJ_SUCCESS : pj_get_netos_error();
}

void onState(pj_turn_sock *s, pj_turn_session &sess, pj_turn_state_t oldState, pj_turn_state_t newState) {
    // Runs before sess is cleared, so pj_turn_sock_get_info() called from it at DESTROYING still
    // gives last_status.
    if (s->cb.on_state) s->cb.on_state(s, oldState, newState);
    if (newState >= PJ_TURN_STATE_DESTROYING) {
        // The session deletes itself as soon as this callback returns, so the pointer must go now.
        s->sess = nullptr;
        scheduleDestroy(s);
        return;
    }
    // The state is read again, because the owner's callback may have moved the session on.
    if (!s->sess || sess.state() != PJ_TURN_STATE_RESOLVED) return;
    if (s->conn_type == PJ_TURN_TP_TCP && s->setting.use_tls) {
        pj_status_t st = turn_sock_set_default_server(s);
        if (st != PJ_SUCCESS) PJ_LOG(4, (s->name.c_str(), "TLS create_ssl_sock() error: %s", pj::errorText(st).c_str()));
        return;
    }
    turn_sock_connect_via_proxy(s);
}

}  // namespace

// Tells how many bytes the first packet in data takes, or 0 if more must arrive. A UDP datagram
// counts as one packet; sock may be null, which is handled as a stream.
pj_size_t turn_sock_check_len(const pj_turn_sock *sock, const pj_uint8_t *data, pj_size_t size) {
    if (sock && sock->conn_type == PJ_TURN_TP_UDP) return size;
    // Both packet forms have their length in bytes 2 and 3, so four bytes are enough to judge.
    if (size < 4) return 0;
    const std::size_t len = (std::size_t(data[2]) << 8) | data[3];
    const char *name = sock ? sock->name.c_str() : "turn_sock";
    // STUN lengths are a multiple of four and leave out the 20-byte header: a length of 8 makes 28
    // bytes.
    if (data[0] < 0x40 && (len & 3) == 0) {
        if (len + 20 > kReadBufSize) {
            PJ_LOG(3, (name, "Junk value of STUN Data Length received %lu", static_cast<unsigned long>(len)));
            // Waiting for a packet over the limit would stall the stream, so all buffered bytes
            // are handed on as one piece and deliverStream() moves past them.
            return size;
        }
        return size >= len + 20 ? len + 20 : 0;
    }
    if (len + 4 > kReadBufSize) {
        PJ_LOG(3, (name, "Junk value of Channel Data Length received %lu", static_cast<unsigned long>(len)));
        return size;
    }
    // The padding to four bytes must be here too, or the next packet starts inside it.
    const std::size_t padded = (len + 7) & ~std::size_t(3);
    // A length of 5 gives (5 + 7) & ~3 = 12: 4 header bytes, 5 of data and 3 of padding.
    return size >= padded ? padded : 0;
}

void pj_turn_sock_cfg_default(pj_turn_sock_cfg *cfg) {
    if (cfg) *cfg = pj_turn_sock_cfg{};
}

// Creates the socket object and its session but no descriptor; that is opened at RESOLVED.
// conn_type takes UDP or TCP only, as TLS is chosen by setting.use_tls on top of TCP. On failure
// *p_turn_sock is left untouched.
pj_status_t turn_sock_create_transport(const pj_turn_sock_env *env, int af, int conn_type, const pj_turn_sock_cb *cb,
                                       const pj_turn_sock_cfg *setting, void *user_data, pj_turn_sock **p_turn_sock,
                                       const pj_str_t *host_name, void *extra) {
    if (!env || !env->loop || !env->stun_cfg.timer_heap || !p_turn_sock) return PJ_EINVAL;
    if (af != pj_AF_INET() && af != pj_AF_INET6()) return PJ_EINVAL;
    if (conn_type != PJ_TURN_TP_UDP && conn_type != PJ_TURN_TP_TCP) return PJ_EINVAL;
    pjnath_register_strerror();
    auto *s = new pj_turn_sock;
    char name[32];
    // The object's address in the name tells the sockets apart in the log.
    std::snprintf(name, sizeof(name), conn_type == PJ_TURN_TP_TCP ? "tcprel%p" : "udprel%p", static_cast<void *>(s));
    s->name = name;
    s->env = *env;
    s->af = af;
    s->conn_type = conn_type;
    if (cb) s->cb = *cb;
    if (setting) s->setting = *setting;
    s->user_data = user_data;
    if (s->setting.grp_lock) {
        s->grp_lock = s->setting.grp_lock;
        pj_grp_lock_add_ref(s->grp_lock);
    } else {
        pj_grp_lock_create(&s->grp_lock);
    }
    pj_timer_entry_init(&s->timer, 0, s, &onDestroyTimer);
    s->timer.grp_lock = s->grp_lock;
    if (host_name) s->host_name = std::string(pj_strview(*host_name));

    pj_turn_session_cb scb;
    // The session callbacks hold a bare s. The socket outlives its session, because
    // scheduleDestroy() is called only once sess is null.
    scb.on_send_pkt = [s](pj_turn_session &, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
        return onSendPkt(s, pkt, dst);
    };
    scb.on_rx_data = [s](pj_turn_session &, std::span<const std::uint8_t> data, const pj_sockaddr &peer) {
        // data points into a receive buffer, so the owner must copy what it wants to keep.
        if (s->cb.on_rx_data)
            s->cb.on_rx_data(s, const_cast<std::uint8_t *>(data.data()), static_cast<unsigned>(data.size()), &peer,
                             static_cast<unsigned>(pj_sockaddr_get_len(&peer)));
    };
    scb.on_state = [s](pj_turn_session &sess, pj_turn_state_t o, pj_turn_state_t n) { onState(s, sess, o, n); };
    pj_status_t st = pj_turn_session::create(env->stun_cfg, s->name, af, conn_type, s->grp_lock, std::move(scb), s,
                                             extra, &s->sess);
    if (st != PJ_SUCCESS) {
        // Neither a timer nor gLive knows the socket yet, so it is deleted directly.
        pj_grp_lock_t *lock = s->grp_lock;
        delete s;
        pj_grp_lock_dec_ref(lock);
        return st;
    }
    s->sess->set_via_proxy(0);
    if (!s->host_name.empty()) s->sess->set_host_name(s->host_name);
    noteAlive(s);
    *p_turn_sock = s;
    return PJ_SUCCESS;
}

// The proxy can be set after creation because it is first read when the transport opens, so this
// must be finished before pj_turn_sock_alloc(). A null or empty proxy means a direct connection.
pj_status_t turn_sock_create_with_proxy(const pj_turn_sock_env *env, int af, int conn_type, const pj_turn_sock_cb *cb,
                                        const pj_turn_sock_cfg *setting, void *user_data, pj_turn_sock **p_turn_sock,
                                        const pj_str_t *host_name, void *extra, const pj_str_t *proxy,
                                        const pj_str_t *proxy_cred) {
    pj_status_t st =
        turn_sock_create_transport(env, af, conn_type, cb, setting, user_data, p_turn_sock, host_name, extra);
    if (st != PJ_SUCCESS || !proxy || pj_strview(*proxy).empty()) return st;
    pj_turn_sock *s = *p_turn_sock;
    s->proxy_addr = std::string(pj_strview(*proxy));
    if (proxy_cred) s->proxy_cred = std::string(pj_strview(*proxy_cred));
    s->sess->set_via_proxy(1);
    return st;
}

pj_status_t pj_turn_sock_create(const pj_turn_sock_env *env, int af, int conn_type, const pj_turn_sock_cb *cb,
                                const pj_turn_sock_cfg *setting, void *user_data, pj_turn_sock **p_turn_sock) {
    return turn_sock_create_transport(env, af, conn_type, cb, setting, user_data, p_turn_sock, nullptr, nullptr);
}

// Does not wait for the end: s stays valid until its timer runs. A READY allocation is first
// released at the relay through shutdown(), and a second request does nothing.
void pj_turn_sock_destroy(pj_turn_sock *s) {
    if (!s) return;
    pj::GrpLockGuard guard(s->grp_lock);
    PJ_LOG(4, (s->name.c_str(), "TURN socket destroy request, ref_cnt=%d", pj_grp_lock_get_ref(s->grp_lock)));
    if (s->destroying) return;
    // Set before shutdown(), whose state callbacks may lead back here.
    s->destroying = true;
    if (s->sess) s->sess->shutdown();
    else scheduleDestroy(s);
}

// Counts the sockets that still need this heap, so its owner can wait for 0 before freeing it.
unsigned pj_turn_sock_count(const pj_timer_heap_t *heap) {
    std::lock_guard g(gLiveLock);
    unsigned n = 0;
    for (const pj_turn_sock *s : gLive)
        if (s->env.stun_cfg.timer_heap == heap) ++n;
    return n;
}

// Ends the sockets of one heap without a release at the relay. They are only scheduled for
// deletion, first the session and then the socket, so the heap must go on running until
// pj_turn_sock_count() gives 0.
void pj_turn_sock_end_all(pj_timer_heap_t *heap) {
    std::vector<pj_turn_sock *> socks;
    std::vector<pj_grp_lock_t *> locks;
    {
        std::lock_guard g(gLiveLock);
        for (pj_turn_sock *s : gLive)
            if (s->env.stun_cfg.timer_heap == heap && pj_grp_lock_add_ref(s->grp_lock) == PJ_SUCCESS) {
                // The lock reference was taken while gLive still vouched for the socket; once
                // gLiveLock is let go, the pointer in socks may dangle but the lock may not.
                socks.push_back(s);
                locks.push_back(s->grp_lock);
            }
    }
    // The group locks are taken only after gLiveLock was released, which keeps the order of group
    // lock first.
    for (std::size_t i = 0; i < socks.size(); ++i) {
        {
            pj::GrpLockGuard guard(locks[i]);
            pj_turn_sock *s = socks[i];
            // The socket may have ended meanwhile, so s is not dereferenced before isAlive(). A
            // new socket may have got the same address, which is why the lock is compared too.
            if (isAlive(s) && s->grp_lock == locks[i]) {
                PJ_LOG(4, (s->name.c_str(), "TURN socket ended without waiting for the relay"));
                s->destroying = true;
                if (s->sess) s->sess->destroy(PJ_ECANCELLED);
                else scheduleDestroy(s);
            }
        }
        pj_grp_lock_dec_ref(locks[i]);
    }
}

// Starts resolving and connecting; the allocation's result comes through on_state. It works once
// per socket: set_server() refuses a second call, and that refusal ends the session.
pj_status_t pj_turn_sock_alloc(pj_turn_sock *s, const pj_str_t *domain, int default_port, pj_resolver_cache *resolver,
                               const pj_stun_auth_cred *cred, const pj_turn_alloc_param *param) {
    if (!s || !domain || pj_strview(*domain).empty() || default_port <= 0 || default_port > 65535) return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    if (!s->sess || s->destroying) return PJ_EINVALIDOP;
    // Parameters and credential must be in place before set_server(), which may connect and send
    // the ALLOCATE before it returns.
    s->alloc_param = param ? *param : pj_turn_alloc_param{};
    if (cred) {
        pj_status_t st = s->sess->set_credential(*cred);
        if (st != PJ_SUCCESS) {
            failSession(s, "Error setting credential", st);
            return st;
        }
    }
    // IPv6 relays are addressed by their host name.
    std::string server(pj_strview(*domain));
    if (s->af == pj_AF_INET6() && !s->host_name.empty()) server = s->host_name;
    pj_status_t st = s->sess->set_server(server, static_cast<unsigned>(default_port), resolver);
    // If set_server() has already failed the session, this adds a log line but does not schedule
    // the deletion twice.
    if (st != PJ_SUCCESS) failSession(s, "Error setting TURN server", st);
    return st;
}

pj_status_t pj_turn_sock_sendto(pj_turn_sock *s, const pj_uint8_t *pkt, unsigned pkt_len, const pj_sockaddr *peer,
                                unsigned addr_len) {
    // An empty payload may come with a null pkt. addr_len may be larger than the address needs,
    // but not smaller.
    if (!s || (!pkt && pkt_len) || !peer || addr_len < unsigned(pj_sockaddr_get_len(peer)) || addr_len == 0)
        return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    if (!s->sess) return PJ_EINVALIDOP;
    return s->sess->sendto({pkt, pkt_len}, *peer);
}

// Passes all peers on in one call, so one of the wrong family rejects them all. The unnamed last
// argument is ignored.
pj_status_t pj_turn_sock_set_perm(pj_turn_sock *s, unsigned addr_cnt, const pj_sockaddr addr[], unsigned) {
    if (!s || !addr_cnt || !addr) return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    if (!s->sess) return PJ_EINVALIDOP;
    return s->sess->set_perm({addr, addr_cnt});
}

// PJ_SUCCESS means that the request was sent or is under way, not that the channel is bound; until
// then pj_turn_sock_sendto() uses indications.
pj_status_t pj_turn_sock_bind_channel(pj_turn_sock *s, const pj_sockaddr *peer, unsigned addr_len) {
    if (!s || !peer || addr_len == 0 || addr_len < unsigned(pj_sockaddr_get_len(peer))) return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    if (!s->sess) return PJ_EINVALIDOP;
    return s->sess->bind_channel(*peer);
}

pj_status_t pj_turn_sock_get_info(pj_turn_sock *s, pj_turn_session_info *info) {
    if (!s || !info) return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    // Without a session the answer is blank and reads NULL, also after a failure, so last_status
    // must be fetched from within on_state.
    if (s->sess) *info = s->sess->info();
    else {
        *info = pj_turn_session_info{};
        info->state = PJ_TURN_STATE_NULL;
    }
    return PJ_SUCCESS;
}

// Lets the owner hold the lock over several calls, each of which takes it again on its own.
pj_status_t pj_turn_sock_lock(pj_turn_sock *s) { return s ? pj_grp_lock_acquire(s->grp_lock) : PJ_EINVAL; }
pj_status_t pj_turn_sock_unlock(pj_turn_sock *s) { return s ? pj_grp_lock_release(s->grp_lock) : PJ_EINVAL; }

pj_status_t pj_turn_sock_set_user_data(pj_turn_sock *s, void *user_data) {
    if (!s) return PJ_EINVAL;
    // Kept for the owner only; the socket code does not act on it.
    s->user_data = user_data;
    return PJ_SUCCESS;
}

void *pj_turn_sock_get_user_data(pj_turn_sock *s) { return s ? s->user_data : nullptr; }
// No reference is added: a caller that keeps the lock beyond the socket's life must add its own.
pj_grp_lock_t *pj_turn_sock_get_grp_lock(pj_turn_sock *s) { return s ? s->grp_lock : nullptr; }
