// The audio-device registry and the user agent's sound device over a scripted factory.
#include <gtest/gtest.h>

#include <pjmedia/sdp.h>
#include <pjsua.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A scripted factory: devices by (name, driver, in, out); streams record what they are told.
struct ScriptedStream : pjmedia_aud_stream {
  // Copy of the parameters given at creation. A restart is logged in restarts and leaves this
  // untouched, so it keeps describing the first open.
  pjmedia_aud_param param;
  std::vector<unsigned> set_caps;
  std::vector<const void*> set_values;
  std::vector<pjmedia_aud_restart_param> restarts;
  // Call media from the latest PJMEDIA_AUD_DEV_CAP_CALL_MED setting; null before any binding and
  // again after an unbind.
  pjsua_call_media* bound = nullptr;
  int rtp = 0;
  pjmedia_aud_dev_stats stats;
};

struct ScriptedFactory : pjmedia_aud_dev_factory {
  struct Dev {
    std::string name, driver;
    unsigned in, out;
  };
  std::vector<Dev> devs;
  pj_status_t init_result = PJ_SUCCESS;
  // Counts calls to the destroy op, which frees nothing, so a test can still read this afterwards.
  int destroyed = 0;
  // Stream from the latest create_stream. It is not cleared when that stream is destroyed, so
  // after a close it must not be followed until another open has replaced it.
  ScriptedStream* last = nullptr;
  // Each factory carries its own table and op points into it, so a copied factory would still
  // refer to the table of the original.
  pjmedia_aud_dev_factory_op ops;
};

// Unchecked downcasts: valid only for factories built by makeFactory and the streams those
// factories create.
ScriptedFactory* SF(pjmedia_aud_dev_factory* f) { return static_cast<ScriptedFactory*>(f); }
ScriptedStream* SS(pjmedia_aud_stream* s) { return static_cast<ScriptedStream*>(s); }

// One table shared by all scripted streams. The entries are positional, so their order must match
// the members of pjmedia_aud_stream_op.
pjmedia_aud_stream_op kStreamOps = {
    [](pjmedia_aud_stream* s, pjmedia_aud_param* p) { *p = SS(s)->param; return PJ_SUCCESS; },
    [](pjmedia_aud_stream* s, unsigned cap, void* v) -> pj_status_t {
      if (cap != PJMEDIA_AUD_DEV_CAP_STATS) return PJMEDIA_EAUD_INVCAP;
      *static_cast<pjmedia_aud_dev_stats*>(v) = SS(s)->stats;
      return PJ_SUCCESS;
    },
    [](pjmedia_aud_stream* s, unsigned cap, const void* v) -> pj_status_t {
      ScriptedStream* ss = SS(s);
      // Recorded before any dispatch, so capabilities without special handling are logged too and
      // still answer success.
      ss->set_caps.push_back(cap);
      if (cap == PJMEDIA_AUD_DEV_CAP_RESTART) ss->restarts.push_back(*static_cast<const pjmedia_aud_restart_param*>(v));
      // A null value means unbind, so the pointer is tested before call_med is read through it.
      if (cap == PJMEDIA_AUD_DEV_CAP_CALL_MED)
        ss->bound = v ? static_cast<const pjmedia_aud_call_med*>(v)->call_med : nullptr;
      return PJ_SUCCESS;
    },
    [](pjmedia_aud_stream*) { return PJ_SUCCESS; },
    [](pjmedia_aud_stream*) { return PJ_SUCCESS; },
    [](pjmedia_aud_stream* s) {
      // The stream was allocated in create_stream and ends here; any pointer a test kept to it
      // dangles from now on.
      delete SS(s);
      return PJ_SUCCESS;
    },
    [](pjmedia_aud_stream* s, pjsua_call_media*, const void*, size_t) {
      ++SS(s)->rtp;
      return PJ_SUCCESS;
    },
    nullptr,  // no put_rtcp: packets are dropped
};

