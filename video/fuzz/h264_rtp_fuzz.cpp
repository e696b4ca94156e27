// H.264 RTP payloads through the decoder on the software session: depacketising, the
// frame-start inspection, the sequence parameter set reader and decoding.
// Input: frames, each a flags byte (bit 0 incomplete, bits 1-3 packet count - 1) followed by
// its packets, each a big-endian 16-bit length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h264_sps.h"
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
  std::vector<uint8_t> picture(640 * 360 * 3 / 2);
  size_t at = 0;
  uint64_t timestamp = 0;
  while (at < size) {
    const uint8_t flags = data[at++];
    const size_t count = ((flags >> 1) & 7) + 1;
    std::vector<pjmedia_frame> packets;
    for (size_t i = 0; i < count && at + 2 <= size; ++i) {
      size_t len = (size_t(data[at]) << 8) | data[at + 1];
      at += 2;
      if (len > size - at) len = size - at;
      pjmedia_frame p;
      p.buf = const_cast<uint8_t*>(data + at);
      p.size = len;
      p.timestamp = timestamp;
      packets.push_back(p);
      H264SpsInfo sps;
      readH264Sps(data + at, len, &sps);
      at += len;
    }
    if (packets.empty()) break;
    if (flags & 1) packets[0].bit_info |= PJMEDIA_VID_FRM_INCOMPLETE;
    timestamp += 3000;
    pjmedia_frame out;
    out.buf = picture.data();
    decoder.decode(packets.size(), packets.data(), unsigned(picture.size()), &out);
  }
  return 0;
}
