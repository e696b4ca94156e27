/*
 * Starts listeners for SIP over plain TCP, TLS and TLS through a proxy, and makes the connections
 * that belong to them. The public start functions settle address, type and TLS settings and meet
 * in startListener, which binds the socket, hooks it into the endpoint's loop and registers the
 * listener with the transport manager. One listener class serves all three kinds: tls_ decides
 * whether connections use TLS, and its proxied flag whether outgoing ones go through the proxy.
 * Accepted and outgoing connections alike become StreamTransport objects, registered first and
 * started afterwards.
 */
#include "stream_transport.h"

#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_transport_tcp.h>

#include <pj/addr_resolv.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

using pjsip_impl::StreamTransport;

namespace {

int openSocket(int af) {
    // Non-blocking mode is what lets connect return at once and the accept loop stop on an empty
    // queue instead of stalling the event loop.
    int fd = ::socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1;
        // Without this the kernel may hold back a short message while earlier data is still
        // unacknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// What a TLS listener's connections share: the client side always, the server side when
// the settings name a certificate of its own.
struct TlsSides {
    StreamTransport::TlsConfig client;
    // Empty when the settings name no certificate file: acceptAll then closes incoming
    // connections, while outgoing ones still work.
    std::optional<StreamTransport::TlsConfig> server;
    bool verifyServer = false;
    bool verifyClient = false;
    bool proxied = false;
};

// A listener: accepts connections and makes outgoing ones of its type.
class StreamListener final : public pjsip_tpfactory {
public:
    StreamListener(pjsip_endpoint *endpt, int type, int keepAlive, std::optional<TlsSides> tls)
        : endpt_(endpt), keepAlive_(keepAlive), tls_(std::move(tls)) {
        this->type = type;
        type_name = pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(type));
        flag = pjsip_transport_get_flag_from_type(static_cast<pjsip_transport_type_e>(type));
    }

    ~StreamListener() override {
        if (fd_ >= 0) {
            // The loop's callback holds a pointer to this listener, and a closed descriptor number
            // can be given out again, so the socket leaves the loop before it is closed.
            pjsip_endpt_get_loop(endpt_).removeSocket(fd_);
            ::close(fd_);
        }
    }

    // A failure returns with fd_ still open; startListener then deletes the listener, and the
    // destructor closes the socket.
    pj_status_t listen(const pj_sockaddr &bind, const pjsip_host_port &published) {
        fd_ = openSocket(bind.addr.sa_family);
        if (fd_ < 0) return pj_get_netos_error();
        int one = 1;
        // Lets a restarted listener bind its port while old connections on it are still in
        // TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd_, &bind.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&bind))) != 0) return pj_get_netos_error();
        if (::listen(fd_, 64) != 0) return pj_get_netos_error();
        sockaddr_storage bound{};
        socklen_t len = sizeof(bound);
        // The address is read back because a bind to port 0 leaves the choice to the kernel. If it
        // picks 40123 and no port is published, a plain IPv4 listener ends up as tcplis:40123.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &len);
        std::memcpy(&local_addr, &bound, std::min<std::size_t>(len, sizeof(local_addr)));
        addr_name = published;
        // Not the host's default address for an any-address bind, and connections keep this
        // name: the far end answers over the connection and takes the source from the packet.
        if (addr_name.host.empty()) addr_name.host = pj_sockaddr_print(&local_addr, 2);
        if (addr_name.port == 0) addr_name.port = static_cast<int>(pj_sockaddr_get_port(&local_addr));
        std::string base = !tls_ ? "tcplis" : tls_->proxied ? "tlsvialis" : "tlslis";
        if (bind.addr.sa_family == AF_INET6) base += "6";
        obj_name = base + ":" + std::to_string(addr_name.port);
        // Hooked up last, once the socket listens and the names that acceptAll logs are set.
        pj_status_t status = pjsip_endpt_get_loop(endpt_).addSocket(fd_, pj::kIoRead, [this](std::uint32_t) { acceptAll(); });
        if (status != PJ_SUCCESS) return status;
        PJ_LOG(4, (obj_name.c_str(), "SIP %s listener is ready for incoming connections at %s:%d", base.c_str(),
                   addr_name.host.c_str(), addr_name.port));
        return PJ_SUCCESS;
    }

    pj_status_t create_transport(pjsip_tpmgr *mgr, pjsip_endpoint *endpt, const pj_sockaddr *rem_addr, int addr_len,
                                 pjsip_tx_data *tdata, pjsip_transport **transport) override {
        if (!mgr || !endpt || !rem_addr || !transport) return PJ_EINVAL;
        int af = rem_addr->addr.sa_family;
        // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6; connect is later given this
        // length unchanged.
        if (!((af == AF_INET && addr_len == 16) || (af == AF_INET6 && addr_len == 28))) return PJ_EINVAL;
        StreamTransport::Options options;
        options.outgoing = true;
        options.keep_alive_interval = keepAlive_;
        // The certificate must match the name the request was addressed to.
        options.remote_name = tdata && !tdata->dest_info.name.host.empty() ? tdata->dest_info.name.host
                                                                            : pj_sockaddr_print(rem_addr);
        int fd = -1;
        // With TLS, fd stays -1 and options.tls points into this listener's own tls_, not at a
        // copy.
        if (tls_) {
            // The TLS socket makes the connection, directly or through the proxy.
            options.tls = &tls_->client;
            options.verify_peer = tls_->verifyServer;
            options.via_proxy = tls_->proxied;
        } else {
            fd = openSocket(af);
            if (fd < 0) return pj_get_netos_error();
            // On a non-blocking socket EINPROGRESS is the normal answer: the connection completes
            // later, so success here does not mean that the peer was reached.
            if (::connect(fd, &rem_addr->addr, static_cast<socklen_t>(addr_len)) != 0 && errno != EINPROGRESS) {
                // Taken before close, which may overwrite errno.
                pj_status_t status = pj_get_netos_error();
                ::close(fd);
                return status;
            }
        }
        // From here on the descriptor is left to the transport, and the error path below does not
        // close it.
        auto *tp = new StreamTransport(endpt, this, fd, *rem_addr, options);
        pjsip_transport_register(mgr, tp);
        // The transport is already registered, so a failed start is undone through
        // pjsip_transport_destroy and not with a plain delete. The caller's pointer is written on
        // success alone.
        pj_status_t status = tp->start();
        if (status != PJ_SUCCESS) {
            pjsip_transport_destroy(tp);
            return status;
        }
        if (tls_)
            PJ_LOG(4, (tp->obj_name.c_str(), "TLS%s transport %s is connecting to %s...",
                       tls_->proxied ? "VIA" : "", pj_sockaddr_print(&tp->local_addr, 3).c_str(),
                       pj_sockaddr_print(rem_addr, 3).c_str()));
        *transport = tp;
        return PJ_SUCCESS;
    }

    pj_status_t destroy() override {
        // The manager has to forget the factory before the memory goes. The destructor then takes
        // the socket out of the loop and closes it.
        pjsip_tpmgr_unregister_tpfactory(pjsip_endpt_get_tpmgr(endpt_), this);
        delete this;
        return PJ_SUCCESS;
    }

private:
    void acceptAll() {
        // One readiness event can stand for several waiting connections, so the queue is drained
        // until accept4 fails, normally with EAGAIN when it is empty. Other errors end the round
        // too.
        while (true) {
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so
            // the flags are asked for again.
            int fd = ::accept4(fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            pj_sockaddr remote{};
            std::memcpy(&remote, &peer, std::min<std::size_t>(len, sizeof(remote)));
            if (tls_ && !tls_->server) {
                // A TLS listener without a certificate of its own cannot serve.
                PJ_LOG(3, (obj_name.c_str(), "Connection from %s refused: no certificate to accept TLS",
                           pj_sockaddr_print(&remote, 3).c_str()));
                ::close(fd);
                // Just this connection is dropped; the others in the queue are still taken and
                // turned away in the same round.
                continue;
            }
            StreamTransport::Options options;
            // A null config means plain TCP. Otherwise the pointer leads to the server side held
            // in tls_, which the test above has shown to exist.
            options.tls = tls_ ? &*tls_->server : nullptr;
            options.verify_peer = tls_ && tls_->verifyClient;
            options.keep_alive_interval = keepAlive_;
            if (tls_)
                PJ_LOG(4, (obj_name.c_str(), "TLS listener %s:%d: got incoming TLS connection from %s, sock=%d",
                           addr_name.host.c_str(), addr_name.port, pj_sockaddr_print(&remote, 3).c_str(), fd));
            else
                PJ_LOG(4, (obj_name.c_str(), "Incoming connection from %s", pj_sockaddr_print(&remote, 3).c_str()));
            auto *tp = new StreamTransport(endpt_, this, fd, remote, options);
            pjsip_transport_register(pjsip_endpt_get_tpmgr(endpt_), tp);
            // There is no caller to hand an error to, so a connection that cannot start is simply
            // destroyed.
            if (tp->start() != PJ_SUCCESS) pjsip_transport_destroy(tp);
        }
    }

    pjsip_endpoint *endpt_;
    int fd_ = -1;
    int keepAlive_;
    std::optional<TlsSides> tls_;
};

pj_status_t startListener(pjsip_endpoint *endpt, int type, const pj_sockaddr &bind, const pjsip_host_port &published,
                          int keepAlive, std::optional<TlsSides> tls, pjsip_tpfactory **factory) {
    auto *listener = new StreamListener(endpt, type, keepAlive, std::move(tls));
    pj_status_t status = listener->listen(bind, published);
    // Registration comes after a successful listen, so the manager does not get a listener without
    // a working socket. If it refuses, deleting the listener also closes the socket.
    if (status == PJ_SUCCESS) status = pjsip_tpmgr_register_tpfactory(pjsip_endpt_get_tpmgr(endpt), listener);
    if (status != PJ_SUCCESS) {
        delete listener;
        return status;
    }
    // The pointer is optional and does not pass ownership: the listener deletes itself in
    // destroy().
    if (factory) *factory = listener;
    return PJ_SUCCESS;
}

// The TLS sockets of one side of a listener: trust and keys through the certificate record
// (when the settings name any), TLS 1.2 or newer, the cipher text, 131072-byte socket buffers.
// The context is built once here, so that bad settings fail the listener and not its first
// connection, and connections do not reload the trust store each.
pj_status_t makeTlsConfig(pjsip_endpoint *endpt, const pjsip_tls_setting &s, bool server,
                          StreamTransport::TlsConfig *out) {
    std::unique_ptr<pj_ssl_cert_t> cert;
    // A key file or a password alone does not count. With neither a certificate nor a CA list,
    // cert stays null and the context is built without a record.
    if (!s.cert_file.empty() || !s.ca_list_file.empty() || !s.ca_list_pem.empty()) {
        // The pj_str_t values point into the strings of the settings without copying them, so they
        // hold just as long as those strings do.
        auto text = [](const std::string &v) { return pj_str_t{const_cast<char *>(v.data()), static_cast<pj_ssize_t>(v.size())}; };
        // A key kept in the certificate's file serves when no key file is named.
        const std::string &keyFile = s.privkey_file.empty() ? s.cert_file : s.privkey_file;
        pj_str_t caFile = text(s.ca_list_file), pem = text(s.ca_list_pem), certFile = text(s.cert_file),
                 key = text(keyFile), pass = text(s.password);
        pj_status_t status = pj_ssl_cert_load_from_files(&caFile, s.ca_list_pem.empty() ? nullptr : &pem, &certFile,
                                                         &key, &pass, &cert);
        if (status != PJ_SUCCESS) return status;
    }
    pj_ssl_sock_param &p = out->param;
    // The defaults go in first, since setting them later would undo the values below.
    pj_ssl_sock_param_default(&p);
    p.loop = &pjsip_endpt_get_loop(endpt);
    p.timeout = s.timeout;
    p.cipher_list = s.ciphers;
    p.dev_cert_subject = s.dev_cert_subject;
    // A client always finishes the handshake and the transport judges the certificate after
    // it; a server asks for the client's when it is to verify it.
    p.verify_peer = server && s.verify_client;
    p.require_client_cert = server && s.require_client_cert;
    p.send_buffer_size = 20000;
    p.read_buffer_size = 20000;
    constexpr int kSockBufSize = 131072;
    p.sockopt_params = {{IPPROTO_TCP, TCP_NODELAY, 1}, {SOL_SOCKET, SO_RCVBUF, kSockBufSize}, {SOL_SOCKET, SO_SNDBUF, kSockBufSize}};
    SSL_CTX *ctx = nullptr;
    pj_status_t status = pj_ssl_sock_make_context(&p, cert.get(), server, &ctx);
    if (status != PJ_SUCCESS) return status;
    // out->ctx owns the context and p.ctx is a bare copy of the same pointer. Moving the whole
    // config keeps both valid, but param must not be used after ctx has released the context.
    out->ctx.reset(ctx, &SSL_CTX_free);
    p.ctx = ctx;
    return PJ_SUCCESS;
}

}  // namespace

void pjsip_tcp_transport_cfg_default(pjsip_tcp_transport_cfg *cfg, int af) {
    *cfg = pjsip_tcp_transport_cfg{};
    cfg->af = af;
    // Port 0 leaves the choice to the kernel; listen() reads back the port that was given.
    pj_sockaddr_init(af, &cfg->bind_addr, "", 0);
}

pj_status_t pjsip_tcp_transport_start3(pjsip_endpoint *endpt, const pjsip_tcp_transport_cfg *cfg,
                                       pjsip_tpfactory **factory) {
    if (!endpt || !cfg) return PJ_EINVAL;
    // An address that is already filled in decides the family, and cfg->af counts just when
    // bind_addr has none. A family other than AF_INET6 is given the plain TCP type.
    int af = cfg->bind_addr.addr.sa_family ? cfg->bind_addr.addr.sa_family : cfg->af;
    pj_sockaddr bind = cfg->bind_addr;
    if (!bind.addr.sa_family) pj_sockaddr_init(af, &bind, "", 0);
    int type = af == AF_INET6 ? PJSIP_TRANSPORT_TCP6 : PJSIP_TRANSPORT_TCP;
    // The missing TLS sides are what make this a plain TCP listener.
    return startListener(endpt, type, bind, cfg->addr_name, cfg->keep_alive_interval, std::nullopt, factory);
}

void pjsip_tls_setting_default(pjsip_tls_setting *setting) { *setting = pjsip_tls_setting{}; }

namespace {

pj_status_t startTls(pjsip_endpoint *endpt, const pjsip_tls_setting *setting, const pj_sockaddr *local,
                     const pjsip_host_port *a_name, unsigned async_cnt, pjsip_tpfactory **factory, bool proxied) {
    // async_cnt is checked against zero and otherwise has no effect here.
    if (!endpt || async_cnt == 0) return PJ_EINVAL;
    // Declared outside the choice below so that the reference s stays valid to the end of the
    // function.
    pjsip_tls_setting defaults;
    const pjsip_tls_setting &s = setting ? *setting : defaults;
    pj_sockaddr bind{};
    // A caller without a local address gets an IPv4 listener on port 5061, so an IPv6 one has to
    // be asked for through local.
    if (local) bind = *local;
    else pj_sockaddr_init(AF_INET, &bind, "", 5061);
    if (a_name && !a_name->host.empty()) {
        // Peers are told to come back to the published name: one without an address is refused.
        pj_str_t host{const_cast<char *>(a_name->host.data()), static_cast<pj_ssize_t>(a_name->host.size())};
        pj_addrinfo ai[1];
        unsigned count = 1;
        // The lookup serves as a test: its result is dropped, and the name is published as it was
        // given. It uses the family of the bind address, so a name with no address of that family
        // is refused.
        if (pj_getaddrinfo(bind.addr.sa_family, &host, &count, ai) != PJ_SUCCESS || count == 0) return PJ_EINVAL;
    }
    TlsSides sides;
    pj_status_t status = makeTlsConfig(endpt, s, false, &sides.client);
    if (status != PJ_SUCCESS) return status;
    // The client side is built in any case, as outgoing connections need it; the server side takes
    // a certificate to present. The two have separate contexts because their verification rules
    // differ.
    if (!s.cert_file.empty()) {
        status = makeTlsConfig(endpt, s, true, &sides.server.emplace());
        if (status != PJ_SUCCESS) return status;
    }
    sides.verifyServer = s.verify_server;
    sides.verifyClient = s.verify_client;
    sides.proxied = proxied;
    // The IPv6 test comes first, so an IPv6 address gives the TLS6 type whatever proxied says; the
    // TLSVIA type is given to IPv4 listeners.
    int type = bind.addr.sa_family == AF_INET6 ? PJSIP_TRANSPORT_TLS6 : proxied ? PJSIP_TRANSPORT_TLSVIA : PJSIP_TRANSPORT_TLS;
    // Without a_name the published name is empty, and listen() fills in host and port from the
    // bound address.
    return startListener(endpt, type, bind, a_name ? *a_name : pjsip_host_port{}, s.keep_alive_interval, std::move(sides),
                         factory);
}

}  // namespace

pj_status_t pjsip_tls_transport_start2(pjsip_endpoint *endpt, const pjsip_tls_setting *setting, const pj_sockaddr *local,
                                       const pjsip_host_port *a_name, unsigned async_cnt, pjsip_tpfactory **factory) {
    return startTls(endpt, setting, local, a_name, async_cnt, factory, false);
}

pj_status_t pjsip_tls_via_transport_start2(pjsip_endpoint *endpt, const pjsip_tls_setting *setting,
                                           const pj_sockaddr *local, const pjsip_host_port *a_name, unsigned async_cnt,
                                           pjsip_tpfactory **factory) {
    // The flag is the one difference from the direct start: it selects the TLSVIA type for IPv4
    // and sets via_proxy on outgoing connections.
    return startTls(endpt, setting, local, a_name, async_cnt, factory, true);
}
