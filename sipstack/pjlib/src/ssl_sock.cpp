/*
 * Builds the OpenSSL contexts that TLS connections run on and turns OpenSSL errors into status
 * codes. pj_ssl_make_context takes a certificate record, loads trust from its PEM text or its CA
 * file and folder, then the certificate and key files the record calls for. A PEM text goes
 * through ssl_sock_load_trust_store, which first adds what the current system store object
 * returns. That object is shared state behind a mutex, created on first use unless another was
 * set. Failures pass through get_ssl_status, whose packed codes sslStrerror unpacks into text once
 * registerErrors has hooked it in.
 */
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

constexpr const char *kSender = "ssl_sock_ossl";
constexpr pj_status_t kSslErrStart = 470000;
constexpr pj_status_t kSslErrSpace = 50000;

// "Root" is the system's trusted directory; there is no separate intermediate store.
class LinuxStores final : public pj_ssl_system_stores {
public:
    // Returns DER, one vector per certificate, taking the first certificate of a .pem file and
    // skipping files without a readable one. A name other than "Root" or a folder that can't be
    // opened gives nullopt, while an empty vector is a valid answer.
    std::optional<std::vector<std::vector<std::uint8_t>>> open(const std::string &name) override {
        if (name != "Root") return std::nullopt;
        DIR *dir = opendir("/etc/ssl/certs");
        if (!dir) return std::nullopt;
        std::vector<std::vector<std::uint8_t>> out;
        while (dirent *e = readdir(dir)) {
            std::string file = e->d_name;
            // The length test drops a bare ".pem" and also keeps size() - 4 from wrapping round
            // for names such as "..", where compare would throw.
            if (file.size() < 5 || file.compare(file.size() - 4, 4, ".pem") != 0) continue;
            std::ifstream in("/etc/ssl/certs/" + file);
            std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
            if (!bio) continue;
            if (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                int n = i2d_X509(x, nullptr);
                if (n > 0) {
                    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
                    unsigned char *p = der.data();
                    i2d_X509(x, &p);
                    out.push_back(std::move(der));
                }
                X509_free(x);
            }
            BIO_free(bio);
        }
        closedir(dir);
        return out;
    }
};

std::mutex gStoresMutex;
std::shared_ptr<pj_ssl_system_stores> gStores;

std::string subjectOf(X509 *x) {
    char buf[256] = {};
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
    return buf;
}

// The store takes its own reference, so the caller still frees x. A failure is logged and
// swallowed, so one repeated or refused certificate doesn't stop the rest.
void addToStore(X509_STORE *store, X509 *x) {
    // OpenSSL 3 takes a duplicate without complaint; it is still reported and skipped.
    X509_OBJECT *probe = X509_OBJECT_new();
    X509_OBJECT_set1_X509(probe, x);
    // The object list belongs to the store and may change under another thread, so the lookup runs
    // under the store's lock. The lock is dropped before X509_STORE_add_cert, which takes it
    // itself.
    X509_STORE_lock(store);
    const bool present = X509_OBJECT_retrieve_match(X509_STORE_get0_objects(store), probe) != nullptr;
    X509_STORE_unlock(store);
    X509_OBJECT_free(probe);
    if (present || X509_STORE_add_cert(store, x) != 1) {
        ERR_clear_error();
        PJ_LOG(1, (kSender, "adding cert %s to store fails", subjectOf(x).c_str()));
    }
}

void addSystemStore(X509_STORE *store, const char *name) {
    auto certs = pj_ssl_get_system_stores().open(name);
    if (!certs) return;
    for (const auto &der : *certs) {
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!x) continue;
        addToStore(store, x);
        X509_free(x);
    }
}

