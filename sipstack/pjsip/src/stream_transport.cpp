#include "stream_transport.h"

#include <pjsip/sip_endpoint.h>

#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pjsip_impl {

namespace {

std::string sslErrorText() {
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, buf, sizeof(buf));
    ERR_clear_error();
    return buf;
}
}  // namespace

StreamTransport::StreamTransport(pjsip_endpoint *endpoint, pjsip_tpfactory *owner, int fd, const pj_sockaddr &remote,
                                 Options options)
    : fd_(fd), options_(std::move(options)), phase_(options_.outgoing ? Phase::Connecting : Phase::Handshaking) {
    endpt = endpoint;
    factory = owner;
    is_outgoing = options_.outgoing;
    key.type = owner->type;
    key.rem_addr = remote;
    addr_len = pj_sockaddr_get_len(&remote);
    type_name = pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(owner->type));
    flag = pjsip_transport_get_flag_from_type(static_cast<pjsip_transport_type_e>(owner->type));
    // TLS connections of the proxied kind, and every accepted one, carry its names.
    const bool via = options_.tls && (owner->type == PJSIP_TRANSPORT_TLSVIA || !is_outgoing);
    char name[48];
    std::snprintf(name, sizeof(name), "%s%s%c%p", options_.tls ? "tls" : "tcp", via ? "via" : "", is_outgoing ? 'c' : 's',
                  static_cast<void *>(this));
    obj_name = name;
    if (options_.tls)
        PJ_LOG(4, (obj_name.c_str(), "TLS%s %s transport created", via ? "VIA" : "", is_outgoing ? "client" : "server"));
    info = type_name + " to " + pj_sockaddr_print(&remote, 3);
    local_name = owner->addr_name;
    remote_name.host = pj_sockaddr_print(&remote);
    remote_name.port = static_cast<int>(pj_sockaddr_get_port(&remote));
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len) == 0)
        std::memcpy(&local_addr, &local, std::min<std::size_t>(len, sizeof(local_addr)));
    state = is_outgoing ? PJSIP_TP_STATE_CREATED : PJSIP_TP_STATE_CONNECTED;
    pj_timer_entry_init(&keepAliveTimer_, 0, this, &StreamTransport::keepAliveFired);
    pj_timer_entry_init(&handshakeTimer_, 0, this, &StreamTransport::handshakeTimeoutFired);
    if (!options_.tls && !is_outgoing) phase_ = Phase::Ready;
}

StreamTransport::~StreamTransport() {
    close(PJSIP_ESHUTDOWN);
}

pj_status_t StreamTransport::start() {
    pj_status_t status = pjsip_endpt_get_loop(endpt).addSocket(fd_, pj::kIoRead | pj::kIoWrite,
                                                               [this](std::uint32_t ev) { onIo(ev); });
    if (status != PJ_SUCCESS) return status;
    watching_ = true;
    if (options_.tls) {
        ssl_ = SSL_new(options_.tls);
        if (!ssl_) return PJ_ENOMEM;
        BIO *bio = pj_ssl_socket_bio(fd_);
        if (!bio) return PJ_ENOMEM;
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (is_outgoing) {
            SSL_set_connect_state(ssl_);
            // The name is checked after the handshake (alternative names, common name, the
            // development certificate); IP literals are no SNI.
            const std::string &name = options_.verify_name;
            if (!name.empty() && !pj_is_ip_literal(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
        } else {
            SSL_set_accept_state(ssl_);
        }
        if (options_.handshake_timeout_ms > 0) {
            pj_time_val delay{options_.handshake_timeout_ms / 1000, options_.handshake_timeout_ms % 1000};
            pjsip_endpt_schedule_timer(endpt, &handshakeTimer_, &delay);
        }
    }
    if (phase_ == Phase::Ready) becomeReady();
    else if (phase_ == Phase::Handshaking) continueHandshake();
    updateInterest();
    return PJ_SUCCESS;
}

void StreamTransport::updateInterest() {
    if (!watching_) return;
    std::uint32_t mask = pj::kIoRead;
    if (phase_ == Phase::Connecting || sslWantsWrite_ || (phase_ == Phase::Ready && !queue_.empty())) mask |= pj::kIoWrite;
    pjsip_endpt_get_loop(endpt).modifySocket(fd_, mask);
}

void StreamTransport::onIo(std::uint32_t events) {
    // Keep this transport alive while its handlers run.
    pjsip_transport_add_ref(this);
    if (phase_ == Phase::Connecting && (events & (pj::kIoWrite | pj::kIoError))) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) close(PJ_STATUS_FROM_OS(err));
        else onConnected();
    }
    if (phase_ == Phase::Handshaking) continueHandshake();
    if (phase_ == Phase::Ready && (events & (pj::kIoRead | pj::kIoError))) readAvailable();
    if (phase_ == Phase::Ready && (events & pj::kIoWrite)) flush();
    updateInterest();
    pjsip_transport_dec_ref(this);
}

