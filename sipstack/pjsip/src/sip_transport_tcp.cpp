#include "stream_transport.h"

#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_transport_tcp.h>

#include <pj/log.h>

#include <pj/ssl_sock.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

using pjsip_impl::StreamTransport;

namespace {

// Socket buffers of every TLS connection, receive then send.
constexpr int kTlsSockBufSize = 131072;

void setTlsBuffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kTlsSockBufSize, sizeof(kTlsSockBufSize));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTlsSockBufSize, sizeof(kTlsSockBufSize));
}

int openSocket(int af, bool tls) {
    int fd = ::socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (tls) setTlsBuffers(fd);
    }
    return fd;
}

// A listener: accepts connections and makes outgoing ones of its type.
class StreamListener final : public pjsip_tpfactory {
public:
    StreamListener(pjsip_endpoint *endpt, int type, SSL_CTX *serverCtx, SSL_CTX *clientCtx, int keepAlive,
                   bool verifyServer, bool verifyClient, int handshakeTimeoutMs, std::string devCertSubject)
        : endpt_(endpt), serverCtx_(serverCtx), clientCtx_(clientCtx), keepAlive_(keepAlive),
          verifyServer_(verifyServer), verifyClient_(verifyClient), handshakeTimeoutMs_(handshakeTimeoutMs),
          devCertSubject_(std::move(devCertSubject)) {
        this->type = type;
        type_name = pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(type));
        flag = pjsip_transport_get_flag_from_type(static_cast<pjsip_transport_type_e>(type));
    }

    ~StreamListener() override {
        if (fd_ >= 0) {
            pjsip_endpt_get_loop(endpt_).removeSocket(fd_);
            ::close(fd_);
        }
        if (serverCtx_) SSL_CTX_free(serverCtx_);
        if (clientCtx_) SSL_CTX_free(clientCtx_);
    }

    pj_status_t listen(const pj_sockaddr &bind, const pjsip_host_port &published) {
        fd_ = openSocket(bind.addr.sa_family, tls());
        if (fd_ < 0) return pj_get_netos_error();
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (::bind(fd_, &bind.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&bind))) != 0) return pj_get_netos_error();
        if (::listen(fd_, 64) != 0) return pj_get_netos_error();
        sockaddr_storage bound{};
        socklen_t len = sizeof(bound);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &len);
        std::memcpy(&local_addr, &bound, std::min<std::size_t>(len, sizeof(local_addr)));
        addr_name = published;
        if (addr_name.host.empty()) addr_name.host = pj_sockaddr_print(&local_addr, 2);
        if (addr_name.port == 0) addr_name.port = static_cast<int>(pj_sockaddr_get_port(&local_addr));
        std::string base = type == PJSIP_TRANSPORT_TLSVIA ? "tlsvialis" : tls() ? "tlslis" : "tcplis";
        if (bind.addr.sa_family == AF_INET6) base += "6";
        obj_name = base + ":" + std::to_string(addr_name.port);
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
        if (!((af == AF_INET && addr_len == 16) || (af == AF_INET6 && addr_len == 28))) return PJ_EINVAL;
        StreamTransport::Options options;
        options.outgoing = true;
        options.tls = clientCtx_;
        options.verify_peer = verifyServer_;
        options.keep_alive_interval = keepAlive_;
        options.handshake_timeout_ms = handshakeTimeoutMs_;
        options.dev_cert_subject = devCertSubject_;
        // The certificate must match the name the request was addressed to.
        options.verify_name = tdata && !tdata->dest_info.name.host.empty() ? tdata->dest_info.name.host
                                                                            : pj_sockaddr_print(rem_addr);
        int fd = -1;
        if (type == PJSIP_TRANSPORT_TLSVIA) {
            // Through the HTTP proxy to port 443 of the request's host, whatever the address says.
            pj_str_t cred{endpt->proxy_cred.data(), static_cast<pj_ssize_t>(endpt->proxy_cred.size())};
            pj_str_t host{options.verify_name.data(), static_cast<pj_ssize_t>(options.verify_name.size())};
            if (endpt->proxy_addr.empty() || connect_via_proxy(endpt->proxy_addr.c_str(), cred, host, &fd) != PJ_SUCCESS)
                return PJ_EUNKNOWN;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            setTlsBuffers(fd);
            options.handshake_timeout_ms = 0;  // tunnelled handshakes run without a timer
        } else {
            fd = openSocket(af, tls());
            if (fd < 0) return pj_get_netos_error();
            if (::connect(fd, &rem_addr->addr, static_cast<socklen_t>(addr_len)) != 0 && errno != EINPROGRESS) {
                pj_status_t status = pj_get_netos_error();
                ::close(fd);
                return status;
            }
        }
        auto *tp = new StreamTransport(endpt, this, fd, *rem_addr, options);
        tp->remote_name.host = options.verify_name;
        pjsip_transport_register(mgr, tp);
        pj_status_t status = tp->start();
        if (status != PJ_SUCCESS) {
            pjsip_transport_destroy(tp);
            return status;
        }
        if (tls())
            PJ_LOG(4, (tp->obj_name.c_str(), "TLS%s transport %s is connecting to %s...",
                       type == PJSIP_TRANSPORT_TLSVIA ? "VIA" : "", pj_sockaddr_print(&tp->local_addr, 3).c_str(),
                       pj_sockaddr_print(rem_addr, 3).c_str()));
        *transport = tp;
        return PJ_SUCCESS;
    }

    pj_status_t destroy() override {
        pjsip_tpmgr_unregister_tpfactory(pjsip_endpt_get_tpmgr(endpt_), this);
        delete this;
        return PJ_SUCCESS;
    }

