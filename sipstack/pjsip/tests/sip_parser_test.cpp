/*
 * Feeds SIP text to the parser and checks the fields, status codes and error texts that come out,
 * with no endpoint or network involved. Tests that need a valid message get it from parseOk, and
 * several send the result through the printer and parse it once more, so parser and printer check
 * each other. Input is either written in the test or read from the fuzzing corpus, found through
 * KST_SOURCE_DIR. Tables of cases hold the refusals and limits, with the input as the trace of a
 * failure or printed beside it.
 */
#include <pjsip/sip_parser.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string readFile(const std::filesystem::path &p) {
    // Binary mode keeps each CRLF as it is. A file that cannot be opened gives an empty string,
    // which the parser refuses as an empty message.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Without the variable the path is relative, so the tests must then be run from the root of the
// source tree.
std::filesystem::path corpusDir() {
    const char *src = std::getenv("KST_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "sipstack/pjsip/fuzz/corpus";
}

// A failure is recorded but does not stop the test, as ASSERT cannot be used in a function that
// returns a value. The caller then goes on with whatever was parsed.
pjsip_msg parseOk(std::string_view text) {
    pjsip_msg msg;
    std::string error;
    EXPECT_EQ(pjsip_parse_msg(text, msg, &error), PJ_SUCCESS) << error;
    return msg;
}

}  // namespace

TEST(SipParser, CorpusRoundTripsThroughThePrinter) {
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(corpusDir())) {
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::string text = readFile(entry.path());
        pjsip_msg msg = parseOk(text);
        std::string error;
        // Inputs kept from fuzzing need only survive the round trip.
        bool regression = name.rfind("regress_", 0) == 0;
        // Mandatory headers are asked only of the regular corpus files.
        if (!regression) {
          EXPECT_EQ(pjsip_msg_check_mandatory(msg, &error), PJ_SUCCESS) << error;
        }
        std::string printed = pjsip_msg_print(msg);
        pjsip_msg again = parseOk(printed);
        // The printed text is compared with its own reprint, not with the file, since the file may
        // use folding or short names that the printer need not keep. One pass must reach a form
        // that no longer changes.
        EXPECT_EQ(pjsip_msg_print(again), printed);
        EXPECT_EQ(again.hdrs.size(), msg.hdrs.size());
        EXPECT_EQ(again.body.has_value(), msg.body.has_value());
        if (msg.body) {
            EXPECT_EQ(again.body->data, msg.body->data);
        }
        std::size_t size = 0;
        // The framing used for streams must take the printed text as exactly one message. It
        // refuses a message without Content-Length, so this also checks that the printer writes
        // one that fits the body.
        EXPECT_EQ(pjsip_find_msg(printed, false, &size), PJ_SUCCESS);
        EXPECT_EQ(size, printed.size());
        files += regression ? 0 : 1;
    }
    // Guards against a corpus that is nearly empty, where the loop would pass with little or
    // nothing checked.
    EXPECT_GE(files, 5);
}

TEST(SipParser, ReadsTypedHeaders) {
    pjsip_msg msg = parseOk(readFile(corpusDir() / "ok_multi_via.sip"));
    ASSERT_EQ(msg.type, PJSIP_RESPONSE_MSG);
    EXPECT_EQ(msg.res.code, 200);
    EXPECT_EQ(msg.res.reason, "OK");

    // Comma lists become one header each, in order.
    const pjsip_hdr *via1 = msg.find_hdr(pjsip_hdr_e::VIA);
    ASSERT_NE(via1, nullptr);
    // The search takes a start index. via1 points into msg.hdrs, so subtracting the start of the
    // array gives its place: found at index 0, the next search begins at 1. The pointers hold only
    // while no header is added.
    const pjsip_hdr *via2 = msg.find_hdr(pjsip_hdr_e::VIA, static_cast<std::size_t>(via1 - msg.hdrs.data()) + 1);
    ASSERT_NE(via2, nullptr);
    EXPECT_EQ(via1->as<pjsip_via_value>()->transport, "TLS");
    EXPECT_EQ(via1->as<pjsip_via_value>()->port, 5061);
    EXPECT_EQ(pjsip_param_find(via1->as<pjsip_via_value>()->params, "received")->value, "192.0.2.3");
    const pjsip_via_value *v2 = via2->as<pjsip_via_value>();
    EXPECT_EQ(v2->host, "client.example.com");
    // Port 0 means that the Via named none; the parser does not fill in the default of the
    // transport.
    EXPECT_EQ(v2->port, 0);
    EXPECT_EQ(pjsip_param_find(v2->params, "rport")->value, "5071");

    const auto *from = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM);
    ASSERT_NE(from, nullptr);
    // The display name keeps its quotes, so it can be printed back as it came.
    EXPECT_EQ(from->addr.display, "\"Alice Liddell\"");
    EXPECT_EQ(from->addr.uri.user, "alice");
    EXPECT_EQ(pjsip_param_find(from->params, "tag")->value, "1928301774");

    const auto *cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    EXPECT_EQ(cseq->cseq, 314159u);
    EXPECT_EQ(cseq->method.id, PJSIP_INVITE_METHOD);

    const auto *contact = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT);
    EXPECT_EQ(contact->addr.uri.port, 5080);
    EXPECT_EQ(pjsip_param_find(contact->params, "q")->value, "0.7");
    // A message without a body leaves the optional empty, which differs from a body of no bytes.
    EXPECT_FALSE(msg.body.has_value());
}

