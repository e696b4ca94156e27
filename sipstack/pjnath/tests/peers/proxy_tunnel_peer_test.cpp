// Tunnels through HTTP proxies to a TLS server on 443: tinyproxy, the NTLM-only proxy,
// tinyproxy with Basic credentials, a proxy that is down; the debug log keeps credentials out.
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include "nat_peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

using namespace natpeers;

namespace {

// One entry for each call of the log callback. All tests in the process share it, so each case
// clears it before its tunnel; otherwise a match could come from an earlier case.
std::vector<std::string> gLines;
void capture(int, const char *data, int len) { gLines.emplace_back(data, len); }

// Every Proxy-Authorization line shows the scheme and hides its value.
bool credentialsHidden() {
    // Counting the headers makes a log without any return false, so a run that never logged one
    // cannot pass as hidden.
    int seen = 0;
    for (const auto &l : gLines) {
        for (std::size_t at = l.find("Proxy-Authorization:"); at != std::string::npos;
             at = l.find("Proxy-Authorization:", at + 1)) {
            ++seen;
            // With no newline after `at`, the count is still larger than what is left, and substr
            // stops at the end of the entry. A carriage return before the newline would stay in
            // the line and fail the check below.
            std::string line = l.substr(at, l.find('\n', at) - at);
            // Nine is the length of " [hidden]". Only the end is compared, so the scheme in front
            // of it may be anything.
            if (line.size() < 9 || line.compare(line.size() - 9, 9, " [hidden]") != 0) return false;
        }
    }
    return seen > 0;
}

std::string joined() {
    std::string all;
    for (const auto &l : gLines) all += l + "\n";
    return all;
}

bool logged(const std::string &needle) {
    for (const auto &l : gLines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Logs captured at level 5 for the test's span.
struct LogCapture {
    // Initialised before the constructor's body runs, so it holds the level from before the change
    // to 5.
    int saved = pj_log_get_level();
    LogCapture() {
        gLines.clear();
        pj_log_set_log_func(&capture);
        pj_log_set_level(5);
    }
    ~LogCapture() {
        pj_log_set_log_func(nullptr);
        pj_log_set_level(saved);
    }
};

// openssl s_server on 127.0.0.1:443 with a certificate for the address.
struct TlsServer {
    Child child;
    bool ready = false;
    explicit TlsServer(const std::filesystem::path &dir) {
        // Without a certificate no child is started and `ready` stays false, which the test
        // asserts on.
        if (!makeCertificate(dir)) return;
        child = Child({"openssl", "s_server", "-accept", "127.0.0.1:443", "-cert", (dir / "cert.pem").string(), "-key",
                       (dir / "key.pem").string(), "-naccept", "8", "-quiet"},
                      dir / "s_server.out");
        ready = waitListening("tcp", "127.0.0.1", 443);
    }
};

// A TLS handshake on the tunnelled socket: the tunnel reaches the server.
bool handshakes(int fd) {
    // On a non-blocking socket SSL_connect would return at once, wanting more data, and that would
    // count as a failure. Blocking mode lets the single call finish the handshake.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A silent peer makes the handshake fail after five seconds without data instead of hanging
    // the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    // SSL_set_fd does not hand over ownership, so freeing the SSL object leaves `fd` open for the
    // caller to close.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ok;
}

// The result points into `s` without copying, so `s` must outlive every use of it.
pj_str_t text(const std::string &s) { return pj_str_t{const_cast<char *>(s.data()), static_cast<pj_ssize_t>(s.size())}; }

struct Attempt {
    pj_status_t status;
    int fd;
};
Attempt tunnel(int proxyPort, const std::string &cred, const std::string &host = "127.0.0.1") {
    // Zeroed first, so `fd` starts as 0: the -1 that the refused cases expect has to be written by
    // connect_via_proxy.
    Attempt a{};
    const std::string proxy = "127.0.0.1:" + std::to_string(proxyPort);
    a.status = connect_via_proxy(proxy.c_str(), text(cred), text(host), &a.fd);
    return a;
}

}  // namespace

TEST(ProxyTunnelPeer, OpensTunnelsThroughTinyproxyAndTheNtlmProxy) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("proxy-tunnel");
    TlsServer server(dir);
    ASSERT_TRUE(server.ready) << server.child.output();
    Tinyproxy tiny(dir / "tiny", 3128, {443});
    ASSERT_TRUE(tiny.ready());
    NtlmProxy ntlm(dir, 8080, "alice", "s3cret");
    ASSERT_TRUE(ntlm.ready()) << ntlm.log();
    LogCapture logs;

    struct Case {
        const char *name;
        int port;
        std::string cred;
    } cases[] = {
        {"tinyproxy, empty credentials", 3128, ""},
        {"NTLM proxy, right credentials", 8080, "alice:s3cret"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        gLines.clear();
        Attempt a = tunnel(tc.port, tc.cred);
        // Fatal on failure, because the checks below use and close the descriptor.
        ASSERT_EQ(a.status, PJ_SUCCESS);
        EXPECT_TRUE(logged("Attempting to connect to 127.0.0.1:443 via proxy 127.0.0.1:" + std::to_string(tc.port)));
        EXPECT_TRUE(logged("Transport connected to proxy successfully : sockfd " + std::to_string(a.fd)));
        EXPECT_TRUE(logged("cURLDBG Info=> "));
        // The easy handle is gone; the socket it opened lives on and carries TLS.
        EXPECT_TRUE(handshakes(a.fd));
        ::close(a.fd);
        // credentialsHidden() needs at least one header line, and the case with empty credentials
        // is not expected to log one.
        if (!tc.cred.empty()) {
          EXPECT_TRUE(credentialsHidden()) << joined();
        }
    }
    EXPECT_NE(ntlm.log().find("CONNECT 127.0.0.1:443 as alice"), std::string::npos) << ntlm.log();
}

TEST(ProxyTunnelPeer, RefusedTunnelsAreUnknownFailuresWithCurlsText) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("proxy-tunnel-fail");
    Tinyproxy basic(dir / "basic", 3129, {443}, "bob", "basicpw");
    ASSERT_TRUE(basic.ready());
    NtlmProxy ntlm(dir, 8080, "alice", "s3cret");
    ASSERT_TRUE(ntlm.ready()) << ntlm.log();
    LogCapture logs;

    struct Case {
        const char *name;
        int port;
        std::string cred, host, curlText;
    } cases[] = {
        {"NTLM proxy, wrong password", 8080, "alice:wrong", "127.0.0.1", "Failure when receiving data from the peer"},
        {"NTLM proxy, empty credentials", 8080, "", "127.0.0.1", "Failure when receiving data from the peer"},
        {"Basic-only proxy", 3129, "bob:basicpw", "127.0.0.1", "Failure when receiving data from the peer"},
        {"proxy down", 3130, "alice:s3cret", "127.0.0.1", "Couldn't connect to server"},
        {"host name of 251 characters", 3129, "", std::string(251, 'a'), "URL using bad/illegal format or missing URL"},
    };
    // No proxy is started on port 3130, so that case fails at the connection itself.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        gLines.clear();
        Attempt a = tunnel(tc.port, tc.cred, tc.host);
        EXPECT_EQ(a.status, PJ_EUNKNOWN);
        EXPECT_EQ(a.fd, -1);
        EXPECT_TRUE(logged("Unable to connect via proxy. Curl Error: [" + tc.curlText + "]")) << joined();
        if (!tc.cred.empty() && tc.port == 8080) {
          EXPECT_TRUE(credentialsHidden()) << joined();
        }
        EXPECT_FALSE(logged("Proxy-Authorization: Basic"));
    }
    // A 250-character name is tried, through port 443 of that name.
    gLines.clear();
    // The status is ignored; only the logged attempt counts. With the refused 251-character case,
    // it pins the longest accepted name at 250.
    tunnel(3129, "", std::string(250, 'b'));
    EXPECT_TRUE(logged("Attempting to connect to " + std::string(250, 'b') + ":443 via proxy"));
    // Basic credentials never travel: only NTLM is offered.
    EXPECT_EQ(readFile(dir / "basic" / "tinyproxy.log").find("Basic"), std::string::npos);
}
