// VP8 encoding with packetising through the factory's codec beside bare libvpx with the same
// settings; decoding through vp8decoder beside bare vpx_codec_decode; FrameScaler beside a
// bare libyuv I420Scale. First interleaved tables (the bare library the reference), then the
// usual per-contender runs.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "pj/log.h"
#include "video/VideoCodecFactory.h"
#include "video/frame_scaler.h"
#include "video/vp8_payload_descriptor.h"
#include "video/vp8decoder.h"

namespace {

constexpr int kW = 1280, kH = 720;
// Longer runs index the pictures modulo this count, so motion jumps back to the first picture
// after the last one.
constexpr int kPictures = 30;

struct Pictures {
  // Holds one reference to each frame, taken by AddRef in the constructor and given back in the
  // destructor. Code that borrows a frame pointer relies on this object staying alive.
  std::vector<webrtc::I420VideoFrame*> frames;
  Pictures(int w, int h) {
    for (int n = 0; n < kPictures; ++n) {
      auto* f = new webrtc::RefCountImpl<webrtc::I420VideoFrame>();
      f->AddRef();
      f->CreateEmptyFrame(w, h, w, w / 2, w / 2);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          // A 96-pixel box repeats every 256 pixels and moves 8 right and 4 down per picture: for
          // n = 1 it covers x 8 to 103 and y 4 to 99, then again from x 264. The mask also wraps
          // negative differences, so boxes enter smoothly at the left and top edges.
          const bool box = ((x - 8 * n) & 255) < 96 && ((y - 4 * n) & 255) < 96;
          // Indexing by w is valid because the frame was created with a luma stride of w. Outside
          // the boxes a diagonal ramp shifts by 3 per picture, so the background changes too and
          // gives the encoder work.
          f->buffer(0)[y * w + x] = uint8_t(box ? 235 : (x + y + 3 * n) & 0xFF);
        }
      // Both chroma planes hold values from 64 to 191. The pattern shifts by n * p, so the second
      // plane moves twice as fast as the first.
      for (int p = 1; p < 3; ++p)
        for (int i = 0; i < f->allocated_size(p); ++i) f->buffer(p)[i] = uint8_t(64 + (i + n * p) % 128);
      frames.push_back(f);
    }
  }
  ~Pictures() {
    for (auto* f : frames) f->Release();
  }
};

// Builds the set for a size on first request and keeps it until the program exits, so frame
// pointers from it stay valid. FactoryVp8's constructor asks for its own size, which puts the cost
// of drawing the pictures outside the timed loops that follow it.
Pictures& pictures(int w = kW, int h = kH) {
  static std::map<std::pair<int, int>, std::unique_ptr<Pictures>> sizes;
  auto& p = sizes[{w, h}];
  if (!p) p = std::make_unique<Pictures>(w, h);
  return *p;
}

// The factory's codec, VP8 video mode at 720p and 2 Mbit/s (or the size and rate given), one
// layer.
struct FactoryVp8 {
  // createVideoCodecFactory receives this manager, and the codec is then obtained and released
  // through its function pointers. It therefore has to live as long as the factory and codec do.
  pjmedia_vid_codec_mgr mgr;
  VideoCodecFactory* factory;
  pjmedia_vid_codec* codec = nullptr;
  explicit FactoryVp8(int w = kW, int h = kH, unsigned bps = 2048000) {
    pj_log_set_level(1);
    factory = createVideoCodecFactory(&mgr, {});
    pjmedia_vid_codec_info info;
    mgr.get_codec_info(kVp8Pt, &info);
    pjmedia_vid_codec_param param;
    mgr.get_default_param(&info, &param);
    param.enc_fmt.det.vid.size = {unsigned(w), unsigned(h)};
    param.enc_fmt.det.vid.avg_bps = bps;
    param.stream_mode = 1;
    mgr.alloc_codec(&info, &codec);
    codec->op->open(codec, &param);
    // The options travel with this first picture, sent from the constructor; the timed loops pass
    // null options afterwards. Its payloads are drained and dropped, so measured pictures start on
    // an encoder that has already produced a frame.
    pjmedia_vid_encode_opt opt{};
    opt.layers_changed = 1;
    opt.layer_count = 1;
    opt.bitrate_changed = 1;
    opt.bitrate = bps;
    std::vector<uint8_t> buf(1500);
    pjmedia_frame in, out;
    in.image = pictures(w, h).frames[0];
    in.timestamp = 967;  // one frame before the measured ones: the spacing average starts right
    out.buf = buf.data();
    pj_bool_t more;
    codec->op->encode_begin(codec, &opt, &in, unsigned(buf.size()), &out, &more, nullptr);
    while (more) codec->op->encode_more(codec, unsigned(buf.size()), &out, &more);
  }
  ~FactoryVp8() {
    // Teardown runs in the reverse order of creation: the codec is closed, handed back to the
    // manager, and the factory goes last because dealloc_codec still has to be called through it.
    codec->op->close(codec);
    mgr.dealloc_codec(codec);
    destroyVideoCodecFactory(factory);
  }
};

