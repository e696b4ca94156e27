/*
 * Runs one SIP connection over TCP or TLS, dialled or accepted. phase_ steers it: Connecting or
 * Handshaking, then Ready, then Closed, which is final. The endpoint's loop drives TCP through
 * onIo, the callbacks set in startTls drive TLS, and both paths share becomeReady, received, flush
 * and close. Incoming bytes gather in rx_ until the transport manager has consumed them, and
 * outgoing messages wait in queue_ until the connection is ready and takes them. close ends the
 * connection for both: it stops the timers, releases the socket, fails the queued sends and
 * reports the disconnection.
 */
#include "stream_transport.h"

#include <pjsip/sip_endpoint.h>

#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pjsip_impl {

// phase_ is set from options_, not from the moved parameter, so options_ has to be declared before
// phase_ in the class.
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
    const bool via = options_.tls && (options_.via_proxy || !is_outgoing);
    // A proxied outgoing TLS connection is named tlsviac plus the object's address, an accepted
    // TLS one tlsvias, and a dialled TCP one tcpc.
    char name[48];
    std::snprintf(name, sizeof(name), "%s%s%c%p", options_.tls ? "tls" : "tcp", via ? "via" : "", is_outgoing ? 'c' : 's',
                  static_cast<void *>(this));
    obj_name = name;
    if (options_.tls)
        PJ_LOG(4, (obj_name.c_str(), "TLS%s %s transport created", via ? "VIA" : "", is_outgoing ? "client" : "server"));
    info = type_name + " to " + pj_sockaddr_print(&remote, 3);
    local_name = owner->addr_name;
    // The name the connection was asked for is kept when there is one, otherwise the printed
    // address stands in.
    remote_name.host = options_.remote_name.empty() ? pj_sockaddr_print(&remote) : options_.remote_name;
    remote_name.port = static_cast<int>(pj_sockaddr_get_port(&remote));
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    // For a socket still connecting this address is provisional, and onConnected reads it again.
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len) == 0)
        std::memcpy(&local_addr, &local, std::min<std::size_t>(len, sizeof(local_addr)));
    // An accepted connection is marked connected here, which is why becomeReady reports that state
    // for outgoing ones only.
    state = is_outgoing ? PJSIP_TP_STATE_CREATED : PJSIP_TP_STATE_CONNECTED;
    pj_timer_entry_init(&keepAliveTimer_, 0, this, &StreamTransport::keepAliveFired);
    pj_timer_entry_init(&stallTimer_, 0, this, &StreamTransport::stallFired);
    // An accepted TCP socket has no connect or handshake to wait for, so start can go straight to
    // becomeReady.
    if (!options_.tls && !is_outgoing) phase_ = Phase::Ready;
}

// Does nothing if the connection was already closed.
StreamTransport::~StreamTransport() {
    close(PJSIP_ESHUTDOWN);
}

// A failure is returned without closing anything here; the destructor still releases what the
// transport holds.
pj_status_t StreamTransport::start() {
    if (options_.tls) return startTls();
    pj_status_t status = pjsip_endpt_get_loop(endpt).addSocket(fd_, pj::kIoRead | pj::kIoWrite,
                                                               [this](std::uint32_t ev) { onIo(ev); });
    if (status != PJ_SUCCESS) return status;
    // Has to be set before becomeReady, which can end in close, and close takes the socket out of
    // the loop only while this is set.
    watching_ = true;
    if (phase_ == Phase::Ready) becomeReady();
    updateInterest();
    return PJ_SUCCESS;
}

