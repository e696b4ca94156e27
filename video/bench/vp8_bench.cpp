// VP8 encoding with packetising through the factory's codec beside bare libvpx with the same
// settings; decoding through vp8decoder beside bare vpx_codec_decode; FrameScaler beside a
// bare libyuv I420Scale.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <memory>
#include <vector>

#include "pj/log.h"
#include "video/VideoCodecFactory.h"
#include "video/frame_scaler.h"
#include "video/vp8_payload_descriptor.h"
#include "video/vp8decoder.h"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr int kPictures = 30;

struct Pictures {
  std::vector<webrtc::I420VideoFrame*> frames;
  Pictures() {
    for (int n = 0; n < kPictures; ++n) {
      auto* f = new webrtc::RefCountImpl<webrtc::I420VideoFrame>();
      f->AddRef();
      f->CreateEmptyFrame(kW, kH, kW, kW / 2, kW / 2);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
          const bool box = ((x - 8 * n) & 255) < 96 && ((y - 4 * n) & 255) < 96;
          f->buffer(0)[y * kW + x] = uint8_t(box ? 235 : (x + y + 3 * n) & 0xFF);
        }
      for (int p = 1; p < 3; ++p)
        for (int i = 0; i < f->allocated_size(p); ++i) f->buffer(p)[i] = uint8_t(64 + (i + n * p) % 128);
      frames.push_back(f);
    }
  }
  ~Pictures() {
    for (auto* f : frames) f->Release();
  }
};

Pictures& pictures() {
  static Pictures p;
  return p;
}

// The factory's codec, VP8 video mode at 720p and 2 Mbit/s, one layer.
struct FactoryVp8 {
  pjmedia_vid_codec_mgr mgr;
  VideoCodecFactory* factory;
  pjmedia_vid_codec* codec = nullptr;
  FactoryVp8() {
    pj_log_set_level(1);
    factory = createVideoCodecFactory(&mgr, {});
    pjmedia_vid_codec_info info;
    mgr.get_codec_info(kVp8Pt, &info);
    pjmedia_vid_codec_param param;
    mgr.get_default_param(&info, &param);
    param.enc_fmt.det.vid.avg_bps = 2048000;
    param.stream_mode = 1;
    mgr.alloc_codec(&info, &codec);
    codec->op->open(codec, &param);
    pjmedia_vid_encode_opt opt{};
    opt.layers_changed = 1;
    opt.layer_count = 1;
    opt.bitrate_changed = 1;
    opt.bitrate = 2048000;
    std::vector<uint8_t> buf(1500);
    pjmedia_frame in, out;
    in.image = pictures().frames[0];
    in.timestamp = 967;  // one frame before the measured ones: the spacing average starts right
    out.buf = buf.data();
    pj_bool_t more;
    codec->op->encode_begin(codec, &opt, &in, unsigned(buf.size()), &out, &more, nullptr);
    while (more) codec->op->encode_more(codec, unsigned(buf.size()), &out, &more);
  }
  ~FactoryVp8() {
    codec->op->close(codec);
    mgr.dealloc_codec(codec);
    destroyVideoCodecFactory(factory);
  }
};

