/*
 * Offers three render devices and passes the frames put into a stream on to the renderer attached
 * to it. The factory builds its device list in init, and create_stream stores the factory's own
 * index in the stream, by which put_frame later knows the self view. Frames are drawn only after a
 * renderer has been attached through set_cap and start has been called, in either order. One mutex
 * per stream covers the renderer, the format and the started flag, since operations and frames may
 * come from different threads.
 */
#include "vid_dev/kst_render_dev.h"

#include "pj/log.h"

namespace {
const char* const kThis = "kst_render_dev.c";
constexpr pjmedia_format_id kFormatRgb24 = PJMEDIA_FORMAT_PACK('R', 'G', 'B', '3');
}  // namespace

// An unknown id gets the same 0 as I420, so the result can't tell the two apart.
int kst_render_video_type(pjmedia_format_id id) {
  if (id == kFormatRgb24) return 6;
  if (id == PJMEDIA_FORMAT_RGBA) return 5;
  return 0;
}

pj_status_t kst_ren_factory::init() {
  // Cleared first so that a second init doesn't list the devices twice.
  devices_.clear();
  // The order sets the device indexes and must match the kKstRender constants: index 0 is the view
  // that put_frame mirrors.
  for (const char* name : {"RenderLocalView", "RenderRemoteView", "RenderContentView"}) {
    pjmedia_vid_dev_info info;
    info.name = name;
    info.driver = kKstRenderDriver;
    info.dir = PJMEDIA_DIR_RENDER;
    info.has_callback = false;
    info.caps = 0x205;
    // I420 has to stay first, because default_param takes the front entry as the default format.
    for (pjmedia_format_id id : {PJMEDIA_FORMAT_I420, PJMEDIA_FORMAT_RGBA}) {
      pjmedia_format f;
      pjmedia_format_init_video(&f, id, 1280, 720, 30, 1);
      info.fmt.push_back(f);
    }
    devices_.push_back(info);
  }
  PJ_LOG(4, (kThis, "KST renderer initialized, fmt_count = %d", int(devices_.size())));
  return PJ_SUCCESS;
}

// Hands out a copy, so the caller can change it without touching the list. `info` must not be
// null.
pj_status_t kst_ren_factory::get_dev_info(unsigned index, pjmedia_vid_dev_info* info) {
  if (index >= devices_.size()) return PJMEDIA_EVID_BADINDEX;
  *info = devices_[index];
  return PJ_SUCCESS;
}

pj_status_t kst_ren_factory::default_param(unsigned index, pjmedia_vid_dev_param* param) {
  if (index >= devices_.size()) return PJMEDIA_EVID_BADINDEX;
  PJ_LOG(4, (kThis, "In function %s", "kst_ren_factory_default_param"));
  *param = pjmedia_vid_dev_param{};
  param->dir = PJMEDIA_DIR_RENDER;
  param->cap_id = PJMEDIA_VID_INVALID_DEV;
  param->rend_id = pjmedia_vid_dev_index(index);
  param->clock_rate = 90000;
  param->fmt = devices_[index].fmt.front();
  return PJ_SUCCESS;
}

// The callback and user data are ignored: frames are pushed in through put_frame, and the devices
// report has_callback as false.
pj_status_t kst_ren_factory::create_stream(const pjmedia_vid_dev_param& param, unsigned local_index,
                                           const pjmedia_vid_dev_cb&, void*, pjmedia_vid_dev_stream** out) {
  PJ_LOG(4, (kThis, "In function %s", "kst_ren_factory_create_stream"));
  // The direction must be exactly render; a combined capture and render request is refused.
  if (!out || param.dir != PJMEDIA_DIR_RENDER || local_index >= devices_.size()) return PJ_EINVAL;
  // The factory keeps no reference to the stream; it leaves through `out` and is the receiver's to
  // destroy.
  auto* s = new kst_ren_stream();
  s->param = param;
  // The stream knows its view by the factory's own index: 0 is the self view.
  s->param.rend_id = pjmedia_vid_dev_index(local_index);
  s->name = devices_[local_index].name;
  PJ_LOG(4, (kThis, "Apply stream params %dx%d @ %x in %x", param.fmt.det.vid.size.w, param.fmt.det.vid.size.h,
             unsigned(reinterpret_cast<uintptr_t>(s)), 0u));
  *out = s;
  return PJ_SUCCESS;
}

