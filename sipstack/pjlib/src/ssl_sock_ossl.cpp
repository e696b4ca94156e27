// The TLS socket: OpenSSL over a non-blocking TCP socket driven by the event loop, connected
// directly or through an HTTP proxy tunnel, with its verification status and diagnostics.
#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <strings.h>
#include <mutex>

namespace {

constexpr const char *kSender = "ssl_sock_ossl";

// Sends on the descriptor kept in the BIO's data. On a would-block or interrupted send the retry
// flag is what makes SSL_get_error answer SSL_ERROR_WANT_WRITE; without it OpenSSL would treat the
// wait as a broken connection.
int bioWrite(BIO *bio, const char *data, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(len),
                       MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO *bio, char *data, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// OpenSSL flushes the write BIO while handshaking and needs a positive answer. Nothing is buffered
// here, so a flush has no work to do.
long bioCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO whose init flag is not set. There is no destroy
// counterpart, so freeing the BIO leaves the descriptor open; resetState closes it.
int bioCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

struct FlagText {
    pj_uint32_t flag;
    const char *text;
};
constexpr FlagText kVerifyTexts[] = {
    {PJ_SSL_CERT_ENO_ISSUER_CERT, "The issuer certificate cannot be found"},
    {PJ_SSL_CERT_EUNTRUSTED, "The certificate is untrusted"},
    {PJ_SSL_CERT_EVALIDITY_PERIOD, "The certificate has expired or not yet valid"},
    {PJ_SSL_CERT_EINVALID_FORMAT, "One or more fields of the certificate cannot be decoded due to invalid format"},
    {PJ_SSL_CERT_EINVALID_PURPOSE, "The certificate or CA certificate cannot be used for the specified purpose"},
    {PJ_SSL_CERT_EISSUER_MISMATCH, "The issuer info in the certificate does not match to the (candidate) issuer certificate"},
    {PJ_SSL_CERT_ECRL_FAILURE, "The CRL certificate cannot be found or cannot be read properly"},
    {PJ_SSL_CERT_EREVOKED, "The certificate has been revoked"},
    {PJ_SSL_CERT_ECHAIN_TOO_LONG, "The certificate chain length is too long"},
    {PJ_SSL_CERT_EIDENTITY_NOT_MATCH, "The server identity does not match to any identities specified in the certificate"},
    {PJ_SSL_CERT_EUNKNOWN, "Unknown verification error"},
};

// Names of the ciphers OpenSSL offers for "ALL", by IANA number (the first 100).
const std::vector<std::pair<pj_uint32_t, std::string>> &cipherTable() {
    // Built once, on the first call, and kept until the program ends, so dumpCertInfo may hold a
    // pointer into one of its names.
    static const auto table = [] {
        std::vector<std::pair<pj_uint32_t, std::string>> t;
        SSL_CTX *ctx = SSL_CTX_new(TLS_method());
        if (!ctx) return t;
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "ALL");
        if (SSL *ssl = SSL_new(ctx)) {
            STACK_OF(SSL_CIPHER) *list = SSL_get_ciphers(ssl);
            for (int i = 0; i < sk_SSL_CIPHER_num(list) && t.size() < 100; ++i) {
                const SSL_CIPHER *c = sk_SSL_CIPHER_value(list, i);
                t.emplace_back(SSL_CIPHER_get_protocol_id(c), SSL_CIPHER_get_name(c));
            }
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
        return t;
    }();
    return table;
}

// The text of an IP alternative name; empty for a length that is neither IPv4 nor IPv6.
std::string ipText(const ASN1_OCTET_STRING *ip) {
    pj_sockaddr a{};
    if (ip->length == 4) {
        a.ipv4.sin_family = AF_INET;
        std::memcpy(&a.ipv4.sin_addr, ip->data, 4);
    } else if (ip->length == 16) {
        a.ipv6.sin6_family = AF_INET6;
        std::memcpy(&a.ipv6.sin6_addr, ip->data, 16);
    } else {
        return "";
    }
    return pj_sockaddr_print(&a);
}

std::string x509Subject(X509 *x) {
    char buf[512] = {};
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
    return buf;
}

// A BIO over a non-blocking socket whose writes never raise SIGPIPE.
BIO *socketBio(int fd) {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pj socket");
        BIO_meth_set_write(m, &bioWrite);
        BIO_meth_set_read(m, &bioRead);
        BIO_meth_set_ctrl(m, &bioCtrl);
        BIO_meth_set_create(m, &bioCreate);
        return m;
    }();
    BIO *bio = BIO_new(method);
    if (bio) BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    return bio;
}

}  // namespace

// OpenSSL reports one result for a chain, so one flag comes back here; verifyStatusOf may add a
// second one for the name. Codes without a case of their own become PJ_SSL_CERT_EUNKNOWN rather
// than success.
pj_uint32_t pj_ssl_cert_verify_flag_from_x509(long r) {
    switch (r) {
    case X509_V_OK:
        return PJ_SSL_CERT_ESUCCESS;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        return PJ_SSL_CERT_ENO_ISSUER_CERT;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return PJ_SSL_CERT_EUNTRUSTED;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return PJ_SSL_CERT_EVALIDITY_PERIOD;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_INVALID_CA:
        return PJ_SSL_CERT_EINVALID_FORMAT;
    case X509_V_ERR_INVALID_PURPOSE:
        return PJ_SSL_CERT_EINVALID_PURPOSE;
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        return PJ_SSL_CERT_EISSUER_MISMATCH;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        return PJ_SSL_CERT_ECRL_FAILURE;
    case X509_V_ERR_CERT_REVOKED:
        return PJ_SSL_CERT_EREVOKED;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return PJ_SSL_CERT_ECHAIN_TOO_LONG;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return PJ_SSL_CERT_EIDENTITY_NOT_MATCH;
    default:
        return PJ_SSL_CERT_EUNKNOWN;
    }
}

