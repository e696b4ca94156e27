// Media port: one side of a media flow that frames are put into or taken from (a video
// stream's encoding or decoding side, a video port's passive side).
#pragma once
#include "pjmedia/format.h"
#include "pjmedia/frame.h"
#include "pjmedia/types.h"

struct pjmedia_port {
  pjmedia_format format;
  const void* epub = nullptr;  // publisher of the port's media events
  void* user_data = nullptr;
  pj_status_t (*put_frame)(pjmedia_port* port, pjmedia_frame* frame) = nullptr;
  pj_status_t (*get_frame)(pjmedia_port* port, pjmedia_frame* frame) = nullptr;
};
