// TLS pieces shared by the SIP TLS transport and the TURN client: the certificate
// record, the trust store built from the system stores and a PEM text, OpenSSL
// error statuses, and a TCP tunnel through an HTTP proxy (CONNECT, NTLM).
#pragma once

#include <pj/types.h>

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
