// Two of our stacks on loopback: this user agent, with H.264 on the software session, calls
// the far end of our own stack (tests/peers/far_end.cpp) with H.264 too; the answer takes
// payload 97 and each side decodes the other's pattern camera. A call with a content line
// carries the far end's remote-control input back to this side.
#include <pjsua.h>

#include "far_end.h"
#include "pjmedia/videodev_standin.h"
#include "pjsua_test_util.h"
#include "sip_test_util.h"
#include "soft_session.h"
#include "video/VideoCodecFactory.h"

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

using namespace siptest;

namespace {

// Holds what the user agent's hooks and callbacks need, gathered in one object because they are
// lambdas without captures and reach it through gMedia.
struct Media {
    pjmedia_vid_codec_mgr mgr;
    VideoCodecFactory *factory = nullptr;
    pjmedia_endpt *endpt = nullptr;
    std::unique_ptr<pjmedia_vid_dev_factory> devices = pjmedia_standin_factory_create();
    // By media index: 0 for audio, 1 for the camera video, 2 for the content line. Both tests open
    // all three, but the H.264 call hands out just the first two.
    std::unique_ptr<pjmedia_transport_udp> tp[3];
    // Set in the call state callback and polled by the test's thread, hence atomic.
    std::atomic<bool> confirmed{false};
    // Guards rdc and rdcEvents, which the media event callback fills while the test reads them.
    std::mutex lock;
    std::vector<kst_rdc_input> rdc;  // drained at each "RDCI" of the content line
    // Counts events and not records, as one event may bring several records.
    int rdcEvents = 0;
};
// Must be set before the call is made, since the hooks use it without a check. TearDown clears it
// after pjsua_destroy.
Media *gMedia = nullptr;

// The user agent's media and the far end, taken down in order however the test ends.
class FarEndCall : public ::testing::Test {
 protected:
    // Takes things down from user to used: the user agent before the transports and endpoint it
    // was lent, the endpoint before the codec factory, and the device factory out of the registry
    // before its owner frees it. The null checks matter because a failed assertion may have
    // stopped the test before some of these were made.
    void TearDown() override {
        if (created) pjsua_destroy();
        for (auto &tp : media.tp) tp.reset();
        if (media.endpt) pjmedia_endpt_destroy(media.endpt);
        if (media.factory) destroyVideoCodecFactory(media.factory);
        pjmedia_vid_unregister_factory(media.devices.get());
        gMedia = nullptr;
    }
    // Declared ahead of media, as is the session scope below, so both outlive it when the fixture
    // is destroyed.
    ScratchDir dir{"pjsua-far-end-h264"};
    SoftSessionScope soft;
    Media media;
    // Set once pjsua_create has succeeded, so TearDown does not destroy a user agent that was not
    // created.
    bool created = false;
};

// Adds nothing to the base; it gives the H.264 test a suite name of its own, which a test filter
// can pick.
class FarEndH264 : public FarEndCall {};

TEST_F(FarEndH264, TwoOfOurStacksNegotiateH264AndDecodeEachOther) {
    const int port = freePort();
    // A local of the test body, so the far end is gone before TearDown starts. Each test must
    // therefore see its call disconnected while this object still lives.
    natpeers::FarEnd far(dir.path(), {.port = port, .h264 = true});
    ASSERT_TRUE(far.up()) << far.log();
    gMedia = &media;
    ASSERT_EQ(pjmedia_vid_register_factory(media.devices.get()), PJ_SUCCESS);
    VideoCodecFactorySettings settings;
    settings.h264Wanted = true;
    media.factory = createVideoCodecFactory(&media.mgr, settings);
    ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &media.endpt), PJ_SUCCESS);
    // Offers are written through this endpoint, so it has to point at the manager the codec
    // factory was created with.
    media.endpt->vid_codec_mgr = &media.mgr;
    pj_sockaddr local;
    // Port 0 lets the system choose, so each of the three transports gets a free port of its own.
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    for (auto &tp : media.tp) ASSERT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);

    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    created = true;
    pjsua_callback cb;
    cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
        pjsua_call_info info;
        if (pjsua_call_get_info(id, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED) gMedia->confirmed = true;
    };
    pjsua_media_config mcfg;
    pjsua_media_config_default(&mcfg);
    mcfg.hooks.create_offer = [](pjsua_call_id, pjmedia_sdp_session &offer) {
        pj_status_t st = loopbackAudioVideoOffer(gMedia->endpt, *gMedia->tp[0], *gMedia->tp[1], offer);
        if (st == PJ_SUCCESS) offer.media[0].desc.fmt.insert(offer.media[0].desc.fmt.begin(), "0");
        return st;
    };
    mcfg.hooks.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        // Lends the transport for this media line; the unique_ptr keeps owning it. An index past
        // the two offered lines gets null.
        return idx < 2 ? static_cast<pjmedia_transport *>(gMedia->tp[idx].get()) : nullptr;
    };
    mcfg.vid_endpt = media.endpt;
    pjsua_acc_id acc = -1;
    ASSERT_EQ(startLoopbackCaller(cb, mcfg, &acc), PJ_SUCCESS);
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    // Must agree with the offer hook, which writes one video line beside the audio.
    opt.vid_cnt = 1;
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(acc, "sip:far@127.0.0.1:" + std::to_string(port) + ";transport=tcp", &opt, nullptr,
                                   nullptr, &call),
              PJ_SUCCESS);
    // Polls for at most about 20 s and stops as soon as the callback has set the flag.
    for (int i = 0; i < 800 && !media.confirmed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(media.confirmed) << far.log();
    // Its status file is rewritten every 50 ms: read it once it says so too.
    ASSERT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.state() == "confirmed"; })) << far.log();

    const std::string offer = far.section("offer"), answer = far.section("answer");
    EXPECT_NE(offer.find("H264/90000"), std::string::npos) << offer;
    const std::size_t video = answer.find("m=video ");
    ASSERT_NE(video, std::string::npos) << answer;
    // Cuts out the one video line. If no line break follows, the length is larger than what is
    // left and substr stops at the end of the text.
    std::istringstream line(answer.substr(video, answer.find('\n', video) - video));
    std::string m, videoPort, profile, first;
    // Splits the line at its spaces: "m=video 4002 RTP/AVP 97 99" gives port 4002, profile RTP/AVP
    // and first 97. The order of the payloads is the order of preference, so the first one tells
    // which codec was chosen.
    line >> m >> videoPort >> profile >> first;
    EXPECT_EQ(first, "97") << "H.264 first on the answered line: " << answer;
    EXPECT_NE(answer.find("a=rtpmap:97 H264/90000"), std::string::npos) << answer;
    // Each side decodes the other's pictures.
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.counter("frames_decoded") >= 30; })) << far.log();
    // Looks the stream up afresh for each reading, so no pointer to it is kept between polls.
    auto decoded = [call] {
        pjmedia_vid_stream *stream = nullptr;
        pjmedia_vid_stream_counters c;
        if (pjsua_call_get_vid_stream(call, &stream) == PJ_SUCCESS && stream) pjmedia_vid_stream_get_counters(stream, &c);
        return c.frames_decoded;
    };
    // Pictures may take a while to start, so this allows about 60 s, and leaves early at 30
    // decoded.
    for (int i = 0; i < 2400 && decoded() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GE(decoded(), 30u);

    pjsua_call_hangup(call, 0, nullptr, nullptr);
    // Shows that the hang-up reached the other side and did not just end the call here.
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.state() == "disconnected"; })) << far.log();
}

