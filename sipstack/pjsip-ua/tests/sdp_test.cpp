/*
 * Checks the session description code on sample files and on inline text: parsing, printing and
 * validating, then the offer and answer negotiation built on them. The helpers turn a file or a
 * string into a session and record a test failure if it does not parse. A negotiation starts from
 * a local or a remote offer, takes the answer and negotiates, and only then are the active
 * descriptions read. Later offers reuse the same negotiator, so steps inside a test depend on the
 * state the earlier ones left.
 */
#include <pjmedia/sdp_neg.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::filesystem::path corpus() {
    // Without KST_SOURCE_DIR the path starts at the working directory, so the tests then have to
    // run from the source root.
    const char *src = std::getenv("KST_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "sipstack/pjsip-ua/fuzz/sdp_corpus";
}

pjmedia_sdp_session parseFile(const std::string &name) {
    // Binary mode keeps the line ends as stored. A file that cannot be opened reads as empty text
    // and shows up as the parser's "missing v=" error.
    std::ifstream in(corpus() / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    pjmedia_sdp_session sdp;
    std::string error;
    // EXPECT and not ASSERT, which works only in functions that return void; after a failure the
    // caller still gets a session.
    EXPECT_EQ(pjmedia_sdp_parse(ss.str(), sdp, &error), PJ_SUCCESS) << name << ": " << error;
    return sdp;
}

pjmedia_sdp_session parseText(const std::string &text) {
    pjmedia_sdp_session sdp;
    std::string error;
    EXPECT_EQ(pjmedia_sdp_parse(text, sdp, &error), PJ_SUCCESS) << error;
    return sdp;
}

}  // namespace

TEST(Sdp, ParsesAndPrintsRoundTrip) {
    // Every file in the directory is taken, so one added to the corpus has to parse and validate,
    // or this test fails.
    for (const auto &entry : std::filesystem::directory_iterator(corpus())) {
        SCOPED_TRACE(entry.path().filename().string());
        pjmedia_sdp_session sdp = parseFile(entry.path().filename().string());
        EXPECT_EQ(pjmedia_sdp_validate(sdp), PJ_SUCCESS);
        std::string printed = pjmedia_sdp_print(sdp);
        pjmedia_sdp_session again = parseText(printed);
        // Printed text is compared with printed text, so a file need not be in the printer's own
        // form. What the first parse might drop does not show here; the field checks further down
        // look at that.
        EXPECT_EQ(pjmedia_sdp_print(again), printed);
        pjmedia_sdp_session copy = pjmedia_sdp_session_clone(sdp);
        EXPECT_EQ(pjmedia_sdp_print(copy), printed);
    }

    pjmedia_sdp_session offer = parseFile("offer_av.sdp");
    ASSERT_EQ(offer.media.size(), 2u);
    EXPECT_EQ(offer.bandw.at(0).value, 2048u);
    EXPECT_EQ(offer.attr.at(0).name, "X-RDC");
    EXPECT_EQ(offer.attr.at(0).value, "version=1.0; controller=true; controllee=true");
    EXPECT_EQ(offer.media[1].desc.transport, "RTP/AVPF");
    pjmedia_sdp_rtpmap r;
    ASSERT_EQ(pjmedia_sdp_media_get_rtpmap(offer.media[0], "120", r), PJ_SUCCESS);
    EXPECT_EQ(r.enc_name, "opus");
    EXPECT_EQ(r.clock_rate, 48000u);
    EXPECT_EQ(r.param, "2");
    ASSERT_EQ(pjmedia_sdp_media_get_rtpmap(offer.media[0], "8", r), PJ_SUCCESS);  // static type without rtpmap
    EXPECT_EQ(r.enc_name, "PCMA");

    pjmedia_sdp_session v6 = parseFile("ipv6_bandwidth.sdp");
    EXPECT_EQ(v6.media[0].desc.port_count, 2u);
    EXPECT_EQ(pjmedia_sdp_media_direction(v6, v6.media[0]), PJMEDIA_DIR_NONE);
}

