// The stack against sipp on loopback: over TCP, over TLS (sipp behind stunnel),
// and as the server for a sipp client.
#include "sip_test_util.h"

#include <fstream>
#include <sstream>

using namespace siptest;

namespace {

// A call placed by our stack: INVITE, ACK for its 2xx, requests in the call, BYE.
class Caller {
public:
    // The handler captures this, so the Caller must stay in place for as long as events are pumped
    // through its Recorder. It is set up here because the first INVITE can already end in the 2xx
    // that needs an ACK.
    Caller(pjsip_endpoint *endpt, Recorder &rec, std::string target) : endpt_(endpt), rec_(rec), target_(std::move(target)) {
        rec_.onTsx = [this](pjsip_transaction *tsx, pjsip_event *e) {
            // A final failure or a timeout is left alone: 486 / 100 is 4, and an ending caused by
            // a timer brings no rdata. Only a received 2xx leaves the ACK to the user of the
            // transaction.
            if (tsx->state == PJSIP_TSX_STATE_TERMINATED && e->tsx_state.rdata && tsx->method.id == PJSIP_INVITE_METHOD &&
                tsx->status_code / 100 == 2) {
                const pjsip_msg &res = *e->tsx_state.rdata->msg_info.msg;
                // The To of the 2xx includes the tag chosen by the peer, so it is kept as text and
                // repeated in every later request of the call.
                remoteTo_ = headerText(*res.find<pjsip_name_addr_value>(pjsip_hdr_e::TO));
                // The 2xx must carry a Contact, because the result of find is used without a
                // check. Its URI replaces the original target for the requests that follow.
                remoteTarget_ = pjsip_uri_print(res.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT)->addr.uri);
                pjsip_tx_data *ack = nullptr;
                // last_tx is the INVITE, from which the ACK takes its shared fields. A failed
                // ASSERT here leaves only this handler, not the test.
                ASSERT_EQ(pjsip_endpt_create_ack_2xx(endpt_, tsx->last_tx, e->tsx_state.rdata, &ack), PJ_SUCCESS);
                // An ACK gets no response, so there is nothing for a client transaction to wait
                // for and it is sent without one.
                ASSERT_EQ(pjsip_endpt_send_request_stateless(endpt_, ack, nullptr, nullptr), PJ_SUCCESS);
            }
        };
    }

    // Sends the request in its own transaction and waits for the final state; the final status.
    int transact(const char *method, std::string_view body = {}) {
        pjsip_tx_data *tdata = nullptr;
        // INVITE has to come first and succeed: the other methods use remoteTarget_ and remoteTo_,
        // which stay empty until the handler has seen a 2xx.
        bool first = std::string_view(method) == "INVITE";
        // Call-ID and From tag stay the same while the CSeq rises, which keeps the requests in one
        // call: INVITE is 1, OPTIONS 2, INFO 3 and BYE 4.
        EXPECT_EQ(pjsip_endpt_create_request(endpt_, pjsip_method_from_name(method), first ? target_ : remoteTarget_,
                                             from_, first ? "<sip:service@127.0.0.1>" : remoteTo_,
                                             "<sip:caller@127.0.0.1;transport=tcp>", callId_, ++cseq_, body, &tdata),
                  PJ_SUCCESS);
        if (!tdata) return -1;
        pjsip_transaction *tsx = nullptr;
        EXPECT_EQ(pjsip_tsx_create_uac(&rec_.mod, tdata, &tsx), PJ_SUCCESS);
        EXPECT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
        // The comparison relies on the order of the state enum. OPTIONS, INFO and BYE can stop the
        // wait at COMPLETED, while an INVITE answered with 2xx skips that state and stops it at
        // TERMINATED.
        bool done = pumpUntil({endpt_}, [&] {
            const Recorder::TsxEvent *e = rec_.last(tsx);
            return e && e->state >= PJSIP_TSX_STATE_COMPLETED;
        });
        return done ? rec_.last(tsx)->status_code : -1;
    }

    // Picks the transaction of the first recorded event, so it describes the INVITE only if that
    // was the first request sent with this Recorder.
    std::vector<pjsip_tsx_state_e> inviteStates() const {
        return rec_.events.empty() ? std::vector<pjsip_tsx_state_e>{} : rec_.statesOf(rec_.events.front().tsx);
    }

private:
    pjsip_endpoint *endpt_;
    Recorder &rec_;
    std::string target_;
    std::string from_ = "<sip:caller@127.0.0.1>;tag=" + pjsip_generate_tag();
    std::string callId_ = "call-" + pjsip_generate_tag();
    std::string remoteTo_;
    std::string remoteTarget_;
    int cseq_ = 0;
};

void runCallAgainstSipp(pjsip_endpoint *endpt, const std::string &target, const std::filesystem::path &dir,
                        Process &sipp) {
    Recorder rec("sipp-caller", endpt);
    Caller call(endpt, rec, target);
    EXPECT_EQ(call.transact("INVITE"), 200);
    // There is one PROCEEDING for each provisional response, so this expects the scenario to send
    // exactly one before its 200.
    EXPECT_EQ(call.inviteStates(), (std::vector<pjsip_tsx_state_e>{PJSIP_TSX_STATE_CALLING, PJSIP_TSX_STATE_PROCEEDING,
                                                                   PJSIP_TSX_STATE_TERMINATED}));
    EXPECT_EQ(call.transact("OPTIONS"), 200);
    EXPECT_EQ(call.transact("INFO", "keyframe please"), 200);
    EXPECT_EQ(call.transact("BYE"), 200);
    // sipp ends with 0 only when it saw every message of its scenario, the ACK included.
    EXPECT_EQ(sipp.waitExit({endpt}), 0) << readAll(dir / "sipp.out");
}

}  // namespace

