/*
 * Registers the passthrough codec factory with an endpoint's codec manager and checks what it
 * offers, which requests it accepts and how an opened codec behaves. The factory is shared by the
 * whole process, so init on one endpoint blocks init on another until deinit runs. A codec is
 * allocated by name, rate and channels, then opened with the default parameters.
 */
#include "pjmedia/passthrough.h"

#include <gtest/gtest.h>

namespace {

class Passthrough : public ::testing::Test {
 protected:
  // Without this the factory would outlive the test, and the next init would answer PJ_EEXISTS.
  void TearDown() override { pjmedia_codec_passthrough_deinit(); }
  pjmedia_endpt endpt;
};

pjmedia_codec_info info(const char* name, unsigned rate, unsigned ch) {
  pjmedia_codec_info i;
  i.encoding_name = name;
  i.clock_rate = rate;
  i.channel_cnt = ch;
  return i;
}

// The format list in the settings does not filter the offer: asking for PCMU alone still registers
// both codecs.
TEST_F(Passthrough, BothFormatsOfferedWhateverTheSettingsList) {
  pjmedia_codec_passthrough_setting none;
  none.fmts = {"PCMU"};
  ASSERT_EQ(pjmedia_codec_passthrough_init(&endpt, &none), PJ_SUCCESS);
  EXPECT_EQ(endpt.codec_mgr->enum_codecs(), (std::vector<std::string>{"opus/48000/2", "OVC-2/8000/1"}));
}

TEST_F(Passthrough, SecondInitIsRefusedAndKeepsTheFactory) {
  ASSERT_EQ(pjmedia_codec_passthrough_init(&endpt, nullptr), PJ_SUCCESS);
  pjmedia_endpt other;
  EXPECT_EQ(pjmedia_codec_passthrough_init(&other, nullptr), PJ_EEXISTS);
  EXPECT_EQ(endpt.codec_mgr->enum_codecs().size(), 2u);
  EXPECT_TRUE(other.codec_mgr->enum_codecs().empty());
  pjmedia_endpt no_mgr;
  no_mgr.codec_mgr.reset();
  // Deinit has to come first here, so that the next refusal is about the absent codec manager and
  // not about a factory that is already registered.
  ASSERT_EQ(pjmedia_codec_passthrough_deinit(), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_codec_passthrough_init(&no_mgr, nullptr), PJ_EINVALIDOP);
  EXPECT_TRUE(endpt.codec_mgr->enum_codecs().empty());
}

// Rate and channel count must match exactly, while the name is compared without regard to case.
TEST_F(Passthrough, RequestsMatchNameRateAndChannels) {
  ASSERT_EQ(pjmedia_codec_passthrough_init(&endpt, nullptr), PJ_SUCCESS);
  std::unique_ptr<pjmedia_codec> codec;
  EXPECT_EQ(endpt.codec_mgr->alloc_codec(info("opus", 48000, 1), &codec), PJMEDIA_CODEC_EUNSUP);
  EXPECT_EQ(endpt.codec_mgr->alloc_codec(info("opus", 16000, 2), &codec), PJMEDIA_CODEC_EUNSUP);
  EXPECT_EQ(endpt.codec_mgr->alloc_codec(info("OPUS", 48000, 2), &codec), PJ_SUCCESS);
  pjmedia_codec_info found;
  ASSERT_EQ(endpt.codec_mgr->find_codec("ovc-2", &found), PJ_SUCCESS);
  EXPECT_EQ(found.pt, 121u);
}

TEST_F(Passthrough, DefaultAttributesAndFrameSize) {
  ASSERT_EQ(pjmedia_codec_passthrough_init(&endpt, nullptr), PJ_SUCCESS);
  struct Case {
    pjmedia_codec_info info;
    unsigned ptime, avg, max, pt;
    char fmt[5];
  } cases[] = {{info("opus", 48000, 2), 10, 20000, 24000, 120, "OPUS"},
               {info("OVC-2", 8000, 1), 40, 24000, 24000, 121, "OVC2"}};
  for (const auto& c : cases) {
    pjmedia_codec_param p;
    ASSERT_EQ(endpt.codec_mgr->get_default_param(c.info, &p), PJ_SUCCESS);
    EXPECT_EQ(p.info.frm_ptime, c.ptime);
    EXPECT_EQ(p.info.avg_bps, c.avg);
    EXPECT_EQ(p.info.max_bps, c.max);
    EXPECT_EQ(p.info.pt, c.pt);
    EXPECT_EQ(p.info.pcm_bits_per_sample, 16);
    EXPECT_EQ(p.setting.frm_per_pkt, 1);
    EXPECT_FALSE(p.setting.vad);
    // The format id is compared as four bytes in memory order, so it has to spell the name as
    // stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.info.fmt_id), 4), c.fmt);
  }
  // The frame size is asked for after open, which gets the default parameters of the same codec.
  for (auto [c, size] : {std::pair{info("opus", 48000, 2), 50u}, std::pair{info("OVC-2", 8000, 1), 120u}}) {
    std::unique_ptr<pjmedia_codec> codec;
    ASSERT_EQ(endpt.codec_mgr->alloc_codec(c, &codec), PJ_SUCCESS);
    pjmedia_codec_param p;
    endpt.codec_mgr->get_default_param(c, &p);
    ASSERT_EQ(codec->open(p), PJ_SUCCESS);
    EXPECT_EQ(codec->frame_size(), size);
  }
  std::unique_ptr<pjmedia_codec> codec;
  ASSERT_EQ(endpt.codec_mgr->alloc_codec(info("opus", 48000, 2), &codec), PJ_SUCCESS);
  pjmedia_codec_param p;
  endpt.codec_mgr->get_default_param(info("opus", 48000, 2), &p);
  ASSERT_EQ(codec->open(p), PJ_SUCCESS);
  // An open codec refuses a change of parameters. Decoding hands the payload bytes on unchanged.
  EXPECT_EQ(codec->modify(p), PJ_ENOTSUP);
  std::vector<uint8_t> out;
  const uint8_t bytes[3] = {1, 2, 3};
  ASSERT_EQ(codec->decode(bytes, 3, &out), PJ_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