// Builds a factory the caller must delete. The ops are captureless lambdas, as plain function
// pointers require, so they reach the scripted state only through the factory argument.
ScriptedFactory* makeFactory(std::vector<ScriptedFactory::Dev> devs, pj_status_t init = PJ_SUCCESS) {
  auto* f = new ScriptedFactory;
  f->devs = std::move(devs);
  f->init_result = init;
  f->ops.init = [](pjmedia_aud_dev_factory* f) { return SF(f)->init_result; };
  f->ops.destroy = [](pjmedia_aud_dev_factory* f) {
    ++SF(f)->destroyed;
    return PJ_SUCCESS;
  };
  f->ops.get_dev_count = [](pjmedia_aud_dev_factory* f) { return unsigned(SF(f)->devs.size()); };
  f->ops.get_dev_info = [](pjmedia_aud_dev_factory* f, unsigned i, pjmedia_aud_dev_info* info) -> pj_status_t {
    if (i >= SF(f)->devs.size()) return PJMEDIA_EAUD_INVDEV;
    *info = pjmedia_aud_dev_info{};
    // snprintf cuts an overlong name to the buffer and always terminates it.
    std::snprintf(info->name, sizeof info->name, "%s", SF(f)->devs[i].name.c_str());
    std::snprintf(info->driver, sizeof info->driver, "%s", SF(f)->devs[i].driver.c_str());
    info->input_count = SF(f)->devs[i].in;
    info->output_count = SF(f)->devs[i].out;
    return PJ_SUCCESS;
  };
  f->ops.default_param = [](pjmedia_aud_dev_factory* f, unsigned i, pjmedia_aud_param* p) -> pj_status_t {
    if (i >= SF(f)->devs.size()) return PJMEDIA_EAUD_INVDEV;
    *p = pjmedia_aud_param{};
    // Both ids get the factory's local index, whichever directions the device has; turning it into
    // a global index is left to the registry.
    p->rec_id = p->play_id = int(i);
    return PJ_SUCCESS;
  };
  f->ops.create_stream = [](pjmedia_aud_dev_factory* f, const pjmedia_aud_param* p, void*,
                            pjmedia_aud_stream** out) -> pj_status_t {
    auto* s = new ScriptedStream;
    s->op = &kStreamOps;
    s->param = *p;
    SF(f)->last = s;
    *out = s;
    return PJ_SUCCESS;
  };
  f->op = &f->ops;
  return f;
}

class AudioDevTest : public ::testing::Test {
 protected:
  void SetUp() override { pjmedia_aud_subsys_init(); }
  void TearDown() override {
    // The order matters: the device is closed while its factory still exists, the subsystem is
    // shut down next, and only then are the factories it was handed deleted.
    pjsua_close_snd_dev();
    pjmedia_aud_subsys_shutdown();
    for (ScriptedFactory* f : factories) delete f;
  }
  ScriptedFactory* add(std::vector<ScriptedFactory::Dev> devs) {
    ScriptedFactory* f = makeFactory(std::move(devs));
    // Ownership is taken before registering, so the factory is freed in TearDown even if
    // registration fails.
    factories.push_back(f);
    EXPECT_EQ(pjmedia_aud_register_factory(f), PJ_SUCCESS);
    return f;
  }
  std::vector<ScriptedFactory*> factories;
};

TEST(AudioDevRegistry, RegistrationNeedsTheSubsystemAndAWorkingInit) {
  // This test runs without the fixture because it needs the subsystem down first, whatever state
  // an earlier test left.
  pjmedia_aud_subsys_shutdown();
  ScriptedFactory* early = makeFactory({{"mic", "m", 2, 0}});
  EXPECT_EQ(pjmedia_aud_register_factory(early), PJMEDIA_EAUD_INIT);
  // Zero shows the early refusal did not run the destroy op, unlike the failed init below.
  EXPECT_EQ(early->destroyed, 0);
  pjmedia_aud_subsys_init();
  ScriptedFactory* failing = makeFactory({{"mic", "m", 2, 0}}, PJ_EUNKNOWN);
  EXPECT_EQ(pjmedia_aud_register_factory(failing), PJ_EUNKNOWN);
  EXPECT_EQ(failing->destroyed, 1);  // a factory that failed its init is destroyed, not listed
  EXPECT_EQ(pjmedia_aud_dev_count(), 0u);
  pjmedia_aud_subsys_shutdown();
  delete early;
  delete failing;
}

TEST_F(AudioDevTest, IndexesRunAcrossFactoriesAndDefaultsPickTheFirstOfTheirSide) {
  // Global indexes follow registration order: spk A is 0, mic B is 1, spk C is 2. The default
  // capture device is therefore 1 and the default playback device 0.
  add({{"spk A", "a", 0, 2}});
  add({{"mic B", "b", 2, 0}, {"spk C", "c", 0, 2}});
  EXPECT_EQ(pjmedia_aud_dev_count(), 3u);
  pjmedia_aud_dev_info info;
  ASSERT_EQ(pjmedia_aud_dev_get_info(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &info), PJ_SUCCESS);
  EXPECT_STREQ(info.name, "mic B");
  ASSERT_EQ(pjmedia_aud_dev_get_info(PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV, &info), PJ_SUCCESS);
  EXPECT_STREQ(info.name, "spk A");
  ASSERT_EQ(pjmedia_aud_dev_get_info(2, &info), PJ_SUCCESS);
  EXPECT_STREQ(info.driver, "c");
  EXPECT_EQ(pjmedia_aud_dev_get_info(3, &info), PJMEDIA_EAUD_INVDEV);
  pjmedia_aud_dev_index id = -1;
  // The string "c" equals the driver of device 2, not its name, which is "spk C".
  ASSERT_EQ(pjmedia_aud_dev_lookup("c", &id), PJ_SUCCESS);
  EXPECT_EQ(id, 2);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(2, &p), PJ_SUCCESS);
  EXPECT_EQ(p.play_id, 2);  // the factory's own index 1 comes back global
}

