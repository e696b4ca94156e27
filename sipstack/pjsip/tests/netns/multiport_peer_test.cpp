// A request through MULTIPORT against sipp behind stunnel on 443 and 5061: it leaves on
// both TLS connections, each copy rewritten to plain TLS and marked as not proxied.
// Runs in a network namespace of its own (in_netns), so 443 and 5061 are ours.
#include <pjsip/sip_transport_multiport_kst.h>

#include "sip_test_util.h"

#include <cstdlib>
#include <fstream>

using namespace siptest;

TEST(MultiportPeer, AnInviteLeavesOnBothTlsConnectionsAsPlainTls) {
    if (const char *skip = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << skip;
    ScratchDir dir("multiport");
    ASSERT_TRUE(makeCertificate(dir.path()));
    struct Path {
        int tlsPort;
        int sippPort;
    } paths[] = {{443, freePort()}, {5061, freePort()}};
    {
        std::ofstream conf(dir.path() / "stunnel.conf");
        conf << "foreground = yes\npid =\n";
        for (const Path &p : paths)
            conf << "[sip-" << p.tlsPort << "]\naccept = 127.0.0.1:" << p.tlsPort << "\nconnect = 127.0.0.1:"
                 << p.sippPort << "\ncert = " << (dir.path() / "cert.pem").string()
                 << "\nkey = " << (dir.path() / "key.pem").string() << "\n";
    }
    std::vector<std::unique_ptr<Process>> sipps;
    for (const Path &p : paths)
        sipps.push_back(std::make_unique<Process>(
            std::vector<std::string>{"sipp", "-sn", "uas", "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(p.sippPort),
                                     "-m", "1", "-nostdin", "-timeout", "20s", "-trace_msg", "-message_file",
                                     (dir.path() / ("msg-" + std::to_string(p.tlsPort) + ".log")).string()},
            dir.path()));
    Process stunnel({"stunnel", (dir.path() / "stunnel.conf").string()}, dir.path());
    for (const Path &p : paths) {
        ASSERT_TRUE(waitListening(p.sippPort));
        ASSERT_TRUE(waitListening(p.tlsPort));
    }

    Endpoint holder("multiport-caller");
    pjsip_endpoint *endpt = holder.get();
    pjsip_tls_setting tls;
    pjsip_tls_setting_default(&tls);
    tls.ca_list_pem = readAll(dir.path() / "cert.pem");
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    pjsip_tpfactory *factory = nullptr;
    ASSERT_EQ(pjsip_tls_transport_start2(endpt, &tls, &local, nullptr, 1, &factory), PJ_SUCCESS);
    ASSERT_EQ(pjsip_multiport_transport_start(endpt, false), PJ_SUCCESS);

    pjsip_tx_data *invite = nullptr;
    ASSERT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("INVITE"),
                                         "sip:service@127.0.0.1:5061;transport=multiport", "<sip:caller@127.0.0.1>;tag=1",
                                         "<sip:service@127.0.0.1>", "<sip:caller@127.0.0.1>", "", 1, "", &invite),
              PJ_SUCCESS);
    std::vector<pjsip_hdr> proxyHdr;
    ASSERT_EQ(pjsip_parse_hdr("X-Proxy-Transport", "false", proxyHdr), PJ_SUCCESS);
    invite->msg.add_hdr(proxyHdr.at(0));
    static int completions = 0;
    completions = 0;
    ASSERT_EQ(pjsip_endpt_send_request_stateless(endpt, invite, nullptr,
                                                 [](void *, pjsip_tx_data *, pj_ssize_t) { ++completions; }),
              PJ_SUCCESS);

    auto received = [&](int port) { return readAll(dir.path() / ("msg-" + std::to_string(port) + ".log")); };
    pumpUntil({endpt}, [&] {
        return received(443).find("INVITE sip:") != std::string::npos &&
               received(5061).find("INVITE sip:") != std::string::npos;
    });
    for (const Path &p : paths) {
        SCOPED_TRACE(p.tlsPort);
        std::string text = received(p.tlsPort);
        EXPECT_NE(text.find("Via: SIP/2.0/TLS       128.0.0.1:5061"), std::string::npos) << text;
        EXPECT_NE(text.find("X-Proxy-Transport: false"), std::string::npos) << text;
        EXPECT_NE(text.find(";transport=TLS      "), std::string::npos) << text;
    }
    // The caller heard once that its request went out.
    EXPECT_EQ(completions, 1);
}
