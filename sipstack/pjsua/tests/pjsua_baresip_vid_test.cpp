// A video call to baresip (vp8, fakevideo, snapshot): the answer carries VP8, baresip's
// picture is decoded by our stream, and our colour bars arrive at baresip, whose snapshot
// of the received picture shows them. Once over the stand-in devices, once over the tile
// render views and the camera devices with the pattern camera.
#include <pjsua.h>
#include <png.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"
#include "pjmedia/transport_pcap.h"
#include "pjmedia/videodev_standin.h"
#include "vid_dev/kst_render_dev.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "video/VideoCodecFactory.h"
#include "video/capture/pattern_camera.h"
#include "platform/fake/FakeV4l2Devices.h"
#include "capture_test_support.h"
#include "rtp_streams.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <linux/videodev2.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace siptest;

namespace {

struct Media {
    pjmedia_vid_codec_mgr mgr;
    VideoCodecFactory *factory = nullptr;
    pjmedia_endpt *endpt = nullptr;
    std::vector<std::unique_ptr<pjmedia_vid_dev_factory>> devices;
    std::unique_ptr<pjmedia_transport_udp> tp[2];
    // With a capture writer or a replay reader, the call's transports are layers over tp (which
    // own them).
    KS::PCapWriter *writer = nullptr;
    KS::PCapReader *videoReader = nullptr;  // replaces the video line's received RTP
    std::unique_ptr<pjmedia_transport> saved[2];
    std::atomic<bool> confirmed{false};
    std::mutex lock;
    std::string answer;  // the remote description of the call
};
Media *gMedia = nullptr;

pjsua_media_hooks hooks() {
    pjsua_media_hooks h;
    h.create_offer = [](pjsua_call_id, pjmedia_sdp_session &offer) {
        pj_status_t st = siptest::loopbackAudioVideoOffer(gMedia->endpt, *gMedia->tp[0], *gMedia->tp[1], offer);
        // This endpoint has no audio codecs; baresip answers only a line with one it knows.
        if (st == PJ_SUCCESS) offer.media[0].desc.fmt.insert(offer.media[0].desc.fmt.begin(), "0");
        return st;
    };
    h.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        if (idx >= 2) return nullptr;
        if (gMedia->saved[idx]) return gMedia->saved[idx].get();
        return static_cast<pjmedia_transport *>(gMedia->tp[idx].get());
    };
    h.update = [](pjsua_call_id, const pjmedia_sdp_session &, const pjmedia_sdp_session &remote) {
        std::lock_guard l(gMedia->lock);
        gMedia->answer = pjmedia_sdp_print(remote);
    };
    return h;
}

// A free UDP port, the first of `count` that baresip may take for its media.
// A port free for TCP and UDP alike, other than `taken`: baresip listens on both, and a
// TCP-only pick may name a UDP port this test's own media transports already hold.
int freeSipPort(int taken) {
    for (;;) {
        const int port = freePort();
        if (port == taken) continue;
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
}

int udpPortBase() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port) & ~1;
}

// One command to baresip's control socket (netstring-framed JSON).
bool baresipCommand(int port, const std::string &command, const std::string &params) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t1\"}";
    const std::string msg = std::to_string(json.size()) + ":" + json + ",";
    bool ok = ::send(fd, msg.data(), msg.size(), 0) == ssize_t(msg.size());
    char reply[512];
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok = ok && ::recv(fd, reply, sizeof reply, 0) > 0;
    ::close(fd);
    return ok;
}

struct Rgb {
    int r, g, b;
};
// A bar as baresip's converter shows it: BT.601 taken as full range (Y not expanded).
Rgb toRgb(const standin_yuv &c) {
    const double y = c.y, u = c.u - 128, v = c.v - 128;
    auto clamp = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
    return {clamp(y + 1.402 * v), clamp(y - 0.344136 * u - 0.714136 * v), clamp(y + 1.772 * u)};
}