// The TLS socket carries the connection: it connects (directly or through the proxy) or
// takes the accepted socket over, and runs the handshake; verification follows in
// onTlsConnected.
pj_status_t StreamTransport::startTls() {
    // Works on a copy, so the family, server name and callbacks of this connection do not end up
    // in the configured settings.
    pj_ssl_sock_param param = options_.tls->param;
    param.sock_af = key.rem_addr.addr.sa_family;
    param.server_name = options_.remote_name;
    param.user_data = this;
    // Keep this transport alive while its handlers run.
    param.cb.on_connect_complete = [this](pj_ssl_sock_t *, pj_status_t status) {
        pjsip_transport_add_ref(this);
        onTlsConnected(status);
        pjsip_transport_dec_ref(this);
    };
    param.cb.on_data_read = [this](pj_ssl_sock_t *, const void *data, pj_size_t size, pj_status_t status,
                                   pj_size_t *remainder) {
        // Nothing is left with the TLS socket, because rx_ keeps the beginning of an unfinished
        // message.
        if (remainder) *remainder = 0;
        pjsip_transport_add_ref(this);
        onTlsData(data, size, status);
        pjsip_transport_dec_ref(this);
    };
    param.cb.on_data_sent = [this](pj_ssl_sock_t *, pj_ssize_t) {
        pjsip_transport_add_ref(this);
        // TLS connections get no write events through onIo, so this call resumes a queue that
        // rawWrite could not place.
        flush();
        pjsip_transport_dec_ref(this);
    };
    pj_status_t status = pj_ssl_sock_create(&param, &ssock_);
    if (status != PJ_SUCCESS) return status;
    const int len = pj_sockaddr_get_len(&key.rem_addr);
    if (!is_outgoing) {
        // The TLS socket owns the accepted socket from here on.
        int fd = fd_;
        // Cleared before the call so that close does not drain and close a descriptor that is no
        // longer ours.
        fd_ = -1;
        status = ssl_sock_accept_socket(ssock_, fd, &key.rem_addr, len);
    } else if (options_.via_proxy) {
        // To port 443 of the request's host, whatever the address says.
        pj_str_t cred{endpt->proxy_cred.data(), static_cast<pj_ssize_t>(endpt->proxy_cred.size())};
        pj_str_t host{options_.remote_name.data(), static_cast<pj_ssize_t>(options_.remote_name.size())};
        // Without a proxy address the start fails; it does not fall back to a direct connection.
        status = endpt->proxy_addr.empty() ? PJ_EUNKNOWN
                                           : connect_via_proxy(ssock_, nullptr, &key.rem_addr, len,
                                                               endpt->proxy_addr.c_str(), cred, host);
    } else {
        pj_sockaddr any;
        pj_sockaddr_init(param.sock_af, &any, "", 0);
        status = pj_ssl_sock_start_connect(ssock_, &any, &key.rem_addr, len);
    }
    // PJ_EPENDING is the normal case: the outcome arrives later in onTlsConnected.
    if (status != PJ_EPENDING && status != PJ_SUCCESS) return status;
    pj_ssl_sock_info info;
    // ssock_ is tested because close resets it, and a callback may already have closed the
    // connection. An address family of 0 means that no local address is known yet.
    if (ssock_ && pj_ssl_sock_get_info(ssock_, &info) == PJ_SUCCESS && info.local_addr.addr.sa_family)
        local_addr = info.local_addr;
    return PJ_SUCCESS;
}

// Write events are requested only while a connect is under way or data is queued, as there is no
// use for them otherwise. For TLS watching_ stays false and this does nothing.
void StreamTransport::updateInterest() {
    if (!watching_) return;
    std::uint32_t mask = pj::kIoRead;
    if (phase_ == Phase::Connecting || (phase_ == Phase::Ready && !queue_.empty())) mask |= pj::kIoWrite;
    pjsip_endpt_get_loop(endpt).modifySocket(fd_, mask);
}

void StreamTransport::onIo(std::uint32_t events) {
    // Keep this transport alive while its handlers run.
    pjsip_transport_add_ref(this);
    if (phase_ == Phase::Connecting && (events & (pj::kIoWrite | pj::kIoError))) {
        // Writability only tells that a non-blocking connect has ended. SO_ERROR tells how, with 0
        // for success.
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) close(PJ_STATUS_FROM_OS(err));
        else onConnected();
    }
    // The phase is tested anew before each step, since the step before may have made the
    // connection ready or closed it. Right after a connect, the same event can thus go on to read
    // and flush.
    if (phase_ == Phase::Ready && (events & (pj::kIoRead | pj::kIoError))) readAvailable();
    if (phase_ == Phase::Ready && (events & pj::kIoWrite)) flush();
    updateInterest();
    pjsip_transport_dec_ref(this);
}

