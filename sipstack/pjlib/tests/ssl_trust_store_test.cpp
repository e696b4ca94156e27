/*
 * Makes certificates in memory and checks which of them an OpenSSL context ends up trusting,
 * whether they come from system stores, PEM text or a CA file. The fixture replaces the system
 * stores with a fake and captures the log, because skipped duplicates and the cause of a failure
 * are told apart by log lines. Stores, log settings and OpenSSL's error queue outlive a test, so
 * the fixture resets them after each one. The last test checks how queued OpenSSL errors become a
 * status.
 */
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gLines;
void capture(int, const char *data, int len) { gLines.emplace_back(data, len); }

// Counts lines and not occurrences: a line holding the text twice adds one.
int countWith(const std::string &needle) {
    int n = 0;
    for (const auto &l : gLines) n += l.find(needle) != std::string::npos;
    return n;
}

// A self-signed certificate named cn, as PEM text and DER bytes.
struct TestCert {
    std::string pem;
    std::vector<std::uint8_t> der;
};
// Each call makes a new key, so two calls with the same name still give different certificates. A
// duplicate therefore has to reuse the same TestCert.
TestCert makeCert(const std::string &cn) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // 86400 seconds make the certificate valid for one day from now.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    // This name belongs to the certificate: entries added to it change x directly, and it is not
    // freed separately.
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // Issuer equal to subject makes it self-signed. The subject has to be complete before it is
    // copied here, and signing comes last because the signature covers all of these fields.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free.
    TestCert c{std::string(data, static_cast<std::size_t>(n)), {}};
    // With a null output i2d_X509 only returns the length. The second call writes the bytes and
    // moves its pointer past them, which is why it gets the copy p.
    int len = i2d_X509(x, nullptr);
    c.der.resize(static_cast<std::size_t>(len));
    unsigned char *p = c.der.data();
    i2d_X509(x, &p);
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

class FakeStores final : public pj_ssl_system_stores {
public:
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> stores;
    std::optional<std::vector<std::vector<std::uint8_t>>> open(const std::string &name) override {
        auto it = stores.find(name);
        // A store that does not exist gives nullopt, which is not the same as a store that exists
        // and holds no certificates.
        if (it == stores.end()) return std::nullopt;
        return it->second;
    }
};

class TrustStore : public ::testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        pj_log_set_log_func(&capture);
        saved = pj_log_get_level();
        pj_log_set_level(5);
        fake = std::make_shared<FakeStores>();
        pj_ssl_set_system_stores(fake);
        ctx = SSL_CTX_new(TLS_client_method());
    }
    void TearDown() override {
        SSL_CTX_free(ctx);
        pj_ssl_set_system_stores(nullptr);
        pj_log_set_log_func(nullptr);
        pj_log_set_level(saved);
        // Failed loads can leave errors in OpenSSL's queue for this thread, where a later test
        // would read them as its own.
        ERR_clear_error();
    }
    // Counts all objects in the context's store. The list is borrowed from the store and must not
    // be freed.
    int certsInStore() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

    int saved = 0;
    std::shared_ptr<FakeStores> fake;
    SSL_CTX *ctx = nullptr;
};

}  // namespace