// Turns a status back into OpenSSL's reason text by undoing the packing of get_ssl_status: 494134
// gives 24134, which splits into library 20 (24134 / 1200) and reason 134 (24134 % 1200).
pj_str_t sslStrerror(pj_status_t status, char *buf, pj_size_t size) {
    unsigned long code = static_cast<unsigned long>(status - kSslErrStart);
    const char *reason = nullptr;
    // Codes over 50000 were stored as their reason alone.
    if (code >= 1200) code = ERR_PACK(code / 1200, 0, code % 1200);
    reason = ERR_reason_error_string(code);
    int n = reason ? std::snprintf(buf, size, "%s", reason)
                   : std::snprintf(buf, size, "Unknown OpenSSL error %lu", code);
    return pj_str_t{buf, n < 0 ? 0 : std::min<pj_ssize_t>(n, static_cast<pj_ssize_t>(size) - 1)};
}

void registerErrors() {
    static std::once_flag once;
    std::call_once(once, [] { pj_register_strerror(kSslErrStart, kSslErrSpace, &sslStrerror); });
}

std::string copyOf(const pj_str_t *s) { return std::string(pj_strview(*s)); }

}  // namespace

pj_status_t pj_ssl_cert_load_from_files(const pj_str_t *CA_file, const pj_str_t *CA_pem, const pj_str_t *cert_file,
                                        const pj_str_t *privkey_file, const pj_str_t *privkey_pass,
                                        std::unique_ptr<pj_ssl_cert_t> *out) {
    if (!CA_file || !cert_file || !privkey_file || !out) return PJ_EINVAL;
    auto cert = std::make_unique<pj_ssl_cert_t>();
    cert->CA_file = copyOf(CA_file);
    if (CA_pem && CA_pem->ptr) cert->CA_pem = copyOf(CA_pem);
    cert->cert_file = copyOf(cert_file);
    cert->privkey_file = copyOf(privkey_file);
    if (privkey_pass) cert->privkey_pass = copyOf(privkey_pass);
    *out = std::move(cert);
    return PJ_SUCCESS;
}

pj_ssl_system_stores &pj_ssl_get_system_stores() {
    std::lock_guard lock(gStoresMutex);
    if (!gStores) gStores = std::make_shared<LinuxStores>();
    return *gStores;
}

void pj_ssl_set_system_stores(std::shared_ptr<pj_ssl_system_stores> stores) {
    std::lock_guard lock(gStoresMutex);
    gStores = std::move(stores);
}

// Returns 0 on success and 1 on failure. A null text or context counts as nothing to do; with a
// length of zero or less just the system certificates are added.
int ssl_sock_load_trust_store(SSL_CTX *ctx, const char *pem, long len) {
    if (!pem || !ctx) return 0;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (!store) {
        PJ_LOG(1, (kSender, "get cert store fails"));
        return 1;
    }
    addSystemStore(store, "Root");
    addSystemStore(store, "Ca");
    if (len <= 0) return 0;
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::string_view rest(pem, static_cast<std::size_t>(len));
    // One certificate is parsed per pass, and pieceLen is at least 1, so the loop ends. A piece
    // without a readable certificate stops the load with 1; those added before it stay in the
    // store.
    while (!rest.empty()) {
        std::size_t end = rest.find(kEnd);
        // A piece runs through the marker and the line end after it.
        std::size_t pieceLen = end == std::string_view::npos ? rest.size()
                                                              : std::min(rest.size(), end + kEnd.size() + 1);
        BIO *bio = BIO_new_mem_buf(rest.data(), static_cast<int>(pieceLen));
        if (!bio) {
            PJ_LOG(1, (kSender, "creating bio buffer fails"));
            return 1;
        }
        X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!x) {
            PJ_LOG(1, (kSender, "creating cert fails"));
            return 1;
        }
        addToStore(store, x);
        X509_free(x);
        rest.remove_prefix(pieceLen);
    }
    return 0;
}