void BM_FactoryVp8EncodeAndPacketise(benchmark::State& state) {
  FactoryVp8 vp8;
  std::vector<uint8_t> buf(1500);
  uint64_t ms = 1000;
  size_t bytes = 0;
  for (auto _ : state) {
    pjmedia_frame in, out;
    in.image = pictures().frames[size_t(ms / 33) % kPictures];
    in.timestamp = ms;
    ms += 33;
    out.buf = buf.data();
    pj_bool_t more = PJ_FALSE;
    pj_status_t st = vp8.codec->op->encode_begin(vp8.codec, nullptr, &in, unsigned(buf.size()), &out, &more, nullptr);
    bytes += out.size;
    while (st == PJ_SUCCESS && more) {
      st = vp8.codec->op->encode_more(vp8.codec, unsigned(buf.size()), &out, &more);
      bytes += out.size;
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_FactoryVp8EncodeAndPacketise)->Unit(benchmark::kMillisecond);

// Bare libvpx with the encoder's settings for 720p at 2 Mbit/s.
void BM_BareLibvpxEncode(benchmark::State& state) {
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  cfg.g_w = kW, cfg.g_h = kH, cfg.rc_target_bitrate = 2048, cfg.g_timebase = {1, 90000};
  cfg.g_error_resilient = 1, cfg.g_lag_in_frames = 0, cfg.g_threads = 1, cfg.rc_dropframe_thresh = 30;
  cfg.rc_end_usage = VPX_CBR, cfg.g_pass = VPX_RC_ONE_PASS, cfg.rc_resize_allowed = 0;
  cfg.rc_min_quantizer = 4, cfg.rc_max_quantizer = 40, cfg.rc_undershoot_pct = 100, cfg.rc_overshoot_pct = 15;
  cfg.kf_mode = VPX_KF_DISABLED, cfg.rc_buf_initial_sz = 500, cfg.rc_buf_optimal_sz = 600, cfg.rc_buf_sz = 1000;
  cfg.ts_number_layers = 1, cfg.ts_periodicity = 1, cfg.ts_rate_decimator[0] = 1, cfg.ts_target_bitrate[0] = 2048;
  vpx_codec_ctx_t ctx;
  vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0);
  vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 1u);
  vpx_codec_control(&ctx, VP8E_SET_CPUUSED, -5);
  vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1u);
  vpx_codec_control(&ctx, VP8E_SET_TOKEN_PARTITIONS, 0);
  vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900u);
  uint64_t pts = 0;
  size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    webrtc::I420VideoFrame* f = pictures().frames[size_t(n++) % kPictures];
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, f->buffer(0));
    for (int p = 0; p < 3; ++p) img.planes[p] = f->buffer(p), img.stride[p] = f->stride(p);
    vpx_codec_encode(&ctx, &img, vpx_codec_pts_t(pts), 2970, n == 1 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    pts += 2970;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) bytes += pkt->data.frame.sz;
  }
  vpx_codec_destroy(&ctx);
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_BareLibvpxEncode)->Unit(benchmark::kMillisecond);

// One encoded 720p stream, as payloads per frame and as whole frames.
struct EncodedStream {
  std::vector<std::vector<std::vector<uint8_t>>> payloads;
  std::vector<std::vector<uint8_t>> frames;
  EncodedStream() {
    FactoryVp8 vp8;
    std::vector<uint8_t> buf(1500);
    pjmedia_vid_encode_opt key{};
    key.force_keyframe = 1;
    for (int i = 0; i < kPictures; ++i) {
      pjmedia_frame in, out;
      in.image = pictures().frames[size_t(i)];
      in.timestamp = 2000 + 33 * uint64_t(i);
      out.buf = buf.data();
      pj_bool_t more = PJ_FALSE;
      std::vector<std::vector<uint8_t>> pkts;
      std::vector<uint8_t> whole;
      pj_status_t st = vp8.codec->op->encode_begin(vp8.codec, i == 0 ? &key : nullptr, &in, 1500, &out, &more, nullptr);
      while (st == PJ_SUCCESS) {
        pkts.emplace_back(buf.data(), buf.data() + out.size);
        Vp8PayloadDescriptor d;
        const int h = vp8ReadDescriptor(buf.data(), out.size, &d);
        whole.insert(whole.end(), buf.data() + h, buf.data() + out.size);
        if (!more) break;
        st = vp8.codec->op->encode_more(vp8.codec, 1500, &out, &more);
      }
      payloads.push_back(std::move(pkts));
      frames.push_back(std::move(whole));
    }
  }
};

EncodedStream& stream() {
  static EncodedStream s;
  return s;
}