std::vector<std::string> pj_ssl_cert_get_verify_status_strings(pj_uint32_t status, unsigned max) {
    std::vector<std::string> out;
    for (const FlagText &f : kVerifyTexts)
        if ((status & f.flag) && out.size() < max) out.emplace_back(f.text);
    return out;
}

std::string pj_ssl_cert_info_text(X509 *cert, const char *indent) {
    if (!cert) return "";
    std::string out;
    auto line = [&](const std::string &label, const std::string &value) {
        out += indent + label + value + "\n";
    };
    line("Subject    : ", x509Subject(cert));
    char issuer[512] = {};
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof(issuer));
    line("Issuer     : ", issuer);
    // OpenSSL prints a time to a BIO, so the text is collected in memory and copied out before
    // BIO_free, which frees the bytes p points to.
    auto timeText = [](const ASN1_TIME *t) {
        std::string s;
        if (BIO *b = BIO_new(BIO_s_mem())) {
            ASN1_TIME_print(b, t);
            char *p = nullptr;
            long n = BIO_get_mem_data(b, &p);
            s.assign(p, static_cast<std::size_t>(n));
            BIO_free(b);
        }
        return s;
    };
    line("Valid from : ", timeText(X509_get0_notBefore(cert)));
    line("Valid to   : ", timeText(X509_get0_notAfter(cert)));
    if (auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
            if (g->type == GEN_DNS || g->type == GEN_URI) {
                const ASN1_STRING *s = g->type == GEN_DNS ? g->d.dNSName : g->d.uniformResourceIdentifier;
                line(g->type == GEN_DNS ? "SubjectAltName DNS : " : "SubjectAltName URI : ",
                     std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                 static_cast<std::size_t>(ASN1_STRING_length(s))));
            } else if (g->type == GEN_IPADD) {
                line("SubjectAltName IP  : ", ipText(g->d.iPAddress));
            }
        }
        GENERAL_NAMES_free(names);
    }
    return out;
}

namespace {

// Stops after the cipher if the peer sent no certificate or one with an empty subject. A single
// verdict text goes on the result line itself; two or more are listed below it, one per line.
void dumpCertInfo(SSL *ssl, pj_uint32_t verify_status) {
    if (!ssl) return;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    const char *name = "[Unknown]";
    if (cipher) {
        const pj_uint32_t id = SSL_CIPHER_get_protocol_id(cipher);
        for (const auto &[cid, cname] : cipherTable())
            if (cid == id) name = cname.c_str();
    }
    PJ_LOG(3, (kSender, "Cipher: %s", name));
    X509 *peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return;
    const std::string subject = x509Subject(peer);
    std::string dump = pj_ssl_cert_info_text(peer, "  ");
    X509_free(peer);
    if (subject.empty()) return;
    if (dump.size() > 2047) dump.resize(2047);
    PJ_LOG(3, (kSender, "Remote certificate info:"));
    PJ_LOG(3, (kSender, "\n%s", dump.c_str()));
    std::vector<std::string> texts = pj_ssl_cert_get_verify_status_strings(verify_status);
    PJ_LOG(3, (kSender, "Remote certificate verification result: %s", texts.size() == 1 ? texts[0].c_str() : ""));
    if (texts.size() >= 2)
        for (const std::string &t : texts) PJ_LOG(3, (kSender, "- %s", t.c_str()));
}

}  // namespace

// What the loop's handler of a socket holds: the socket while it is watched, and a reference
// to its group lock. The loop may have picked the handler on one thread while a close on
// another frees the socket; the handler takes the group lock first and then finds no socket.
struct IoGate {
    // The reference keeps the lock alive for as long as a handler holds the gate, even after the
    // socket has dropped its own. Copying is barred because a copy's destructor would drop a
    // reference that no constructor took.
    IoGate(pj_grp_lock_t *l, pj_ssl_sock_t *s) : lock(l), sock(s) { pj_grp_lock_add_ref(lock); }
    ~IoGate() { pj_grp_lock_dec_ref(lock); }
    IoGate(const IoGate &) = delete;
    IoGate &operator=(const IoGate &) = delete;
    pj_grp_lock_t *lock;
    pj_ssl_sock_t *sock;  // null once the socket is no longer watched
};

// One TLS connection, client or server. It moves from None through Connecting (skipped for tunnels
// and accepted sockets) and Handshaking to Established. A failed handshake goes back to None; a
// read failure, a failed flush or a close ends in Closed.
struct pj_ssl_sock_t {
    enum class State { None, Connecting, Handshaking, Established, Closed };

    pj_ssl_sock_param param;
    // The socket holds one reference, which release() drops.
    pj_grp_lock_t *grp_lock = nullptr;
    std::unique_ptr<pj_ssl_cert_t> cert;
    int fd = -1;
    bool watching = false;
    State state = State::None;
    // Built for this socket or shared through param.ctx; either way one reference is held and
    // freed in resetState.
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    // Set when OpenSSL stopped on SSL_ERROR_WANT_WRITE; updateInterest then asks the loop for
    // writability.
    bool wantsWrite = false;
    bool server = false;
    pj_sockaddr local{};
    pj_sockaddr remote{};
    pj_timer_entry timer{};
    std::string rx;       // decrypted bytes the reader left unconsumed
    std::string tx;       // plain bytes waiting for the socket
    int busy = 0;         // callbacks running; a close inside one frees the object after it
    bool closed = false;
    std::shared_ptr<IoGate> gate;  // the watched socket's, see IoGate
};

