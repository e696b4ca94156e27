// The offer of a re-INVITE with changes, the codec swap of a codec tag, the queue's
// superseded jobs and the capture format a scaled encoder fits.
#include <gtest/gtest.h>

#include <algorithm>

#include "marrow/clientcore/callmanager/ReinviteOffer.h"
#include "marrow/clientcore/callmanager/ScaledCaptureFormat.h"

namespace kst_loft {
namespace {

// Audio, the camera's video and the content line, as a call's active local description has them.
pjmedia_sdp_session callOffer() {
  pjmedia_sdp_session sdp;
  const char* text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0\r\nb=TIAS:64000\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n"
      "m=video 4002 RTP/AVP 97 102 122 125\r\nb=TIAS:2048000\r\nb=AS:2048\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 profile-level-id=42e01f\r\na=rtpmap:102 VP8/90000\r\na=fmtp:102 max-fr=30\r\n"
      "a=rtpmap:122 ulpfec/90000\r\na=rtpmap:125 rtx/90000\r\na=fmtp:125 apt=102\r\na=label:camera\r\na=sendrecv\r\n"
      "m=video 4004 RTP/AVP 97 102\r\nb=TIAS:512000\r\na=rtpmap:97 H264/90000\r\na=rtpmap:102 VP8/90000\r\n"
      "a=content:slides\r\na=recvonly\r\n";
  EXPECT_EQ(pjmedia_sdp_parse(text, sdp), PJ_SUCCESS);
  return sdp;
}

std::vector<std::string> valuesOf(const pjmedia_sdp_media& media, const std::string& name) {
  std::vector<std::string> out;
  for (const pjmedia_sdp_attr& a : media.attr) {
    if (a.name == name) out.push_back(a.value);
  }
  return out;
}

std::vector<std::string> directions(const pjmedia_sdp_media& media) {
  std::vector<std::string> out;
  for (const pjmedia_sdp_attr& a : media.attr) {
    if (a.name == "sendrecv" || a.name == "sendonly" || a.name == "recvonly" || a.name == "inactive") out.push_back(a.name);
  }
  return out;
}

// Each change reaches only its own line: "video" never the content line, "content" only it,
// the media name regardless of case; a direction replaces every direction, "TIAS" every
// bandwidth line, another attribute is set once to the value.
TEST(ReinviteOffer, ChangesReachOnlyTheirLines) {
  pjmedia_sdp_session offer = callOffer();
  applyChangesToOffer(offer, {{"VIDEO", "sendonly", "", 1, true},
                              {"content", "sendrecv", "", 2, true},
                              {"video", "TIAS", "384000", 1, true},
                              {"video", "label", "screen", 1, true},
                              {"audio", "TIAS", "12x", 0, true}});
  EXPECT_EQ(directions(offer.media[0]), std::vector<std::string>{"sendrecv"});
  EXPECT_EQ(offer.media[0].bandw[0].value, 64000u);  // not a number: unchanged
  EXPECT_EQ(directions(offer.media[1]), std::vector<std::string>{"sendonly"});
  for (const pjmedia_sdp_bandw& b : offer.media[1].bandw) EXPECT_EQ(b.value, 384000u) << b.modifier;
  EXPECT_EQ(valuesOf(offer.media[1], "label"), std::vector<std::string>{"screen"});
  EXPECT_EQ(directions(offer.media[2]), std::vector<std::string>{"sendrecv"});
  EXPECT_EQ(offer.media[2].bandw[0].value, 512000u);
  EXPECT_TRUE(valuesOf(offer.media[2], "label").empty());
}

// A codec tag takes H.264 and VP8 off the camera's line (not the content line) and puts the
// tag's codecs first; a tag whose codec the system lacks leaves neither; no tag changes nothing.
TEST(ReinviteOffer, CodecTagSwapsTheCamerasCodecs) {
  const OfferedCodec vp8{"102", "102 VP8/90000", "102 max-fr=30;max-fs=3600"};
  struct Case {
    std::uint32_t tag;
    std::vector<OfferedCodec> codecs;
    std::vector<std::string> fmt;
    std::vector<std::string> rtpmap;
  };
  const Case cases[] = {
      {kCodecTagVp8, {vp8}, {"102", "122", "125"}, {"122 ulpfec/90000", "125 rtx/90000", "102 VP8/90000"}},
      {kCodecTagH264, {}, {"122", "125"}, {"122 ulpfec/90000", "125 rtx/90000"}},
      {kCodecTagUndefined, {vp8}, {"97", "102", "122", "125"},
       {"97 H264/90000", "102 VP8/90000", "122 ulpfec/90000", "125 rtx/90000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    pjmedia_sdp_session offer = callOffer();
    applyCodecTag(offer, c.tag, c.codecs);
    EXPECT_EQ(offer.media[1].desc.fmt, c.fmt);
    EXPECT_EQ(valuesOf(offer.media[1], "rtpmap"), c.rtpmap);
    EXPECT_EQ(offer.media[2].desc.fmt, (std::vector<std::string>{"97", "102"}));
  }
  pjmedia_sdp_session offer = callOffer();
  applyCodecTag(offer, kCodecTagVp8, {vp8});
  EXPECT_EQ(valuesOf(offer.media[1], "fmtp"), (std::vector<std::string>{"125 apt=102", vp8.fmtp}));
}

TEST(ReinviteOffer, FmtpJoinsParametersAndIsCutAt159) {
  EXPECT_EQ(fmtpValue(97, {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"flag", ""}}),
            "97 profile-level-id=42e01f;packetization-mode=1;flag");
  EXPECT_EQ(fmtpValue(97, {}), "");
  const std::string cut = fmtpValue(102, {{"x", std::string(300, 'a')}});
  EXPECT_EQ(cut.size(), kMaxFmtpLength);
  EXPECT_EQ(cut.substr(0, 6), "102 x=");
}

// A queued job is dropped when the new one has as many entries and sets a direction for the
// same media at its last one.
TEST(ReinviteOffer, ALaterDirectionForTheSameMediaReplacesTheQueuedJob) {
  auto job = [](std::vector<SdpMediaChange> changes) { return InviteJob{0, std::move(changes), kCodecTagUndefined}; };
  const SdpMediaChange videoOff{"video", "recvonly", "", 1, true};
  const SdpMediaChange videoOn{"video", "sendrecv", "", 1, true};
  const SdpMediaChange audioOff{"audio", "recvonly", "", 0, true};
  const SdpMediaChange rate{"video", "TIAS", "384000", 1, true};
  struct Case {
    const char* what;
    InviteJob queued;
    InviteJob next;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"same media, a direction", job({videoOff}), job({videoOn}), 1},
      {"other media", job({audioOff}), job({videoOn}), 0},
      {"not a direction", job({videoOff}), job({rate}), 0},
      {"other entry count", job({audioOff, videoOff}), job({videoOn}), 0},
      {"same last media of two", job({audioOff, videoOff}), job({audioOff, videoOn}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<InviteJob> queue{c.queued, job({audioOff})};
    EXPECT_EQ(clearSupersededJobs(queue, c.next), c.dropped);
    EXPECT_EQ(queue.size(), 2 - c.dropped);
  }
}

// The first format at least as wide as the encoder whose next one is narrower; without such a
// pair (at or below the narrowest, beyond the widest) the last one.
TEST(ScaledCaptureFormat, FirstFormatThatStillCoversTheWidth) {
  std::vector<pjmedia_format> formats;
  for (auto [w, h] : {std::pair{1280u, 720u}, {640u, 360u}, {640u, 360u}, {320u, 180u}}) {
    pjmedia_format f;
    f.det.vid.size = {w, h};
    f.det.vid.fps = {30, 1};
    formats.push_back(f);
  }
  const std::pair<unsigned, unsigned> cases[] = {{600, 640}, {1000, 1280}, {640, 640}, {321, 640},
                                                 {320, 320}, {100, 320},   {1920, 320}};
  for (auto [width, expected] : cases) {
    const auto chosen = scaledCaptureFormat(formats, width);
    ASSERT_TRUE(chosen) << width;
    EXPECT_EQ(chosen->size.w, expected) << width;
  }
  EXPECT_FALSE(scaledCaptureFormat({}, 640));
}

}  // namespace
}  // namespace kst_loft