void StreamTransport::onConnected() {
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    // The system settles the local address and port during the connect, so the earlier reading is
    // replaced.
    if (getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len) == 0)
        std::memcpy(&local_addr, &local, std::min<std::size_t>(len, sizeof(local_addr)));
    PJ_LOG(4, (obj_name.c_str(), "TCP transport %s is connected to %s", pj_sockaddr_print(&local_addr, 3).c_str(),
               pj_sockaddr_print(&key.rem_addr, 3).c_str()));
    becomeReady();
}

// The handshake ended: the peer's certificate is judged (chain, and on outgoing ones the
// name the request asked for), and a failure ends the connection when verification is on.
void StreamTransport::onTlsConnected(pj_status_t status) {
    if (phase_ == Phase::Closed) return;
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (obj_name.c_str(), "%s: %s [code=%d]", "TLS connect() error", pj::errorText(status).c_str(), status));
        close(status);
        return;
    }
    pj_ssl_sock_info info;
    pj_ssl_sock_get_info(ssock_, &info);
    if (info.local_addr.addr.sa_family) local_addr = info.local_addr;
    if (info.verify_status != 0 && options_.verify_peer) {
        std::vector<std::string> texts = pj_ssl_cert_get_verify_status_strings(info.verify_status, 1);
        PJ_LOG(3, ("sip_transport_tls", "TLS Verification failed: %s", texts.empty() ? "" : texts[0].c_str()));
        ssl_sock_dump_cert_info(ssock_);
        close(PJSIP_TLS_ECERTVERIF);  // reported as disconnected, with the reason
        return;
    }
    if (info.verify_status != 0)
        PJ_LOG(4, (obj_name.c_str(), "TLS certificate of %s did not verify (%s), accepted as configured",
                   remote_name.host.c_str(), pj_ssl_cert_get_verify_status_strings(info.verify_status, 1).front().c_str()));
    becomeReady();
}

void StreamTransport::onTlsData(const void *data, pj_size_t size, pj_status_t status) {
    if (phase_ != Phase::Ready) return;
    if (status != PJ_SUCCESS) {
        close(status);
        return;
    }
    received(static_cast<const char *>(data), size);
}

// Reached once per connection, from start, onConnected or onTlsConnected. The phase changes before
// the report so that a listener can send at once, and the final flush sends what was queued while
// connecting.
void StreamTransport::becomeReady() {
    if (options_.tls && is_outgoing)
        PJ_LOG(4, (obj_name.c_str(), "TLS transport %s is connected to %s", pj_sockaddr_print(&local_addr, 3).c_str(),
                   pj_sockaddr_print(&key.rem_addr, 3).c_str()));
    phase_ = Phase::Ready;
    // Idle time counts from here, so the first keep-alive is not due before a full interval has
    // passed.
    lastTxMs_ = pjsip_endpt_get_loop(endpt).clock().nowMs();
    scheduleKeepAlive();
    if (is_outgoing) pjsip_transport_report_state(this, PJSIP_TP_STATE_CONNECTED, PJ_SUCCESS);
    flush();
}

// Reads until the socket is empty. The phase is tested on each turn because a received message may
// lead to a close.
void StreamTransport::readAvailable() {
    char buf[4096];
    while (phase_ == Phase::Ready) {
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
            close(pj_get_netos_error());
            return;
        }
        // Zero bytes mean that the peer has ended its side of the stream.
        if (n == 0) {
            close(PJ_EEOF);
            return;
        }
        if (!received(buf, static_cast<std::size_t>(n))) return;
    }
}

