// A codec (VP8 unless told otherwise) opened through the factory on a private codec manager, with helpers that
// encode one picture into payloads and decode payloads back into a picture.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "video/VideoCodecFactory.h"
#include "video_test_support.h"

namespace videotest {

// Opens one codec through a private manager and factory, and turns its packet-by-packet calls into
// whole-picture ones. Pictures go in through encode, which collects copies of the packets as
// payloads; decode wraps such payloads as packets again and yields a packed picture. A test has to
// call open first, because encode, decode and data all use the codec it allocates. Source frames
// are held by a pointer that drops a reference instead of deleting, and packed gives them the same
// layout as decoded output so the two can be compared.
struct Payload {
  std::vector<uint8_t> bytes;
  uint32_t bit_info = 0;
  uint64_t timestamp = 0;
};

class FactoryCodec {
 public:
  explicit FactoryCodec(const VideoCodecFactorySettings& settings = {}) {
    factory = createVideoCodecFactory(&mgr, settings);
  }
  // The codec is closed and handed back to the manager before the factory goes away. A test that
  // never called open has no codec, hence the check.
  ~FactoryCodec() {
    if (codec) {
      codec->op->close(codec);
      mgr.dealloc_codec(codec);
    }
    destroyVideoCodecFactory(factory);
  }

  pj_status_t open(unsigned width, unsigned height, uint32_t avgBps, unsigned streamMode = 1, unsigned mtu = 0,
                   unsigned pt = kVp8Pt) {
    pjmedia_vid_codec_info info;
    EXPECT_EQ(mgr.get_codec_info(pt, &info), PJ_SUCCESS);
    EXPECT_EQ(mgr.get_default_param(&info, &param), PJ_SUCCESS);
    param.enc_fmt.det.vid.size = {width, height};
    param.enc_fmt.det.vid.avg_bps = avgBps;
    param.dec_fmt.det.vid.size = {width, height};
    param.stream_mode = streamMode;
    // Zero keeps the MTU that the factory's default parameters set.
    if (mtu) param.enc_mtu = mtu;
    EXPECT_EQ(mgr.alloc_codec(&info, &codec), PJ_SUCCESS);
    // The member param is passed, not a local copy, so a test can read what open wrote back into
    // it.
    return codec->op->open(codec, &param);
  }

  VideoCodecData& data() { return *static_cast<VideoCodecData*>(codec->codec_data); }

  // Encodes one picture; the status of the first call, the payloads in *out.
  pj_status_t encode(RefCountedVideoImage* frame, uint64_t ms, std::vector<Payload>* out,
                     const pjmedia_vid_encode_opt* opt = nullptr) {
    out->clear();
    std::vector<uint8_t> buf(2000);
    pjmedia_frame in;
    in.type = PJMEDIA_FRAME_TYPE_VIDEO;
    in.timestamp = ms;
    in.image = frame;
    pjmedia_frame pkt;
    pkt.buf = buf.data();
    pj_bool_t more = PJ_FALSE;
    unsigned estimate = 0;
    pj_status_t st = codec->op->encode_begin(codec, opt, &in, unsigned(buf.size()), &pkt, &more, &estimate);
    while (st == PJ_SUCCESS) {
      // The next packet overwrites buf, so the bytes are copied out here. A packet of size 0 adds
      // no payload.
      if (pkt.size) out->push_back({{buf.data(), buf.data() + pkt.size}, pkt.bit_info, pkt.timestamp});
      if (!more) break;
      pkt = pjmedia_frame{};
      pkt.buf = buf.data();
      if (codec->op->encode_more(codec, unsigned(buf.size()), &pkt, &more) != PJ_SUCCESS) return PJMEDIA_CODEC_EFAILED;
    }
    return st;
  }

  // Decodes the payloads of one frame into *picture; the first packet may carry extra bit_info.
  pj_status_t decode(const std::vector<Payload>& payloads, std::vector<uint8_t>* picture, unsigned outSize,
                     uint32_t firstBitInfo = 0) {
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
    pj_status_t st = codec->op->decode(codec, packets.size(), packets.data(), outSize, &out);
    // Cut to the size the decoder reported, so an empty vector tells the caller that no picture
    // came out.
    picture->resize(out.size);
    return st;
  }

  pjmedia_vid_codec_mgr mgr;
  VideoCodecFactory* factory = nullptr;
  pjmedia_vid_codec* codec = nullptr;
  pjmedia_vid_codec_param param;
};

struct FrameDeleter {
  // newFrame has already taken one reference, and this gives that one back; the count does the
  // deleting.
  void operator()(webrtc::I420VideoFrame* f) const { f->Release(); }
};
using FramePtr = std::unique_ptr<webrtc::I420VideoFrame, FrameDeleter>;

inline std::vector<uint8_t> packed(const webrtc::I420VideoFrame& f) {
  std::vector<uint8_t> out(size_t(webrtc::CalcBufferSize(webrtc::kI420, f.width(), f.height())));
  webrtc::ExtractBuffer(f, out.size(), out.data());
  return out;
}

}  // namespace videotest
