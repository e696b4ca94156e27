// The invalid messages of RFC 4475 (section 3.1.2) sent to the user agent over UDP from a bare
// socket: each request gets the final answer the RFC asks (400, or 505 for another version),
// each response is dropped unanswered. The texts follow the RFC's, with our socket's address
// in the Vias.
#include <pjsua.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"

#include <arpa/inet.h>

using namespace siptest;

namespace {

// "{via}" stands for the socket's address, so that an answer finds its way back.
struct Torture {
    // Each name is also the first part of its message's Call-ID, so a failing case can be found in
    // a log of the traffic.
    const char *name;
    // The whole datagram, headers and any body, with {via} still in place; send() fills it in on a
    // copy.
    std::string text;
    // Compared with the complete list of final answers, so 400 means exactly one answer of 400 and
    // 0 means an empty list.
    int answer;  // 0: none
};

// Ends each element with CRLF, the last one too, so a closing "" becomes the blank line that ends
// the headers: {"l: 0", ""} gives "l: 0\r\n\r\n". A body is therefore appended after the call and
// not passed as one more element, unless its own trailing CRLF is wanted.
std::string lines(std::initializer_list<std::string_view> ls) {
    std::string out;
    for (std::string_view l : ls) {
        out += l;
        out += "\r\n";
    }
    return out;
}

// With the CRLFs the lines take 5 + 44 + 5 + 21 + 7 + 28 + 25 + 17 = 152 bytes. The tests take the
// length from size(), so an edit here carries through to the Content-Length they send.
const std::string kSdp152 = lines({"v=0", "o=mhandley 29739 7272939 IN IP4 192.0.2.15", "s=-",
                                   "c=IN IP4 192.0.2.15", "t=0 0", "m=audio 49217 RTP/AVP 0 12",
                                   "m=video 3227 RTP/AVP 31", "a=rtpmap:31 LPC"});

// Builds the table anew at each call. In mismatch02 the length is written out by hand: its shorter
// description takes 5 + 43 + 20 + 28 + 25 + 17 = 138 bytes, and "l: 138" has to follow any edit of
// those lines.
std::vector<Torture> tortures() {
    const std::string sdp = kSdp152;
    // The true length, "Content-Length: 152", for the messages whose fault lies elsewhere, so that
    // they are not refused for their framing instead. Two rows write their own because the length
    // is the fault: clerr claims 9999 bytes, more than the datagram holds, and ncl claims -999.
    const std::string len = "Content-Length: " + std::to_string(sdp.size());
    // Spacing and odd numbers in these rows are the point and must survive reformatting: the
    // double spaces of lwsstart, the two trailing spaces of trws, the blanks inside the angle
    // brackets of badaspec. The large numbers catch a parser that truncates: the CSeq of scalar02
    // is 2^65, whose low 64 bits are 0, and the status of bigcode is 2^32 + 5, which cut to 32
    // bits reads as 5.
    return {
        {"badinv01", lines({"INVITE sip:user@example.com SIP/2.0", "To: sip:j.user@example.com",
                            "From: sip:caller@example.net;tag=134161461246", "Max-Forwards: 7",
                            "Call-ID: badinv01.0ha0isndaksdjasdf3234nas", "CSeq: 8 INVITE",
                            "Via: SIP/2.0/UDP {via};;,;,,", "Contact: \"Joe\" <sip:joe@example.org>;;;;", len,
                            "Content-Type: application/sdp", ""}) + sdp,
         400},
        {"clerr", lines({"INVITE sip:user@example.com SIP/2.0", "Max-Forwards: 80", "To: sip:j.user@example.com",
                         "From: sip:caller@example.net;tag=93942939o2", "Contact: <sip:caller@hungry.example.net>",
                         "Call-ID: clerr.0ha0isndaksdjweiafasdk3", "CSeq: 8 INVITE",
                         "Via: SIP/2.0/UDP {via};branch=z9hG4bK-39234-23523", "Content-Type: application/sdp",
                         "Content-Length: 9999", ""}) + sdp,
         400},
        {"ncl", lines({"INVITE sip:user@example.com SIP/2.0", "Max-Forwards: 254", "To: sip:j.user@example.com",
                       "From: sip:caller@example.net;tag=32394234", "Call-ID: ncl.0ha0isndaksdj2193423r542w35",
                       "CSeq: 0 INVITE", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                       "Contact: <sip:caller@example53.example.net>", "Content-Type: application/sdp",
                       "Content-Length: -999", ""}) + sdp,
         400},
        {"scalar02", lines({"REGISTER sip:example.com SIP/2.0", "Via: SIP/2.0/UDP {via};branch=z9hG4bKdyu8",
                            "Max-Forwards: 300", "From: sip:user@example.com;tag=932298",
                            "To: sip:user@example.com", "Call-ID: scalar02.23o0pd9vanlq3wnrlnewofjas9ui32",
                            "CSeq: 36893488147419103232 REGISTER",
                            "Contact: <sip:user@host129.example.com>;expires=280297596632815",
                            "Expires: 1353483922952934902938487395898329478", "Content-Length: 0", ""}),
         400},
        {"scalarlg", lines({"SIP/2.0 503 Service Unavailable", "Via: SIP/2.0/UDP {via};branch=z9hG4bKzzxdiwo34sw;received=192.0.2.129",
                            "To: <sip:user@example.com>", "From: <sip:other@example.net>;tag=2easdjfejw",
                            "CSeq: 9292394834772304023312 OPTIONS", "Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r",
                            "Retry-After: 949302838503028349304023988", "Warning: 1812 overture \"In Progress\"",
                            "Content-Length: 0", ""}),
         0},
        {"quotbal", lines({"INVITE sip:user@example.com SIP/2.0", "To: \"Mr. J. User <sip:j.user@example.com>",
                           "From: sip:caller@example.net;tag=93334", "Max-Forwards: 10",
                           "Call-ID: quotbal.aksdj", "Contact: <sip:caller@host59.example.net>", "CSeq: 8 INVITE",
                           "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw", "Content-Type: application/sdp", len, ""}) + sdp,
         400},
        {"ltgtruri", lines({"INVITE <sip:user@example.com> SIP/2.0", "To: sip:user@example.com",
                            "From: sip:caller@example.net;tag=39291", "Max-Forwards: 23", "Call-ID: ltgtruri.1@192.0.2.5",
                            "CSeq: 1 INVITE", "Via: SIP/2.0/UDP {via};branch=z9hG4bK-23",
                            "Contact: <sip:caller@host5.example.net>", "Content-Type: application/sdp", len, ""}) + sdp,
         400},
        {"lwsruri", lines({"INVITE sip:user@example.com; lr SIP/2.0", "To: sip:user@example.com;tag=3xfe-9921883-z9f",
                           "From: sip:caller@example.net;tag=231413434", "Max-Forwards: 5",
                           "Call-ID: lwsruri.asdfasdoeoi2323-asdfwrn23-asd834rk423", "CSeq: 2130706432 INVITE",
                           "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw2395", "Contact: <sip:caller@host1.example.net>",
                           "Content-Type: application/sdp", len, ""}) + sdp,
         400},
        {"lwsstart", lines({"INVITE  sip:user@example.com  SIP/2.0", "Max-Forwards: 8", "To: sip:user@example.com",
                            "From: sip:caller@example.net;tag=8814", "Call-ID: lwsstart.dfknq234oi243099adsdfnawe3@example.com",
                            "CSeq: 1893884 INVITE", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw3923",
                            "Contact: <sip:caller@host1.example.net>", "Content-Type: application/sdp", len, ""}) + sdp,
         400},
        {"trws", lines({"OPTIONS sip:remote-target@example.com SIP/2.0  ", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                        "Max-Forwards: 70", "From: <sip:fromuser@example.com>;tag=39210",
                        "To: <sip:remote-target@example.com>", "Call-ID: trws.oi243099adsdfnawe3@example.com",
                        "CSeq: 1 OPTIONS", "Content-Length: 0", ""}),
         400},
        {"escruri", lines({"INVITE sip:user@example.com?Route=%3Csip:example.com%3E SIP/2.0",
                           "To: sip:user@example.com", "From: sip:caller@example.net;tag=341518", "Max-Forwards: 7",
                           "Contact: <sip:caller@host39923.example.net>", "Call-ID: escruri.23940-asdfhj-aje3br-234q098w-fawerh2q-h4n5",
                           "CSeq: 149209342 INVITE", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                           "Content-Type: application/sdp", len, ""}) + sdp,
         603},  // the RFC lets an element ignore the escaped headers: the call is taken, and declined
        {"baddate", lines({"INVITE sip:user@example.com SIP/2.0", "To: sip:user@example.com",
                           "From: sip:caller@example.net;tag=2234923", "Max-Forwards: 70",
                           "Call-ID: baddate.239423mnsadf3j23lj42--sedfnm234", "CSeq: 1392934 INVITE",
                           "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw", "Date: Fri, 01 Jan 2010 16:00:00 EST",
                           "Contact: <sip:caller@host5.example.net>", "Content-Type: application/sdp", len, ""}) + sdp,
         400},
        {"regbadct", lines({"REGISTER sip:example.com SIP/2.0", "To: sip:user@example.com",
                            "From: sip:user@example.com;tag=998332", "Max-Forwards: 70",
                            "Call-ID: regbadct.k345asrl3fdbv@10.0.0.1", "CSeq: 1 REGISTER",
                            "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                            "Contact: sip:user@example.com?Route=%3Csip:sip.example.com%3E", "l: 0", ""}),
         400},
        {"badaspec", lines({"OPTIONS sip:user@example.org SIP/2.0", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                            "Max-Forwards: 70", "From: \"Bell, Alexander\" <sip:a.g.bell@example.com>;tag=433423",
                            "To: \"Watson, Thomas\" < sip:t.watson@example.org >", "Call-ID: badaspec.sdf0234n2nds0a099u23h3hnnw009cdkne3",
                            "Accept: application/sdp", "CSeq: 3923239 OPTIONS", "l: 0", ""}),
         400},
        {"baddn", lines({"OPTIONS sip:t.watson@example.org SIP/2.0", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                         "Max-Forwards: 70", "From:    Bell, Alexander <sip:a.g.bell@example.com>;tag=43",
                         "To: Watson, Thomas <sip:t.watson@example.org>", "Call-ID: baddn.31415@c.example.com",
                         "Accept: application/sdp", "CSeq: 3923239 OPTIONS", "l: 0", ""}),
         400},
        {"badvers", lines({"OPTIONS sip:t.watson@example.org SIP/7.0", "Via: SIP/7.0/UDP {via};branch=z9hG4bKkdjuw",
                           "Max-Forwards: 70", "From: A. Bell <sip:a.g.bell@example.com>;tag=qweoiqpe",
                           "To: T. Watson <sip:t.watson@example.org>", "Call-ID: badvers.31417@c.example.com",
                           "CSeq: 1 OPTIONS", "l: 0", ""}),
         505},
        {"mismatch01", lines({"OPTIONS sip:user@example.com SIP/2.0", "To: sip:j.user@example.com",
                              "From: sip:caller@example.net;tag=34525", "Max-Forwards: 6",
                              "Call-ID: mismatch01.dj0234sxdfl3", "CSeq: 8 INVITE", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                              "l: 0", ""}),
         400},
        {"mismatch02", lines({"NEWMETHOD sip:user@example.com SIP/2.0", "To: sip:j.user@example.com",
                              "From: sip:caller@example.net;tag=34525", "Max-Forwards: 6",
                              "Call-ID: mismatch02.dj0234sxdfl3", "CSeq: 8 INVITE",
                              "Contact: <sip:caller@host.example.net>", "Via: SIP/2.0/UDP {via};branch=z9hG4bKkdjuw",
                              "Content-Type: application/sdp", "l: 138", ""}) +
             lines({"v=0", "o=mhandley 29739 7272939 IN IP4 192.0.2.1", "c=IN IP4 192.0.2.1", "m=audio 49217 RTP/AVP 0 12",
                    "m=video 3227 RTP/AVP 31", "a=rtpmap:31 LPC"}),
         400},
        {"bigcode", lines({"SIP/2.0 4294967301 better not break the receiver",
                           "Via: SIP/2.0/UDP {via};branch=z9hG4bK342sdfoi3", "To: <sip:user@example.com>;tag=2341",
                           "From: <sip:user@example.com>;tag=349i", "Call-ID: bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i",
                           "CSeq: 353494 INVITE", "Content-Length: 0", ""}),
         0},
    };
}

// One user agent and one bare UDP socket, both driven from the test's own thread. The agent reads
// and answers only while answersBefore() polls it; send() merely leaves a datagram waiting in its
// socket.
class InvalidRequests : public ::testing::Test {
protected:
    // The agent has to be created, initialised, given its transport and started in this order. A
    // failed assertion leaves SetUp at once; the test body is then skipped, but TearDown still
    // runs.
    void SetUp() override {
        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        pjsua_config cfg;
        pjsua_config_default(&cfg);
        // No worker threads: the stack runs only inside pjsua_handle_events(), so the fixture
        // needs no locking and the test decides when messages are handled.
        cfg.thread_cnt = 0;
        ASSERT_EQ(pjsua_init(&cfg, nullptr, nullptr), PJ_SUCCESS);
        pjsua_transport_config tcfg;
        pjsua_transport_config_default(&tcfg);
        tcfg.bound_addr = "127.0.0.1";
        // Kept in a member because send() needs the agent's port as its destination.
        port = freePort();
        tcfg.port = static_cast<unsigned>(port);
        ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_UDP, &tcfg, nullptr), PJ_SUCCESS);
        ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
        // A plain socket and not a second agent, since a SIP stack would not send messages this
        // malformed.
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0 from the zero initialisation, which makes bind() pick a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        // getsockname() overwrites the address with the one actually bound, which is how the
        // chosen port becomes known.
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        // Turned to host order because it is printed in decimal into the Via headers.
        peerPort = ntohs(a.sin_port);
    }
    // After a SetUp that stopped early fd may still be -1; close() then just fails with EBADF.
    void TearDown() override {
        ::close(fd);
        pjsua_destroy();
    }
    // Takes the text by value because it edits it; the table's row keeps its placeholder.
    void send(std::string text) {
        for (std::size_t p; (p = text.find("{via}")) != std::string::npos;)
            text.replace(p, 5, "127.0.0.1:" + std::to_string(peerPort));
        // One sendto() makes one datagram, which is one SIP message; nothing is split or joined on
        // the way as it could be over TCP.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }
    // The datagrams that came back before the answer to a plain OPTIONS sent after them.
    std::vector<std::string> answersBefore(const std::string &marker) {
        // The marker goes into both the branch and the Call-ID, so each probe is a transaction of
        // its own and its answer can be told apart. Its answer shows that the agent has got past
        // the message sent before it, which lets a test establish silence without sitting out a
        // time-out. This relies on datagrams being handled in the order they arrive.
        send(lines({"OPTIONS sip:ua@127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP {via};branch=z9hG4bK" + marker,
                    "Max-Forwards: 70", "From: <sip:a@example.com>;tag=1", "To: <sip:ua@127.0.0.1>",
                    "Call-ID: " + marker, "CSeq: 1 OPTIONS", "Content-Length: 0", ""}));
        std::vector<std::string> got;
        // Larger than the largest UDP payload over IPv4, 65507 bytes, so no answer is cut short.
        char buf[65536];
        // At most 500 polls of up to 10 ms each, about 5 s, before the marker is given up.
        for (int i = 0; i < 500; ++i) {
            pjsua_handle_events(10);
            // Empties the socket after each poll. MSG_DONTWAIT makes recv() return -1 when nothing
            // is queued, which ends the inner loop and lets the agent run again; a blocking read
            // would stall the only thread that can produce the answer.
            for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
                // Built with the received length, as recv() puts no terminator in the buffer.
                std::string d(buf, static_cast<std::size_t>(n));
                // The marker's own answer is not part of the result. A substring match is enough
                // although "marker1" begins "marker10": each marker is awaited before the next is
                // sent.
                if (d.find("Call-ID: " + marker) != std::string::npos) return got;
                got.push_back(d);
            }
        }
        // A non-fatal failure, because the fatal assertions of gtest return void and cannot be
        // used in a function with a result. The caller still gets what had arrived.
        ADD_FAILURE() << "no answer to the marker OPTIONS";
        return got;
    }
    int port = 0, peerPort = 0, fd = -1;
};

// The final status of each answer, provisional answers left out.
std::vector<int> finalCodes(const std::vector<std::string> &answers) {
    // Keeps order and repetitions, so a second final answer to the same request shows up as a
    // longer list.
    std::vector<int> codes;
    for (const std::string &a : answers) {
        // rfind() with position 0 tests the start only; a request from the agent does not begin
        // with the version and is passed over.
        if (a.rfind("SIP/2.0 ", 0) != 0) continue;
        // The status begins after the 8 characters of "SIP/2.0 ", and atoi() stops at the blank
        // behind it: "SIP/2.0 400 Bad Request" gives 400.
        const int code = std::atoi(a.c_str() + 8);
        // A 100 or 180 ahead of a 603 leaves just {603}.
        if (code >= 200) codes.push_back(code);
    }
    return codes;
}

}  // namespace

