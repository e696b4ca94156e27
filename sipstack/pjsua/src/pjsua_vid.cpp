// The user agent's video layer: a video stream for each negotiated video line, the
// operations the call manager changes a running call's video with, and its direct setters.
#include <pj/log.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "keyframe_request.h"
#include "pjsua_core.h"

using namespace pjsua_impl;

namespace {

constexpr const char *kSender = "pjsua_vid.c";
constexpr unsigned kContentMedia = 2;
constexpr uint32_t kContentMaxBandwidth = 1024000;

pjsua_impl::Call *callOf(pjsua_call_id id) {
    if (id < 0 || id >= PJSUA_MAX_CALLS) return nullptr;
    pjsua_impl::Call &c = state().calls[static_cast<std::size_t>(id)];
    return c.in_use ? &c : nullptr;
}

pjsua_call_id callIdOf(const pjsua_impl::Call *call) { return pjsua_call_id(call - state().calls.data()); }

const pjmedia_sdp_session *activeLocal(const pjsua_impl::Call *call) {
    const pjmedia_sdp_session *local = nullptr;
    if (!call->neg_created || pjmedia_sdp_neg_get_active_local(call->neg, &local) != PJ_SUCCESS) return nullptr;
    return local;
}

unsigned mediaCount(const pjsua_impl::Call *call) {
    const pjmedia_sdp_session *local = activeLocal(call);
    return local ? static_cast<unsigned>(local->media.size()) : 0;
}

bool isVideo(const pjsua_impl::Call *call, unsigned idx) {
    const pjmedia_sdp_session *local = activeLocal(call);
    return local && idx < local->media.size() && local->media[idx].desc.media == "video";
}

unsigned mediaDir(const pjsua_impl::Call *call, unsigned idx) {
    const pjmedia_sdp_session *local = activeLocal(call);
    if (!local || idx >= local->media.size() || local->media[idx].desc.port == 0) return PJMEDIA_DIR_NONE;
    return pjmedia_sdp_media_direction(*local, local->media[idx]);
}

pjmedia_vid_stream *streamOf(const pjsua_impl::Call *call, unsigned idx) {
    return idx < call->vid_streams.size() ? call->vid_streams[idx] : nullptr;
}

// The first video media whose direction is not none, else the first video media, else -1.
int firstVideo(const pjsua_impl::Call *call, bool activeOnly) {
    for (unsigned i = 0; i < mediaCount(call); ++i)
        if (isVideo(call, i) && mediaDir(call, i) != PJMEDIA_DIR_NONE) return static_cast<int>(i);
    if (activeOnly) return -1;
    for (unsigned i = 0; i < mediaCount(call); ++i)
        if (isVideo(call, i)) return static_cast<int>(i);
    return -1;
}

// -1 becomes the first active video media (70006 when none); 70004 beyond the call's media.
pj_status_t resolve(const pjsua_impl::Call *call, int medIdx, unsigned *out) {
    if (medIdx == -1) {
        medIdx = firstVideo(call, true);
        if (medIdx < 0) return PJ_ENOTFOUND;
    }
    if (medIdx < 0 || static_cast<unsigned>(medIdx) >= mediaCount(call)) return PJ_EINVAL;
    *out = static_cast<unsigned>(medIdx);
    return PJ_SUCCESS;
}

// The stream of a resolved media that is video and has one.
pj_status_t videoStream(const pjsua_impl::Call *call, int medIdx, pjmedia_vid_stream **out) {
    unsigned idx = 0;
    if (pj_status_t st = resolve(call, medIdx, &idx)) return st;
    *out = isVideo(call, idx) ? streamOf(call, idx) : nullptr;
    return *out ? PJ_SUCCESS : PJ_EINVAL;
}



template <class T>
bool valueOf(const pjsua_call_vid_strm_op_param &p, T *out) {
    if (!p.value_ptr) return false;
    *out = *static_cast<const T *>(p.value_ptr);
    return true;
}

VidMedia *vidMedia(pjsua_impl::Call *call, unsigned idx) {
    if (call->vid_media.size() <= idx) call->vid_media.resize(idx + 1);
    return &call->vid_media[idx];
}

// The device id with -1 (capture) or -2 (render) replaced by the default device, when there is one.
pjmedia_vid_dev_index withDefault(pjmedia_vid_dev_index id) {
    pjmedia_vid_dev_index real = id;
    return pjmedia_vid_dev_resolve(id, &real) == PJ_SUCCESS ? real : id;
}

// A window holds one video port: a capture port (preview) or a render port (stream); a self
// view holds a capture port shown by a render port of its own. A capture window is found by
// its preview device id. Guarded by the user agent's lock.
struct VidWindow {
    enum Type { None, Preview, Stream, SelfView } type = None;
    pjmedia_vid_port *vp = nullptr;
    pjmedia_vid_dev_index preview_cap_id = PJMEDIA_VID_INVALID_DEV;
    pjmedia_vid_port *rend_vp = nullptr;  // a self view's render port
    pjmedia_vid_stream *feeds = nullptr;  // a self view's camera also feeds this stream
};
std::array<VidWindow, PJSUA_MAX_VID_WINS> gWindows;

VidWindow *window(pjsua_vid_win_id wid) {
    return wid >= 0 && wid < PJSUA_MAX_VID_WINS && gWindows[std::size_t(wid)].type != VidWindow::None
               ? &gWindows[std::size_t(wid)]
               : nullptr;
}

pjmedia_vid_port *portOf(pjsua_vid_win_id wid) {
    VidWindow *w = window(wid);
    return w ? w->vp : nullptr;
}

// A free window for the port; 70010 when all 16 are in use.
pj_status_t addWindow(VidWindow::Type type, pjmedia_vid_port *vp, pjmedia_vid_dev_index cap_id, pjsua_vid_win_id *out) {
    for (std::size_t i = 0; i < gWindows.size(); ++i) {
        if (gWindows[i].type != VidWindow::None) continue;
        gWindows[i] = VidWindow{type, vp, cap_id};
        *out = pjsua_vid_win_id(i);
        return PJ_SUCCESS;
    }
    return PJ_ETOOMANY;
}

// Stops and destroys the window's ports and frees the window: the capture port first, since
// it hands its frames to a self view's render port.
void releaseWindow(pjsua_vid_win_id *wid) {
    if (VidWindow *w = window(*wid)) {
        pjmedia_vid_port_destroy(w->vp);  // stops its clock first
        if (w->rend_vp) pjmedia_vid_port_destroy(w->rend_vp);
        *w = VidWindow{};
    }
    *wid = -1;
}

pjsua_vid_win_id findSelfView(pjmedia_vid_dev_index cap_id) {
    cap_id = withDefault(cap_id);
    for (std::size_t i = 0; i < gWindows.size(); ++i)
        if (gWindows[i].type == VidWindow::SelfView && gWindows[i].preview_cap_id == cap_id) return pjsua_vid_win_id(i);
    return -1;
}

pjsua_vid_win_id findPreview(pjmedia_vid_dev_index cap_id) {
    cap_id = withDefault(cap_id);
    for (std::size_t i = 0; i < gWindows.size(); ++i)
        if (gWindows[i].type == VidWindow::Preview && gWindows[i].preview_cap_id == cap_id) return pjsua_vid_win_id(i);
    return -1;
}

// The pictures the encoder of a stream format takes: RGBA for the screen codec, I420 for
// VP8 and H.264.
pjmedia_format_id encoderInput(pjmedia_format_id encoded) {
    return encoded == PJMEDIA_FORMAT_RGBA ? PJMEDIA_FORMAT_RGBA : PJMEDIA_FORMAT_I420;
}

// A device offering several formats is asked for the one its stream's port has: a screen
// (I420 and RGBA) for the one the encoder takes, since a screen's default RGBA pictures on a
// VP8 line would all be refused; a renderer for the one the decoder gives, since the screen
// codec's RGBA pictures shown as I420 would be noise.
void askFormat(pjmedia_vid_dev_index dev, pjmedia_format_id want, pjmedia_vid_dev_param *param) {
    if (param->fmt.id == want) return;
    pjmedia_vid_dev_info info;
    if (pjmedia_vid_dev_get_info(dev, &info) != PJ_SUCCESS) return;
    for (const pjmedia_format &f : info.fmt) {
        if (f.id != want) continue;
        param->fmt = f;
        return;
    }
}

// A started port on a device of the direction, joined to the stream's port; a capture port
// takes the encoder's input format, size and rate and counts the captured frames for the stream.
pj_status_t openPort(pjmedia_vid_dev_index dev, unsigned dir, pjmedia_port *client, pjmedia_vid_stream *counted,
                     pjmedia_vid_port **out) {
    pjmedia_vid_port_param prm;
    if (pj_status_t st = pjmedia_vid_dev_default_param(dev, &prm.vidparam)) return st;
    if (prm.vidparam.dir != dir) return PJ_EINVAL;
    askFormat(dev, dir == PJMEDIA_DIR_CAPTURE ? encoderInput(client->format.id) : client->format.id, &prm.vidparam);
    const pjmedia_video_format_detail &size = client->format.det.vid;
    if (dir == PJMEDIA_DIR_CAPTURE && size.size.w && size.size.h && size.fps.num > 0) prm.vidparam.fmt.det.vid = size;
    pjmedia_vid_port *vp = nullptr;
    if (pj_status_t st = pjmedia_vid_port_create(&prm, &vp)) return st;
    const pjmedia_vid_dev_capture_cb count{pjmedia_vid_stream_capture_cb};
    pj_status_t st = pjmedia_vid_port_connect(vp, client);
    if (st == PJ_SUCCESS && counted) st = pjmedia_vid_port_reg_cb(vp, &count, counted);
    if (st == PJ_SUCCESS) st = pjmedia_vid_port_start(vp);
    if (st != PJ_SUCCESS) {
        pjmedia_vid_port_destroy(vp);
        return st;
    }
    *out = vp;
    return PJ_SUCCESS;
}

// A started port of the device joined to the stream's port, in a window of its own.
pj_status_t openWindow(pjmedia_vid_dev_index dev, unsigned dir, pjmedia_port *client, pjmedia_vid_stream *counted,
                       pjsua_vid_win_id *out) {
    pjmedia_vid_port *vp = nullptr;
    if (pj_status_t st = openPort(dev, dir, client, counted, &vp)) return st;
    const bool capture = dir == PJMEDIA_DIR_CAPTURE;
    pj_status_t st = addWindow(capture ? VidWindow::Preview : VidWindow::Stream, vp,
                               capture ? withDefault(dev) : PJMEDIA_VID_INVALID_DEV, out);
    if (st != PJ_SUCCESS) pjmedia_vid_port_destroy(vp);
    return st;
}

// A camera that captures less than the negotiated size in either dimension would hand the
// encoder pictures smaller than it was opened for, and every one would be refused: the
// encoder is opened at the size the camera captures instead.
// With `exact` (the camera already runs for a self view, whose pictures the stream will
// share) the encoder takes the camera's size whatever it is.
void fitEncoderToCamera(pjmedia_vid_dev_index cap_dev, pjmedia_video_format_detail *enc, bool exact) {
    pjmedia_vid_dev_param cam;
    if (pjmedia_vid_dev_default_param(cap_dev, &cam) != PJ_SUCCESS || cam.dir != PJMEDIA_DIR_CAPTURE) return;
    const pjmedia_rect_size real = cam.fmt.det.vid.size;
    if (!real.w || !real.h || (real.w == enc->size.w && real.h == enc->size.h)) return;
    if (!exact && real.w >= enc->size.w && real.h >= enc->size.h) return;
    PJ_LOG(4, (kSender, "Encoder size %ux%u changed to the camera's %ux%u", enc->size.w,
               enc->size.h, real.w, real.h));
    enc->size = real;
}

// The subscription of a call's stream: the call and media index packed into the user data.
void *eventKey(pjsua_call_id call_id, unsigned media_idx) {
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(call_id) << 8 | (media_idx & 0xFF));
}