namespace {

using State = pj_ssl_sock_t::State;

// Verification status of a finished handshake: the chain's result and, on the client side
// with a server name, whether the certificate is made out to it (OpenSSL checked that as
// part of the chain when the socket verifies its peer).
pj_uint32_t verifyStatusOf(pj_ssl_sock_t *s) {
    X509 *peer = SSL_get1_peer_certificate(s->ssl);
    // A server that asked for no client certificate has nothing to check.
    if (!peer) return s->server ? 0u : static_cast<pj_uint32_t>(PJ_SSL_CERT_EUNKNOWN);
    // Flags add up here: on a client that doesn't verify its peer, an expired certificate made out
    // to another name yields PJ_SSL_CERT_EVALIDITY_PERIOD and PJ_SSL_CERT_EIDENTITY_NOT_MATCH
    // together.
    pj_uint32_t status = pj_ssl_cert_verify_flag_from_x509(SSL_get_verify_result(s->ssl));
    const std::string &name = s->param.server_name;
    if (!s->server && !s->param.verify_peer && !name.empty() &&
        !pj_ssl_cert_matches_name(peer, name, s->param.dev_cert_subject))
        status |= PJ_SSL_CERT_EIDENTITY_NOT_MATCH;
    X509_free(peer);
    return status;
}

// The lock pointer is read before delete because the reference is dropped last. Callers keep a
// reference of their own, since they still have to release the lock afterwards.
void release(pj_ssl_sock_t *s) {
    pj_grp_lock_t *lock = s->grp_lock;
    delete s;
    pj_grp_lock_dec_ref(lock);
}

// Frees sockets, SSL objects and the timer; the object itself stays.
void resetState(pj_ssl_sock_t *s) {
    if (s->param.loop) s->param.loop->timers().cancel(&s->timer);
    // The descriptor leaves the loop before it is closed; otherwise its number could be handed to
    // a new socket while the loop still held the old handler for it.
    if (s->watching) s->param.loop->removeSocket(s->fd);
    s->watching = false;
    if (s->gate) {
        s->gate->sock = nullptr;
        s->gate.reset();
    }
    if (s->ssl) SSL_free(s->ssl);
    s->ssl = nullptr;
    if (s->ctx) SSL_CTX_free(s->ctx);
    s->ctx = nullptr;
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
    s->state = State::None;
}

// Reading is watched at all times. Writability is needed to learn that a connect has finished, to
// resume OpenSSL after SSL_ERROR_WANT_WRITE and to drain tx. Call it after a step that may change
// state, wantsWrite or tx.
void updateInterest(pj_ssl_sock_t *s) {
    if (!s->watching) return;
    std::uint32_t mask = pj::kIoRead;
    if (s->state == State::Connecting || s->wantsWrite || (s->state == State::Established && !s->tx.empty()))
        mask |= pj::kIoWrite;
    s->param.loop->modifySocket(s->fd, mask);
}

// Callbacks may close the socket: enter() before running them, leave() after, which frees
// a socket closed meanwhile and releases the group lock.
void enter(pj_ssl_sock_t *s) {
    pj_grp_lock_acquire(s->grp_lock);
    ++s->busy;
}

// s may be gone when this returns. The extra reference keeps the lock alive across release(),
// which drops the socket's own while the lock is still held. busy counts nested entries, so just
// the outermost leave() frees.
void leave(pj_ssl_sock_t *s) {
    pj_grp_lock_t *lock = s->grp_lock;
    pj_grp_lock_add_ref(lock);
    if (--s->busy == 0 && s->closed) release(s);
    pj_grp_lock_release(lock);
    pj_grp_lock_dec_ref(lock);
}

// Common end of a handshake, good or bad, for both sides. It must run between enter() and leave(),
// because the callback may close the socket and s->closed is read afterwards. On failure the
// callback can still ask pj_ssl_sock_get_info for the peer's certificate; the cleanup follows,
// unless a close already did it.
void onHandshakeComplete(pj_ssl_sock_t *s, pj_status_t status) {
    if (s->param.loop) s->param.loop->timers().cancel(&s->timer);
    if (status == PJ_SUCCESS) {
        s->state = State::Established;
        socklen_t len = sizeof(s->local);
        ::getsockname(s->fd, &s->local.addr, &len);
    } else if (s->watching) {
        // The connection is done for; its SSL objects stay for the callback's diagnostics.
        s->param.loop->removeSocket(s->fd);
        s->watching = false;
        s->state = State::None;
    }
    if (s->param.cb.on_connect_complete) s->param.cb.on_connect_complete(s, status);
    if (status != PJ_SUCCESS && !s->closed) resetState(s);
}

// Turns the protocol bits into OpenSSL's lowest and highest version. 0 asks for TLS 1.2 and up, a
// maximum of 0 meaning no upper limit. Versions between two set bits are allowed as well: the TLS1
// and TLS1_2 bits give TLS1_VERSION to TLS1_2_VERSION, and TLS 1.1 falls inside. Bits that name
// none of the four yield PJ_EINVAL.
pj_status_t protoRange(unsigned proto, int *minVersion, int *maxVersion) {
    if (proto == 0) {
        *minVersion = TLS1_2_VERSION;
        *maxVersion = 0;
        return PJ_SUCCESS;
    }
    const std::pair<unsigned, int> bits[] = {{PJ_SSL_SOCK_PROTO_TLS1, TLS1_VERSION},
                                             {PJ_SSL_SOCK_PROTO_TLS1_1, TLS1_1_VERSION},
                                             {PJ_SSL_SOCK_PROTO_TLS1_2, TLS1_2_VERSION},
                                             {PJ_SSL_SOCK_PROTO_TLS1_3, TLS1_3_VERSION}};
    *minVersion = *maxVersion = 0;
    for (const auto &[bit, version] : bits)
        if (proto & bit) {
            if (!*minVersion) *minVersion = version;
            *maxVersion = version;
        }
    return *minVersion ? PJ_SUCCESS : PJ_EINVAL;
}

// A context of the parameters: trust and keys from the certificate record, then protocols,
// ciphers (by IANA number, in order, those OpenSSL lacks left out) and verification.
pj_status_t buildContext(const pj_ssl_sock_param &param, const pj_ssl_cert_t *cert, bool server, SSL_CTX **out) {
    SSL_CTX *ctx = nullptr;
    pj_status_t status = pj_ssl_make_context(cert, server, &ctx);
    if (status != PJ_SUCCESS) return status;
    int minV = 0, maxV = 0;
    if (protoRange(param.proto, &minV, &maxV) != PJ_SUCCESS) {
        SSL_CTX_free(ctx);
        return PJ_EINVAL;
    }
    if (minV < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx, 0);  // older protocols need the weaker level
    SSL_CTX_set_min_proto_version(ctx, minV);
    SSL_CTX_set_max_proto_version(ctx, maxV);
    if (!param.ciphers.empty()) {
        std::string list;
        // SSL_CIPHER_find needs a connection object, so a throwaway one is made from the context.
        // The id is split high byte first: 0xC02F becomes C0 2F.
        SSL *probe = SSL_new(ctx);
        for (pj_uint16_t id : param.ciphers) {
            const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
            const SSL_CIPHER *c = probe ? SSL_CIPHER_find(probe, bytes) : nullptr;
            if (!c) {
                PJ_LOG(4, (kSender, "Cipher 0x%04x is not available", id));
                continue;
            }
            list += (list.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(c));
        }
        if (probe) SSL_free(probe);
        // When none of the wanted ciphers exists the call fails instead of falling back to
        // OpenSSL's defaults, which the caller didn't ask for.
        if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
            status = get_ssl_status();
            SSL_CTX_free(ctx);
            return status;
        }
    }
    if (param.ciphers.empty() && !param.cipher_list.empty() &&
        SSL_CTX_set_cipher_list(ctx, param.cipher_list.c_str()) != 1) {
        status = get_ssl_status();
        SSL_CTX_free(ctx);
        return status;
    }
    // On a server SSL_VERIFY_PEER alone asks for a certificate yet lets a client without one
    // through; SSL_VERIFY_FAIL_IF_NO_PEER_CERT turns that into a failed handshake. Under
    // SSL_VERIFY_NONE a client still completes against a bad chain, and the verdict is left for
    // verifyStatusOf.
    int mode = param.verify_peer || (server && param.require_client_cert) ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
    if (server && param.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    *out = ctx;
    return PJ_SUCCESS;
}

// A context given in the parameters is used as it is; the certificate record, protocols, ciphers
// and verification settings are not applied to it. Taking a reference lets resetState free s->ctx
// in both cases without pulling it from under other users.
pj_status_t init_ossl_ctx(pj_ssl_sock_t *s) {
    if (s->param.ctx) {
        SSL_CTX_up_ref(s->param.ctx);
        s->ctx = s->param.ctx;
        return PJ_SUCCESS;
    }
    return buildContext(s->param, s->cert.get(), s->server, &s->ctx);
}

// Status of a failed OpenSSL call (errno cleared before it): its queued error, else the
// socket's, else the end of the stream.
pj_status_t failureOf(int err) {
    // The order matters: a close_notify from the peer is a regular end, and a queued error says
    // more than errno. With neither, as when the peer drops the connection without close_notify,
    // PJ_EEOF is returned.
    if (err == SSL_ERROR_ZERO_RETURN) return PJ_EEOF;
    if (ERR_peek_error() != 0) return get_ssl_status();
    if (err == SSL_ERROR_SYSCALL && errno) return PJ_STATUS_FROM_OS(errno);
    return PJ_EEOF;
}

// Moves the handshake on as far as the socket allows and is called again when an event arrives. It
// may run on_connect_complete, so closed has to be checked afterwards and the loop's interest
// refreshed.
void continueHandshake(pj_ssl_sock_t *s) {
    s->wantsWrite = false;
    // SSL_get_error looks at this thread's error queue, so an entry left by an earlier call would
    // turn a plain wait into a failure. errno is cleared so that failureOf doesn't report an old
    // one.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(s->ssl);
    if (rc == 1) {
        onHandshakeComplete(s, PJ_SUCCESS);
        return;
    }
    int err = SSL_get_error(s->ssl, rc);
    if (err == SSL_ERROR_WANT_READ) return;
    if (err == SSL_ERROR_WANT_WRITE) {
        s->wantsWrite = true;
        return;
    }
    onHandshakeComplete(s, failureOf(err));
}

// The OpenSSL objects of either side, ready to handshake.
pj_status_t makeSsl(pj_ssl_sock_t *s) {
    socklen_t len = sizeof(s->local);
    ::getsockname(s->fd, &s->local.addr, &len);
    pj_status_t status = init_ossl_ctx(s);
    if (status != PJ_SUCCESS) return status;
    s->ssl = SSL_new(s->ctx);
    BIO *bio = s->ssl ? socketBio(s->fd) : nullptr;
    if (!bio) return PJ_ENOMEM;
    SSL_set_bio(s->ssl, bio, bio);
    // pj_ssl_sock_send first tries the caller's memory and later repeats from tx, and tx itself
    // may move when it grows; without the moving-buffer mode OpenSSL would reject such a retry.
    // Partial writes let SSL_write return once some records are out.
    SSL_set_mode(s->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    s->state = State::Handshaking;
    return PJ_SUCCESS;
}

// Connect-completion handler: the OpenSSL objects, SNI, and the client handshake.
void ssl_sock_set_sni(pj_ssl_sock_t *s, pj_status_t status) {
    if (status == PJ_SUCCESS) status = makeSsl(s);
    if (status == PJ_SUCCESS) {
        SSL_set_connect_state(s->ssl);
        // Address literals are no host names to indicate; the certificate is still checked.
        const std::string &name = s->param.server_name;
        if (!name.empty() && !pj_is_ip_literal(name) && SSL_set_tlsext_host_name(s->ssl, name.c_str()) != 1) {
            char text[81] = {};
            ERR_error_string_n(ERR_get_error(), text, sizeof(text));
            PJ_LOG(3, (kSender, "SSL_set_tlsext_host_name() failed: %s", text));
        }
        // A socket that verifies its peer lets OpenSSL hold the certificate to the name
        // (wildcards included), so a mismatch ends the handshake like a bad chain.
        if (!name.empty() && s->param.verify_peer) SSL_set1_host(s->ssl, name.c_str());
    }
    if (status != PJ_SUCCESS) {
        onHandshakeComplete(s, status);
        return;
    }
    continueHandshake(s);
}

// Reads until OpenSSL asks to wait. One pass isn't enough: OpenSSL may hold decrypted bytes of a
// record already taken from the socket, for which the loop would report no further event.
void readAvailable(pj_ssl_sock_t *s) {
    std::vector<char> buf(std::max(1500u, s->param.read_buffer_size));
    while (s->state == State::Established && !s->closed) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_read(s->ssl, buf.data(), static_cast<int>(buf.size()));
        if (rc <= 0) {
            int err = SSL_get_error(s->ssl, rc);
            if (err == SSL_ERROR_WANT_READ) return;
            if (err == SSL_ERROR_WANT_WRITE) {
                s->wantsWrite = true;
                return;
            }
            // The state changes before the callback, so a send from inside it is refused with
            // PJ_EINVALIDOP.
            pj_status_t status = failureOf(err);
            s->state = State::Closed;
            if (s->param.cb.on_data_read) s->param.cb.on_data_read(s, nullptr, 0, status, nullptr);
            return;
        }
        s->rx.append(buf.data(), static_cast<std::size_t>(rc));
        // The callback gets everything unread so far and says how many bytes at the end it wants
        // to see again: with 100 bytes in rx and a remainder of 30, the first 70 go and the next
        // read is appended to the other 30. A remainder above the size keeps it all; without a
        // callback the bytes are dropped.
        pj_size_t remainder = 0;
        if (s->param.cb.on_data_read) s->param.cb.on_data_read(s, s->rx.data(), s->rx.size(), PJ_SUCCESS, &remainder);
        if (s->closed) return;
        s->rx.erase(0, s->rx.size() - std::min<pj_size_t>(remainder, s->rx.size()));
    }
}

// Returns the bytes taken, 0 when OpenSSL has to wait for the socket, or the negated status on
// failure; pj statuses are positive, so the sign tells them apart.
pj_ssize_t writeSome(pj_ssl_sock_t *s, const char *data, std::size_t len) {
    s->wantsWrite = false;
    ERR_clear_error();
    errno = 0;
    int rc = SSL_write(s->ssl, data, static_cast<int>(len));
    if (rc > 0) return rc;
    int err = SSL_get_error(s->ssl, rc);
    if (err == SSL_ERROR_WANT_WRITE) {
        PJ_LOG(4, ("DEBUGMSG", "SSL_ERROR_WANT_WRITE"));
        s->wantsWrite = true;
        return 0;
    }
    if (err == SSL_ERROR_WANT_READ) {
        PJ_LOG(4, ("DEBUGMSG", "SSL_ERROR_WANT_READ"));
        return 0;
    }
    return -failureOf(err);
}

// Drains tx in order and reports the sum once, after the loop. A wait leaves the rest for a later
// event. A write failure is reported through on_data_read, with null data and the status. Bytes
// that pj_ssl_sock_send wrote at once are not counted here.
void flush(pj_ssl_sock_t *s) {
    pj_ssize_t total = 0;
    while (!s->tx.empty() && s->state == State::Established) {
        pj_ssize_t n = writeSome(s, s->tx.data(), s->tx.size());
        if (n < 0) {
            s->state = State::Closed;
            if (s->param.cb.on_data_read) s->param.cb.on_data_read(s, nullptr, 0, static_cast<pj_status_t>(-n), nullptr);
            return;
        }
        if (n == 0) break;
        s->tx.erase(0, static_cast<std::size_t>(n));
        total += n;
    }
    if (total > 0 && s->param.cb.on_data_sent) s->param.cb.on_data_sent(s, total);
}

void onIo(pj_ssl_sock_t *s, std::uint32_t events);

// The loop's handler of the socket's descriptor, through a new gate.
std::function<void(std::uint32_t)> ioHandler(pj_ssl_sock_t *s) {
    s->gate = std::make_shared<IoGate>(s->grp_lock, s);
    return [gate = s->gate](std::uint32_t events) {
        pj_grp_lock_acquire(gate->lock);
        if (gate->sock) onIo(gate->sock, events);
        pj_grp_lock_release(gate->lock);
    };
}

// One event can carry the socket through several stages: when a read event completes the
// handshake, the code goes straight on to read, since application data may have come along with
// the last handshake bytes. A stage may run a callback, so closed is checked again before the
// next.
void onIo(pj_ssl_sock_t *s, std::uint32_t events) {
    enter(s);
    // A finished connect shows up as writable whether it worked or not; SO_ERROR tells which.
    if (s->state == State::Connecting && (events & (pj::kIoWrite | pj::kIoError))) {
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ssl_sock_set_sni(s, err ? PJ_STATUS_FROM_OS(err) : PJ_SUCCESS);
    } else if (s->state == State::Handshaking) {
        continueHandshake(s);
    }
    if (!s->closed && s->state == State::Established) {
        if (events & (pj::kIoRead | pj::kIoError)) readAvailable(s);
        if (!s->closed && s->state == State::Established) flush(s);
    }
    if (!s->closed) updateInterest(s);
    leave(s);
}

// The timer may fire just as another thread finishes the handshake; enter() waits for the lock,
// and the state test then drops the stale timeout.
void on_handshake_timeout(pj_timer_heap_t *, pj_timer_entry *e) {
    auto *s = static_cast<pj_ssl_sock_t *>(e->user_data);
    enter(s);
    if (s->state == State::Connecting || s->state == State::Handshaking) {
        PJ_LOG(1, (kSender, "SSL timeout after %d.%ds", static_cast<int>(s->param.timeout.sec),
                   static_cast<int>(s->param.timeout.msec)));
        onHandshakeComplete(s, PJ_ETIMEDOUT);
    }
    leave(s);
}

void applySockopts(pj_ssl_sock_t *s) {
    for (const auto &o : s->param.sockopt_params)
        if (::setsockopt(s->fd, o.level, o.optname, &o.value, sizeof(o.value)) != 0)
            PJ_LOG(4, (kSender, "Unable to set socket option %d/%d to %d: %s", o.level, o.optname, o.value,
                       pj::errorText(pj_get_netos_error()).c_str()));
}

}  // namespace

