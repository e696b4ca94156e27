// The video stream record read from a negotiated pair of descriptions.
#include <gtest/gtest.h>

#include <string>

#include "pjmedia/errno.h"
#include "pjmedia/vid_stream.h"
#include "video/VideoCodecFactory.h"

namespace {

pjmedia_sdp_session parse(const std::string& media) {
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0\r\n" +
      media;
  pjmedia_sdp_session s;
  std::string err;
  EXPECT_EQ(pjmedia_sdp_parse(text, s, &err), PJ_SUCCESS) << err;
  return s;
}

// Our line: VP8 offered as 102 and again as 97, with ULP FEC 122 and RTX 125.
const char* const kLocal =
    "m=video 5000 RTP/AVP 102 97 122 125\r\n"
    "a=rtpmap:102 VP8/90000\r\na=rtpmap:97 VP8/90000\r\na=fmtp:97 max-fs=3600; max-fr=30\r\n"
    "a=rtpmap:122 ulpfec/90000\r\na=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=97;rtx-time=3000\r\n";

class VidStreamInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = createVideoCodecFactory(&mgr_, VideoCodecFactorySettings{});
    ASSERT_NE(factory_, nullptr);
    ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpt_), PJ_SUCCESS);
    // The endpoint only borrows the manager that the factory was created with, so TearDown
    // destroys the endpoint before the factory.
    endpt_->vid_codec_mgr = &mgr_;
  }
  void TearDown() override {
    pjmedia_endpt_destroy(endpt_);
    destroyVideoCodecFactory(factory_);
  }
  // A null lpt or rpt means that no payload type text is given on that side. The result lands in
  // si_, which is reused when a test reads more than once.
  pj_status_t read(const std::string& local, const std::string& remote, const char* lpt = nullptr,
                   const char* rpt = nullptr) {
    return pjmedia_vid_stream_info_from_sdp(&si_, endpt_, parse(local), parse(remote), 1, lpt, rpt);
  }
  int32_t setting(unsigned idx) {
    // The tests expect 0 or 1, so a getter that leaves the variable untouched shows up as a
    // failure.
    int32_t v = -1;
    pjmedia_endpt_get_setting(endpt_, idx, &v);
    return v;
  }

  pjmedia_vid_codec_mgr mgr_;
  VideoCodecFactory* factory_ = nullptr;
  pjmedia_endpt* endpt_ = nullptr;
  pjmedia_vid_stream_info si_;
};

TEST_F(VidStreamInfo, CodecAndPayloadTypesFollowTheGivenTexts) {
  const std::string remote =
      "m=video 6000 RTP/AVP 100 96 98\r\na=rtpmap:100 ulpfec/90000\r\na=rtpmap:96 VP8/90000\r\n"
      "a=fmtp:96 max-fs=8160\r\na=rtpmap:98 rtx/90000\r\na=rtcp:6100 IN IP4 127.0.0.2\r\n";
  // Only our text is given: 97 names our VP8 format directly, and the remote payload type is found
  // by codec.
  ASSERT_EQ(read(kLocal, remote, "97"), PJ_SUCCESS);
  EXPECT_EQ(si_.codec_info.encoding_name, "VP8");
  EXPECT_EQ(si_.rx_pt, 97u);
  EXPECT_EQ(si_.tx_pt, 96u);  // the first remote VP8, not the ULP FEC before it
  EXPECT_EQ(si_.media_kind, 1u);
  EXPECT_EQ(si_.dir, unsigned(PJMEDIA_DIR_ENCODING_DECODING));
  // Payload types for receiving come from our own line (122 and 125), those for sending from the
  // far end's (100 and 98).
  EXPECT_EQ(si_.rx_fec_pt, 122);
  EXPECT_EQ(si_.tx_fec_pt, 100);
  EXPECT_EQ(si_.rtx_pt, 125);
  EXPECT_EQ(si_.rem_rtx_pt, 98);
  EXPECT_TRUE(si_.jb_min_delay);
  ASSERT_TRUE(si_.codec_param);
  // The encoder's parameters come from the remote fmtp line and the decoder's from ours. The space
  // after the semicolon in our line does not become part of the name max-fr.
  ASSERT_EQ(si_.codec_param->enc_fmtp.param.size(), 1u);
  EXPECT_EQ(si_.codec_param->enc_fmtp.param[0], (std::pair<std::string, std::string>{"max-fs", "8160"}));
  ASSERT_EQ(si_.codec_param->dec_fmtp.param.size(), 2u);
  EXPECT_EQ(si_.codec_param->dec_fmtp.param[1], (std::pair<std::string, std::string>{"max-fr", "30"}));
  // RTP takes the session's address with the port of the media line, while a=rtcp gives RTCP an
  // address and port of its own.
  EXPECT_EQ(pj_sockaddr_print(&si_.rem_addr, 1), "127.0.0.1:6000");
  EXPECT_EQ(pj_sockaddr_print(&si_.rem_rtcp, 1), "127.0.0.2:6100");

  // The remote text picks the received payload type among our formats.
  ASSERT_EQ(read(kLocal, remote, "97", "102"), PJ_SUCCESS);
  // Our line also lists 102 as VP8, and it wins over the 97 given as the local text. The payload
  // type for sending does not change.
  EXPECT_EQ(si_.rx_pt, 102u);
  EXPECT_EQ(si_.tx_pt, 96u);
}