// Runs on the stream's threads: the event is posted to the polling thread with a copy of its
// values (the publisher's record does not outlive this call), never under the user agent's lock.
pj_status_t forwardStreamEvent(pjmedia_event *event, void *key) {
    const auto packed = reinterpret_cast<std::uintptr_t>(key);
    pjmedia_event copy = *event;
    copy.data = nullptr;
    pjsua_media_event_publish(static_cast<pjsua_call_id>(packed >> 8), static_cast<unsigned>(packed & 0xFF), copy);
    return PJ_SUCCESS;
}

// Guarded by the user agent's lock.
std::vector<pjmedia_vid_dev_index> gDefaultRenderDevices;

pj_status_t setupRx(pjsua_impl::Call *call, unsigned idx, pjmedia_vid_stream *stream) {
    PJ_LOG(4, (kSender, "Setting up RX.."));
    VidMedia *m = vidMedia(call, idx);
    if (window(m->rend_win)) return PJ_SUCCESS;
    pjmedia_port *dec = nullptr;
    if (pj_status_t st = pjmedia_vid_stream_get_port(stream, PJMEDIA_DIR_DECODING, &dec)) return st;
    pjmedia_vid_dev_index dev = m->rend_dev;
    if (dev == PJMEDIA_VID_DEFAULT_RENDER_DEV && idx < gDefaultRenderDevices.size() && gDefaultRenderDevices[idx] >= 0)
        dev = gDefaultRenderDevices[idx];
    return openWindow(dev, PJMEDIA_DIR_RENDER, dec, nullptr, &m->rend_win);
}

// A self view's camera port handing its pictures to a stream too: counted, then queued for
// the encoder as the stream's own capture port would.
void feedSharedCapture(pjmedia_vid_dev_stream *strm, void *stream, pjmedia_frame *frame) {
    pjmedia_vid_stream_capture_cb(strm, stream, frame);
    if (frame->image) pjmedia_vid_stream_put_frame(static_cast<pjmedia_vid_stream *>(stream), frame);
}

// A camera already shown on a self view cannot be opened a second time (a V4L2 node streams
// to one opener): the stream shares the self view's camera port, one stream at a time.
bool shareSelfView(VidMedia *m, pjmedia_vid_stream *stream) {
    const pjsua_vid_win_id wid = findSelfView(m->cap_dev);
    if (wid < 0 || gWindows[std::size_t(wid)].feeds) return false;
    VidWindow &w = gWindows[std::size_t(wid)];
    const pjmedia_vid_dev_capture_cb feed{feedSharedCapture};
    if (pjmedia_vid_port_reg_cb(w.vp, &feed, stream) != PJ_SUCCESS) return false;
    w.feeds = stream;
    m->shared_view = wid;
    PJ_LOG(4, (kSender, "Capture of the self view %d shared with the call", int(wid)));
    return true;
}

void unshareSelfView(VidMedia *m) {
    if (m->shared_view < 0) return;
    if (VidWindow *w = window(m->shared_view)) {
        const pjmedia_vid_dev_capture_cb feed{feedSharedCapture};
        pjmedia_vid_port_unreg_cb(w->vp, &feed);
        w->feeds = nullptr;
    }
    m->shared_view = -1;
}

pj_status_t setupTx(pjsua_impl::Call *call, unsigned idx, pjmedia_vid_stream *stream) {
    PJ_LOG(4, (kSender, "Setting up TX.."));
    VidMedia *m = vidMedia(call, idx);
    if (window(m->cap_win) || m->shared_view >= 0) return PJ_SUCCESS;
    if (shareSelfView(m, stream)) return PJ_SUCCESS;
    pjmedia_port *enc = nullptr;
    if (pj_status_t st = pjmedia_vid_stream_get_port(stream, PJMEDIA_DIR_ENCODING, &enc)) {
        PJ_LOG(2, (kSender, "pjmedia_vid_stream_get_port failed"));
        return st;
    }
    if (pj_status_t st = openWindow(m->cap_dev, PJMEDIA_DIR_CAPTURE, enc, stream, &m->cap_win)) return st;
    // The capture device's own events (a shared screen that changed its size and waits for
    // its restart) reach the call as the stream's do.
    pjmedia_event_subscribe(nullptr, forwardStreamEvent, eventKey(callIdOf(call), idx),
                            pjmedia_vid_port_get_stream(portOf(m->cap_win)));
    return PJ_SUCCESS;
}