void pj_ssl_sock_param_default(pj_ssl_sock_param *param) {
    if (param) *param = pj_ssl_sock_param{};
}

pj_status_t pj_ssl_sock_create(const pj_ssl_sock_param *param, pj_ssl_sock_t **ssock) {
    if (!param || !param->loop || !ssock) return PJ_EINVAL;
    if (param->sock_af != AF_INET && param->sock_af != AF_INET6) return PJ_EINVAL;
    ERR_clear_error();
    auto *s = new pj_ssl_sock_t;
    s->param = *param;
    if (param->grp_lock) {
        s->grp_lock = param->grp_lock;
        pj_grp_lock_add_ref(s->grp_lock);
    } else {
        pj_grp_lock_create(&s->grp_lock);
    }
    pj_timer_entry_init(&s->timer, 0, s, &on_handshake_timeout);
    *ssock = s;
    return PJ_SUCCESS;
}

// Makes a context that many sockets can share: put it in param.ctx and init_ossl_ctx takes a
// reference per socket. The caller owns the one returned here.
pj_status_t pj_ssl_sock_make_context(const pj_ssl_sock_param *param, const pj_ssl_cert_t *cert, bool server,
                                     SSL_CTX **ctx) {
    if (!param || !ctx) return PJ_EINVAL;
    return buildContext(*param, cert, server, ctx);
}