std::vector<std::filesystem::path> pngs(const std::filesystem::path &dir) {
    std::vector<std::filesystem::path> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

class BaresipVideo : public ::testing::Test {
 protected:
    void SetUp() override {
        gMedia = &media_;
        installDevices();
        for (auto &d : media_.devices) ASSERT_EQ(pjmedia_vid_register_factory(d.get()), PJ_SUCCESS);
        media_.factory = createVideoCodecFactory(&media_.mgr, VideoCodecFactorySettings{});
        ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &media_.endpt), PJ_SUCCESS);
        media_.endpt->vid_codec_mgr = &media_.mgr;
        pj_sockaddr local;
        pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
        for (auto &tp : media_.tp) ASSERT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);
        beforeCall();
        if (HasFatalFailure()) return;
        // The call's chain: the transport, the capture layer, the replay layer on top.
        for (int i = 0; i < 2; ++i) {
            pjmedia_transport *top = nullptr;
            if (media_.writer)
                ASSERT_EQ(pjmedia_transport_pcapsaver_create(media_.endpt, media_.tp[i].get(), media_.writer, &top),
                          PJ_SUCCESS);
            if (i == 1 && media_.videoReader)
                ASSERT_EQ(pjmedia_transport_pcapreader_create(media_.endpt, top ? top : media_.tp[i].get(),
                                                              media_.videoReader, &top),
                          PJ_SUCCESS);
            media_.saved[i].reset(top);
        }

        sipPort_ = freeSipPort(0);
        ctrlPort_ = freeSipPort(sipPort_);
        const int rtp = udpPortBase();
        std::filesystem::create_directories(dir_ / "bob");
        {
            std::ofstream config(dir_ / "bob" / "config");
            config << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << sipPort_ << "\nnet_interface\t127.0.0.1\n"
                   << "audio_player\taufile,/dev/null\naudio_source\tausine,440\nausrc_srate\t48000\nausrc_channels\t2\n"
                   << "audio_alert\taufile,/dev/null\nrtp_ports\t" << rtp << "-" << rtp + 19 << "\nrtcp_mux\tno\n"
                   << "video_source\tfakevideo,nil\nvideo_display\tfakevideo,nil\nvideo_size\t352x288\n"
                   << "video_bitrate\t300000\nvideo_fps\t15\n"
                   << "module_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\tausine.so\nmodule\taufile.so\n"
                   << "module\tfakevideo.so\nmodule\tvp8.so\nmodule\tsnapshot.so\n"
                   << "module_tmp\tuuid.so\nmodule_tmp\taccount.so\nmodule_app\tctrl_tcp.so\n"
                   << "ctrl_tcp_listen\t127.0.0.1:" << ctrlPort_ << "\n";
            std::ofstream accounts(dir_ / "bob" / "accounts");
            accounts << "<sip:bob@127.0.0.1:" << sipPort_
                     << ";transport=tcp>;regint=0;answermode=auto;audio_codecs=pcmu;video_codecs=vp8\n";
            std::ofstream contacts(dir_ / "bob" / "contacts");
        }
        baresip_ = std::make_unique<Process>(
            std::vector<std::string>{"baresip", "-4", "-f", (dir_ / "bob").string(), "-t", "60"}, dir_);
        ASSERT_TRUE(waitListening(sipPort_)) << readAll(dir_ / "baresip.out");
        ASSERT_TRUE(waitListening(ctrlPort_)) << readAll(dir_ / "baresip.out");

        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        created_ = true;
        pjsua_callback cb;
        cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
            pjsua_call_info info;
            if (pjsua_call_get_info(id, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_CONFIRMED)
                gMedia->confirmed = true;
        };
        pjsua_media_config mcfg;
        pjsua_media_config_default(&mcfg);
        mcfg.hooks = hooks();
        mcfg.vid_endpt = media_.endpt;
        pjsua_acc_id acc = -1;
        ASSERT_EQ(startLoopbackCaller(cb, mcfg, &acc), PJ_SUCCESS);
        pjsua_call_setting opt;
        pjsua_call_setting_default(&opt);
        opt.vid_cnt = 1;
        ASSERT_EQ(pjsua_call_make_call(acc, "sip:bob@127.0.0.1:" + std::to_string(sipPort_) + ";transport=tcp", &opt,
                                       nullptr, nullptr, &call_),
                  PJ_SUCCESS);
        for (int i = 0; i < 400 && !media_.confirmed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(media_.confirmed) << readAll(dir_ / "baresip.out");
    }
    void TearDown() override {
        if (call_ >= 0) pjsua_call_hangup(call_, 0, nullptr, nullptr);
        if (created_) pjsua_destroy();
        baresip_.reset();
        for (int i = 0; i < 2; ++i) {
            if (media_.saved[i]) (void)media_.tp[i].release();  // the layer owns it
            media_.saved[i].reset();
            media_.tp[i].reset();
        }
        if (media_.endpt) pjmedia_endpt_destroy(media_.endpt);
        destroyVideoCodecFactory(media_.factory);
        for (auto &d : media_.devices) pjmedia_vid_unregister_factory(d.get());
        gMedia = nullptr;
    }
    virtual void installDevices() { media_.devices.push_back(pjmedia_standin_factory_create()); }
    // Once the media endpoint and transports exist, before the call's transports are layered.
    virtual void beforeCall() {}

    unsigned decoded() {
        pjmedia_vid_stream *stream = nullptr;
        pjmedia_vid_stream_counters c;
        if (pjsua_call_get_vid_stream(call_, &stream) != PJ_SUCCESS) return 0;
        pjmedia_vid_stream_get_counters(stream, &c);
        return c.frames_decoded;
    }


    // Ours, decoded by baresip: its snapshot of the received picture shows the colour bars.
    void expectBarsAtBaresip() {
    ASSERT_TRUE(baresipCommand(ctrlPort_, "snapshot_recv", (dir_ / "recv.png").string()))
        << readAll(dir_ / "baresip.out");
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 200 && (files = pngs(dir_)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(files.size(), 1u) << readAll(dir_ / "baresip.out");

    // baresip may still be writing it: a file cut short can pass the header and fail in its
    // data ("Read Error"), so the whole read is tried again.
    png_image image{};
    std::vector<uint8_t> rgb;
    bool read = false;
    for (int i = 0; i < 40 && !read; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        png_image_free(&image);
        image = png_image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, files[0].c_str())) continue;
        image.format = PNG_FORMAT_RGB;
        rgb.assign(PNG_IMAGE_SIZE(image), 0);
        read = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
    }
    ASSERT_TRUE(read) << image.message;
    const unsigned w = image.width, h = image.height;
    ASSERT_GE(w, 64u);
    // At this bitrate a frame can quantize a saturated chroma value by about 6 (11 in blue,
    // seen on a loaded machine); any two bars differ by 160 or more in some channel, so 20
    // still tells every bar apart.
    constexpr int kCodingLoss = 20;
    for (int bar = 0; bar < 8; ++bar) {
        const unsigned x = (2 * bar + 1) * w / 16, y = h / 2;
        const uint8_t *px = &rgb[(size_t(y) * w + x) * 3];
        const Rgb want = toRgb(STANDIN_BARS[bar]);
        EXPECT_NEAR(px[0], want.r, kCodingLoss) << "bar " << bar;
        EXPECT_NEAR(px[1], want.g, kCodingLoss) << "bar " << bar;
        EXPECT_NEAR(px[2], want.b, kCodingLoss) << "bar " << bar;
    }
    }

    Media media_;
    ScratchDir dir_{"pjsua-baresip-vid"};
    int sipPort_ = 0, ctrlPort_ = 0;
    std::unique_ptr<Process> baresip_;
    bool created_ = false;
    pjsua_call_id call_ = -1;
};