TEST(Sipp, CallOverTcp) {
    ScratchDir dir("sipp-tcp");
    int port = freePort();
    std::string contact = "127.0.0.1:" + std::to_string(port) + ";transport=tcp";
    // With -m 1 sipp exits after a single call, which makes its exit status available to the test.
    // The timeout options turn a stuck scenario into a failing exit rather than a hang.
    Process sipp({"sipp", "-sf", sourceDir() + "/sipstack/pjsip/tests/peers/uas_call.xml", "-t", "t1", "-i", "127.0.0.1",
                  "-p", std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error", "-key",
                  "contact_target", contact},
                 dir);
    ASSERT_TRUE(waitListening(port));
    Endpoint holder("tcp-caller");
    startTcp(holder.get());
    runCallAgainstSipp(holder.get(), "sip:service@" + contact, dir.path(), sipp);
}

TEST(Sipp, CallOverTlsThroughStunnel) {
    ScratchDir dir("sipp-tls");
    ASSERT_TRUE(makeCertificate(dir.path()));
    int sippPort = freePort();
    // Our stack connects to tlsPort, and stunnel passes the decrypted stream on to sippPort.
    int tlsPort = freePort();
    {
        // The inner block closes the stream, so the configuration is completely on disk before
        // stunnel starts and reads it.
        std::ofstream conf(dir / "stunnel.conf");
        conf << "foreground = yes\npid =\n[sip-tls]\naccept = 127.0.0.1:" << tlsPort << "\nconnect = 127.0.0.1:"
             << sippPort << "\ncert = " << (dir / "cert.pem").string() << "\nkey = " << (dir / "key.pem").string() << "\n";
    }
    // The Contact names the stunnel port, not sipp's own, so that the ACK and the later requests
    // also go through TLS.
    std::string contact = "127.0.0.1:" + std::to_string(tlsPort) + ";transport=tls";
    Process sipp({"sipp", "-sf", sourceDir() + "/sipstack/pjsip/tests/peers/uas_call.xml", "-t", "t1", "-i", "127.0.0.1",
                  "-p", std::to_string(sippPort), "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error", "-key",
                  "contact_target", contact},
                 dir);
    Process stunnel({"stunnel", (dir / "stunnel.conf").string()}, dir);
    ASSERT_TRUE(waitListening(sippPort));
    ASSERT_TRUE(waitListening(tlsPort));

    Endpoint holder("tls-caller");
    pjsip_tls_setting tls;
    pjsip_tls_setting_default(&tls);
    tls.ca_list_pem = readAll(dir / "cert.pem");  // trust the test certificate only through the setting
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    pjsip_tpfactory *factory = nullptr;
    ASSERT_EQ(pjsip_tls_transport_start2(holder.get(), &tls, &local, nullptr, 1, &factory), PJ_SUCCESS);
    runCallAgainstSipp(holder.get(), "sip:service@" + contact, dir.path(), sipp);
}

TEST(Sipp, ServerTransactionsAnswerASippClient) {
    ScratchDir dir("sipp-uac");
    Endpoint holder("callee");
    pjsip_endpoint *endpt = holder.get();
    pjsip_tpfactory *listener = startTcp(endpt);
    ASSERT_NE(listener, nullptr);
    Recorder rec("sipp-callee", endpt);
    // One tag serves the whole test, so the 180 and the 200 to the INVITE name the same dialog.
    std::string tag = pjsip_generate_tag();
    rec.onRequest = [&](pjsip_rx_data *rdata) {
        const pjsip_method &m = rdata->msg_info.msg->req.method;
        // The ACK of a 2xx arrives here as a request of its own. It must not be answered, but the
        // Recorder still lists it.
        if (m.id == PJSIP_ACK_METHOD) return;
        pjsip_transaction *tsx = nullptr;
        ASSERT_EQ(pjsip_tsx_create_uas(&rec.mod, rdata, &tsx), PJ_SUCCESS);
        std::vector<int> codes = m.id == PJSIP_INVITE_METHOD ? std::vector<int>{180, 200} : std::vector<int>{200};
        for (int code : codes) {
            pjsip_tx_data *res = nullptr;
            ASSERT_EQ(pjsip_endpt_create_response(endpt, rdata, code, {}, &res), PJ_SUCCESS);
            auto *to = res->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
            // The INVITE arrives without a To tag and gets ours. A BYE already carries it, and the
            // response must repeat it unchanged.
            if (!pjsip_param_find(to->params, "tag")) pjsip_param_set(to->params, "tag", tag);
            std::vector<pjsip_hdr> contact;
            pjsip_parse_hdr("Contact",
                            "<sip:callee@127.0.0.1:" + std::to_string(listener->addr_name.port) + ";transport=tcp>",
                            contact);
            res->msg.add_hdr(contact.at(0));
            ASSERT_EQ(pjsip_tsx_send_msg(tsx, res), PJ_SUCCESS);
        }
    };
    // The built-in uac scenario places one call and holds it for 200 ms before the BYE. It starts
    // after the listener and the handler are ready, so its INVITE finds both.
    Process sipp({"sipp", "-sn", "uac", "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(freePort()),
                  "127.0.0.1:" + std::to_string(listener->addr_name.port), "-m", "1", "-d", "200", "-nostdin", "-timeout",
                  "20s", "-timeout_error"},
                 dir);
    EXPECT_EQ(sipp.waitExit({endpt}), 0) << readAll(dir / "sipp.out");
    std::vector<std::string> methods;
    for (const pjsip_msg &m : rec.requests) methods.push_back(m.req.method.name);
    EXPECT_EQ(methods, (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
}