// An attribute built from outside text (a relay's host name) with a line break would add
// lines of its own to the description: it is left out, the others stay.
TEST(Sdp, AttributesThatDoNotFitTheirLineAreLeftOut) {
    pjmedia_sdp_session offer = parseFile("offer_av.sdp");
    // Taken before the three additions: two must vanish and one stay, hence before + 1 at the end.
    const std::size_t before = offer.media[0].attr.size();
    // Printed as it is, this value would end its line and start a second one, a=X-force-relay.
    offer.media[0].attr.push_back({"X-relay-server", "relay\r\na=X-force-relay", true});
    offer.media[0].attr.push_back({"X-evil\nb=AS:1", "", false});
    // A tab does not end a line, so this attribute has to survive with its value unchanged.
    offer.media[0].attr.push_back({"X-relay", "1\ttab", true});
    const std::string printed = pjmedia_sdp_print(offer);
    EXPECT_EQ(printed.find("X-force-relay"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("X-evil"), std::string::npos) << printed;
    pjmedia_sdp_session again = parseText(printed);
    ASSERT_EQ(again.media[0].attr.size(), before + 1);
    EXPECT_EQ(again.media[0].attr.back().value, "1\ttab");
}

TEST(Sdp, MalformedDescriptionsGiveClearErrors) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\n";
    struct Case {
        std::string text;
        pj_status_t status;
        const char *errorPart;
    } cases[] = {
        {"", PJMEDIA_SDP_EINVER, "missing v="},
        {"o=- 1 1 IN IP4 h\r\n", PJMEDIA_SDP_EINVER, "start with v="},
        {"v=1\r\n", PJMEDIA_SDP_EINVER, "version"},
        {"v=0\r\no=- x 1 IN IP4 h\r\n", PJMEDIA_SDP_EINORIGIN, "line 2"},
        {"v=0\r\no=- 1 1 IN IP4 h\r\nt=0 0\r\n", PJMEDIA_SDP_EINNAME, "missing s="},
        {"v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\n", PJMEDIA_SDP_EINTIME, "missing t="},
        {head + "c=IN IP4\r\n", PJMEDIA_SDP_EINCONN, "line 5"},
        {head + "m=audio 70000 RTP/AVP 0\r\n", PJMEDIA_SDP_EINMEDIA, "port"},
        {head + "m=audio 4000/0 RTP/AVP 0\r\n", PJMEDIA_SDP_EINMEDIA, "port count"},
        {head + "m=audio\r\n", PJMEDIA_SDP_EINMEDIA, "media line"},
        {head + "b=AS\r\n", PJMEDIA_SDP_EINSDP, "bandwidth"},
        {head + "a=\r\n", PJMEDIA_SDP_EINATTR, "attribute"},
        {head + "x=unknown\r\n", PJMEDIA_SDP_EINSDP, "unknown line type"},
        {head + "garbage\r\n", PJMEDIA_SDP_EINSDP, "<type>=<value>"},
    };
    for (const Case &c : cases) {
        pjmedia_sdp_session sdp;
        std::string error;
        EXPECT_EQ(pjmedia_sdp_parse(c.text, sdp, &error), c.status) << c.text;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << " -> " << error;
    }
    // These texts parse and are refused only by the validator: no c= at session or media level, 97
    // without the rtpmap a dynamic number needs, 300 beyond the highest payload type 127, and a
    // line without formats.
    struct Invalid {
        std::string media;
        pj_status_t status;
    } invalid[] = {
        {"m=audio 4000 RTP/AVP 0\r\n", PJMEDIA_SDP_EMISSINGCONN},
        {"c=IN IP4 h\r\nm=audio 4000 RTP/AVP 97\r\n", PJMEDIA_SDP_EMISSINGRTPMAP},
        {"c=IN IP4 h\r\nm=audio 4000 RTP/AVP 300\r\n", PJMEDIA_SDP_EINPT},
        {"c=IN IP4 h\r\nm=audio 4000 RTP/AVP\r\n", PJMEDIA_SDP_ENOFMT},
    };
    for (const Invalid &c : invalid) {
        pjmedia_sdp_session sdp = parseText(head + c.media);
        EXPECT_EQ(pjmedia_sdp_validate(sdp), c.status) << c.media;
    }
    // A refused line keeps a format only for the syntax, often without its rtpmap.
    EXPECT_EQ(pjmedia_sdp_validate(parseText(head + "c=IN IP4 h\r\nm=video 0 RTP/AVP 102\r\n")), PJ_SUCCESS);
}

