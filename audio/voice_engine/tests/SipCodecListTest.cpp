// The SIP stack's audio codec list against the engine's receive table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/voice_engine/include/voe_sip_codecs.h"
#include "pjmedia/endpoint.h"

namespace webrtc {
namespace {

class SipCodecListTest : public ::testing::Test {
 protected:
  void TearDown() override { UnregisterEngineAudioCodecs(); }
  pjmedia_endpt endpt;
};

TEST_F(SipCodecListTest, OffersWhatTheEngineDecodesAndTheVoiceLibraryCodec) {
  ASSERT_EQ(RegisterEngineAudioCodecs(&endpt), PJ_SUCCESS);
  pjmedia_codec_mgr& manager = *endpt.codec_mgr;
  EXPECT_EQ(manager.enum_codecs(),
            (std::vector<std::string>{"opus/48000/2", "G722/8000/1", "PCMU/8000/1", "PCMA/8000/1", "red/8000/1",
                                      "CN/8000/1", "telephone-event/8000/1", "OVC-2/8000/1"}));
  // Each offered payload type is one the channel takes; the audio ones have a decoder.
  for (const std::string& id : manager.enum_codecs()) {
    SCOPED_TRACE(id);
    pjmedia_codec_info info;
    ASSERT_EQ(manager.find_codec(id, &info), PJ_SUCCESS);
    if (info.encoding_name == "OVC-2") {
      EXPECT_EQ(info.pt, 121u);  // decoded by the voice library, not the engine
      continue;
    }
    const ReceivePayloadKind kind = ReceivePayloadKindOf(static_cast<int>(info.pt));
    EXPECT_NE(kind, ReceivePayloadKind::kUnknown);
    if (kind == ReceivePayloadKind::kAudio) {
      EXPECT_NE(CreateAudioDecoder(static_cast<int>(info.pt)), nullptr);
    }
  }
  // Opus at the engine's send rate in 20 ms frames, through the passthrough codec.
  pjmedia_codec_info opus;
  ASSERT_EQ(manager.find_codec("OPUS", &opus), PJ_SUCCESS);
  pjmedia_codec_param param;
  ASSERT_EQ(manager.get_default_param(opus, &param), PJ_SUCCESS);
  EXPECT_EQ(param.info.pt, 120);
  EXPECT_EQ(param.info.avg_bps, 32000u);
  EXPECT_EQ(param.info.frm_ptime, 20);
  std::unique_ptr<pjmedia_codec> codec;
  ASSERT_EQ(manager.alloc_codec(opus, &codec), PJ_SUCCESS);
  ASSERT_EQ(codec->open(param), PJ_SUCCESS);
  const std::vector<std::uint8_t> payload{1, 2, 3};
  std::vector<std::uint8_t> out;
  ASSERT_EQ(codec->decode(payload.data(), payload.size(), &out), PJ_SUCCESS);
  EXPECT_EQ(out, payload);
  pjmedia_codec_info ilbc;
  EXPECT_NE(manager.find_codec("iLBC", &ilbc), PJ_SUCCESS);
}

TEST_F(SipCodecListTest, RegistersOnceAndNeedsACodecManager) {
  pjmedia_endpt none;
  none.codec_mgr.reset();
  EXPECT_EQ(RegisterEngineAudioCodecs(&none), PJ_EINVALIDOP);
  EXPECT_EQ(UnregisterEngineAudioCodecs(), PJ_EINVALIDOP);
  ASSERT_EQ(RegisterEngineAudioCodecs(&endpt), PJ_SUCCESS);
  pjmedia_endpt other;
  EXPECT_EQ(RegisterEngineAudioCodecs(&other), PJ_EEXISTS);
  EXPECT_TRUE(other.codec_mgr->enum_codecs().empty());
  ASSERT_EQ(UnregisterEngineAudioCodecs(), PJ_SUCCESS);
  EXPECT_TRUE(endpt.codec_mgr->enum_codecs().empty());
  EXPECT_EQ(RegisterEngineAudioCodecs(&other), PJ_SUCCESS);
  EXPECT_EQ(UnregisterEngineAudioCodecs(), PJ_SUCCESS);  // before `other` goes
}

// Priorities order the offer's audio line; 0 leaves a codec out and telephone events and
// RED, listed by the table, are written once.
TEST_F(SipCodecListTest, PrioritiesOrderTheAudioLineAndZeroLeavesACodecOut) {
  ASSERT_EQ(RegisterEngineAudioCodecs(&endpt), PJ_SUCCESS);
  pjmedia_codec_mgr& manager = *endpt.codec_mgr;
  EXPECT_EQ(manager.set_codec_priority("OVC-2/8000/1", 0), PJ_SUCCESS);
  EXPECT_EQ(manager.set_codec_priority("opus/48000/2", 200), PJ_SUCCESS);
  EXPECT_EQ(manager.set_codec_priority("pcma", 150), PJ_SUCCESS);  // by prefix, any case
  EXPECT_EQ(manager.set_codec_priority("iLBC/8000/1", 60), PJ_ENOTFOUND);
  EXPECT_EQ(manager.enum_codecs(),
            (std::vector<std::string>{"opus/48000/2", "PCMA/8000/1", "G722/8000/1", "PCMU/8000/1", "red/8000/1",
                                      "CN/8000/1", "telephone-event/8000/1"}));
  pjmedia_sdp_media line;
  ASSERT_EQ(pjmedia_endpt_create_audio_sdp(&endpt, {"127.0.0.1", 4000}, 0, &line), PJ_SUCCESS);
  EXPECT_EQ(line.desc.fmt, (std::vector<std::string>{"120", "8", "9", "0", "123", "13", "96"}));
}

}  // namespace
}  // namespace webrtc
