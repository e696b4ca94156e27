// Fixtures of the H.264 codec tests: the stack's log recorder, an encoder and a decoder opened as the
// codec factory opens them, on the software session.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sipstack/pjmedia/tests/test_support.h"
#include "soft_session.h"
#include "video/h264qsdecoder.h"
#include "video/h264qsencoder.h"
#include "vp8_codec_support.h"

namespace h264test {

using LogLines = media_test::LogRecorder;

// The encoder with its key-frame interval reachable.
class TestEncoder : public h264qsencoder {
 public:
  using h264qsencoder::h264qsencoder;
  void setKeyFrameInterval(int frames) { keyFrameInterval_ = frames; }
};

inline pjmedia_vid_codec_param encoderParam(unsigned w, unsigned h, unsigned kbps, unsigned streamMode = 1) {
  pjmedia_vid_codec_param p;
  pjmedia_format_init_video(&p.enc_fmt, PJMEDIA_FORMAT_H264, w, h, 30, 1);
  p.enc_fmt.det.vid.avg_bps = kbps * 1000;
  p.enc_fmt.det.vid.max_bps = 2048000;
  p.enc_mtu = 1200;
  p.stream_mode = streamMode;
  return p;
}

// Opens as the factory does: largest size w x h (processor allows 1280x720), High profile.
inline pj_status_t openEncoder(h264qsencoder& enc, pjmedia_vid_codec_param& p, int fps = 30) {
  enc.configure(int(p.enc_fmt.det.vid.size.w), int(p.enc_fmt.det.vid.size.h), fps, 1280, 720);
  enc.setHighProfile(1);
  return enc.open(&p);
}

// Encodes pattern picture n at `ms`; the status and the payloads.
inline pj_status_t encodeFrame(h264qsencoder& enc, webrtc::I420VideoFrame* frame, uint64_t ms,
                               std::vector<videotest::Payload>* out, const pjmedia_vid_encode_opt* opt = nullptr) {
  out->clear();
  std::vector<uint8_t> buf(1500);
  pjmedia_frame in;
  in.type = PJMEDIA_FRAME_TYPE_VIDEO;
  in.timestamp = ms;
  in.image = frame;
  pjmedia_frame pkt;
  pkt.buf = buf.data();
  pj_bool_t more = PJ_FALSE;
  unsigned estimate = 0;
  pj_status_t st = enc.encode(opt, &in, unsigned(buf.size()), &pkt, &more, &estimate);
  while (st == PJ_SUCCESS) {
    if (pkt.size) out->push_back({{buf.data(), buf.data() + pkt.size}, pkt.bit_info, pkt.timestamp});
    if (!more) break;
    pkt = pjmedia_frame{};
    pkt.buf = buf.data();
    st = enc.getPacket(unsigned(buf.size()), &pkt, &more);
  }
  return st;
}

inline pj_status_t decodeFrame(h264qsdecoder& dec, const std::vector<videotest::Payload>& payloads,
                               std::vector<uint8_t>* picture, unsigned outSize, uint32_t firstBitInfo = 0) {
  std::vector<pjmedia_frame> packets(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    packets[i].buf = const_cast<uint8_t*>(payloads[i].bytes.data());
    packets[i].size = payloads[i].bytes.size();
    packets[i].timestamp = payloads[i].timestamp;
  }
  if (!packets.empty()) packets[0].bit_info |= firstBitInfo;
  picture->assign(outSize, 0);
  pjmedia_frame out;
  out.buf = picture->data();
  const pj_status_t st = dec.decode(packets.size(), packets.data(), outSize, &out);
  picture->resize(out.size);
  return st;
}

inline pjmedia_vid_codec_param decoderParam(unsigned w, unsigned h) {
  pjmedia_vid_codec_param p;
  pjmedia_format_init_video(&p.dec_fmt, PJMEDIA_FORMAT_I420, w, h, 30, 1);
  return p;
}

}  // namespace h264test
