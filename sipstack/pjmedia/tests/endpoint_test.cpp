// The media endpoint: worker limits, settings, the packet hook and the media lines it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "pjmedia/endpoint.h"
#include "video/VideoCodecFactory.h"

namespace {

// Owns one endpoint for the length of a test, created with no workers unless a number is given.
// Creation is checked with EXPECT because the ASSERT macros return from their function, which a
// constructor does not allow.
struct Endpt {
  explicit Endpt(unsigned workers = 0) { EXPECT_EQ(pjmedia_endpt_create(nullptr, workers, &e), PJ_SUCCESS); }
  ~Endpt() { pjmedia_endpt_destroy(e); }
  // A refused setting marks the test as failed but returns from this helper only, so the calling
  // test runs on.
  void set(unsigned idx, int32_t v) { ASSERT_EQ(pjmedia_endpt_set_setting(e, idx, &v), PJ_SUCCESS); }
  pjmedia_endpt* e = nullptr;
};

// Collects the values of the attributes with this name in the order they stand in the media line,
// so tests can check positions as well as presence. The result is empty when no attribute matches.
std::vector<std::string> values(const pjmedia_sdp_media& m, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& a : m.attr)
    if (a.name == name) out.push_back(a.value);
  return out;
}

TEST(MediaEndpoint, WorkersAndSettingsBounds) {
  pjmedia_endpt* e = nullptr;
  // 17 is one more than the 16 workers accepted below, so this pins the upper limit from both
  // sides.
  EXPECT_EQ(pjmedia_endpt_create(nullptr, 17, &e), PJ_EINVAL);
  EXPECT_EQ(pjmedia_endpt_create(nullptr, 2, nullptr), PJ_EINVAL);
  {
    Endpt ok(16);  // destruction wakes all 16 workers waiting without time-out
    // 16 workers have the indices 0 to 15; an index equal to the worker count gives null.
    EXPECT_NE(pjmedia_endpt_get_thread(ok.e, 15), nullptr);
    EXPECT_EQ(pjmedia_endpt_get_thread(ok.e, 16), nullptr);
    // Neighbouring indices give different queues, so these two workers do not poll the same one.
    EXPECT_NE(pjmedia_endpt_get_ioqueue_by_index(ok.e, 0), pjmedia_endpt_get_ioqueue_by_index(ok.e, 1));
    EXPECT_EQ(pjmedia_endpt_get_fec_ssrc(ok.e) & 0x80008000u, 0u);  // two 15-bit halves
  }
  Endpt none;
  int32_t v = 7;
  // Index 9 is refused while 8 is accepted below and gives back the 7 stored there, so 8 is the
  // last usable index.
  EXPECT_EQ(pjmedia_endpt_set_setting(none.e, 9, &v), PJ_EINVAL);
  EXPECT_EQ(pjmedia_endpt_get_setting(nullptr, 0, &v), PJ_EINVAL);
  EXPECT_EQ(pjmedia_endpt_set_setting(none.e, 8, &v), PJ_SUCCESS);
  int32_t got = 0;
  EXPECT_EQ(pjmedia_endpt_get_setting(none.e, 8, &got), PJ_SUCCESS);
  EXPECT_EQ(got, 7);
  // Nothing has set these two on this endpoint, so the values read are the defaults: telephone
  // events on, retransmission off.
  EXPECT_EQ(pjmedia_endpt_get_setting(none.e, PJMEDIA_ENDPT_SETTING_TELEPHONE_EVENT, &got), PJ_SUCCESS);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(pjmedia_endpt_get_setting(none.e, PJMEDIA_ENDPT_SETTING_RTX, &got), PJ_SUCCESS);
  EXPECT_EQ(got, 0);
}