// Our answer left ULP FEC out of a remote offer that had it: no FEC goes either way.
TEST_F(VidStreamInfo, FecIsSentOnlyWhenOurOwnDescriptionKeptIt) {
  // Unlike kLocal, this line has no ulpfec format, while the offer below lists it as 100.
  const std::string ours = "m=video 5000 RTP/AVP 97 125\r\na=rtpmap:97 VP8/90000\r\n"
                           "a=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=97\r\n";
  const std::string offer = "m=video 6000 RTP/AVP 96 100\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:100 ulpfec/90000\r\n";
  ASSERT_EQ(read(ours, offer), PJ_SUCCESS);
  // Here 0 means no FEC, although the offer alone would have allowed sending it as 100.
  EXPECT_EQ(si_.rx_fec_pt, 0);
  EXPECT_EQ(si_.tx_fec_pt, 0);
  EXPECT_EQ(si_.tx_pt, 96u);
  // Both keep it: sent in the far end's payload type.
  ASSERT_EQ(read(kLocal, offer), PJ_SUCCESS);
  EXPECT_EQ(si_.rx_fec_pt, 122);
  EXPECT_EQ(si_.tx_fec_pt, 100);
}

TEST_F(VidStreamInfo, UnmatchedFormatsAreRefused) {
  const std::string vp8 = "m=video 6000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
  struct Case {
    const char* what;
    std::string local, remote;
    const char *lpt, *rpt;
    pj_status_t want;
  };
  // Our line holds 102, 97, 122 and 125, so the text 99 is not found. The remote text 96 does
  // stand on the remote line, but it is looked up among our formats and is refused too. In the AV1
  // row both sides agree, so the refusal comes from the lack of such a codec here.
  const Case cases[] = {
      {"local text absent", kLocal, vp8, "99", nullptr, PJMEDIA_EPT_NOT_IN_SDP},
      {"remote text absent", kLocal, vp8, "97", "96", PJMEDIA_EPT_NOT_IN_SDP},
      {"no remote VP8", kLocal, "m=video 6000 RTP/AVP 100\r\na=rtpmap:100 ulpfec/90000\r\n", "97", nullptr,
       PJMEDIA_ECODEC_NOT_IN_SDP},
      {"codec we lack", "m=video 5000 RTP/AVP 101\r\na=rtpmap:101 AV1/90000\r\n",
       "m=video 6000 RTP/AVP 101\r\na=rtpmap:101 AV1/90000\r\n", nullptr, nullptr, PJMEDIA_CODEC_EUNSUP},
      {"other transport", kLocal, "m=video 6000 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", "97", nullptr,
       PJMEDIA_SDP_EINPROTO},
      {"audio line", "m=audio 5000 RTP/AVP 0\r\n", "m=audio 6000 RTP/AVP 0\r\n", nullptr, nullptr, PJ_EINVAL},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.local, c.remote, c.lpt, c.rpt), c.want) << c.what;
  EXPECT_EQ(pjmedia_vid_stream_info_from_sdp(&si_, endpt_, parse(kLocal), parse(vp8), 2, "97", nullptr), PJ_EINVAL);
}

