// Pixel-format numbers and the conversions, copies, mirrors and rotations over libyuv.
#include <libyuv.h>

#include <climits>
#include <cstring>

#include "video/video_frame.h"

namespace webrtc {

// Bytes of a tightly packed picture, or -1 for a negative side, for a type without a case here
// such as kMJPG or kABGR, or for a result above INT_MAX. Chroma sides round up so that an odd
// picture keeps its last column and row: 5x3 in kI420 gives 15 + 2 * 3 * 2 = 27. A 30000x30000
// kARGB picture comes to 3600000000 and gives -1. A zero side gives 0, which is not an error.
int CalcBufferSize(VideoType type, int width, int height) {
  if (width < 0 || height < 0) return -1;
  // The sides are widened first because w * h can already leave the range of int before the
  // INT_MAX test is reached.
  const int64_t w = width, h = height;
  int64_t size;
  switch (type) {
    case kI420:
    case kIYUV:
    case kYV12:
    case kNV21:
    case kNV12: size = w * h + 2 * ((w + 1) >> 1) * ((h + 1) >> 1); break;
    case kARGB4444:
    case kRGB565:
    case kARGB1555:
    case kYUY2:
    case kUYVY: size = w * h * 2; break;
    case kRGB24: size = w * h * 3; break;
    case kARGB:
    case kBGRA: size = w * h * 4; break;
    default: return -1;
  }
  return size > INT_MAX ? -1 : int(size);
}

// A raw type without a case becomes kUnknown. CalcBufferSize answers that with -1 and
// ConvertVideoType with FOURCC_ANY, so the mismatch surfaces there and not here.
VideoType rawVideoTypeToVideoType(RawVideoType type) {
  switch (type) {
    case kVideoI420: return kI420;
    case kVideoYV12: return kYV12;
    case kVideoYUY2: return kYUY2;
    case kVideoUYVY: return kUYVY;
    case kVideoIYUV: return kIYUV;
    case kVideoARGB: return kARGB;
    case kVideoRGB24: return kRGB24;
    case kVideoRGB565: return kRGB565;
    case kVideoARGB4444: return kARGB4444;
    case kVideoARGB1555: return kARGB1555;
    case kVideoMJPEG: return kMJPG;
    case kVideoNV12: return kNV12;
    case kVideoNV21: return kNV21;
    case kVideoBGRA: return kBGRA;
    default: return kUnknown;
  }
}

// There is no error value: an unmapped type becomes FOURCC_ANY, and the failure then shows in the
// return code of the libyuv call that receives it.
uint32_t ConvertVideoType(VideoType type) {
  switch (type) {
    case kI420: return libyuv::FOURCC_I420;
    case kIYUV:
    case kYV12: return libyuv::FOURCC_YV12;
    case kRGB24: return libyuv::FOURCC_24BG;
    case kABGR: return libyuv::FOURCC_ABGR;
    case kARGB: return libyuv::FOURCC_ARGB;
    case kARGB4444: return libyuv::FOURCC_R444;
    case kRGB565: return libyuv::FOURCC_RGBP;
    case kARGB1555: return libyuv::FOURCC_RGBO;
    case kYUY2: return libyuv::FOURCC_YUY2;
    case kUYVY: return libyuv::FOURCC_UYVY;
    case kMJPG: return libyuv::FOURCC_MJPG;
    case kNV21: return libyuv::FOURCC_NV21;
    case kNV12: return libyuv::FOURCC_NV12;
    case kBGRA: return libyuv::FOURCC_BGRA;
    default: return uint32_t(libyuv::FOURCC_ANY);
  }
}

namespace {
// Angles other than 90, 180 and 270 count as no rotation. Both -90 and 450 end as kRotate0, so
// callers have to bring an angle into range first.
libyuv::RotationMode rotationMode(int rotation) {
  switch (rotation) {
    case 90: return libyuv::kRotate90;
    case 180: return libyuv::kRotate180;
    case 270: return libyuv::kRotate270;
    default: return libyuv::kRotate0;
  }
}
}  // namespace

// dst_frame must already be allocated at its final, rotated size, because its planes, strides and
// sides are taken as they are. The src sides describe the picture before rotation.
int ConvertToI420(VideoType src_video_type, const uint8_t* src_frame, int crop_x, int crop_y, int src_width,
                  int src_height, size_t sample_size, int rotation, I420VideoFrame* dst_frame) {
  if (!src_frame || !dst_frame) return -1;
  int dst_width = dst_frame->width();
  int dst_height = dst_frame->height();
  const libyuv::RotationMode mode = rotationMode(rotation);
  // libyuv expects the crop size as it is before turning. A 720x1280 destination at 90 degrees
  // therefore asks for a 1280x720 crop of the source.
  if (mode == libyuv::kRotate90 || mode == libyuv::kRotate270) std::swap(dst_width, dst_height);
  return libyuv::ConvertToI420(src_frame, sample_size, dst_frame->buffer(kYPlane), dst_frame->stride(kYPlane),
                               dst_frame->buffer(kUPlane), dst_frame->stride(kUPlane), dst_frame->buffer(kVPlane),
                               dst_frame->stride(kVPlane), crop_x, crop_y, src_width, src_height, dst_width,
                               dst_height, mode, ConvertVideoType(src_video_type));
}

// dst_sample_size lands in libyuv's parameter for the destination row stride in bytes, not for the
// total size; 0 lets libyuv derive a tight stride. The capacity of dst_frame is not checked, so
// the caller must size it for the whole picture.
int ConvertFromI420(const I420VideoFrame& src_frame, VideoType dst_video_type, int dst_sample_size,
                    uint8_t* dst_frame) {
  if (!dst_frame) return -1;
  return libyuv::ConvertFromI420(src_frame.buffer(kYPlane), src_frame.stride(kYPlane), src_frame.buffer(kUPlane),
                                 src_frame.stride(kUPlane), src_frame.buffer(kVPlane), src_frame.stride(kVPlane),
                                 dst_frame, dst_sample_size, src_frame.width(), src_frame.height(),
                                 ConvertVideoType(dst_video_type));
}

// Writes the Y, U and V planes one after another without row padding and returns the bytes
// written. A buffer smaller than CalcBufferSize asks for is refused before anything is written.
int ExtractBuffer(const I420VideoFrame& input_frame, size_t size, uint8_t* buffer) {
  if (input_frame.IsZeroSize() || !buffer) return -1;
  const int width = input_frame.width(), height = input_frame.height();
  const int needed = CalcBufferSize(kI420, width, height);
  if (needed < 0 || size < size_t(needed)) return -1;
  uint8_t* out = buffer;
  for (int p = kYPlane; p <= kVPlane; ++p) {
    const int w = p == kYPlane ? width : (width + 1) / 2;
    const int h = p == kYPlane ? height : (height + 1) / 2;
    const uint8_t* row = input_frame.buffer(p);
    // The source advances by its stride and the output by the visible width, which is what drops
    // the padding.
    for (int r = 0; r < h; ++r, row += input_frame.stride(p), out += w) std::memcpy(out, row, size_t(w));
  }
  return needed;
}

// dst is not resized: it must already have the sides of src, else the result is -1.
int CopyI420Frame(const I420VideoFrame& src, I420VideoFrame* dst) {
  if (!dst || src.width() != dst->width() || src.height() != dst->height()) return -1;
  return libyuv::I420Copy(src.buffer(kYPlane), src.stride(kYPlane), src.buffer(kUPlane), src.stride(kUPlane),
                          src.buffer(kVPlane), src.stride(kVPlane), dst->buffer(kYPlane), dst->stride(kYPlane),
                          dst->buffer(kUPlane), dst->stride(kUPlane), dst->buffer(kVPlane), dst->stride(kVPlane),
                          src.width(), src.height());
}

int MirrorI420LeftRight(const I420VideoFrame* src, I420VideoFrame* dst) {
  if (!src || !dst || src->width() != dst->width() || src->height() != dst->height()) return -1;
  return libyuv::I420Mirror(src->buffer(kYPlane), src->stride(kYPlane), src->buffer(kUPlane), src->stride(kUPlane),
                            src->buffer(kVPlane), src->stride(kVPlane), dst->buffer(kYPlane), dst->stride(kYPlane),
                            dst->buffer(kUPlane), dst->stride(kUPlane), dst->buffer(kVPlane), dst->stride(kVPlane),
                            src->width(), src->height());
}

// The source rows must be tightly packed 4-byte pixels. The frame must already have the rotated
// size, since only its buffer is checked here. With rotation 0 libyuv still copies the picture.
int RotateRGBFrameIfNeeded(const uint8_t* src, RGBVideoFrame* frame, int src_width, int src_height, int rotation) {
  if (!src || !frame || !frame->buffer()) return -1;
  return libyuv::ARGBRotate(src, src_width * 4, frame->buffer(), frame->stride(), src_width, src_height,
                            rotationMode(rotation));
}

}  // namespace webrtc
