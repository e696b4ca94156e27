// The render devices: renderer binding, size reports, plain buffers, the mirrored self view.
#include <gtest/gtest.h>

#include "vid_dev/kst_render_dev.h"

namespace {

// Stands at the far end of a render stream and keeps the latest size report, the frame count and a
// few samples. The samples are copied during the call, so no frame has to outlive it.
struct RecordingRenderer : KSTExternalRenderer {
  int sizeChanges = 0, frames = 0;
  int lastW = 0, lastH = 0, lastView = -1, lastType = -1;
  std::vector<uint8_t> firstRowY;
  uint8_t lastU = 0, lastV = 0;
  int onFrameSizeChanged(int w, int h, int view, int type) override {
    ++sizeChanges;
    lastW = w, lastH = h, lastView = view, lastType = type;
    return 0;
  }
  int renderFrame(webrtc::BASEVideoFrame* frame) override {
    ++frames;
    // Frames of another type are counted, but leave the samples as they were.
    if (auto* f = dynamic_cast<webrtc::I420VideoFrame*>(frame)) {
      firstRowY.assign(f->buffer(0), f->buffer(0) + f->width());
      lastU = f->buffer(1)[0];
      lastV = f->buffer(2)[0];
    }
    return 0;
  }
};

// A render stream on the device whose index is the view, not started and with no renderer bound,
// since the tests check those steps themselves. The stream is deleted in the destructor body,
// before the renderer member goes.
struct RenderFixture {
  explicit RenderFixture(unsigned view, unsigned w = 4, unsigned h = 2, pjmedia_format_id id = PJMEDIA_FORMAT_I420) {
    factory = pjmedia_kst_render_factory();
    pjmedia_vid_dev_param p;
    EXPECT_EQ(factory->default_param(view, &p), PJ_SUCCESS);
    // Replaces the device's default format, so small pictures with known samples can be used.
    pjmedia_format_init_video(&p.fmt, id, w, h, 30, 1);
    EXPECT_EQ(factory->create_stream(p, view, {}, nullptr, &stream), PJ_SUCCESS);
  }
  ~RenderFixture() { delete stream; }
  std::unique_ptr<kst_ren_factory> factory;
  pjmedia_vid_dev_stream* stream = nullptr;
  RecordingRenderer renderer;
};

// A plain I420 buffer of the size: Y rising along the row, U 100, V 200.
std::vector<uint8_t> i420(unsigned w, unsigned h) {
  // Chroma sides round up, so 321x241 has planes of 161x121. A 4x2 picture takes 8 + 2 * 2 = 12
  // bytes. The Y ramp is cut to eight bits: it starts at 16 and wraps to 0 at x = 240.
  const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> b(w * h + 2 * cw * ch);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) b[y * w + x] = uint8_t(16 + x);
  // U follows directly after Y, and V after U, with no padding between the planes.
  std::fill(b.begin() + w * h, b.begin() + w * h + cw * ch, 100);
  std::fill(b.begin() + w * h + cw * ch, b.end(), 200);
  return b;
}

// The frame only points into the vector, which must therefore stay alive and keep its size while
// the frame is in use.
pjmedia_frame plain(std::vector<uint8_t>& b) {
  pjmedia_frame f;
  f.type = PJMEDIA_FRAME_TYPE_VIDEO;
  f.buf = b.data();
  f.size = b.size();
  return f;
}

}  // namespace