// The libvpx calls the factory's codec makes, seen through the linker's symbol wrapping (see
// the bench's CMake lines), so that bare libvpx can be handed the same configuration, images,
// timestamps and per-frame flags, and its stream compared with the codec's byte for byte.
struct VpxCall {
  // The kind decides which fields carry data: cfg for kInit and kConfig, the fields from image to
  // deadline for kEncode, none for kDestroy. The others are zero-filled.
  enum Kind { kInit, kConfig, kEncode, kDestroy } kind;
  vpx_codec_enc_cfg_t cfg;
  // A struct copy takes the plane pointers and not the pixels, so a replay reads the buffers as
  // they are at that time. They must still be alive and unchanged.
  vpx_image_t image;
  vpx_codec_pts_t pts;
  unsigned long duration;
  vpx_enc_frame_flags_t flags;
  unsigned long deadline;
};

struct VpxRecording {
  vpx_codec_ctx_t* ctx = nullptr;  // the encoder being followed
  std::vector<VpxCall> calls;
  // Holds one more entry than there are pictures: picture u owns the calls from unit_start[u] up
  // to, but not including, unit_start[u + 1]. The set-up range before unit_start[0] also contains
  // the picture encoded by FactoryVp8's constructor.
  std::vector<size_t> unit_start;  // first call of each input picture; earlier calls are set-up
  std::vector<std::vector<uint8_t>> frames;  // the codec's compressed frames, in order
};

// While this is null the wrappers just forward. Bare libvpx runs through the same wrappers, so it
// has to be null during replays and timed runs, or they would be recorded as well.
VpxRecording* g_recording = nullptr;

}  // namespace