// The session lines before the media of the negotiation tests.
const std::string kHead = "v=0\r\no=- 5 5 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";

TEST(SdpNeg, OffererKeepsTheCommonCodecsOfTheAnswer) {
    pjmedia_sdp_session offer = parseFile("offer_av.sdp");
    pjmedia_sdp_neg neg;
    ASSERT_EQ(pjmedia_sdp_neg_create_w_local_offer(offer, neg), PJ_SUCCESS);
    // Answer: PCMU and telephone-event (under another number) on audio, video rejected.
    ASSERT_EQ(pjmedia_sdp_neg_set_remote_answer(neg, parseFile("answer_lf.sdp")), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_negotiate(neg), PJ_SUCCESS);
    EXPECT_EQ(neg.state, PJMEDIA_SDP_NEG_STATE_DONE);
    const pjmedia_sdp_session *local = nullptr;
    ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &local), PJ_SUCCESS);
    // The numbers are our own from the offer, even where the answer uses another for the same
    // format. Codecs the answer left out are gone together with their attributes.
    EXPECT_EQ(local->media[0].desc.fmt, (std::vector<std::string>{"0", "96"}));
    EXPECT_EQ(pjmedia_sdp_attr_find(local->media[0].attr, "rtpmap", "120"), nullptr);
    EXPECT_NE(pjmedia_sdp_attr_find(local->media[0].attr, "fmtp", "96"), nullptr);
    EXPECT_EQ(local->media[1].desc.port, 0);
    const pjmedia_sdp_session *remote = nullptr;
    ASSERT_EQ(pjmedia_sdp_neg_get_active_remote(neg, &remote), PJ_SUCCESS);
    EXPECT_EQ(remote->origin.user, "bob");

    // A re-offer bumps the origin version; an answer with the wrong number of lines keeps the old state.
    ASSERT_EQ(pjmedia_sdp_neg_modify_local_offer(neg, offer), PJ_SUCCESS);
    EXPECT_EQ(neg.neg_local_sdp->origin.version, offer.origin.version + 1);
    pjmedia_sdp_session bad = parseFile("answer_lf.sdp");
    bad.media.pop_back();
    // An answer with a line missing is still accepted here; the mismatch is reported only by
    // pjmedia_sdp_neg_negotiate.
    ASSERT_EQ(pjmedia_sdp_neg_set_remote_answer(neg, bad), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_sdp_neg_negotiate(neg), PJMEDIA_SDPNEG_EMISMEDIA);
    // The failed exchange ends in DONE again with the earlier result active, so the next offer can
    // be made.
    EXPECT_EQ(neg.state, PJMEDIA_SDP_NEG_STATE_DONE);
    ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &local), PJ_SUCCESS);
    EXPECT_EQ(local->media[0].desc.fmt, (std::vector<std::string>{"0", "96"}));

    // A line answered with nothing in common is disabled but keeps its formats: the active
    // description stays valid to offer again from.
    pjmedia_sdp_session odd = parseFile("answer_lf.sdp");
    // The port accepts the line, but 31 is its only format and nothing in the offered line matches
    // it.
    odd.media[1].desc.port = 5000;
    odd.media[1].desc.fmt = {"31"};
    odd.media[1].attr.clear();
    ASSERT_EQ(pjmedia_sdp_neg_modify_local_offer(neg, offer), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_set_remote_answer(neg, odd), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_negotiate(neg), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &local), PJ_SUCCESS);
    EXPECT_EQ(local->media[1].desc.port, 0);
    // A line without formats would fail the validator with PJMEDIA_SDP_ENOFMT, so the disabled
    // line keeps the offered list.
    EXPECT_EQ(local->media[1].desc.fmt, offer.media[1].desc.fmt);
    EXPECT_EQ(pjmedia_sdp_validate(*local), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_sdp_neg_modify_local_offer(neg, *local), PJ_SUCCESS);
}