TEST_F(BaresipVideo, VideoFlowsBothWays) {
    {
        std::lock_guard l(media_.lock);
        EXPECT_NE(media_.answer.find("VP8/90000"), std::string::npos) << media_.answer;
    }
    pjmedia_vid_stream *stream = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &stream), PJ_SUCCESS);

    // baresip's 352x288 at 15 fps, decoded by us.
    for (int i = 0; i < 200 && decoded() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const unsigned first = decoded();
    ASSERT_GT(first, 0u) << readAll(dir_ / "baresip.out");
    // Frames keep coming: ten seconds' worth, waited for rather than timed (a loaded machine
    // encodes and decodes late, not wrongly).
    for (int i = 0; i < 1200 && decoded() - first < 140; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_GE(decoded() - first, 140u);

    expectBarsAtBaresip();
}

// The call's own capture (the capture layer over both media transports) beside dumpcap's capture
// of the same loopback in this test's network namespace.
class BaresipVideoCaptured : public BaresipVideo {
 protected:
    void SetUp() override {
        // dumpcap writes the file itself: once it has ended, the file holds every packet.
        dumpcap_ = std::make_unique<Process>(
            std::vector<std::string>{"dumpcap", "-q", "-i", "lo", "-f", "udp", "-w", (dir_ / "wire.pcapng").string()}, dir_);
        for (int i = 0; i < 300 && readAll(dir_ / "dumpcap.out").find("Capturing on") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_NE(readAll(dir_ / "dumpcap.out").find("Capturing on"), std::string::npos) << readAll(dir_ / "dumpcap.out");
        writer_ = KS::PCapWriter::open((dir_ / "call.pcap").string());
        ASSERT_TRUE(writer_);
        media_.writer = writer_.get();
        BaresipVideo::SetUp();
    }
    void TearDown() override {
        BaresipVideo::TearDown();
        writer_.reset();
    }
    // Ends the call and every sender: nothing is written into either capture after this.
    void endCall() {
        pjsua_call_hangup(call_, 0, nullptr, nullptr);
        call_ = -1;
        baresip_.reset();
        pjsua_destroy();
        created_ = false;
        // dumpcap drops what it has not read from the kernel when stopped: a marker sent after
        // the last media packet, once in its file, says everything before it is there too.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in discard{};
        discard.sin_family = AF_INET;
        discard.sin_port = htons(9);
        discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char marker[] = "end of call";
        const std::string seen = "tshark -r " + (dir_ / "wire.pcapng").string() +
                                 " -Y 'udp.dstport == 9' -T fields -e frame.number 2>/dev/null";
        for (int i = 0; i < 100 && natpeers::run(seen).empty(); ++i) {
            ::sendto(fd, marker, sizeof marker, 0, reinterpret_cast<const sockaddr *>(&discard), sizeof discard);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
        dumpcap_->stop();
    }

    std::unique_ptr<Process> dumpcap_;
    std::unique_ptr<KS::PCapWriter> writer_;
};

TEST_F(BaresipVideoCaptured, TheCallsCaptureHoldsWhatTheWireCarriedAndItsVideoDecodes) {
    for (int i = 0; i < 1200 && decoded() < 90; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(decoded(), 90u) << readAll(dir_ / "baresip.out");
    std::string answer;
    {
        std::lock_guard l(media_.lock);
        answer = media_.answer;
    }
    endCall();
    const auto ours = dir_ / "call.pcap", wire = dir_ / "wire.pcapng";

    // Ethernet, the whole snapshot length, and no IPv4 checksum a checking reader rejects.
    const std::string info = natpeers::run("capinfos -E -l " + ours.string() + " 2>&1");
    EXPECT_NE(info.find("File encapsulation:  Ethernet"), std::string::npos) << info;
    EXPECT_NE(info.find("1048576 bytes"), std::string::npos) << info;
    const auto count = [&](const std::string &filter) {
        return std::count(filter.begin(), filter.end(), '\n');
    };
    const std::string all = natpeers::run("tshark -r " + ours.string() + " -T fields -e frame.number 2>/dev/null");
    const std::string good = natpeers::run("tshark -r " + ours.string() +
                                           " -o ip.check_checksum:TRUE -Y 'ip.checksum.status == \"Good\"'"
                                           " -T fields -e frame.number 2>/dev/null");
    ASSERT_GT(count(all), 100);
    EXPECT_EQ(count(good), count(all));

    // Every stream, both directions: the capture's sequence numbers are the wire's over its span.
    const natpeers::RtpStreams captured = natpeers::rtpStreams(ours), seen = natpeers::rtpStreams(wire);
    const pj_sockaddr videoAddr = media_.tp[1]->rtp_addr();
    const int videoPort = pj_sockaddr_get_port(&videoAddr);
    int toUs = 0, fromUs = 0;
    for (const auto &[key, seqs] : captured) {
        const auto &[from, to, ssrc] = key;
        if (to == videoPort) ++toUs;
        if (from == videoPort) ++fromUs;
        ASSERT_TRUE(seen.count(key)) << from << " -> " << to << " ssrc " << ssrc;
        const std::vector<long> mine = natpeers::unwrapFrom(seqs.front(), seqs);
        const std::set<long> wireSpan = natpeers::withinSpan(seqs, seen.at(key));
        EXPECT_EQ(std::set<long>(mine.begin(), mine.end()), wireSpan) << from << " -> " << to << " ssrc " << ssrc;
        EXPECT_EQ(mine.size(), wireSpan.size()) << "a packet recorded twice";
    }
    EXPECT_EQ(toUs, 1);
    EXPECT_EQ(fromUs, 1);

    // baresip's video, decoded by GStreamer from our capture alone: fakevideo's red, green and
    // blue thirds.
    int baresipPort = 0;
    for (const auto &[key, seqs] : captured)
        if (std::get<1>(key) == videoPort) baresipPort = std::get<0>(key);
    const std::size_t m = answer.find("m=video ");
    ASSERT_NE(m, std::string::npos) << answer;
    std::istringstream line(answer.substr(m));
    std::string word, port, proto, pt;
    line >> word >> port >> proto >> pt;
    const auto frames = dir_ / "frames";
    std::filesystem::create_directories(frames);
    int status = -1;
    const std::string gst = natpeers::run(
        "gst-launch-1.0 -q filesrc location=" + ours.string() + " ! pcapparse src-port=" + std::to_string(baresipPort) +
            " dst-port=" + std::to_string(videoPort) + " caps=\"application/x-rtp,media=video,clock-rate=90000,"
            "encoding-name=VP8,payload=" + pt + "\" ! rtpjitterbuffer ! rtpvp8depay ! avdec_vp8 ! videoconvert ! "
            "video/x-raw,format=I420 ! multifilesink sync=false location=" + (frames / "f%05d.yuv").string() + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << gst;
    std::vector<std::filesystem::path> pictures;
    for (const auto &e : std::filesystem::directory_iterator(frames)) pictures.push_back(e.path());
    ASSERT_GE(pictures.size(), 30u) << gst;
    std::sort(pictures.begin(), pictures.end());
    const std::string last = readAll(pictures.back());
    constexpr int w = 352, h = 288;
    ASSERT_EQ(last.size(), size_t(w * h * 3 / 2));
    const auto *y = reinterpret_cast<const uint8_t *>(last.data());
    const uint8_t *u = y + w * h, *v = u + w * h / 4;
    const auto at = [&](const uint8_t *plane, int third) { return plane[h / 4 * (w / 2) + (2 * third + 1) * w / 12]; };
    EXPECT_GT(at(v, 0), 160) << "red V";
    EXPECT_GT(at(u, 2), 160) << "blue U";
    EXPECT_LT(at(u, 1), 128) << "green U";
    EXPECT_LT(at(v, 1), 128) << "green V";
}

// What a tile's renderer is given: frames, the last size and the colours of the left, middle
// and right thirds of the last picture's middle row (Y, U, V).
struct TileRenderer : KSTExternalRenderer {
    std::mutex lock;
    int frames = 0, width = 0, height = 0;
    uint8_t thirds[3][3] = {};
    int onFrameSizeChanged(int w, int h, int, int) override {
        std::lock_guard l(lock);
        width = w;
        height = h;
        return 0;
    }
    int renderFrame(webrtc::BASEVideoFrame *frame) override {
        auto *f = dynamic_cast<webrtc::I420VideoFrame *>(frame);
        if (!f) return 0;
        std::lock_guard l(lock);
        ++frames;
        for (int t = 0; t < 3; ++t) {
            const int x = (2 * t + 1) * f->width() / 6, y = f->height() / 2;
            thirds[t][0] = f->buffer(0)[y * f->stride(0) + x];
            thirds[t][1] = f->buffer(1)[y / 2 * f->stride(1) + x / 2];
            thirds[t][2] = f->buffer(2)[y / 2 * f->stride(2) + x / 2];
        }
        return 0;
    }
};

class BaresipVideoOnTileDevices : public BaresipVideo {
 protected:
    void installDevices() override {
        webrtc::addPlatformCamera(webrtc::createPatternCamera());
        media_.devices.push_back(pjmedia_kst_render_factory());
        webrtc_cap_host host;
        // The processor's size is the encoder's: the camera captures what the stream sends.
        host.settings = [] { return webrtc_cap_settings{}; };
        media_.devices.push_back(pjmedia_webrtc_capture_factory(host));
        pjsua_vid_set_default_render_devices({PJMEDIA_VID_DEFAULT_RENDER_DEV, 1, 2});
    }
    void TearDown() override {
        BaresipVideo::TearDown();
        pjsua_vid_set_default_render_devices({});
        webrtc::removePlatformCamera(webrtc::kPatternCameraId);
    }
};

TEST_F(BaresipVideoOnTileDevices, TheTileShowsTheFarEndAndTheFarEndSeesTheCamera) {
    // The call's camera media is drawn by the remote view, which takes the tile's renderer.
    const pjsua_vid_win_id wid = pjsua_call_get_media_vid_win(call_, 1);
    ASSERT_GE(wid, 0);
    pjmedia_vid_dev_stream *render = nullptr;
    ASSERT_EQ(pjsua_vid_win_get_dev_stream(wid, false, &render), PJ_SUCCESS);
    EXPECT_EQ(render->name, "RenderRemoteView");
    TileRenderer tile;
    ASSERT_EQ(render->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, static_cast<KSTExternalRenderer *>(&tile)), PJ_SUCCESS);
    auto drawn = [&] {
        std::lock_guard l(tile.lock);
        return tile.frames;
    };
    for (int i = 0; i < 800 && drawn() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(drawn(), 30) << readAll(dir_ / "baresip.out");
    {
        // fakevideo's red, green and blue thirds: red has the highest V, blue the highest U.
        std::lock_guard l(tile.lock);
        EXPECT_EQ(tile.width, 352);
        EXPECT_EQ(tile.height, 288);
        EXPECT_GT(tile.thirds[0][2], 160) << "red V";
        EXPECT_GT(tile.thirds[2][1], 160) << "blue U";
        EXPECT_LT(tile.thirds[1][1], 128) << "green U";
        EXPECT_LT(tile.thirds[1][2], 128) << "green V";
    }
    render->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, nullptr);
    expectBarsAtBaresip();
}

// A recording of a red VP8 picture (GStreamer, 45 frames, captured by dumpcap and cut to raw
// IPv4 by editcap) replayed into the call's video line in place of baresip's video.
class BaresipVideoReplayed : public BaresipVideoOnTileDevices {
 protected:
    void beforeCall() override {
        // The recording carries the payload type our offer gives VP8.
        pjmedia_sdp_media video;
        ASSERT_EQ(pjmedia_endpt_create_video_sdp(media_.endpt, {"127.0.0.1", 9}, 1, &video), PJ_SUCCESS);
        std::string pt;
        for (const auto &a : video.attr)
            if (a.name == "rtpmap" && a.value.find(" VP8/90000") != std::string::npos) pt = a.value.substr(0, a.value.find(' '));
        ASSERT_FALSE(pt.empty());

        const auto wire = dir_ / "recording.pcap";
        Process dumpcap({"dumpcap", "-q", "-P", "-i", "lo", "-f", "udp dst port 5004 or udp dst port 9", "-w",
                         wire.string()},
                        dir_);
        for (int i = 0; i < 300 && readAll(dir_ / "dumpcap.out").find("Capturing on") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_NE(readAll(dir_ / "dumpcap.out").find("Capturing on"), std::string::npos) << readAll(dir_ / "dumpcap.out");
        int status = -1;
        const std::string gst = natpeers::run(
            "gst-launch-1.0 -q videotestsrc num-buffers=45 pattern=red ! "
            "video/x-raw,width=352,height=288,framerate=15/1 ! vp8enc keyframe-max-dist=15 deadline=1 ! "
            "rtpvp8pay pt=" + pt + " ! udpsink host=127.0.0.1 port=5004 2>&1",
            &status);
        ASSERT_EQ(status, 0) << gst;
        // dumpcap drops what it has not read when stopped: wait for a marker sent after the media.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in discard{};
        discard.sin_family = AF_INET;
        discard.sin_port = htons(9);
        discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string seen = "tshark -r " + wire.string() + " -Y 'udp.dstport == 9' -T fields -e frame.number 2>/dev/null";
        for (int i = 0; i < 100 && natpeers::run(seen).empty(); ++i) {
            ::sendto(fd, "end", 3, 0, reinterpret_cast<const sockaddr *>(&discard), sizeof discard);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::close(fd);
        dumpcap.stop();
        const auto ethernet = dir_ / "rtpvideo-eth.pcap", raw = dir_ / "rtpvideo.pcap";
        natpeers::run("tshark -r " + wire.string() + " -Y 'udp.dstport == 5004' -F pcap -w " + ethernet.string() +
                      " 2>&1");
        const std::string cut = natpeers::run("editcap -F pcap -C 14 -T rawip " + ethernet.string() + " " + raw.string() + " 2>&1",
                                              &status);
        ASSERT_EQ(status, 0) << cut;
        reader_ = std::make_unique<KS::PCapReader>(raw.string());
        ASSERT_EQ(reader_->open(), 0);
        media_.videoReader = reader_.get();
    }
    void TearDown() override {
        BaresipVideoOnTileDevices::TearDown();
        reader_.reset();
    }
    std::unique_ptr<KS::PCapReader> reader_;
};

TEST_F(BaresipVideoReplayed, TheRecordingTakesTheFarEndsPlace) {
    const pjsua_vid_win_id wid = pjsua_call_get_media_vid_win(call_, 1);
    ASSERT_GE(wid, 0);
    pjmedia_vid_dev_stream *render = nullptr;
    ASSERT_EQ(pjsua_vid_win_get_dev_stream(wid, false, &render), PJ_SUCCESS);
    TileRenderer tile;
    ASSERT_EQ(render->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, static_cast<KSTExternalRenderer *>(&tile)), PJ_SUCCESS);
    auto drawn = [&] {
        std::lock_guard l(tile.lock);
        return tile.frames;
    };
    // The file starts over at its end, but its second pass goes back fewer numbers than the
    // receive window takes for late packets, so only the first pass (45 pictures, fewer if the
    // first packets arrive before the call's decoder takes them) is drawn.
    for (int i = 0; i < 800 && drawn() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GE(drawn(), 10) << readAll(dir_ / "baresip.out");
    {
        // Red over the whole width, not fakevideo's red, green and blue thirds.
        std::lock_guard l(tile.lock);
        for (int t = 0; t < 3; ++t) {
            EXPECT_GT(tile.thirds[t][2], 200) << "V of third " << t;
            EXPECT_LT(tile.thirds[t][1], 110) << "U of third " << t;
        }
    }
    render->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, nullptr);
}

// A V4L2 camera scripted on the fake node layer with one format, fed one picture every 33 ms
// (the camera's own pace) while the test runs; the stack's capture factory over it.
class BaresipVideoFromNode : public BaresipVideo {
 protected:
    void installNode(const char *card, uint32_t fourcc, unsigned width, unsigned height, std::vector<uint8_t> picture) {
        kst::platform::FakeV4l2Devices::Device camera;
        camera.path = "/dev/video0";
        camera.card = card;
        camera.vendor = "046d";
        camera.product = "0825";
        camera.formats = {{fourcc, {{width, height, {{1, 30}}}}}};
        nodes_.add(camera);
        feeder_ = std::thread([this, picture = std::move(picture)] {
            while (!stop_) {
                nodes_.push("/dev/video0", picture);
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
            }
        });
        webrtc_cap_host host;
        host.settings = [] { return webrtc_cap_settings{}; };
        media_.devices.push_back(pjmedia_webrtc_capture_factory(host));
    }
    void TearDown() override {
        BaresipVideo::TearDown();
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
    }
    kst::platform::FakeV4l2Devices nodes_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// A camera that only offers MJPEG: the stack lists it, opens it, and its JPEG pictures of the
// pattern are decoded and sent to baresip.
class BaresipVideoFromMjpegNode : public BaresipVideoFromNode {
 protected:
    void installDevices() override {
        webrtc::I420VideoFrame picture;
        picture.CreateEmptyFrame(1280, 720, 1280, 640, 640);
        webrtc::drawPattern(&picture);
        std::vector<uint8_t> i420(size_t(webrtc::CalcBufferSize(webrtc::kI420, 1280, 720)));
        webrtc::ExtractBuffer(picture, i420.size(), i420.data());
        installNode("Scripted MJPEG camera", V4L2_PIX_FMT_MJPEG, 1280, 720,
                    webrtc::videocapturemodule::encodeJpeg(i420, 1280, 720));
    }
};

TEST_F(BaresipVideoFromMjpegNode, BaresipSeesThePictureOfTheNode) {
    expectBarsAtBaresip();
}

// A camera with one format, 640x480 YUYV, smaller than the 1280x720 the call negotiates: the
// encoder is opened at the camera's size, so its pictures are encoded rather than all refused
// as too small, and baresip sees the bars.
class BaresipVideoFromSmallYuyvNode : public BaresipVideoFromNode {
 protected:
    void installDevices() override {
        installNode("Scripted YUYV camera", V4L2_PIX_FMT_YUYV, 640, 480, webrtc::patternYuyv(640, 480));
    }
};

TEST_F(BaresipVideoFromSmallYuyvNode, TheEncoderTakesTheCamerasSize) {
    expectBarsAtBaresip();
}

}  // namespace