pj_status_t pj_ssl_sock_set_certificate(pj_ssl_sock_t *s, const pj_ssl_cert_t *cert) {
    if (!s || !cert) return PJ_EINVAL;
    s->cert = std::make_unique<pj_ssl_cert_t>(*cert);
    return PJ_SUCCESS;
}

// Makes, tunes and binds a descriptor, then leaves the rest to ssl_sock_connect_socket.
// PJ_EPENDING is the good result. A socket that already has a descriptor or was closed is refused
// with PJ_EINVALIDOP.
pj_status_t pj_ssl_sock_start_connect(pj_ssl_sock_t *s, const pj_sockaddr *local, const pj_sockaddr *remote,
                                      int addr_len) {
    if (!s || !remote || addr_len <= 0) return PJ_EINVAL;
    if (s->fd >= 0 || s->closed) return PJ_EINVALIDOP;
    s->fd = ::socket(s->param.sock_af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return pj_get_netos_error();
    pj_status_t qos = pj_sock_apply_qos2(s->fd, s->param.qos_type, &s->param.qos_params, 3, kSender, "TLS socket");
    if (qos != PJ_SUCCESS && !s->param.qos_ignore_error) {
        resetState(s);
        return qos;
    }
    // Options go in before bind because some, such as SO_REUSEADDR, have no effect on it
    // afterwards.
    applySockopts(s);
    pj_sockaddr bind{};
    if (local && local->addr.sa_family == s->param.sock_af) bind = *local;
    else pj_sockaddr_init(s->param.sock_af, &bind, "", 0);
    if (::bind(s->fd, &bind.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&bind))) != 0) {
        pj_status_t status = pj_get_netos_error();
        resetState(s);
        return status;
    }
    socklen_t len = sizeof(s->local);
    ::getsockname(s->fd, &s->local.addr, &len);
    PJ_LOG(3, (kSender, "Socket bind address %s", pj_sockaddr_print(&s->local, 3).c_str()));
    int fd = s->fd;
    s->fd = -1;
    return ssl_sock_connect_socket(s, fd, remote, addr_len, false);
}

