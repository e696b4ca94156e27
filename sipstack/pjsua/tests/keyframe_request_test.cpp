// The rules by which a call asks for a missing key frame: the method the far end's feedback
// attributes leave, and the pacing of the requests by the round-trip time.
#include "../src/keyframe_request.h"

#include <gtest/gtest.h>

using namespace pjsua_impl;

namespace {

pjmedia_sdp_session remoteWith(std::initializer_list<const char *> feedback) {
    pjmedia_sdp_session s;
    s.media.resize(2);
    s.media[0].desc.media = "audio";
    s.media[1].desc.media = "video";
    for (const char *f : feedback) s.media[1].attr.push_back({"rtcp-fb", f, true});
    return s;
}

TEST(KeyframeRequest, MethodKeepsWhatTheFarEndOffers) {
    struct Case {
        unsigned method;
        std::initializer_list<const char *> feedback;
        unsigned want;
    } const cases[] = {
        {7, {"* ccm fir", "* nack pli"}, 6},
        {3, {}, 1},                    // no feedback: SIP INFO
        {1, {"* nack pli"}, 1},        // INFO only stays INFO
        {2, {"* ccm fir"}, 0},         // PLI asked, FIR offered, no INFO allowed: nothing
        {6, {"102 nack pli"}, 2},
        {7, {"* ccm fir"}, 4},
        {6, {"* nack", "* goog-remb"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(narrowKeyframeMethod(c.method, remoteWith(c.feedback)), c.want);
    }
    // Only the first 16 lines are read.
    pjmedia_sdp_session many = remoteWith({});
    many.media.resize(17);
    many.media[16].attr.push_back({"rtcp-fb", "* ccm fir", true});
    EXPECT_EQ(narrowKeyframeMethod(6, many), 0u);
}

TEST(KeyframeRequest, RequestsArePacedByThreeRoundTrips) {
    EXPECT_EQ(keyframeRequestIntervalMs(0), 500);
    EXPECT_EQ(keyframeRequestIntervalMs(50), 500);
    EXPECT_EQ(keyframeRequestIntervalMs(400), 1200);
    EXPECT_EQ(keyframeRequestIntervalMs(2000), 3000);
    EXPECT_EQ(keyframeRequestIntervalMs(UINT32_MAX), 3000);

    using R = KeyframeRequest;
    struct Case {
        unsigned method;
        std::optional<std::int64_t> last;
        std::int64_t now;
        std::uint32_t rtt;
        R want;
    } const cases[] = {
        {6, std::nullopt, 0, 50, R::Fir},  // FIR goes before PLI
        {6, 1000, 1499, 50, R::None},
        {6, 1000, 1500, 50, R::Fir},
        {2, 1000, 2199, 400, R::None},
        {2, 1000, 2200, 400, R::Pli},
        {1, std::nullopt, 0, 50, R::SipInfo},
        {1, 1000, 3999, 50, R::None},  // an INFO waits 3 s whatever the round trip
        {1, 1000, 4000, 50, R::SipInfo},
        {0, std::nullopt, 0, 50, R::None},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " at " << c.now);
        EXPECT_EQ(keyframeRequestDue(c.method, c.last, c.now, c.rtt), c.want);
    }
}

}  // namespace
