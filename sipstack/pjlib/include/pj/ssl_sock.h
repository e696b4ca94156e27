// TLS pieces shared by the SIP TLS transport and the TURN client: the certificate
// record, the trust store built from the system stores and a PEM text, OpenSSL
// error statuses, and a TCP tunnel through an HTTP proxy (CONNECT, NTLM).
#pragma once

#include <pj/types.h>

#include <openssl/ssl.h>

#include <pj/sock_qos.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Certificate record. `CA_pem`, when present (even empty), replaces CA_file, CA_path
// and cert_file by the trust store of ssl_sock_load_trust_store.
struct pj_ssl_cert_t {
    std::string CA_file;
    std::string CA_path;
    std::optional<std::string> CA_pem;
    std::string cert_file;
    std::string privkey_file;
    std::string privkey_pass;
};

// Copies the five texts into a new record. PJ_EINVAL without CA_file, cert_file or
// privkey_file (their texts may be empty).
pj_status_t pj_ssl_cert_load_from_files(const pj_str_t *CA_file, const pj_str_t *CA_pem, const pj_str_t *cert_file,
                                        const pj_str_t *privkey_file, const pj_str_t *privkey_pass,
                                        std::unique_ptr<pj_ssl_cert_t> *out);

// The user's certificate stores by name ("Root", "Ca"): DER certificates, or nothing
// when the store does not exist.
class pj_ssl_system_stores {
public:
    virtual ~pj_ssl_system_stores() = default;
    virtual std::optional<std::vector<std::vector<std::uint8_t>>> open(const std::string &name) = 0;
};
// The stores in use; the default reads /etc/ssl/certs as "Root" and has no "Ca".
pj_ssl_system_stores &pj_ssl_get_system_stores();
// Replaces the stores (null restores the default); for tests.
void pj_ssl_set_system_stores(std::shared_ptr<pj_ssl_system_stores> stores);

// Adds "Root", "Ca" and the certificates of the PEM text to ctx's store. 0 on success,
// 1 when the context has no store or a PEM piece is not a certificate.
int ssl_sock_load_trust_store(SSL_CTX *ctx, const char *pem, long len);

// Builds a client or server context from a certificate record (null: no certificates).
// OpenSSL's key-password callback; its user data is the std::string holding the password.
int pj_ssl_password_callback(char *buf, int size, int rwflag, void *user);

pj_status_t pj_ssl_make_context(const pj_ssl_cert_t *cert, bool server, SSL_CTX **out);

// Takes the oldest OpenSSL error (the next one when it is the generic SSL kind) and
// maps it into 470000..519999; the native code goes to *last_native when given.
pj_status_t get_ssl_status(unsigned long *last_native = nullptr);

// HTTP proxy tunnel to "<target_host>:443": proxy in libcurl's form (host[:port]),
// credentials "user:password" (empty sends ":"), NTLM only. On success *fd is the
// connected socket, owned by the caller, and the result is PJ_SUCCESS; otherwise
// PJ_EUNKNOWN ("Unable to connect via proxy. Curl Error: [...]").
pj_status_t connect_via_proxy(const char *proxy, const pj_str_t &credentials, const pj_str_t &target_host, int *fd);
// The same for any target text ("host:port", or a bare host for port 80); debug
// lines carry `sender`.
pj_status_t pj_proxy_tunnel_open(const char *proxy, const pj_str_t &credentials, const std::string &target,
                                 const char *sender, int *fd);
// The longest host name a tunnel target may carry.
inline constexpr std::size_t PJ_PROXY_TARGET_MAX_HOST = 250;