void StreamTransport::onConnected() {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len) == 0)
        std::memcpy(&local_addr, &local, std::min<std::size_t>(len, sizeof(local_addr)));
    PJ_LOG(4, (obj_name.c_str(), "TCP transport %s is connected to %s", pj_sockaddr_print(&local_addr, 3).c_str(),
               pj_sockaddr_print(&key.rem_addr, 3).c_str()));
    if (options_.tls) {
        phase_ = Phase::Handshaking;
        continueHandshake();
    } else {
        becomeReady();
    }
}

void StreamTransport::continueHandshake() {
    sslWantsWrite_ = false;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
        pjsip_endpt_cancel_timer(endpt, &handshakeTimer_);
        pj_uint32_t status = verifyStatus();
        if (status != 0 && options_.verify_peer) {
            std::vector<std::string> texts = pj_ssl_cert_get_verify_status_strings(status, 1);
            PJ_LOG(3, ("sip_transport_tls", "TLS Verification failed: %s", texts.empty() ? "" : texts[0].c_str()));
            ssl_sock_dump_cert_info(ssl_, status);
            close(PJSIP_TLS_ECERTVERIF);  // reported as disconnected, with the reason
            return;
        }
        if (status != 0)
            PJ_LOG(4, (obj_name.c_str(), "TLS certificate of %s did not verify (%s), accepted as configured",
                       remote_name.host.c_str(), pj_ssl_cert_get_verify_status_strings(status, 1).front().c_str()));
        becomeReady();
        return;
    }
    int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) return;
    if (err == SSL_ERROR_WANT_WRITE) {
        sslWantsWrite_ = true;
        return;
    }
    long verify = SSL_get_verify_result(ssl_);
    PJ_LOG(2, (obj_name.c_str(), "TLS handshake with %s failed: %s", pj_sockaddr_print(&key.rem_addr, 3).c_str(),
               sslErrorText().c_str()));
    close(verify != X509_V_OK ? PJSIP_TLS_ECERTVERIF : PJSIP_TLS_EHANDSHAKE);
}

pj_uint32_t StreamTransport::verifyStatus() const {
    X509 *peer = SSL_get1_peer_certificate(ssl_);
    // A server that asked for no client certificate has nothing to check.
    if (!peer) return is_outgoing ? static_cast<pj_uint32_t>(PJ_SSL_CERT_EUNKNOWN) : 0u;
    pj_uint32_t status = pj_ssl_cert_verify_flag_from_x509(SSL_get_verify_result(ssl_));
    if (is_outgoing && !pj_ssl_cert_matches_name(peer, options_.verify_name, options_.dev_cert_subject))
        status |= PJ_SSL_CERT_EIDENTITY_NOT_MATCH;
    X509_free(peer);
    return status;
}

