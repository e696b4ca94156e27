// Uncompressed pictures: planar I420 and packed RGB frames with a common base, the
// reference-counted form in which frames cross threads, the pixel-format numbers and the
// conversion helpers over libyuv.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "pjmedia/frame.h"

namespace webrtc {

// Format number stored in a frame and in every capture capability record.
enum RawVideoType {
  kVideoI420 = 0,
  kVideoYV12 = 1,
  kVideoYUY2 = 2,
  kVideoUYVY = 3,
  kVideoIYUV = 4,
  kVideoARGB = 5,
  kVideoRGB24 = 6,
  kVideoRGB565 = 7,
  kVideoARGB4444 = 8,
  kVideoARGB1555 = 9,
  kVideoMJPEG = 10,
  kVideoNV12 = 11,
  kVideoNV21 = 12,
  kVideoBGRA = 13,
  kVideoUnknown = 99,
};

// Format number of the conversion helpers.
enum VideoType {
  kUnknown = 0,
  kI420 = 1,
  kIYUV = 2,
  kRGB24 = 3,
  kABGR = 4,
  kARGB = 5,
  kARGB4444 = 6,
  kRGB565 = 7,
  kARGB1555 = 8,
  kYUY2 = 9,
  kYV12 = 10,
  kUYVY = 11,
  kMJPG = 12,
  kNV21 = 13,
  kNV12 = 14,
  kBGRA = 15,
};

enum PlaneType { kYPlane = 0, kUPlane = 1, kVPlane = 2 };

class BASEVideoFrame : public RefCountedVideoImage {
 public:
  ~BASEVideoFrame() override = default;
  // A frame not created as a reference-counted object has no count.
  int AddRef() override { return -1; }
  int Release() override { return -1; }
  virtual int set_width(int width);
  virtual int set_height(int height);
  virtual bool IsZeroSize() const { return false; }
  virtual void ResetSize() {}
  virtual void set_video_type(RawVideoType type) { video_type_ = type; }
  virtual RawVideoType video_type() const { return video_type_; }

  int width() const { return width_; }
  int height() const { return height_; }
  uint32_t timestamp() const { return timestamp_; }  // 90 kHz
  void set_timestamp(uint32_t ts) { timestamp_ = ts; }
  int64_t render_time_ms() const { return render_time_ms_; }
  void set_render_time_ms(int64_t ms) { render_time_ms_ = ms; }

 protected:
  int width_ = 0;
  int height_ = 0;
  uint32_t timestamp_ = 0;
  int64_t render_time_ms_ = 0;
  RawVideoType video_type_ = kVideoI420;
};

// One plane of an I420 frame; its buffer is 64-byte aligned and never shrinks.
class Plane {
 public:
  Plane() = default;
  ~Plane();
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  int CreateEmptyPlane(int allocated_size, int stride, int plane_size);
  int Copy(int size, int stride, const uint8_t* buffer);
  void Swap(Plane& other);

  uint8_t* buffer() { return buffer_; }
  const uint8_t* buffer() const { return buffer_; }
  int allocated_size() const { return allocated_size_; }
  int plane_size() const { return plane_size_; }
  void ResetSize() { plane_size_ = 0; }
  int stride() const { return stride_; }

 private:
  int MaybeResize(int new_size);

  uint8_t* buffer_ = nullptr;
  int allocated_size_ = 0;
  int plane_size_ = 0;
  int stride_ = 0;
};

class I420VideoFrame : public BASEVideoFrame {
 public:
  I420VideoFrame() { video_type_ = kVideoI420; }

  int CreateEmptyFrame(int width, int height, int stride_y, int stride_u, int stride_v);
  int CreateFrame(int size_y, const uint8_t* buffer_y, int size_u, const uint8_t* buffer_u, int size_v,
                  const uint8_t* buffer_v, int width, int height, int stride_y, int stride_u, int stride_v);
  void SwapFrame(I420VideoFrame* other);

  // Plane 0 (Y), 1 (U), 2 (V); any other number gives null and -1.
  uint8_t* buffer(int plane);
  const uint8_t* buffer(int plane) const;
  int stride(int plane) const;
  // The plane's size in bytes.
  int allocated_size(int plane) const;

  int set_width(int width) override;
  int set_height(int height) override;
  bool IsZeroSize() const override;
  void ResetSize() override;

 private:
  const Plane* plane(int p) const;
  Plane* plane(int p) { return const_cast<Plane*>(static_cast<const I420VideoFrame*>(this)->plane(p)); }

  Plane y_, u_, v_;
};

class RGBVideoFrame : public BASEVideoFrame {
 public:
  RGBVideoFrame() { video_type_ = kVideoRGB24; }
  ~RGBVideoFrame() override { delete[] buffer_; }
  RGBVideoFrame(const RGBVideoFrame&) = delete;
  RGBVideoFrame& operator=(const RGBVideoFrame&) = delete;

  // type 5 (4 bytes a pixel) or 6 (3 bytes a pixel).
  int CreateEmptyFrame(int width, int height, RawVideoType type);
  int CreateFrame(const uint8_t* source, int width, int height, RawVideoType type);
  // Takes other's picture as a copy and exchanges size and times with it.
  void SwapFrame(RGBVideoFrame* other);

  uint8_t* buffer() { return buffer_; }
  const uint8_t* buffer() const { return buffer_; }
  int allocated_size() const { return allocated_size_; }
  int stride() const;
  int bufferSize() const;

  int set_width(int width) override;
  int set_height(int height) override;
  bool IsZeroSize() const override;

 private:
  uint8_t* buffer_ = nullptr;
  int allocated_size_ = 0;
};

// A frame with an atomic reference count; the Release that brings the count to 0 deletes
// the frame. The creator takes the first reference right after construction.
template <class T>
class RefCountImpl final : public T {
 public:
  int AddRef() override { return count_.fetch_add(1) + 1; }
  int Release() override {
    int left = count_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<int32_t> count_{0};
};

// Bytes of a picture of the type and size; -1 for unknown, ABGR and MJPG.
int CalcBufferSize(VideoType type, int width, int height);
VideoType rawVideoTypeToVideoType(RawVideoType type);
// libyuv's four-character code of the type; libyuv's any-format code for unknown.
uint32_t ConvertVideoType(VideoType type);
int ConvertToI420(VideoType src_video_type, const uint8_t* src_frame, int crop_x, int crop_y, int src_width,
                  int src_height, size_t sample_size, int rotation, I420VideoFrame* dst_frame);
int ConvertFromI420(const I420VideoFrame& src_frame, VideoType dst_video_type, int dst_sample_size,
                    uint8_t* dst_frame);
// Writes the planes without stride padding; the byte count, or -1.
int ExtractBuffer(const I420VideoFrame& input_frame, size_t size, uint8_t* buffer);
int CopyI420Frame(const I420VideoFrame& src, I420VideoFrame* dst);
int MirrorI420LeftRight(const I420VideoFrame* src, I420VideoFrame* dst);
int RotateRGBFrameIfNeeded(const uint8_t* src, RGBVideoFrame* frame, int src_width, int src_height, int rotation);

}  // namespace webrtc
