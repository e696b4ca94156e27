// Video port: joins a video device stream to a media port. A capture port queues the
// device's frames (references, at most two) and its clock thread hands the newest new one to
// the client port; a render port's clock takes frames from the client and shows them. A
// capture callback may be registered for every captured frame.
#pragma once
#include "pjmedia/port.h"
#include "pjmedia/videodev.h"

struct pjmedia_vid_port_param {
  pjmedia_vid_dev_param vidparam;
  bool active = true;  // runs its own clock; a passive port is driven through its passive port
};

// The per-frame capture callback: (device stream, user data, frame).
struct pjmedia_vid_dev_capture_cb {
  void (*cb)(pjmedia_vid_dev_stream* strm, void* user_data, pjmedia_frame* frame) = nullptr;
};

struct pjmedia_vid_port;

pj_status_t pjmedia_vid_port_create(const pjmedia_vid_port_param* prm, pjmedia_vid_port** out);
pj_status_t pjmedia_vid_port_destroy(pjmedia_vid_port* vp);
// An active port's client: a capture port puts frames into it, a render port gets them from it.
pj_status_t pjmedia_vid_port_connect(pjmedia_vid_port* vp, pjmedia_port* client);
pj_status_t pjmedia_vid_port_disconnect(pjmedia_vid_port* vp);
// A passive port's own port: get-frame gives the newest captured frame, put-frame shows one.
pjmedia_port* pjmedia_vid_port_get_passive_port(pjmedia_vid_port* vp);
pjmedia_vid_dev_stream* pjmedia_vid_port_get_stream(pjmedia_vid_port* vp);
pj_status_t pjmedia_vid_port_start(pjmedia_vid_port* vp);
pj_status_t pjmedia_vid_port_stop(pjmedia_vid_port* vp);
bool pjmedia_vid_port_is_running(pjmedia_vid_port* vp);
pj_status_t pjmedia_vid_port_reg_cb(pjmedia_vid_port* vp, const pjmedia_vid_dev_capture_cb* cb, void* user_data);
// Waits for a running capture callback.
pj_status_t pjmedia_vid_port_unreg_cb(pjmedia_vid_port* vp, const pjmedia_vid_dev_capture_cb* cb);

// One clock tick of an active port, also driven by tests: a capture port hands on the first
// queued frame newer than the last one taken, a render port shows one frame of its client.
void pjmedia_vid_port_clock_tick(pjmedia_vid_port* vp);