TEST(SipParser, CompactFormsFoldingIpv6AndUriParts) {
    pjsip_msg compact = parseOk(readFile(corpusDir() / "compact.sip"));
    EXPECT_NE(compact.find<pjsip_via_value>(pjsip_hdr_e::VIA), nullptr);
    EXPECT_NE(compact.find<pjsip_name_addr_value>(pjsip_hdr_e::TO), nullptr);
    EXPECT_EQ(compact.find<pjsip_generic_string_value>(pjsip_hdr_e::CALL_ID)->text, "a84b4c76e66710");
    EXPECT_EQ(compact.find<pjsip_generic_array_value>(pjsip_hdr_e::SUPPORTED)->values,
              std::vector<std::string>{"path"});
    // The stored name is the long one, so code that looks at it need not know the compact forms.
    EXPECT_EQ(compact.find_hdr(pjsip_hdr_e::SUPPORTED)->name, "Supported");

    pjsip_msg info = parseOk(readFile(corpusDir() / "folded_info.sip"));
    // An IPv6 host keeps its brackets, which set its colons apart from the one before the port.
    EXPECT_EQ(info.req.uri.host, "[2001:db8::10]");
    EXPECT_EQ(info.req.uri.port, 5061);
    EXPECT_EQ(info.req.uri.transport_param(), "tls");
    const auto *via = info.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    EXPECT_EQ(via->host, "[2001:db8::9]");
    EXPECT_EQ(pjsip_param_find(via->params, "branch")->value, "z9hG4bKfolded");
    // A folded value reads as one line, with a single space where the line was broken.
    EXPECT_EQ(info.find_hdr_by_name("subject")->as<pjsip_generic_string_value>()->text,
              "a header continued on the next line");
    EXPECT_EQ(info.find_hdr_by_name("X-Proxy-Transport")->as<pjsip_generic_string_value>()->text, "false");
    ASSERT_TRUE(info.body.has_value());
    EXPECT_EQ(info.body->content_type.subtype, "media_control+xml");
    // The line breaks at the end belong to the body and are not trimmed.
    EXPECT_EQ(info.body->data, "<media_control/>\r\n\r\n");

    pjsip_msg sub = parseOk(readFile(corpusDir() / "subscribe_params.sip"));
    EXPECT_EQ(sub.req.uri.scheme, pjsip_uri_scheme::SIPS);
    EXPECT_EQ(sub.req.uri.passwd, "secret");
    EXPECT_EQ(sub.req.uri.headers.size(), 2u);
    // A Contact of a lone star has no URI to read, so a flag marks it.
    EXPECT_TRUE(sub.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT)->star);
    // addr-spec without brackets: the parameter belongs to the header, not the URI.
    const auto *from = sub.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM);
    EXPECT_TRUE(from->addr.uri.params.empty());
    EXPECT_EQ(pjsip_param_find(from->params, "tag")->value, "s");

    pjsip_msg ack = parseOk(readFile(corpusDir() / "ack_tel.sip"));
    // Schemes other than the SIP ones are kept as they stand, enough to print the URI back
    // unchanged.
    EXPECT_EQ(ack.req.uri.scheme, pjsip_uri_scheme::OTHER);
    EXPECT_EQ(pjsip_uri_print(ack.req.uri), "tel:+15551234567");
}