private:
    void acceptAll() {
        while (true) {
            sockaddr_storage peer{};
            socklen_t len = sizeof(peer);
            int fd = ::accept4(fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            if (tls()) setTlsBuffers(fd);
            pj_sockaddr remote{};
            std::memcpy(&remote, &peer, std::min<std::size_t>(len, sizeof(remote)));
            if (clientCtx_ && !serverCtx_) {
                // A TLS listener without a certificate of its own cannot serve.
                PJ_LOG(3, (obj_name.c_str(), "Connection from %s refused: no certificate to accept TLS",
                           pj_sockaddr_print(&remote, 3).c_str()));
                ::close(fd);
                continue;
            }
            StreamTransport::Options options;
            options.tls = serverCtx_;
            options.verify_peer = verifyClient_;
            options.keep_alive_interval = keepAlive_;
            options.handshake_timeout_ms = handshakeTimeoutMs_;
            auto *tp = new StreamTransport(endpt_, this, fd, remote, options);
            PJ_LOG(4, (obj_name.c_str(), "Incoming connection from %s", pj_sockaddr_print(&remote, 3).c_str()));
            pjsip_transport_register(pjsip_endpt_get_tpmgr(endpt_), tp);
            if (tp->start() != PJ_SUCCESS) pjsip_transport_destroy(tp);
        }
    }

    bool tls() const { return serverCtx_ || clientCtx_; }

    pjsip_endpoint *endpt_;
    int fd_ = -1;
    SSL_CTX *serverCtx_;
    SSL_CTX *clientCtx_;
    int keepAlive_;
    bool verifyServer_;
    bool verifyClient_;
    int handshakeTimeoutMs_;
    std::string devCertSubject_;
};

pj_status_t startListener(pjsip_endpoint *endpt, int type, const pj_sockaddr &bind, const pjsip_host_port &published,
                          SSL_CTX *serverCtx, SSL_CTX *clientCtx, int keepAlive, bool verifyServer, bool verifyClient,
                          int handshakeTimeoutMs, pjsip_tpfactory **factory, const std::string &devCertSubject = {}) {
    auto *listener = new StreamListener(endpt, type, serverCtx, clientCtx, keepAlive, verifyServer, verifyClient,
                                        handshakeTimeoutMs, devCertSubject);
    pj_status_t status = listener->listen(bind, published);
    if (status == PJ_SUCCESS) status = pjsip_tpmgr_register_tpfactory(pjsip_endpt_get_tpmgr(endpt), listener);
    if (status != PJ_SUCCESS) {
        delete listener;
        return status;
    }
    if (factory) *factory = listener;
    return PJ_SUCCESS;
}

