// H.264 RTP payloads through the decoder on the software session: depacketising, the
// frame-start inspection, the sequence parameter set reader and decoding.
// Input: see payload_frames.h.
#include <cstddef>
#include <cstdint>

#include "h264_sps.h"
#include "payload_frames.h"
#include "pj/log.h"
#include "soft_session.h"
#include "video/h264qsdecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pj_log_set_level(0);
  static SoftSessionScope scope;
  static const int kTag = 0;
  h264qsdecoder decoder(&kTag);
  pjmedia_vid_codec_param param;
  pjmedia_format_init_video(&param.dec_fmt, PJMEDIA_FORMAT_I420, 320, 180, 30, 1);
  if (decoder.open(&param) != PJ_SUCCESS) return 0;
  decodePayloadFrames(decoder, data, size, [](const uint8_t* packet, size_t len) {
    H264SpsInfo sps;
    readH264Sps(packet, len, &sps);
  });
  return 0;
}