void teardownRx(pjsua_impl::Call *call, unsigned idx) { releaseWindow(&vidMedia(call, idx)->rend_win); }

void teardownTx(pjsua_impl::Call *call, unsigned idx) {
    VidMedia *m = vidMedia(call, idx);
    unshareSelfView(m);
    pjmedia_vid_port *vp = portOf(m->cap_win);
    if (!vp) return;
    const pjmedia_vid_dev_capture_cb count{pjmedia_vid_stream_capture_cb};
    pjmedia_vid_port_unreg_cb(vp, &count);
    pjmedia_event_unsubscribe(nullptr, forwardStreamEvent, eventKey(callIdOf(call), idx), pjmedia_vid_port_get_stream(vp));
    releaseWindow(&m->cap_win);
}

// Operations 6 to 9: one side of the media's stream paused and its port torn down, or resumed
// and set up again (1 when that fails); 0 when the side already is as asked.
pj_status_t setRunning(pjsua_impl::Call *call, int medIdx, unsigned dir, bool on) {
    pjmedia_vid_stream *stream = nullptr;
    if (pj_status_t st = videoStream(call, medIdx, &stream)) return st;
    const unsigned idx = medIdx == -1 ? unsigned(firstVideo(call, true)) : unsigned(medIdx);
    if (pjmedia_vid_stream_is_running(stream, dir) == on) return PJ_SUCCESS;
    const bool rx = dir == PJMEDIA_DIR_DECODING;
    if (on) {
        pjmedia_vid_stream_resume(stream, dir);
        return (rx ? setupRx(call, idx, stream) : setupTx(call, idx, stream)) == PJ_SUCCESS ? PJ_SUCCESS : 1;
    }
    pj_status_t st = pjmedia_vid_stream_pause(stream, dir);
    if (rx) {
        teardownRx(call, idx);
    } else if (findPreview(vidMedia(call, idx)->cap_dev) >= 0 || vidMedia(call, idx)->shared_view >= 0) {
        // A self view whose camera the stream shares is the stream's preview as much as one of
        // its own: paused, the stream lets it go.
        teardownTx(call, idx);
    } else {
        PJ_LOG(4, (kSender, "Not able to find wid for capture dev %d", vidMedia(call, idx)->cap_dev));
    }
    return st;
}

pj_status_t changeCapDev(pjsua_impl::Call *call, pjsua_call_id call_id, const pjsua_call_vid_strm_op_param &p);
pj_status_t setCapView(pjsua_impl::Call *call, const pjsua_call_vid_strm_op_param &p);

// A fresh video line for the media index on the transport's address.
pj_status_t videoLine(pjmedia_transport *tp, unsigned idx, pjmedia_sdp_media *out) {
    pjmedia_transport_info ti;
    if (pj_status_t st = tp->get_info(&ti)) return st;
    pjmedia_sock_info si;
    si.addr = pj_sockaddr_print(&ti.rtp_addr);
    si.rtp_port = uint16_t(pj_sockaddr_get_port(&ti.rtp_addr));
    *out = pjmedia_sdp_media{};
    return pjmedia_endpt_create_video_sdp(state().media_cfg.vid_endpt, si, idx, out);
}

void setDirection(pjmedia_sdp_media &m, unsigned dir) {
    for (const char *a : {"sendrecv", "sendonly", "recvonly", "inactive"}) pjmedia_sdp_attr_remove_all(m.attr, a);
    const char *name = dir == PJMEDIA_DIR_ENCODING_DECODING ? "sendrecv"
                       : dir == PJMEDIA_DIR_ENCODING        ? "sendonly"
                       : dir == PJMEDIA_DIR_DECODING        ? "recvonly"
                                                            : "inactive";
    m.attr.push_back({name, {}, false});
}

// Lets the line's transport add what it needs, then sends the offer.
pj_status_t encodeAndReoffer(pjsua_call_id call_id, pjmedia_transport *tp, unsigned idx, pjmedia_sdp_session &offer) {
    pj_status_t st = tp->media_create(0, nullptr, idx);
    if (st == PJ_SUCCESS) st = tp->encode_sdp(&offer, idx, nullptr);
    return st == PJ_SUCCESS ? call_reoffer_sdp(call_id, offer) : st;
}

// Operation 1: a video line added to the call's active description and re-offered.
pj_status_t call_add_video(pjsua_impl::Call *call, pjsua_call_id call_id, const pjsua_call_vid_strm_op_param &p) {
    const pjmedia_sdp_session *local = activeLocal(call);
    if (!local) return PJ_EINVALIDOP;
    const unsigned idx = unsigned(local->media.size());
    if (idx >= PJSUA_MAX_MEDIA_IDX) return PJ_ETOOMANY;
    if (call->state != PJSIP_INV_STATE_CONFIRMED) return call_reoffer_sdp(call_id, *local);  // the state's answer
    pjmedia_transport *tp = nullptr;
    if (pj_status_t st = createMediaTransport(call_id, idx, &tp)) return st;
    // An ICE transport is made with the lock let go: the description may have moved on.
    local = activeLocal(call);
    if (!local || local->media.size() != idx) return PJ_EBUSY;
    pjmedia_sdp_session offer = *local;
    offer.media.emplace_back();
    if (pj_status_t st = videoLine(tp, idx, &offer.media.back())) return st;
    if (p.dir != PJMEDIA_DIR_ENCODING_DECODING) setDirection(offer.media.back(), p.dir);
    VidMedia *m = vidMedia(call, idx);
    *m = VidMedia{};
    m->cap_dev = withDefault(p.cap_dev);
    if (pj_status_t st = encodeAndReoffer(call_id, tp, idx, offer)) return st;
    ++call->setting.vid_cnt;
    return PJ_SUCCESS;
}

// Operations 2 and 3: one video line removed or turned to another direction. Only that line
// is renegotiated; the others keep their transports and streams through the exchange.
pj_status_t call_modify_video(pjsua_impl::Call *call, pjsua_call_id call_id, const pjsua_call_vid_strm_op_param &p,
                              bool remove) {
    unsigned idx = 0;
    if (pj_status_t st = resolve(call, p.med_idx, &idx)) return st;
    if (!isVideo(call, idx)) return PJ_EINVAL;
    VidMedia *m = vidMedia(call, idx);
    pjmedia_transport *tp = idx < call->media_tp.size() ? call->media_tp[idx] : nullptr;
    const unsigned dir = remove ? unsigned(PJMEDIA_DIR_NONE) : p.dir;
    // Nothing to do: asked before the transport is touched, so a no-op leaves the line working.
    if (remove ? (!tp || m->tp_disabled) : (dir == mediaDir(call, idx) && !p.reset_transport)) return PJ_SUCCESS;
    if (call->state != PJSIP_INV_STATE_CONFIRMED) return call_reoffer_sdp(call_id, *activeLocal(call));
    if (p.value_ptr) pjsua_call_apply_turn_setting(static_cast<const pjsua_call_setting *>(p.value_ptr));
    const bool counted = streamOf(call, idx) != nullptr;
    if (p.reset_transport) {
        closeMediaTransport(call_id, idx);
        tp = nullptr;
    }
    pjmedia_sdp_session offer = *activeLocal(call);
    pjmedia_sdp_media &line = offer.media[idx];
    if (remove) {
        m->tp_disabled = true;
        line.desc.port = 0;
    } else {
        if (!tp) {
            if (pj_status_t st = createMediaTransport(call_id, idx, &tp)) return st;
        }
        m->tp_disabled = false;
        if (line.desc.port == 0) {
            if (pj_status_t st = videoLine(tp, idx, &line)) return st;
        }
        setDirection(line, dir);
        if (idx == kContentMedia && !pjmedia_sdp_attr_find(line.attr, "content"))
            line.attr.push_back({"content", "slides", true});
    }
    // Every other line of the first three is left alone when the answer arrives.
    call->skip_update.assign(std::max<std::size_t>(offer.media.size(), 3), false);
    for (unsigned i = 0; i < 3; ++i) call->skip_update[i] = i != idx;
    pj_status_t st = remove ? call_reoffer_sdp(call_id, offer) : encodeAndReoffer(call_id, tp, idx, offer);
    if (st != PJ_SUCCESS) {
        call->skip_update.clear();
        return st;
    }
    if (remove && call->setting.vid_cnt) --call->setting.vid_cnt;
    else if (!remove && !counted) ++call->setting.vid_cnt;
    return PJ_SUCCESS;
}