// Takes the oldest error off this thread's OpenSSL queue and packs it: library 20 with reason 134
// becomes 20 * 1200 + 134 = 24134, so 494134 is returned. An empty queue gives 470000, which is
// still not PJ_SUCCESS, so callers may return the result as a failure.
pj_status_t get_ssl_status(unsigned long *last_native) {
    registerErrors();
    unsigned long e = ERR_get_error();
    char text[257] = {};
    ERR_error_string_n(e, text, sizeof(text));
    PJ_LOG(3, (kSender, "Openssl error string: %s", text));
    if (e == 1) e = ERR_get_error();
    if (last_native) *last_native = e;
    // Reason cut to 12 bits: a system error's reason is a whole errno.
    const unsigned long library = static_cast<unsigned long>(ERR_GET_LIB(e)),
                        reason = static_cast<unsigned long>(ERR_GET_REASON(e)) & 0xFFFu;
    unsigned long s = library * 1200ul + reason;
    if (s > 50000) s = reason;
    return kSslErrStart + static_cast<pj_status_t>(s);
}

pj_status_t pj_ssl_make_context(const pj_ssl_cert_t *cert, bool server, SSL_CTX **out) {
    registerErrors();
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return get_ssl_status();
    // The status is taken first, while the failed call's error is still in the queue. The context
    // is freed here, so the failing steps below just return, leaving *out as it was.
    auto fail = [&](const char *format, const std::string &what) {
        pj_status_t status = get_ssl_status();
        PJ_LOG(1, (kSender, format, what.c_str()));
        SSL_CTX_free(ctx);
        return status;
    };
    // Without trusted certificates of its own (a text, a file or a folder) the system's store is
    // the trust; with them, only they are.
    if (!cert || (!cert->CA_pem && cert->CA_file.empty() && cert->CA_path.empty())) SSL_CTX_set_default_verify_paths(ctx);
    if (cert) {
        if (cert->CA_pem) {
            if (ssl_sock_load_trust_store(ctx, cert->CA_pem->c_str(), static_cast<long>(cert->CA_pem->size())) != 0)
                return fail("Error loading cert '%s'", *cert->CA_pem);
        } else if (!cert->CA_file.empty() || !cert->CA_path.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, cert->CA_file.empty() ? nullptr : cert->CA_file.c_str(),
                                              cert->CA_path.empty() ? nullptr : cert->CA_path.c_str()) != 1)
                return fail(cert->CA_file.empty() ? "Error loading CA path '%s'" : "Error loading CA list file '%s'",
                            cert->CA_file.empty() ? cert->CA_path : cert->CA_file);
        }
        // The callback has to be in place before the key file is read, since that is when OpenSSL
        // asks for the password of an encrypted key. The string is borrowed from the record, not
        // copied; the cast just fits the void pointer, as the callback doesn't change it.
        if (!cert->privkey_pass.empty()) {
            SSL_CTX_set_default_passwd_cb(ctx, &pj_ssl_password_callback);
            SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string *>(&cert->privkey_pass));
        }
        if (!cert->CA_pem && !cert->cert_file.empty() &&
            SSL_CTX_use_certificate_chain_file(ctx, cert->cert_file.c_str()) != 1)
            return fail("Error loading certificate chain file '%s'", cert->cert_file);
        if (!cert->privkey_file.empty() &&
            SSL_CTX_use_PrivateKey_file(ctx, cert->privkey_file.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("Error adding private key from '%s'", cert->privkey_file);
        // A server's forward secrecy: OpenSSL picks the ECDHE group itself.
        if (server && !cert->privkey_file.empty())
            PJ_LOG(4, (kSender, "SSL ECDH initialized (automatic), faster PFS ciphers enabled"));
        // The record may go before the context: the password is needed only above.
        SSL_CTX_set_default_passwd_cb(ctx, nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    }
    *out = ctx;
    return PJ_SUCCESS;
}

// OpenSSL goes by the returned length, so no terminator is written. A password longer than the
// buffer is cut to size bytes.
int pj_ssl_password_callback(char *buf, int size, int, void *user) {
    const auto *pass = static_cast<const std::string *>(user);
    int n = static_cast<int>(std::min<std::size_t>(pass->size(), static_cast<std::size_t>(size)));
    std::memcpy(buf, pass->data(), static_cast<std::size_t>(n));
    return n;
}