TEST_F(VidStreamInfo, RemoteTiasSetsTheEncoderRatesWhenSending) {
  pjmedia_vid_codec_info vp8;
  ASSERT_EQ(mgr_.get_codec_info(kVp8Pt, &vp8), PJ_SUCCESS);
  pjmedia_vid_codec_param defaults;
  ASSERT_EQ(mgr_.get_default_param(&vp8, &defaults), PJ_SUCCESS);
  // Taken from the codec's defaults, so the table below follows if they change.
  const uint32_t avg = defaults.enc_fmt.det.vid.avg_bps;
  ASSERT_EQ(avg % 8, 0u);  // the table halves it and takes three quarters exactly
  struct Case {
    uint32_t tias;
    const char* dir;
    uint32_t avg, max;
  };
  // With a default average of 800000, for example, a limit of 1600000 leaves the average and
  // becomes the maximum. A limit of 400000 gives a maximum of 400000 and an average of 400000 / 4
  // * 3 = 300000.
  const Case cases[] = {
      {avg * 2, "", avg, avg * 2},              // an average below the limit stays
      {avg / 2, "", avg / 2 / 4 * 3, avg / 2},  // one above it becomes three quarters
      {avg / 2, "a=recvonly\r\n", avg, defaults.enc_fmt.det.vid.max_bps},  // nothing is sent
  };
  for (const Case& c : cases) {
    // The b= line stands before the a= lines, as SDP orders a media section.
    const std::string remote =
        "m=video 6000 RTP/AVP 96\r\nb=TIAS:" + std::to_string(c.tias) + "\r\na=rtpmap:96 VP8/90000\r\n";
    // The direction is appended to our own description, so a=recvonly makes ours the side that
    // does not send.
    ASSERT_EQ(read(std::string(kLocal) + c.dir, remote, "97"), PJ_SUCCESS);
    EXPECT_EQ(si_.codec_param->enc_fmt.det.vid.avg_bps, c.avg) << c.tias << c.dir;
    EXPECT_EQ(si_.codec_param->enc_fmt.det.vid.max_bps, c.max) << c.tias << c.dir;
  }
}

TEST_F(VidStreamInfo, SsrcsAndTheRemoteFecSsrcSetting) {
  const std::string vp8 = "m=video 6000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
  EXPECT_EQ(setting(PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC), 0);
  // The FID group in the remote text is what raises the setting from 0 to 1.
  ASSERT_EQ(read(kLocal, vp8 + "a=ssrc-group:FID 1 2\r\n", "97"), PJ_SUCCESS);
  EXPECT_EQ(setting(PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC), 1);
  // A stream that sends takes the endpoint's RTX and FEC SSRCs.
  EXPECT_EQ(si_.rtx_ssrc, pjmedia_endpt_get_rtx_ssrc(endpt_));
  EXPECT_EQ(si_.fec_ssrc, pjmedia_endpt_get_fec_ssrc(endpt_));

  // A later remote without the group leaves the setting; a receive-only stream has SSRCs of its own.
  ASSERT_EQ(read(std::string(kLocal) + "a=recvonly\r\n", vp8, "97"), PJ_SUCCESS);
  // The setting lives in the endpoint and not in si_, so it outlasts the read that turned it on.
  EXPECT_EQ(setting(PJMEDIA_ENDPT_SETTING_REMOTE_FEC_UNIQUE_SSRC), 1);
  EXPECT_NE(si_.rtx_ssrc, pjmedia_endpt_get_rtx_ssrc(endpt_));
  EXPECT_NE(si_.fec_ssrc, pjmedia_endpt_get_fec_ssrc(endpt_));
  EXPECT_FALSE(si_.jb_min_delay);
}

}  // namespace