// Keeps where the stream's sequence and timestamp ended, for the media's next stream.
void storeSeq(VidMedia *m, pjmedia_vid_stream *stream) {
    pjmedia_vid_stream_counters c;
    pjmedia_vid_stream_get_counters(stream, &c);
    PJ_LOG(4, (kSender, "Seq #: old = %d, new = %d", int(m->last_seq), int(c.last_tx_seq)));
    if (c.last_tx_seq == 0) return;
    m->last_seq = c.last_tx_seq;
    m->last_ts = c.last_tx_ts;
    m->seq_mask = 3;
}

}  // namespace

pj_status_t pjsua_call_on_keyframe_info(pjsua_call_id call_id, const std::string &body) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (body.find("picture_fast_update") == std::string::npos) return PJ_ENOTSUP;
    PJ_LOG(4, (kSender, "Received keyframe request via SIP INFO"));
    for (pjmedia_vid_stream *stream : call->vid_streams)
        if (stream) pjmedia_vid_stream_force_keyframe(stream);
    return PJ_SUCCESS;
}

void pjsua_media_check_keyframe_fb(pjsua_call_id call_id, const pjmedia_sdp_session *remote) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call || !remote) return;
    for (const pjmedia_sdp_media &m : remote->media)
        for (const pjmedia_sdp_attr &a : m.attr) {
            if (a.name != "rtcp-fb") continue;
            if (a.value.find("fir") != std::string::npos)
                PJ_LOG(5, (kSender, "Can send keyframe request via RTCP FIR"));
            else if (a.value.find("pli") != std::string::npos)
                PJ_LOG(5, (kSender, "Can send keyframe request via RTCP PLI"));
        }
    call->keyframe_method = narrowKeyframeMethod(call->keyframe_method, *remote);
}

unsigned pjsua_call_get_keyframe_method(pjsua_call_id call_id) {
    Guard guard(state().lock);
    const pjsua_impl::Call *call = callOf(call_id);
    return call ? call->keyframe_method : 0;
}

namespace {

std::string fourcc(pjmedia_event_type t) {
    std::string s(4, ' ');
    for (unsigned i = 0; i < 4; ++i) s[i] = char((t >> (8 * i)) & 0xFF);
    return s;
}

// A missing key frame asked for in the way the far end understands, at most once per
// interval of three round trips.
void requestKeyframe(pjsua_impl::Call *call, pjsua_call_id call_id, unsigned idx, pjmedia_vid_stream *stream) {
    uint32_t rttMs = 500;
    if (stream) {
        pjmedia_rtcp_stat stat;
        if (pjmedia_vid_stream_get_stat(stream, &stat) == PJ_SUCCESS) rttMs = stat.rtt_us / 1000;
    }
    const pj::Clock &clock = state().clock ? *state().clock : pj::SystemClock::instance();
    const std::int64_t now = clock.nowMs();
    VidMedia *m = vidMedia(call, idx);
    switch (keyframeRequestDue(call->keyframe_method, m->keyframe_req_ms, now, rttMs)) {
        case KeyframeRequest::None: return;
        case KeyframeRequest::SipInfo: {
            // Not in a dialog that is not up yet or is being ended by our BYE.
            if (call->state != PJSIP_INV_STATE_CONFIRMED || call->bye_sent) return;
            PJ_LOG(4, (kSender, "Sending video keyframe request via SIP INFO"));
            pjsua_msg_data md;
            md.content_type = kKeyframeInfoType;
            md.msg_body = kKeyframeInfoBody;
            if (pjsua_call_send_request(call_id, "INFO", &md) != PJ_SUCCESS) {
                PJ_LOG(3, (kSender, "Failed requesting keyframe via SIP INFO"));
                return;
            }
            break;
        }
        case KeyframeRequest::Fir:
            PJ_LOG(4, (kSender, "Sending FIR for media idx %d", int(idx)));
            if (stream) pjmedia_vid_stream_send_fir(stream);
            break;
        case KeyframeRequest::Pli:
            PJ_LOG(4, (kSender, "Sending PLI for media idx %d", int(idx)));
            if (stream) pjmedia_vid_stream_send_pli(stream);
            break;
    }
    // Looked up again: sending the INFO may have grown the call's media records.
    vidMedia(call, idx)->keyframe_req_ms = now;
}

}  // namespace

void pjsua_impl::callMediaOnEvent(pjsua_call_id call_id, unsigned idx, const pjmedia_event &event) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return;
    if (idx >= mediaCount(call)) {
        PJ_LOG(4, (kSender, "Event %s sent with invalid media idx %d", fourcc(event.type).c_str(), int(idx)));
        return;
    }
    pjmedia_vid_stream *stream = isVideo(call, idx) ? streamOf(call, idx) : nullptr;
    switch (event.type) {
        case PJMEDIA_EVENT_KEYFRAME_MISSING: requestKeyframe(call, call_id, idx, stream); break;
        case PJMEDIA_EVENT_PLI:
            PJ_LOG(4, (kSender, "Sending PLI for media idx %d", int(idx)));
            if (stream) pjmedia_vid_stream_send_pli(stream);
            break;
        case PJMEDIA_EVENT_SLI:
            PJ_LOG(4, (kSender, "Sending SLI for media idx %d", int(idx)));
            if (stream)
                pjmedia_vid_stream_send_sli(stream, unsigned(event.values[0]), unsigned(event.values[1]),
                                            unsigned(event.values[2]));
            break;
        case PJMEDIA_EVENT_RPSI:
            PJ_LOG(4, (kSender, "Sending RPSI for media idx %d", int(idx)));
            if (stream) pjmedia_vid_stream_send_rpsi(stream, uint32_t(event.values[0]));
            break;
        default: break;
    }
}

void pjsua_impl::vidStreamDestroy(pjsua_call_id call_id, unsigned media_idx, pjmedia_vid_stream *stream) {
    PJ_LOG(4, (kSender, "Stopping video stream.."));
    if (pjsua_impl::Call *call = callOf(call_id)) {
        teardownTx(call, media_idx);
        teardownRx(call, media_idx);
        // The frame being encoded still goes out: the next stream continues after its packets
        // (read before, a first frame sent late left the next stream on a new sequence under the
        // same SSRC, which the far end took for old packets and dropped).
        pjmedia_vid_stream_stop_sending(stream);
        storeSeq(vidMedia(call, media_idx), stream);
    }
    pjmedia_event_unsubscribe(nullptr, forwardStreamEvent, eventKey(call_id, media_idx), stream);
    pjmedia_vid_stream_destroy(stream);
}

pjmedia_vid_stream *pjsua_impl::vidStreamCreate(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport,
                                                const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote) {
    pjmedia_endpt *endpt = state().media_cfg.vid_endpt;
    pjmedia_vid_stream_info si;
    if (pj_status_t st = pjmedia_vid_stream_info_from_sdp(&si, endpt, local, remote, media_idx, nullptr, nullptr)) {
        PJ_LOG(2, (kSender, "Call %d: unable to create video stream info (%d)", call_id, st));
        return nullptr;
    }
    return vidChannelUpdate(call_id, media_idx, transport, si);
}

