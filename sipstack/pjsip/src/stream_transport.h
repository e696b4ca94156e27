// A connection-oriented transport (TCP, or TLS over the TLS socket): framing of the
// received stream, queued sends while connecting or when the socket is full, CRLF
// keep-alives, and state reports.
#pragma once

#include <pjsip/sip_transport.h>

#include <pj/ssl_sock.h>

#include <deque>
#include <memory>
#include <string>

namespace pjsip_impl {

class StreamTransport final : public pjsip_transport {
public:
    // What a listener's TLS connections of one side share.
    struct TlsConfig {
        pj_ssl_sock_param param;     // without callbacks, server name or user data; its ctx is ctx
        std::shared_ptr<SSL_CTX> ctx;  // built once for the listener's connections of this side
    };
    struct Options {
        bool outgoing = false;
        const TlsConfig *tls = nullptr;  // null for plain TCP; outlives the transport (its listener's)
        bool via_proxy = false;          // outgoing TLS through the endpoint's HTTP proxy
        // The host the request named: SNI, the name the server's certificate must carry, the tunnel's target.
        std::string remote_name;
        bool verify_peer = false;        // end the connection when verification fails
        int keep_alive_interval = 0;
    };

    // fd: the accepted socket, or the one whose connect is in progress; -1 for an outgoing
    // TLS transport, whose TLS socket connects in start().
    StreamTransport(pjsip_endpoint *endpt, pjsip_tpfactory *factory, int fd, const pj_sockaddr &remote, Options options);
    ~StreamTransport() override;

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

    pj_status_t startTls();
    void onIo(std::uint32_t events);
    void onConnected();
    void onTlsConnected(pj_status_t status);
    void onTlsData(const void *data, pj_size_t size, pj_status_t status);
    void becomeReady();
    void readAvailable();
    // Frames what arrived; false when the transport closed.
    bool received(const char *data, std::size_t len);
    void flush();
    // Writes; bytes written, 0 when it would block, negative status on failure.
    pj_ssize_t rawWrite(const char *data, std::size_t len);
    void updateInterest();
    void close(pj_status_t reason);
    void scheduleKeepAlive();
    static void keepAliveFired(pj_timer_heap_t *, pj_timer_entry *entry);
    // Watches a message begun and not yet whole (its rest due within PJSIP_STREAM_STALL_MS).
    void watchPartialMessage();
    static void stallFired(pj_timer_heap_t *, pj_timer_entry *entry);

    int fd_;
    Options options_;
    Phase phase_;
    pj_ssl_sock_t *ssock_ = nullptr;
    bool watching_ = false;
    std::deque<Pending> queue_;
    std::string rx_;
    std::int64_t lastTxMs_ = 0;
    pj_timer_entry keepAliveTimer_;
    pj_timer_entry stallTimer_;
};

}  // namespace pjsip_impl
