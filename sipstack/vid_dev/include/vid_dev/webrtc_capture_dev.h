// The camera devices of the media stack ("webrtc camera"): every camera of the capture
// module's device information, with the capture formats chosen at refresh, and capture
// streams that run one capture module each and hand its frames on without copying.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pjmedia/rdc_input.h"
#include "platform/DeviceListNames.h"
#include "pjmedia/videodev.h"
#include "video/capture/video_capture.h"

constexpr const char* kScreenShareDeviceName = KST::kScreenShareDeviceName.data();
constexpr const char* kScreenShareDeviceId = KST::kScreenShareDeviceId.data();
using KST::isScreenShareDeviceId;

// What the camera devices read of the call manager, asked afresh at refresh and stream start.
struct webrtc_cap_settings {
  int cpu_width = 1280;  // the processor's encode capability
  int cpu_height = 720;
  bool single_format = false;    // report one format for cameras the camera table marks false
  bool mac_camera = false;       // another platform's camera handling
  bool prefer_mjpeg = false;     // MJPEG before YUV above 640x480
  bool frame_cropping = false;   // the module crops to the stream's size itself
  bool vividness = false;
  bool resolution_adjustment = false;
  int chroma_scale_factor = 23;
  // The camera table's entry for a device's product identifier; none for a camera it lacks.
  std::function<std::optional<bool>(const std::string& productId)> camera_table;
};

struct webrtc_cap_host {
  std::function<webrtc_cap_settings()> settings;
  // Message 64 to the call manager's SIP thread; unset when there is none.
  std::function<void(const kst_rdc_input&)> post_cursor_info;
};

// The device's chosen formats and the capture capability behind each.
struct webrtc_cap_device {
  pjmedia_vid_dev_info info;
  std::string unique_id;
  std::string product_id;
  std::vector<webrtc::VideoCaptureCapability> caps;
};

// Height of a 16:9 picture of the width; an odd result is rounded down to a multiple of 8.
int heightFor16x9(int width);
// A screen's size limited to 1920x1080 at its aspect ratio.
void screenShareSize(int width, int height, int* outWidth, int* outHeight);

class webrtc_cap_factory : public pjmedia_vid_dev_factory {
 public:
  explicit webrtc_cap_factory(webrtc_cap_host host);
  ~webrtc_cap_factory() override;

  pj_status_t init();
  pj_status_t refresh();
  unsigned get_dev_count() override;
  pj_status_t get_dev_info(unsigned index, pjmedia_vid_dev_info* info) override;
  pj_status_t default_param(unsigned index, pjmedia_vid_dev_param* param) override;
  pj_status_t create_stream(const pjmedia_vid_dev_param& param, unsigned local_index, const pjmedia_vid_dev_cb& cb,
                            void* user_data, pjmedia_vid_dev_stream** out) override;

  // The index of the format a stream of the device starts with.
  unsigned default_format_index(unsigned device) const;
  // New size of the screen-share device for the shared screen's size; the device's formats follow.
  void refresh_screen_share_device(const std::string& uniqueId, int width, int height, int* outWidth,
                                   int* outHeight);
  // A copy: the capture thread may rewrite the list while the SIP thread reads it.
  std::optional<webrtc_cap_device> device(unsigned index) const;
  webrtc_cap_settings settings() const;
  const webrtc_cap_host& host() const { return host_; }

 private:
  bool find_format(int n, webrtc_cap_device& dev, unsigned slot, int w, int h, int f, bool hdCapable);

  webrtc_cap_host host_;
  // The SIP thread rebuilds the list (refresh) while the screen-share stream's capture thread
  // resizes the screen device in it; both go through this lock.
  mutable std::mutex devices_lock_;
  std::vector<webrtc_cap_device> devices_;
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> device_info_;
  int cpu_width_ = 0;
};

// Creates and initialises the factory; the caller registers it.
std::unique_ptr<webrtc_cap_factory> pjmedia_webrtc_capture_factory(webrtc_cap_host host);