pjmedia_vid_stream *pjsua_impl::vidChannelUpdate(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport,
                                                 pjmedia_vid_stream_info &si) {
    PJ_LOG(4, (kSender, "Video channel update.."));
    pjsua_impl::Call *call = callOf(call_id);
    if (!call || si.dir == PJMEDIA_DIR_NONE) return nullptr;
    pjmedia_endpt *endpt = state().media_cfg.vid_endpt;
    VidMedia *m = vidMedia(call, media_idx);
    m->dir = si.dir;
    if (call->acc_id >= 0 && call->acc_id < PJSUA_MAX_ACC) {
        const pjsua_acc_config &acc = state().accounts[std::size_t(call->acc_id)].cfg;
        si.rc_method = acc.vid_rc_method;
        si.rc_bandwidth = acc.vid_rc_bandwidth;
    }
    if (media_idx == kContentMedia) {
        // Shared content blocks to its bandwidth rather than bursting a large slide change.
        si.rc_method = PJMEDIA_VID_STREAM_RC_SIMPLE_BLOCKING;
        si.rc_bandwidth = std::min<uint32_t>(si.rc_bandwidth, kContentMaxBandwidth);
    }
    // Nothing is sent before the line's ICE completes; the re-offer that follows brings the
    // stream back with its sending side.
    if (!iceCompleteOrNone(call_id, media_idx)) si.dir &= ~unsigned(PJMEDIA_DIR_ENCODING);
    if (si.dir == PJMEDIA_DIR_NONE) return nullptr;
    if (si.codec_param) {
        pjmedia_video_format_detail &enc = si.codec_param->enc_fmt.det.vid;
        if (m->size_set) {
            enc.size = {m->width, m->height};
            enc.fps = {m->fps_num, m->fps_denum};
        } else if (si.dir & PJMEDIA_DIR_ENCODING) {
            fitEncoderToCamera(m->cap_dev, &enc, findSelfView(m->cap_dev) >= 0);
        }
        if (m->bitrate) enc.avg_bps = m->bitrate;
    }
    // Every stream of the media is the same source to the far end.
    if (!m->ssrc) m->ssrc = si.ssrc;
    si.ssrc = m->ssrc;
    if (m->seq_mask == 3) {
        // The next packet and frame after the previous stream's last ones.
        const pjmedia_ratio fps = si.codec_param ? si.codec_param->enc_fmt.det.vid.fps : pjmedia_ratio{30, 1};
        si.cont_seq = uint16_t(m->last_seq + 1);
        si.cont_ts = m->last_ts + (fps.num > 0 && fps.denum > 0 ? uint32_t(90000LL * fps.denum / fps.num) : 3000u);
        si.cont_mask = 3;
    }
    pjmedia_vid_stream *stream = nullptr;
    if (pj_status_t st = pjmedia_vid_stream_create(endpt, &si, transport, nullptr, &stream)) {
        PJ_LOG(2, (kSender, "Encoder pjmedia_vid_stream_create failed (%d)", st));
        return nullptr;
    }
    pjmedia_event_subscribe(nullptr, forwardStreamEvent, eventKey(call_id, media_idx), stream);
    pjmedia_vid_stream_start(stream);
    // Without devices the stream still runs; the sides can be set up again by operations 6 and 8.
    if ((si.dir & PJMEDIA_DIR_DECODING) && setupRx(call, media_idx, stream) != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "Call %d: no render side for media %u", call_id, media_idx));
    if ((si.dir & PJMEDIA_DIR_ENCODING) && setupTx(call, media_idx, stream) != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "Call %d: no capture side for media %u", call_id, media_idx));
    return stream;
}

void pjsua_call_vid_strm_op_param_default(pjsua_call_vid_strm_op_param *param) {
    if (param) *param = pjsua_call_vid_strm_op_param{};
}

pj_status_t pjsua_call_set_vid_strm(pjsua_call_id call_id, int op, const pjsua_call_vid_strm_op_param *param) {
    if (call_id < 0 || call_id >= PJSUA_MAX_CALLS || op == 0) return PJ_EINVAL;
    if (op < 0 || op > PJSUA_CALL_VID_STRM_SET_NACK_RETRANSMITS) return PJ_EINVALIDOP;
    if (op != PJSUA_CALL_VID_STRM_SEND_TMMBR && op != PJSUA_CALL_VID_STRM_SET_OUTBOUND_LOSS_RATE)
        PJ_LOG(4, (kSender, "Call %d: set video stream, op=%d", call_id, op));
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    pjsua_call_vid_strm_op_param p;
    if (param) p = *param;
    switch (op) {
        case PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV: return changeCapDev(call, call_id, p);
        case PJSUA_CALL_VID_STRM_SET_CAP_VIEW: return setCapView(call, p);
        case PJSUA_CALL_VID_STRM_ADD: return call_add_video(call, call_id, p);
        case PJSUA_CALL_VID_STRM_REMOVE: return call_modify_video(call, call_id, p, true);
        case PJSUA_CALL_VID_STRM_CHANGE_DIR: return call_modify_video(call, call_id, p, false);
        case PJSUA_CALL_VID_STRM_START_RX:
        case PJSUA_CALL_VID_STRM_STOP_RX:
            return setRunning(call, p.med_idx, PJMEDIA_DIR_DECODING, op == PJSUA_CALL_VID_STRM_START_RX);
        case PJSUA_CALL_VID_STRM_START_TRANSMIT:
        case PJSUA_CALL_VID_STRM_STOP_TRANSMIT:
            return setRunning(call, p.med_idx, PJMEDIA_DIR_ENCODING, op == PJSUA_CALL_VID_STRM_START_TRANSMIT);
        default: break;
    }
    pjmedia_vid_stream *stream = nullptr;
    if (pj_status_t st = videoStream(call, p.med_idx, &stream)) return st;
    const int idx = p.med_idx == -1 ? firstVideo(call, true) : p.med_idx;
    switch (op) {
        case PJSUA_CALL_VID_STRM_SEND_KEYFRAME: return pjmedia_vid_stream_force_keyframe(stream);
        case PJSUA_CALL_VID_STRM_SEND_TMMBR: return pjmedia_vid_stream_send_tmmbr(stream, p.value1, p.value2);
        case PJSUA_CALL_VID_STRM_SEND_TMMBN: return pjmedia_vid_stream_send_tmmbn(stream, p.value1, p.value2);
        case PJSUA_CALL_VID_STRM_ENABLE_RTX:
        case PJSUA_CALL_VID_STRM_DISABLE_RTX: {
            const bool on = op == PJSUA_CALL_VID_STRM_ENABLE_RTX;
            PJ_LOG(6, (kSender, "%s: med_idx %d, enable=%d", "call_send_vid_enable_rtx", idx, int(on)));
            return pjmedia_vid_stream_enable_rtx(stream, on);
        }
        case PJSUA_CALL_VID_STRM_SET_RTX_DELAY: {
            uint32_t ms = 0;
            if (!valueOf(p, &ms)) return PJ_EINVAL;
            PJ_LOG(6, (kSender, "%s: med_idx %d, delay=%u", "call_send_vid_set_rtx_delay", idx, ms));
            PJ_LOG(6, (kSender, "%s: call_med->type=%d, call_med->strm.v.stream=%x", "call_send_vid_set_rtx_delay",
                       int(PJMEDIA_TYPE_VIDEO), unsigned(uintptr_t(stream))));
            return pjmedia_vid_stream_set_rtx_delay(stream, ms);
        }
        case PJSUA_CALL_VID_STRM_SET_OUTBOUND_LOSS_RATE: {
            float loss = 0;
            if (!valueOf(p, &loss) || !(loss >= 0.f && loss <= 1.f)) return PJ_EINVAL;
            PJ_LOG(6, (kSender, "%s med_idx %d, loss=%f", "call_send_vid_set_outbound_loss_rate", idx, double(loss)));
            return pjmedia_vid_stream_set_outbound_loss_rate(stream, loss);
        }
        case PJSUA_CALL_VID_STRM_SET_NACK_RETRANSMITS: {
            uint32_t n = 0;
            if (!valueOf(p, &n)) return PJ_EINVAL;
            PJ_LOG(6, (kSender, "%s med_idx %d, num_nack_retransmits=%u", "call_send_vid_set_rtx_num_nack_retransmits", idx, n));
            return pjmedia_vid_stream_set_rtx_num_nack_retransmits(stream, n);
        }
        default: return PJ_EINVALIDOP;
    }
}

