/*
 * Joins a video device to a media port in one of two ways. An active port runs its own clock
 * thread: on capture each tick takes one queued frame and puts it to the client, on render each
 * tick asks the client for a picture and gives it to the device. A passive port has no thread, and
 * its owner calls the get and put functions of the port embedded in it. Captured frames pass
 * through a small queue of counted references, filled by the device's callback or, for a device
 * without one, by the tick itself.
 */
#include "pjmedia/vid_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "pjmedia/event.h"
#include "pjmedia/frame_queue.h"
#include "pjmedia/vid_stream.h"

namespace {
const char* const kThis = "vid_port.c";
constexpr unsigned kQueueFrames = 2;
}  // namespace

struct pjmedia_vid_port {
  std::string name;
  unsigned dir = PJMEDIA_DIR_NONE;
  bool active = true;
  bool has_callback = false;  // capture device that pushes its frames
  pjmedia_format fmt;
  pjmedia_vid_dev_stream* strm = nullptr;
  pjmedia_port* client = nullptr;
  // Its user_data points back at this object, through which its two functions reach the queue and
  // the device.
  pjmedia_port passive;

  // The port's own frames (render: what the client gave; passive capture: the newest).
  std::vector<uint8_t> frm_buf;
  std::mutex frm_mutex;
  bool frame_present = false;

  std::mutex queue_mutex;
  frame_queue queue;
  uint64_t last_ts = 0;  // of the last frame pulled

  std::unique_ptr<std::mutex> cb_mutex;  // "vid_dev_cb": capture ports only
  pjmedia_vid_dev_capture_cb cb;
  void* cb_user_data = nullptr;

  std::atomic<bool> running{false};
  std::mutex clock_mutex;
  std::condition_variable clock_cv;
  // Guarded by clock_mutex. It is cleared at each start because a stopped port can be started
  // again.
  bool clock_quit = false;
  std::thread clock;
};

