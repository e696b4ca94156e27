// The render devices of the media stack ("KST video renderer"): the local (self) view, the
// remote view and the content view. A stream tells its tile's renderer the frame size and
// format, wraps plain buffers in frame objects, mirrors the self view and hands each frame on.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "pjmedia/videodev.h"
#include "video/KSTExternalRenderer.h"
#include "video/video_frame.h"

constexpr const char* kKstRenderDriver = "KST";
constexpr unsigned kKstRenderLocalView = 0;
constexpr unsigned kKstRenderRemoteView = 1;
constexpr unsigned kKstRenderContentView = 2;

class kst_ren_stream final : public pjmedia_vid_dev_stream {
 public:
  ~kst_ren_stream() override;
  pj_status_t start() override;
  pj_status_t stop() override;
  // Capability 4's value is the KSTExternalRenderer itself; none detaches it.
  pj_status_t get_cap(pjmedia_vid_dev_cap cap, void* value) override;
  pj_status_t set_cap(pjmedia_vid_dev_cap cap, const void* value) override;
  pj_status_t put_frame(const pjmedia_frame* frame) override;

  pjmedia_rect_size rescale() {
    std::lock_guard<std::mutex> l(mutex_);
    return rescale_;
  }

 private:
  std::mutex mutex_;  // put-frame against the SIP thread's operations
  bool started_ = false;
  uint64_t last_ts_ = 0;
  KSTExternalRenderer* renderer_ = nullptr;
  unsigned told_w_ = 0, told_h_ = 0;
  pjmedia_format_id told_id_ = 0;
  pjmedia_rect_size rescale_;
  std::unique_ptr<webrtc::I420VideoFrame> mirror_;
  std::unique_ptr<webrtc::I420VideoFrame> src_i420_;
  std::unique_ptr<webrtc::RGBVideoFrame> src_rgb_;
  bool short_buffer_logged_ = false;
};

class kst_ren_factory final : public pjmedia_vid_dev_factory {
 public:
  pj_status_t init();
  unsigned get_dev_count() override { return unsigned(devices_.size()); }
  pj_status_t get_dev_info(unsigned index, pjmedia_vid_dev_info* info) override;
  pj_status_t default_param(unsigned index, pjmedia_vid_dev_param* param) override;
  pj_status_t create_stream(const pjmedia_vid_dev_param& param, unsigned local_index, const pjmedia_vid_dev_cb& cb,
                            void* user_data, pjmedia_vid_dev_stream** out) override;
  pj_status_t refresh() { return PJ_SUCCESS; }

 private:
  std::vector<pjmedia_vid_dev_info> devices_;
};

// The render device's video type of a format id: I420 0, RGB24 6, RGBA 5, any other 0.
int kst_render_video_type(pjmedia_format_id id);

// Creates and initialises the factory; the caller registers it.
std::unique_ptr<kst_ren_factory> pjmedia_kst_render_factory();