int pjsua_call_get_vid_stream_idx(pjsua_call_id call_id) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    return call ? firstVideo(call, false) : -1;
}

int pjsua_call_has_vid_stream(pjsua_call_id call_id, int med_idx) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (med_idx == -1) med_idx = firstVideo(call, false);
    if (med_idx < 0 || static_cast<unsigned>(med_idx) >= mediaCount(call)) return PJ_EINVAL;
    return isVideo(call, unsigned(med_idx)) && streamOf(call, unsigned(med_idx)) ? 1 : 0;
}

int pjsua_call_vid_stream_is_running(pjsua_call_id call_id, int med_idx, unsigned dir) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (med_idx == -1) med_idx = firstVideo(call, false);
    if (med_idx < 0 || static_cast<unsigned>(med_idx) >= mediaCount(call)) return PJ_EINVAL;
    const unsigned idx = unsigned(med_idx);
    pjmedia_vid_stream *stream = streamOf(call, idx);
    if (!isVideo(call, idx) || !stream || !dir || (mediaDir(call, idx) & dir) != dir) return 0;
    return pjmedia_vid_stream_is_running(stream, dir) ? 1 : 0;
}

pj_status_t pjsua_call_get_vid_stream(pjsua_call_id call_id, pjmedia_vid_stream **stream) {
    if (!stream) return PJ_EINVAL;
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    const int idx = firstVideo(call, false);
    if (idx < 0) return PJ_EINVAL;
    *stream = streamOf(call, unsigned(idx));
    return *stream ? PJ_SUCCESS : PJ_EGONE;
}

namespace {
// The stream of the call's video media (pjsua_call_get_vid_stream_idx), or null.
pjmedia_vid_stream *callVideo(pjsua_call_id call_id) {
    pjmedia_vid_stream *stream = nullptr;
    return pjsua_call_get_vid_stream(call_id, &stream) == PJ_SUCCESS ? stream : nullptr;
}
}  // namespace

int pjsua_call_vid_set_rtcp_stat_once(pjsua_call_id call_id, sta1_item stat) {
    Guard guard(state().lock);
    pjmedia_vid_stream *stream = callVideo(call_id);
    return stream ? pjmedia_vid_stream_set_rtcp_stat_once(stream, stat) : PJ_EINVAL;
}

int pjsua_call_vid_set_rtcp_stat(pjsua_call_id call_id, sta1_item stat) {
    Guard guard(state().lock);
    pjmedia_vid_stream *stream = callVideo(call_id);
    return stream ? pjmedia_vid_stream_set_rtcp_stat(stream, stat) : PJ_EINVAL;
}

int pjsua_call_vid_set_rtcp_stats(pjsua_call_id call_id, const sta1_item *stats, unsigned count) {
    if (!stats && count) return PJ_EINVAL;
    Guard guard(state().lock);
    pjmedia_vid_stream *stream = callVideo(call_id);
    if (!stream) return PJ_EINVAL;
    for (unsigned i = 0; i < count; ++i) pjmedia_vid_stream_set_rtcp_stat(stream, stats[i]);
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_vid_set_yuv_capture(pjsua_call_id call_id, bool enable, int flag, const char *prefix) {
    if (flag != 1) return PJ_SUCCESS;
    Guard guard(state().lock);
    pjmedia_vid_stream *stream = callVideo(call_id);
    return stream ? pjmedia_vid_stream_set_yuv_capture(stream, enable, prefix) : PJ_EINVAL;
}

void pjsua_call_vid_set_rc_bandwidth(pjsua_call_id call_id, unsigned method, uint32_t bandwidth, int med_idx) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call || med_idx < 0 || unsigned(med_idx) >= mediaCount(call) || !isVideo(call, unsigned(med_idx))) return;
    if (pjmedia_vid_stream *stream = streamOf(call, unsigned(med_idx)))
        pjmedia_vid_stream_set_rc_bandwidth(stream, method, bandwidth);
}

pj_status_t pjsua_call_vid_send_fir(pjsua_call_id call_id, int med_idx) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call || med_idx < 0 || unsigned(med_idx) >= mediaCount(call)) return PJ_EINVAL;
    pjmedia_vid_stream *stream = isVideo(call, unsigned(med_idx)) ? streamOf(call, unsigned(med_idx)) : nullptr;
    return stream ? pjmedia_vid_stream_send_fir(stream) : PJ_EINVAL;
}

namespace {
// The appliers' common part: 0 with nothing done for an index out of range.
template <class F>
pj_status_t apply(pjsua_call_id call_id, int med_idx, F &&f) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call || med_idx < 0 || unsigned(med_idx) >= mediaCount(call)) return PJ_SUCCESS;
    pjmedia_vid_stream *stream = isVideo(call, unsigned(med_idx)) ? streamOf(call, unsigned(med_idx)) : nullptr;
    return stream ? f(stream) : PJ_EINVAL;
}
}  // namespace

pj_status_t pjsua_call_vid_apply_bitrate(pjsua_call_id call_id, int med_idx, uint32_t bitrate) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) {
        PJ_LOG(4, (kSender, "Apply video bitrate: %d", int(bitrate)));
        // The media's next stream starts at the rate applied last.
        vidMedia(callOf(call_id), unsigned(med_idx))->bitrate = bitrate;
        return pjmedia_vid_stream_set_bitrate(s, bitrate);
    });
}

pj_status_t pjsua_call_vid_apply_size(pjsua_call_id call_id, int med_idx, unsigned width, unsigned height, unsigned third) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) {
        PJ_LOG(4, (kSender, "Apply video size : %dX%d", int(width), int(height)));
        return pjmedia_vid_stream_set_size(s, width, height, third);
    });
}

pj_status_t pjsua_call_vid_apply_temporal_layers(pjsua_call_id call_id, int med_idx, unsigned layers) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) {
        PJ_LOG(4, (kSender, "Apply video temporal layers: %d", int(layers)));
        return pjmedia_vid_stream_set_temporal_layers(s, layers);
    });
}

pj_status_t pjsua_call_vid_enable_fec(pjsua_call_id call_id, int med_idx, bool enable) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) {
        PJ_LOG(4, (kSender, "Enabling video fec: %s", enable ? "true" : "false"));
        return pjmedia_vid_stream_enable_fec(s, enable);
    });
}

pj_status_t pjsua_call_vid_set_encoder_flag(pjsua_call_id call_id, int med_idx, uint32_t value) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) { return pjmedia_vid_stream_set_encoder_value(s, value); });
}

pj_status_t pjsua_call_vid_set_rdc_state(pjsua_call_id call_id, int med_idx, unsigned state) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) { return pjmedia_vid_stream_set_rdc_state(s, state); });
}

pj_status_t pjsua_call_vid_push_rdc_input(pjsua_call_id call_id, int med_idx, const kst_rdc_input &input) {
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) { return vid_stream_push_rdc_input(s, input); });
}

pj_status_t pjsua_call_vid_drain_rdc_input(pjsua_call_id call_id, int med_idx, std::vector<kst_rdc_input> *out) {
    if (!out) return PJ_EINVAL;
    return apply(call_id, med_idx, [&](pjmedia_vid_stream *s) {
        vid_stream_drain_rdc_input(s, out);
        return PJ_SUCCESS;
    });
}