void BM_Vp8DecoderDecode(benchmark::State& state) {
  static const int kTag = 0;
  const unsigned bytes = kW * kH * 3 / 2;
  std::vector<uint8_t> picture(bytes);
  stream();  // encoded before the timing starts
  std::unique_ptr<vp8decoder> dec;
  size_t i = 0;
  for (auto _ : state) {
    if (i % kPictures == 0) {
      state.PauseTiming();
      dec = std::make_unique<vp8decoder>(&kTag);
      pjmedia_vid_codec_param p;
      pjmedia_format_init_video(&p.dec_fmt, PJMEDIA_FORMAT_I420, kW, kH, 30, 1);
      dec->open(&p);
      state.ResumeTiming();
    }
    const auto& pkts = stream().payloads[i % kPictures];
    std::vector<pjmedia_frame> frames(pkts.size());
    for (size_t k = 0; k < pkts.size(); ++k)
      frames[k].buf = const_cast<uint8_t*>(pkts[k].data()), frames[k].size = pkts[k].size();
    pjmedia_frame out;
    out.buf = picture.data();
    if (dec->decode(frames.size(), frames.data(), bytes, &out) == PJ_ETOOSMALL)
      dec->decode(frames.size(), frames.data(), bytes, &out);
    ++i;
  }
}
BENCHMARK(BM_Vp8DecoderDecode)->Unit(benchmark::kMillisecond);

void BM_BareVpxDecode(benchmark::State& state) {
  vpx_codec_ctx_t ctx{};
  size_t i = 0;
  std::vector<uint8_t> picture(kW * kH * 3 / 2);
  for (auto _ : state) {
    if (i % kPictures == 0) {
      state.PauseTiming();
      if (i) vpx_codec_destroy(&ctx);
      vpx_codec_dec_cfg_t cfg{1, kW, kH};
      vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), &cfg, 0);
      state.ResumeTiming();
    }
    const auto& f = stream().frames[i % kPictures];
    vpx_codec_decode(&ctx, f.data(), unsigned(f.size()), nullptr, 0);
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter))
      libyuv::I420Copy(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                       img->stride[2], picture.data(), kW, picture.data() + kW * kH, kW / 2,
                       picture.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    ++i;
  }
  vpx_codec_destroy(&ctx);
}
BENCHMARK(BM_BareVpxDecode)->Unit(benchmark::kMillisecond);

void BM_FrameScaler720To360(benchmark::State& state) {
  webrtc::FrameScaler scaler;
  webrtc::I420VideoFrame f;
  for (auto _ : state) {
    // The scaled frame is made 720p again outside the timing; the scaler swaps planes in place.
    state.PauseTiming();
    f.CreateEmptyFrame(kW, kH, kW, kW / 2, kW / 2);
    webrtc::CopyI420Frame(*pictures().frames[0], &f);
    state.ResumeTiming();
    scaler.ScaleFrame(&f, 640, 360);
    benchmark::DoNotOptimize(f.buffer(0));
  }
}
BENCHMARK(BM_FrameScaler720To360)->Unit(benchmark::kMicrosecond);

void BM_BareI420Scale720To360(benchmark::State& state) {
  webrtc::I420VideoFrame frame;
  frame.CreateEmptyFrame(kW, kH, kW, kW / 2, kW / 2);
  const auto* src = &frame;
  std::vector<uint8_t> dst(640 * 360 * 3 / 2);
  for (auto _ : state) {
    // The same untimed refill as the frame scaler's run, so both start from the same caches.
    state.PauseTiming();
    webrtc::CopyI420Frame(*pictures().frames[0], &frame);
    state.ResumeTiming();
    libyuv::I420Scale(src->buffer(0), src->stride(0), src->buffer(1), src->stride(1), src->buffer(2),
                      src->stride(2), kW, kH, dst.data(), 640, dst.data() + 640 * 360, 320,
                      dst.data() + 640 * 360 * 5 / 4, 320, 640, 360, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_BareI420Scale720To360)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