// Each worker is named by its index; worker 0, which serves the audio, runs time-critical
// wherever the system lets a thread ask for real-time scheduling.
TEST(MediaEndpoint, WorkerZeroRunsTimeCritical) {
  bool realtimeAllowed = false;
  // The probe runs on a throwaway thread so that a granted real-time policy doesn't stay on the
  // test thread, from which later threads could inherit it. The join also makes the flag readable
  // here without a lock.
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    realtimeAllowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  Endpt ep(2);
  const auto named = [&](unsigned i) {
    // Linux limits a thread name to 16 bytes with its terminating zero.
    char name[16] = {};
    pthread_getname_np(pjmedia_endpt_get_thread(ep.e, i)->native_handle(), name, sizeof name);
    return std::string(name);
  };
  // The worker names itself once it runs.
  for (int i = 0; i < 500 && (named(0) != "media0" || named(1) != "media1"); ++i) usleep(2000);
  // The loop above gives the workers about one second, 500 waits of 2 ms, before these checks
  // decide.
  ASSERT_EQ(named(0), "media0");
  ASSERT_EQ(named(1), "media1");
  int policy = -1;
  sched_param p{};
  ASSERT_EQ(pthread_getschedparam(pjmedia_endpt_get_thread(ep.e, 0)->native_handle(), &policy, &p), 0);
  // Without the right to real-time scheduling the worker must still run, under the normal policy.
  EXPECT_EQ(policy, realtimeAllowed ? SCHED_FIFO : SCHED_OTHER);
  ASSERT_EQ(pthread_getschedparam(pjmedia_endpt_get_thread(ep.e, 1)->native_handle(), &policy, &p), 0);
  EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(MediaEndpoint, PacketHookIsCalledUntilCleared) {
  Endpt ep;
  int calls = 0;
  // The lambda captures nothing, so that it can turn into a plain function pointer; the counter
  // reaches it through the user pointer instead.
  auto cb = [](void* user, int kind, const void*, size_t size, int) {
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(size, 3u);
    ++*static_cast<int*>(user);
  };
  EXPECT_EQ(pjmedia_endpt_call_rtp_callback(nullptr, 1, "abc", 3, 0), PJ_EINVAL);
  pjmedia_endpt_set_rtp_callback(ep.e, &calls, cb);
  pjmedia_endpt_call_rtp_callback(ep.e, 1, "abc", 3, 0);
  // A null callback clears the hook. The call after it must not reach the lambda, which is why the
  // count ends at 1.
  pjmedia_endpt_set_rtp_callback(ep.e, &calls, nullptr);
  pjmedia_endpt_call_rtp_callback(ep.e, 1, "abc", 3, 0);
  EXPECT_EQ(calls, 1);
}

// Fixture whose endpoint uses a codec manager filled by the video codec factory. The screen codec
// is switched on so that a test has a codec it can disable.
class VideoLine : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoCodecFactorySettings s;
    s.screenCodecEnabled = true;
    factory_ = createVideoCodecFactory(&mgr_, s);
    ep_.e->vid_codec_mgr = &mgr_;
  }
  void TearDown() override { destroyVideoCodecFactory(factory_); }
  // Writes a fresh video line for the given media index with the settings and priorities in force
  // at the moment of the call, so these must be changed beforehand.
  pjmedia_sdp_media line(unsigned index) {
    pjmedia_sdp_media m;
    pjmedia_sock_info si;
    si.rtp_port = 4000;
    EXPECT_EQ(pjmedia_endpt_create_video_sdp(ep_.e, si, index, &m), PJ_SUCCESS);
    return m;
  }
  pjmedia_vid_codec_mgr mgr_;
  VideoCodecFactory* factory_ = nullptr;
  // Declared last and so destroyed first: the endpoint goes while the manager it points to still
  // exists. TearDown has removed the factory before either of them.
  Endpt ep_;
};