namespace {

// A capture device id (-1: the default one) that names a capture device.
bool captureDevice(pjmedia_vid_dev_index id, pjmedia_vid_dev_index *out) {
    pjmedia_vid_dev_info info;
    if (pjmedia_vid_dev_get_info(id, &info) != PJ_SUCCESS || !(info.dir & PJMEDIA_DIR_CAPTURE)) return false;
    *out = info.id;
    return true;
}

// Operation 4: a fast switch on the running capture device, else the capture side re-wired.
pj_status_t changeCapDev(pjsua_impl::Call *call, pjsua_call_id call_id, const pjsua_call_vid_strm_op_param &p) {
    unsigned idx = 0;
    if (pj_status_t st = resolve(call, p.med_idx, &idx)) return st;
    pjmedia_vid_dev_index dev = 0;
    if (!isVideo(call, idx) || !captureDevice(p.cap_dev, &dev)) return PJ_EINVAL;
    VidMedia *m = vidMedia(call, idx);
    VidWindow *running = window(m->cap_win);
    // The device already capturing for the media: nothing to switch.
    if (running && running->preview_cap_id == dev) {
        m->cap_dev = dev;
        return PJ_SUCCESS;
    }
    if (VidWindow *w = running) {
        pjmedia_vid_dev_switch_param sw{dev, p.value_ptr};
        if (pjmedia_vid_port_get_stream(w->vp)->set_cap(PJMEDIA_VID_DEV_CAP_SWITCH, &sw) == PJ_SUCCESS) {
            w->preview_cap_id = dev;
            m->cap_dev = dev;
            return PJ_SUCCESS;
        }
    }
    pjmedia_vid_stream *stream = streamOf(call, idx);
    const pjmedia_vid_dev_index old = m->cap_dev;
    teardownTx(call, idx);
    m->cap_dev = dev;
    if (!stream || !(m->dir & PJMEDIA_DIR_ENCODING)) return PJ_SUCCESS;
    if (pj_status_t st = setupTx(call, idx, stream)) {
        PJ_LOG(2, (kSender, "Call %d: error changing capture device to %d", call_id, dev));
        m->cap_dev = old;
        setupTx(call, idx, stream);
        return st;
    }
    if (!pjmedia_vid_stream_is_running(stream, PJMEDIA_DIR_ENCODING)) pjmedia_vid_stream_resume(stream, PJMEDIA_DIR_ENCODING);
    return PJ_SUCCESS;
}

// Operation 5: the view handed to the media's running capture device; its answer unchanged.
pj_status_t setCapView(pjsua_impl::Call *call, const pjsua_call_vid_strm_op_param &p) {
    unsigned idx = 0;
    if (pj_status_t st = resolve(call, p.med_idx, &idx)) return st;
    pjmedia_vid_dev_index dev = 0;
    pjmedia_vid_port *vp = portOf(vidMedia(call, idx)->cap_win);
    if (!isVideo(call, idx) || !vp || !captureDevice(p.cap_dev, &dev)) return PJ_EINVAL;
    pjmedia_vid_dev_switch_param view{dev, p.value_ptr};
    return pjmedia_vid_port_get_stream(vp)->set_cap(PJMEDIA_VID_DEV_CAP_SET_VIEW, &view);
}

// The media of a call id and index (-1: the first active video media) for the stored values.
pj_status_t storedMedia(pjsua_call_id call_id, int med_idx, pjsua_impl::Call **call, unsigned *idx) {
    *call = callOf(call_id);
    if (!*call) return PJ_ENOTFOUND;
    if (med_idx == -1) med_idx = firstVideo(*call, true);
    if (med_idx < 0 || unsigned(med_idx) >= mediaCount(*call) || !isVideo(*call, unsigned(med_idx))) return PJ_ENOTFOUND;
    *idx = unsigned(med_idx);
    return PJ_SUCCESS;
}

// As storedMedia, and before the call's first answer an explicit index too: the devices chosen
// while the offer is out are the ones the answer's streams open (without them the camera line
// took the first capture device, which may be a screen).
pj_status_t deviceMedia(pjsua_call_id call_id, int med_idx, pjsua_impl::Call **call, unsigned *idx) {
    *call = callOf(call_id);
    if (!*call) return PJ_ENOTFOUND;
    if (activeLocal(*call) || med_idx < 0) return storedMedia(call_id, med_idx, call, idx);
    if (unsigned(med_idx) >= PJSUA_MAX_MEDIA_IDX) return PJ_ENOTFOUND;
    *idx = unsigned(med_idx);
    return PJ_SUCCESS;
}

}  // namespace

pj_status_t pjsua_call_vid_find_and_apply(pjsua_call_id call_id, int med_idx, unsigned width, unsigned height,
                                          int fps_num, int fps_denum) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = nullptr;
    unsigned idx = 0;
    if (pj_status_t st = storedMedia(call_id, med_idx, &call, &idx)) return st;
    if (!width || !height || fps_num <= 0 || fps_denum <= 0) return PJ_EINVAL;
    VidMedia *m = vidMedia(call, idx);
    m->width = width;
    m->height = height;
    m->fps_num = fps_num;
    m->fps_denum = fps_denum;
    m->size_set = true;
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_vid_find_and_apply2(pjsua_call_id call_id, int med_idx, pjmedia_vid_dev_index cap_dev,
                                           pjmedia_vid_dev_index rend_dev, pjmedia_vid_dev_index prev_rend_dev) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = nullptr;
    unsigned idx = 0;
    if (pj_status_t st = deviceMedia(call_id, med_idx, &call, &idx)) return st;
    VidMedia *m = vidMedia(call, idx);
    m->cap_dev = withDefault(cap_dev);
    m->rend_dev = withDefault(rend_dev);
    m->prev_rend_dev = withDefault(prev_rend_dev == PJMEDIA_VID_DEFAULT_CAPTURE_DEV ? PJMEDIA_VID_DEFAULT_RENDER_DEV
                                                                                   : prev_rend_dev);
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_vid_stream_create(pjsua_call_id call_id, unsigned dir, int med_idx, const char *local_pt,
                                         const char *remote_pt) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (med_idx == -1) med_idx = firstVideo(call, false);
    if (med_idx < 0 || unsigned(med_idx) >= mediaCount(call) || !isVideo(call, unsigned(med_idx))) return PJ_EINVAL;
    const unsigned idx = unsigned(med_idx);
    // The new stream's information is read before the running stream stops: a payload type
    // the descriptions cannot give leaves the camera sending as it was.
    pjmedia_vid_stream_info si;
    if (dir != PJMEDIA_DIR_NONE) {
        const pjmedia_sdp_session *local = activeLocal(call), *remote = nullptr;
        if (!local || pjmedia_sdp_neg_get_active_remote(call->neg, &remote) != PJ_SUCCESS) return PJ_EINVALIDOP;
        if (pj_status_t st = pjmedia_vid_stream_info_from_sdp(&si, state().media_cfg.vid_endpt, *local, *remote, idx,
                                                              local_pt, remote_pt)) {
            PJ_LOG(2, (kSender, "Unable to create video stream info"));
            return st;
        }
        si.dir = dir;
    }
    VidMedia *m = vidMedia(call, idx);
    const unsigned oldDir = m->dir;
    m->dir = dir;
    std::optional<pjmedia_vid_stream_info> previous;
    if (pjmedia_vid_stream *old = streamOf(call, idx)) {
        previous.emplace();
        if (pjmedia_vid_stream_get_info(old, &*previous) != PJ_SUCCESS) previous.reset();
        call->vid_streams[idx] = nullptr;
        if (idx < call->streams.size() && call->streams[idx] == old) call->streams[idx] = nullptr;
        vidStreamDestroy(call_id, idx, old);
        if (state().ua_cfg.cb.on_stream_destroyed) state().ua_cfg.cb.on_stream_destroyed(call_id, old, idx);
    }
    if (streamOf(call, idx)) {
        PJ_LOG(4, (kSender, "Stream is already present."));
        return PJ_SUCCESS;
    }
    if (dir == PJMEDIA_DIR_NONE) return PJ_SUCCESS;
    pjmedia_transport *tp = idx < call->media_tp.size() ? call->media_tp[idx] : nullptr;
    pjmedia_vid_stream *stream = vidChannelUpdate(call_id, idx, tp, si);
    pj_status_t result = PJ_SUCCESS;
    if (!stream) {
        PJ_LOG(2, (kSender, "Unable to update video channel"));
        result = PJ_EUNKNOWN;
        // The new codec could not be opened: the stream it replaced comes back as it ran, so a
        // failed switch never leaves the call without its camera.
        if (previous) {
            previous->dir = oldDir;
            stream = vidChannelUpdate(call_id, idx, tp, *previous);
        }
        if (!stream) return result;
    }
    if (call->vid_streams.size() <= idx) call->vid_streams.resize(idx + 1, nullptr);
    if (call->streams.size() <= idx) call->streams.resize(idx + 1, nullptr);
    call->vid_streams[idx] = stream;
    call->streams[idx] = stream;
    if (state().ua_cfg.cb.on_stream_created) state().ua_cfg.cb.on_stream_created(call_id, stream, idx);
    return result;
}

