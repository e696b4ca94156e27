// A connection-oriented transport (TCP, optionally with TLS over it): framing of
// the received stream, queued sends while connecting or when the socket is
// full, CRLF keep-alives, and state reports.
#pragma once

#include <pjsip/sip_transport.h>

#include <openssl/ssl.h>

#include <deque>
#include <string>

namespace pjsip_impl {

class StreamTransport final : public pjsip_transport {
public:
    struct Options {
        bool outgoing = false;
        SSL_CTX *tls = nullptr;     // null for plain TCP
        std::string verify_name;    // host name or address the server certificate must match
        bool verify_peer = false;   // end the connection when verification fails
        std::string dev_cert_subject;  // a certificate whose subject begins so passes the name check
        int keep_alive_interval = 0;
        int handshake_timeout_ms = 0;
    };

    StreamTransport(pjsip_endpoint *endpt, pjsip_tpfactory *factory, int fd, const pj_sockaddr &remote, Options options);
    ~StreamTransport() override;

    // Starts watching the socket. For an outgoing transport the connect is already in progress.
    pj_status_t start();
    pj_status_t send_msg(pjsip_tx_data *tdata, const pj_sockaddr *rem_addr, int addr_len, void *token,
                         pjsip_tp_send_callback cb) override;
    pj_status_t do_shutdown() override;

private:
    enum class Phase { Connecting, Handshaking, Ready, Closed };
    struct Pending {
        pjsip_tx_data *tdata = nullptr;  // holds a reference; null for keep-alives
        void *token = nullptr;
        pjsip_tp_send_callback cb = nullptr;
        std::string data;
        std::size_t offset = 0;
    };

    void onIo(std::uint32_t events);
    void onConnected();
    void continueHandshake();
    void becomeReady();
    // Verification status of the finished handshake, with the name check of outgoing ones.
    pj_uint32_t verifyStatus() const;
    void readAvailable();
    void flush();
    // Writes; bytes written, 0 when it would block, negative status on failure.
    pj_ssize_t rawWrite(const char *data, std::size_t len);
    void updateInterest();
    void close(pj_status_t reason);
    void scheduleKeepAlive();
    static void keepAliveFired(pj_timer_heap_t *, pj_timer_entry *entry);
    static void handshakeTimeoutFired(pj_timer_heap_t *, pj_timer_entry *entry);

    int fd_;
    Options options_;
    Phase phase_;
    SSL *ssl_ = nullptr;
    bool sslWantsWrite_ = false;
    bool watching_ = false;
    std::deque<Pending> queue_;
    std::string rx_;
    std::int64_t lastTxMs_ = 0;
    pj_timer_entry keepAliveTimer_;
    pj_timer_entry handshakeTimer_;
};

}  // namespace pjsip_impl