namespace {

std::chrono::microseconds frame_interval(const pjmedia_format& fmt) {
  const auto& fps = fmt.det.vid.fps;
  // Without a usable rate the clock runs at about 30 frames a second, which also keeps a zero out
  // of the division below.
  if (fps.num <= 0 || fps.denum <= 0) return std::chrono::microseconds(33333);
  // Multiplied first and in 64 bits to keep the precision: 30000/1001 fps gives 1000000 * 1001 /
  // 30000 = 33366 us.
  return std::chrono::microseconds(int64_t(1'000'000) * fps.denum / fps.num);
}

void fill_black(pjmedia_vid_port* vp) {
  if (vp->fmt.id != PJMEDIA_FORMAT_I420) return;
  // I420 stores the luma plane first and the chroma after it; luma 0 with chroma 128 is black. At
  // 640x480 the first 307200 bytes become 0 and the rest of the buffer 128.
  const size_t luma = size_t(vp->fmt.det.vid.size.w) * vp->fmt.det.vid.size.h;
  const size_t n = std::min(vp->frm_buf.size(), luma);
  std::memset(vp->frm_buf.data(), 0, n);
  std::memset(vp->frm_buf.data() + n, 128, vp->frm_buf.size() - n);
}

pj_status_t capture_cb(pjmedia_vid_dev_stream* strm, void* user, pjmedia_frame* frame) {
  auto* vp = static_cast<pjmedia_vid_port*>(user);
  if (frame->image) {
    PJ_LOG(6, (vp->name.c_str(), "REFCOUNT: Capture thread pushing frame with ts=%llu obj=0x%X into VP queue",
               static_cast<unsigned long long>(frame->timestamp), unsigned(uintptr_t(frame->image))));
    frame_queue_push_back(&vp->queue, frame);
  }
  if (!vp->cb_mutex) return PJ_SUCCESS;
  // The device's thread does not wait for a registration in progress. The frame was queued above,
  // so a busy mutex costs only this one callback.
  if (!vp->cb_mutex->try_lock()) return PJ_EBUSY;
  // Runs under cb_mutex, so no callback is under way once unregistering has returned. For the same
  // reason the callback must not register or unregister: it would lock the mutex a second time.
  if (vp->cb.cb) vp->cb.cb(strm, vp->cb_user_data, frame);
  vp->cb_mutex->unlock();
  return PJ_SUCCESS;
}

// The first queued frame newer than the last one pulled, with a reference.
std::optional<pjmedia_frame> pull(pjmedia_vid_port* vp) {
  std::optional<pjmedia_frame> f = frame_queue_first_greater(&vp->queue, &vp->last_ts);
  if (!f) return f;
  PJ_LOG(6, (vp->name.c_str(), "REFCOUNT: Pulled frame with ts=%llu obj=0x%X from VP queue",
             static_cast<unsigned long long>(f->timestamp), unsigned(uintptr_t(f->image))));
  // The next search asks for a frame newer than this one.
  vp->last_ts = f->timestamp;
  return f;
}

void enc_clock_cb(pjmedia_vid_port* vp) {
  if (!vp->has_callback) {
    // A device without a callback is read once a tick, as if it had pushed the frame.
    pjmedia_frame f;
    if (vp->strm->get_frame(&f) == PJ_SUCCESS) {
      capture_cb(vp->strm, vp, &f);
      // Gives back the reference that get_frame handed over; the pull below brings one of its own.
      ref_frame_dec_ref(&f);
    }
  }
  std::optional<pjmedia_frame> f = pull(vp);
  if (!f) return;
  if (vp->client && vp->client->put_frame) vp->client->put_frame(vp->client, &*f);
  PJ_LOG(6, (vp->name.c_str(),
             "REFCOUNT: Releasing frame with ts=%llu obj=0x%X in enc_clock_cb because we're done with it",
             static_cast<unsigned long long>(f->timestamp), unsigned(uintptr_t(f->image))));
  ref_frame_dec_ref(&*f);
}

void dec_clock_cb(pjmedia_vid_port* vp) {
  if (!vp->client || !vp->client->get_frame) return;
  // Held over both calls: the device reads frm_buf through f, so nothing may overwrite it before
  // put_frame returns.
  std::lock_guard<std::mutex> l(vp->frm_mutex);
  pjmedia_frame f;
  f.type = PJMEDIA_FRAME_TYPE_VIDEO;
  f.buf = vp->frm_buf.data();
  // The room offered to the client, replaced by the length of its picture. A length of 0 means
  // there is nothing to show in this tick.
  f.size = vp->frm_buf.size();
  if (vp->client->get_frame(vp->client, &f) != PJ_SUCCESS || f.size == 0) return;
  vp->frame_present = true;
  vp->strm->put_frame(&f);
}

// The client's decoded picture changed size: a render device and its clock follow. A capture
// port of the same stream keeps its size, which its encoder was opened with.
pj_status_t client_event_cb(pjmedia_event* ev, void* user) {
  auto* vp = static_cast<pjmedia_vid_port*>(user);
  if (ev->type != PJMEDIA_EVENT_FMT_CHANGED || ev->values[0] != PJMEDIA_DIR_DECODING) return PJ_SUCCESS;
  if (vp->dir != PJMEDIA_DIR_RENDER) return PJ_SUCCESS;
  pjmedia_format nf = ev->new_fmt;
  // An event may carry only the new size, in values[1] and values[2]; the pixel format and the
  // frame rate then stay the port's own.
  if (nf.id == 0) pjmedia_format_init_video(&nf, vp->fmt.id, unsigned(ev->values[1]), unsigned(ev->values[2]),
                                            vp->fmt.det.vid.fps.num, vp->fmt.det.vid.fps.denum);
  if (nf.det.vid.fps.num <= 0) return PJMEDIA_EVID_BADFORMAT;
  if (nf.id != vp->fmt.id) {
    PJ_LOG(3, (vp->name.c_str(), "Error recreating converter"));
    return PJMEDIA_EBADFMT;
  }
  // Kept to put the device back when it refuses the new format. The port's fmt is not touched in
  // that case, so the clock keeps its interval.
  const pjmedia_format old = vp->fmt;
  if (pj_status_t st = vp->strm->set_cap(PJMEDIA_VID_DEV_CAP_FORMAT, &nf)) {
    PJ_LOG(3, (vp->name.c_str(), "failure in changing the format of the video device"));
    const bool reverted = vp->strm->set_cap(PJMEDIA_VID_DEV_CAP_FORMAT, &old) == PJ_SUCCESS;
    PJ_LOG(3, (vp->name.c_str(), "reverting to its original format: %s", reverted ? "success" : "failure"));
    return st;
  }
  // clock_thread works out its interval from fmt in each round, so a new rate applies from the
  // next one.
  vp->fmt = nf;
  PJ_LOG(3, (vp->name.c_str(), "Changed format to %dx%d ", int(nf.det.vid.size.w), int(nf.det.vid.size.h)));
  return PJ_SUCCESS;
}

void clock_thread(pjmedia_vid_port* vp) {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> l(vp->clock_mutex);
  while (!vp->clock_quit) {
    // Each deadline is stepped from the one before, not from the present time, so the duration of
    // the ticks does not add up to a drift.
    next += frame_interval(vp->fmt);
    if (vp->clock_cv.wait_until(l, next, [vp] { return vp->clock_quit; })) break;
    // Released for the tick, so that a stop can set clock_quit while the tick runs.
    l.unlock();
    pjmedia_vid_port_clock_tick(vp);
    l.lock();
    const auto now = std::chrono::steady_clock::now();
    // With an interval of 33 ms, a tick that ends 20 ms past its deadline keeps the schedule, and
    // one that ends 40 ms past it moves the schedule to now.
    if (now > next + frame_interval(vp->fmt)) next = now;  // behind: skip the missed ticks
  }
}

pj_status_t passive_get_frame(pjmedia_port* port, pjmedia_frame* frame) {
  auto* vp = static_cast<pjmedia_vid_port*>(port->user_data);
  std::optional<pjmedia_frame> newest;
  // Empties the queue and keeps the last frame only; each older one gives its reference back as
  // soon as a newer one is found.
  while (std::optional<pjmedia_frame> f = pull(vp)) {
    if (newest) ref_frame_dec_ref(&*newest);
    newest = f;
  }
  if (newest) {
    *frame = *newest;  // the caller owns the reference
    return PJ_SUCCESS;
  }
  // A device that pushes its frames has nothing beyond the queue, so the caller is told to come
  // back; other devices are read directly.
  return vp->has_callback ? PJ_EPENDING : vp->strm->get_frame(frame);
}

pj_status_t passive_put_frame(pjmedia_port* port, pjmedia_frame* frame) {
  auto* vp = static_cast<pjmedia_vid_port*>(port->user_data);
  if (vp->running) {
    std::lock_guard<std::mutex> l(vp->frm_mutex);
    // A frame longer than the buffer is cut in the copy only: the device is given the caller's own
    // frame.
    const size_t n = std::min(frame->size, vp->frm_buf.size());
    if (frame->buf && n) std::memcpy(vp->frm_buf.data(), frame->buf, n);
    vp->frame_present = true;
  }
  return vp->strm->put_frame(frame);
}

}  // namespace