std::unique_ptr<kst_ren_factory> pjmedia_kst_render_factory() {
  auto f = std::make_unique<kst_ren_factory>();
  f->init();
  return f;
}

kst_ren_stream::~kst_ren_stream() {
  // Waits for a put_frame still in progress. No new call may start from here on, as the mutex
  // itself goes with the stream.
  std::lock_guard<std::mutex> l(mutex_);
  if (src_i420_ || src_rgb_)
    PJ_LOG(6, (kThis, "REFCOUNT: kst_ren_stream_destroy: Deleting stream->src_frame=0x%x",
               unsigned(reinterpret_cast<uintptr_t>(src_i420_ ? static_cast<void*>(src_i420_.get()) : src_rgb_.get()))));
  if (mirror_)
    PJ_LOG(6, (kThis, "REFCOUNT: kst_ren_stream_destroy: Deleting stream->dest_frame=0x%x",
               unsigned(reinterpret_cast<uintptr_t>(mirror_.get()))));
  started_ = false;
}

pj_status_t kst_ren_stream::start() {
  PJ_LOG(4, (kThis, "Starting KST rendering video stream with resolution %dx%d", param.fmt.det.vid.size.w,
             param.fmt.det.vid.size.h));
  std::lock_guard<std::mutex> l(mutex_);
  started_ = true;
  return PJ_SUCCESS;
}

pj_status_t kst_ren_stream::stop() {
  PJ_LOG(4, (kThis, "Stop KST renderer"));
  std::lock_guard<std::mutex> l(mutex_);
  // The renderer and the last reported size stay, so a restart alone doesn't repeat
  // onFrameSizeChanged.
  started_ = false;
  return PJ_SUCCESS;
}

// `value` must point to a renderer pointer, which is filled in, with null if none is attached.
// set_cap differs: it takes the renderer itself.
pj_status_t kst_ren_stream::get_cap(pjmedia_vid_dev_cap cap, void* value) {
  if (!value) return PJ_EINVAL;
  if (cap != PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW) return PJMEDIA_EVID_INVCAP;
  std::lock_guard<std::mutex> l(mutex_);
  *static_cast<KSTExternalRenderer**>(value) = renderer_;
  return PJ_SUCCESS;
}

pj_status_t kst_ren_stream::set_cap(pjmedia_vid_dev_cap cap, const void* value) {
  PJ_LOG(4, (kThis, "In function %s with cap:%d val:%p for index %d", "kst_ren_stream_set_cap", int(cap), value,
             int(param.rend_id)));
  switch (cap) {
    case PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW: {
      std::lock_guard<std::mutex> l(mutex_);
      // Forgotten even if the attach is then refused, so the next frame drawn reports its size and
      // format again.
      told_w_ = told_h_ = 0;
      told_id_ = 0;
      // A renderer can't be replaced directly, not even by itself: pass null to detach it, then
      // attach the next.
      if (renderer_ && value) return PJ_EEXISTS;
      // The renderer isn't owned and must be detached before it is destroyed. put_frame holds the
      // same lock while drawing, so once the detaching call returns no draw is still using it.
      renderer_ = static_cast<KSTExternalRenderer*>(const_cast<void*>(value));
      return PJ_SUCCESS;
    }
    case PJMEDIA_VID_DEV_CAP_FORMAT: {
      PJ_LOG(4, (kThis, "try to change format...."));
      if (!value) return PJ_EINVAL;
      const auto* f = static_cast<const pjmedia_format*>(value);
      // Put-frame reads the format on the decoding thread.
      std::lock_guard<std::mutex> l(mutex_);
      // The renderer isn't told here; put_frame notices the difference at the next frame.
      pjmedia_format_init_video(&param.fmt, f->id, f->det.vid.size.w, f->det.vid.size.h, f->det.vid.fps.num,
                                f->det.vid.fps.denum);
      return PJ_SUCCESS;
    }
    case PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE: {
      std::lock_guard<std::mutex> l(mutex_);
      // Null is accepted and leaves the stored size as it was.
      if (const auto* size = static_cast<const pjmedia_rect_size*>(value)) {
        PJ_LOG(4, (kThis, "RESCALE %dx%d", size->w, size->h));
        rescale_ = *size;
      }
      return PJ_SUCCESS;
    }
    case PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE:
      return PJ_SUCCESS;
    default:
      return PJMEDIA_EVID_INVCAP;
  }
}

