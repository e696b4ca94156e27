// What a call's media line sends and receives, for the call manager's per-minute table.
#include <pjmedia/transport_pcap.h>

#include "pjsua_core.h"

using namespace pjsua_impl;

namespace {

// The pointer leads into state().calls, so it is good only while the caller holds the lock. The
// range test comes before the cast, which would turn a negative id into a huge index.
pjsua_impl::Call *callOf(pjsua_call_id id) {
    if (id < 0 || id >= PJSUA_MAX_CALLS) return nullptr;
    pjsua_impl::Call &c = state().calls[static_cast<std::size_t>(id)];
    return c.in_use ? &c : nullptr;
}

// "address:port", or nothing without an address.
std::string printed(const pj_sockaddr &a) { return pj_sockaddr_has_addr(&a) ? pj_sockaddr_print(&a, 1 | 2) : ""; }

}  // namespace

// Once the media line is found the result is PJ_SUCCESS, even if the stream or transport can tell
// nothing: those fields keep the defaults set at the start. A caller reads an absent value as a
// default, not as an error.
pj_status_t pjsua_call_get_rtp_streams(pjsua_call_id call_id, unsigned med_idx, pjsua_rtp_streams *out) {
    if (!out) return PJ_EINVAL;
    *out = pjsua_rtp_streams{};
    // Taken before the lock: the sound device answers under its own.
    pjmedia_aud_dev_stats aud;
    // Kept as a flag because aud means something only on success. The call may end before the lock
    // is taken, so it is looked up again below.
    const bool audStats = pjsua_call_get_stream_stat(call_id, med_idx, &aud) == PJ_SUCCESS;
    Guard guard(state().lock);
    pjsua_impl::Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    const pjmedia_sdp_session *local = nullptr;
    // The order matters: the negotiator is asked only once created, and local is tested before its
    // media are counted.
    if (!call->neg_created || pjmedia_sdp_neg_get_active_local(call->neg, &local) != PJ_SUCCESS || !local ||
        med_idx >= local->media.size())
        return PJ_ENOTFOUND;
    const pjmedia_sdp_media &m = local->media[med_idx];
    // Port 0 marks a disabled line in SDP, so its direction attribute is ignored and neither side
    // counts as running.
    const unsigned dir = m.desc.port == 0 ? unsigned(PJMEDIA_DIR_NONE) : unsigned(pjmedia_sdp_media_direction(*local, m));

    pjmedia_vid_stream *video = med_idx < call->vid_streams.size() ? call->vid_streams[med_idx] : nullptr;
    if (m.desc.media == "video" && video) {
        // Both the negotiated direction and the stream must agree: on a sendonly line rx_running
        // stays false even if the decoder side runs.
        out->tx_running = (dir & PJMEDIA_DIR_ENCODING) && pjmedia_vid_stream_is_running(video, PJMEDIA_DIR_ENCODING);
        out->rx_running = (dir & PJMEDIA_DIR_DECODING) && pjmedia_vid_stream_is_running(video, PJMEDIA_DIR_DECODING);
        pjmedia_vid_stream_info info;
        if (pjmedia_vid_stream_get_info(video, &info) == PJ_SUCCESS) out->tx_ssrc = info.ssrc;
        pjmedia_vid_stream_counters counters;
        if (pjmedia_vid_stream_get_counters(video, &counters) == PJ_SUCCESS) out->rx_ssrc = counters.peer_ssrc;
    } else if (m.desc.media == "audio") {
        pjsua_call_media *am = pjsua_call_get_aud_media(call_id, med_idx);
        // Runs while bound to an open sound device (which then answers the statistics).
        const bool active = am && am->tp_active && audStats;
        out->tx_running = active && (dir & PJMEDIA_DIR_ENCODING);
        out->rx_running = active && (dir & PJMEDIA_DIR_DECODING);
        if (audStats) {
            out->tx_ssrc = aud.local_ssrc;
            out->rx_ssrc = aud.remote_ssrc;
        } else if (am) {
            // Without device statistics the line's own SSRC is still known, but the far end's is
            // not, so rx_ssrc keeps its default.
            out->tx_ssrc = am->ssrc;
        }
    }

    pjmedia_transport *tp = med_idx < call->media_tp.size() ? call->media_tp[med_idx] : nullptr;
    if (!tp) return PJ_SUCCESS;
    pjmedia_pcapsaver_counts counts;
    // If the transport keeps no such counts, the four fields stay as they were reset.
    if (pjmedia_transport_pcapsaver_get_counts(tp, &counts) == PJ_SUCCESS) {
        out->rtp_sent = counts.rtp_sent;
        out->rtcp_sent = counts.rtcp_sent;
        out->rtp_received = counts.rtp_received;
        out->rtcp_received = counts.rtcp_received;
    }
    pjmedia_transport_info info;
    if (tp->get_info(&info) != PJ_SUCCESS) return PJ_SUCCESS;
    const pjmedia_transport_specific_info *ice = pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_ICE);
    // get_if gives null on a mismatch where std::get would throw.
    const auto *iceInfo = ice ? std::get_if<pjmedia_ice_transport_info>(&ice->data) : nullptr;
    // Until ICE completes the address pair is not settled, so both strings stay empty, as they do
    // for a transport without ICE.
    if (iceInfo && iceInfo->ice_complete) {
        out->local_addr = printed(info.rtp_addr);
        out->remote_addr = printed(info.rem_rtp_addr);
    }
    return PJ_SUCCESS;
}