extern "C" {
// With the linker's wrap option, calls to vpx_codec_X land in __wrap_vpx_codec_X, and
// __real_vpx_codec_X reaches the library. C linkage is needed so these names match unmangled. The
// init entry has the _ver suffix because vpx_codec_enc_init is a macro that calls it.
vpx_codec_err_t __real_vpx_codec_enc_init_ver(vpx_codec_ctx_t*, vpx_codec_iface_t*, const vpx_codec_enc_cfg_t*,
                                              vpx_codec_flags_t, int);
vpx_codec_err_t __real_vpx_codec_enc_config_set(vpx_codec_ctx_t*, const vpx_codec_enc_cfg_t*);
vpx_codec_err_t __real_vpx_codec_encode(vpx_codec_ctx_t*, const vpx_image_t*, vpx_codec_pts_t, unsigned long,
                                        vpx_enc_frame_flags_t, unsigned long);
const vpx_codec_cx_pkt_t* __real_vpx_codec_get_cx_data(vpx_codec_ctx_t*, vpx_codec_iter_t*);
vpx_codec_err_t __real_vpx_codec_destroy(vpx_codec_ctx_t*);

vpx_codec_err_t __wrap_vpx_codec_enc_init_ver(vpx_codec_ctx_t* ctx, vpx_codec_iface_t* iface,
                                              const vpx_codec_enc_cfg_t* cfg, vpx_codec_flags_t flags, int abi) {
  if (g_recording) {
    // The most recently initialised context becomes the one followed; the other wrappers ignore
    // calls on different contexts. The configuration is copied before the real call, as the caller
    // passed it.
    g_recording->ctx = ctx;
    g_recording->calls.push_back({VpxCall::kInit, *cfg, {}, 0, 0, 0, 0});
  }
  return __real_vpx_codec_enc_init_ver(ctx, iface, cfg, flags, abi);
}

vpx_codec_err_t __wrap_vpx_codec_enc_config_set(vpx_codec_ctx_t* ctx, const vpx_codec_enc_cfg_t* cfg) {
  if (g_recording && ctx == g_recording->ctx) g_recording->calls.push_back({VpxCall::kConfig, *cfg, {}, 0, 0, 0, 0});
  return __real_vpx_codec_enc_config_set(ctx, cfg);
}

vpx_codec_err_t __wrap_vpx_codec_encode(vpx_codec_ctx_t* ctx, const vpx_image_t* img, vpx_codec_pts_t pts,
                                        unsigned long duration, vpx_enc_frame_flags_t flags, unsigned long deadline) {
  if (g_recording && ctx == g_recording->ctx)
    g_recording->calls.push_back({VpxCall::kEncode, {}, img ? *img : vpx_image_t{}, pts, duration, flags, deadline});
  return __real_vpx_codec_encode(ctx, img, pts, duration, flags, deadline);
}

const vpx_codec_cx_pkt_t* __wrap_vpx_codec_get_cx_data(vpx_codec_ctx_t* ctx, vpx_codec_iter_t* iter) {
  const vpx_codec_cx_pkt_t* pkt = __real_vpx_codec_get_cx_data(ctx, iter);
  if (g_recording && ctx == g_recording->ctx && pkt && pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
    const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
    // The packet's memory belongs to the encoder and may be reused by its next encode call, so the
    // bytes are copied here. Packets of other kinds, such as statistics, are left out.
    g_recording->frames.emplace_back(bytes, bytes + pkt->data.frame.sz);
  }
  return pkt;
}

vpx_codec_err_t __wrap_vpx_codec_destroy(vpx_codec_ctx_t* ctx) {
  // Recorded so that a replay also follows an encoder that is torn down and created again in
  // mid-stream.
  if (g_recording && ctx == g_recording->ctx) g_recording->calls.push_back({VpxCall::kDestroy, {}, {}, 0, 0, 0, 0});
  return __real_vpx_codec_destroy(ctx);
}
}

namespace {

// Feeds `units` pictures (33 ms apart) to the factory's codec and returns every libvpx call it
// made, set-up included.
VpxRecording RecordFactoryVp8(int w, int h, unsigned bps, int units) {
  VpxRecording rec;
  // Must be set before FactoryVp8 is constructed, since the init, configuration and warm-up encode
  // happen in its constructor and the replay needs them to reach the same state.
  g_recording = &rec;
  {
    FactoryVp8 vp8(w, h, bps);
    std::vector<uint8_t> buf(1500);
    for (int u = 0; u < units; ++u) {
      // Noted before the picture goes in, so any reconfiguration the codec makes while handling
      // the picture is replayed, and timed, as part of that picture.
      rec.unit_start.push_back(rec.calls.size());
      pjmedia_frame in, out;
      in.image = pictures(w, h).frames[size_t(u) % kPictures];
      // The sequence starts at 1000 and steps by 33, giving 1000, 1033, 1066. EncodeTable's timed
      // codec run uses the same formula, which keeps its input equal to the recorded one.
      in.timestamp = 1000 + 33 * uint64_t(u);
      out.buf = buf.data();
      pj_bool_t more = PJ_FALSE;
      pj_status_t st = vp8.codec->op->encode_begin(vp8.codec, nullptr, &in, unsigned(buf.size()), &out, &more, nullptr);
      while (st == PJ_SUCCESS && more) st = vp8.codec->op->encode_more(vp8.codec, unsigned(buf.size()), &out, &more);
    }
    // Closing entry that ends the last picture's range, so a reader can use unit_start[u + 1] for
    // every picture without a special case.
    rec.unit_start.push_back(rec.calls.size());
    // Cleared inside the block because vp8 is destroyed at the closing brace, and its teardown
    // would otherwise append calls. It also keeps the global from pointing at the local recording
    // after the return.
    g_recording = nullptr;  // the codec's own teardown is not replayed
  }
  return rec;
}

// Bare libvpx replaying a recording: the codec's configuration and per-frame arguments, with
// the controls the codec sets in video mode.
struct BareVp8 {
  vpx_codec_ctx_t ctx{};
  // Tells whether ctx holds a live encoder. Init and destroy calls in the recording switch it, so
  // the destructor does not destroy a context that a replayed kDestroy has already ended.
  bool open = false;
  size_t bytes = 0;
  std::vector<std::vector<uint8_t>>* keep = nullptr;  // the compressed frames, when wanted