// ---------------------------------------------------------------------------------------
// Verification status of a peer's certificate: OR-ed flags, 0 when it verified.
enum pj_ssl_cert_verify_flag_t : pj_uint32_t {
    PJ_SSL_CERT_ESUCCESS = 0,
    PJ_SSL_CERT_ENO_ISSUER_CERT = 1u << 0,
    PJ_SSL_CERT_EUNTRUSTED = 1u << 1,
    PJ_SSL_CERT_EVALIDITY_PERIOD = 1u << 2,
    PJ_SSL_CERT_EINVALID_FORMAT = 1u << 3,
    PJ_SSL_CERT_EINVALID_PURPOSE = 1u << 4,
    PJ_SSL_CERT_EISSUER_MISMATCH = 1u << 5,
    PJ_SSL_CERT_ECRL_FAILURE = 1u << 6,
    PJ_SSL_CERT_EREVOKED = 1u << 7,
    PJ_SSL_CERT_ECHAIN_TOO_LONG = 1u << 8,
    PJ_SSL_CERT_EIDENTITY_NOT_MATCH = 1u << 30,
    PJ_SSL_CERT_EUNKNOWN = 1u << 31,
};
// The flag of an OpenSSL verification result (X509_V_*).
pj_uint32_t pj_ssl_cert_verify_flag_from_x509(long x509_result);
// One text per set flag, lowest bit first, at most `max` of them.
std::vector<std::string> pj_ssl_cert_get_verify_status_strings(pj_uint32_t verify_status, unsigned max = 32);

// Protocol bits of a TLS socket; 0 takes TLS 1.2 and newer.
enum pj_ssl_sock_proto : unsigned {
    PJ_SSL_SOCK_PROTO_TLS1 = 4,
    PJ_SSL_SOCK_PROTO_TLS1_1 = 8,
    PJ_SSL_SOCK_PROTO_TLS1_2 = 16,
    PJ_SSL_SOCK_PROTO_TLS1_3 = 32,
};

// What a TLS socket tells about itself.
struct pj_ssl_sock_info {
    bool established = false;
    pj_uint32_t cipher = 0;  // IANA number of the negotiated suite
    pj_sockaddr local_addr{};
    pj_sockaddr remote_addr{};
    pj_uint32_t verify_status = 0;
    std::string remote_subject;    // one-line subject of the peer's certificate, empty without one
    std::string remote_cert_info;  // its dump (subject, issuer, validity, alternative names)
};

namespace pj {
class EventLoop;
}
struct pj_grp_lock_t;
struct pj_ssl_sock_t;

// Callbacks run on the loop's thread with the socket's group lock held. The socket may be
// closed from inside them.
struct pj_ssl_sock_cb {
    // Handshake done (PJ_SUCCESS) or the connection failed.
    std::function<void(pj_ssl_sock_t *, pj_status_t)> on_connect_complete;
    // Decrypted bytes (status PJ_SUCCESS), or the end of the connection (PJ_EEOF or the
    // failure) with no data. *remainder: bytes at the end of data not consumed, handed in
    // again in front of the next read.
    std::function<void(pj_ssl_sock_t *, const void *data, pj_size_t size, pj_status_t status, pj_size_t *remainder)>
        on_data_read;
    // Bytes that had to wait for the socket went out.
    std::function<void(pj_ssl_sock_t *, pj_ssize_t sent)> on_data_sent;
};

struct pj_ssl_sock_param {
    int sock_af = AF_INET;
    pj::EventLoop *loop = nullptr;      // I/O and the handshake timer
    pj_grp_lock_t *grp_lock = nullptr;  // to share, or none for one of its own
    pj_ssl_sock_cb cb;
    void *user_data = nullptr;
    unsigned proto = 0;                  // pj_ssl_sock_proto bits; 0: TLS 1.2 and newer
    pj_time_val timeout{0, 0};           // handshake time-out on direct connects; 0: none
    std::vector<pj_uint16_t> ciphers;    // IANA numbers in order; empty: cipher_list
    std::string cipher_list;             // OpenSSL's cipher text; empty: its default
    // Sent as SNI (unless it is an address literal), and the name the server's certificate
    // must carry: with verify_peer OpenSSL's host check, else pj_ssl_cert_matches_name with
    // dev_cert_subject, reported in the information's verify_status.
    std::string server_name;
    std::string dev_cert_subject;
    // A certificate chain or name that does not verify ends the handshake; otherwise it is
    // only reported in verify_status. On an accepted connection it asks the client for a
    // certificate, which require_client_cert makes compulsory.
    bool verify_peer = false;
    bool require_client_cert = false;
    unsigned send_buffer_size = 8192;    // most bytes waiting for the socket
    unsigned read_buffer_size = 1500;
    struct sockopt {
        int level;
        int optname;
        int value;
    };
    std::vector<sockopt> sockopt_params;  // applied to the socket before it connects
    // Applied to a directly connected socket before it binds; a failure ends the connect
    // unless ignored.
    pj_qos_type qos_type = PJ_QOS_TYPE_BEST_EFFORT;
    pj_qos_params qos_params;
    bool qos_ignore_error = true;
    // A context to share (pj_ssl_sock_make_context), kept by each socket while it lives; it
    // stands for the parameters' protocol, ciphers and verification mode and for the
    // certificate record. None: each connection builds its own.
    SSL_CTX *ctx = nullptr;
};
void pj_ssl_sock_param_default(pj_ssl_sock_param *param);

