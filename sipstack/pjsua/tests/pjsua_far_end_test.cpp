// Two of our stacks on loopback: this user agent, with H.264 on the software session, calls
// the far end of our own stack (tests/peers/far_end.cpp) with H.264 too; the answer takes
// payload 97 and each side decodes the other's pattern camera.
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

struct Media {
    pjmedia_vid_codec_mgr mgr;
    VideoCodecFactory *factory = nullptr;
    pjmedia_endpt *endpt = nullptr;
    std::unique_ptr<pjmedia_vid_dev_factory> devices = pjmedia_standin_factory_create();
    std::unique_ptr<pjmedia_transport_udp> tp[2];
    std::atomic<bool> confirmed{false};
};
Media *gMedia = nullptr;

// The user agent's media and the far end, taken down in order however the test ends.
class FarEndH264 : public ::testing::Test {
 protected:
    void TearDown() override {
        if (created) pjsua_destroy();
        for (auto &tp : media.tp) tp.reset();
        if (media.endpt) pjmedia_endpt_destroy(media.endpt);
        if (media.factory) destroyVideoCodecFactory(media.factory);
        pjmedia_vid_unregister_factory(media.devices.get());
        gMedia = nullptr;
    }
    ScratchDir dir{"pjsua-far-end-h264"};
    SoftSessionScope soft;
    Media media;
    bool created = false;
};

TEST_F(FarEndH264, TwoOfOurStacksNegotiateH264AndDecodeEachOther) {
    const int port = freePort();
    natpeers::FarEnd far(dir.path(), {.port = port, .h264 = true});
    ASSERT_TRUE(far.up()) << far.log();
    gMedia = &media;
    ASSERT_EQ(pjmedia_vid_register_factory(media.devices.get()), PJ_SUCCESS);
    VideoCodecFactorySettings settings;
    settings.h264Wanted = true;
    media.factory = createVideoCodecFactory(&media.mgr, settings);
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
    pjsua_media_config mcfg;
    pjsua_media_config_default(&mcfg);
    mcfg.hooks.create_offer = [](pjsua_call_id, pjmedia_sdp_session &offer) {
        pj_status_t st = loopbackAudioVideoOffer(gMedia->endpt, *gMedia->tp[0], *gMedia->tp[1], offer);
        if (st == PJ_SUCCESS) offer.media[0].desc.fmt.insert(offer.media[0].desc.fmt.begin(), "0");
        return st;
    };
    mcfg.hooks.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        return idx < 2 ? static_cast<pjmedia_transport *>(gMedia->tp[idx].get()) : nullptr;
    };
    mcfg.vid_endpt = media.endpt;
    pjsua_acc_id acc = -1;
    ASSERT_EQ(startLoopbackCaller(cb, mcfg, &acc), PJ_SUCCESS);
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    opt.vid_cnt = 1;
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(acc, "sip:far@127.0.0.1:" + std::to_string(port) + ";transport=tcp", &opt, nullptr,
                                   nullptr, &call),
              PJ_SUCCESS);
    for (int i = 0; i < 800 && !media.confirmed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(media.confirmed) << far.log();
    // Its status file is rewritten every 50 ms: read it once it says so too.
    ASSERT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.state() == "confirmed"; })) << far.log();

    const std::string offer = far.section("offer"), answer = far.section("answer");
    EXPECT_NE(offer.find("H264/90000"), std::string::npos) << offer;
    const std::size_t video = answer.find("m=video ");
    ASSERT_NE(video, std::string::npos) << answer;
    std::istringstream line(answer.substr(video, answer.find('\n', video) - video));
    std::string m, videoPort, profile, first;
    line >> m >> videoPort >> profile >> first;
    EXPECT_EQ(first, "97") << "H.264 first on the answered line: " << answer;
    EXPECT_NE(answer.find("a=rtpmap:97 H264/90000"), std::string::npos) << answer;
    // Each side decodes the other's pictures.
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.counter("frames_decoded") >= 30; })) << far.log();
    auto decoded = [call] {
        pjmedia_vid_stream *stream = nullptr;
        pjmedia_vid_stream_counters c;
        if (pjsua_call_get_vid_stream(call, &stream) == PJ_SUCCESS && stream) pjmedia_vid_stream_get_counters(stream, &c);
        return c.frames_decoded;
    };
    for (int i = 0; i < 2400 && decoded() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GE(decoded(), 30u);

    pjsua_call_hangup(call, 0, nullptr, nullptr);
    EXPECT_TRUE(far.waitFor([](const natpeers::FarEnd &f) { return f.state() == "disconnected"; })) << far.log();
}

}  // namespace
