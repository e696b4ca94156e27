// Media formats: four-character format ids, the format record a codec is configured with,
// and the video format descriptions whose apply operation lays out a picture's planes.
#pragma once
#include <cstdint>

#include "pjmedia/types.h"

using pjmedia_format_id = uint32_t;

constexpr pjmedia_format_id PJMEDIA_FORMAT_PACK(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

constexpr pjmedia_format_id PJMEDIA_FORMAT_I420 = PJMEDIA_FORMAT_PACK('I', '4', '2', '0');
constexpr pjmedia_format_id PJMEDIA_FORMAT_RGBA = PJMEDIA_FORMAT_PACK('R', 'G', 'B', 'A');
constexpr pjmedia_format_id PJMEDIA_FORMAT_H264 = PJMEDIA_FORMAT_PACK('H', '2', '6', '4');
constexpr pjmedia_format_id PJMEDIA_FORMAT_VP8 = PJMEDIA_FORMAT_PACK('L', 'V', 'P', '8');

enum pjmedia_type : int { PJMEDIA_TYPE_NONE = 0, PJMEDIA_TYPE_AUDIO = 1, PJMEDIA_TYPE_VIDEO = 2 };
enum pjmedia_format_detail_type : int { PJMEDIA_FORMAT_DETAIL_NONE = 0, PJMEDIA_FORMAT_DETAIL_VIDEO = 2 };

struct pjmedia_rect_size {
  unsigned w = 0;
  unsigned h = 0;
};

struct pjmedia_ratio {
  int num = 0;
  int denum = 0;
};

struct pjmedia_video_format_detail {
  pjmedia_rect_size size;
  pjmedia_ratio fps;
  uint32_t avg_bps = 0;  // bit/s
  uint32_t max_bps = 0;  // bit/s
};

struct pjmedia_format {
  pjmedia_format_id id = 0;
  pjmedia_type type = PJMEDIA_TYPE_NONE;
  pjmedia_format_detail_type detail_type = PJMEDIA_FORMAT_DETAIL_NONE;
  struct {
    pjmedia_video_format_detail vid;
  } det;
};

// A video format of the given id, size and frame rate; the bit rates stay 0.
void pjmedia_format_init_video(pjmedia_format* fmt, pjmedia_format_id id, unsigned width, unsigned height,
                               int fps_num, int fps_denum);

constexpr int PJMEDIA_MAX_VIDEO_PLANES = 4;

// Layout of one picture: the caller sets the size (and a buffer when it has one); the
// format's apply operation fills the strides, plane sizes, plane pointers and the total.
struct pjmedia_video_apply_fmt_param {
  pjmedia_rect_size size;
  uint8_t* buffer = nullptr;
  unsigned framebytes = 0;
  int strides[PJMEDIA_MAX_VIDEO_PLANES] = {};
  uint8_t* planes[PJMEDIA_MAX_VIDEO_PLANES] = {};
  unsigned plane_bytes[PJMEDIA_MAX_VIDEO_PLANES] = {};
};

enum pjmedia_color_model : int { PJMEDIA_COLOR_MODEL_NONE = 0, PJMEDIA_COLOR_MODEL_RGB = 1, PJMEDIA_COLOR_MODEL_YUV = 2 };

struct pjmedia_video_format_info {
  pjmedia_format_id id;
  const char* name;
  pjmedia_color_model color_model;
  uint8_t bpp;  // bits per pixel over all planes
  uint8_t plane_cnt;
  // PJ_EINVAL for a zero width or height or a picture larger than 2^31 bytes.
  pj_status_t (*apply_fmt)(const pjmedia_video_format_info* vfi, pjmedia_video_apply_fmt_param* vafp);
};

struct pjmedia_video_format_mgr;
// The process's table of video format descriptions (I420 and RGBA).
pjmedia_video_format_mgr* pjmedia_video_format_mgr_instance();
// The description of a format id, null when the table has none. A null manager means the
// process's table.
const pjmedia_video_format_info* pjmedia_get_video_format_info(pjmedia_video_format_mgr* mgr, pjmedia_format_id id);