// Returns false when the connection is no longer ready, which tells readAvailable to stop. The
// callers hold a reference, so the members can still be used after the transport manager has run.
bool StreamTransport::received(const char *data, std::size_t len) {
    rx_.append(data, len);
    pj_status_t status = PJ_SUCCESS;
    // The return value is the number of bytes consumed. If rx_ holds one message of 500 bytes and
    // 120 bytes of the next, 500 are erased and 120 wait for more data.
    std::size_t used = pjsip_tpmgr_receive_packet(tpmgr, this, rx_, &key.rem_addr, false, &status);
    rx_.erase(0, used);
    if (status != PJ_SUCCESS) {
        // A stream that lost its framing, or overflowed, cannot be resynchronised.
        close(status);
        return false;
    }
    if (phase_ != Phase::Ready) return false;
    watchPartialMessage();
    return true;
}

// Runs after each arrival and restarts the timer, so the limit applies to the silence since the
// last bytes and not to the whole message.
void StreamTransport::watchPartialMessage() {
    pjsip_endpt_cancel_timer(endpt, &stallTimer_);
    // Keep-alive blank lines between messages are no message begun.
    if (rx_.find_first_not_of("\r\n") == std::string::npos) return;
    // Splits milliseconds into seconds and a remainder: 2500 would become 2 s and 500 ms.
    pj_time_val delay{PJSIP_STREAM_STALL_MS / 1000, PJSIP_STREAM_STALL_MS % 1000};
    pjsip_endpt_schedule_timer(endpt, &stallTimer_, &delay);
}

// Gives up on a message whose remainder did not arrive. The size is logged before rx_ is cleared.
void StreamTransport::stallFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *self = static_cast<StreamTransport *>(entry->user_data);
    if (self->phase_ != Phase::Ready) return;
    PJ_LOG(2, (self->obj_name.c_str(), "Incomplete message of %d bytes from %s: the rest did not come within %d ms",
               static_cast<int>(self->rx_.size()), pj_sockaddr_print(&self->key.rem_addr, 3).c_str(),
               PJSIP_STREAM_STALL_MS));
    self->rx_.clear();
    self->close(PJSIP_EPARTIALMSG);
}

// Returns the number of bytes taken, 0 when the caller should try again later, or a negated status
// when the connection has failed. TLS takes a message whole or not at all, while a TCP socket may
// take part of it.
pj_ssize_t StreamTransport::rawWrite(const char *data, std::size_t len) {
    if (ssock_) {
        // The TLS socket keeps what the socket does not take; it refuses only when that is full.
        pj_status_t status = pj_ssl_sock_send(ssock_, data, len);
        if (status == PJ_SUCCESS) return static_cast<pj_ssize_t>(len);
        return status == PJ_ENOMEM ? 0 : -status;
    }
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -pj_get_netos_error();
}

// The address is ignored, as a stream has one fixed peer. PJ_SUCCESS means that the message was
// written in full and PJ_EPENDING that it was queued. The callback runs only for a queued message;
// an immediate failure is told by the return value alone.
pj_status_t StreamTransport::send_msg(pjsip_tx_data *tdata, const pj_sockaddr *, int, void *token,
                                      pjsip_tp_send_callback cb) {
    if (phase_ == Phase::Closed || is_shutdown) return PJSIP_ETPNOTAVAIL;
    // A direct write is allowed only with an empty queue, otherwise it would overtake or split a
    // message that is still waiting.
    if (phase_ == Phase::Ready && queue_.empty()) {
        pj_ssize_t n = rawWrite(tdata->buf.data(), tdata->buf.size());
        if (n < 0) {
            close(static_cast<pj_status_t>(-n));
            return static_cast<pj_status_t>(-n);
        }
        lastTxMs_ = pjsip_endpt_get_loop(endpt).clock().nowMs();
        if (static_cast<std::size_t>(n) == tdata->buf.size()) return PJ_SUCCESS;
        // If 400 of 1000 bytes were taken, the entry starts at offset 400 and flush sends the
        // other 600.
        Pending p{tdata, token, cb, tdata->buf, static_cast<std::size_t>(n)};
        queue_.push_back(std::move(p));
    } else {
        queue_.push_back(Pending{tdata, token, cb, tdata->buf, 0});
    }
    // The queue holds this reference until flush has sent the message or close drops it.
    pjsip_tx_data_add_ref(tdata);
    tdata->is_pending = true;
    updateInterest();
    return PJ_EPENDING;
}