  ~BareVp8() {
    if (open) vpx_codec_destroy(&ctx);
  }
  void Replay(const VpxCall& c) {
    switch (c.kind) {
      case VpxCall::kInit:
        // A recorded init may follow another without a destroy between them; the old encoder is
        // released first, since initialising over it would lose its memory.
        if (open) vpx_codec_destroy(&ctx);
        vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &c.cfg, 0);
        open = true;
        // Control calls are not among the wrapped functions, so the recording lacks them and they
        // are repeated by hand after each init, as a new context starts from defaults. A change to
        // the codec's controls has to be copied here; CheckSameStream prints a mismatch if the
        // output then differs.
        vpx_codec_control(&ctx, VP8E_SET_SCREEN_CONTENT_MODE, 0u);
        vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 1u);
        vpx_codec_control(&ctx, VP8E_SET_CPUUSED, -5);
        vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1u);
        vpx_codec_control(&ctx, VP8E_SET_TOKEN_PARTITIONS, 0);
        vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900u);
        break;
      case VpxCall::kConfig: vpx_codec_enc_config_set(&ctx, &c.cfg); break;
      case VpxCall::kEncode: {
        vpx_codec_encode(&ctx, &c.image, c.pts, c.duration, c.flags, c.deadline);
        // A null iterator starts at the first packet of this encode call, and the loop drains
        // until null is returned. One call can yield no frame at all when the rate control drops
        // the picture.
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter)) {
          if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
          bytes += pkt->data.frame.sz;
          const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
          if (keep) keep->emplace_back(b, b + pkt->data.frame.sz);
        }
        break;
      }
      case VpxCall::kDestroy:
        vpx_codec_destroy(&ctx);
        open = false;
        break;
    }
  }
  // The range is half open, so adjacent unit_start entries replay one picture without overlap or
  // gap.
  void Replay(const VpxRecording& rec, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) Replay(rec.calls[i]);
  }
};

// The codec's stream against bare libvpx given the same calls: equal frame for frame?
void CheckSameStream(const VpxRecording& rec) {
  std::vector<std::vector<uint8_t>> bare;
  {
    BareVp8 vpx;
    vpx.keep = &bare;
    // Replays from the very first call, because the recorded frames include the constructor's
    // warm-up picture and a later start would shift the comparison by one.
    vpx.Replay(rec, 0, rec.calls.size());
  }
  size_t first_difference = 0;
  // Stops at the first unequal frame or at the end of the shorter stream, so the sizes are
  // compared as well afterwards. With 10 codec frames and 9 equal bare ones it stops at 9, which
  // is reported as the first difference.
  while (first_difference < std::min(bare.size(), rec.frames.size()) &&
         bare[first_difference] == rec.frames[first_difference])
    ++first_difference;
  if (first_difference == rec.frames.size() && bare.size() == rec.frames.size())
    std::printf("bare libvpx stream matches the codec's byte for byte (%zu frames)\n", bare.size());
  else
    std::printf("STREAMS DIFFER: codec %zu frames, bare %zu frames, first difference at frame %zu\n",
                rec.frames.size(), bare.size(), first_difference);
}