pj_status_t pjsua_vid_win_get_dev_stream(pjsua_vid_win_id wid, bool cap_side, pjmedia_vid_dev_stream **out) {
    if (!out) return PJ_EINVAL;
    Guard guard(state().lock);
    VidWindow *w = window(wid);
    if (!w) return PJ_EINVAL;
    if (w->type == VidWindow::SelfView) {
        *out = pjmedia_vid_port_get_stream(cap_side ? w->vp : w->rend_vp);
    } else {
        if ((w->type == VidWindow::Preview) != cap_side) return PJ_EINVAL;
        *out = pjmedia_vid_port_get_stream(w->vp);
    }
    return *out ? PJ_SUCCESS : PJ_EINVAL;
}

pj_status_t pjsua_vid_win_set_cap_dev(pjsua_vid_win_id wid, pjmedia_vid_dev_index id) {
    if (wid < 0 || wid >= PJSUA_MAX_VID_WINS) return PJ_EINVAL;
    Guard guard(state().lock);
    gWindows[std::size_t(wid)].preview_cap_id = id;
    return PJ_SUCCESS;
}

pjsua_vid_win_id pjsua_vid_preview_get_win(pjmedia_vid_dev_index id) {
    Guard guard(state().lock);
    const pjsua_vid_win_id shown = findSelfView(id);
    return shown >= 0 ? shown : findPreview(id);
}

namespace {
// The media of a call whose own capture port has the camera open.
std::pair<pjsua_impl::Call *, unsigned> sendingFrom(pjmedia_vid_dev_index cap_id) {
    const pjsua_vid_win_id wid = findPreview(cap_id);
    if (wid < 0) return {nullptr, 0};
    for (pjsua_impl::Call &call : state().calls) {
        if (!call.in_use) continue;
        for (unsigned i = 0; i < call.vid_media.size(); ++i)
            if (call.vid_media[i].cap_win == wid && streamOf(&call, i)) return {&call, i};
    }
    return {nullptr, 0};
}
}  // namespace

pj_status_t pjsua_vid_preview_start(pjmedia_vid_dev_index cap_id, pjmedia_vid_dev_index rend_id) {
    Guard guard(state().lock);
    if (findSelfView(cap_id) >= 0) return PJ_SUCCESS;
    pjmedia_vid_port_param cap;
    if (pj_status_t st = pjmedia_vid_dev_default_param(cap_id, &cap.vidparam)) return st;
    if (cap.vidparam.dir != PJMEDIA_DIR_CAPTURE) return PJ_EINVAL;
    // A call already sending from the camera lets it go (it streams to one opener) and shares
    // the self view's port instead, which opens the camera at the size the encoder takes.
    const auto [sender, senderIdx] = sendingFrom(cap_id);
    if (sender) {
        pjmedia_port *enc = nullptr;
        if (pjmedia_vid_stream_get_port(streamOf(sender, senderIdx), PJMEDIA_DIR_ENCODING, &enc) == PJ_SUCCESS &&
            enc->format.det.vid.size.w && enc->format.det.vid.size.h && enc->format.det.vid.fps.num > 0)
            cap.vidparam.fmt.det.vid = enc->format.det.vid;
    }
    // The render side shows the camera's pictures at the camera's size, put by its clock.
    pjmedia_vid_port_param rend;
    if (pj_status_t st = pjmedia_vid_dev_default_param(rend_id, &rend.vidparam)) return st;
    if (rend.vidparam.dir != PJMEDIA_DIR_RENDER) return PJ_EINVAL;
    rend.vidparam.fmt = cap.vidparam.fmt;
    rend.active = false;
    if (sender) teardownTx(sender, senderIdx);
    pjmedia_vid_port *shown = nullptr, *camera = nullptr;
    pj_status_t st = pjmedia_vid_port_create(&rend, &shown);
    if (st == PJ_SUCCESS) st = pjmedia_vid_port_create(&cap, &camera);
    if (st == PJ_SUCCESS) st = pjmedia_vid_port_connect(camera, pjmedia_vid_port_get_passive_port(shown));
    if (st == PJ_SUCCESS) st = pjmedia_vid_port_start(shown);
    if (st == PJ_SUCCESS) st = pjmedia_vid_port_start(camera);
    pjsua_vid_win_id wid = -1;
    if (st == PJ_SUCCESS) st = addWindow(VidWindow::SelfView, camera, withDefault(cap_id), &wid);
    if (st != PJ_SUCCESS) {
        if (camera) pjmedia_vid_port_destroy(camera);
        if (shown) pjmedia_vid_port_destroy(shown);
        if (sender) setupTx(sender, senderIdx, streamOf(sender, senderIdx));  // its own port again
        return st;
    }
    gWindows[std::size_t(wid)].rend_vp = shown;
    if (sender) setupTx(sender, senderIdx, streamOf(sender, senderIdx));  // shares the new view
    return PJ_SUCCESS;
}

namespace {
// A self view going away: a stream that shared its camera gets a capture port of its own
// (with `reopen`; not when the user agent is being destroyed).
void releaseSelfView(pjsua_vid_win_id wid, bool reopen) {
    std::vector<std::pair<pjsua_impl::Call *, unsigned>> sharing;
    for (pjsua_impl::Call &call : state().calls) {
        if (!call.in_use) continue;
        for (unsigned i = 0; i < call.vid_media.size(); ++i)
            if (call.vid_media[i].shared_view == wid) {
                unshareSelfView(&call.vid_media[i]);
                sharing.emplace_back(&call, i);
            }
    }
    releaseWindow(&wid);
    if (!reopen) return;
    for (auto [call, idx] : sharing)
        if (pjmedia_vid_stream *stream = streamOf(call, idx)) setupTx(call, idx, stream);
}
}  // namespace

pj_status_t pjsua_vid_preview_stop(pjmedia_vid_dev_index cap_id) {
    Guard guard(state().lock);
    pjsua_vid_win_id wid = findSelfView(cap_id);
    if (wid < 0) return PJ_ENOTFOUND;
    releaseSelfView(wid, true);
    return PJ_SUCCESS;
}

void pjsua_impl::vidPreviewsRelease() {
    for (std::size_t i = 0; i < gWindows.size(); ++i) {
        if (gWindows[i].type != VidWindow::SelfView) continue;
        releaseSelfView(pjsua_vid_win_id(i), false);
    }
}

pjsua_vid_win_id pjsua_call_get_vid_win(pjsua_call_id call_id) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    const int idx = call ? firstVideo(call, false) : -1;
    if (idx < 0) return -1;
    const pjsua_vid_win_id wid = vidMedia(call, unsigned(idx))->rend_win;
    return window(wid) ? wid : -1;
}

pjsua_vid_win_id pjsua_call_get_media_vid_win(pjsua_call_id call_id, int med_idx) {
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call || med_idx < 0 || !isVideo(call, unsigned(med_idx))) return -1;
    const pjsua_vid_win_id wid = vidMedia(call, unsigned(med_idx))->rend_win;
    return window(wid) ? wid : -1;
}

void pjsua_vid_set_default_render_devices(const std::vector<pjmedia_vid_dev_index> &devices) {
    Guard guard(state().lock);
    gDefaultRenderDevices = devices;
}
