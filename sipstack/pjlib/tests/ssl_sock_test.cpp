// The TLS socket's handshake timer (direct connects only), the certificate name check, and
// sends that wait for a peer that does not read, against a listener that accepts and never
// answers, a TLS socket of the server side, and certificates made by openssl.
#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A TCP listener on loopback that never speaks; the kernel completes connects to it.
struct SilentListener {
    // The socket is opened by the member initialiser, before the constructor body binds it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    pj_sockaddr addr{};
    SilentListener() {
        pj_sockaddr_init(AF_INET, &addr, "127.0.0.1", 0);
        ::bind(fd, &addr.addr, sizeof(sockaddr_in));
        ::listen(fd, 4);
        // Port 0 lets the kernel choose, which keeps parallel runs apart; the chosen port is read
        // back so that addr can be connected to.
        socklen_t len = sizeof(addr);
        ::getsockname(fd, &addr.addr, &len);
    }
    ~SilentListener() { ::close(fd); }
};

// Shared by the tests that capture the log; each of them clears it before installing its capture
// function.
std::vector<std::string> gLines;

// A client TLS socket on a loop whose clock moves only when told, so long waits cost no real time.
// The clock is declared before the loop that uses it and therefore outlives it, and the destructor
// closes the socket while the loop still exists.
struct Handshake {
    pj::FakeClock clock;
    pj::EventLoop loop{clock};
    pj_ssl_sock_t *sock = nullptr;
    std::vector<pj_status_t> completions;

    Handshake() {
        pj_ssl_sock_param param;
        pj_ssl_sock_param_default(&param);
        param.loop = &loop;
        param.timeout = pj_time_val{30, 0};
        param.server_name = "relay.example";
        // The callback holds this, so the object has to stay where it was built. Every completion
        // is kept, which lets a test notice a second one as well as a missing one.
        param.cb.on_connect_complete = [this](pj_ssl_sock_t *, pj_status_t st) { completions.push_back(st); };
        EXPECT_EQ(pj_ssl_sock_create(&param, &sock), PJ_SUCCESS);
    }
    ~Handshake() { pj_ssl_sock_close(sock); }
    // Runs a fixed number of rounds and not until something happens, because the tests also have
    // to show that nothing happens.
    void pollFor(int rounds) {
        for (int i = 0; i < rounds; ++i) loop.poll(5);
    }
};

}  // namespace

TEST(SslSock, OnlyADirectHandshakeTimesOut) {
    SilentListener server;
    gLines.clear();
    pj_log_set_log_func([](int, const char *data, int len) { gLines.emplace_back(data, static_cast<std::size_t>(len)); });

    Handshake direct;
    ASSERT_EQ(pj_ssl_sock_start_connect(direct.sock, nullptr, &server.addr, sizeof(sockaddr_in)), PJ_EPENDING);
    direct.pollFor(20);  // connected, the client hello out, no answer
    EXPECT_TRUE(direct.completions.empty());
    // The clock counts in milliseconds: 30'000 is exactly the 30 seconds of param.timeout. The
    // polls before it let the connect finish and the timer start; the polls after it let the timer
    // fire.
    direct.clock.advance(30'000);
    direct.pollFor(2);
    // Comparing the whole vector also proves that the timeout is reported once only.
    EXPECT_EQ(direct.completions, std::vector<pj_status_t>{PJ_ETIMEDOUT});

    // An already connected socket (as a tunnel gives) waits for ever.
    Handshake tunnelled;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, &server.addr.addr, sizeof(sockaddr_in)), 0);
    // This socket has the same 30 second timeout in its parameters, but it is handed a descriptor
    // that is already connected. An hour of clock time then brings no completion, and the timer
    // count of 0 shows that no timer is left waiting.
    ASSERT_EQ(ssl_sock_connect_socket(tunnelled.sock, fd, &server.addr, sizeof(sockaddr_in), true), PJ_EPENDING);
    tunnelled.pollFor(5);
    tunnelled.clock.advance(3'600'000);
    tunnelled.pollFor(5);
    EXPECT_TRUE(tunnelled.completions.empty());
    EXPECT_EQ(tunnelled.loop.timers().count(), 0u);

    // The capture is taken out before the lines are counted, so nothing more is added to gLines
    // during the loop.
    pj_log_set_log_func(nullptr);
    int timeouts = 0, binds = 0;
    for (const std::string &l : gLines) {
        timeouts += l.find("SSL timeout after 30.0s") != std::string::npos;
        // Two connections were started but one such line is expected: the direct connect logs its
        // bind address, the one given a ready descriptor does not.
        binds += l.find("Socket bind address 0.0.0.0:") != std::string::npos;
    }
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(binds, 1);
}

