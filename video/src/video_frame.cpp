/*
 * Holds raw pictures in memory: an I420 frame built from three separately allocated planes, and an
 * RGB frame in one contiguous buffer. Both keep a buffer whose capacity is large enough and
 * allocate when a request exceeds it, so a frame object reused at a steady size does not touch the
 * heap. Sizes are checked before buffers are allocated, and failures come back as -1. The
 * per-plane accessors go through plane(), which turns an index into a Plane or null.
 */
#include "video/video_frame.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace webrtc {

namespace {
// std::aligned_alloc needs a size that is a multiple of the alignment, which is why MaybeResize
// rounds up to this value.
constexpr size_t kBufferAlignment = 64;

// Products of frame sizes are checked in 64 bits: a size that does not fit an int is refused.
bool fitsInt(int64_t v) { return v >= 0 && v <= INT_MAX; }

// Chroma rows cover half the luma width, rounded up so an odd column keeps its sample: width 5
// needs stride_u and stride_v of at least 3. Strides may be larger than the row they hold.
bool dimensionsOk(int width, int height, int stride_y, int stride_u, int stride_v) {
  const int half_width = (width + 1) / 2;
  return width >= 1 && height >= 1 && stride_y >= width && stride_u >= half_width && stride_v >= half_width;
}
}  // namespace

int BASEVideoFrame::set_width(int width) {
  width_ = width;
  return 0;
}

int BASEVideoFrame::set_height(int height) {
  height_ = height;
  return 0;
}

// ---- Plane

Plane::~Plane() { std::free(buffer_); }