// The overload called here hands back a descriptor, and connected is passed on as true, so no
// connect() follows and remote is just recorded for pj_ssl_sock_get_info. The local address isn't
// used. A proxy failure of whatever kind comes back as PJ_EUNKNOWN.
pj_status_t connect_via_proxy(pj_ssl_sock_t *s, const pj_sockaddr *, const pj_sockaddr *remote, int addr_len,
                              const char *proxy, const pj_str_t &credentials, const pj_str_t &target_host) {
    if (!s || !remote || addr_len <= 0) return PJ_EINVAL;
    if (s->fd >= 0 || s->closed) return PJ_EINVALIDOP;
    int fd = -1;
    if (connect_via_proxy(proxy, credentials, target_host, &fd) != PJ_SUCCESS) {
        resetState(s);
        return PJ_EUNKNOWN;
    }
    s->fd = fd;
    applySockopts(s);
    s->fd = -1;
    return ssl_sock_connect_socket(s, fd, remote, addr_len, true);
}

// Takes over fd, and a failure closes it. A failed registration or an immediate connect() error is
// returned directly, without a callback; later errors, those of makeSsl included, go to
// on_connect_complete while this returns PJ_EPENDING. The callback may therefore run before the
// function returns, and may even have closed the socket.
pj_status_t ssl_sock_connect_socket(pj_ssl_sock_t *s, int fd, const pj_sockaddr *remote, int addr_len,
                                    bool connected) {
    if (!s || fd < 0 || !remote || addr_len <= 0) return PJ_EINVAL;
    enter(s);
    s->fd = fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::memcpy(&s->remote, remote, std::min<std::size_t>(static_cast<std::size_t>(addr_len), sizeof(s->remote)));
    pj_status_t status = s->param.loop->addSocket(fd, pj::kIoRead | pj::kIoWrite,
                                                  ioHandler(s));
    if (status != PJ_SUCCESS) {
        resetState(s);
    } else {
        s->watching = true;
        if (connected) {
            // The tunnel is up: no handshake timer on this path.
            ssl_sock_set_sni(s, PJ_SUCCESS);
        } else {
            if (PJ_TIME_VAL_MSEC(s->param.timeout) > 0)
                s->param.loop->timers().schedule(&s->timer, PJ_TIME_VAL_MSEC(s->param.timeout));
            s->state = State::Connecting;
            if (::connect(fd, &remote->addr, static_cast<socklen_t>(addr_len)) == 0) {
                ssl_sock_set_sni(s, PJ_SUCCESS);
            } else if (errno != EINPROGRESS) {
                status = pj_get_netos_error();
                resetState(s);
            }
        }
    }
    if (!s->closed && s->fd >= 0) {
        socklen_t len = sizeof(s->local);
        ::getsockname(s->fd, &s->local.addr, &len);
        updateInterest(s);
    }
    leave(s);
    return status == PJ_SUCCESS ? PJ_EPENDING : status;
}