// Encoding interleaved: the factory's codec (packetising included) beside bare libvpx given
// the codec's configuration and per-frame flags. One unit is one input picture; both sides
// walk the same recorded sequence, so their work matches frame for frame.
void EncodeTable(int w, int h, unsigned bps) {
  constexpr int kBlocks = 41, kPerBlock = 8;
  // 8 * (41 + 1) = 336 pictures. The recording has to cover every unit the runner asks for, as
  // bare_unit only moves forward and never wraps; changing the block counts changes this length
  // with them.
  const int units = kPerBlock * (kBlocks + 1);  // the warm-up block too
  const VpxRecording rec = RecordFactoryVp8(w, h, bps, units);
  unsigned enc_w = 0, enc_h = 0, enc_kbps = 0, encodes = 0;
  // Later configurations overwrite earlier ones, so the printed size and rate are the last the
  // codec set. The encode count includes the constructor's picture, so it can exceed the number of
  // units.
  for (const VpxCall& c : rec.calls) {
    if (c.kind == VpxCall::kInit || c.kind == VpxCall::kConfig)
      enc_w = c.cfg.g_w, enc_h = c.cfg.g_h, enc_kbps = c.cfg.rc_target_bitrate;
    encodes += c.kind == VpxCall::kEncode;
  }
  std::printf("\nVP8 %dx%d input, encoder at %ux%u and %u kbit/s, %d pictures, %u encode calls: ", w, h, enc_w,
              enc_h, enc_kbps, units, encodes);
  CheckSameStream(rec);

  // A second codec, made while recording is off. Its constructor encodes the same warm-up picture
  // as the recorded one, so it starts the timed part at the state the bare encoder reaches through
  // the set-up replay below.
  FactoryVp8 vp8(w, h, bps);
  std::vector<uint8_t> buf(1500);
  int wrapped_unit = 0;
  BareVp8 bare;
  // Brings the bare encoder through init, configuration and the warm-up picture before timing, so
  // the first timed unit is a picture on both sides.
  bare.Replay(rec, 0, rec.unit_start[0]);
  size_t bare_unit = 0;
  RunInterleaved("VP8 encode " + std::to_string(w) + "x" + std::to_string(h) + ", one picture",
                 {{"bare_libvpx",
                   [&] {
                     bare.Replay(rec, rec.unit_start[bare_unit], rec.unit_start[bare_unit + 1]);
                     ++bare_unit;
                   }},
                  {"factory_vp8", [&] {
                     pjmedia_frame in, out;
                     in.image = pictures(w, h).frames[size_t(wrapped_unit) % kPictures];
                     // The increment comes after the image has been picked, so picture and
                     // timestamp use the same number. Swapping these two lines would pair each
                     // timestamp with the next picture.
                     in.timestamp = 1000 + 33 * uint64_t(wrapped_unit++);
                     out.buf = buf.data();
                     pj_bool_t more = PJ_FALSE;
                     pj_status_t st = vp8.codec->op->encode_begin(vp8.codec, nullptr, &in, unsigned(buf.size()), &out,
                                                                  &more, nullptr);
                     while (st == PJ_SUCCESS && more)
                       st = vp8.codec->op->encode_more(vp8.codec, unsigned(buf.size()), &out, &more);
                   }}},
                 kBlocks, kPerBlock);
}