TEST(RenderDevice, DevicesAndParameters) {
  auto f = pjmedia_kst_render_factory();
  ASSERT_EQ(f->get_dev_count(), 3u);
  const char* names[] = {"RenderLocalView", "RenderRemoteView", "RenderContentView"};
  for (unsigned i = 0; i < 3; ++i) {
    pjmedia_vid_dev_info info;
    ASSERT_EQ(f->get_dev_info(i, &info), PJ_SUCCESS);
    EXPECT_EQ(info.name, names[i]);
    EXPECT_EQ(info.driver, "KST");
    EXPECT_EQ(info.caps, 517u);
    ASSERT_EQ(info.fmt.size(), 2u);
    EXPECT_EQ(info.fmt[1].id, PJMEDIA_FORMAT_RGBA);
  }
  pjmedia_vid_dev_info info;
  // Three devices have indexes 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(f->get_dev_info(3, &info), 520004);
  pjmedia_vid_dev_param p;
  EXPECT_EQ(f->default_param(3, &p), 520004);
  pjmedia_vid_dev_stream* s = nullptr;
  // Device 0 itself is valid, so it is the capture direction that gets refused.
  p.dir = PJMEDIA_DIR_CAPTURE;
  EXPECT_EQ(f->create_stream(p, 0, {}, nullptr, &s), PJ_EINVAL);
}

TEST(RenderDevice, StartRendererAndSecondRenderer) {
  RenderFixture fx(kKstRenderRemoteView);
  auto b = i420(4, 2);
  pjmedia_frame f = plain(b);
  // A frame before start is an error, while a frame after start with no renderer succeeds and is
  // dropped.
  EXPECT_EQ(fx.stream->put_frame(&f), PJ_EINVALIDOP);
  ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
  EXPECT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);  // no renderer: nothing drawn
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &fx.renderer), PJ_SUCCESS);
  RecordingRenderer other;
  // A bound renderer is not replaced silently. The caller has to unbind it with a null window
  // first, as done below, and then the second one is accepted.
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, static_cast<KSTExternalRenderer*>(&other)), PJ_EEXISTS);
  KSTExternalRenderer* bound = nullptr;
  EXPECT_EQ(fx.stream->get_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &bound), PJ_SUCCESS);
  EXPECT_EQ(bound, &fx.renderer);
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, nullptr), PJ_SUCCESS);
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, static_cast<KSTExternalRenderer*>(&other)), PJ_SUCCESS);
  EXPECT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);
  // The first renderer saw nothing: one frame came before it was bound, the other after it was
  // unbound.
  EXPECT_EQ(fx.renderer.frames, 0);
  EXPECT_EQ(other.frames, 1);
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE, nullptr), PJ_SUCCESS);
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_SET_VIEW, nullptr), PJMEDIA_EVID_INVCAP);
}

TEST(RenderDevice, ViewsAndSizeReports) {
  // Of the I420 rows only the local view is mirrored. RGBA on the local view expects no drawn
  // frame, although put_frame still succeeds and the size is still reported.
  struct Case {
    unsigned view;
    pjmedia_format_id id;
    int frames;
    bool mirrored;
  } cases[] = {{kKstRenderLocalView, PJMEDIA_FORMAT_I420, 2, true},
               {kKstRenderRemoteView, PJMEDIA_FORMAT_I420, 2, false},
               {kKstRenderContentView, PJMEDIA_FORMAT_I420, 2, false},
               {kKstRenderLocalView, PJMEDIA_FORMAT_RGBA, 0, false},
               {kKstRenderContentView, PJMEDIA_FORMAT_RGBA, 2, false}};
  for (const Case& c : cases) {
    RenderFixture fx(c.view, 4, 2, c.id);
    ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
    ASSERT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &fx.renderer), PJ_SUCCESS);
    // RGBA takes four bytes a pixel, so 4x2 needs 32 bytes. A buffer of the wrong length would not
    // be a fair test of drawing.
    std::vector<uint8_t> b = c.id == PJMEDIA_FORMAT_RGBA ? std::vector<uint8_t>(4 * 2 * 4, 7) : i420(4, 2);
    pjmedia_frame f = plain(b);
    EXPECT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);
    EXPECT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);
    EXPECT_EQ(fx.renderer.frames, c.frames) << c.view;
    // Two frames of one size give one report, also in the case where neither is drawn.
    EXPECT_EQ(fx.renderer.sizeChanges, 1) << c.view;
    EXPECT_EQ(fx.renderer.lastView, int(c.view));
    EXPECT_EQ(fx.renderer.lastType, c.id == PJMEDIA_FORMAT_RGBA ? 5 : 0);
    // The source row is 16, 17, 18, 19, and the mirrored view must show it from right to left.
    // Only the I420 cases record a row to compare.
    if (c.id == PJMEDIA_FORMAT_I420)
      EXPECT_EQ(fx.renderer.firstRowY, c.mirrored ? (std::vector<uint8_t>{19, 18, 17, 16})
                                                  : (std::vector<uint8_t>{16, 17, 18, 19}));
  }
  // A format change is reported once, before the next frame.
  RenderFixture fx(kKstRenderRemoteView, 4, 2);
  ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
  ASSERT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &fx.renderer), PJ_SUCCESS);
  pjmedia_format bigger;
  pjmedia_format_init_video(&bigger, PJMEDIA_FORMAT_I420, 6, 4, 30, 1);
  // The format changes after the renderer is bound but before any frame, so the old 4x2 is never
  // reported.
  ASSERT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_FORMAT, &bigger), PJ_SUCCESS);
  auto b = i420(6, 4);
  pjmedia_frame f = plain(b);
  // Three frames, one report: the first frame brings the new size and the other two find it
  // unchanged.
  for (int i = 0; i < 3; ++i) fx.stream->put_frame(&f);
  EXPECT_EQ(fx.renderer.sizeChanges, 1);
  EXPECT_EQ(fx.renderer.lastW, 6);
  EXPECT_EQ(fx.renderer.lastH, 4);
}

