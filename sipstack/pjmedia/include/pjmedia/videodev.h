// Video devices: factories register their capture and render devices, which are numbered
// across factories in registration order; a device stream captures frames (handed to a
// callback, or read on request) or shows the frames it is given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pjmedia/errno.h"
#include "pjmedia/format.h"
#include "pjmedia/frame.h"
#include "pjmedia/sdp.h"
#include "pjmedia/types.h"

constexpr unsigned PJMEDIA_DIR_CAPTURE = PJMEDIA_DIR_ENCODING;
constexpr unsigned PJMEDIA_DIR_RENDER = PJMEDIA_DIR_DECODING;

using pjmedia_vid_dev_index = int;
constexpr pjmedia_vid_dev_index PJMEDIA_VID_DEFAULT_CAPTURE_DEV = -1;
constexpr pjmedia_vid_dev_index PJMEDIA_VID_DEFAULT_RENDER_DEV = -2;
constexpr pjmedia_vid_dev_index PJMEDIA_VID_INVALID_DEV = -3;

// Device capabilities (bits of pjmedia_vid_dev_info::caps, and the get/set keys).
enum pjmedia_vid_dev_cap : unsigned {
  PJMEDIA_VID_DEV_CAP_FORMAT = 1,        // pjmedia_format
  PJMEDIA_VID_DEV_CAP_INPUT_SCALE = 2,
  PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW = 4,  // a window is available
  PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE = 8,  // pjmedia_rect_size
  PJMEDIA_VID_DEV_CAP_OUTPUT_HIDE = 32,
  PJMEDIA_VID_DEV_CAP_SWITCH = 256,      // {device index, device's parameter}: switch without re-wiring
  PJMEDIA_VID_DEV_CAP_SET_VIEW = 1024,   // {device index, view parameter}
  PJMEDIA_VID_DEV_CAP_SCREEN = 2048,     // info only: captures a screen, so never the default camera
};

// The value of the switch and set-view capabilities; the parameter's layout is the device's.
struct pjmedia_vid_dev_switch_param {
  pjmedia_vid_dev_index target_id = PJMEDIA_VID_INVALID_DEV;
  void* param = nullptr;
};

struct pjmedia_vid_dev_info {
  pjmedia_vid_dev_index id = PJMEDIA_VID_INVALID_DEV;
  std::string name;
  std::string driver;
  unsigned dir = PJMEDIA_DIR_NONE;  // PJMEDIA_DIR_CAPTURE or PJMEDIA_DIR_RENDER
  bool has_callback = false;        // capture: frames arrive by the callback, not by get_frame
  unsigned caps = 0;
  std::vector<pjmedia_format> fmt;  // supported formats, preferred first
};

struct pjmedia_vid_dev_param {
  unsigned dir = PJMEDIA_DIR_NONE;
  pjmedia_vid_dev_index cap_id = PJMEDIA_VID_DEFAULT_CAPTURE_DEV;
  pjmedia_vid_dev_index rend_id = PJMEDIA_VID_DEFAULT_RENDER_DEV;
  unsigned clock_rate = 90000;
  pjmedia_format fmt;
};

class pjmedia_vid_dev_stream;

// Called on the device's own thread for every captured frame.
struct pjmedia_vid_dev_cb {
  pj_status_t (*capture_cb)(pjmedia_vid_dev_stream* strm, void* user_data, pjmedia_frame* frame) = nullptr;
};

class pjmedia_vid_dev_stream {
 public:
  virtual ~pjmedia_vid_dev_stream() = default;
  virtual pj_status_t start() = 0;
  virtual pj_status_t stop() = 0;
  virtual pj_status_t get_cap(pjmedia_vid_dev_cap cap, void* value) { return PJMEDIA_EVID_INVCAP; }
  virtual pj_status_t set_cap(pjmedia_vid_dev_cap cap, const void* value) { return PJMEDIA_EVID_INVCAP; }
  // Capture without a callback: the newest picture. Render: shows the frame.
  virtual pj_status_t get_frame(pjmedia_frame* frame) { return PJ_ENOTSUP; }
  virtual pj_status_t put_frame(const pjmedia_frame* frame) { return PJ_ENOTSUP; }

  pjmedia_vid_dev_param param;
  std::string name;
};

class pjmedia_vid_dev_factory {
 public:
  virtual ~pjmedia_vid_dev_factory() = default;
  virtual unsigned get_dev_count() = 0;
  // Fills everything but the id, which the registry assigns.
  virtual pj_status_t get_dev_info(unsigned index, pjmedia_vid_dev_info* info) = 0;
  // The device's parameters with the factory's own index in cap_id / rend_id (the registry
  // puts the global one in); none: direction, the device and its first format.
  virtual pj_status_t default_param(unsigned /*index*/, pjmedia_vid_dev_param* /*param*/) { return PJ_ENOTSUP; }
  // The parameters' cap_id / rend_id are the factory's own index of the device.
  virtual pj_status_t create_stream(const pjmedia_vid_dev_param& param, unsigned local_index,
                                    const pjmedia_vid_dev_cb& cb, void* user_data, pjmedia_vid_dev_stream** out) = 0;
};

// The registry does not own the factories; unregister before destroying one.
pj_status_t pjmedia_vid_register_factory(pjmedia_vid_dev_factory* factory);
pj_status_t pjmedia_vid_unregister_factory(pjmedia_vid_dev_factory* factory);
unsigned pjmedia_vid_dev_count();
// -1 and -2 name the first capture and the first render device.
pj_status_t pjmedia_vid_dev_get_info(pjmedia_vid_dev_index id, pjmedia_vid_dev_info* info);
// The real index of a device id (-1, -2 resolved); PJMEDIA_EVID_INVDEV when there is none.
pj_status_t pjmedia_vid_dev_resolve(pjmedia_vid_dev_index id, pjmedia_vid_dev_index* out);
pj_status_t pjmedia_vid_dev_lookup(const std::string& driver, const std::string& name, pjmedia_vid_dev_index* id);
// Direction, device ids and the device's first format.
pj_status_t pjmedia_vid_dev_default_param(pjmedia_vid_dev_index id, pjmedia_vid_dev_param* param);
pj_status_t pjmedia_vid_dev_stream_create(const pjmedia_vid_dev_param* param, const pjmedia_vid_dev_cb* cb,
                                          void* user_data, pjmedia_vid_dev_stream** out);
pj_status_t pjmedia_vid_dev_stream_destroy(pjmedia_vid_dev_stream* strm);
