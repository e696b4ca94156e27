// The user agent's video layer: a video stream for each negotiated video line, the
// operations the call manager changes a running call's video with, and its direct setters.
#include <pj/log.h>

#include "pjsua_core.h"

using namespace pjsua_impl;

namespace {

constexpr const char *kSender = "pjsua_vid.c";

pjsua_impl::Call *callOf(pjsua_call_id id) {
    if (id < 0 || id >= PJSUA_MAX_CALLS) return nullptr;
    pjsua_impl::Call &c = state().calls[static_cast<std::size_t>(id)];
    return c.in_use ? &c : nullptr;
}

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

// Pauses or resumes one side of the media's stream; 0 when it already is as asked.
pj_status_t setRunning(const pjsua_impl::Call *call, int medIdx, unsigned dir, bool on) {
    pjmedia_vid_stream *stream = nullptr;
    if (pj_status_t st = videoStream(call, medIdx, &stream)) return st;
    if (pjmedia_vid_stream_is_running(stream, dir) == on) return PJ_SUCCESS;
    return on ? pjmedia_vid_stream_resume(stream, dir) : pjmedia_vid_stream_pause(stream, dir);
}

template <class T>
bool valueOf(const pjsua_call_vid_strm_op_param &p, T *out) {
    if (!p.value_ptr) return false;
    *out = *static_cast<const T *>(p.value_ptr);
    return true;
}

}  // namespace

pjmedia_vid_stream *pjsua_impl::vidStreamCreate(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport,
                                                const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote) {
    pjmedia_endpt *endpt = state().media_cfg.vid_endpt;
    pjmedia_vid_stream_info si;
    if (pj_status_t st = pjmedia_vid_stream_info_from_sdp(&si, endpt, local, remote, media_idx, nullptr, nullptr)) {
        PJ_LOG(2, (kSender, "Call %d: unable to create video stream info (%d)", call_id, st));
        return nullptr;
    }
    if (si.dir == PJMEDIA_DIR_NONE) return nullptr;
    pjmedia_vid_stream *stream = nullptr;
    if (pj_status_t st = pjmedia_vid_stream_create(endpt, &si, transport, nullptr, &stream)) {
        PJ_LOG(2, (kSender, "Call %d: unable to create video stream (%d)", call_id, st));
        return nullptr;
    }
    pjmedia_vid_stream_start(stream);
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
    if (op <= PJSUA_CALL_VID_STRM_SET_CAP_VIEW) return PJ_ENOTSUP;
    switch (op) {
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