void BM_FactoryVp8EncodeAndPacketise(benchmark::State& state) {
  FactoryVp8 vp8;
  std::vector<uint8_t> buf(1500);
  uint64_t ms = 1000;
  size_t bytes = 0;
  for (auto _ : state) {
    pjmedia_frame in, out;
    // 1000 / 33 is 30, which is picture 0 modulo 30, and each step of 33 raises the quotient by
    // exactly one, so the pictures are taken in order.
    in.image = pictures().frames[size_t(ms / 33) % kPictures];
    in.timestamp = ms;
    ms += 33;
    out.buf = buf.data();
    pj_bool_t more = PJ_FALSE;
    pj_status_t st = vp8.codec->op->encode_begin(vp8.codec, nullptr, &in, unsigned(buf.size()), &out, &more, nullptr);
    // The first payload comes from encode_begin and the rest from encode_more, so both places add
    // to the total. It counts packetised bytes, descriptors included.
    bytes += out.size;
    while (st == PJ_SUCCESS && more) {
      st = vp8.codec->op->encode_more(vp8.codec, unsigned(buf.size()), &out, &more);
      bytes += out.size;
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_FactoryVp8EncodeAndPacketise)->Unit(benchmark::kMillisecond);

// Bare libvpx with the encoder's settings for 720p at 2 Mbit/s, a key frame first and no other
// flags; the interleaved table above replays the codec's own flags instead.
void BM_BareLibvpxEncode(benchmark::State& state) {
  vpx_codec_enc_cfg_t cfg;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  // The rate is in kbit/s here, so 2048 equals the 2048000 bit/s given to the factory's codec.
  // With a 1/90000 timebase, a 33 ms picture lasts 33 * 90 = 2970 ticks, the step used for pts and
  // duration below.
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
    // vpx_img_wrap derives the chroma planes from one contiguous buffer, whereas the frame exposes
    // each plane separately. The pointers and strides are therefore replaced with the frame's own.
    for (int p = 0; p < 3; ++p) img.planes[p] = f->buffer(p), img.stride[p] = f->stride(p);
    // n was already incremented when the picture was chosen, so n == 1 marks the first one.
    // Automatic key frames are disabled in the configuration, which leaves this flag to request
    // the opening key frame.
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
  // Indexed by picture, then by packet, with descriptors kept for vp8decoder. The matching entry
  // in frames holds the same compressed data joined without descriptors, as bare libvpx expects
  // it.
  std::vector<std::vector<std::vector<uint8_t>>> payloads;
  std::vector<std::vector<uint8_t>> frames;
  EncodedStream() {
    FactoryVp8 vp8;
    std::vector<uint8_t> buf(1500);
    pjmedia_vid_encode_opt key{};
    // FactoryVp8's constructor has already encoded a picture that is not stored here. Without a
    // forced key frame the stored stream could open with a frame that refers to it, which a fresh
    // decoder cannot decode.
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
      // The payload from encode_begin and those from encode_more share this body, so the test of
      // more sits in the middle: the last payload has to be stored before leaving. A failing
      // status ends the picture with the payloads gathered so far.
      while (st == PJ_SUCCESS) {
        pkts.emplace_back(buf.data(), buf.data() + out.size);
        Vp8PayloadDescriptor d;
        const int h = vp8ReadDescriptor(buf.data(), out.size, &d);
        // The descriptor's length h differs from the payload's start to its data, so only the
        // bytes from h on are appended; joined in packet order they form the whole frame.
        whole.insert(whole.end(), buf.data() + h, buf.data() + out.size);
        if (!more) break;
        st = vp8.codec->op->encode_more(vp8.codec, 1500, &out, &more);
      }
      payloads.push_back(std::move(pkts));
      frames.push_back(std::move(whole));
    }
  }
};

// The first call encodes all 30 pictures; later calls return the same stream. A caller that times
// its work should trigger it beforehand.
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
    // At i = 0, 30, 60 the stream starts over with a new decoder, built while the timer is paused,
    // so no reference state carries over from the previous pass.
    if (i % kPictures == 0) {
      state.PauseTiming();
      dec = std::make_unique<vp8decoder>(&kTag);
      pjmedia_vid_codec_param p;
      pjmedia_format_init_video(&p.dec_fmt, PJMEDIA_FORMAT_I420, kW, kH, 30, 1);
      dec->open(&p);
      state.ResumeTiming();
    }
    const auto& pkts = stream().payloads[i % kPictures];
    // The entries point into the stored payloads without copying them; the const_cast is there
    // because the buf field is not const. Building this small array is part of the timed work.
    std::vector<pjmedia_frame> frames(pkts.size());
    for (size_t k = 0; k < pkts.size(); ++k)
      frames[k].buf = const_cast<uint8_t*>(pkts[k].data()), frames[k].size = pkts[k].size();
    pjmedia_frame out;
    out.buf = picture.data();
    // If the first call returns PJ_ETOOSMALL, the same packets are submitted once more with the
    // same output buffer. Other statuses are not examined.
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
      // On the first pass there is no decoder to destroy yet. Each later pass frees the previous
      // one here, and the last is freed after the loop.
      if (i) vpx_codec_destroy(&ctx);
      vpx_codec_dec_cfg_t cfg{1, kW, kH};
      vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), &cfg, 0);
      state.ResumeTiming();
    }
    const auto& f = stream().frames[i % kPictures];
    vpx_codec_decode(&ctx, f.data(), unsigned(f.size()), nullptr, 0);
    vpx_codec_iter_t iter = nullptr;
    // Planes are packed without padding: Y at 0, U at 1280 * 720 = 921600 and V at 921600 * 5 / 4
    // = 1152000, which fills the 1382400-byte picture. The copy uses the decoder's strides, as its
    // rows may be padded.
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
  // 640 * 360 * 3 / 2 = 345600 bytes, with U at 230400 and V at 288000, each chroma row 320 bytes
  // long.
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

