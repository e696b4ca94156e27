/*
 * Keeps one copy of the latest video frame so that one thread can store while another draws.
 * storeFrame checks the input, re-allocates when the size differs and then copies or converts into
 * the held frame. A reader brackets its use of the frame with lockFrame and unlockFrame, and the
 * same lock guards storing, resetting and resizing, so a frame is not replaced while it is being
 * read.
 */
#include "VideoFrameHolder.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstring>

namespace {

// The type tag is checked before the cast; a frame whose tag and class disagree gives null.
const webrtc::I420VideoFrame* asI420(const webrtc::BASEVideoFrame& f) {
  return f.video_type() == webrtc::kVideoI420 ? dynamic_cast<const webrtc::I420VideoFrame*>(&f) : nullptr;
}

const webrtc::RGBVideoFrame* asRGB(const webrtc::BASEVideoFrame& f) {
  const auto type = f.video_type();
  return type == webrtc::kVideoARGB || type == webrtc::kVideoRGB24 ? dynamic_cast<const webrtc::RGBVideoFrame*>(&f)
                                                                    : nullptr;
}

// A frame with all three planes present for its size.
bool planesComplete(const webrtc::I420VideoFrame& f) {
  // Chroma rows round up for odd heights: 135 luma rows need 68 chroma rows.
  const int half = (f.height() + 1) / 2;
  return !f.IsZeroSize() && f.buffer(0) && f.buffer(1) && f.buffer(2) &&
         f.allocated_size(0) >= f.stride(0) * f.height() && f.allocated_size(1) >= f.stride(1) * half &&
         f.allocated_size(2) >= f.stride(2) * half;
}

}  // namespace

VideoFrameHolder::VideoFrameHolder(int kind) : kind_(kind) {}

VideoFrameHolder::~VideoFrameHolder() {
  std::lock_guard guard(lock_);
  clear();
}

// Callers hold lock_. The zero sizes make the next stored frame differ in size and so allocate
// anew.
void VideoFrameHolder::clear() {
  frame_.reset();
  width_ = height_ = 0;
}

void VideoFrameHolder::storeFrame(const webrtc::BASEVideoFrame& input) {
  std::lock_guard guard(lock_);
  const auto* i420 = asI420(input);
  const auto* rgb = asRGB(input);
  // Unusable input leaves the held frame as it is, so the last good picture can still be drawn.
  if ((!i420 || !planesComplete(*i420)) && (!rgb || !rgb->buffer() || rgb->IsZeroSize())) return;
  const int w = input.width(), h = input.height();
  if (w != width_ || h != height_) {
    clear();
    // A failed allocation holds nothing and keeps the sizes, so the next frame tries again.
    if (kind_ == kRGB) {
      auto created = std::make_unique<webrtc::RGBVideoFrame>();
      if (created->CreateEmptyFrame(w, h, webrtc::kVideoARGB) == 0) {
        frame_ = std::move(created);
        width_ = w;
        height_ = h;
        bitmapHeader_.biWidth = w;
        // A negative height marks the rows as top-down, the order in which the frame stores them.
        bitmapHeader_.biHeight = -h;
        // Four bytes per pixel without row padding: 640 x 480 gives 1,228,800.
        bitmapHeader_.biSizeImage = static_cast<std::uint32_t>(w) * static_cast<std::uint32_t>(h) * 4;
      }
    } else if (kind_ == kI420 && i420) {
      auto created = std::make_unique<webrtc::I420VideoFrame>();
      if (created->CreateEmptyFrame(w, h, i420->stride(0), i420->stride(1), i420->stride(2)) == 0) {
        frame_ = std::move(created);
        width_ = w;
        height_ = h;
      }
    }
  }
  if (!frame_) return;
  if (kind_ == kRGB) {
    auto* held = static_cast<webrtc::RGBVideoFrame*>(frame_.get());
    auto* out = held->buffer();
    const int outStride = w * 4;
    if (rgb && rgb->video_type() == webrtc::kVideoARGB) {
      // The smaller of the two sizes bounds the copy, so neither buffer is overrun.
      std::memcpy(out, rgb->buffer(), static_cast<std::size_t>(std::min(rgb->bufferSize(), held->bufferSize())));
    } else if (rgb) {
      // Three-byte pixels are widened; copying them as they are would shear the picture.
      libyuv::RGB24ToARGB(rgb->buffer(), rgb->stride(), out, outStride, w, h);
    } else {
      // With rgb null, the check at the top has passed on i420, so it is non-null and its planes
      // are complete.
      libyuv::I420ToARGB(i420->buffer(0), i420->stride(0), i420->buffer(1), i420->stride(1), i420->buffer(2),
                         i420->stride(2), out, outStride, w, h);
    }
  } else if (kind_ == kI420 && i420) {
    auto* held = static_cast<webrtc::I420VideoFrame*>(frame_.get());
    // Through CreateFrame, so that input strides other than the held frame's are taken safely.
    held->CreateFrame(i420->allocated_size(0), i420->buffer(0), i420->allocated_size(1), i420->buffer(1),
                      i420->allocated_size(2), i420->buffer(2), w, h, i420->stride(0), i420->stride(1),
                      i420->stride(2));
  }
}

void VideoFrameHolder::reset(int kind) {
  std::lock_guard guard(lock_);
  clear();
  kind_ = kind;
}

// The new frame starts without the old picture. For width 100 and pitch 128 the strides become
// 128, 64 and 64.
bool VideoFrameHolder::resizeForPitch(int pitch, int width, int height) {
  std::lock_guard guard(lock_);
  if (kind_ != kI420 || pitch == width) return false;
  auto created = std::make_unique<webrtc::I420VideoFrame>();
  if (created->CreateEmptyFrame(width, height, pitch, pitch / 2, pitch / 2) != 0) return false;
  frame_ = std::move(created);
  // Recording the size keeps storeFrame from re-allocating when the next frame has the same one.
  width_ = width;
  height_ = height;
  return true;
}

// Each call needs its own unlockFrame on the same thread, even when null is returned. The lock is
// recursive, so that thread may call the other methods in between.
webrtc::BASEVideoFrame* VideoFrameHolder::lockFrame() {
  lock_.lock();
  return frame_.get();
}

void VideoFrameHolder::unlockFrame() {
  lock_.unlock();
}

// The surface is released while the base still holds its frame; the base destructor then drops the
// frame under the lock.
ExtendedVideoFrameHolder::~ExtendedVideoFrameHolder() {
  surface.reset();
  first = second = -1;
  flagOn = 1;
  flagOff = 0;
}