pj_status_t kst_ren_stream::put_frame(const pjmedia_frame* frame) {
  if (!frame) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(mutex_);
  last_ts_ = frame->timestamp;
  if (!started_) return PJ_EINVALIDOP;
  // Without a renderer the frame is dropped and still counts as success, so a source can run
  // before a view is attached. A stopped stream is an error instead.
  if (!renderer_) return PJ_SUCCESS;
  const unsigned w = param.fmt.det.vid.size.w, h = param.fmt.det.vid.size.h;
  const pjmedia_format_id id = param.fmt.id;
  const bool selfView = param.rend_id == pjmedia_vid_dev_index(kKstRenderLocalView);

  // The cast gives null when the frame carries no frame object; its plain buffer is then wrapped
  // below.
  webrtc::BASEVideoFrame* source = dynamic_cast<webrtc::BASEVideoFrame*>(frame->image);
  if (!source) {
    PJ_LOG(6, (kThis, "REFCOUNT: kst_ren_stream_put_frame: Rendering frame with ts=%llu obj=0x%X for %s",
               static_cast<unsigned long long>(frame->timestamp), 0u, selfView ? "self view" : "other view"));
    // Chroma planes are rounded up for odd sizes. For 5x3, cw is 3 and ch is 2, so I420 needs 15 +
    // 2 * 6 = 27 bytes, while RGBA needs 5 * 3 * 4 = 60.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t need = id == PJMEDIA_FORMAT_RGBA ? size_t(w) * h * 4 : size_t(w) * h + 2 * cw * ch;
    // A buffer shorter than its format would be read past its end.
    if (!frame->buf || frame->size < need || w == 0 || h == 0) {
      // Logged once per stream, as the same mismatch would otherwise fill the log at frame rate.
      if (!short_buffer_logged_) PJ_LOG(2, (kThis, "Frame of %u bytes is too short for %ux%u; not drawn", unsigned(frame->size), w, h));
      short_buffer_logged_ = true;
      return PJ_SUCCESS;
    }
    const auto* bytes = static_cast<const uint8_t*>(frame->buf);
    if (id == PJMEDIA_FORMAT_RGBA) {
      // Only the wrapper of the current format is kept; it is reused from frame to frame and
      // dropped when the format changes.
      src_i420_.reset();
      if (!src_rgb_) src_rgb_ = std::make_unique<webrtc::RGBVideoFrame>();
      src_rgb_->CreateFrame(bytes, int(w), int(h), webrtc::kVideoARGB);
      source = src_rgb_.get();
    } else {
      src_rgb_.reset();
      if (!src_i420_) src_i420_ = std::make_unique<webrtc::I420VideoFrame>();
      // The three planes lie one after another without padding. For 5x3 they start at bytes 0, 15
      // and 21, with strides 5, 3 and 3.
      src_i420_->CreateFrame(int(w * h), bytes, int(cw * ch), bytes + w * h, int(cw * ch), bytes + w * h + cw * ch,
                             int(w), int(h), int(w), int(cw), int(cw));
      source = src_i420_.get();
    }
  }

  // The renderer hears of a new size or format before the first frame that has it. The values are
  // the stream's, not read from the frame object.
  if (w != told_w_ || h != told_h_ || id != told_id_) {
    told_w_ = w;
    told_h_ = h;
    told_id_ = id;
    renderer_->onFrameSizeChanged(int(w), int(h), int(param.rend_id), kst_render_video_type(id));
  }

  webrtc::BASEVideoFrame* shown = source;
  if (selfView) {
    // The mirroring works on I420 only, so an RGBA self view is dropped and not shown unmirrored.
    if (id == PJMEDIA_FORMAT_RGBA) {
      PJ_LOG(4, (kThis, "Mirroring of RGB frame is not supported"));
      return PJ_SUCCESS;
    }
    auto* i420 = dynamic_cast<webrtc::I420VideoFrame*>(source);
    if (!mirror_) {
      // A separate target leaves the source frame's picture unchanged for others that may hold it.
      mirror_ = std::make_unique<webrtc::I420VideoFrame>();
      mirror_->CreateEmptyFrame(int(w), int(h), int(w), int((w + 1) / 2), int((w + 1) / 2));
    }
    if (i420) webrtc::MirrorI420LeftRight(i420, mirror_.get());
    shown = mirror_.get();
  }
  // Called with the mutex held, as onFrameSizeChanged is. The renderer must not call back into
  // this stream's operations from either, because the mutex isn't recursive and the thread would
  // deadlock.
  renderer_->renderFrame(shown);
  return PJ_SUCCESS;
}
