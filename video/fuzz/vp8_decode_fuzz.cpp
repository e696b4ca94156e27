// vp8decoder over arbitrary payloads: descriptor parsing, frame assembly and decoding.
// Input: see payload_frames.h.
#include <cstddef>
#include <cstdint>

#include "payload_frames.h"
#include "pj/log.h"
#include "video/vp8decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pj_log_set_level(0);
  static const int kTag = 0;
  vp8decoder decoder(&kTag);
  pjmedia_vid_codec_param param;
  pjmedia_format_init_video(&param.dec_fmt, PJMEDIA_FORMAT_I420, 320, 180, 30, 1);
  if (decoder.open(&param) != PJ_SUCCESS) return 0;
  decodePayloadFrames(decoder, data, size, [](const uint8_t*, size_t) {});
  return 0;
}