pj_status_t pj_ssl_sock_create(const pj_ssl_sock_param *param, pj_ssl_sock_t **ssock);
pj_status_t pj_ssl_sock_set_certificate(pj_ssl_sock_t *ssock, const pj_ssl_cert_t *cert);
// Builds the context that a socket of these parameters and certificates would (client or
// server side), for sockets to share through their parameters' ctx; the caller frees it.
pj_status_t pj_ssl_sock_make_context(const pj_ssl_sock_param *param, const pj_ssl_cert_t *cert, bool server,
                                     SSL_CTX **ctx);
// Direct connect from `local` (bound, "Socket bind address %s"); PJ_EPENDING while the
// connection and the handshake run; on_connect_complete tells the end.
pj_status_t pj_ssl_sock_start_connect(pj_ssl_sock_t *ssock, const pj_sockaddr *local, const pj_sockaddr *remote,
                                      int addr_len);
// Through the HTTP proxy to port 443 of target_host (blocking for the CONNECT exchange);
// the handshake then runs on the tunnel, without time-out. PJ_EPENDING, or PJ_EUNKNOWN when
// the tunnel did not open.
pj_status_t connect_via_proxy(pj_ssl_sock_t *ssock, const pj_sockaddr *local, const pj_sockaddr *remote, int addr_len,
                              const char *proxy, const pj_str_t &credentials, const pj_str_t &target_host);
// The common second half: on a socket made and bound (connected false) or already
// connected (the tunnel, connected true).
pj_status_t ssl_sock_connect_socket(pj_ssl_sock_t *ssock, int fd, const pj_sockaddr *remote, int addr_len,
                                    bool connected);
// The server side on an accepted connection: the handshake (with its timer) starts at once;
// on_connect_complete tells the end. PJ_EPENDING, or the failure.
pj_status_t ssl_sock_accept_socket(pj_ssl_sock_t *ssock, int fd, const pj_sockaddr *remote, int addr_len);
// Sends (encrypts) data; what the socket does not take at once waits in the send buffer.
// PJ_ENOMEM when the send buffer is full, PJ_EINVALIDOP before the handshake ends.
pj_status_t pj_ssl_sock_send(pj_ssl_sock_t *ssock, const void *data, pj_size_t size);
pj_status_t pj_ssl_sock_get_info(pj_ssl_sock_t *ssock, pj_ssl_sock_info *info);
void *pj_ssl_sock_get_user_data(pj_ssl_sock_t *ssock);
pj_grp_lock_t *pj_ssl_sock_get_grp_lock(pj_ssl_sock_t *ssock);
// Closes the connection; the object goes at once, or after the callback it is called from.
pj_status_t pj_ssl_sock_close(pj_ssl_sock_t *ssock);
// Logs the cipher, the peer's certificate and its verification result (level 3).
void ssl_sock_dump_cert_info(pj_ssl_sock_t *ssock);
// The certificate's dump as the information carries it.
std::string pj_ssl_cert_info_text(X509 *cert, const char *indent);

// Whether the certificate is made out to `name`: a DNS or IP alternative name, a "sip:" or
// "sips:" URI, else the common name, all without regard to case; or, when dev_subject is
// not empty, its subject from the common-name value on begins with dev_subject.
bool pj_ssl_cert_matches_name(X509 *cert, std::string_view name, std::string_view dev_subject);