TEST_F(TrustStore, StoresAndPemTextAddUpSkippingDuplicates) {
    TestCert a = makeCert("a.test"), b = makeCert("b.test"), c = makeCert("c.test"), d = makeCert("d.test");
    const std::string four = a.pem + b.pem + c.pem + d.pem;
    struct Case {
        const char *name;
        // Certificates of the two stores as DER bytes, under the names "Root" and "Ca". In the
        // last case a and b come from the stores, then the PEM text brings b again and c: three
        // are stored and one is reported as a duplicate.
        std::vector<std::vector<std::uint8_t>> root, ca;
        std::string pem;
        int stored, duplicates;
    } cases[] = {
        {"four PEM certificates", {}, {}, four, 4, 0},
        {"empty PEM text: the stores alone", {a.der}, {b.der}, "", 2, 0},
        {"one certificate in Root and Ca", {a.der}, {a.der}, "", 1, 1},
        {"stores then PEM, overlapping", {a.der}, {b.der}, b.pem + c.pem, 3, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Certificates pile up in a context, so each case needs a new one; the last is freed by
        // TearDown.
        SSL_CTX_free(ctx);
        ctx = SSL_CTX_new(TLS_client_method());
        gLines.clear();
        fake->stores = {{"Root", tc.root}, {"Ca", tc.ca}};
        // Duplicates do not count as failure: the result is 0 in every case, and only the log
        // shows them.
        EXPECT_EQ(ssl_sock_load_trust_store(ctx, tc.pem.c_str(), static_cast<long>(tc.pem.size())), 0);
        EXPECT_EQ(certsInStore(), tc.stored);
        EXPECT_EQ(countWith("to store fails"), tc.duplicates);
    }
    // Missing stores are passed over in silence.
    fake->stores.clear();
    gLines.clear();
    EXPECT_EQ(ssl_sock_load_trust_store(ctx, "", 0), 0);
    EXPECT_TRUE(gLines.empty());
}

TEST_F(TrustStore, PieceThatIsNoCertificateFails) {
    TestCert a = makeCert("a.test");
    // A good certificate comes first and the second piece has proper markers around a body that
    // cannot be decoded. One bad piece is enough to make the whole call return 1.
    const std::string bad = a.pem + "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(ssl_sock_load_trust_store(ctx, bad.c_str(), static_cast<long>(bad.size())), 1);
    EXPECT_EQ(countWith("creating cert fails"), 1);
    // Without a context there is nothing to fill, and the call returns 0 whatever the text.
    EXPECT_EQ(ssl_sock_load_trust_store(nullptr, bad.c_str(), 1), 0);
}

TEST_F(TrustStore, ContextFromCertificateRecord) {
    TestCert a = makeCert("a.test");
    // The result points into the given string without copying it, so that string must outlive
    // every use. This is why the strings passed in are named variables and not temporaries.
    auto str = [](const std::string &s) { return pj_str_t{const_cast<char *>(s.c_str()), static_cast<pj_ssize_t>(s.size())}; };
    const std::string missing = "/nonexistent/file.pem", none, pem = a.pem;
    struct Case {
        const char *name;
        bool withPem;
        // The missing path in these fields works as a probe: a field that is read makes the
        // context fail with its own message, a field that is ignored does no harm.
        std::string caFile, certFile, keyFile;
        const char *failure;  // log text, null when the context is made
    } cases[] = {
        {"PEM text ignores CA file and chain", true, missing, missing, none, nullptr},
        {"PEM text still loads the key", true, none, none, missing, "Error adding private key from"},
        {"no PEM text and nothing else", false, none, none, none, nullptr},
        {"no PEM text, CA file used", false, missing, none, none, "Error loading CA list file"},
        {"no PEM text, chain used", false, none, missing, none, "Error loading certificate chain file"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        gLines.clear();
        std::unique_ptr<pj_ssl_cert_t> cert;
        pj_str_t caFile = str(tc.caFile), pemText = str(pem), certFile = str(tc.certFile), keyFile = str(tc.keyFile),
                 pass = str(none);
        // Loading only fills the record and succeeds even for paths that do not exist; the files
        // are opened when the context is made.
        ASSERT_EQ(pj_ssl_cert_load_from_files(&caFile, tc.withPem ? &pemText : nullptr, &certFile, &keyFile, &pass, &cert),
                  PJ_SUCCESS);
        SSL_CTX *made = nullptr;
        pj_status_t status = pj_ssl_make_context(cert.get(), false, &made);
        if (tc.failure) {
            // Failures that come from OpenSSL are mapped to statuses from 470000 up to 519999.
            EXPECT_GE(status, 470000);
            EXPECT_LT(status, 520000);
            EXPECT_EQ(countWith(tc.failure), 1);
        } else {
            EXPECT_EQ(status, PJ_SUCCESS);
            SSL_CTX_free(made);
        }
    }
    std::unique_ptr<pj_ssl_cert_t> cert;
    pj_str_t e = str(none);
    // A null string is not an empty one: a null CA file or key file is refused, although null PEM
    // text was accepted in the loop above.
    EXPECT_EQ(pj_ssl_cert_load_from_files(nullptr, &e, &e, &e, &e, &cert), PJ_EINVAL);
    EXPECT_EQ(pj_ssl_cert_load_from_files(&e, &e, &e, nullptr, &e, &cert), PJ_EINVAL);
}

// A context given a CA file trusts that file only; one given nothing trusts the system's store
// (which OpenSSL takes from SSL_CERT_FILE and SSL_CERT_DIR when they are set).
TEST_F(TrustStore, ACaFileIsTheOnlyTrust) {
    const TestCert ours = makeCert("ca.test"), system = makeCert("system.test");
    const auto dir = std::filesystem::temp_directory_path() / ("kst-ca-only-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "certs");
    std::ofstream(dir / "ca.pem") << ours.pem;
    // The stream is a temporary, so the file is written out and closed by the end of this
    // statement, before any context reads it.
    std::ofstream(dir / "system.pem") << system.pem;
    const char *savedFile = std::getenv("SSL_CERT_FILE"), *savedDir = std::getenv("SSL_CERT_DIR");
    // Copied now because setenv may invalidate what getenv returned. Afterwards the pointers only
    // tell whether the variables were set at all.
    const std::string oldFile = savedFile ? savedFile : "", oldDir = savedDir ? savedDir : "";
    ::setenv("SSL_CERT_FILE", (dir / "system.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);

    // Verifies the certificate against the context's store with no further certificates to help.
    // As it is self-signed, it passes only when that store itself supplies it.
    auto trusts = [](SSL_CTX *made, const TestCert &c) {
        const unsigned char *p = c.der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(c.der.size()));
        X509_STORE_CTX *v = X509_STORE_CTX_new();
        X509_STORE_CTX_init(v, SSL_CTX_get_cert_store(made), x, nullptr);
        const bool ok = X509_verify_cert(v) == 1;
        X509_STORE_CTX_free(v);
        X509_free(x);
        return ok;
    };
    auto str = [](const std::string &s) { return pj_str_t{const_cast<char *>(s.c_str()), static_cast<pj_ssize_t>(s.size())}; };
    const std::string caFile = (dir / "ca.pem").string(), none;
    // SSL_CERT_FILE names the system certificate and SSL_CERT_DIR an empty directory, so the
    // machine's own certificates cannot affect either case.
    struct Case {
        const char *name;
        std::string caFile;
        bool trustsOurs, trustsSystem;
    } cases[] = {{"CA file", caFile, true, false}, {"nothing given", none, false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<pj_ssl_cert_t> cert;
        pj_str_t ca = str(c.caFile), e = str(none);
        ASSERT_EQ(pj_ssl_cert_load_from_files(&ca, nullptr, &e, &e, &e, &cert), PJ_SUCCESS);
        pj_ssl_sock_param param;
        pj_ssl_sock_param_default(&param);
        SSL_CTX *made = nullptr;
        ASSERT_EQ(pj_ssl_sock_make_context(&param, cert.get(), false, &made), PJ_SUCCESS);
        EXPECT_EQ(trusts(made, ours), c.trustsOurs);
        EXPECT_EQ(trusts(made, system), c.trustsSystem);
        SSL_CTX_free(made);
    }
    // A variable that was not set before is removed again, since an empty value would not be the
    // same as none.
    if (savedFile) ::setenv("SSL_CERT_FILE", oldFile.c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    if (savedDir) ::setenv("SSL_CERT_DIR", oldDir.c_str(), 1);
    else ::unsetenv("SSL_CERT_DIR");
    std::filesystem::remove_all(dir);
}

TEST_F(TrustStore, StatusFromTheOldestOfTwoQueuedErrors) {
    ERR_clear_error();
    // OpenSSL keeps errors in the order raised, so this one is the oldest and the one the status
    // must come from.
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    unsigned long native = 0;
    pj_status_t status = get_ssl_status(&native);
    // The status packs library and reason together: library 20 and reason 134 give 470000 + 24000
    // + 134 = 494134.
    EXPECT_EQ(status, 470000 + ERR_LIB_SSL * 1200 + SSL_R_CERTIFICATE_VERIFY_FAILED);
    EXPECT_EQ(ERR_GET_REASON(native), SSL_R_CERTIFICATE_VERIFY_FAILED);
    EXPECT_EQ(countWith("Openssl error string: "), 1);
    EXPECT_EQ(countWith("certificate verify failed"), 1);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_X509);  // the second stays queued
    char buf[128];
    EXPECT_EQ(std::string(pj_strview(pj_strerror(status, buf, sizeof(buf)))), "certificate verify failed");
    // A library number past the range keeps the reason alone.
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, 7);
    // ERR_LIB_USER is 128, and 128 * 1200 would lead far beyond 519999, so the library is dropped
    // and the status is 470007.
    EXPECT_EQ(get_ssl_status(), 470000 + 7);
}