// The far end, controlling, sends input records on the content line; each "RDCI" of this
// side's content stream hands them over in the order sent, whole and numbered.
TEST_F(FarEndCall, ContentLineCarriesTheFarEndsRemoteControlInput) {
    const int port = freePort();
    natpeers::FarEnd far(dir.path(), {.port = port, .content = true, .rdcInput = true});
    ASSERT_TRUE(far.up()) << far.log();
    gMedia = &media;
    ASSERT_EQ(pjmedia_vid_register_factory(media.devices.get()), PJ_SUCCESS);
    // Default settings will do, as this test checks the content line and not a particular codec.
    media.factory = createVideoCodecFactory(&media.mgr, {});
    ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &media.endpt), PJ_SUCCESS);
    media.endpt->vid_codec_mgr = &media.mgr;
    pj_sockaddr local;
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    for (auto &tp : media.tp) ASSERT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);

    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    created = true;
    pjsua_callback cb;
    cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
        pjsua_call_info info;
        if (pjsua_call_get_info(id, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED) gMedia->confirmed = true;
    };
    cb.on_media_event = [](pjsua_call_id id, unsigned idx, const pjmedia_event *event) {
        // Other media events arrive through this callback too, and must not be counted.
        if (!event || event->type != PJMEDIA_EVENT_RDCI) return;
        std::vector<kst_rdc_input> records;
        // Drained into a local list before the lock is taken, so the lock is not held during a
        // call into the user agent. Appending at the end then keeps the order across events.
        pjsua_call_vid_drain_rdc_input(id, int(idx), &records);
        std::lock_guard l(gMedia->lock);
        ++gMedia->rdcEvents;
        gMedia->rdc.insert(gMedia->rdc.end(), records.begin(), records.end());
    };
    pjsua_media_config mcfg;
    pjsua_media_config_default(&mcfg);
    mcfg.hooks.create_offer = [](pjsua_call_id, pjmedia_sdp_session &offer) {
        pj_status_t st = loopbackAudioVideoOffer(gMedia->endpt, *gMedia->tp[0], *gMedia->tp[1], offer);
        if (st != PJ_SUCCESS) return st;
        offer.media[0].desc.fmt.insert(offer.media[0].desc.fmt.begin(), "0");
        // The transport was bound to port 0, so the port the system chose has to be read back for
        // the offer.
        pj_sockaddr a = gMedia->tp[2]->rtp_addr();
        // Adds an empty third line after audio and camera video. It comes before taking the
        // address of media[2], which does not exist until then.
        offer.media.resize(3);
        st = pjmedia_endpt_create_video_sdp(gMedia->endpt, {"127.0.0.1", uint16_t(pj_sockaddr_get_port(&a))}, 2,
                                            &offer.media[2]);
        offer.media[2].attr.push_back({"content", "slides", true});
        return st;
    };
    mcfg.hooks.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        return idx < 3 ? static_cast<pjmedia_transport *>(gMedia->tp[idx].get()) : nullptr;
    };
    mcfg.vid_endpt = media.endpt;
    pjsua_acc_id acc = -1;
    ASSERT_EQ(startLoopbackCaller(cb, mcfg, &acc), PJ_SUCCESS);
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    // Two video lines, to match the offer: the camera at index 1 and the content at index 2.
    opt.vid_cnt = 2;
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(acc, "sip:far@127.0.0.1:" + std::to_string(port) + ";transport=tcp", &opt, nullptr,
                                   nullptr, &call),
              PJ_SUCCESS);
    for (int i = 0; i < 800 && !media.confirmed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(media.confirmed) << far.log();
    ASSERT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.state() == "confirmed"; })) << far.log();
    const std::string answer = far.section("answer");
    const std::size_t content = answer.rfind("m=video ");
    // The last video line must not also be the first. With no video line both searches give npos,
    // which are equal, so that case fails here as well.
    ASSERT_NE(content, answer.find("m=video ")) << "two video lines: " << answer;
    // Compares exactly the ten characters of "m=video 0 ", where port 0 would mean the line was
    // refused. A port such as 4002 already differs at its first digit.
    EXPECT_NE(answer.compare(content, 10, "m=video 0 "), 0) << answer;
    EXPECT_NE(answer.find("a=content:slides", content), std::string::npos) << answer;

    // A move, a left click and the key A down and up; a line that is no record is skipped.
    far.sendRdcInput("0x80000000 1 32768 16384 0\n0x80000100 2 100 200 1\nnot a record\n0x80000000 3 100 200 1\n"
                     "0x40000000 100 0x41 0 0\n0x40000000 101 0x41 0 0\n");
    // Six lines were sent and one is no record, so five must have been pushed.
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.counter("rdc_pushed") == 5; })) << far.log();
    const auto received = [] {
        std::lock_guard l(gMedia->lock);
        return gMedia->rdc.size();
    };
    for (int i = 0; i < 800 && received() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::lock_guard l(media.lock);
    // Stops the test on any other count, because the loop below indexes five records.
    ASSERT_EQ(media.rdc.size(), 5u) << far.log();
    // All five may come with a single event, so the number of events is only known to be at least
    // one.
    EXPECT_GE(media.rdcEvents, 1);
    struct Want {
        uint32_t flags;
        uint8_t type;
        uint32_t value, data;
    };
    // A mouse record packs x into the low 16 bits of value and y into the high 16. The click at
    // 100, 200 becomes 0x00c80064, and the move to 32768, 16384 becomes 0x40008000. A key record
    // has its key code 0x41 there, with zero in the high half.
    const Want want[] = {{RDC_INPUT_MOUSE, 1, 32768u | 16384u << 16, 0},
                         {0x80000100u, 2, 100u | 200u << 16, 1},
                         {RDC_INPUT_MOUSE, 3, 100u | 200u << 16, 1},
                         {RDC_INPUT_KEYBOARD, 100, 0x41, 0},
                         {RDC_INPUT_KEYBOARD, 101, 0x41, 0}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(media.rdc[i].flags, want[i].flags) << i;
        EXPECT_EQ(media.rdc[i].eventType, want[i].type) << i;
        EXPECT_EQ(media.rdc[i].value, want[i].value) << i;
        EXPECT_EQ(media.rdc[i].data, want[i].data) << i;
        // Numbers run from 1 to 5 without a gap, so the skipped line did not use one up.
        EXPECT_EQ(media.rdc[i].sequence, i + 1) << i;
    }

    // And the other way: what this side queues on its content line reaches the far end.
    kst_rdc_input down;
    down.flags = RDC_INPUT_MOUSE;
    down.eventType = 2;
    // 51 is 0x0033 and 65483 is 0xffcb, so the far end must report the value 0xffcb0033. A y with
    // its top bit set shows that the high half arrives whole.
    down.set_xy(51, 65483);
    down.data = 2;
    down.sequence = 7;
    // Index 2 is the content line, the one the offer hook added third.
    ASSERT_EQ(pjsua_call_vid_push_rdc_input(call, 2, down), PJ_SUCCESS);
    // The section may still be empty at first, so this waits for the start of a record before the
    // whole text is compared.
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.section("rdc").starts_with("0x"); })) << far.log();
    EXPECT_EQ(far.section("rdc"), "0x80000000 2 0xffcb0033 0x00000002 7");

    pjsua_call_hangup(call, 0, nullptr, nullptr);
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.state() == "disconnected"; })) << far.log();
}

}  // namespace