// Grows the buffer and never shrinks it. A request for 100 bytes allocates 128, but
// allocated_size_ records 100, so a later request for 120 allocates again. When allocation fails
// the old buffer and its contents stay in place.
int Plane::MaybeResize(int new_size) {
  if (new_size <= 0) return -1;
  if (new_size <= allocated_size_) return 0;
  const size_t rounded = (size_t(new_size) + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  auto* fresh = static_cast<uint8_t*>(std::aligned_alloc(kBufferAlignment, rounded));
  if (!fresh) return -1;
  // The plane_size_ bytes in use move over before the old block is freed; bytes past them are left
  // uninitialised.
  if (buffer_ && plane_size_ > 0) std::memcpy(fresh, buffer_, size_t(plane_size_));
  std::free(buffer_);
  buffer_ = fresh;
  allocated_size_ = new_size;
  return 0;
}

int Plane::CreateEmptyPlane(int allocated_size, int stride, int plane_size) {
  if (allocated_size < 1 || stride < 1 || plane_size < 1) return -1;
  stride_ = stride;
  if (MaybeResize(allocated_size) < 0) return -1;
  plane_size_ = plane_size;
  return 0;
}

int Plane::Copy(int size, int stride, const uint8_t* buffer) {
  if (size <= 0 || !buffer) return -1;
  if (MaybeResize(size) < 0) return -1;
  std::memcpy(buffer_, buffer, size_t(size));
  plane_size_ = size;
  stride_ = stride;
  return 0;
}

// Exchanges ownership of the buffers by pointer, so no pixels are copied and each buffer still has
// one owner to free it.
void Plane::Swap(Plane& other) {
  std::swap(buffer_, other.buffer_);
  std::swap(allocated_size_, other.allocated_size_);
  std::swap(plane_size_, other.plane_size_);
  std::swap(stride_, other.stride_);
}

// ---- I420VideoFrame

int I420VideoFrame::CreateEmptyFrame(int width, int height, int stride_y, int stride_u, int stride_v) {
  if (!dimensionsOk(width, height, stride_y, stride_u, stride_v)) return -1;
  const int64_t half_height = (int64_t(height) + 1) / 2;
  // With 640x480 and strides 640, 320 and 320 the planes take 307200, 76800 and 76800 bytes.
  const int64_t size_y = int64_t(stride_y) * height;
  const int64_t size_u = int64_t(stride_u) * half_height;
  const int64_t size_v = int64_t(stride_v) * half_height;
  if (!fitsInt(size_y) || !fitsInt(size_u) || !fitsInt(size_v)) return -1;
  width_ = width;
  height_ = height;
  if (y_.CreateEmptyPlane(int(size_y), stride_y, int(size_y)) < 0 ||
      u_.CreateEmptyPlane(int(size_u), stride_u, int(size_u)) < 0 ||
      v_.CreateEmptyPlane(int(size_v), stride_v, int(size_v)) < 0)
    return -1;
  timestamp_ = 0;
  render_time_ms_ = 0;
  return 0;
}

int I420VideoFrame::CreateFrame(int size_y, const uint8_t* buffer_y, int size_u, const uint8_t* buffer_u,
                                int size_v, const uint8_t* buffer_v, int width, int height, int stride_y,
                                int stride_u, int stride_v) {
  if (size_y < 1 || size_u < 1 || size_v < 1 || !dimensionsOk(width, height, stride_y, stride_u, stride_v))
    return -1;
  if (y_.Copy(size_y, stride_y, buffer_y) < 0 || u_.Copy(size_u, stride_u, buffer_u) < 0 ||
      v_.Copy(size_v, stride_v, buffer_v) < 0)
    return -1;
  width_ = width;
  height_ = height;
  return 0;
}

void I420VideoFrame::SwapFrame(I420VideoFrame* other) {
  y_.Swap(other->y_);
  u_.Swap(other->u_);
  v_.Swap(other->v_);
  std::swap(width_, other->width_);
  std::swap(height_, other->height_);
  std::swap(timestamp_, other->timestamp_);
  std::swap(render_time_ms_, other->render_time_ms_);
}

const Plane* I420VideoFrame::plane(int p) const {
  switch (p) {
    case kYPlane: return &y_;
    case kUPlane: return &u_;
    case kVPlane: return &v_;
    default: return nullptr;
  }
}

uint8_t* I420VideoFrame::buffer(int p) {
  Plane* pl = plane(p);
  return pl ? pl->buffer() : nullptr;
}

const uint8_t* I420VideoFrame::buffer(int p) const {
  const Plane* pl = plane(p);
  return pl ? pl->buffer() : nullptr;
}

int I420VideoFrame::stride(int p) const {
  const Plane* pl = plane(p);
  return pl ? pl->stride() : -1;
}

// Returns the bytes in use in the plane, not the capacity tracked by Plane::allocated_size_; an
// unknown index gives -1.
int I420VideoFrame::allocated_size(int p) const {
  const Plane* pl = plane(p);
  return pl ? pl->plane_size() : -1;
}

// The new width has to fit the strides already set, since the planes are not reallocated: with
// strides 640, 320 and 320, 640 passes and 641 is refused.
int I420VideoFrame::set_width(int width) {
  if (!dimensionsOk(width, height_, y_.stride(), u_.stride(), v_.stride())) return -1;
  width_ = width;
  return 0;
}

int I420VideoFrame::set_height(int height) {
  if (!dimensionsOk(width_, height, y_.stride(), u_.stride(), v_.stride())) return -1;
  height_ = height;
  return 0;
}

bool I420VideoFrame::IsZeroSize() const {
  return y_.plane_size() == 0 && u_.plane_size() == 0 && v_.plane_size() == 0;
}

void I420VideoFrame::ResetSize() {
  y_.ResetSize();
  u_.ResetSize();
  v_.ResetSize();
}

// ---- RGBVideoFrame

int RGBVideoFrame::CreateEmptyFrame(int width, int height, RawVideoType type) {
  if (width <= 0 || height <= 0) return -1;
  timestamp_ = 0;
  render_time_ms_ = 0;
  width_ = width;
  height_ = height;
  int64_t size;
  if (type == kVideoRGB24)
    size = int64_t(width) * height * 3;
  else if (type == kVideoARGB)
    size = int64_t(width) * height * 4;
  else
    return -1;
  if (!fitsInt(size)) return -1;
  // Growth discards the old pixels, unlike Plane::MaybeResize. Setting the capacity to 0 after a
  // failed allocation makes the next call try again instead of using a null buffer.
  if (allocated_size_ < size) {
    delete[] buffer_;
    buffer_ = new (std::nothrow) uint8_t[size_t(size)];
    allocated_size_ = buffer_ ? int(size) : 0;
    if (!buffer_) return -1;
  }
  video_type_ = type;
  return 0;
}

// source must hold bufferSize() bytes of tightly packed rows, for example 640 * 3 * 480 = 921600
// for RGB24.
int RGBVideoFrame::CreateFrame(const uint8_t* source, int width, int height, RawVideoType type) {
  int rc = CreateEmptyFrame(width, height, type);
  if (rc != 0) return rc;
  if (!source) return -1;
  std::memcpy(buffer_, source, size_t(bufferSize()));
  return 0;
}

void RGBVideoFrame::SwapFrame(RGBVideoFrame* other) {
  if (CreateEmptyFrame(other->width_, other->height_, other->video_type_) != 0) return;
  std::memcpy(buffer_, other->buffer_, size_t(other->bufferSize()));
  std::swap(width_, other->width_);
  std::swap(height_, other->height_);
  std::swap(timestamp_, other->timestamp_);
  std::swap(render_time_ms_, other->render_time_ms_);
}

int RGBVideoFrame::stride() const { return video_type_ == kVideoRGB24 ? width_ * 3 : width_ * 4; }

int RGBVideoFrame::bufferSize() const { return stride() * height_; }

int RGBVideoFrame::set_width(int width) {
  if (width <= 0 || height_ <= 0) return -1;
  width_ = width;
  return 0;
}

int RGBVideoFrame::set_height(int height) {
  if (width_ <= 0 || height <= 0) return -1;
  height_ = height;
  return 0;
}

bool RGBVideoFrame::IsZeroSize() const { return width_ == 0 || height_ == 0; }

}  // namespace webrtc
