// Reads a remote description (the input) against our video line, choosing the codec by each
// of the payload-type texts the call layer passes, as a stream would be set up from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pjmedia/vid_stream.h"
#include "video/VideoCodecFactory.h"

namespace {

struct Fixture {
  pjmedia_vid_codec_mgr mgr;
  VideoCodecFactory* factory = createVideoCodecFactory(&mgr, VideoCodecFactorySettings{});
  pjmedia_endpt* endpt = [this] {
    pjmedia_endpt* e = nullptr;
    pjmedia_endpt_create(nullptr, 0, &e);
    e->vid_codec_mgr = &mgr;
    int32_t on = 1;
    pjmedia_endpt_set_setting(e, PJMEDIA_ENDPT_SETTING_RTX, &on);
    return e;
  }();
  pjmedia_sdp_session local = [this] {
    pjmedia_sdp_session s;
    s.origin.addr = "127.0.0.1";
    s.conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
    pjmedia_sdp_media audio, video;
    pjmedia_endpt_create_audio_sdp(endpt, {"127.0.0.1", 4000}, 0, &audio);
    pjmedia_endpt_create_video_sdp(endpt, {"127.0.0.1", 5000}, 1, &video);
    s.media = {audio, video};
    return s;
  }();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  pjmedia_sdp_session remote;
  if (pjmedia_sdp_parse(std::string_view(reinterpret_cast<const char*>(data), size), remote) != PJ_SUCCESS) return 0;
  pjmedia_vid_stream_info si;
  for (unsigned idx = 0; idx < 3; ++idx)
    for (const char* pt : {static_cast<const char*>(nullptr), "102", "125"})
      pjmedia_vid_stream_info_from_sdp(&si, fx.endpt, fx.local, remote, idx, pt, pt);
  return 0;
}