// Makes one certificate with the openssl command and asks for different names against it. The
// command must be on the path, otherwise the first assertion ends the test.
TEST(SslSock, CertificateNamesAreMatchedByAlternativeNameThenCommonName) {
    const auto dir = std::filesystem::temp_directory_path() / ("kst-ssl-names-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string();
    // The alternative names hold a DNS name, an IP address and two URIs, of which one has the SIP
    // scheme in capitals. The common name is not among them, so a match on it can only come from
    // the subject.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem").string() + " -out " +
                            cert + " -days 2 -subj /CN=cn.example/emailAddress=dev@example.test -addext "
                            "subjectAltName=DNS:a.example,IP:192.0.2.7,URI:SIP:svc.example,URI:http://web.example "
                            ">/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    FILE *f = std::fopen(cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(x, nullptr);
    struct Case {
        const char *name;
        // A piece of the subject that lets a certificate pass although the name asked for is not
        // in it. In the table "cn.example/emailAddress=dev@" fits the subject made above, while
        // the same text ending in "x" does not.
        const char *devSubject;
        bool matches;
    } cases[] = {
        {"A.EXAMPLE", "", true},          // alternative DNS name, any case
        {"192.0.2.7", "", true},          // alternative IP address
        {"svc.example", "", true},        // a SIP URI's text after its scheme
        {"web.example", "", false},       // other URIs do not count
        {"http://web.example", "", false},
        {"CN.example", "", true},         // the common name last
        {"other.example", "", false},
        {"other.example", "cn.example/emailAddress=dev@", true},  // the development certificate
        {"other.example", "cn.example/emailAddress=x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pj_ssl_cert_matches_name(x, c.name, c.devSubject), c.matches) << c.name << " " << c.devSubject;
    X509_free(x);
    std::filesystem::remove_all(dir);
}

TEST(SslSock, VerificationTextsFollowTheFlags) {
    const pj_uint32_t two = PJ_SSL_CERT_EUNTRUSTED | PJ_SSL_CERT_EIDENTITY_NOT_MATCH;
    // One text comes back for each flag set, here in the order untrusted, then identity.
    EXPECT_EQ(pj_ssl_cert_get_verify_status_strings(two),
              (std::vector<std::string>{"The certificate is untrusted",
                                        "The server identity does not match to any identities specified in the "
                                        "certificate"}));
    // The second argument caps the number of texts: two flags are set, one text is returned.
    EXPECT_EQ(pj_ssl_cert_get_verify_status_strings(two, 1).size(), 1u);
    EXPECT_TRUE(pj_ssl_cert_get_verify_status_strings(0).empty());
    // OpenSSL's verification codes are folded into the flags: a self-signed certificate counts as
    // untrusted, an expired one as a fault of the validity period.
    EXPECT_EQ(pj_ssl_cert_verify_flag_from_x509(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), PJ_SSL_CERT_EUNTRUSTED);
    EXPECT_EQ(pj_ssl_cert_verify_flag_from_x509(X509_V_ERR_HOSTNAME_MISMATCH), PJ_SSL_CERT_EIDENTITY_NOT_MATCH);
    EXPECT_EQ(pj_ssl_cert_verify_flag_from_x509(X509_V_ERR_CERT_HAS_EXPIRED), PJ_SSL_CERT_EVALIDITY_PERIOD);
}

// Both ends run in this one thread and move only when their loop is polled. The test first leaves
// the server's loop alone until the client's send is refused, then polls both and compares what
// arrived with what was accepted.
TEST(SslSock, SendsWaitForAPeerThatDoesNotReadAndArriveWhole) {
    const auto dir = std::filesystem::temp_directory_path() / ("kst-ssl-send-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "key.pem").string() +
                            " -out " + (dir / "cert.pem").string() + " -days 2 -subj /CN=peer.example >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    gLines.clear();
    pj_log_set_log_func([](int, const char *data, int len) { gLines.emplace_back(data, static_cast<std::size_t>(len)); });
    // The level is global and is put back at the end. The lines counted further down have to get
    // through at level 4.
    const int savedLevel = pj_log_get_level();
    pj_log_set_level(4);

    // Each side on a loop of its own, so that the server can stop reading.
    pj::EventLoop clientLoop, serverLoop;
    std::vector<pj_status_t> done;
    std::string got;
    pj_ssize_t sentLater = 0;
    pj_ssl_sock_param cp;
    pj_ssl_sock_param_default(&cp);
    cp.loop = &clientLoop;
    // The server's parameters are copied from these, so both ends report to the same vector and a
    // size of 2 means that both handshakes have ended.
    cp.cb.on_connect_complete = [&](pj_ssl_sock_t *, pj_status_t st) { done.push_back(st); };
    cp.cb.on_data_sent = [&](pj_ssl_sock_t *, pj_ssize_t n) { sentLater += n; };
    pj_ssl_sock_param sp = cp;
    sp.loop = &serverLoop;
    // Cleared so that sentLater counts the client's delayed bytes alone.
    sp.cb.on_data_sent = nullptr;
    sp.cb.on_data_read = [&](pj_ssl_sock_t *, const void *data, pj_size_t size, pj_status_t st, pj_size_t *) {
        if (st == PJ_SUCCESS) got.append(static_cast<const char *>(data), size);
    };
    pj_ssl_sock_t *client = nullptr, *server = nullptr;
    ASSERT_EQ(pj_ssl_sock_create(&cp, &client), PJ_SUCCESS);
    ASSERT_EQ(pj_ssl_sock_create(&sp, &server), PJ_SUCCESS);
    pj_ssl_cert_t cert;
    cert.cert_file = (dir / "cert.pem").string();
    cert.privkey_file = (dir / "key.pem").string();
    ASSERT_EQ(pj_ssl_sock_set_certificate(server, &cert), PJ_SUCCESS);
    int fds[2];
    // Counts afresh from gLines at each call, so it has to be called after the handshake to mean
    // anything.
    const auto ecdhLines = [] {
        int n = 0;
        for (const std::string &l : gLines) n += l.find("SSL ECDH initialized (automatic), faster PFS ciphers enabled") != std::string::npos;
        return n;
    };
    // A connected pair stands in for TCP and needs no listener. It has no IP address of its own,
    // so both sides are given the made-up peer below.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pj_sockaddr peer;
    pj_sockaddr_init(AF_INET, &peer, "127.0.0.1", 5061);
    // Neither handshake can end inside its starting call, as each needs answers from the other
    // side. The loop below polls the two in turn, at most 400 rounds, so a stuck handshake fails
    // the assertion and does not hang.
    ASSERT_EQ(ssl_sock_accept_socket(server, fds[1], &peer, sizeof(sockaddr_in)), PJ_EPENDING);
    ASSERT_EQ(ssl_sock_connect_socket(client, fds[0], &peer, sizeof(sockaddr_in), true), PJ_EPENDING);
    for (int i = 0; i < 400 && done.size() < 2; ++i) {
        clientLoop.poll(5);
        serverLoop.poll(5);
    }
    ASSERT_EQ(done, (std::vector<pj_status_t>{PJ_SUCCESS, PJ_SUCCESS}));
    EXPECT_EQ(ecdhLines(), 1) << "the server's context only";

    // The server reads nothing: the socket fills, then the send buffer, which refuses more.
    std::string sent;
    pj_status_t st = PJ_SUCCESS;
    for (int i = 0; i < 1000 && st == PJ_SUCCESS; ++i) {
        // The letter changes with each chunk and repeats after 26, so lost or swapped neighbouring
        // chunks show up in the final comparison.
        std::string chunk(16384, static_cast<char>('a' + i % 26));
        st = pj_ssl_sock_send(client, chunk.data(), chunk.size());
        // Only accepted chunks are recorded. The refused one must not reach the peer even in part,
        // or got would be longer than sent.
        if (st == PJ_SUCCESS) sent += chunk;
        clientLoop.poll(0);
    }
    EXPECT_EQ(st, PJ_ENOMEM);
    int wantWrite = 0;
    for (const std::string &l : gLines)
        wantWrite += l.find("DEBUGMSG") != std::string::npos && l.find("SSL_ERROR_WANT_WRITE") != std::string::npos;
    EXPECT_GE(wantWrite, 1);

    // Once it reads, what waited goes out and everything arrives in order.
    for (int i = 0; i < 2000 && got.size() < sent.size(); ++i) {
        // The server reads first, which makes room in the socket for the client's waiting data in
        // the same round.
        serverLoop.poll(1);
        clientLoop.poll(1);
    }
    // Shows that some bytes really waited and were reported through the callback later on.
    EXPECT_GT(sentLater, 0);
    EXPECT_EQ(got.size(), sent.size());
    // A plain truth check, since EXPECT_EQ would print both very long strings on a failure.
    EXPECT_TRUE(got == sent);

    // The callbacks refer to local variables and the sockets to the two loops, so both sockets are
    // closed before the function ends.
    pj_ssl_sock_close(client);
    pj_ssl_sock_close(server);
    pj_log_set_log_func(nullptr);
    pj_log_set_level(savedLevel);
    std::filesystem::remove_all(dir);
}