pj_status_t pjmedia_vid_port_create(const pjmedia_vid_port_param* prm, pjmedia_vid_port** out) {
  if (!prm || !out) return PJ_EINVAL;
  const pjmedia_vid_dev_param& vparam = prm->vidparam;
  if (vparam.dir != PJMEDIA_DIR_CAPTURE && vparam.dir != PJMEDIA_DIR_RENDER) return PJ_EINVAL;
  if (vparam.fmt.det.vid.fps.num <= 0 || vparam.fmt.det.vid.fps.denum <= 0) return PJMEDIA_EVID_BADFORMAT;
  pjmedia_vid_dev_info info;
  const pjmedia_vid_dev_index id = vparam.dir == PJMEDIA_DIR_CAPTURE ? vparam.cap_id : vparam.rend_id;
  if (pj_status_t st = pjmedia_vid_dev_get_info(id, &info)) return st;

  auto vp = std::make_unique<pjmedia_vid_port>();
  vp->name = info.name;
  vp->dir = vparam.dir;
  vp->active = prm->active;
  vp->has_callback = vparam.dir == PJMEDIA_DIR_CAPTURE && info.has_callback;
  pjmedia_vid_dev_param dev = vparam;
  // The port's format when the device has it, else the device's first.
  bool found = false;
  for (size_t i = 0; i < info.fmt.size() && !found; ++i) {
    PJ_LOG(4, (kThis, "Format ID supported by device [%d] = %d exp by port %d", int(i), int(info.fmt[i].id),
               int(vparam.fmt.id)));
    found = info.fmt[i].id == vparam.fmt.id;
  }
  // A device that lists no formats keeps the port's, so the test below passes for it.
  if (!found && !info.fmt.empty()) dev.fmt.id = info.fmt.front().id;
  if (dev.fmt.id != vparam.fmt.id) return PJMEDIA_EBADFMT;  // no converter between them
  vp->fmt = dev.fmt;

  vp->frm_buf.assign(VID_STREAM_FRAME_BUF, 0);
  fill_black(vp.get());
  vp->queue.mutex = &vp->queue_mutex;
  if (pj_status_t st = frame_queue_init(&vp->queue, kQueueFrames)) return st;
  if (vp->dir == PJMEDIA_DIR_CAPTURE) vp->cb_mutex = std::make_unique<std::mutex>();

  pjmedia_vid_dev_cb cb;
  cb.capture_cb = capture_cb;
  // The device gets this object as the callback's user data and may push frames from then on, so
  // the queue, the buffer and cb_mutex have to be ready before this call.
  if (pj_status_t st = pjmedia_vid_dev_stream_create(&dev, &cb, vp.get(), &vp->strm)) return st;
  vp->name = vp->strm->name.empty() ? info.name : vp->strm->name;
  vp->passive.format = vp->fmt;
  vp->passive.user_data = vp.get();
  vp->passive.get_frame = passive_get_frame;
  vp->passive.put_frame = passive_put_frame;
  *out = vp.release();
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_port_destroy(pjmedia_vid_port* vp) {
  if (!vp) return PJ_EINVAL;
  PJ_LOG(4, (kThis, "Closing %s..", vp->name.c_str()));
  // The order matters: stopping joins the clock thread, which uses the client, and the device goes
  // before the queue is cleared because its callback pushes there.
  pjmedia_vid_port_stop(vp);
  pjmedia_vid_port_disconnect(vp);
  pjmedia_vid_dev_stream_destroy(vp->strm);
  frame_queue_clear(&vp->queue);
  delete vp;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_port_connect(pjmedia_vid_port* vp, pjmedia_port* client) {
  if (!vp || !client || !vp->active) return PJ_EINVAL;
  // Drops an earlier client first, so that no event subscription to it is left behind.
  pjmedia_vid_port_disconnect(vp);
  vp->client = client;
  if (client->epub) pjmedia_event_subscribe(nullptr, client_event_cb, vp, client->epub);
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_port_disconnect(pjmedia_vid_port* vp) {
  if (!vp || !vp->client) return PJ_EINVAL;
  if (vp->client->epub) pjmedia_event_unsubscribe(nullptr, client_event_cb, vp, vp->client->epub);
  vp->client = nullptr;
  return PJ_SUCCESS;
}

pjmedia_port* pjmedia_vid_port_get_passive_port(pjmedia_vid_port* vp) {
  return vp && !vp->active ? &vp->passive : nullptr;
}

pjmedia_vid_dev_stream* pjmedia_vid_port_get_stream(pjmedia_vid_port* vp) { return vp ? vp->strm : nullptr; }

pj_status_t pjmedia_vid_port_start(pjmedia_vid_port* vp) {
  if (!vp) return PJ_EINVAL;
  if (vp->running) return PJ_SUCCESS;
  // The device starts first: when it fails, the port stays stopped and no thread was made.
  if (pj_status_t st = vp->strm->start()) return st;
  vp->running = true;
  if (vp->active) {
    vp->clock_quit = false;
    vp->clock = std::thread(clock_thread, vp);
  }
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_port_stop(pjmedia_vid_port* vp) {
  if (!vp) return PJ_EINVAL;
  // Joinable only after an active port was started, so passive ports and repeated stops skip this.
  // The clock thread must not get here itself, as it would join itself.
  if (vp->clock.joinable()) {
    {
      // Set under the mutex, so that the clock cannot miss it between testing the flag and going
      // to sleep.
      std::lock_guard<std::mutex> l(vp->clock_mutex);
      vp->clock_quit = true;
    }
    vp->clock_cv.notify_all();
    vp->clock.join();
  }
  vp->running = false;
  return vp->strm->stop();
}

bool pjmedia_vid_port_is_running(pjmedia_vid_port* vp) { return vp && vp->running; }

pj_status_t pjmedia_vid_port_reg_cb(pjmedia_vid_port* vp, const pjmedia_vid_dev_capture_cb* cb, void* user_data) {
  if (!vp || !cb || !vp->cb_mutex) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(*vp->cb_mutex);
  vp->cb = *cb;
  vp->cb_user_data = user_data;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_vid_port_unreg_cb(pjmedia_vid_port* vp, const pjmedia_vid_dev_capture_cb* cb) {
  if (!vp || !vp->cb_mutex) return PJ_SUCCESS;
  std::lock_guard<std::mutex> l(*vp->cb_mutex);
  // There is a single slot, and it is emptied whatever cb was passed.
  vp->cb = {};
  vp->cb_user_data = nullptr;
  PJ_LOG(4, (kThis, "%s - Unregistered the capture callback", "pjmedia_vid_port_unreg_cb"));
  return PJ_SUCCESS;
}

void pjmedia_vid_port_clock_tick(pjmedia_vid_port* vp) {
  if (vp->dir == PJMEDIA_DIR_CAPTURE) enc_clock_cb(vp);
  else dec_clock_cb(vp);
}