// Runs the server side on an already accepted descriptor. If one of the two checks at the top
// refuses the call, the caller keeps fd; after them it belongs to the socket and is closed on
// failure. Errors before the handshake are returned, those during it go to on_connect_complete.
pj_status_t ssl_sock_accept_socket(pj_ssl_sock_t *s, int fd, const pj_sockaddr *remote, int addr_len) {
    if (!s || fd < 0 || !remote || addr_len <= 0) return PJ_EINVAL;
    if (s->fd >= 0 || s->closed) return PJ_EINVALIDOP;
    enter(s);
    s->server = true;
    s->fd = fd;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    applySockopts(s);
    std::memcpy(&s->remote, remote, std::min<std::size_t>(static_cast<std::size_t>(addr_len), sizeof(s->remote)));
    pj_status_t status = s->param.loop->addSocket(fd, pj::kIoRead, ioHandler(s));
    if (status == PJ_SUCCESS) {
        s->watching = true;
        status = makeSsl(s);
    }
    if (status != PJ_SUCCESS) {
        resetState(s);
    } else {
        // Scheduled before the first handshake step, so that onHandshakeComplete can cancel it if
        // that step already ends the handshake.
        if (PJ_TIME_VAL_MSEC(s->param.timeout) > 0)
            s->param.loop->timers().schedule(&s->timer, PJ_TIME_VAL_MSEC(s->param.timeout));
        SSL_set_accept_state(s->ssl);
        continueHandshake(s);
        if (!s->closed) updateInterest(s);
    }
    leave(s);
    return status == PJ_SUCCESS ? PJ_EPENDING : status;
}

