// Resizes a captured frame in place, planar or packed, through a reusable scratch frame.
#pragma once
#include <cstdint>
#include <memory>

#include "video/video_frame.h"

namespace webrtc {

// Settings over libyuv's plane and ARGB scaling.
class VideoScaler {
 public:
  // libyuv filter numbers: 0 none, 1 linear, 2 bilinear, 3 box.
  int Configure(int src_width, int src_height, int dst_width, int dst_height, VideoType src_type,
                VideoType dst_type, int filter_mode);
  // -1 empty source, -2 not configured, else libyuv's result.
  int ScalePlanar(const I420VideoFrame& src, I420VideoFrame* dst);
  // As ScalePlanar; RGB24 (3-byte pixels) is refused with -2.
  int ScalePacked(const RGBVideoFrame& src, RGBVideoFrame* dst);

 private:
  int filter_mode_ = 2;
  int src_width_ = 0;
  int src_height_ = 0;
  int dst_width_ = 0;
  int dst_height_ = 0;
  uint8_t set_ = 0;
};

class FrameScaler {
 public:
  FrameScaler();
  ~FrameScaler();
  // 0 success or nothing to do; -1 empty frame or no scratch frame; -2 scaler not configured
  // (or absent); else libyuv's negative result. The frame is unchanged on failure.
  int32_t ScaleFrame(BASEVideoFrame* frame, int width, int height);

 private:
  std::unique_ptr<VideoScaler> scaler_;
  std::unique_ptr<BASEVideoFrame> scratch_;
};

}  // namespace webrtc
