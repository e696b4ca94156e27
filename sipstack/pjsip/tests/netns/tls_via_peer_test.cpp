// SIP over TLS to sipp behind stunnel on 443: an OPTIONS through the HTTP proxy's tunnel
// (tinyproxy) beside one on a direct connection to the same server, and a server whose
// certificate has no trusted issuer, which the transport disconnects with the verification
// failure as its reason. Runs in a network namespace of its own (in_netns), so 443 is ours.
#include "sip_test_util.h"

#include <pj/log.h>

#include <cstdlib>
#include <fstream>

using namespace siptest;

namespace {

// sipp answering `count` OPTIONS behind stunnel on 127.0.0.1:443.
struct TlsServer {
    // Declared first, so the number is settled before the constructor body writes it into both
    // stunnel's configuration and sipp's command line.
    int sippPort = freePort();
    std::filesystem::path dir;
    // Members go in reverse order: stunnel is stopped before the sipp it forwards to, each by
    // SIGTERM and a wait in ~Process.
    std::unique_ptr<Process> sipp, stunnel;
    TlsServer(const std::filesystem::path &d, int count) : dir(d) {
        std::ofstream conf(dir / "stunnel.conf");
        // The lines before [sip] are global. Staying in the foreground keeps stunnel the direct
        // child, so the SIGTERM from Process reaches it, and the empty pid means no pid file is
        // written.
        conf << "foreground = yes\npid =\n[sip]\naccept = 127.0.0.1:443\nconnect = 127.0.0.1:" << sippPort
             << "\ncert = " << (dir / "cert.pem").string() << "\nkey = " << (dir / "key.pem").string() << "\n";
        // Flushes the file before stunnel is spawned to read it; the stream's own destructor would
        // run only at the end of the constructor.
        conf.close();
        // With -m sipp exits by itself after count calls, which is what lets a test wait for its
        // exit code.
        sipp = std::make_unique<Process>(
            std::vector<std::string>{"sipp", "-sf", sourceDir() + "/sipstack/pjsip/tests/peers/uas_options.xml", "-t",
                                     "t1", "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-m",
                                     std::to_string(count), "-nostdin", "-timeout", "20s"},
            dir);
        stunnel = std::make_unique<Process>(std::vector<std::string>{"stunnel", (dir / "stunnel.conf").string()}, dir);
    }
    // Waits for sipp, then for 443, then for stunnel's own word in its log that the configuration
    // was taken. Each of the three waits makes 200 tries 25 ms apart, so it gives up after about 5
    // s.
    bool ready() const {
        if (!waitListening(sippPort) || !waitListening(443)) return false;
        for (int i = 0; i < 200; ++i) {
            // Process sends both output streams of a child to its program name plus ".out" in the
            // working folder, hence stunnel.out.
            if (readAll(dir / "stunnel.out").find("Configuration successful") != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }
};

// Returns the final status of the transaction, or -1 when no request was made or the transaction
// did not end in time. The target alone carries the port and the transport parameter; the To URI
// stays the same.
int sendOptions(pjsip_endpoint *endpt, Recorder &rec, const std::string &target) {
    pjsip_tx_data *t = nullptr;
    EXPECT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("OPTIONS"), target, "<sip:caller@127.0.0.1>",
                                         "<sip:service@localhost>", "", "", 1, "", &t),
              PJ_SUCCESS);
    return t ? transactToTheEnd(endpt, rec, t) : -1;
}

// The state and log callbacks capture nothing, so what they see is kept at namespace scope. The
// test clears each list just before it installs the callback that fills it.
std::vector<std::string> gLines;
std::vector<std::pair<int, pj_status_t>> gStates;

}  // namespace