// Feedback offered for every format outlives the formats the answer dropped: a re-offer made
// from the active line still offers it, so the peer can still ask for key frames.
TEST(SdpNeg, TrimmedLinesKeepTheFeedbackForEveryFormat) {
    const std::string video =
        "m=video 4002 RTP/AVP 103 102\r\na=rtpmap:103 KstScreenCodec/90000\r\na=rtpmap:102 VP8/90000\r\n"
        "a=rtcp-fb:* ccm fir\r\na=rtcp-fb:* nack pli\r\na=rtcp-fb:103 nack\r\na=rtcp-fb:102 nack\r\n";
    pjmedia_sdp_neg neg;
    ASSERT_EQ(pjmedia_sdp_neg_create_w_local_offer(parseText(kHead + video), neg), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_set_remote_answer(
                  neg, parseText(kHead + "m=video 5002 RTP/AVP 102\r\na=rtpmap:102 VP8/90000\r\na=rtcp-fb:102 nack\r\n")),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_negotiate(neg), PJ_SUCCESS);
    const pjmedia_sdp_session *local = nullptr;
    ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &local), PJ_SUCCESS);
    std::vector<std::string> feedback;
    for (const pjmedia_sdp_attr &a : local->media[0].attr)
        if (a.name == "rtcp-fb") feedback.push_back(a.value);
    // The answer has only 102, so "103 nack" goes with its codec while the two * lines stay, in
    // their old order.
    EXPECT_EQ(feedback, (std::vector<std::string>{"* ccm fir", "* nack pli", "102 nack"}));

    // The codec lockdown's line the same way.
    pjmedia_sdp_session both = parseText(kHead + video);
    // Keeping one codec takes the first of the line, 103, so this time "102 nack" is the one to
    // go.
    ASSERT_TRUE(pjmedia_sdp_media_keep_one_codec(both.media[0]));
    feedback.clear();
    for (const pjmedia_sdp_attr &a : both.media[0].attr)
        if (a.name == "rtcp-fb") feedback.push_back(a.value);
    EXPECT_EQ(feedback, (std::vector<std::string>{"* ccm fir", "* nack pli", "103 nack"}));
}