// Sends queued data in order until the queue is empty, the socket takes no more or the connection
// fails. A partly sent entry stays in front with its offset moved on.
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
        // The entry leaves the queue before its callback runs, so a callback that sends or closes
        // does not disturb it. The callback gets the full message size, including bytes sent
        // earlier. Keep-alives have no tdata and skip this.
        Pending done = std::move(p);
        queue_.pop_front();
        if (done.tdata) {
            done.tdata->is_pending = false;
            if (done.cb) done.cb(this, done.token, static_cast<pj_ssize_t>(done.data.size()));
            pjsip_tx_data_dec_ref(done.tdata);
        }
    }
}

// Safe to enter repeatedly: the first call sets Closed before anything else, and calls made from
// the callbacks or the shutdown below return at once.
void StreamTransport::close(pj_status_t reason) {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    if (endpt) {
        pjsip_endpt_cancel_timer(endpt, &keepAliveTimer_);
        pjsip_endpt_cancel_timer(endpt, &stallTimer_);
    }
    // The socket leaves the loop before its descriptor is closed, since the system may soon give
    // the same number to another socket.
    if (watching_) pjsip_endpt_get_loop(endpt).removeSocket(fd_);
    watching_ = false;
    if (ssock_) {
        // It says goodbye on an established connection; one the peer ended is already closed.
        pj_ssl_sock_close(ssock_);
        ssock_ = nullptr;
    }
    if (fd_ >= 0) {
        // What the peer sent and nobody will read would make the close a reset, which can
        // take our last answer with it.
        char sink[4096];
        // Bounded to 64 reads of 4096 bytes, 262144 in all, so a peer that keeps sending cannot
        // hold up the close.
        for (int i = 0; i < 64 && ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
        }
        ::close(fd_);
    }
    fd_ = -1;
    // While the object is being destroyed no callback or listener is called, and queued messages
    // only lose their reference.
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
    // Callbacks and listeners may drop the other references. This one keeps the object valid until
    // the last line, after which no member is touched.
    pjsip_transport_add_ref(this);
    // Pending sends learn of the failure first, then the state listeners.
    std::deque<Pending> failed;
    // The queue is emptied first, so callbacks that reach this transport again do not change the
    // list being walked.
    failed.swap(queue_);
    for (Pending &p : failed) {
        if (!p.tdata) continue;
        p.tdata->is_pending = false;
        // A negative size marks the failure, where flush passes the number of bytes sent.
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

// An interval of 0 or less turns keep-alives off. The timer is cancelled first so that it is not
// scheduled twice.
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
    // The timer is not moved by each send, so idle time is checked when it fires. With an interval
    // of 30 s and a send at 1 s, the firing at 30 s sees 29 s and sends nothing, and the one at 60
    // s sends the ping.
    std::int64_t idle = now - self->lastTxMs_;
    if (idle >= self->options_.keep_alive_interval * 1000LL) {
        // RFC 5626 double-CRLF ping; the peer's framing skips it.
        PJ_LOG(5, (self->obj_name.c_str(), "Sending keep-alive to %s", pj_sockaddr_print(&self->key.rem_addr, 3).c_str()));
        // Goes through the queue so that it cannot land in the middle of a partly sent message.
        // With no tdata there is no callback to call and no reference to drop.
        self->queue_.push_back(Pending{nullptr, nullptr, nullptr, "\r\n\r\n", 0});
        self->flush();
        self->updateInterest();
    }
    self->scheduleKeepAlive();
}

}  // namespace pjsip_impl
