/*
 * Fills in video format descriptors and works out where the planes of a raw frame lie in memory. A
 * lookup by id yields a table row whose function pointer reads the frame size and buffer, then
 * writes strides, plane sizes, the total byte count and plane pointers. The table is constant and
 * the manager object carries no state.
 */
#include "pjmedia/format.h"

#include <cstdint>

void pjmedia_format_init_video(pjmedia_format* fmt, pjmedia_format_id id, unsigned width, unsigned height,
                               int fps_num, int fps_denum) {
  *fmt = pjmedia_format{};
  fmt->id = id;
  fmt->type = PJMEDIA_TYPE_VIDEO;
  fmt->detail_type = PJMEDIA_FORMAT_DETAIL_VIDEO;
  fmt->det.vid.size = {width, height};
  fmt->det.vid.fps = {fps_num, fps_denum};
}

namespace {

constexpr uint64_t kMaxFrameBytes = 0x7FFFFFFF;

// Lays the planes back to back, so plane_bytes must be filled in first. With a null buffer the
// pointers become null while the computed sizes stay valid, which lets a caller ask for framebytes
// before allocating.
void placePlanes(pjmedia_video_apply_fmt_param* p, int planes) {
  uint8_t* at = p->buffer;
  for (int i = 0; i < PJMEDIA_MAX_VIDEO_PLANES; ++i) {
    p->planes[i] = i < planes && at ? at : nullptr;
    if (at && i < planes) at += p->plane_bytes[i];
  }
}

// Chroma planes take half the width and half the rows, rounded up, so odd sizes keep
// their last column and row.
pj_status_t applyPlanar420(const pjmedia_video_format_info*, pjmedia_video_apply_fmt_param* p) {
  // A 5x3 frame has 3x2 chroma planes: 15 + 2 * 6 = 27 bytes, with strides 5, 3 and 3.
  const uint64_t w = p->size.w, h = p->size.h;
  if (w == 0 || h == 0) return PJ_EINVAL;
  const uint64_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint64_t total = w * h + 2 * cw * ch;
  if (total > kMaxFrameBytes) return PJ_EINVAL;
  p->strides[0] = int(w);
  p->strides[1] = p->strides[2] = int(cw);
  p->strides[3] = 0;
  p->plane_bytes[0] = unsigned(w * h);
  p->plane_bytes[1] = p->plane_bytes[2] = unsigned(cw * ch);
  p->plane_bytes[3] = 0;
  p->framebytes = unsigned(total);
  placePlanes(p, 3);
  return PJ_SUCCESS;
}

pj_status_t applyPacked32(const pjmedia_video_format_info*, pjmedia_video_apply_fmt_param* p) {
  const uint64_t w = p->size.w, h = p->size.h;
  if (w == 0 || h == 0 || w * h * 4 > kMaxFrameBytes) return PJ_EINVAL;
  // Unused planes are zeroed so nothing from an earlier call with another format remains.
  for (int i = 0; i < PJMEDIA_MAX_VIDEO_PLANES; ++i) p->strides[i] = 0, p->plane_bytes[i] = 0;
  p->strides[0] = int(w * 4);
  p->plane_bytes[0] = unsigned(w * h * 4);
  p->framebytes = p->plane_bytes[0];
  placePlanes(p, 1);
  return PJ_SUCCESS;
}

const pjmedia_video_format_info kFormats[] = {
    {PJMEDIA_FORMAT_I420, "I420", PJMEDIA_COLOR_MODEL_YUV, 12, 3, applyPlanar420},
    {PJMEDIA_FORMAT_RGBA, "RGBA", PJMEDIA_COLOR_MODEL_RGB, 32, 1, applyPacked32},
};

}  // namespace

struct pjmedia_video_format_mgr {};

pjmedia_video_format_mgr* pjmedia_video_format_mgr_instance() {
  static pjmedia_video_format_mgr mgr;
  return &mgr;
}

// The result points into the static table, so it must not be freed; an unknown id gives null.
const pjmedia_video_format_info* pjmedia_get_video_format_info(pjmedia_video_format_mgr*, pjmedia_format_id id) {
  for (const auto& f : kFormats)
    if (f.id == id) return &f;
  return nullptr;
}