TEST(SdpNeg, AnswererMatchesCodecsAndDirections) {
    pjmedia_sdp_session caps = parseText(kHead +
                                         "m=audio 4000 RTP/AVP 111 0 101 102\r\na=rtpmap:111 opus/48000/2\r\n"
                                         "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:102 telephone-event/16000\r\n"
                                         "m=video 4002 RTP/AVP 98\r\na=rtpmap:98 VP8/90000\r\n");
    pjmedia_sdp_session offer = parseText(kHead +
                                          "m=audio 5000 RTP/AVP 9 120 8 0 100 126\r\na=rtpmap:120 OPUS/48000/2\r\n"
                                          "a=rtpmap:100 telephone-event/8000\r\na=rtpmap:126 telephone-event/8000\r\n"
                                          "a=sendonly\r\nm=video 5002 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\n"
                                          "m=application 5004 UDP/BFCP *\r\n");
    pjmedia_sdp_neg neg;
    ASSERT_EQ(pjmedia_sdp_neg_create_w_remote_offer(caps, offer, neg), PJ_SUCCESS);
    // With nullptr the answer is built from the capabilities given at creation.
    ASSERT_EQ(pjmedia_sdp_neg_set_local_answer(neg, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_neg_negotiate(neg), PJ_SUCCESS);
    const pjmedia_sdp_session *answer = nullptr;
    ASSERT_EQ(pjmedia_sdp_neg_get_active_local(neg, &answer), PJ_SUCCESS);
    // The capabilities have two lines, yet the answer has three: an answer needs one line for each
    // line offered, in the same order.
    ASSERT_EQ(answer->media.size(), 3u);
    // Offer numbers; the first common codec only, telephone-event once.
    EXPECT_EQ(answer->media[0].desc.fmt, (std::vector<std::string>{"120", "100"}));
    EXPECT_NE(pjmedia_sdp_attr_find(answer->media[0].attr, "rtpmap", "120"), nullptr);
    // The offerer only sends, so the answer only receives. The port checked next comes from our
    // own line, not from the offer.
    EXPECT_NE(pjmedia_sdp_attr_find(answer->media[0].attr, "recvonly"), nullptr);
    EXPECT_EQ(answer->media[0].desc.port, 4000);
    EXPECT_EQ(answer->media[1].desc.port, 0);  // no common video codec
    // The refusal names the offer's first format as the offer wrote it.
    EXPECT_EQ(answer->media[1].desc.fmt, (std::vector<std::string>{"97"}));
    EXPECT_NE(pjmedia_sdp_attr_find(answer->media[1].attr, "rtpmap", "97"), nullptr);
    EXPECT_EQ(answer->media[2].desc.port, 0);  // nothing of ours for it
    EXPECT_EQ(answer->media[2].desc.media, "application");

    // Nothing in common at all.
    pjmedia_sdp_session none = parseText(kHead + "m=audio 5000 RTP/AVP 18\r\n");
    // The last exchange is done, so the same negotiator takes a new offer. Its only codec, 18, is
    // not among our 111 and 0.
    ASSERT_EQ(pjmedia_sdp_neg_set_remote_offer(neg, none), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_sdp_neg_set_local_answer(neg, nullptr), PJMEDIA_SDPNEG_NOANSCODEC);
    // The refused answer leaves the negotiator with the earlier offer still open, so a second one
    // is out of turn.
    EXPECT_EQ(pjmedia_sdp_neg_set_remote_offer(neg, none), PJMEDIA_SDPNEG_EINSTATE);
}

TEST(SdpNeg, FormatsThatAreNoCodecs) {
    // 0, 8 and 18 are static numbers that need no rtpmap, while 103 has none and 102 a broken one,
    // so these two name no codec. 13 is comfort noise. 96 to 99 are recognised by name in upper or
    // lower case, and 101 shows that the whole name has to match: redundant is not red.
    pjmedia_sdp_session sdp = parseText(kHead +
                                        "m=audio 4000 RTP/AVP 0 8 13 18 96 97 98 99 100 101 102 103\r\n"
                                        "a=rtpmap:96 Telephone-Event/8000\r\na=rtpmap:97 ULPFEC/8000\r\n"
                                        "a=rtpmap:98 red/8000\r\na=rtpmap:99 RTX/8000\r\na=rtpmap:100 opus/48000/2\r\n"
                                        "a=rtpmap:101 redundant/8000\r\na=rtpmap:102 broken\r\n");
    const pjmedia_sdp_media &m = sdp.media[0];
    struct Case {
        const char *fmt;
        bool nonCodec;
    } cases[] = {{"0", false},  {"8", false},  {"13", true},   {"18", false}, {"96", true},  {"97", true},  {"98", true},
                 {"99", true},  {"100", false}, {"101", false}, {"102", true},  {"103", true}, {"*", false}};
    for (const Case &c : cases) EXPECT_EQ(is_non_codec_format(m, c.fmt), c.nonCodec) << c.fmt;
}

// The one-codec line of a lockdown: the first codec with every format that is no codec,
// each with its own attribute lines only.
TEST(SdpNeg, KeepingOneCodecKeepsTheNonCodecFormats) {
    pjmedia_sdp_session sdp = parseText(kHead +
                                        "m=audio 4000 RTP/AVP 111 0 8 101 13\r\na=rtpmap:111 opus/48000/2\r\n"
                                        "a=fmtp:111 useinbandfec=1\r\na=rtpmap:101 telephone-event/48000\r\n"
                                        "a=fmtp:101 0-16\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n"
                                        "m=video 4002 RTP/AVP 102 122 125\r\na=rtpmap:102 VP8/90000\r\n"
                                        "a=rtcp-fb:102 nack\r\na=rtpmap:122 ulpfec/90000\r\na=rtpmap:125 rtx/90000\r\n"
                                        "a=fmtp:125 apt=102\r\n");
    ASSERT_TRUE(pjmedia_sdp_media_keep_one_codec(sdp.media[0]));
    // 111 is the first codec, so 0 and 8 go; 101 and 13 stay although they follow the dropped
    // ones.
    EXPECT_EQ(sdp.media[0].desc.fmt, (std::vector<std::string>{"111", "101", "13"}));
    EXPECT_EQ(pjmedia_sdp_attr_find(sdp.media[0].attr, "rtpmap", "8"), nullptr);
    EXPECT_NE(pjmedia_sdp_attr_find(sdp.media[0].attr, "fmtp", "111"), nullptr);
    EXPECT_NE(pjmedia_sdp_attr_find(sdp.media[0].attr, "fmtp", "101"), nullptr);
    EXPECT_NE(pjmedia_sdp_attr_find(sdp.media[0].attr, "sendrecv"), nullptr);
    // One codec already: nothing changes.
    const pjmedia_sdp_media video = sdp.media[1];
    // 102 is the only codec, as 122 and 125 are ulpfec and rtx; false reports that nothing was
    // removed.
    EXPECT_FALSE(pjmedia_sdp_media_keep_one_codec(sdp.media[1]));
    EXPECT_NE(pjmedia_sdp_attr_find(sdp.media[1].attr, "fmtp", "125"), nullptr);
    EXPECT_EQ(sdp.media[1].desc.fmt, video.desc.fmt);
}

// Each kind of non-codec format is matched once and never stands for the line's codec.
TEST(SdpNeg, AnswererMatchesEachNonCodecKindOnce) {
    pjmedia_sdp_session caps = parseText(kHead +
                                         "m=video 4002 RTP/AVP 100 102 122 125 126\r\na=rtpmap:100 H264/90000\r\n"
                                         "a=rtpmap:102 VP8/90000\r\na=rtpmap:122 ulpfec/90000\r\na=rtpmap:125 rtx/90000\r\n"
                                         "a=fmtp:125 apt=102\r\na=rtpmap:126 red/90000\r\n");
    struct Case {
        const char *offer;
        pj_status_t status;
        // Expected formats in the offer's numbers; the refusal row leaves the list empty and
        // unchecked.
        std::vector<std::string> fmt;
    } cases[] = {
        {"m=video 5002 RTP/AVP 97 98 99 110 111 112 113\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:98 H264/90000\r\n"
         "a=rtpmap:99 RED/90000\r\na=rtpmap:110 RTX/90000\r\na=rtpmap:111 rtx/90000\r\na=rtpmap:112 ulpfec/90000\r\n"
         "a=rtpmap:113 ulpfec/90000\r\n",
         PJ_SUCCESS, {"97", "99", "110", "112"}},
        // Special formats alone are no codec: the stack's "no codec" answer.
        {"m=video 5002 RTP/AVP 99 110 112\r\na=rtpmap:99 RED/90000\r\na=rtpmap:110 rtx/90000\r\n"
         "a=rtpmap:112 ulpfec/90000\r\n",
         PJMEDIA_SDPNEG_NOANSCODEC, {}},
        // A clock rate of its own matches nothing.
        {"m=video 5002 RTP/AVP 97 112\r\na=rtpmap:97 VP8/90000\r\na=rtpmap:112 ulpfec/8000\r\n", PJ_SUCCESS, {"97"}},
    };
    for (const Case &c : cases) {
        pjmedia_sdp_session offer = parseText(kHead + c.offer);
        pjmedia_sdp_media answer;
        // In the first row the offer's order decides: 97 is taken although our line has H264
        // first, and 98 is dropped. 99 matches our 126, 110 our 125 and 112 our 122, while 111 and
        // 113 repeat a kind already matched. In the last row ulpfec at 8000 does not match our
        // 90000, but VP8 does, so the answer succeeds without it.
        EXPECT_EQ(pjmedia_sdp_neg_match_offer(offer.media[0], caps.media[0], answer), c.status) << c.offer;
        if (c.status == PJ_SUCCESS) EXPECT_EQ(answer.desc.fmt, c.fmt) << c.offer;
    }
}