TEST(TlsViaPeer, OptionsGoThroughTheProxyTunnelBesideTheDirectConnection) {
    if (const char *skip = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << skip;
    ScratchDir dir("tls-via");
    ASSERT_TRUE(makeCertificate(dir.path()));
    // Two calls, one for each sendOptions below; a lost one would keep sipp from finishing its
    // count.
    TlsServer server(dir.path(), 2);
    ASSERT_TRUE(server.ready()) << readAll(dir / "sipp.out");
    const int proxyPort = freePort();
    {
        std::ofstream conf(dir / "tinyproxy.conf");
        // ConnectPort limits the CONNECT requests the proxy accepts to 443, and the Connect log
        // level records the host asked for, which the last check looks up.
        conf << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nConnectPort 443\nLogFile \""
             << (dir / "tinyproxy.log").string() << "\"\nLogLevel Connect\n";
    }
    Process tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir.path());
    ASSERT_TRUE(waitListening(proxyPort));

    Endpoint holder("tls-via-caller");
    pjsip_endpoint *endpt = holder.get();
    endpt->proxy_addr = "127.0.0.1:" + std::to_string(proxyPort);
    pjsip_tls_setting tls;
    pjsip_tls_setting_default(&tls);
    // The certificate is self-signed, so it serves as its own issuer in the CA list.
    tls.ca_list_pem = readAll(dir / "cert.pem");
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    ASSERT_EQ(pjsip_tls_transport_start2(endpt, &tls, &local, nullptr, 1, nullptr), PJ_SUCCESS);
    // Both transports live on one endpoint, and the transport parameter of the target picks
    // between them.
    ASSERT_EQ(pjsip_tls_via_transport_start2(endpt, &tls, &local, nullptr, 1, nullptr), PJ_SUCCESS);
    Recorder rec("tls-via", endpt);

    EXPECT_EQ(sendOptions(endpt, rec, "sip:service@localhost:443;transport=tls"), 200);
    EXPECT_EQ(sendOptions(endpt, rec, "sip:service@localhost:443;transport=tlsvia"), 200);
    // Two connections: the second through the proxy, which was asked for the host by name.
    EXPECT_EQ(server.sipp->waitExit({endpt}), 0) << readAll(dir / "sipp.out");
    EXPECT_NE(readAll(dir / "tinyproxy.log").find("localhost:443"), std::string::npos) << readAll(dir / "tinyproxy.log");
}

TEST(TlsViaPeer, AServerOfAnUntrustedIssuerIsDisconnectedWithTheVerificationStatus) {
    if (const char *skip = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << skip;
    ScratchDir dir("tls-untrusted");
    ASSERT_TRUE(makeCertificate(dir.path()));
    // No call is expected to arrive, so sipp does not reach its count and is stopped by its
    // destructor.
    TlsServer server(dir.path(), 1);
    ASSERT_TRUE(server.ready()) << readAll(dir / "sipp.out");

    Endpoint holder("tls-untrusted-caller");
    pjsip_endpoint *endpt = holder.get();
    pjsip_tls_setting tls;  // the system's store only: the self-signed server is not in it
    pjsip_tls_setting_default(&tls);
    tls.verify_server = true;
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    ASSERT_EQ(pjsip_tls_transport_start2(endpt, &tls, &local, nullptr, 1, nullptr), PJ_SUCCESS);
    gStates.clear();
    pjsip_tpmgr_set_state_cb(pjsip_endpt_get_tpmgr(endpt), [](pjsip_transport *, pjsip_transport_state state,
                                                               const pjsip_transport_state_info *info) {
        gStates.emplace_back(state, info->status);
    });
    gLines.clear();
    // The line is copied by its length, as the callback gets one and need not rely on a
    // terminator.
    pj_log_set_log_func([](int, const char *data, int len) { gLines.emplace_back(data, static_cast<std::size_t>(len)); });
    Recorder rec("tls-untrusted", endpt);
    pj_status_t transportErr = PJ_SUCCESS;
    // Runs on every state change of the transaction, so the value left at the end is the one seen
    // at the last change.
    rec.onTsx = [&](pjsip_transaction *tsx, pjsip_event *) { transportErr = tsx->transport_err; };
    // No response comes from the server: the 503 is the transaction's own status for a failed
    // transport.
    EXPECT_EQ(sendOptions(endpt, rec, "sip:service@localhost:443;transport=tls"), 503);
    // The log function is set for the whole process. Only EXPECT checks stand between setting and
    // clearing it, so a failed check cannot skip this line.
    pj_log_set_log_func(nullptr);
    EXPECT_EQ(transportErr, PJSIP_TLS_ECERTVERIF);
    // Compares the whole list: a second state report fails the test just as a wrong status does.
    EXPECT_EQ(gStates, (std::vector<std::pair<int, pj_status_t>>{{2, PJSIP_TLS_ECERTVERIF}}));
    int failed = 0, dumped = 0;
    for (const std::string &l : gLines) {
        // Adds 1 for each line that holds the text, so the checks below also fail when a message
        // is logged twice.
        failed += l.find("TLS Verification failed: The certificate is untrusted") != std::string::npos;
        dumped += l.find("Remote certificate verification result: The certificate is untrusted") != std::string::npos;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(dumped, 1);
}