TEST(RenderDevice, OddSizedPlanesAndShortBuffers) {
  RenderFixture fx(kKstRenderRemoteView, 321, 241);
  ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
  ASSERT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &fx.renderer), PJ_SUCCESS);
  // Y of 321x241, then two 161x121 chroma planes.
  std::vector<uint8_t> b = i420(321, 241);
  // 77361 bytes of Y and twice 19481 of chroma, 116323 in all. Rounding the chroma sides down
  // would give a smaller sum and shift the V plane.
  ASSERT_EQ(b.size(), size_t(321 * 241 + 2 * 161 * 121));
  pjmedia_frame f = plain(b);
  ASSERT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);
  EXPECT_EQ(fx.renderer.frames, 1);
  // The first sample of each chroma plane shows that the plane offsets are right: a wrong start
  // for V would give 100 or run past the plane.
  EXPECT_EQ(fx.renderer.lastU, 100);
  EXPECT_EQ(fx.renderer.lastV, 200);
  // One byte short: not drawn, no read past the buffer.
  f.size = b.size() - 1;
  // The call still reports success, so only the unchanged frame count shows that the short buffer
  // was skipped. The vector keeps its full length and only the stated size shrinks.
  EXPECT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);
  EXPECT_EQ(fx.renderer.frames, 1);
}

TEST(RenderDevice, FrameObjectsArePassedOnUncopied) {
  RenderFixture fx(kKstRenderRemoteView, 4, 2);
  ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
  // Keeps the address of the frame it is given, which is all this test compares.
  struct Same : RecordingRenderer {
    webrtc::BASEVideoFrame* seen = nullptr;
    int renderFrame(webrtc::BASEVideoFrame* f) override {
      seen = f;
      return 0;
    }
  } renderer;
  ASSERT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, static_cast<KSTExternalRenderer*>(&renderer)), PJ_SUCCESS);
  webrtc::I420VideoFrame picture;
  picture.CreateEmptyFrame(4, 2, 4, 2, 2);
  pjmedia_frame f;
  f.type = PJMEDIA_FRAME_TYPE_VIDEO;
  // Carries a frame object and no plain buffer, so the stream must take the picture from image.
  f.image = &picture;
  ASSERT_EQ(fx.stream->put_frame(&f), PJ_SUCCESS);
  // The same address, not just equal pixels, shows that no copy was made on the way.
  EXPECT_EQ(renderer.seen, &picture);
}