void StreamTransport::becomeReady() {
    if (options_.tls && is_outgoing)
        PJ_LOG(4, (obj_name.c_str(), "TLS transport %s is connected to %s", pj_sockaddr_print(&local_addr, 3).c_str(),
                   pj_sockaddr_print(&key.rem_addr, 3).c_str()));
    phase_ = Phase::Ready;
    lastTxMs_ = pjsip_endpt_get_loop(endpt).clock().nowMs();
    scheduleKeepAlive();
    if (is_outgoing) pjsip_transport_report_state(this, PJSIP_TP_STATE_CONNECTED, PJ_SUCCESS);
    flush();
}

void StreamTransport::readAvailable() {
    char buf[4096];
    while (phase_ == Phase::Ready) {
        ssize_t n;
        if (ssl_) {
            int rc = SSL_read(ssl_, buf, sizeof(buf));
            if (rc <= 0) {
                int err = SSL_get_error(ssl_, rc);
                if (err == SSL_ERROR_WANT_READ) break;
                if (err == SSL_ERROR_WANT_WRITE) {
                    sslWantsWrite_ = true;
                    break;
                }
                close(err == SSL_ERROR_ZERO_RETURN ? PJ_EEOF : PJSIP_TLS_EHANDSHAKE);
                return;
            }
            n = rc;
        } else {
            n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                close(pj_get_netos_error());
                return;
            }
            if (n == 0) {
                close(PJ_EEOF);
                return;
            }
        }
        rx_.append(buf, static_cast<std::size_t>(n));
        pj_status_t status = PJ_SUCCESS;
        std::size_t used = pjsip_tpmgr_receive_packet(tpmgr, this, rx_, &key.rem_addr, false, &status);
        rx_.erase(0, used);
        if (status != PJ_SUCCESS && status != PJSIP_ERXOVERFLOW) {
            // A stream that lost its framing cannot be resynchronised.
            close(status);
            return;
        }
    }
}

pj_ssize_t StreamTransport::rawWrite(const char *data, std::size_t len) {
    if (ssl_) {
        sslWantsWrite_ = false;
        int rc = SSL_write(ssl_, data, static_cast<int>(len));
        if (rc > 0) return rc;
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_WRITE) {
            sslWantsWrite_ = true;
            return 0;
        }
        if (err == SSL_ERROR_WANT_READ) return 0;
        return -PJSIP_TLS_EHANDSHAKE;
    }
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -pj_get_netos_error();
}

pj_status_t StreamTransport::send_msg(pjsip_tx_data *tdata, const pj_sockaddr *, int, void *token,
                                      pjsip_tp_send_callback cb) {
    if (phase_ == Phase::Closed || is_shutdown) return PJSIP_ETPNOTAVAIL;
    if (phase_ == Phase::Ready && queue_.empty()) {
        pj_ssize_t n = rawWrite(tdata->buf.data(), tdata->buf.size());
        if (n < 0) {
            close(static_cast<pj_status_t>(-n));
            return static_cast<pj_status_t>(-n);
        }
        lastTxMs_ = pjsip_endpt_get_loop(endpt).clock().nowMs();
        if (static_cast<std::size_t>(n) == tdata->buf.size()) return PJ_SUCCESS;
        Pending p{tdata, token, cb, tdata->buf, static_cast<std::size_t>(n)};
        queue_.push_back(std::move(p));
    } else {
        queue_.push_back(Pending{tdata, token, cb, tdata->buf, 0});
    }
    pjsip_tx_data_add_ref(tdata);
    tdata->is_pending = true;
    updateInterest();
    return PJ_EPENDING;
}