TEST_F(AudioDevTest, SettingsOutsideTheSettableMaskAnswer420008) {
  for (unsigned cap : {1u, 32u, 64u}) EXPECT_EQ(pjsua_snd_set_setting(cap, nullptr, false), PJMEDIA_EAUD_INVCAP);
  unsigned vol = 200;
  // Accepted although this test has opened no device.
  EXPECT_EQ(pjsua_snd_set_setting(PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &vol, true), PJ_SUCCESS);
}

TEST_F(AudioDevTest, CallQueriesRejectCallsAndMediaThatDoNotExist) {
  pjmedia_aud_dev_stats stats;
  EXPECT_EQ(pjsua_call_aud_keep_rtp_continuity(PJSUA_INVALID_ID, 0), PJ_EINVAL);
  // The answer is 1, a plain value and not an error status, because the index itself is
  // acceptable.
  EXPECT_EQ(pjsua_call_aud_keep_rtp_continuity(3, 0), 1);  // no audio line there
  // PJSUA_MAX_CALLS is the first index past the valid range.
  EXPECT_EQ(pjsua_call_get_stream_stat(PJSUA_MAX_CALLS, 0, &stats), PJ_EINVAL);
  EXPECT_EQ(pjsua_call_get_stream_stat(0, 0, nullptr), PJ_EINVAL);
  EXPECT_EQ(pjsua_call_get_stream_stat(0, 0, &stats), PJ_EINVAL);  // no such call
}

TEST_F(AudioDevTest, OpeningPicksDirectionsAndASecondOpenRestartsTheSameStream) {
  ScriptedFactory* f = add({{"mic", "m", 2, 0}, {"spk", "s", 0, 2}, {"spk2", "s2", 0, 2}});
  ASSERT_EQ(pjsua_set_snd_dev(PJMEDIA_AUD_NO_DEV, 1), PJ_SUCCESS);
  ScriptedStream* s = f->last;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->param.dir, PJMEDIA_AUD_DIR_PLAYBACK);
  EXPECT_EQ(pjsua_snd_is_active(), 1);
  ASSERT_EQ(pjsua_set_snd_dev(0, 2), PJ_SUCCESS);
  // The same pointer means create_stream was not called again; the new devices arrive through the
  // restart setting instead.
  EXPECT_EQ(f->last, s);  // not reopened
  ASSERT_EQ(s->restarts.size(), 1u);
  EXPECT_EQ(s->restarts[0].dir, PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK);
  EXPECT_EQ(s->restarts[0].rec_id, 0);
  EXPECT_EQ(s->restarts[0].play_id, 2);
  ASSERT_EQ(pjsua_set_snd_dev(PJMEDIA_AUD_NO_DEV, PJMEDIA_AUD_NO_DEV), PJ_SUCCESS);
  EXPECT_EQ(pjsua_snd_is_active(), 0);  // the null device
}

// The default indexes choose the factory holding the first device of their side, and the
// device itself sees them: it may follow the system's default on its own.
TEST_F(AudioDevTest, DefaultIndexesReachTheDeviceUnchanged) {
  add({{"spk A", "a", 0, 2}});
  ScriptedFactory* f = add({{"mic B", "b", 2, 0}, {"spk C", "c", 0, 2}});
  // The first factory has no input device, so the second must be chosen; f->last would stay null
  // otherwise.
  ASSERT_EQ(pjsua_set_snd_dev(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, PJMEDIA_AUD_NO_DEV), PJ_SUCCESS);
  ASSERT_NE(f->last, nullptr);
  EXPECT_EQ(f->last->param.dir, PJMEDIA_AUD_DIR_CAPTURE);
  EXPECT_EQ(f->last->param.rec_id, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV);
  // Without this close the next open would restart the existing stream, and param would still hold
  // the values from the first open.
  pjsua_close_snd_dev();
  ASSERT_EQ(pjsua_set_snd_dev(1, 2), PJ_SUCCESS);
  // One device precedes this factory, so global 1 and 2 become local 0 and 1.
  EXPECT_EQ(f->last->param.rec_id, 0);  // a real index: the factory's own
  EXPECT_EQ(f->last->param.play_id, 1);
}

