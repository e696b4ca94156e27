/*
 * Resizes a video frame in place by scaling into a scratch frame and swapping the result back.
 * FrameScaler picks the planar or the packed path from the frame's type, configures the
 * VideoScaler for that one picture and then runs it. VideoScaler keeps the sizes and filter
 * between Configure and the scale call, so Configure has to come first. The scratch frame survives
 * between calls and is replaced when the kind of input changes.
 */
#include "video/frame_scaler.h"

#include <libyuv.h>

#include <new>

namespace webrtc {

namespace {
bool accepted(VideoType t) { return t == kI420 || t == kIYUV || t == kRGB24 || t == kARGB || t == kYV12; }
bool isPacked(const BASEVideoFrame& f) { return f.video_type() == kVideoARGB || f.video_type() == kVideoRGB24; }
}  // namespace

// set_ is cleared before the checks, so a refused configuration also disables the previous one and
// later scale calls return -2. Scaling does not convert: both types must be equal and accepted.
int VideoScaler::Configure(int src_width, int src_height, int dst_width, int dst_height, VideoType src_type,
                           VideoType dst_type, int filter_mode) {
  set_ = 0;
  if (src_width < 1 || src_height < 1 || dst_width < 1 || dst_height < 1) return -1;
  if (src_type != dst_type || !accepted(src_type)) return -1;
  src_width_ = src_width;
  src_height_ = src_height;
  dst_width_ = dst_width;
  dst_height_ = dst_height;
  filter_mode_ = filter_mode;
  set_ = 1;
  return 0;
}

// The source sides come from Configure and not from src, so src must have the size that was
// configured. An empty source gives -1, a missing configuration -2.
int VideoScaler::ScalePlanar(const I420VideoFrame& src, I420VideoFrame* dst) {
  if (src.IsZeroSize()) return -1;
  if (!set_) return -2;
  // The chroma stride rounds up: a width of 5 needs 3 chroma samples per row.
  const int half = (dst_width_ + 1) / 2;
  if (dst->CreateEmptyFrame(dst_width_, dst_height_, dst_width_, half, half) != 0) return -1;
  return libyuv::I420Scale(src.buffer(kYPlane), src.stride(kYPlane), src.buffer(kUPlane), src.stride(kUPlane),
                           src.buffer(kVPlane), src.stride(kVPlane), src_width_, src_height_,
                           dst->buffer(kYPlane), dst->stride(kYPlane), dst->buffer(kUPlane), dst->stride(kUPlane),
                           dst->buffer(kVPlane), dst->stride(kVPlane), dst->width(), dst->height(),
                           libyuv::FilterMode(filter_mode_));
}

int VideoScaler::ScalePacked(const RGBVideoFrame& src, RGBVideoFrame* dst) {
  if (src.IsZeroSize()) return -1;
  // The ARGB scaler reads 4-byte pixels; a 3-byte RGB24 picture would be read past its end.
  if (!set_ || src.video_type() != kVideoARGB) return -2;
  if (dst->CreateEmptyFrame(dst_width_, dst_height_, src.video_type()) != 0) return -1;
  return libyuv::ARGBScale(src.buffer(), src.stride(), src.width(), src.height(), dst->buffer(), dst->stride(),
                           dst->width(), dst->height(), libyuv::FilterMode(filter_mode_));
}

FrameScaler::FrameScaler() : scaler_(new (std::nothrow) VideoScaler) {}

FrameScaler::~FrameScaler() = default;

namespace {
// The scratch frame of the input's kind, kept from call to call; one of the other kind goes.
template <class Frame>
Frame* reuseScratch(std::unique_ptr<BASEVideoFrame>& scratch) {
  // A failed cast means the scratch frame is of the other kind, for example I420 left over when an
  // RGB frame arrives. The static_cast below relies on this check. The result is null when the
  // allocation fails.
  if (scratch && !dynamic_cast<Frame*>(scratch.get())) scratch.reset();
  if (!scratch) scratch.reset(new (std::nothrow) Frame);
  return static_cast<Frame*>(scratch.get());
}

// The scaled picture goes into the input frame, which keeps its own times.
template <class Frame>
int32_t swapIn(Frame* in, Frame* scaled, int rc) {
  if (rc < 0) return rc;
  // The times are put on the scaled frame before the swap, so they arrive in the input frame
  // together with the picture. On a negative rc the input frame stays untouched.
  scaled->set_render_time_ms(in->render_time_ms());
  scaled->set_timestamp(in->timestamp());
  in->SwapFrame(scaled);
  return 0;
}
}  // namespace

// Returns 0 at once when the size already matches, so neither the scaler nor the scratch frame is
// needed then. An RGB24 frame passes Configure but gets -2 from ScalePacked, and keeps its old
// picture.
int32_t FrameScaler::ScaleFrame(BASEVideoFrame* frame, int width, int height) {
  if (!frame || frame->IsZeroSize()) return -1;
  if (frame->width() == width && frame->height() == height) return 0;
  if (!scaler_) return -2;
  if (isPacked(*frame)) {
    auto* in = dynamic_cast<RGBVideoFrame*>(frame);
    RGBVideoFrame* out = reuseScratch<RGBVideoFrame>(scratch_);
    if (!in || !out) return -1;
    const VideoType t = rawVideoTypeToVideoType(frame->video_type());
    // The result can be ignored because a refusal leaves set_ at 0: a target width of 0 makes
    // Configure return -1 and the scale call then return -2.
    scaler_->Configure(frame->width(), frame->height(), width, height, t, t, 2);
    return swapIn(in, out, scaler_->ScalePacked(*in, out));
  }
  auto* in = dynamic_cast<I420VideoFrame*>(frame);
  if (!in) return -1;
  I420VideoFrame* out = reuseScratch<I420VideoFrame>(scratch_);
  if (!out) return -1;
  scaler_->Configure(frame->width(), frame->height(), width, height, kI420, kI420, 2);
  return swapIn(in, out, scaler_->ScalePlanar(*in, out));
}

}  // namespace webrtc