void StreamTransport::flush() {
    while (phase_ == Phase::Ready && !queue_.empty()) {
        Pending &p = queue_.front();
        pj_ssize_t n = rawWrite(p.data.data() + p.offset, p.data.size() - p.offset);
        if (n < 0) {
            close(static_cast<pj_status_t>(-n));
            return;
        }
        if (n == 0) return;
        lastTxMs_ = pjsip_endpt_get_loop(endpt).clock().nowMs();
        p.offset += static_cast<std::size_t>(n);
        if (p.offset < p.data.size()) continue;
        Pending done = std::move(p);
        queue_.pop_front();
        if (done.tdata) {
            done.tdata->is_pending = false;
            if (done.cb) done.cb(this, done.token, static_cast<pj_ssize_t>(done.data.size()));
            pjsip_tx_data_dec_ref(done.tdata);
        }
    }
}

void StreamTransport::close(pj_status_t reason) {
    if (phase_ == Phase::Closed) return;
    bool wasConnected = phase_ == Phase::Ready || !is_outgoing;
    phase_ = Phase::Closed;
    if (endpt) {
        pjsip_endpt_cancel_timer(endpt, &keepAliveTimer_);
        pjsip_endpt_cancel_timer(endpt, &handshakeTimer_);
    }
    if (watching_) pjsip_endpt_get_loop(endpt).removeSocket(fd_);
    watching_ = false;
    if (ssl_) {
        if (wasConnected && reason != PJ_EEOF) SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (is_destroying) {
        for (Pending &p : queue_)
            if (p.tdata) {
                p.tdata->is_pending = false;
                pjsip_tx_data_dec_ref(p.tdata);
            }
        queue_.clear();
        return;
    }
    PJ_LOG(4, (obj_name.c_str(), "Connection to %s closed: %s", pj_sockaddr_print(&key.rem_addr, 3).c_str(),
               pj::errorText(reason).c_str()));
    pjsip_transport_add_ref(this);
    // Pending sends learn of the failure first, then the state listeners.
    std::deque<Pending> failed;
    failed.swap(queue_);
    for (Pending &p : failed) {
        if (!p.tdata) continue;
        p.tdata->is_pending = false;
        if (p.cb) p.cb(this, p.token, -static_cast<pj_ssize_t>(reason));
        pjsip_tx_data_dec_ref(p.tdata);
    }
    pjsip_transport_report_state(this, PJSIP_TP_STATE_DISCONNECTED, reason);
    pjsip_transport_shutdown(this);
    pjsip_transport_dec_ref(this);
}

pj_status_t StreamTransport::do_shutdown() {
    // Pending data still goes out; the socket closes with the transport.
    return PJ_SUCCESS;
}

void StreamTransport::scheduleKeepAlive() {
    if (options_.keep_alive_interval <= 0) return;
    pjsip_endpt_cancel_timer(endpt, &keepAliveTimer_);
    pj_time_val delay{options_.keep_alive_interval, 0};
    pjsip_endpt_schedule_timer(endpt, &keepAliveTimer_, &delay);
}

void StreamTransport::keepAliveFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *self = static_cast<StreamTransport *>(entry->user_data);
    if (self->phase_ != Phase::Ready) return;
    std::int64_t now = pjsip_endpt_get_loop(self->endpt).clock().nowMs();
    std::int64_t idle = now - self->lastTxMs_;
    if (idle >= self->options_.keep_alive_interval * 1000LL) {
        // RFC 5626 double-CRLF ping; the peer's framing skips it.
        PJ_LOG(5, (self->obj_name.c_str(), "Sending keep-alive to %s", pj_sockaddr_print(&self->key.rem_addr, 3).c_str()));
        self->queue_.push_back(Pending{nullptr, nullptr, nullptr, "\r\n\r\n", 0});
        self->flush();
        self->updateInterest();
    }
    self->scheduleKeepAlive();
}

void StreamTransport::handshakeTimeoutFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *self = static_cast<StreamTransport *>(entry->user_data);
    if (self->phase_ == Phase::Connecting || self->phase_ == Phase::Handshaking) self->close(PJ_ETIMEDOUT);
}

}  // namespace pjsip_impl
