// A request through MULTIPORT against sipp behind stunnel on 443 and 5061: it leaves on
// both TLS connections, each copy rewritten to plain TLS and marked as not proxied; with
// an HTTP proxy (tinyproxy) a third copy goes through a tunnel to 443.
// Runs in a network namespace of its own (in_netns), so 443 and 5061 are ours.
#include <pjsip/sip_transport_multiport_kst.h>

#include "sip_test_util.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace siptest;

namespace {

// sipp behind stunnel on 443 and 5061; sipp on 443 waits for `on443` INVITEs.
struct TlsServers {
    // One TLS door and the plain TCP port behind it: stunnel accepts on tlsPort, strips the TLS
    // and forwards to sipp on sippPort.
    struct Path {
        int tlsPort;
        int sippPort;
    };
    // The TLS ports are fixed because the tests expect the copies on exactly these two; the sipp
    // ports can be any free ones, since only stunnel connects to them.
    std::vector<Path> paths{{443, freePort()}, {5061, freePort()}};
    std::vector<std::unique_ptr<Process>> processes;
    std::filesystem::path dir;

    // Expects cert.pem and key.pem to be in d already, as the stunnel configuration names them
    // there. Each path gets its own sipp, and a single stunnel serves both paths.
    TlsServers(const std::filesystem::path &d, int on443) : dir(d) {
        std::ofstream conf(dir / "stunnel.conf");
        conf << "foreground = yes\npid =\n";
        for (const Path &p : paths)
            conf << "[sip-" << p.tlsPort << "]\naccept = 127.0.0.1:" << p.tlsPort << "\nconnect = 127.0.0.1:"
                 << p.sippPort << "\ncert = " << (dir / "cert.pem").string() << "\nkey = " << (dir / "key.pem").string()
                 << "\n";
        // Flushes the configuration to disk before stunnel starts below; left to the destructor,
        // it would be written only when the constructor returns, and stunnel could read an empty
        // or partial file.
        conf.close();
        // Each sipp logs its messages to a file named after the TLS port in front of it, such as
        // msg-443.log, so a test can tell which connection carried a copy. The limit given with -m
        // is on443 for 443 and always 1 for 5061.
        for (const Path &p : paths)
            processes.push_back(std::make_unique<Process>(
                std::vector<std::string>{"sipp", "-sn", "uas", "-t", "t1", "-i", "127.0.0.1", "-p",
                                         std::to_string(p.sippPort), "-m", std::to_string(p.tlsPort == 443 ? on443 : 1),
                                         "-nostdin", "-timeout", "20s", "-trace_msg", "-message_file",
                                         (dir / ("msg-" + std::to_string(p.tlsPort) + ".log")).string()},
                dir));
        processes.push_back(std::make_unique<Process>(std::vector<std::string>{"stunnel", (dir / "stunnel.conf").string()}, dir));
    }
    // Checks sipp before the stunnel port that leads to it, and gives up at the first port that
    // does not come up.
    bool ready() const {
        for (const Path &p : paths)
            if (!waitListening(p.sippPort) || !waitListening(p.tlsPort)) return false;
        return true;
    }
    // Takes the TLS port, not sipp's own, and reads the whole log anew on each call, so it can be
    // polled while sipp is still writing.
    std::string received(int port) const { return readAll(dir / ("msg-" + std::to_string(port) + ".log")); }
};

pjsip_tx_data *multiportInvite(pjsip_endpoint *endpt) {
    pjsip_tx_data *invite = nullptr;
    EXPECT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("INVITE"),
                                         "sip:service@127.0.0.1:5061;transport=multiport", "<sip:caller@127.0.0.1>;tag=1",
                                         "<sip:service@127.0.0.1>", "<sip:caller@127.0.0.1>", "", 1, "", &invite),
              PJ_SUCCESS);
    // The header has to be in the message beforehand, since the rewriting only overwrites its
    // value in place. "false" gives it five characters, which "true" plus one blank fills exactly.
    std::vector<pjsip_hdr> proxyHdr;
    EXPECT_EQ(pjsip_parse_hdr("X-Proxy-Transport", "false", proxyHdr), PJ_SUCCESS);
    invite->msg.add_hdr(proxyHdr.at(0));
    return invite;
}

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(MultiportPeer, AnInviteLeavesOnBothTlsConnectionsAsPlainTls) {
    if (const char *skip = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << skip;
    ScratchDir dir("multiport");
    ASSERT_TRUE(makeCertificate(dir.path()));
    // Without a proxy only the direct connection reaches 443, so sipp there expects a single
    // INVITE.
    TlsServers servers(dir.path(), 1);
    ASSERT_TRUE(servers.ready());

    Endpoint holder("multiport-caller");
    pjsip_endpoint *endpt = holder.get();
    pjsip_tls_setting tls;
    pjsip_tls_setting_default(&tls);
    // The certificate stunnel presents serves as the CA list as well, so the client can verify it
    // without any outside authority.
    tls.ca_list_pem = readAll(dir.path() / "cert.pem");
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    pjsip_tpfactory *factory = nullptr;
    // MULTIPORT has no connections of its own and draws its sub-transports from the TLS factory,
    // so that must be registered before the request is sent.
    ASSERT_EQ(pjsip_tls_transport_start2(endpt, &tls, &local, nullptr, 1, &factory), PJ_SUCCESS);
    ASSERT_EQ(pjsip_multiport_transport_start(endpt, false), PJ_SUCCESS);

    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. The reset below matters when the test is repeated in one process.
    static int completions = 0;
    completions = 0;
    ASSERT_EQ(pjsip_endpt_send_request_stateless(endpt, multiportInvite(endpt), nullptr,
                                                 [](void *, pjsip_tx_data *, pj_ssize_t) { ++completions; }),
              PJ_SUCCESS);

    // Waits for both logs, as the two connections are set up independently and either copy may
    // arrive first.
    pumpUntil({endpt}, [&] {
        return servers.received(443).find("INVITE sip:") != std::string::npos &&
               servers.received(5061).find("INVITE sip:") != std::string::npos;
    });
    for (int port : {443, 5061}) {
        SCOPED_TRACE(port);
        std::string text = servers.received(port);
        // "MULTIPORT" has nine characters, so "TLS" is padded with six blanks; with the blank that
        // was already there, seven stand before the address.
        EXPECT_NE(text.find("Via: SIP/2.0/TLS       128.0.0.1:5061"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Proxy-Transport: false"), std::string::npos) << text;
        // The request line keeps one blank before its version.
        EXPECT_NE(text.find(";transport=TLS SIP/2.0\r\n"), std::string::npos) << text;
    }
    // The caller heard once that its request went out.
    EXPECT_EQ(completions, 1);
}

TEST(MultiportPeer, WithAProxyTheThirdCopyLeavesThroughTheTunnel) {
    if (const char *skip = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << skip;
    ScratchDir dir("multiport-proxy");
    ASSERT_TRUE(makeCertificate(dir.path()));
    // Sipp on 443 gets two INVITEs here, the direct one and the tunnelled one.
    TlsServers servers(dir.path(), 2);
    ASSERT_TRUE(servers.ready());
    const int proxyPort = freePort();
    {
        // The inner block closes the file, and so flushes it, before tinyproxy reads it.
        // ConnectPort limits tunnels to port 443, the only one this test asks for.
        std::ofstream conf(dir.path() / "tinyproxy.conf");
        conf << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort 443\nLogFile \""
             << (dir.path() / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
    }
    Process tinyproxy({"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()}, dir.path());
    ASSERT_TRUE(waitListening(proxyPort));

    Endpoint holder("multiport-proxied-caller");
    pjsip_endpoint *endpt = holder.get();
    // Set before the request is sent, because the proxied sub-transport is created only when the
    // endpoint has a proxy address.
    endpt->proxy_addr = "127.0.0.1:" + std::to_string(proxyPort);
    pjsip_tls_setting tls;
    pjsip_tls_setting_default(&tls);
    tls.ca_list_pem = readAll(dir.path() / "cert.pem");
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    ASSERT_EQ(pjsip_tls_transport_start2(endpt, &tls, &local, nullptr, 1, nullptr), PJ_SUCCESS);
    // Registers the factory for the tunnelled TLS type, from which MULTIPORT takes its third
    // sub-transport; the plain TLS factory above supplies the other two.
    ASSERT_EQ(pjsip_tls_via_transport_start2(endpt, &tls, &local, nullptr, 1, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjsip_multiport_transport_start(endpt, false), PJ_SUCCESS);
    ASSERT_EQ(pjsip_endpt_send_request_stateless(endpt, multiportInvite(endpt), nullptr, nullptr), PJ_SUCCESS);

    pumpUntil({endpt}, [&] {
        // Counts sipp's receipt lines rather than INVITE texts, since a message repeated in the
        // log would be counted twice.
        return countOf(servers.received(443), "TCP message received [") == 2 &&
               servers.received(5061).find("INVITE sip:") != std::string::npos;
    });
    const std::string on443 = servers.received(443);
    // Two connections to 443: the direct one and the tunnel (sipp repeats the second in its log).
    EXPECT_EQ(countOf(on443, "TCP message received ["), 2) << on443;
    EXPECT_NE(on443.find("X-Proxy-Transport: false"), std::string::npos) << on443;
    // The blank after "true" is the padding that keeps the value as long as "false".
    EXPECT_NE(on443.find("X-Proxy-Transport: true \r\n"), std::string::npos) << on443;
    EXPECT_NE(servers.received(5061).find("X-Proxy-Transport: false"), std::string::npos);
    // A name that does not resolve goes to the proxy, for port 443 of that name.
    pjsip_tx_data *options = nullptr;
    // The .invalid domain is reserved and never resolves, so the name itself has to be handed to
    // the proxy. This request asks for plain tls, not multiport.
    ASSERT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("OPTIONS"), "sip:service@nosuchhost.invalid;transport=tls",
                                         "<sip:caller@127.0.0.1>;tag=2", "<sip:service@nosuchhost.invalid>",
                                         "<sip:caller@127.0.0.1>", "", 1, "", &options),
              PJ_SUCCESS);
    // The outcome of the send is not checked: the tunnel cannot reach such a host, and only the
    // proxy's log of the attempt matters.
    pjsip_endpt_send_request_stateless(endpt, options, nullptr, nullptr);
    pumpUntil({endpt}, [&] { return readAll(dir.path() / "tinyproxy.log").find("nosuchhost.invalid:443") != std::string::npos; });
    EXPECT_NE(readAll(dir.path() / "tinyproxy.log").find("nosuchhost.invalid:443"), std::string::npos);
    // The tunnel asked for port 443 of the request's host.
    EXPECT_NE(readAll(dir.path() / "tinyproxy.log").find("127.0.0.1:443"), std::string::npos)
        << readAll(dir.path() / "tinyproxy.log");
}