// Decoding interleaved: the whole recorded 720p stream from a fresh decoder per unit, through
// vp8decoder (payloads) and bare libvpx (whole frames, copied out as the decoder does).
void DecodeTable() {
  static const int kTag = 0;
  const unsigned bytes = kW * kH * 3 / 2;
  std::vector<uint8_t> picture(bytes);
  // Forces the encoding now, so that its cost does not fall into the first timed unit.
  stream();
  // One unit covers creating and opening the decoder, all 30 pictures and the teardown. The bare
  // contender includes the same stages, so a per-picture figure from either also carries a share
  // of the set-up.
  auto ours = [&] {
    vp8decoder dec(&kTag);
    pjmedia_vid_codec_param p;
    pjmedia_format_init_video(&p.dec_fmt, PJMEDIA_FORMAT_I420, kW, kH, 30, 1);
    dec.open(&p);
    for (const auto& pkts : stream().payloads) {
      std::vector<pjmedia_frame> frames(pkts.size());
      for (size_t k = 0; k < pkts.size(); ++k)
        frames[k].buf = const_cast<uint8_t*>(pkts[k].data()), frames[k].size = pkts[k].size();
      pjmedia_frame out;
      out.buf = picture.data();
      if (dec.decode(frames.size(), frames.data(), bytes, &out) == PJ_ETOOSMALL)
        dec.decode(frames.size(), frames.data(), bytes, &out);
    }
  };
  auto bare = [&] {
    vpx_codec_ctx_t ctx{};
    vpx_codec_dec_cfg_t cfg{1, kW, kH};
    vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), &cfg, 0);
    for (const auto& f : stream().frames) {
      vpx_codec_decode(&ctx, f.data(), unsigned(f.size()), nullptr, 0);
      vpx_codec_iter_t iter = nullptr;
      while (vpx_image_t* img = vpx_codec_get_frame(&ctx, &iter))
        libyuv::I420Copy(img->planes[0], img->stride[0], img->planes[1], img->stride[1], img->planes[2],
                         img->stride[2], picture.data(), kW, picture.data() + kW * kH, kW / 2,
                         picture.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    }
    vpx_codec_destroy(&ctx);
  };
  RunInterleaved("VP8 decode 1280x720, 30 frames from a fresh decoder", {{"bare_libvpx", bare}, {"vp8decoder", ours}},
                 21, 1);
}

// Scaling 720p to 360p interleaved; both units refill the 720p frame first, as the scaler
// swaps planes in place.
void ScaleTable() {
  webrtc::FrameScaler scaler;
  // f shrinks to 640x360 with each scaling and is created again at 720p in its unit. frame is only
  // read by the scaling, so it keeps its size and needs just the pixel refill.
  webrtc::I420VideoFrame f, frame;
  frame.CreateEmptyFrame(kW, kH, kW, kW / 2, kW / 2);
  std::vector<uint8_t> dst(640 * 360 * 3 / 2);
  RunInterleaved("scale 1280x720 to 640x360 (refill included)",
                 {{"bare_I420Scale",
                   [&] {
                     webrtc::CopyI420Frame(*pictures().frames[0], &frame);
                     libyuv::I420Scale(frame.buffer(0), frame.stride(0), frame.buffer(1), frame.stride(1),
                                       frame.buffer(2), frame.stride(2), kW, kH, dst.data(), 640,
                                       dst.data() + 640 * 360, 320, dst.data() + 640 * 360 * 5 / 4, 320, 640, 360,
                                       libyuv::kFilterBilinear);
                     benchmark::DoNotOptimize(dst.data());
                   }},
                  {"FrameScaler", [&] {
                     f.CreateEmptyFrame(kW, kH, kW, kW / 2, kW / 2);
                     webrtc::CopyI420Frame(*pictures().frames[0], &f);
                     scaler.ScaleFrame(&f, 640, 360);
                     benchmark::DoNotOptimize(f.buffer(0));
                   }}},
                 41, 50);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, [] {
    // Each encode table makes its own recording and encoders, so nothing but the cached pictures
    // is shared between them, and those are stored by size.
    EncodeTable(640, 360, 2048000);
    EncodeTable(kW, kH, 2048000);
    DecodeTable();
    ScaleTable();
  });
}