TEST(SipParser, MalformedInputGivesClearErrors) {
    // A complete set of headers. Cases with a bad start line can then fail only for that line, and
    // cases that add a second Call-ID, CSeq, From or To conflict with the one given here.
    const std::string good = "Via: SIP/2.0/TCP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
                             "Call-ID: c\r\nCSeq: 1 OPTIONS\r\n";
    // Each case pairs a status with a piece of the error text. Several sit just past a limit:
    // 4294967296 is one more than 32 bits hold, and port 99999 is above 65535. Content-Length 10
    // before the five bytes of "short" is a partial message, not a bad header. Where a bad CSeq
    // stands before a Via of SIP/3.0, the version is still what gets reported.
    struct Case {
        std::string text;
        pj_status_t status;
        const char *errorPart;
    } cases[] = {
        {"", PJSIP_EINVALIDMSG, "empty"},
        {"OPTIONS sip:b@h SIP/3.0\r\n" + good + "\r\n", PJSIP_EUNSUPPORTEDVERSION, "version"},
        {"OPTIONS  SIP/2.0\r\n" + good + "\r\n", PJSIP_EMISSINGREQURI, "Request-URI"},
        {"OPT<IONS sip:b@h SIP/2.0\r\n" + good + "\r\n", PJSIP_EINVALIDMETHOD, "method"},
        {"OPTIONS sip:b@h:99999 SIP/2.0\r\n" + good + "\r\n", PJSIP_EINVALIDREQURI, "port"},
        {"OPTIONS sip:@h SIP/2.0\r\n" + good + "\r\n", PJSIP_EINVALIDREQURI, "user"},
        {"OPTIONS 1sip:b@h SIP/2.0\r\n" + good + "\r\n", PJSIP_EINVALIDREQURI, "scheme"},
        {"SIP/2.0 2000 OK\r\n" + good + "\r\n", PJSIP_EINVALIDSTATUS, "status"},
        {"SIP/2.0 099 Low\r\n" + good + "\r\n", PJSIP_EINVALIDSTATUS, "status"},
        {"OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/TCP\r\n\r\n", PJSIP_EINVALIDVIA, "Via"},
        {"OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/1.0/TCP h\r\n\r\n", PJSIP_EUNSUPPORTEDVERSION, "version"},
        {"OPTIONS sip:b@h SIP/2.0\r\nCSeq: x OPTIONS\r\nVia: SIP/3.0/TCP h\r\n\r\n", PJSIP_EUNSUPPORTEDVERSION, "version"},
        {"OPTIONS sip:b@h SIP/2.0\r\nFrom: <sip:a@h\r\n\r\n", PJSIP_EINVALIDHDR, "'>'"},
        {"OPTIONS sip:b@h SIP/2.0\r\nTo: \"Bob <sip:a@h>\r\n\r\n", PJSIP_EINVALIDHDR, "unterminated display name"},
        {"OPTIONS sip:b@h SIP/2.0\r\nCSeq: x OPTIONS\r\n\r\n", PJSIP_EINVALIDHDR, "CSeq"},
        {"OPTIONS sip:b@h SIP/2.0\r\nCSeq: 4294967296 OPTIONS\r\n\r\n", PJSIP_EINVALIDHDR, "CSeq"},
        {"OPTIONS sip:b@h SIP/2.0\r\nContent-Length: -1\r\n\r\n", PJSIP_EINVALIDHDR, "Content-Length"},
        {"OPTIONS sip:b@h SIP/2.0\r\nl: 5\r\nContent-Length: 6\r\n\r\nabcdef", PJSIP_EINVALIDHDR, "conflicting"},
        {"OPTIONS sip:b@h SIP/2.0\r\nContent-Length: 10\r\n\r\nshort", PJSIP_EPARTIALMSG, "Content-Length 10"},
        {"OPTIONS sip:b@h SIP/2.0\r\n" + good + "Call-ID: d\r\n\r\n", PJSIP_EINVALIDHDR, "conflicting Call-ID"},
        {"OPTIONS sip:b@h SIP/2.0\r\n" + good + "CSeq: 2 OPTIONS\r\n\r\n", PJSIP_EINVALIDHDR, "conflicting CSeq"},
        {"OPTIONS sip:b@h SIP/2.0\r\n" + good + "f: <sip:x@h>;tag=1\r\n\r\n", PJSIP_EINVALIDHDR, "conflicting From"},
        {"OPTIONS sip:b@h SIP/2.0\r\n" + good + "t: <sip:x@h>\r\n\r\n", PJSIP_EINVALIDHDR, "conflicting To"},
        {"OPTIONS sip:b@h SIP/2.0\r\nMax-Forwards: 1\r\n" + good + "Max-Forwards: 2\r\n\r\n", PJSIP_EINVALIDHDR,
         "conflicting Max-Forwards"},
        {"OPTIONS sip:b@h SIP/2.0\r\nCall-ID: a b\r\n\r\n", PJSIP_EINVALIDHDR, "Call-ID"},
        {"OPTIONS sip:b@h SIP/2.0\r\nno colon here\r\n\r\n", PJSIP_EINVALIDHDR, "line 2"},
        {"OPTIONS sip:b@h SIP/2.0\r\nBad Name: x\r\n\r\n", PJSIP_EINVALIDHDR, "header name"},
        {"OPTIONS sip:b@h SIP/2.0\r\nContent-Type: text\r\n\r\n", PJSIP_EINVALIDHDR, "media type"},
        {"OPTIONS sip:b@h SIP/2.0\r\nContact: <sip:a@h>;=x\r\n\r\n", PJSIP_EINVALIDHDR, "parameter"},
        {"OPTIONS sip:b@h SIP/2.0\r\nRoute: <sip:a@[::1>\r\n\r\n", PJSIP_EINVALIDURI, "host"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh message for each case, so nothing left by a refused input reaches the next one.
        pjsip_msg msg;
        std::string error;
        EXPECT_EQ(pjsip_parse_msg(c.text, msg, &error), c.status) << error;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(SipParser, UrisFollowTheGrammar) {
    struct Case {
        const char *text;
        const char *user;  // null: refused
        const char *host;
        std::size_t headers;
    } cases[] = {
        {"sip:a?b@example.com", "a?b", "example.com", 0},
        {"sip:a/b;c&d=e+f$g,h@example.com", "a/b;c&d=e+f$g,h", "example.com", 0},
        {"sip:%41lice:p&=+$,w@example.com:5060;transport=tcp?Subject=x&Priority=urgent", "%41lice", "example.com", 2},
        {"sip:example.com?Subject=a?b", "", "example.com", 1},  // headers start at the first '?'
        {"sip:example.com;lr?h=v", "", "example.com", 1},
        {"sip:a@b@example.com", nullptr, nullptr, 0},
        {"sip:a#b@example.com", nullptr, nullptr, 0},
        {"sip:a%4@example.com", nullptr, nullptr, 0},
        {"sip:a:p@ss@example.com", nullptr, nullptr, 0},
        {"sip:a<b@example.com", nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        pjsip_uri uri;
        pj_status_t st = pjsip_parse_uri(c.text, uri);
        // Leaves before the comparisons below, which would read a null text.
        if (!c.user) {
            EXPECT_NE(st, PJ_SUCCESS);
            continue;
        }
        ASSERT_EQ(st, PJ_SUCCESS);
        EXPECT_EQ(uri.user, c.user);
        EXPECT_EQ(uri.host, c.host);
        EXPECT_EQ(uri.headers.size(), c.headers);
        // What prints parses back to the same target.
        pjsip_uri again;
        ASSERT_EQ(pjsip_parse_uri(pjsip_uri_print(uri), again), PJ_SUCCESS);
        EXPECT_EQ(again.user, uri.user);
        EXPECT_EQ(again.host, uri.host);
    }
    // A Call-ID takes every character of a word.
    std::vector<pjsip_hdr> out;
    // Name and value are passed apart, without a colon or line end. Space is the contrast:
    // "Call-ID: a b" is refused in the table of malformed input.
    ASSERT_EQ(pjsip_parse_hdr("Call-ID", "a<b>\"c\"(d)/e[f]{g}?h:i\\j~k@host", out), PJ_SUCCESS);
    EXPECT_EQ(out.at(0).as<pjsip_generic_string_value>()->text, "a<b>\"c\"(d)/e[f]{g}?h:i\\j~k@host");
}

// Host names and parameter values are read in blocks of sixteen bytes: every length around
// the block size, and the run ended by a foreign byte at every place.
TEST(SipParser, HostsAndValuesOfEveryLength) {
    const std::string hostChars = "ab-C.9_Z";
    // Each hex escape is followed by a character that is not a hex digit, since the compiler would
    // otherwise take that into the escape. Like the host characters these are eight, so the
    // pattern repeats twice in a block. The '%' before Y shows that values are not checked for
    // valid escapes.
    const std::string valueChars = "x%Y~\x80+\xff.";  // any byte above the space but DEL < > " ;
    // Lengths 1 to 40 cover less than a block, exactly one and two blocks (16 and 32), and a rest
    // after either. They also end the host at each of its characters: n = 3 gives "ab-" and n = 5
    // gives "ab-C.", and both are accepted.
    for (std::size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        std::string host, value;
        for (std::size_t i = 0; i < n; ++i) {
            host += hostChars[i % hostChars.size()];
            value += valueChars[i % valueChars.size()];
        }
        pjsip_uri uri;
        ASSERT_EQ(pjsip_parse_uri("sip:" + host + ";p=" + value, uri), PJ_SUCCESS);
        EXPECT_EQ(uri.host, host);
        ASSERT_EQ(uri.params.size(), 1u);
        EXPECT_EQ(uri.params[0].value, value);
        // Moves one foreign byte through every position, so it falls in each place of a block and
        // in the rest after it. The URI has no '@', so the '!' cannot pass as part of a user name.
        for (std::size_t k = 0; k < n; ++k) {
            std::string badHost = host, badValue = value;
            badHost[k] = '!';
            badValue[k] = '<';
            EXPECT_NE(pjsip_parse_uri("sip:" + badHost + ";p=" + value, uri), PJ_SUCCESS) << k;
            EXPECT_NE(pjsip_parse_uri("sip:" + host + ";p=" + badValue, uri), PJ_SUCCESS) << k;
        }
    }
}

TEST(SipParser, MandatoryHeadersAreChecked) {
    // Everything but the CSeq, which each case adds, leaves out or gives with another method than
    // the request line.
    const std::string base = "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
                             "To: <sip:b@h>\r\nCall-ID: c\r\n";
    struct Case {
        std::string extra;
        pj_status_t status;
    } cases[] = {
        {"CSeq: 1 OPTIONS\r\n", PJ_SUCCESS},
        {"", PJSIP_EMISSINGHDR},
        {"CSeq: 1 INVITE\r\n", PJSIP_EINVALIDMETHOD},
    };
    for (const Case &c : cases) {
        // Parsing succeeds in all three cases: a missing CSeq, or one whose method differs from
        // the request's, is found only by pjsip_msg_check_mandatory.
        pjsip_msg msg = parseOk(base + c.extra + "\r\n");
        EXPECT_EQ(pjsip_msg_check_mandatory(msg), c.status) << c.extra;
    }
}

TEST(SipParser, StreamFramingNeedsWholeMessages) {
    // 37 bytes: 25 for the request line, 6 for the short Content-Length, 2 for the empty line and
    // 4 of body.
    const std::string msg = "OPTIONS sip:b@h SIP/2.0\r\nl: 4\r\n\r\nbody";
    // The size counts from the start of the data, so a leading keep-alive is included (41 here)
    // and bytes of a following message are not. With the last byte missing the status is partial
    // but the size is already 37, the full length to wait for. When the head itself is cut, as
    // after 20 bytes, the size is 0. The folded case adds up to 25 + 17 + 4 + 2 + 4 = 52, without
    // the X.
    struct Case {
        std::string data;
        pj_status_t status;
        std::size_t size;
    } cases[] = {
        {msg, PJ_SUCCESS, msg.size()},
        {"\r\n\r\n" + msg, PJ_SUCCESS, msg.size() + 4},  // keep-alive before the message
        {msg + "INVITE", PJ_SUCCESS, msg.size()},
        {msg.substr(0, msg.size() - 1), PJSIP_EPARTIALMSG, msg.size()},  // the head tells the whole size
        {msg.substr(0, 20), PJSIP_EPARTIALMSG, 0},
        {"OPTIONS sip:b@h SIP/2.0\r\n\r\n", PJSIP_EINVALIDMSG, 0},  // a stream needs Content-Length
        {"OPTIONS sip:b@h SIP/2.0\r\nContent-Length: x\r\n\r\n", PJSIP_EINVALIDMSG, 0},
        // Read as the datagram parser reads it: folded, and with leading zeros.
        {"OPTIONS sip:b@h SIP/2.0\r\nContent-Length:\r\n 4\r\n\r\nbodyX", PJ_SUCCESS, 52},
        {"OPTIONS sip:b@h SIP/2.0\r\nl: 0000000000004\r\n\r\nbodyX", PJ_SUCCESS, 49},
    };
    for (const Case &c : cases) {
        // Starts at 0, so the cases that expect 0 hold whether the call writes that or leaves the
        // size alone.
        std::size_t size = 0;
        EXPECT_EQ(pjsip_find_msg(c.data, false, &size), c.status) << c.data;
        EXPECT_EQ(size, c.size) << c.data;
    }
}

TEST(SipParser, StatusTextsOfTheSipRange) {
    // Registers the texts of the SIP range, so it has to come before they are asked for.
    pjsip_register_strerror();
    EXPECT_EQ(pj::errorText(PJSIP_ERRNO_FROM_SIP_STATUS(408)), "Request Timeout");
    EXPECT_EQ(pj::errorText(PJSIP_EUNSUPTRANSPORT), "Unsupported transport (PJSIP_EUNSUPTRANSPORT)");
    // An error that was not made from a SIP status has none to give back, and becomes 500.
    EXPECT_EQ(PJSIP_ERRNO_TO_SIP_STATUS(PJ_ETIMEDOUT), 500);
}

// Text from outside (a page's UI information, a display name) with a line break in it would
// end its header early, and what follows would read as headers of their own: such a header
// is left out of the printed message, the others stay.
TEST(SipParser, HeadersThatDoNotFitTheirLineAreLeftOut) {
    pjsip_msg msg = parseOk("INVITE sip:b@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                            "From: <sip:a@example.com>;tag=1\r\nTo: <sip:b@example.com>\r\nCall-ID: c1\r\n"
                            "CSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    // Each entry has a character that may not stand in a header line: a full line break, a lone
    // CR, a NUL, a DEL, and a break in the name instead of the value. The NUL case gives its
    // length, as the string would otherwise end after the first letter.
    const std::pair<std::string, std::string> refused[] = {
        {"X-User-Agent", "Kestrin-Browser/ui\r\nX-Injected: 1"},
        {"X-Cr", std::string("a\rX-Injected: 2")},
        {"X-Nul", std::string("a\0b", 3)},
        {"X-Del", "a\x7f"},
        {"X-Name\r\nX-Injected", "3"},
    };
    for (const auto &[name, value] : refused) msg.add_hdr(pjsip_generic_string_hdr_create(name, value));
    // Tab is the one control character allowed inside a value, so this header must survive.
    msg.add_hdr(pjsip_generic_string_hdr_create("X-Kept", "tab\tand spaces"));
    // The same break inside a quoted display name, which takes the printing of a typed header
    // instead of a plain text one.
    pjsip_name_addr contact{"\"Eve\r\nX-Injected: 4\"", {}};
    ASSERT_EQ(pjsip_parse_uri("sip:eve@example.com", contact.uri), PJ_SUCCESS);
    msg.add_hdr(pjsip_name_addr_hdr_create(pjsip_hdr_e::CONTACT, contact));

    const std::string printed = pjsip_msg_print(msg);
    EXPECT_EQ(printed.find("X-Injected"), std::string::npos) << printed;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        // Made unsigned first: bytes from 0x80 up could be negative as char and would fail the
        // comparison with 0x20.
        const auto c = static_cast<unsigned char>(printed[i]);
        if (c == '\n') EXPECT_EQ(printed[i - 1], '\r') << i;
        // At the last character this reads the string's terminating zero, which is allowed and
        // fails the check, so a CR at the very end is caught too.
        if (c == '\r') EXPECT_EQ(printed[i + 1], '\n') << i;
        EXPECT_TRUE(c >= 0x20 || c == '\t' || c == '\r' || c == '\n') << int(c);
    }
    pjsip_msg again = parseOk(printed);
    // Five refused headers and the Contact are missing, so the reparsed message has six fewer than
    // msg, which still holds them: they are dropped in printing, not when added.
    EXPECT_EQ(again.hdrs.size(), msg.hdrs.size() - std::size(refused) - 1);
    ASSERT_NE(again.find_hdr_by_name("X-Kept"), nullptr);
    EXPECT_EQ(again.find_hdr_by_name("X-Kept")->as<pjsip_generic_string_value>()->text, "tab\tand spaces");
    EXPECT_EQ(again.find_hdr(pjsip_hdr_e::CONTACT), nullptr);
}