TEST_F(VideoLine, PayloadsFmtpAndFeedbackFollowSettingsAndPriorities) {
  ep_.set(PJMEDIA_ENDPT_SETTING_RTX, 1);
  mgr_.set_codec_priority(kScreenCodecPt, 0);  // disabled: no format, but still rtx fmtp and nack lines
  pjmedia_sdp_media m = line(1);
  pjmedia_vid_codec_info rows[32];
  // The count goes in as the room in both arrays and comes back as the number of codecs filled in.
  unsigned prio[32], codecs = 32;
  mgr_.enum_codecs_by_priority(&codecs, rows, prio);
  EXPECT_EQ(prio[codecs - 1], 0u);  // disabled codecs come last
  ASSERT_GE(codecs, 2u);
  // 103 is missing from the formats, yet its nack line is still expected further down.
  EXPECT_EQ(std::count(m.desc.fmt.begin(), m.desc.fmt.end(), "103"), 0);
  ASSERT_GE(m.desc.fmt.size(), 3u);
  EXPECT_EQ(m.desc.fmt.end()[-2], "122");
  EXPECT_EQ(m.desc.fmt.back(), "125");
  auto fmtp = values(m, "fmtp");
  // One retransmission line is due for each codec listed, the disabled one included, so the count
  // is compared with codecs and not with the formats.
  EXPECT_EQ(unsigned(std::count_if(fmtp.begin(), fmtp.end(), [](auto& v) { return v.rfind("125 apt=", 0) == 0; })),
            codecs);
  EXPECT_NE(std::find(fmtp.begin(), fmtp.end(), "125 apt=102;rtx-time=3000"), fmtp.end());
  auto fb = values(m, "rtcp-fb");
  // Five lines for all formats, from index 0 to 4, and then one nack line per codec.
  ASSERT_EQ(fb.size(), 5 + codecs);
  EXPECT_EQ(fb[0], "* ccm fir");
  EXPECT_EQ(fb[4], "* nack sli");
  EXPECT_NE(std::find(fb.begin(), fb.end(), "102 nack"), fb.end());
  EXPECT_NE(std::find(fb.begin(), fb.end(), "103 nack"), fb.end());
  auto rtpmap = values(m, "rtpmap");
  EXPECT_NE(std::find(rtpmap.begin(), rtpmap.end(), "122 ulpfec/90000"), rtpmap.end());
  EXPECT_NE(std::find(rtpmap.begin(), rtpmap.end(), "125 rtx/90000"), rtpmap.end());
}

TEST_F(VideoLine, FidGroupOnlyOnMediaOneWithSettingSix) {
  struct Case {
    unsigned index;
    int32_t setting6;
    bool fid;
  };
  // The group needs both conditions, so each of the last two cases breaks just one of them.
  const Case cases[] = {{1, 1, true}, {2, 1, false}, {1, 0, false}};
  for (const auto& c : cases) {
    ep_.set(PJMEDIA_ENDPT_SETTING_FEC_UNIQUE_SSRC, c.setting6);
    auto groups = values(line(c.index), "ssrc-group");
    EXPECT_EQ(groups.size(), c.fid ? 1u : 0u) << c.index << " " << c.setting6;
    if (c.fid) {
      // The identifiers are written as signed 32-bit numbers: one of 0xFFFFFFFF would appear as
      // -1.
      EXPECT_EQ(groups[0], "FID " + std::to_string(int32_t(pjmedia_endpt_get_fec_ssrc(ep_.e))) + " " +
                               std::to_string(int32_t(pjmedia_endpt_get_rtx_ssrc(ep_.e))));
    }
  }
}

TEST_F(VideoLine, FecSettingControlsBothRedAndUlpfec) {
  ep_.set(PJMEDIA_ENDPT_SETTING_FEC, 0);
  ep_.set(PJMEDIA_ENDPT_SETTING_TELEPHONE_EVENT, 0);
  auto v = line(1);
  EXPECT_EQ(std::count(v.desc.fmt.begin(), v.desc.fmt.end(), "122"), 0);
  pjmedia_sdp_media a;
  ASSERT_EQ(pjmedia_endpt_create_audio_sdp(ep_.e, pjmedia_sock_info{}, 0, &a), PJ_SUCCESS);
  // Telephone events are off as well; otherwise format 96 would still be in the list.
  EXPECT_TRUE(a.desc.fmt.empty());
  ep_.set(PJMEDIA_ENDPT_SETTING_FEC, 1);
  ep_.set(PJMEDIA_ENDPT_SETTING_TELEPHONE_EVENT, 1);
  ASSERT_EQ(pjmedia_endpt_create_audio_sdp(ep_.e, pjmedia_sock_info{}, 0, &a), PJ_SUCCESS);
  EXPECT_EQ(a.desc.fmt, (std::vector<std::string>{"96", "123"}));
  EXPECT_EQ(values(a, "fmtp"), (std::vector<std::string>{"96 0-15"}));
  EXPECT_EQ(values(a, "rtpmap"), (std::vector<std::string>{"96 telephone-event/8000", "123 red/8000"}));
}

}  // namespace