TEST_F(AudioDevTest, BindingFollowsTheDeviceAndEndsWithTheCall) {
  ScriptedFactory* f = add({{"mic", "m", 2, 0}, {"spk", "s", 0, 2}});
  pjmedia_sdp_session local, remote;
  ASSERT_EQ(pjmedia_sdp_parse("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                              "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
                              local),
            PJ_SUCCESS);
  // Identical descriptions guarantee a shared format, payload type 0.
  remote = local;
  pjsua_call_media* m = pjsua_call_get_aud_media(0, 0);
  m->idx = 0;
  pjmedia_aud_call_med si;
  ASSERT_EQ(pjmedia_aud_stream_info_from_sdp(local, remote, 0, &si), PJ_SUCCESS);
  // No device yet: the update succeeds and binds nothing, nor does a later open.
  EXPECT_EQ(pjsua_aud_channel_update(m, &si, local, remote), PJ_SUCCESS);
  ASSERT_EQ(pjsua_set_snd_dev(0, 1), PJ_SUCCESS);
  ScriptedStream* s = f->last;
  EXPECT_EQ(s->bound, nullptr);
  // The same update as before, but with a device open it now reaches the stream as a binding.
  EXPECT_EQ(pjsua_aud_channel_update(m, &si, local, remote), PJ_SUCCESS);
  EXPECT_EQ(s->bound, m);
  EXPECT_NE(m->ssrc, 0u);
  // Packets go to the open stream; a stream without put_rtcp drops RTCP.
  char pkt[12] = {};
  aud_on_rx_rtp(m, pkt, sizeof pkt);
  aud_on_rx_rtcp(m, pkt, sizeof pkt);
  // One packet of each kind was sent; a count of 1 shows the RTCP one was not passed on as RTP.
  EXPECT_EQ(s->rtp, 1);
  // The call's end unbinds it, so the next call's binding is not refused as a second one.
  pjsua_aud_stop_stream(m);
  // Checked before the device is closed, since destroying the stream frees the object s points to.
  EXPECT_EQ(s->bound, nullptr);
  pjsua_close_snd_dev();
  aud_on_rx_rtp(m, pkt, sizeof pkt);  // no device: dropped
}

// In the second case the remote lists 101 first, but that is telephone-event and absent from the
// local side, so payload type 0 wins: PCMU at 8000 with the remote's ptime of 30. The first case
// has no ptime line and yields 20. Payload types 8 and 0 share nothing, and video is refused by
// media type.
TEST(AudStreamInfo, TheSendCodecIsTheRemotesFirstSharedFormat) {
  struct Case {
    const char* local_m;
    const char* remote_m;
    pj_status_t status;
    int pt;
    const char* name;
    unsigned rate;
    unsigned ptime;
  } cases[] = {
      {"m=audio 4000 RTP/AVP 120 0\r\na=rtpmap:120 opus/48000/2\r\n",
       "m=audio 5000 RTP/AVP 120 0\r\na=rtpmap:120 opus/48000/2\r\n", PJ_SUCCESS, 120, "opus", 48000, 20},
      {"m=audio 4000 RTP/AVP 120 0\r\na=rtpmap:120 opus/48000/2\r\n",
       "m=audio 5000 RTP/AVP 101 0\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n", PJ_SUCCESS, 0, "PCMU",
       8000, 30},
      {"m=audio 4000 RTP/AVP 8\r\n", "m=audio 5000 RTP/AVP 0\r\n", PJ_EINVAL, -1, "", 0, 0},
      {"m=video 4000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n",
       PJMEDIA_EINVALIMEDIATYPE, -1, "", 0, 0},
  };
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  for (const Case& c : cases) {
    pjmedia_sdp_session local, remote;
    ASSERT_EQ(pjmedia_sdp_parse(head + c.local_m, local), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_sdp_parse(head + c.remote_m, remote), PJ_SUCCESS);
    pjmedia_aud_call_med si;
    EXPECT_EQ(pjmedia_aud_stream_info_from_sdp(local, remote, 0, &si), c.status) << c.remote_m;
    // Failing cases stop here, so their -1, empty name and zeros are fillers that are never
    // compared.
    if (c.status != PJ_SUCCESS) continue;
    EXPECT_EQ(si.pt, c.pt);
    EXPECT_STREQ(si.codec_name, c.name);
    EXPECT_EQ(si.clock_rate, c.rate);
    EXPECT_EQ(si.ptime_ms, c.ptime);
  }
  pjmedia_sdp_session one;
  pjmedia_aud_call_med si;
  // Sessions without any media line make even index 0 out of range.
  EXPECT_EQ(pjmedia_aud_stream_info_from_sdp(one, one, 0, &si), PJ_EINVAL);
}

}  // namespace
