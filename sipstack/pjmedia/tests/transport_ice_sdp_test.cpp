/*
 * ICE attributes are checked in both directions, from SDP text to candidates, credentials and
 * default addresses, and from our own candidates back to text. Single candidate values go through
 * a table and are printed and read again. Whole sessions pass through parse(), which supplies the
 * line ends, and then through pjmedia_ice_get_rem_info for one media line. The status codes matter
 * as much as the values: they separate a candidate to skip from a malformed one, and missing
 * credentials from a peer that does not use ICE.
 */
#include <pjmedia/transport_ice_sdp.h>
#include <pjnath/errno.h>

#include <gtest/gtest.h>

namespace {

// A row with an error status ends at the status check and its candidate is not looked at. The
// message carries the value itself, so a failure names its row.
TEST(IceSdp, CandidateValuesParseOrFailByTable) {
    struct Case {
        const char *value;
        pj_status_t status;
        // The defaults let a row that must fail give only its text and status.
        pj_ice_cand_type type = PJ_ICE_CAND_TYPE_HOST;
        const char *addr = "";
        const char *rel = "";
    };
    // Several rows sit on a limit. Priority 4294967295 is the largest 32-bit value and passes, one
    // more is refused. Component 0 and 257 fall on either side of 1-256, port 65536 is one too
    // high, and the long foundation has 33 characters where 32 are allowed. A trailing
    // "generation" is refused because extensions come as pairs of name and value. The double
    // spaces in the first R1 row are accepted.
    const Case cases[] = {
        {"H7f000001 1 UDP 2130706431 127.0.0.1 4000 typ host", PJ_SUCCESS, PJ_ICE_CAND_TYPE_HOST, "127.0.0.1:4000"},
        {"S1 2 udp 1694498815 203.0.113.10 5000 typ srflx raddr 198.51.100.2 rport 4000 generation 0", PJ_SUCCESS,
         PJ_ICE_CAND_TYPE_SRFLX, "203.0.113.10:5000", "198.51.100.2:4000"},
        {"R1  1 UDP 16777215  203.0.113.2 49170 typ relay raddr 0.0.0.0 rport 0", PJ_SUCCESS, PJ_ICE_CAND_TYPE_RELAYED,
         "203.0.113.2:49170", "0.0.0.0:0"},
        {"P1 1 UDP 1862270975 2001:db8::1 6000 typ prflx", PJ_SUCCESS, PJ_ICE_CAND_TYPE_PRFLX, "[2001:db8::1]:6000"},
        {"H1 1 UDP 4294967295 192.0.2.1 0 typ host", PJ_SUCCESS, PJ_ICE_CAND_TYPE_HOST, "192.0.2.1:0"},
        // Skipped, not refused: other transports and host names.
        {"T1 1 TCP 2105524479 192.0.2.1 9 typ host tcptype active", PJ_ENOTSUP},
        {"H1 1 UDP 2130706431 peer.example.test 4000 typ host", PJ_ENOTSUP},
        // Refused.
        {"H1 1 UDP 2130706431 192.0.2.1 4000 typ", PJNATH_EICEINCANDSDP},
        {"H1 1 UDP 2130706431 192.0.2.1 4000 type host", PJNATH_EICEINCANDSDP},
        {"H1 1 UDP 2130706431 192.0.2.1 4000 typ relayed", PJNATH_EICEINCANDSDP},
        {"H1 1 UDP 4294967296 192.0.2.1 4000 typ host", PJNATH_EICEINCANDSDP},
        {"H1 1 UDP -1 192.0.2.1 4000 typ host", PJNATH_EICEINCANDSDP},
        {"H1 0 UDP 1 192.0.2.1 4000 typ host", PJNATH_EICEINCANDSDP},
        {"H1 257 UDP 1 192.0.2.1 4000 typ host", PJNATH_EICEINCANDSDP},
        {"H1 1 UDP 1 192.0.2.1 65536 typ host", PJNATH_EICEINCANDSDP},
        {"H:1 1 UDP 1 192.0.2.1 4000 typ host", PJNATH_EICEINCANDSDP},
        {"012345678901234567890123456789012 1 UDP 1 192.0.2.1 4000 typ host", PJNATH_EICEINCANDSDP},
        {"H1 1 UDP 1 192.0.2.1 4000 typ host generation", PJNATH_EICEINCANDSDP},
        {"S1 1 UDP 1 192.0.2.1 4000 typ srflx raddr 192.0.2.9 rport 99999", PJNATH_EICEINCANDSDP},
        {"", PJNATH_EICEINCANDSDP},
    };
    for (const Case &c : cases) {
        pj_ice_sess_cand cand;
        // ASSERT leaves the whole test on a wrong status, since the fields read below mean nothing
        // after a failed parse.
        ASSERT_EQ(pjmedia_ice_parse_cand(c.value, &cand), c.status) << c.value;
        if (c.status != PJ_SUCCESS) continue;
        EXPECT_EQ(cand.type, c.type) << c.value;
        // Flag value 3 gives the address with its port, and an IPv6 address in brackets, as in
        // [2001:db8::1]:6000.
        EXPECT_EQ(pj_sockaddr_print(&cand.addr, 3), c.addr) << c.value;
        // The related address is compared only where a row names one; host and prflx rows have
        // none.
        if (*c.rel) {
            EXPECT_EQ(pj_sockaddr_print(&cand.rel_addr, 3), c.rel) << c.value;
        }
        // Printed and read again, it is the same candidate.
        pj_ice_sess_cand again;
        ASSERT_EQ(pjmedia_ice_parse_cand(pjmedia_ice_print_cand(cand), &again), PJ_SUCCESS) << pjmedia_ice_print_cand(cand);
        EXPECT_EQ(again.foundation, cand.foundation);
        EXPECT_EQ(again.comp_id, cand.comp_id);
        EXPECT_EQ(again.prio, cand.prio);
        EXPECT_EQ(again.type, cand.type);
        EXPECT_EQ(pj_sockaddr_cmp(&again.addr, &cand.addr), 0);
    }
}

// Lets the tests write plain \n where SDP lines end in CRLF. A failed parse is reported with
// EXPECT, because ASSERT cannot be used in a function that returns a value; the caller then
// carries on with what was read.
pjmedia_sdp_session parse(const std::string &text) {
    pjmedia_sdp_session sdp;
    std::string crlf;
    for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(pjmedia_sdp_parse(crlf, sdp), PJ_SUCCESS) << text;
    return sdp;
}

// Three media lines with different roles: index 0 has credentials and candidates of its own, index
// 1 is switched off by port 0, and index 2 has only the mismatch mark and must fall back on the
// session's credentials.
const char *kOffer =
    "v=0\no=- 1 1 IN IP4 203.0.113.2\ns=-\nc=IN IP4 203.0.113.2\nt=0 0\n"
    "a=ice-ufrag:Sess\na=ice-pwd:sessionpassword0123456789\n"
    "m=audio 49170 RTP/AVP 0\n"
    "a=ice-ufrag:8hhY\na=ice-pwd:asd88fgpdd777uzjYhagZg\n"
    "a=rtcp:49171 IN IP4 203.0.113.2\n"
    "a=candidate:H1 1 UDP 2130706431 192.0.2.2 5000 typ host\n"
    "a=candidate:H1 2 UDP 2130706430 192.0.2.2 5001 typ host\n"
    "a=candidate:T1 1 TCP 2105524479 192.0.2.2 9 typ host tcptype active\n"
    "a=candidate:X1 3 UDP 1 192.0.2.2 5002 typ host\n"
    "a=candidate:R1 1 UDP 16777215 203.0.113.2 49170 typ relay raddr 203.0.113.20 rport 5000\n"
    "a=candidate:R1 2 UDP 16777214 203.0.113.2 49171 typ relay raddr 203.0.113.20 rport 5001\n"
    "m=video 0 RTP/AVP 96\n"
    "m=video 6000 RTP/AVP 96\na=ice-mismatch\n";

TEST(IceSdp, RemoteMediaLineGivesCredentialsCandidatesAndDefaults) {
    pjmedia_sdp_session sdp = parse(kOffer);
    pjmedia_ice_rem_info info;
    ASSERT_EQ(pjmedia_ice_get_rem_info(sdp, 0, &info), PJ_SUCCESS);
    EXPECT_TRUE(info.has_ice);
    EXPECT_EQ(info.ufrag, "8hhY");  // the media line's own, over the session's
    EXPECT_EQ(info.pwd, "asd88fgpdd777uzjYhagZg");
    // Six candidate lines are listed and two drop out. The order of the rest is kept, so index 2
    // is the first relay candidate.
    ASSERT_EQ(info.cands.size(), 4u);  // TCP and component 3 left out
    EXPECT_EQ(info.cands[2].type, PJ_ICE_CAND_TYPE_RELAYED);
    // The first default address joins the connection address with the port of the media line; the
    // second comes from the rtcp attribute.
    EXPECT_EQ(pj_sockaddr_print(&info.def_addr[0], 3), "203.0.113.2:49170");
    EXPECT_EQ(pj_sockaddr_print(&info.def_addr[1], 3), "203.0.113.2:49171");
    EXPECT_FALSE(info.def_not_a_cand);
    EXPECT_FALSE(info.ice_mismatch);

    // A line without attributes of its own takes the session's credentials; the last
    // one answered ice-mismatch and has a default address none of its candidates has.
    ASSERT_EQ(pjmedia_ice_get_rem_info(sdp, 2, &info), PJ_SUCCESS);
    // info is used again from the first line, so a leftover "8hhY" would show up here.
    EXPECT_EQ(info.ufrag, "Sess");
    EXPECT_TRUE(info.ice_mismatch);
    EXPECT_TRUE(info.def_not_a_cand);
    EXPECT_EQ(pj_sockaddr_print(&info.def_addr[1], 3), "203.0.113.2:6001");  // no rtcp: the next port

    EXPECT_EQ(pjmedia_ice_get_rem_info(sdp, 3, &info), PJ_EINVAL);
}

TEST(IceSdp, BrokenOrMissingIceAttributesAreToldApart) {
    const std::string head = "v=0\no=- 1 1 IN IP4 192.0.2.2\ns=-\nc=IN IP4 192.0.2.2\nt=0 0\nm=audio 5000 RTP/AVP 0\n";
    struct Case {
        const char *attrs;
        pj_status_t status;
        bool hasIce;
    };
    // No attributes at all is a success without ICE. Half of the credentials, or a ufrag with a
    // character that is not allowed, counts as missing. In the last row the credentials are good
    // and only the priority "x" is wrong, so has_ice is already true when the candidate error
    // comes back.
    const Case cases[] = {
        {"", PJ_SUCCESS, false},
        {"a=ice-ufrag:abcd\n", PJNATH_EICEMISSINGSDP, false},
        {"a=ice-pwd:0123456789abcdefghijkl\n", PJNATH_EICEMISSINGSDP, false},
        {"a=ice-ufrag:ab:cd\na=ice-pwd:0123456789abcdefghijkl\n", PJNATH_EICEMISSINGSDP, false},
        {"a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\na=candidate:H1 1 UDP x 192.0.2.2 5000 typ host\n",
         PJNATH_EICEINCANDSDP, true},
    };
    for (const Case &c : cases) {
        pjmedia_ice_rem_info info;
        EXPECT_EQ(pjmedia_ice_get_rem_info(parse(head + c.attrs), 0, &info), c.status) << c.attrs;
        EXPECT_EQ(info.has_ice, c.hasIce) << c.attrs;
    }
    // However many candidates a hostile peer lists, at most PJ_ICE_MAX_CAND are kept.
    std::string many = head + "a=ice-ufrag:abcd\na=ice-pwd:0123456789abcdefghijkl\n";
    // The ports run from 5000 to 5099, so no two of the hundred candidates are equal and the limit
    // alone decides how many stay.
    for (int i = 0; i < 100; ++i) many += "a=candidate:H1 1 UDP 1 192.0.2.2 " + std::to_string(5000 + i) + " typ host\n";
    pjmedia_ice_rem_info info;
    ASSERT_EQ(pjmedia_ice_get_rem_info(parse(many), 0, &info), PJ_SUCCESS);
    // Surplus candidates are dropped without an error; the call above still succeeds.
    EXPECT_EQ(info.cands.size(), PJ_ICE_MAX_CAND);
}

TEST(IceSdp, OurAttributesReadBackAsTheyWereGiven) {
    std::vector<pj_ice_sess_cand> cands(2);
    cands[0].foundation = "H1";
    cands[0].prio = pj_ice_calc_cand_priority(PJ_ICE_CAND_TYPE_HOST, 65535, 1);
    pj_sockaddr_init(pj_AF_INET(), &cands[0].addr, "192.0.2.2", 5000);
    // The copy carries over what is not set again below, such as the priority worked out for the
    // host candidate. That does no harm here, as the test reads back addresses and not priorities.
    cands[1] = cands[0];
    cands[1].foundation = "R1";
    cands[1].type = PJ_ICE_CAND_TYPE_RELAYED;
    // This is the same address and port as the c= and m= lines further down, which is why
    // def_not_a_cand must come out false.
    pj_sockaddr_init(pj_AF_INET(), &cands[1].addr, "203.0.113.2", 49170);
    pj_sockaddr_init(pj_AF_INET(), &cands[1].rel_addr, "203.0.113.20", 5000);
    pj_sockaddr rtcp;
    pj_sockaddr_init(pj_AF_INET(), &rtcp, "203.0.113.2", 49171);

    pjmedia_sdp_session sdp = parse("v=0\no=- 1 1 IN IP4 203.0.113.2\ns=-\nc=IN IP4 203.0.113.2\nt=0 0\n"
                                    "m=audio 49170 RTP/AVP 0\n");
    // Replaces the attributes of the media line as a whole; the session is then printed and
    // parsed, so the generated lines have to survive as real SDP text.
    sdp.media[0].attr = pjmedia_ice_sdp_attrs("ufrag", "password0123456789abcdef", cands, &rtcp);
    pjmedia_sdp_session back;
    ASSERT_EQ(pjmedia_sdp_parse(pjmedia_sdp_print(sdp), back), PJ_SUCCESS);
    pjmedia_ice_rem_info info;
    ASSERT_EQ(pjmedia_ice_get_rem_info(back, 0, &info), PJ_SUCCESS);
    EXPECT_EQ(info.ufrag, "ufrag");
    ASSERT_EQ(info.cands.size(), 2u);
    EXPECT_EQ(pj_sockaddr_print(&info.cands[1].rel_addr, 3), "203.0.113.20:5000");
    EXPECT_EQ(pj_sockaddr_cmp(&info.def_addr[1], &rtcp), 0);
    EXPECT_FALSE(info.def_not_a_cand);

    std::vector<pj_ice_sess_cand> remote;
    // The value is a run of triples: component, address, port. Two candidates must come back as
    // two entries in the same order.
    ASSERT_EQ(pjmedia_ice_parse_remote_cands(pjmedia_ice_print_remote_cands(cands), &remote), PJ_SUCCESS);
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_EQ(pj_sockaddr_cmp(&remote[1].addr, &cands[1].addr), 0);
    // Refused in turn: an empty value, a triple without its port, component 3, a host name in
    // place of an address, and a third triple that names component 1 again.
    for (const char *bad : {"", "1 192.0.2.2", "3 192.0.2.2 5000", "1 peer.example.test 5000",
                            "1 192.0.2.2 5000 2 192.0.2.2 5001 1 192.0.2.2 5002"})
        EXPECT_EQ(pjmedia_ice_parse_remote_cands(bad, &remote), PJNATH_EICEINCANDSDP) << bad;
}

}  // namespace
