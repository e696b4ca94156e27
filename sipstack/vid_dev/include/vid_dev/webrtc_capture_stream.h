// A capture stream of the camera devices: one capture module, its frames cropped or scaled to
// the stream's size and handed to the stream's callback as reference-counted frame objects.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pjmedia/videodev.h"
#include "video/capture/video_capture.h"
#include "video/frame_scaler.h"

class webrtc_cap_factory;
// Declared early because the two callback classes point back to the stream, while the stream holds
// them as members.
class webrtc_cap_stream;

// The view configuration the call layer hands with PJMEDIA_VID_DEV_CAP_SET_VIEW.
struct webrtc_cap_view_config {
  int32_t mouse_only = 0;     // only the mouse-capture flag changes
  int32_t mouse_capture = 0;
  int32_t fields[8] = {};     // copied into the screen capturer's settings
};

const char* webrtc_video_type_name(int type);

// Owned by the stream it points back to, so `stream_` needs no ownership of its own.
class PjVideoCaptureDataCallback final : public webrtc::VideoCaptureDataCallback {
 public:
  PjVideoCaptureDataCallback(webrtc_cap_stream* stream, int targetWidth, int targetHeight);
  void OnIncomingCapturedFrame(int32_t id, webrtc::BASEVideoFrame& frame) override;
  // Delay reports are dropped here.
  void OnCaptureDelayChanged(int32_t, int32_t) override {}
  // Writes the frame's picture into `buffer`; false (logged) when it cannot.
  bool CopyToI420(webrtc::BASEVideoFrame& frame, std::vector<uint8_t>& buffer);

 private:
  void reconfigure();
  webrtc_cap_stream* stream_;
  int targetWidth_, targetHeight_;
  std::vector<uint8_t> buffer_;
  bool firstFrame_ = true;
  bool sizeChanged_ = false;
  int lastWidth_ = 0, lastHeight_ = 0;
  bool resetInProgress_ = false;
  bool cropWarningGiven_ = false;
};

class PjMouseCursorChangeCallback final : public webrtc::MouseCursorChangeCallback {
 public:
  explicit PjMouseCursorChangeCallback(webrtc_cap_stream* stream) : stream_(stream) {}
  void OnMouseCursorChange(int32_t cursorType) override;

 private:
  webrtc_cap_stream* stream_;
};

// Owns its callbacks and its scaler. The callbacks hold raw pointers back to the stream, so the
// capture module must have stopped calling them before the stream's members are destroyed.
class webrtc_cap_stream final : public pjmedia_vid_dev_stream {
 public:
  ~webrtc_cap_stream() override;
  pj_status_t start() override;
  pj_status_t stop() override;
  pj_status_t get_cap(pjmedia_vid_dev_cap cap, void* value) override;
  pj_status_t set_cap(pjmedia_vid_dev_cap cap, const void* value) override;

  bool started() const { return started_; }
  bool window_available() const { return window_available_; }
  const webrtc::VideoCaptureCapability& capability() const { return capability_; }
  webrtc::VideoCaptureModule* module() const { return module_; }
  webrtc_cap_factory* factory() const { return factory_; }
  const std::string& unique_id() const { return unique_id_; }
  // The scaler's presence is the screen-share flag. Giving a camera stream a scaler would make it
  // count as a screen share.
  bool screen_share() const { return scaler_ != nullptr; }
  webrtc::FrameScaler* scaler() const { return scaler_.get(); }
  void deliver(pjmedia_frame* frame);

 private:
  // The constructor is private, so code outside the class creates a stream through this function.
  friend pj_status_t webrtc_cap_stream_create(webrtc_cap_factory*, const pjmedia_vid_dev_param&, unsigned,
                                              const pjmedia_vid_dev_cb&, void*, pjmedia_vid_dev_stream**);
  webrtc_cap_stream() = default;
  pj_status_t start_capture();
  void stop_capture();

  pjmedia_vid_dev_cb cb_;
  void* user_data_ = nullptr;
  // True from the start, so a stream counts its window as available until something clears this.
  bool window_available_ = true;
  bool started_ = false;
  // A raw pointer, null until set. Unlike the unique_ptr members it isn't released by the stream's
  // destruction alone, so its release has to be written out.
  webrtc::VideoCaptureModule* module_ = nullptr;
  webrtc::VideoCaptureCapability capability_;
  // Handed out as a bare pointer or not, this object lives exactly as long as the stream keeps it
  // here; resetting it while frames arrive would leave the module calling a dead object.
  std::unique_ptr<PjVideoCaptureDataCallback> data_callback_;
  std::unique_ptr<PjMouseCursorChangeCallback> cursor_callback_;
  std::unique_ptr<webrtc::FrameScaler> scaler_;
  // Not owned: the factory must outlive every use of it through this stream.
  webrtc_cap_factory* factory_ = nullptr;
  std::string unique_id_;
};

pj_status_t webrtc_cap_stream_create(webrtc_cap_factory* factory, const pjmedia_vid_dev_param& param,
                                     unsigned local_index, const pjmedia_vid_dev_cb& cb, void* user_data,
                                     pjmedia_vid_dev_stream** out);