// The listener's context: trust and keys through the certificate record (when the settings
// name any), then protocols, ciphers and when a peer certificate is asked for.
pj_status_t makeTlsContext(const pjsip_tls_setting &s, bool server, SSL_CTX **out) {
    std::unique_ptr<pj_ssl_cert_t> cert;
    if (!s.cert_file.empty() || !s.ca_list_file.empty() || !s.ca_list_pem.empty()) {
        auto text = [](const std::string &v) { return pj_str_t{const_cast<char *>(v.data()), static_cast<pj_ssize_t>(v.size())}; };
        // A key kept in the certificate's file serves when no key file is named.
        const std::string &keyFile = s.privkey_file.empty() ? s.cert_file : s.privkey_file;
        pj_str_t caFile = text(s.ca_list_file), pem = text(s.ca_list_pem), certFile = text(s.cert_file),
                 key = text(keyFile), pass = text(s.password);
        pj_status_t status = pj_ssl_cert_load_from_files(&caFile, s.ca_list_pem.empty() ? nullptr : &pem, &certFile,
                                                         &key, &pass, &cert);
        if (status != PJ_SUCCESS) return status;
    }
    SSL_CTX *ctx = nullptr;
    pj_status_t status = pj_ssl_make_context(cert.get(), server, &ctx);
    if (status != PJ_SUCCESS) return status;
    // Without a trusted-certificate text the system's store is the trust.
    if (s.ca_list_pem.empty()) SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Verification runs on every handshake; the transport decides what a failure means.
    SSL_CTX_set_verify(ctx, server && s.require_client_cert ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                             : server && s.verify_client ? SSL_VERIFY_PEER
                                                         : SSL_VERIFY_NONE,
                       nullptr);
    if (!s.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, s.ciphers.c_str()) != 1) {
        status = get_ssl_status();
        SSL_CTX_free(ctx);
        return status;
    }
    *out = ctx;
    return PJ_SUCCESS;
}

}  // namespace

void pjsip_tcp_transport_cfg_default(pjsip_tcp_transport_cfg *cfg, int af) {
    *cfg = pjsip_tcp_transport_cfg{};
    cfg->af = af;
    pj_sockaddr_init(af, &cfg->bind_addr, "", 0);
}

pj_status_t pjsip_tcp_transport_start3(pjsip_endpoint *endpt, const pjsip_tcp_transport_cfg *cfg,
                                       pjsip_tpfactory **factory) {
    if (!endpt || !cfg) return PJ_EINVAL;
    int af = cfg->bind_addr.addr.sa_family ? cfg->bind_addr.addr.sa_family : cfg->af;
    pj_sockaddr bind = cfg->bind_addr;
    if (!bind.addr.sa_family) pj_sockaddr_init(af, &bind, "", 0);
    int type = af == AF_INET6 ? PJSIP_TRANSPORT_TCP6 : PJSIP_TRANSPORT_TCP;
    return startListener(endpt, type, bind, cfg->addr_name, nullptr, nullptr, cfg->keep_alive_interval, false, false, 0,
                         factory);
}

void pjsip_tls_setting_default(pjsip_tls_setting *setting) { *setting = pjsip_tls_setting{}; }

namespace {

pj_status_t startTls(pjsip_endpoint *endpt, const pjsip_tls_setting *setting, const pj_sockaddr *local,
                     const pjsip_host_port *a_name, unsigned async_cnt, pjsip_tpfactory **factory, bool proxied) {
    (void)async_cnt;
    if (!endpt) return PJ_EINVAL;
    pjsip_tls_setting defaults;
    const pjsip_tls_setting &s = setting ? *setting : defaults;
    pj_sockaddr bind{};
    if (local) bind = *local;
    else pj_sockaddr_init(AF_INET, &bind, "", 5061);
    SSL_CTX *client = nullptr;
    SSL_CTX *server = nullptr;
    pj_status_t status = makeTlsContext(s, false, &client);
    if (status != PJ_SUCCESS) return status;
    if (!s.cert_file.empty()) {
        status = makeTlsContext(s, true, &server);
        if (status != PJ_SUCCESS) {
            SSL_CTX_free(client);
            return status;
        }
    }
    int type = bind.addr.sa_family == AF_INET6 ? PJSIP_TRANSPORT_TLS6 : proxied ? PJSIP_TRANSPORT_TLSVIA : PJSIP_TRANSPORT_TLS;
    int timeoutMs = static_cast<int>(PJ_TIME_VAL_MSEC(s.timeout));
    return startListener(endpt, type, bind, a_name ? *a_name : pjsip_host_port{}, server, client,
                         s.keep_alive_interval, s.verify_server, s.verify_client, timeoutMs, factory,
                         s.dev_cert_subject);
}

}  // namespace

pj_status_t pjsip_tls_transport_start2(pjsip_endpoint *endpt, const pjsip_tls_setting *setting, const pj_sockaddr *local,
                                       const pjsip_host_port *a_name, unsigned async_cnt, pjsip_tpfactory **factory) {
    return startTls(endpt, setting, local, a_name, async_cnt, factory, false);
}

pj_status_t pjsip_tls_via_transport_start2(pjsip_endpoint *endpt, const pjsip_tls_setting *setting,
                                           const pj_sockaddr *local, const pjsip_host_port *a_name, unsigned async_cnt,
                                           pjsip_tpfactory **factory) {
    return startTls(endpt, setting, local, a_name, async_cnt, factory, true);
}
