// Feeds a sequence of packets (each prefixed by a 2-byte big-endian length) to a video
// stream's receive path as they would come from the transport: VP8 media (PT 102), RTX
// (PT 125) and ULP FEC (PT 122) on the media SSRC; a length with the top bit set is taken as
// RTCP instead. After every packet the renderer asks for a frame. An input of odd length
// runs a content stream, whose RTCP also takes remote-control input ("XRDC"), drained after
// every packet as the call manager drains it. Each input runs twice: over UDP and as over a
// TCP relay, where frames are also decoded as packets arrive.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pjmedia/vid_stream.h"
#include "video/VideoCodecFactory.h"

namespace {

struct Fixture {
  pjmedia_vid_codec_mgr mgr;
  // Every input opens a stream and so an encoder; a small one keeps the run on the receive path.
  VideoCodecFactory* factory = createVideoCodecFactory(&mgr, [] {
    VideoCodecFactorySettings s;
    s.encMaxWidth = 176;
    s.encMaxHeight = 144;
    return s;
  }());
  std::vector<uint8_t> out = std::vector<uint8_t>(VID_STREAM_FRAME_BUF);
  pjmedia_endpt* endpt = [this] {
    pjmedia_endpt* e = nullptr;
    pjmedia_endpt_create(nullptr, 0, &e);
    e->vid_codec_mgr = &mgr;
    int32_t on = 1;
    pjmedia_endpt_set_setting(e, PJMEDIA_ENDPT_SETTING_NEW_NACK, &on);
    pjmedia_endpt_set_setting(e, PJMEDIA_ENDPT_SETTING_EXT_BWE, &on);
    return e;
  }();
};

}  // namespace

namespace {

void run(Fixture& fx, const uint8_t* data, size_t size, bool tcp_relay) {
  pjmedia_vid_stream_info info;
  fx.mgr.get_codec_info(kVp8Pt, &info.codec_info);
  info.tx_pt = info.rx_pt = kVp8Pt;
  info.rtx_pt = 125;
  info.tx_fec_pt = info.rx_fec_pt = 122;
  info.system_ext = true;
  info.media_kind = (size & 1) ? 2 : 1;
  if (tcp_relay) {
    pjmedia_vid_codec_param param;
    if (fx.mgr.get_default_param(&info.codec_info, &param) != PJ_SUCCESS) return;
    param.reliable_channel = 1;
    info.codec_param = param;
  }
  pjmedia_vid_stream* stream = nullptr;
  if (pjmedia_vid_stream_create(fx.endpt, &info, nullptr, nullptr, &stream) != PJ_SUCCESS) return;
  pjmedia_vid_stream_start(stream);
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = (size_t(data[off] & 0x7F) << 8) | data[off + 1];
    bool rtcp = data[off] & 0x80;
    off += 2;
    if (len > size - off) len = size - off;
    if (rtcp)
      vid_stream_on_rx_rtcp(stream, data + off, long(len));
    else
      vid_stream_on_rx_rtp(stream, data + off, long(len), 0);
    off += len;
    pjmedia_frame f;
    f.buf = fx.out.data();
    f.size = fx.out.size();
    pjmedia_vid_stream_get_frame(stream, &f);
    std::vector<kst_rdc_input> input;
    vid_stream_drain_rdc_input(stream, &input);
  }
  pjmedia_vid_stream_destroy(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  run(fx, data, size, false);
  run(fx, data, size, true);
  return 0;
}
