// A renderer's private copy of the latest frame: frames arrive on the media thread and are
// drawn later on the window's thread. One frame of a fixed kind (0 I420, 5 32-bit RGB),
// re-allocated when the size changes and filled under a recursive lock; RGB frames come with a
// ready BITMAPINFOHEADER so that drawing is one stretch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/window/SoftwareDC.h"
#include "video/video_frame.h"

class VideoFrameHolder {
 public:
  static constexpr int kI420 = 0;
  static constexpr int kRGB = 5;

  explicit VideoFrameHolder(int kind);
  virtual ~VideoFrameHolder();
  VideoFrameHolder(const VideoFrameHolder&) = delete;
  VideoFrameHolder& operator=(const VideoFrameHolder&) = delete;

  // Copies the frame in: I420 or RGB into an RGB holder (I420 converted to B, G, R, A bytes),
  // I420 into an I420 holder; an RGB frame given to an I420 holder is ignored.
  void storeFrame(const webrtc::BASEVideoFrame& input);
  // Empties the holder and gives it a new kind.
  void reset(int kind);
  // For an I420 holder whose upload surface has rows of pitch bytes: re-creates the frame with
  // strides pitch, pitch / 2, pitch / 2. False, changing nothing, for an RGB holder, a pitch
  // equal to the width or a size the frame cannot take.
  bool resizeForPitch(int pitch, int width, int height);

  // Takes the lock (also when there is no frame); unlockFrame releases it. The accessors below
  // are read under it.
  webrtc::BASEVideoFrame* lockFrame();
  void unlockFrame();

  int kind() const { return kind_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const kst::platform::BITMAPINFOHEADER& bitmapHeader() const { return bitmapHeader_; }

 private:
  void clear();

  std::unique_ptr<webrtc::BASEVideoFrame> frame_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::recursive_mutex lock_;
  std::int32_t kind_;
  kst::platform::BITMAPINFOHEADER bitmapHeader_;
  [[maybe_unused]] std::uint32_t colourEntry_ = 0;  // the one zero colour entry after the header (layout only)
};

// One per stream of the multi-view renderer: an RGB holder with the view's drawing state,
// whose use belongs to that renderer.
class ExtendedVideoFrameHolder : public VideoFrameHolder {
 public:
  ExtendedVideoFrameHolder() : VideoFrameHolder(kRGB) {}
  ~ExtendedVideoFrameHolder() override;

  std::shared_ptr<void> surface;  // the off-screen surface, released with the holder
  std::int32_t first = -1;
  std::int32_t second = -1;
  std::uint8_t flagOn = 1;
  std::uint8_t flagOff = 0;
};