// PJ_SUCCESS means written or queued, not received. With tx empty the data is tried at once; with
// bytes already waiting it must go behind them, or the stream would be out of order.
pj_status_t pj_ssl_sock_send(pj_ssl_sock_t *s, const void *data, pj_size_t size) {
    if (!s || (!data && size)) return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    if (s->state != State::Established || s->closed) return PJ_EINVALIDOP;
    const char *p = static_cast<const char *>(data);
    if (s->tx.empty()) {
        pj_ssize_t n = writeSome(s, p, size);
        if (n < 0) return static_cast<pj_status_t>(-n);
        p += n;
        size -= static_cast<pj_size_t>(n);
        if (size == 0) return PJ_SUCCESS;
    }
    // With a send_buffer_size of 65536 or less the limit is 65536: on top of 60000 waiting bytes
    // 5000 more fit, while 6000 more get PJ_ENOMEM.
    if (s->tx.size() + size > std::max<std::size_t>(s->param.send_buffer_size, 65536)) return PJ_ENOMEM;
    s->tx.append(p, size);
    updateInterest(s);
    return PJ_SUCCESS;
}

// Without an SSL object just the addresses and the established flag are filled in. verify_status
// is set for an established connection alone, while cipher and certificate, if known by then, can
// also be read inside a failed on_connect_complete.
pj_status_t pj_ssl_sock_get_info(pj_ssl_sock_t *s, pj_ssl_sock_info *info) {
    if (!s || !info) return PJ_EINVAL;
    pj::GrpLockGuard guard(s->grp_lock);
    *info = pj_ssl_sock_info{};
    info->established = s->state == State::Established;
    info->local_addr = s->local;
    info->remote_addr = s->remote;
    if (!s->ssl) return PJ_SUCCESS;
    if (const SSL_CIPHER *c = SSL_get_current_cipher(s->ssl)) info->cipher = SSL_CIPHER_get_protocol_id(c);
    if (info->established) info->verify_status = verifyStatusOf(s);
    if (X509 *peer = SSL_get1_peer_certificate(s->ssl)) {
        info->remote_subject = x509Subject(peer);
        info->remote_cert_info = pj_ssl_cert_info_text(peer, "");
        X509_free(peer);
    }
    return PJ_SUCCESS;
}

void *pj_ssl_sock_get_user_data(pj_ssl_sock_t *s) { return s ? s->param.user_data : nullptr; }
pj_grp_lock_t *pj_ssl_sock_get_grp_lock(pj_ssl_sock_t *s) { return s ? s->grp_lock : nullptr; }

// s must not be used after this. Inside a callback the object outlives the call: busy is above
// zero, so leave() frees it later, and a second close in that time does nothing.
pj_status_t pj_ssl_sock_close(pj_ssl_sock_t *s) {
    if (!s) return PJ_EINVAL;
    pj_grp_lock_t *lock = s->grp_lock;
    pj_grp_lock_add_ref(lock);
    pj_grp_lock_acquire(lock);
    if (!s->closed) {
        s->closed = true;
        // Sends close_notify without waiting for the peer's. It has to come before resetState,
        // which frees ssl and closes the descriptor.
        if (s->ssl && s->state == State::Established) SSL_shutdown(s->ssl);
        resetState(s);
        s->state = State::Closed;
        if (s->busy == 0) release(s);
    }
    pj_grp_lock_release(lock);
    pj_grp_lock_dec_ref(lock);
    return PJ_SUCCESS;
}

void ssl_sock_dump_cert_info(pj_ssl_sock_t *s) {
    if (!s) return;
    pj::GrpLockGuard guard(s->grp_lock);
    dumpCertInfo(s->ssl, s->ssl ? verifyStatusOf(s) : 0);
}

// Tries the alternative names first, then the subject's common name, then dev_subject as the start
// of the text after the first "/CN=" in the subject. The first two ignore case but want the whole
// text to match, so a wildcard entry matches just its literal self. verifyStatusOf calls it for
// clients that don't verify the peer, where OpenSSL wasn't given the name.
bool pj_ssl_cert_matches_name(X509 *cert, std::string_view name, std::string_view dev_subject) {
    if (!cert) return false;
    auto same = [&](std::string_view a) {
        return a.size() == name.size() && strncasecmp(a.data(), name.data(), a.size()) == 0;
    };
    bool match = false;
    if (auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !match; ++i) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
            if (g->type == GEN_DNS || g->type == GEN_URI) {
                const ASN1_STRING *s = g->type == GEN_DNS ? g->d.dNSName : g->d.uniformResourceIdentifier;
                std::string_view text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                                      static_cast<std::size_t>(ASN1_STRING_length(s)));
                // An entry such as sip:host or sips:host is cut after the colon and leaves host to
                // compare; URIs of other schemes are passed over.
                if (g->type == GEN_URI) {
                    const bool sip = text.size() >= 4 && strncasecmp(text.data(), "sip:", 4) == 0;
                    const bool sips = text.size() >= 5 && strncasecmp(text.data(), "sips:", 5) == 0;
                    if (!sip && !sips) continue;
                    text.remove_prefix(text.find(':') + 1);
                }
                match = same(text);
            } else if (g->type == GEN_IPADD) {
                const std::string ip = ipText(g->d.iPAddress);
                std::string bare(name);
                if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
                match = !ip.empty() && strcasecmp(ip.c_str(), bare.c_str()) == 0;
            }
        }
        GENERAL_NAMES_free(names);
    }
    if (match) return true;
    char cn[256] = {};
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    if (n > 0 && same(std::string_view(cn, static_cast<std::size_t>(n)))) return true;
    // Any text starts with an empty one, so without this test an empty dev_subject would match
    // whichever certificate has a common name.
    if (dev_subject.empty()) return false;
    const std::string subject = x509Subject(cert);
    std::size_t at = subject.find("/CN=");
    return at != std::string::npos && std::string_view(subject).substr(at + 4).starts_with(dev_subject);
}