// All rows go to the same agent in turn, so it must also stay able to answer after each of them:
// the marker that follows a row fails if it does not.
TEST_F(InvalidRequests, EachGetsTheAnswerTheRfcAsks) {
    // Numbers the markers, which keeps their branches and Call-IDs distinct within the run of the
    // one agent.
    int n = 0;
    for (const Torture &t : tortures()) {
        SCOPED_TRACE(t.name);
        send(t.text);
        const std::vector<std::string> answers = answersBefore("marker" + std::to_string(++n));
        // An expected answer of 0 becomes the empty list. On a mismatch the first datagram
        // received is printed, or nothing when there was none.
        EXPECT_EQ(finalCodes(answers), t.answer ? std::vector<int>{t.answer} : std::vector<int>{})
            << (answers.empty() ? std::string() : answers.front());
    }
}

// RFC 3261 section 8.2.3: a body of a type we cannot read is answered 415 with what we read.
TEST_F(InvalidRequests, OptionsWithABodyWeCannotReadGets415WithAccept) {
    // The body is declared as 5 bytes, "hello"; the CRLF that lines() adds lies beyond that
    // length, and over UDP such surplus is discarded.
    send(lines({"OPTIONS sip:ua@127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP {via};branch=z9hG4bKbody1", "Max-Forwards: 70",
                "From: <sip:a@example.com>;tag=1", "To: <sip:ua@127.0.0.1>", "Call-ID: body1", "CSeq: 1 OPTIONS",
                "Content-Type: text/plain", "Content-Length: 5", "", "hello"}));
    std::vector<std::string> answers = answersBefore("markerbody1");
    // Fatal, because the lines below index answers[0], which exists only if an answer came.
    ASSERT_EQ(finalCodes(answers), std::vector<int>{415});
    pjsip_msg res;
    ASSERT_EQ(pjsip_parse_msg(answers[0], res), PJ_SUCCESS);
    const pjsip_hdr *accept = res.find_hdr(pjsip_hdr_e::ACCEPT);
    ASSERT_NE(accept, nullptr) << answers[0];
    std::string printed;
    pjsip_hdr_print(*accept, printed);
    // An exact comparison: the header names this one type and no other, and the printed form
    // includes the line end.
    EXPECT_EQ(printed, "Accept: application/sdp\r\n");
    // A description is read: 200.
    send(lines({"OPTIONS sip:ua@127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP {via};branch=z9hG4bKbody2", "Max-Forwards: 70",
                "From: <sip:a@example.com>;tag=1", "To: <sip:ua@127.0.0.1>", "Call-ID: body2", "CSeq: 1 OPTIONS",
                "Content-Type: application/sdp", "Content-Length: " + std::to_string(kSdp152.size()), ""}) + kSdp152);
    // The length is right and the type is the one named in the Accept above, so only the content
    // type separates this request's outcome from the first one's.
    EXPECT_EQ(finalCodes(answersBefore("markerbody2")), std::vector<int>{200});
}
