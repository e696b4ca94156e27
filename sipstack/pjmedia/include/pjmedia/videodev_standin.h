// Stand-in video devices until the camera and the renderer exist: a capture device that
// sends colour bars at its frame rate, and a render device that records what it is shown.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pjmedia/videodev.h"

// Device names, under the driver name "standin".
constexpr const char* STANDIN_DRIVER = "standin";
constexpr const char* STANDIN_PATTERN_NAME = "Colour bars";
constexpr const char* STANDIN_RECORDER_NAME = "Recorder";

// The eight 75 % bars from left to right (white, yellow, cyan, green, magenta, red, blue,
// black) as BT.601 studio-range Y, U, V.
struct standin_yuv {
  uint8_t y, u, v;
};
extern const standin_yuv STANDIN_BARS[8];

// A stand-in stream's one capability: its format (I420; the recorder also takes RGBA, as a
// screen codec's decoder gives), read and changed under its mutex.
class standin_stream : public pjmedia_vid_dev_stream {
 public:
  pj_status_t get_cap(pjmedia_vid_dev_cap cap, void* value) override;
  pj_status_t set_cap(pjmedia_vid_dev_cap cap, const void* value) override;
  // A format the stream can run at.
  virtual bool accepts(const pjmedia_format& fmt) const;

 protected:
  std::mutex mutex_;
};

// Render stream of the recorder: the frames it was shown.
class standin_recorder_stream : public standin_stream {
 public:
  pj_status_t start() override;
  pj_status_t stop() override;
  pj_status_t put_frame(const pjmedia_frame* frame) override;
  bool accepts(const pjmedia_format& fmt) const override;

  unsigned frames();
  // The last frame shown (packed planes of the current format) and that format.
  std::vector<uint8_t> last_frame(pjmedia_format* fmt = nullptr);

 private:
  unsigned frames_ = 0;
  std::vector<uint8_t> last_;
};

// A factory with the two devices (pattern first); the caller registers it.
std::unique_ptr<pjmedia_vid_dev_factory> pjmedia_standin_factory_create();
