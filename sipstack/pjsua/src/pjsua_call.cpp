#include "pjsua_core.h"

#include <pj/log.h>
#include <pjsip/sip_parser.h>
#include <pjsip-simple/evsub.h>

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace pjsua_impl {
void registerCallModule();
void destroyCalls();
}  // namespace pjsua_impl

using namespace pjsua_impl;

namespace {

constexpr const char *kSender = "pjsua_call.c";
// A media update that left every line alone.
constexpr pj_status_t kNothingUpdated = 220048;

Call *callOf(pjsua_call_id id) {
    if (id < 0 || id >= PJSUA_MAX_CALLS) return nullptr;
    Call &c = state().calls[static_cast<std::size_t>(id)];
    return c.in_use ? &c : nullptr;
}

pjsua_call_id idOf(const Call *c) { return static_cast<pjsua_call_id>(c - state().calls.data()); }

const pjsua_callback &cb() { return state().ua_cfg.cb; }

void stop2xx(Call *call) {
    if (!call->pending_2xx) return;
    pjsip_endpt_cancel_timer(state().endpt, &call->retransmit_2xx);
    pjsip_tx_data_dec_ref(call->pending_2xx);
    call->pending_2xx = nullptr;
}

void retransmit2xxFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *call = static_cast<Call *>(entry->user_data);
    if (!call->in_use || !call->pending_2xx) return;
    const pjsip_cfg_tsx &cfg = pjsip_tsx_cfg();
    if (call->retransmit_2xx_ms * 2 > 64 * cfg.t1) {
        PJ_LOG(2, (kSender, "Call %d: no ACK for the 2xx of the INVITE", idOf(call)));
        stop2xx(call);
        return;
    }
    pjsip_tx_data_add_ref(call->pending_2xx);
    if (pjsip_endpt_send_on_transport(state().endpt, call->pending_2xx, nullptr, nullptr) != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "Call %d: unable to repeat the 2xx", idOf(call)));
    pjsip_tx_data_dec_ref(call->pending_2xx);
    call->retransmit_2xx_ms = std::min(call->retransmit_2xx_ms * 2, cfg.t2);
    pj_time_val delay{call->retransmit_2xx_ms / 1000, call->retransmit_2xx_ms % 1000};
    pjsip_endpt_schedule_timer(state().endpt, &call->retransmit_2xx, &delay);
}

// The audio line's binding to the sound device ends with its stream.
void stopAudio(Call *call, std::size_t i) {
    if (i >= PJSUA_MAX_MEDIA_IDX) return;
    pjsua_call_media *m = pjsua_call_get_aud_media(idOf(call), static_cast<unsigned>(i));
    if (m->tp.load() || m->call_id != PJSUA_INVALID_ID) pjsua_aud_stop_stream(m);
    m->call_id = PJSUA_INVALID_ID;
}

// Binds each active audio line that no media hook serves to the sound device.
void updateAudio(Call *call, const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote,
                 const std::vector<bool> &skip) {
    for (std::size_t i = 0; i < local.media.size() && i < remote.media.size() && i < PJSUA_MAX_MEDIA_IDX; ++i) {
        if ((i < skip.size() && skip[i]) || local.media[i].desc.media != "audio" || local.media[i].desc.port == 0) continue;
        if (i < call->streams.size() && call->streams[i]) continue;
        pjsua_call_media *m = pjsua_call_get_aud_media(idOf(call), static_cast<unsigned>(i));
        pjmedia_aud_call_med si;
        if (pjmedia_aud_stream_info_from_sdp(local, remote, static_cast<unsigned>(i), &si) != PJ_SUCCESS) continue;
        m->call_id = idOf(call);
        m->idx = static_cast<unsigned>(i);
        m->tp = i < call->media_tp.size() ? call->media_tp[i] : nullptr;
        m->tp_active = m->tp.load() != nullptr;
        if (pjsua_aud_channel_update(m, &si, local, remote) != PJ_SUCCESS)
            PJ_LOG(1, (kSender, "pjsua_aud_channel_update() failed for call_id %d media %d", idOf(call), static_cast<int>(i)));
    }
}

void destroyStream(Call *call, std::size_t i) {
    stopAudio(call, i);
    void *stream = i < call->streams.size() ? call->streams[i] : nullptr;
    if (!stream) return;
    call->streams[i] = nullptr;
    if (i < call->vid_streams.size() && call->vid_streams[i] == stream) {
        call->vid_streams[i] = nullptr;
        vidStreamDestroy(idOf(call), static_cast<unsigned>(i), static_cast<pjmedia_vid_stream *>(stream));
    } else if (state().media_cfg.hooks.destroy_stream) {
        state().media_cfg.hooks.destroy_stream(idOf(call), static_cast<unsigned>(i), stream);
    }
    if (cb().on_stream_destroyed) cb().on_stream_destroyed(idOf(call), stream, static_cast<unsigned>(i));
}

// The streams of every line but those marked to be left alone.
void destroyStreams(Call *call, const std::vector<bool> &keep = {}) {
    for (std::size_t i = 0; i < call->streams.size(); ++i) {
        if (i < keep.size() && keep[i]) continue;
        destroyStream(call, i);
        PJ_LOG(4, (kSender, "Media session call%02d:%d is destroyed", idOf(call), static_cast<int>(i)));
    }
}

// Closes the call's media transports (the streams on them must be gone).
void closeMediaTransports(Call *call) {
    for (std::size_t i = 0; i < call->media_tp.size(); ++i) {
        if (!call->media_tp[i]) continue;
        if (call->own_media_tp) pjmedia_transport_close(call->media_tp[i]);
        else if (state().media_cfg.hooks.destroy_transport)
            state().media_cfg.hooks.destroy_transport(idOf(call), static_cast<unsigned>(i), call->media_tp[i]);
    }
    call->media_tp.clear();
    call->ice_tp.clear();
    call->ice_complete.clear();
}

// Ends what the media part made for the call: streams, then transports.
void releaseMedia(Call *call) {
    destroyStreams(call);
    // A new call in this slot starts its own RTP numbering.
    for (unsigned i = 0; i < PJSUA_MAX_MEDIA_IDX; ++i) {
        pjsua_call_media *m = pjsua_call_get_aud_media(idOf(call), i);
        m->ssrc = 0;
        m->rtp_tx_seq_ts_set = 0;
    }
    closeMediaTransports(call);
    call->prov_tp.clear();
    call->med_tp_next = Call::MedTpNext::None;
    call->media_gen = ++call->tp_gen;
}

void onIceReport(pjsua_call_id id, unsigned gen, unsigned medIdx, pj_ice_strans_op op, pj_status_t status);

// One transport per media line the call may offer, each shown to the application. With
// ICE they are made into the provisional list and become the call's once all are ready
// (PJ_EPENDING until then; commitMediaTransports follows).
pj_status_t createMediaTransports(Call *call, const pjsua_call_setting *opt) {
    unsigned count = opt ? opt->aud_cnt + opt->vid_cnt : 1;
    if (state().media_cfg.enable_ice) {
        const unsigned gen = ++call->tp_gen;
        const pjsua_call_id id = idOf(call);
        call->prov_tp.clear();
        for (unsigned i = 0; i < count; ++i) {
            pjmedia_ice_cb icb;
            // The report comes under the transport's lock: the call is reached on the SIP thread.
            icb.on_ice_complete = [id, gen, i](pj_ice_strans_op op, pj_status_t st) {
                pjsip_endpt_get_loop(state().endpt).post([=] { onIceReport(id, gen, i, op, st); });
            };
            std::unique_ptr<pjmedia_transport_ice> tp;
            if (pj_status_t st = createIceMediaTransport(state().media_cfg, i, std::move(icb), &tp)) {
                call->prov_tp.clear();
                return st;
            }
            call->prov_tp.push_back(std::move(tp));
        }
        return PJ_EPENDING;
    }
    call->media_tp.assign(count, nullptr);
    call->streams.assign(count, nullptr);
    for (unsigned i = 0; i < count; ++i) {
        pjmedia_transport *tp = state().media_cfg.hooks.create_transport ? state().media_cfg.hooks.create_transport(idOf(call), i) : nullptr;
        if (cb().on_create_media_transport) tp = cb().on_create_media_transport(idOf(call), i, tp, 0);
        call->media_tp[i] = tp;
    }
    return PJ_SUCCESS;
}

// Line i takes an ICE transport, as the application's hook wraps it; its ICE starts anew.
void setIceLine(Call *call, std::size_t i, pjmedia_transport_ice *ice) {
    pjmedia_transport *tp = ice;
    if (cb().on_create_media_transport) tp = cb().on_create_media_transport(idOf(call), static_cast<unsigned>(i), ice, 0);
    call->ice_tp[i] = ice;
    call->ice_complete[i] = false;
    if (i < call->ice_setup.size()) call->ice_setup[i] = false;
    call->media_tp[i] = tp ? tp : ice;
}

// The provisional ICE transports replace the call's: its streams stop until the next
// negotiation starts new ones.
void commitMediaTransports(Call *call) {
    destroyStreams(call);
    closeMediaTransports(call);
    const std::size_t count = call->prov_tp.size();
    call->own_media_tp = true;
    call->media_tp.assign(count, nullptr);
    call->ice_tp.assign(count, nullptr);
    call->ice_complete.assign(count, false);
    call->streams.assign(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) setIceLine(call, i, call->prov_tp[i].release());
    call->prov_tp.clear();
    call->media_gen = call->tp_gen;
}

void resetCall(Call *call);
pj_status_t sendReinvite(Call *call, const pjsua_msg_data *msg_data, const pjmedia_sdp_session *offer = nullptr);
pj_status_t lock_codec(Call *call);

void setState(Call *call, pjsip_inv_state st, pjsip_event *e) {
    if (call->state == st) return;
    PJ_LOG(4, (kSender, "Call %d state changed to %s", idOf(call), pjsip_inv_state_name(st)));
    call->state = st;
    pjsip_event local;
    if (!e) e = &local;
    const pjsua_call_id id = idOf(call);
    if (cb().on_call_state) cb().on_call_state(id, e);
    if (st == PJSIP_INV_STATE_CONFIRMED && callOf(id) && call->lock_codec.scheduled) {
        // A lockdown scheduled before the call was confirmed goes now.
        pjsip_endpt_cancel_timer(state().endpt, &call->lock_codec.timer);
        call->lock_codec.scheduled = false;
        if (pj_status_t rc = lock_codec(call); rc != PJ_SUCCESS && rc != PJ_EPENDING)
            PJ_LOG(3, (kSender, "Unable to lock codec: %s", pj::errorText(rc).c_str()));
    }
    if (st == PJSIP_INV_STATE_DISCONNECTED) {
        // A call that got through keeps nothing to avoid: the cached addresses are asked
        // afresh; a failed one moves every cached host on to its next address.
        if (call->last_status == 200) pjsip_resolver_flush_cache(state().endpt);
        else pjsip_resolver_rotate_cache(state().endpt);
        // Subscriptions of the dialog end with it.
        pjsip_evsub_dialog_ended(&call->dlg);
        releaseMedia(call);
        if (state().media_cfg.hooks.stop && call->media_status != PJSUA_CALL_MEDIA_NONE) state().media_cfg.hooks.stop(idOf(call));
        resetCall(call);
    }
}

void setLastStatus(Call *call, int code, std::string_view text) {
    call->last_status = code;
    call->last_status_text = text.empty() ? std::string(pjsip_get_status_text(code)) : std::string(text);
}

// The final answer to a re-INVITE: the state (still confirmed) is reported again, so the
// application reads the answer's status as the last one.
void reportStateAgain(Call *call, pjsip_event *e) {
    if (call->state != PJSIP_INV_STATE_CONFIRMED) return;
    if (cb().on_call_state) cb().on_call_state(idOf(call), e);
}

// The default offer: one audio line; the media part replaces it through its hook.
pj_status_t defaultOffer(pjsua_call_id, pjmedia_sdp_session &sdp) {
    std::string text =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=pjmedia\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n";
    return pjmedia_sdp_parse(text, sdp);
}

// Each media transport adds what it needs to its line of an offer (rem null) or answer.
pj_status_t encodeTransports(Call *call, pjmedia_sdp_session &sdp, const pjmedia_sdp_session *rem) {
    for (std::size_t i = 0; i < call->media_tp.size() && i < sdp.media.size(); ++i) {
        pjmedia_transport *tp = call->media_tp[i];
        if (!tp || sdp.media[i].desc.port == 0) continue;
        const unsigned idx = static_cast<unsigned>(i);
        pj_status_t st = tp->media_create(0, rem, idx);
        if (st == PJ_SUCCESS) st = tp->encode_sdp(&sdp, idx, rem);
        if (st != PJ_SUCCESS) return st;
    }
    return PJ_SUCCESS;
}

// The session's bandwidth: "AS", every media's TIAS with 16 kbit/s of headers and 5 % for
// RTCP, in kbit/s; then "TIAS", the audio media's together with the largest video media's
// (the video media never all send at their most at once).
void addSessionBandwidth(pjmedia_sdp_session &sdp) {
    std::uint64_t total = 0, audio = 0, video = 0;
    for (const pjmedia_sdp_media &m : sdp.media) {
        for (const pjmedia_sdp_bandw &b : m.bandw) {
            if (b.modifier != "TIAS") continue;
            total += b.value;
            if (m.desc.media == "audio") audio += b.value;
            else if (m.desc.media == "video") video = std::max<std::uint64_t>(video, b.value);
        }
    }
    if (total == 0) return;
    std::erase_if(sdp.bandw, [](const pjmedia_sdp_bandw &b) { return b.modifier == "AS" || b.modifier == "TIAS"; });
    total += 16000;
    total += total * 5 / 100;
    sdp.bandw.push_back({"AS", static_cast<std::uint32_t>(std::min<std::uint64_t>(total / 1000, UINT32_MAX))});
    sdp.bandw.push_back({"TIAS", static_cast<std::uint32_t>(std::min<std::uint64_t>(audio + video, UINT32_MAX))});
}

pj_status_t createOffer(Call *call, pjmedia_sdp_session &offer) {
    auto hook = state().media_cfg.hooks.create_offer ? state().media_cfg.hooks.create_offer : &defaultOffer;
    pj_status_t st = hook(idOf(call), offer);
    if (st == PJ_SUCCESS) st = encodeTransports(call, offer, nullptr);
    if (st != PJ_SUCCESS) return st;
    addSessionBandwidth(offer);
    const pjmedia_sdp_session *remote = nullptr;
    if (call->neg_created) pjmedia_sdp_neg_get_active_remote(call->neg, &remote);
    if (cb().on_call_sdp_created) cb().on_call_sdp_created(idOf(call), &offer, remote);
    return PJ_SUCCESS;
}

void setSdpBody(pjsip_msg &msg, const pjmedia_sdp_session &sdp) {
    msg.body.emplace();
    msg.body->content_type = pjsip_media_type{"application", "sdp", {}};
    msg.body->data = pjmedia_sdp_print(sdp);
}

// SDP carried by a message, if any and well formed.
bool isSdp(const pjsip_media_type &type) {
    return strcasecmp(type.type.c_str(), "application") == 0 && strcasecmp(type.subtype.c_str(), "sdp") == 0;
}

// A body this user agent cannot read as an offer or answer: anything but SDP.
bool hasForeignBody(const pjsip_msg &msg) { return msg.body && !msg.body->data.empty() && !isSdp(msg.body->content_type); }

std::vector<pjsip_hdr> acceptSdp() {
    pjsip_generic_array_value accept;
    accept.values = {"application/sdp"};
    std::vector<pjsip_hdr> hdrs;
    hdrs.push_back(pjsip_hdr{pjsip_hdr_e::ACCEPT, "Accept", std::move(accept)});
    return hdrs;
}

std::optional<pjmedia_sdp_session> sdpOf(const pjsip_msg &msg) {
    if (!msg.body || !isSdp(msg.body->content_type)) return std::nullopt;
    pjmedia_sdp_session sdp;
    std::string error;
    if (pjmedia_sdp_parse(msg.body->data, sdp, &error) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Invalid SDP in %s: %s", pjsip_msg_info(msg).c_str(), error.c_str()));
        return std::nullopt;
    }
    return sdp;
}

// The call's media follow its negotiated descriptions; 220048 when every line was left alone.
pj_status_t mediaNegotiated(Call *call) {
    const pjmedia_sdp_session *local = nullptr, *remote = nullptr;
    if (pjmedia_sdp_neg_get_active_local(call->neg, &local) != PJ_SUCCESS ||
        pjmedia_sdp_neg_get_active_remote(call->neg, &remote) != PJ_SUCCESS)
        return PJMEDIA_SDPNEG_ENOACTIVE;
    if (state().media_cfg.hooks.update) state().media_cfg.hooks.update(idOf(call), *local, *remote);
    pjsua_media_check_keyframe_fb(idOf(call), remote);
    // Lines marked when one video line was renegotiated keep their transports and streams.
    const std::vector<bool> skip = std::exchange(call->skip_update, {});
    auto skipped = [&skip](std::size_t i) { return i < skip.size() && skip[i]; };
    std::size_t updated = 0;
    for (std::size_t i = 0; i < local->media.size(); ++i) {
        if (!skipped(i)) {
            ++updated;
            continue;
        }
        PJ_LOG(4, (kSender, local->media[i].desc.media == "audio" ? "Skipping audio update for invite"
                                                                     : "Skipping video update for invite"));
    }
    for (std::size_t i = 0; i < call->media_tp.size() && i < local->media.size() && i < remote->media.size(); ++i) {
        if (!call->media_tp[i] || skipped(i)) continue;
        if (pj_status_t st = call->media_tp[i]->media_start(*local, *remote, static_cast<unsigned>(i)))
            PJ_LOG(3, (kSender, "Call %d: media transport %zu not started: %s", idOf(call), i, pj::errorText(st).c_str()));
    }
    // Streams follow the negotiated lines: the old ones go, active lines get new ones.
    destroyStreams(call, skip);
    if (call->streams.size() < local->media.size()) call->streams.resize(local->media.size(), nullptr);
    if (call->media_tp.size() < local->media.size()) call->media_tp.resize(local->media.size(), nullptr);
    call->vid_streams.resize(local->media.size(), nullptr);
    const bool ownVideo = state().media_cfg.vid_endpt != nullptr;
    if (state().media_cfg.hooks.create_stream || ownVideo) {
        for (std::size_t i = 0; i < local->media.size(); ++i) {
            if (local->media[i].desc.port == 0 || skipped(i)) continue;
            const unsigned idx = static_cast<unsigned>(i);
            void *stream = nullptr;
            if (ownVideo && local->media[i].desc.media == "video")
                stream = call->vid_streams[i] = vidStreamCreate(idOf(call), idx, call->media_tp[i], *local, *remote);
            else if (state().media_cfg.hooks.create_stream)
                stream = state().media_cfg.hooks.create_stream(idOf(call), idx, call->media_tp[i], *local, *remote);
            call->streams[i] = stream;
            if (stream && cb().on_stream_created) cb().on_stream_created(idOf(call), stream, static_cast<unsigned>(i));
        }
    }
    updateAudio(call, *local, *remote, skip);
    bool anyActive = std::any_of(local->media.begin(), local->media.end(), [](const auto &m) { return m.desc.port != 0; });
    call->media_status = anyActive ? PJSUA_CALL_MEDIA_ACTIVE : PJSUA_CALL_MEDIA_NONE;
    if (cb().on_call_media_state) cb().on_call_media_state(idOf(call));
    return updated == 0 ? kNothingUpdated : PJ_SUCCESS;
}

void applyMsgData(pjsip_msg &msg, const pjsua_msg_data *md) {
    if (!md) return;
    for (const pjsip_hdr &h : md->hdr_list) msg.add_hdr(h);
    if (!md->content_type.empty()) {
        std::size_t slash = md->content_type.find('/');
        msg.body.emplace();
        msg.body->content_type.type = md->content_type.substr(0, slash);
        msg.body->content_type.subtype = slash == std::string::npos ? std::string() : md->content_type.substr(slash + 1);
        msg.body->data = md->msg_body;
    }
}

pj_status_t sendInDialog(Call *call, pjsip_tx_data *tdata, pjsip_transaction **out = nullptr) {
    pjsip_transaction *tsx = nullptr;
    pj_status_t st = pjsip_tsx_create_uac(&state().mod, tdata, &tsx);
    if (st != PJ_SUCCESS) {
        pjsip_tx_data_dec_ref(tdata);
        return st;
    }
    tsx->mod_data[state().mod.id] = call;
    if (out) *out = tsx;
    return pjsip_tsx_send_msg(tsx, tdata);
}

// The ACK carries the CSeq number of the INVITE it acknowledges, whatever requests the
// dialog sent since (RFC 3261 13.2.2.4).
pj_status_t ackInDialog(pjsip_dialog &dlg, std::uint32_t cseq) {
    pjsip_tx_data *ack = nullptr;
    pj_status_t st = pjsip_dlg_create_request(dlg, pjsip_method_from_name("ACK"), static_cast<int>(cseq), &ack);
    if (st == PJ_SUCCESS) st = pjsip_endpt_send_request_stateless(state().endpt, ack, nullptr, nullptr);
    return st;
}

void sendAck(Call *call, pjsip_rx_data *rdata) {
    const std::uint32_t cseq = rdata && rdata->msg_info.cseq ? rdata->msg_info.cseq->cseq : call->dlg.local_cseq;
    if (ackInDialog(call->dlg, cseq) != PJ_SUCCESS) PJ_LOG(2, (kSender, "Call %d: unable to send ACK", idOf(call)));
}

// The dialog of a call that ended after an INVITE of ours went out. The far end may still
// answer that INVITE with a 2xx (a re-INVITE crossed by the far end's BYE, an INVITE that timed
// out here) and repeats it until it is acknowledged (RFC 3261 13.3.1.4), so the 2xx is
// acknowledged from here for as long as it may come: a proxy gives up on an unanswered INVITE
// after 3 minutes (Timer C, RFC 3261 16.6), and the 2xx is repeated for 64*T1 after that.
struct EndedDialog {
    pjsip_dialog dlg;
    std::int64_t until_ms = 0;
    // Ended before any 2xx opened it: a late 2xx opens a session at the far end, which
    // a BYE closes (once per remote tag).
    bool needs_bye = false;
    std::vector<std::string> closed_tags;
};
std::vector<EndedDialog> gEndedDialogs;

std::int64_t nowMs() { return pjsip_endpt_get_loop(state().endpt).clock().nowMs(); }

void forgetExpiredDialogs() {
    const std::int64_t now = nowMs();
    std::erase_if(gEndedDialogs, [now](const EndedDialog &d) { return d.until_ms <= now; });
}

void rememberEndedDialog(const Call *call) {
    if (!call->invite || !state().endpt) return;
    forgetExpiredDialogs();
    // Bounded: the oldest goes first.
    if (gEndedDialogs.size() >= PJSUA_MAX_CALLS) gEndedDialogs.erase(gEndedDialogs.begin());
    EndedDialog d;
    d.dlg = call->dlg;
    d.until_ms = nowMs() + 180000 + 64 * pjsip_tsx_cfg().t1;
    d.needs_bye = call->role == PJSIP_ROLE_UAC && !call->dlg.established;
    // The far end whose answer our BYE ended gets no second one for its repeats.
    if (call->bye_sent) d.closed_tags.push_back(pjsip_dlg_remote_tag(call->dlg));
    gEndedDialogs.push_back(std::move(d));
}

// A 2xx to an INVITE of a dialog whose call ended: acknowledged, and the session it opened
// closed when the call never had one. False when it belongs to no such dialog.
bool answerEndedDialog(const pjsip_rx_data *rdata) {
    const pjsip_msg &msg = *rdata->msg_info.msg;
    if (msg.res.code / 100 != 2 || !rdata->msg_info.cseq || rdata->msg_info.cseq->method.id != PJSIP_INVITE_METHOD)
        return false;
    forgetExpiredDialogs();
    auto ended = std::find_if(gEndedDialogs.begin(), gEndedDialogs.end(),
                              [rdata](const EndedDialog &d) { return pjsip_dlg_matches(d.dlg, rdata); });
    if (ended == gEndedDialogs.end()) return false;
    // The answer's tag, Contact and (for a dialog it opens) Record-Route, on a copy: each
    // forked answer is acknowledged on its own path.
    pjsip_dialog dlg = ended->dlg;
    pjsip_dlg_update_from_response(dlg, msg);
    PJ_LOG(4, (kSender, "Acknowledging a 2xx to an INVITE of an ended call"));
    if (ackInDialog(dlg, rdata->msg_info.cseq->cseq) != PJ_SUCCESS) PJ_LOG(2, (kSender, "Unable to send ACK"));
    const std::string tag = pjsip_dlg_remote_tag(dlg);
    if (!ended->needs_bye || std::find(ended->closed_tags.begin(), ended->closed_tags.end(), tag) != ended->closed_tags.end())
        return true;
    ended->closed_tags.push_back(tag);
    pjsip_tx_data *bye = nullptr;
    pjsip_transaction *tsx = nullptr;
    if (pjsip_dlg_create_request(dlg, pjsip_method_from_name("BYE"), -1, &bye) != PJ_SUCCESS) return true;
    if (pjsip_tsx_create_uac(&state().mod, bye, &tsx) != PJ_SUCCESS) {
        pjsip_tx_data_dec_ref(bye);
        return true;
    }
    pjsip_tsx_send_msg(tsx, bye);  // no call hears of its end
    return true;
}

void sendBye(Call *call) {
    pjsip_tx_data *bye = nullptr;
    if (pjsip_dlg_create_request(call->dlg, pjsip_method_from_name("BYE"), -1, &bye) != PJ_SUCCESS) return;
    call->bye_sent = true;
    if (sendInDialog(call, bye) != PJ_SUCCESS) setState(call, PJSIP_INV_STATE_DISCONNECTED, nullptr);
}

// The call ends now and its BYE goes on alone: a far end that never answers the BYE does not
// hold the call's end (and the keep-alives into its dialog) for the transaction's time-out.
void endWithBye(Call *call, pjsip_event *e) {
    pjsip_tx_data *bye = nullptr;
    if (pjsip_dlg_create_request(call->dlg, pjsip_method_from_name("BYE"), -1, &bye) == PJ_SUCCESS) {
        call->bye_sent = true;
        pjsip_transaction *tsx = nullptr;
        if (pjsip_tsx_create_uac(&state().mod, bye, &tsx) == PJ_SUCCESS) pjsip_tsx_send_msg(tsx, bye);
        else pjsip_tx_data_dec_ref(bye);
    }
    setState(call, PJSIP_INV_STATE_DISCONNECTED, e);
}

// CANCEL of our pending INVITE: same Request-URI, top Via, From, To, Call-ID and CSeq number.
void sendCancel(Call *call) {
    if (!call->invite || std::exchange(call->cancel_sent, true)) return;
    const pjsip_msg &inv = call->invite->msg;
    pjsip_tx_data *cancel = nullptr;
    pjsip_tx_data_create(state().endpt, &cancel);
    pjsip_msg &m = cancel->msg;
    m.type = PJSIP_REQUEST_MSG;
    m.req.method = pjsip_method_from_name("CANCEL");
    m.req.uri = inv.req.uri;
    for (pjsip_hdr_e t : {pjsip_hdr_e::VIA, pjsip_hdr_e::FROM, pjsip_hdr_e::TO, pjsip_hdr_e::CALL_ID, pjsip_hdr_e::ROUTE})
        if (const pjsip_hdr *h = inv.find_hdr(t)) m.add_hdr(*h);
    m.add_hdr(pjsip_int_hdr_create(pjsip_hdr_e::MAX_FORWARDS, 70));
    m.add_hdr(pjsip_cseq_hdr_create(inv.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ)->cseq, m.req.method));
    pjsip_transaction *tsx = nullptr;
    if (pjsip_tsx_create_uac(&state().mod, cancel, &tsx) != PJ_SUCCESS) {
        pjsip_tx_data_dec_ref(cancel);
        return;
    }
    tsx->mod_data[state().mod.id] = call;
    pjsip_tsx_send_msg(tsx, cancel);
}

void pjsua_call_check_codec_lockdown(Call *call);
void sendIceReoffer(Call *call);

// A negotiation in which the far end answered our offer.
void remoteAnswered(Call *call) {
    mediaNegotiated(call);
    if (call->in_use) pjsua_call_check_codec_lockdown(call);
}

// Our re-offer was answered or failed: a re-offer held back meanwhile goes now.
void offerExchangeEnded(Call *call) {
    if (std::exchange(call->ice_reoffer_pending, false)) sendIceReoffer(call);
}

void onInviteTsx(Call *call, pjsip_transaction *tsx, pjsip_event *e) {
    bool initial = call->state < PJSIP_INV_STATE_CONNECTING;
    pjsip_rx_data *rdata = e->tsx_state.type == PJSIP_EVENT_RX_MSG ? e->tsx_state.rdata : nullptr;
    int code = tsx->status_code;
    if (tsx->state == PJSIP_TSX_STATE_PROCEEDING && rdata) {
        pjsip_dlg_update_from_response(call->dlg, *rdata->msg_info.msg);
        if (!initial) return;
        // 100 Trying is provisional too: a hang-up waiting for it cancels now.
        call->provisional_seen = true;
        if (call->hangup_pending) sendCancel(call);
        if (code > 100) {
            setLastStatus(call, code, tsx->status_text);
            setState(call, PJSIP_INV_STATE_EARLY, e);
        }
        return;
    }
    if (tsx->state != PJSIP_TSX_STATE_TERMINATED && tsx->state != PJSIP_TSX_STATE_COMPLETED) return;
    call->invite_tsx = nullptr;
    if (code >= 200 && code < 300 && rdata) {
        pjsip_dlg_update_from_response(call->dlg, *rdata->msg_info.msg);
        setLastStatus(call, code, tsx->status_text);
        if (const auto *contact = rdata->msg_info.msg->find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT))
            call->remote_contact = pjsip_uri_print(contact->addr.uri);
        if (const auto *allow = rdata->msg_info.msg->find<pjsip_generic_array_value>(pjsip_hdr_e::ALLOW))
            call->remote_allows_update = std::find(allow->values.begin(), allow->values.end(), "UPDATE") != allow->values.end();
        if (initial) setState(call, PJSIP_INV_STATE_CONNECTING, e);
        sendAck(call, rdata);
        if (!initial && call->hangup_pending) {
            // The hang-up waited for this answer: acknowledged, it is followed by the BYE.
            if (call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) pjmedia_sdp_neg_cancel_offer(call->neg);
            sendBye(call);
            return;
        }
        const bool offered = call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER;
        bool negotiated = false;
        std::optional<pjmedia_sdp_session> answer = sdpOf(*rdata->msg_info.msg);
        if (answer && offered && pjmedia_sdp_neg_set_remote_answer(call->neg, *answer) == PJ_SUCCESS) {
            pj_status_t st = pjmedia_sdp_neg_negotiate(call->neg);
            negotiated = st == PJ_SUCCESS;
            if (negotiated) remoteAnswered(call);
            else PJ_LOG(2, (kSender, "Call %d: SDP negotiation failed: %s", idOf(call), pj::errorText(st).c_str()));
        } else if (offered) {
            PJ_LOG(2, (kSender, "Call %d: the 2xx carries no usable SDP answer", idOf(call)));
            pjmedia_sdp_neg_cancel_offer(call->neg);
        }
        if (!call->in_use) return;
        if (initial && offered && !negotiated) {
            // A session without media is no call (RFC 3264): acknowledged above, ended here.
            call->answer_refused = true;
            setLastStatus(call, 488, "");
            endWithBye(call, e);
            return;
        }
        if (initial) setState(call, PJSIP_INV_STATE_CONFIRMED, e);
        else reportStateAgain(call, e);
        if (!call->in_use) return;
        if (call->hangup_pending) sendBye(call);
        else if (!initial) offerExchangeEnded(call);
        return;
    }
    // A failed INVITE: the call ends; a failed re-INVITE leaves the session as it was and
    // reports the confirmed state again with the failure as the last status (the application
    // decides whether the call goes on).
    if (call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) pjmedia_sdp_neg_cancel_offer(call->neg);
    setLastStatus(call, code ? code : 500, tsx->status_text);
    if (initial) {
        setState(call, PJSIP_INV_STATE_DISCONNECTED, e);
        return;
    }
    if (call->hangup_pending) {
        // Refused, timed out or undeliverable: the waiting hang-up goes on.
        sendBye(call);
        return;
    }
    const pjsua_call_id id = idOf(call);
    reportStateAgain(call, e);
    if (callOf(id) == call && call->in_use) offerExchangeEnded(call);
}

// The answer to our UPDATE's offer, or its failure (the session stays as it was).
void onUpdateTsx(Call *call, pjsip_transaction *tsx, pjsip_event *e) {
    call->update_tsx = nullptr;
    pjsip_rx_data *rdata = e->tsx_state.type == PJSIP_EVENT_RX_MSG ? e->tsx_state.rdata : nullptr;
    if (tsx->status_code / 100 == 2 && rdata && call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) {
        std::optional<pjmedia_sdp_session> answer = sdpOf(*rdata->msg_info.msg);
        if (answer && pjmedia_sdp_neg_set_remote_answer(call->neg, *answer) == PJ_SUCCESS &&
            pjmedia_sdp_neg_negotiate(call->neg) == PJ_SUCCESS) {
            remoteAnswered(call);
            if (call->in_use) offerExchangeEnded(call);
            return;
        }
        PJ_LOG(2, (kSender, "Call %d: the answer to UPDATE could not be negotiated", idOf(call)));
    }
    if (call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) pjmedia_sdp_neg_cancel_offer(call->neg);
    offerExchangeEnded(call);
}

void onTsxState(pjsip_transaction *tsx, pjsip_event *e) {
    auto *call = static_cast<Call *>(tsx->mod_data[state().mod.id]);
    // The 2xx to an INVITE whose call ended meanwhile (the far end's BYE crossed it).
    if (tsx->role == PJSIP_ROLE_UAC && tsx->method.id == PJSIP_INVITE_METHOD && e->tsx_state.type == PJSIP_EVENT_RX_MSG &&
        e->tsx_state.rdata && (!call || !call->in_use || tsx != call->invite_tsx))
        answerEndedDialog(e->tsx_state.rdata);
    if (!call || !call->in_use) return;
    pjsua_call_id id = idOf(call);

    if (tsx->role == PJSIP_ROLE_UAC && tsx->method.id == PJSIP_INVITE_METHOD && tsx == call->invite_tsx) {
        onInviteTsx(call, tsx, e);
    } else if (tsx->role == PJSIP_ROLE_UAC && tsx == call->update_tsx && tsx->state >= PJSIP_TSX_STATE_COMPLETED) {
        onUpdateTsx(call, tsx, e);
    } else if (tsx->role == PJSIP_ROLE_UAC && tsx->method.id == PJSIP_BYE_METHOD &&
               tsx->state >= PJSIP_TSX_STATE_COMPLETED) {
        if (!call->answer_refused) setLastStatus(call, tsx->status_code, tsx->status_text);
        setState(call, PJSIP_INV_STATE_DISCONNECTED, e);
        return;
    }
    if (!callOf(id)) return;
    // A server that timed out or was unavailable within a call that goes on: later
    // requests try the next cached address (an ended call rotates on its own).
    if (tsx->role == PJSIP_ROLE_UAC && tsx->state == PJSIP_TSX_STATE_TERMINATED &&
        (tsx->status_code == 408 || tsx->status_code == 503) && tsx->method.id != PJSIP_OPTIONS_METHOD)
        pjsip_resolver_rotate_cache(state().endpt);
    if (cb().on_call_tsx_state) cb().on_call_tsx_state(id, tsx, e);
}

// Sends a response of the call's INVITE transaction; a 2xx over an unreliable transport is
// repeated until the ACK comes (RFC 3261 13.3.1.4).
pj_status_t sendInviteResponse(Call *call, pjsip_transaction *tsx, pjsip_tx_data *res, int code) {
    bool repeat = tsx->method.id == PJSIP_INVITE_METHOD && code / 100 == 2 && tsx->transport &&
                  !pjsip_transport_is_reliable(tsx->transport);
    if (repeat) pjsip_tx_data_add_ref(res);
    pj_status_t st = pjsip_tsx_send_msg(tsx, res);
    if (repeat) {
        stop2xx(call);
        if (st != PJ_SUCCESS) {
            pjsip_tx_data_dec_ref(res);
            return st;
        }
        call->pending_2xx = res;
        call->retransmit_2xx_ms = pjsip_tsx_cfg().t1;
        pj_timer_entry_init(&call->retransmit_2xx, 0, call, &retransmit2xxFired);
        pj_time_val delay{call->retransmit_2xx_ms / 1000, call->retransmit_2xx_ms % 1000};
        pjsip_endpt_schedule_timer(state().endpt, &call->retransmit_2xx, &delay);
    }
    return st;
}

// Final answer to an incoming INVITE, built from the kept request; a 2xx names our contact
// and carries `sdp`.
pj_status_t answerIncoming(Call *call, int code, std::string_view reason, const pjmedia_sdp_session *sdp = nullptr) {
    pjsip_transaction *tsx = call->incoming_tsx;
    if (!tsx) return PJ_EINVALIDOP;
    call->incoming_tsx = nullptr;
    const pjsip_msg &req = call->incoming_invite;
    pjsip_tx_data *res = nullptr;
    pjsip_tx_data_create(state().endpt, &res);
    pjsip_msg &m = res->msg;
    m.type = PJSIP_RESPONSE_MSG;
    m.res.code = code;
    m.res.reason = reason.empty() ? std::string(pjsip_get_status_text(code)) : std::string(reason);
    // Record-Route comes back as it came, so that the caller's route set keeps the proxies on the path.
    for (const pjsip_hdr &h : req.hdrs)
        if (h.type == pjsip_hdr_e::VIA || h.type == pjsip_hdr_e::RECORD_ROUTE || h.type == pjsip_hdr_e::FROM ||
            h.type == pjsip_hdr_e::TO || h.type == pjsip_hdr_e::CALL_ID || h.type == pjsip_hdr_e::CSEQ)
            m.add_hdr(h);
    if (auto *to = m.find<pjsip_name_addr_value>(pjsip_hdr_e::TO)) pjsip_param_set(to->params, "tag", pjsip_dlg_local_tag(call->dlg));
    if (code / 100 == 2) {
        std::vector<pjsip_hdr> contact;
        if (!call->dlg.local_contact.empty() && pjsip_parse_hdr("Contact", call->dlg.local_contact, contact) == PJ_SUCCESS)
            for (pjsip_hdr &h : contact) m.add_hdr(std::move(h));
    }
    if (sdp) setSdpBody(m, *sdp);
    return sendInviteResponse(call, tsx, res, code);
}

Call *findCall(const pjsip_rx_data *rdata) {
    for (Call &c : state().calls)
        if (c.in_use && pjsip_dlg_matches(c.dlg, rdata)) return &c;
    return nullptr;
}

// An INFO asking for a keyframe: a non-empty "application/media_control+xml" body.
bool isKeyframeInfo(const pjsip_msg &msg) {
    return msg.req.method.name == "INFO" && msg.body && !msg.body->data.empty() &&
           strcasecmp(msg.body->content_type.type.c_str(), "application") == 0 &&
           strcasecmp(msg.body->content_type.subtype.c_str(), "media_control+xml") == 0;
}

pj_status_t respond(Call *call, pjsip_transaction *tsx, pjsip_rx_data *rdata, int code,
                    const pjmedia_sdp_session *sdp = nullptr) {
    pjsip_tx_data *res = nullptr;
    pj_status_t st = pjsip_dlg_create_response(call->dlg, rdata, code, {}, &res);
    if (st != PJ_SUCCESS) return st;
    if (sdp) setSdpBody(res->msg, *sdp);
    return sendInviteResponse(call, tsx, res, code);
}

// The active local description with each line that the answer refused though the offer
// keeps it replaced by the same line of the local capabilities; none when nothing changes.
std::optional<pjmedia_sdp_session> widenedAnswerBase(Call *call, const pjmedia_sdp_session &offer,
                                                     const pjmedia_sdp_session &answer) {
    const std::optional<pjmedia_sdp_session> &active = call->neg.active_local_sdp;
    if (!active) return std::nullopt;
    pjmedia_sdp_session caps;
    auto hook = state().media_cfg.hooks.create_offer ? state().media_cfg.hooks.create_offer : &defaultOffer;
    if (hook(idOf(call), caps) != PJ_SUCCESS) return std::nullopt;
    pjmedia_sdp_session base = *active;
    bool changed = false;
    for (std::size_t i = 0; i < offer.media.size() && i < answer.media.size() && i < base.media.size(); ++i) {
        if (offer.media[i].desc.port == 0 || answer.media[i].desc.port != 0) continue;
        if (i >= caps.media.size() || caps.media[i].desc.media != base.media[i].desc.media) continue;
        base.media[i] = caps.media[i];
        changed = true;
    }
    return changed ? std::optional<pjmedia_sdp_session>(std::move(base)) : std::nullopt;
}

// An offer from the remote inside the call (re-INVITE or UPDATE): answer it.
void onRemoteOffer(Call *call, pjsip_transaction *tsx, pjsip_rx_data *rdata) {
    std::optional<pjmedia_sdp_session> offer = sdpOf(*rdata->msg_info.msg);
    if (!offer && rdata->msg_info.msg->req.method.id != PJSIP_INVITE_METHOD) {
        respond(call, tsx, rdata, 200);  // an UPDATE without offer only refreshes the session
        return;
    }
    if (!offer) {
        // No offer: ours goes in the 200 and the answer comes in the ACK.
        const pjmedia_sdp_session *local = nullptr;
        pjmedia_sdp_neg_get_active_local(call->neg, &local);
        respond(call, tsx, rdata, 200, local);
        return;
    }
    if (call->neg.state != PJMEDIA_SDP_NEG_STATE_DONE) {
        respond(call, tsx, rdata, 491);  // RFC 3261 section 14.2: our own offer is pending
        return;
    }
    // A refused offer leaves the session as it was (an answer already built cannot be
    // cancelled in the negotiator).
    const pjmedia_sdp_neg before = call->neg;
    pj_status_t st = pjmedia_sdp_neg_set_remote_offer(call->neg, *offer);
    if (st == PJ_SUCCESS) st = pjmedia_sdp_neg_set_local_answer(call->neg, nullptr);
    if (st == PJ_SUCCESS || st == PJMEDIA_SDPNEG_NOANSCODEC) {
        // A line the active session cannot take (the offer moved it to another codec: a
        // fall-back from H.264 to VP8) is answered from the local capabilities.
        if (std::optional<pjmedia_sdp_session> widened = widenedAnswerBase(call, *offer, *call->neg.neg_local_sdp)) {
            call->neg = before;
            st = pjmedia_sdp_neg_set_remote_offer(call->neg, *offer);
            if (st == PJ_SUCCESS) st = pjmedia_sdp_neg_set_local_answer(call->neg, &*widened);
        }
    }
    if (st != PJ_SUCCESS) {
        call->neg = before;
        respond(call, tsx, rdata, 488);
        return;
    }
    pjmedia_sdp_session answer = *call->neg.neg_local_sdp;
    if (encodeTransports(call, answer, &*offer) != PJ_SUCCESS) {
        call->neg = before;
        respond(call, tsx, rdata, 488);
        return;
    }
    if (cb().on_call_sdp_created) cb().on_call_sdp_created(idOf(call), &answer, &*offer);
    call->neg.neg_local_sdp = answer;
    if (pjmedia_sdp_neg_negotiate(call->neg) != PJ_SUCCESS) {
        call->neg = before;
        respond(call, tsx, rdata, 488);
        return;
    }
    respond(call, tsx, rdata, 200, &answer);
    mediaNegotiated(call);
}

// The methods this user agent serves; it supports no option tags.
pjsip_hdr allowHeader() {
    pjsip_generic_array_value allow;
    allow.values = {"INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "INFO", "UPDATE", "SUBSCRIBE", "NOTIFY"};
    return pjsip_hdr{pjsip_hdr_e::ALLOW, "Allow", std::move(allow)};
}

// Refuses what this user agent cannot serve, in the order of RFC 3261 section 8.2: a method
// it does not handle outside a call (405), a Request-URI scheme other than sip and sips
// (416), option tags it is required to support (420). True when the request was answered.
bool refuseUnserved(pjsip_rx_data *rdata, bool inCall) {
    const pjsip_msg &msg = *rdata->msg_info.msg;
    const pjsip_method &m = msg.req.method;
    pjsip_endpoint *endpt = state().endpt;
    if (m.id == PJSIP_ACK_METHOD) return false;
    if (!inCall) {
        pjsip_hdr allow = allowHeader();
        const auto &methods = allow.as<pjsip_generic_array_value>()->values;
        if (std::find(methods.begin(), methods.end(), m.name) == methods.end()) {
            std::vector<pjsip_hdr> hdrs{std::move(allow)};
            pjsip_endpt_respond_stateless(endpt, rdata, 405, {}, &hdrs);
            return true;
        }
    }
    if (!msg.req.uri.is_sip()) {
        pjsip_endpt_respond_stateless(endpt, rdata, 416, {});
        return true;
    }
    if (m.id == PJSIP_CANCEL_METHOD) return false;
    pjsip_generic_array_value unsupported;
    for (const pjsip_hdr &h : msg.hdrs)
        if (const auto *required = h.type == pjsip_hdr_e::REQUIRE ? h.as<pjsip_generic_array_value>() : nullptr)
            unsupported.values.insert(unsupported.values.end(), required->values.begin(), required->values.end());
    if (unsupported.values.empty()) return false;
    std::vector<pjsip_hdr> hdrs{pjsip_hdr{pjsip_hdr_e::UNSUPPORTED, "Unsupported", std::move(unsupported)}};
    pjsip_endpt_respond_stateless(endpt, rdata, 420, {}, &hdrs);
    return true;
}

bool onRxRequest(pjsip_rx_data *rdata) {
    pjsip_msg &msg = *rdata->msg_info.msg;
    const pjsip_method &m = msg.req.method;
    State &s = state();
    Call *call = findCall(rdata);
    if (refuseUnserved(rdata, call != nullptr)) return true;

    if (m.id == PJSIP_CANCEL_METHOD) {
        // Only the INVITE transaction the CANCEL names is ended; one that has its final answer
        // already stays as it is.
        pjsip_transaction *invite = pjsip_tsx_layer_find_cancelled_tsx(rdata);
        if (!invite) {
            pjsip_endpt_respond_stateless(s.endpt, rdata, 481, {});
            return true;
        }
        pjsip_endpt_respond_stateless(s.endpt, rdata, 200, {});
        auto *c = static_cast<Call *>(invite->mod_data[s.mod.id]);
        if (c && c->in_use && c->incoming_tsx == invite) {
            answerIncoming(c, 487, {});
            setLastStatus(c, 487, {});
            setState(c, PJSIP_INV_STATE_DISCONNECTED, nullptr);
        }
        return true;
    }
    if (!call) {
        if (m.id == PJSIP_ACK_METHOD) return true;
        bool hasToTag = pjsip_param_find(rdata->msg_info.to->params, "tag") != nullptr;
        if (m.id == PJSIP_OPTIONS_METHOD && !hasToTag) {
            // A body we cannot read gets 415 naming what we can (RFC 3261 section 8.2.3).
            std::vector<pjsip_hdr> accept = acceptSdp();
            pjsip_endpt_respond_stateless(s.endpt, rdata, hasForeignBody(msg) ? 415 : 200, {},
                                          hasForeignBody(msg) ? &accept : nullptr);
            return true;
        }
        if (m.id != PJSIP_INVITE_METHOD || hasToTag) {
            pjsip_endpt_respond_stateless(s.endpt, rdata, 481, {});
            return true;
        }
        if (hasForeignBody(msg)) {
            std::vector<pjsip_hdr> accept = acceptSdp();
            pjsip_endpt_respond_stateless(s.endpt, rdata, 415, {}, &accept);
            return true;
        }
        // A new incoming call.
        auto slot = std::find_if(s.calls.begin(), s.calls.end(), [](const Call &c) { return !c.in_use; });
        if (slot == s.calls.end() || static_cast<unsigned>(slot - s.calls.begin()) >= s.ua_cfg.max_calls) {
            pjsip_endpt_respond_stateless(s.endpt, rdata, 486, {});
            return true;
        }
        Call &c = *slot;
        c = Call{};
        c.in_use = true;
        c.role = PJSIP_ROLE_UAS;
        c.keyframe_method = c.setting.req_keyframe_method;
        c.acc_id = 0;
        std::string contact;
        if (pjsip_tpfactory *f = s.transports[0])
            contact = "<sip:" + f->addr_name.host + ":" + std::to_string(f->addr_name.port) + ";transport=" +
                      pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(f->type)) + ">";
        pjsip_dlg_create_uas(s.endpt, rdata, contact, c.dlg);
        pjsip_transaction *tsx = nullptr;
        if (pjsip_tsx_create_uas(&s.mod, rdata, &tsx) != PJ_SUCCESS) {
            c = Call{};
            return true;
        }
        tsx->mod_data[s.mod.id] = &c;
        c.incoming_tsx = tsx;
        c.incoming_invite = msg;
        c.state = PJSIP_INV_STATE_INCOMING;
        if (!state().media_cfg.enable_ice) createMediaTransports(&c, nullptr);
        pjsua_call_id id = idOf(&c);
        PJ_LOG(4, (kSender, "Incoming %s", rdata->msg_info.info.c_str()));
        if (cb().on_incoming_call) cb().on_incoming_call(0, id, rdata);
        // Nobody takes calls here unless the application answers: decline.
        if (callOf(id) && c.incoming_tsx && !cb().on_incoming_call) pjsua_call_hangup(id, 603, nullptr, nullptr);
        return true;
    }

    // Inside a call.
    if (m.id == PJSIP_ACK_METHOD) {
        stop2xx(call);
        // The ACK of the 2xx that answered an incoming call.
        if (call->role == PJSIP_ROLE_UAS && call->state == PJSIP_INV_STATE_CONNECTING) {
            pjsip_event e;
            e.type = PJSIP_EVENT_RX_MSG;
            setState(call, PJSIP_INV_STATE_CONFIRMED, &e);
            if (!callOf(idOf(call))) return true;
        }
        if (auto offer = sdpOf(msg); offer && call->neg.state == PJMEDIA_SDP_NEG_STATE_DONE) {
            // Answer to the offer of our 200 without remote offer.
            if (pjmedia_sdp_neg_modify_local_offer(call->neg, *call->neg.active_local_sdp) == PJ_SUCCESS &&
                pjmedia_sdp_neg_set_remote_answer(call->neg, *offer) == PJ_SUCCESS &&
                pjmedia_sdp_neg_negotiate(call->neg) == PJ_SUCCESS)
                remoteAnswered(call);
        }
        return true;
    }
    // A retransmission never gets here (its transaction takes it): a number used already is a
    // new request out of order, whose effect the first one had (RFC 3261 12.2.2).
    std::uint32_t cseq = rdata->msg_info.cseq->cseq;
    if (call->dlg.remote_cseq && cseq <= call->dlg.remote_cseq) {
        pjsip_endpt_respond_stateless(s.endpt, rdata, 500, "Out of order CSeq");
        return true;
    }
    call->dlg.remote_cseq = cseq;
    pjsip_transaction *tsx = nullptr;
    if (pjsip_tsx_create_uas(&s.mod, rdata, &tsx) != PJ_SUCCESS) return true;
    tsx->mod_data[s.mod.id] = call;
    pjsua_call_id id = idOf(call);
    if (m.id == PJSIP_BYE_METHOD) {
        respond(call, tsx, rdata, 200);
        setLastStatus(call, 200, "Normal call clearing");
        pjsip_event e;
        e.type = PJSIP_EVENT_TSX_STATE;
        e.tsx_state.type = PJSIP_EVENT_RX_MSG;
        e.tsx_state.rdata = rdata;
        setState(call, PJSIP_INV_STATE_DISCONNECTED, &e);
        return true;
    }
    if ((m.id == PJSIP_INVITE_METHOD || m.id == PJSIP_OPTIONS_METHOD) && hasForeignBody(msg)) {
        pjsip_tx_data *res = nullptr;
        if (pjsip_dlg_create_response(call->dlg, rdata, 415, {}, &res) == PJ_SUCCESS) {
            for (pjsip_hdr &h : acceptSdp()) res->msg.add_hdr(std::move(h));
            pjsip_tsx_send_msg(tsx, res);
        }
        return true;
    }
    if (m.id == PJSIP_INVITE_METHOD || m.name == "UPDATE") {
        onRemoteOffer(call, tsx, rdata);
        return true;
    }
    // INFO, OPTIONS, NOTIFY, SUBSCRIBE ...: the application sees the transaction first.
    pjsip_event e;
    e.type = PJSIP_EVENT_TSX_STATE;
    e.tsx_state.type = PJSIP_EVENT_RX_MSG;
    e.tsx_state.rdata = rdata;
    if (cb().on_call_tsx_state) cb().on_call_tsx_state(id, tsx, &e);
    if (tsx->state >= PJSIP_TSX_STATE_COMPLETED || !callOf(id)) return true;
    // What the application left unanswered, answered as RFC 6665 and RFC 3261 want it.
    if (isKeyframeInfo(*rdata->msg_info.msg)) {
        const pj_status_t st = pjsua_call_on_keyframe_info(id, rdata->msg_info.msg->body->data);
        respond(call, tsx, rdata, st == PJ_SUCCESS ? 200 : 400);
    } else if (m.name == "SUBSCRIBE") {
        if (pjsip_evsub *sub = pjsip_tsx_get_evsub(tsx)) {
            // A subscription was made and not answered: accept it and tell the current state.
            if (pjsip_evsub_accept(sub, rdata, 200, nullptr) == PJ_SUCCESS && pjsip_evsub_get_state(sub) != PJSIP_EVSUB_STATE_TERMINATED) {
                pjsip_tx_data *notify = nullptr;
                if (pjsip_evsub_current_notify(sub, &notify) == PJ_SUCCESS) pjsip_evsub_send_request(sub, notify);
            }
        } else {
            respond(call, tsx, rdata, 489);  // no package takes this event
        }
    } else if (m.name == "NOTIFY") {
        respond(call, tsx, rdata, 481);  // no subscription of ours
    } else if (m.id == PJSIP_OPTIONS_METHOD) {
        pjsip_tx_data *res = nullptr;
        if (pjsip_dlg_create_response(call->dlg, rdata, 200, {}, &res) == PJ_SUCCESS) {
            res->msg.add_hdr(allowHeader());
            pjsip_tsx_send_msg(tsx, res);
        }
    } else {
        respond(call, tsx, rdata, 200);
    }
    return true;
}

bool onRxResponse(pjsip_rx_data *rdata) {
    // A 2xx to our INVITE arriving after its transaction ended: ACK it (again).
    Call *call = findCall(rdata);
    if (call && rdata->msg_info.cseq->method.id == PJSIP_INVITE_METHOD && rdata->msg_info.msg->res.code / 100 == 2) {
        sendAck(call, rdata);
        return true;
    }
    return !call && answerEndedDialog(rdata);
}

// The call slot goes back to unused, with what it made; the endpoint forgets the proxy this
// call named.
void resetCall(Call *call) {
    rememberEndedDialog(call);
    if (call->lock_codec.scheduled) pjsip_endpt_cancel_timer(state().endpt, &call->lock_codec.timer);
    releaseMedia(call);
    if (call->invite) pjsip_tx_data_dec_ref(call->invite);
    stop2xx(call);
    const bool ownsProxy = call->owns_proxy;
    *call = Call{};
    if (ownsProxy) {
        state().endpt->proxy_addr.clear();
        state().endpt->proxy_cred.clear();
    }
}

// Adds what every INVITE of the call carries: the stored message data with the TURN node of
// the first media transport.
void addCallHeaders(Call *call, pjsip_msg &msg) {
    if (!call->msg_data) return;
    setTurnNodeHeader(call->msg_data->hdr_list, call->media_tp.empty() ? nullptr : call->media_tp[0]);
    applyMsgData(msg, &*call->msg_data);
}

// The first INVITE, once the media transports are ready. A failure before anything went
// out ends the call.
pj_status_t sendInitialInvite(Call *call) {
    pjmedia_sdp_session offer;
    pj_status_t st = createOffer(call, offer);
    if (st == PJ_SUCCESS) st = pjmedia_sdp_neg_create_w_local_offer(offer, call->neg);
    pjsip_tx_data *invite = nullptr;
    if (st == PJ_SUCCESS) st = pjsip_dlg_create_request(call->dlg, pjsip_method_from_name("INVITE"), -1, &invite);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Unable to create initial INVITE request: %s", pj::errorText(st).c_str()));
        return st;
    }
    call->neg_created = true;
    addCallHeaders(call, invite->msg);
    setSdpBody(invite->msg, offer);
    pjsip_tx_data_add_ref(invite);
    call->invite = invite;
    const pjsua_call_id id = idOf(call);
    st = sendInDialog(call, invite, &call->invite_tsx);
    if (st != PJ_SUCCESS && callOf(id)) {
        PJ_LOG(2, (kSender, "Unable to send initial INVITE request: %s", pj::errorText(st).c_str()));
        setLastStatus(call, PJSIP_ERRNO_TO_SIP_STATUS(st), {});
        setState(call, PJSIP_INV_STATE_DISCONNECTED, nullptr);
    }
    return st;
}

// A new offer of the established call (the media part's, or the given one) in a request of
// the method (its body follows).
pj_status_t createReoffer(Call *call, const char *method, pjsip_tx_data **out, const pjmedia_sdp_session *given = nullptr) {
    pjmedia_sdp_session offer;
    pj_status_t st = PJ_SUCCESS;
    if (given) offer = *given;
    else st = createOffer(call, offer);
    if (st == PJ_SUCCESS) st = pjmedia_sdp_neg_modify_local_offer(call->neg, offer);
    if (st == PJ_SUCCESS) st = pjsip_dlg_create_request(call->dlg, pjsip_method_from_name(method), -1, out);
    if (st != PJ_SUCCESS) {
        if (call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) pjmedia_sdp_neg_cancel_offer(call->neg);
        PJ_LOG(2, (kSender, "Unable to create %s: %s", std::strcmp(method, "INVITE") ? method : "re-INVITE",
                   pj::errorText(st).c_str()));
    }
    return st;
}

// An offer exchange is in progress: no new offer can be made yet.
bool offerBusy(const Call *call) {
    return call->invite_tsx || call->update_tsx || call->neg.state != PJMEDIA_SDP_NEG_STATE_DONE;
}

// Sends a re-offer made by createReoffer, with the message data (a re-INVITE without any
// carries the call's stored data).
pj_status_t sendReoffer(Call *call, pjsip_tx_data *req, const pjsua_msg_data *msg_data) {
    const bool invite = req->msg.req.method.id == PJSIP_INVITE_METHOD;
    if (msg_data) applyMsgData(req->msg, msg_data);
    else if (invite) addCallHeaders(call, req->msg);
    setSdpBody(req->msg, *call->neg.neg_local_sdp);
    pj_status_t st;
    if (invite) {
        if (call->invite) pjsip_tx_data_dec_ref(call->invite);
        pjsip_tx_data_add_ref(req);
        call->invite = req;
        st = sendInDialog(call, req, &call->invite_tsx);
    } else {
        st = sendInDialog(call, req, &call->update_tsx);
        if (st != PJ_SUCCESS) call->update_tsx = nullptr;
    }
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Unable to send %s: %s", invite ? "re-INVITE" : "UPDATE", pj::errorText(st).c_str()));
        if (call->neg.state == PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER) pjmedia_sdp_neg_cancel_offer(call->neg);
    }
    return st;
}

// A re-INVITE or UPDATE with a new offer from the call's current transports (or the given offer).
pj_status_t sendNewOffer(Call *call, const char *method, const pjsua_msg_data *msg_data,
                         const pjmedia_sdp_session *offer = nullptr) {
    if (call->hangup_pending || call->bye_sent) return PJSIP_ESESSIONSTATE;  // the call is ending
    if (offerBusy(call)) return PJ_EBUSY;
    pjsip_tx_data *req = nullptr;
    if (pj_status_t st = createReoffer(call, method, &req, offer)) return st;
    return sendReoffer(call, req, msg_data);
}

pj_status_t sendReinvite(Call *call, const pjsua_msg_data *msg_data, const pjmedia_sdp_session *offer) {
    return sendNewOffer(call, "INVITE", msg_data, offer);
}

// The offer that keeps one codec per line where the far end's answer holds several; none
// when there is nothing to lock.
std::optional<pjmedia_sdp_session> lockdownOffer(const Call *call) {
    const pjmedia_sdp_session *local = nullptr, *remote = nullptr;
    if (pjmedia_sdp_neg_get_active_local(call->neg, &local) != PJ_SUCCESS ||
        pjmedia_sdp_neg_get_active_remote(call->neg, &remote) != PJ_SUCCESS)
        return std::nullopt;
    pjmedia_sdp_session offer = *local;
    bool changed = false;
    for (std::size_t i = 0; i < offer.media.size() && i < remote->media.size(); ++i) {
        const pjmedia_sdp_media &answer = remote->media[i];
        if (offer.media[i].desc.port == 0 || answer.desc.port == 0) continue;
        auto codecs = std::count_if(answer.desc.fmt.begin(), answer.desc.fmt.end(),
                                    [&](const std::string &f) { return !is_non_codec_format(answer, f); });
        if (codecs > 1 && pjmedia_sdp_media_keep_one_codec(offer.media[i])) changed = true;
    }
    if (!changed) return std::nullopt;
    return offer;
}

void lockCodecFired(pj_timer_heap_t *, pj_timer_entry *entry) {
    auto *call = static_cast<Call *>(entry->user_data);
    if (!call->in_use) return;
    call->lock_codec.scheduled = false;
    lock_codec(call);
}

void scheduleLockCodec(Call *call, long delayMs) {
    pj_timer_entry_init(&call->lock_codec.timer, 0, call, &lockCodecFired);
    pj_time_val delay{delayMs / 1000, delayMs % 1000};
    if (pjsip_endpt_schedule_timer(state().endpt, &call->lock_codec.timer, &delay) == PJ_SUCCESS)
        call->lock_codec.scheduled = true;
}

// After a negotiation in which the far end answered: a line answered with several codecs
// is renegotiated down to one, so both sides send what the other expects.
void pjsua_call_check_codec_lockdown(Call *call) {
    const bool validAcc = call->acc_id >= 0 && call->acc_id < PJSUA_MAX_ACC;
    if (!validAcc || !state().accounts[static_cast<std::size_t>(call->acc_id)].cfg.lock_codec) {
        PJ_LOG(4, (kSender, "Disabling codec lockdown to single codec"));
        return;
    }
    if (!lockdownOffer(call)) return;
    PJ_LOG(4, (kSender, "Got answer with multiple codecs, scheduling updating media session to use only one codec.."));
    if (call->lock_codec.scheduled) pjsip_endpt_cancel_timer(state().endpt, &call->lock_codec.timer);
    call->lock_codec.retry_cnt = 0;
    scheduleLockCodec(call, 0);
}

// The lockdown re-offer: UPDATE when the far end allows it, else re-INVITE. While it cannot
// be made (an exchange in progress, the call not confirmed) it is tried again 200 ms later,
// five attempts in all. PJ_EPENDING while a retry is scheduled.
pj_status_t lock_codec(Call *call) {
    constexpr unsigned kAttempts = 5;
    constexpr long kRetryMs = 200;
    std::optional<pjmedia_sdp_session> offer = lockdownOffer(call);
    if (!offer || call->hangup_pending || call->bye_sent) return PJ_SUCCESS;
    const bool update = call->remote_allows_update;
    auto retry = [&](pj_status_t st) {
        if (++call->lock_codec.retry_cnt < kAttempts) {
            scheduleLockCodec(call, kRetryMs);
            return PJ_EPENDING;
        }
        PJ_LOG(1, (kSender, "Error creating UPDATE/re-INVITE to lock codec: %s", pj::errorText(st).c_str()));
        return st;
    };
    if (call->state != PJSIP_INV_STATE_CONFIRMED || offerBusy(call)) return retry(PJ_EBUSY);
    PJ_LOG(3, (kSender, "Updating media session to use only one codec.."));
    pjsip_tx_data *req = nullptr;
    if (pj_status_t st = createReoffer(call, update ? "UPDATE" : "INVITE", &req, &*offer)) return retry(st);
    if (pj_status_t st = sendReoffer(call, req, nullptr)) {
        PJ_LOG(1, (kSender, "Error sending UPDATE/re-INVITE in lock codec: %s", pj::errorText(st).c_str()));
        return st;
    }
    return PJ_SUCCESS;
}

// Every provisional transport reported its gathering: the call goes on with them, or a
// media error ends a call being made. An established call keeps its media and stays up, and
// the silence reports of its transports count again, so that its re-ICE is asked for again.
void onMedTpComplete(Call *call, pj_status_t status) {
    const Call::MedTpNext next = call->med_tp_next;
    call->med_tp_next = Call::MedTpNext::None;
    // Transports that gathered nothing to offer (a relay-only line whose relay is out of reach)
    // cannot carry a re-INVITE: taking them would leave the call with no path and no monitor.
    if (status == PJ_SUCCESS && next == Call::MedTpNext::Reinvite) {
        for (const auto &tp : call->prov_tp) {
            pj_ice_sess_cand cand;
            if (tp->strans()->get_def_cand(1, &cand) != PJ_SUCCESS) {
                status = PJ_ENOTFOUND;
                break;
            }
        }
    }
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "Error initializing media channel: %s", pj::errorText(status).c_str()));
        call->prov_tp.clear();
        if (next == Call::MedTpNext::Reinvite) return;
        setLastStatus(call, 480, "Media init error: " + pj::errorText(status));
        setState(call, PJSIP_INV_STATE_DISCONNECTED, nullptr);
        return;
    }
    commitMediaTransports(call);
    if (next == Call::MedTpNext::InitialInvite) {
        call->ice_setup.assign(call->ice_tp.size(), true);
        sendInitialInvite(call);
    }
    else if (next == Call::MedTpNext::Reinvite) {
        if (pj_status_t st = sendReinvite(call, nullptr))
            PJ_LOG(2, (kSender, "Unable to create re-INVITE: %s", pj::errorText(st).c_str()));
    }
}

// The ICE of a media line completed. The controlling side re-offers once every media line
// that runs ICE has completed, so the offer names the chosen pairs. A line whose first
// negotiation fails while the call is being set up has no path at all: the call's media are in
// error and the application decides (the call would otherwise stay up silent, with no data
// monitor to notice).
void onIceNegotiated(Call *call, unsigned medIdx, pj_status_t status) {
    const bool setup = medIdx < call->ice_setup.size() && call->ice_setup[medIdx];
    if (medIdx < call->ice_setup.size()) call->ice_setup[medIdx] = false;
    if (status != PJ_SUCCESS) {
        PJ_LOG(3, (kSender, "ICE negotiation failed on call %d media %u: %s", idOf(call), medIdx, pj::errorText(status).c_str()));
        if (!setup) return;
        call->media_status = PJSUA_CALL_MEDIA_ERROR;
        if (cb().on_call_media_state) cb().on_call_media_state(idOf(call));
        return;
    }
    pjmedia_transport_ice *ice = call->ice_tp[medIdx];
    call->ice_complete[medIdx] = true;
    if (ice->strans()->role() != PJ_ICE_SESS_ROLE_CONTROLLING) return;
    const char *method = call->remote_allows_update ? "UPDATE" : "re-INVITE";
    PJ_LOG(4, (kSender, "ICE call %d, sending %s", idOf(call), method));
    for (std::size_t i = 0; i < call->ice_tp.size(); ++i)
        if (call->ice_tp[i] && call->ice_tp[i]->strans()->has_sess() && !call->ice_complete[i]) return;
    sendIceReoffer(call);
}

// The offer naming the chosen pairs; while another exchange is in progress it waits for its end.
void sendIceReoffer(Call *call) {
    if (offerBusy(call)) {
        call->ice_reoffer_pending = true;
        return;
    }
    const bool update = call->remote_allows_update;
    pj_status_t st = sendNewOffer(call, update ? "UPDATE" : "INVITE", nullptr);
    if (st != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "Call %d: %s after ICE not sent: %s", idOf(call), update ? "UPDATE" : "re-INVITE",
                   pj::errorText(st).c_str()));
}

void onIceReport(pjsua_call_id id, unsigned gen, unsigned medIdx, pj_ice_strans_op op, pj_status_t status) {
    Call *call = callOf(id);
    if (op == PJ_ICE_STRANS_OP_INIT) {
        if (!call || call->tp_gen != gen) {
            PJ_LOG(4, (kSender, "Call has been hung up or media channel has been deinitialized"));
            return;
        }
        if (call->med_tp_next == Call::MedTpNext::None) return;  // a failed sibling ended the step
        if (status != PJ_SUCCESS) {
            onMedTpComplete(call, status);
            return;
        }
        for (const auto &tp : call->prov_tp)
            if (!tp->strans()->is_ready()) return;
        onMedTpComplete(call, PJ_SUCCESS);
        return;
    }
    if (!call) return;
    // The transports in use report while no new ones are being made for them.
    if (call->media_gen != gen || call->med_tp_next != Call::MedTpNext::None) return;
    if (medIdx >= call->ice_tp.size() || !call->ice_tp[medIdx]) return;
    if (op == PJ_ICE_STRANS_OP_NEGOTIATION) {
        onIceNegotiated(call, medIdx, status);
        return;
    }
    // The data monitor: the call manager decides what a silent or recovered line means.
    pjsua_med_tp_state_info info;
    info.med_idx = medIdx;
    info.state = PJSUA_MED_TP_RUNNING;
    info.status = status;
    info.ext_info = &op;
    if (cb().on_call_media_transport_state) cb().on_call_media_transport_state(id, &info);
    if (callOf(id) && cb().on_ice_transport_error) cb().on_ice_transport_error(id, op, status, &medIdx);
}

}  // namespace

namespace pjsua_impl {

void registerCallModule() {
    pjsip_module &mod = state().mod;
    mod = pjsip_module{};
    mod.name = "mod-pjsua";
    mod.priority = PJSIP_MOD_PRIORITY_APPLICATION;
    mod.on_rx_request = &onRxRequest;
    mod.on_rx_response = &onRxResponse;
    mod.on_tsx_state = &onTsxState;
    pjsip_endpt_register_module(state().endpt, &mod);
}

pj_status_t call_reoffer_sdp(pjsua_call_id call_id, const pjmedia_sdp_session &offer) {
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (call->state != PJSIP_INV_STATE_CONFIRMED) {
        PJ_LOG(3, (kSender, "Can not re-INVITE call that is not confirmed"));
        return PJSIP_ESESSIONSTATE;
    }
    return sendReinvite(call, nullptr, &offer);
}

namespace {

// One line's ICE transport made while the caller waits: the user agent's lock is let go and
// the endpoint polled in 100 ms steps until gathering ended, so that the polling thread (this
// one or the worker) runs the relay and deadline timers the transport needs.
pj_status_t createIceMediaTransportSync(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport **out) {
    constexpr long kPollMs = 100;
    Call *call = callOf(call_id);
    const std::string dialog = call->dlg.call_id;
    // The line joins the transports in use: its reports count with theirs.
    const unsigned gen = call->media_gen;
    struct Init {
        std::atomic<bool> done{false};
        std::atomic<pj_status_t> status{PJ_SUCCESS};
    };
    auto init = std::make_shared<Init>();
    pjmedia_ice_cb icb;
    icb.on_ice_complete = [call_id, gen, media_idx, init](pj_ice_strans_op op, pj_status_t st) {
        if (op == PJ_ICE_STRANS_OP_INIT) {
            init->status = st;
            init->done = true;
            pjsip_endpt_get_loop(state().endpt).wake();
            return;
        }
        pjsip_endpt_get_loop(state().endpt).post([=] { onIceReport(call_id, gen, media_idx, op, st); });
    };
    std::unique_ptr<pjmedia_transport_ice> ice;
    if (pj_status_t st = createIceMediaTransport(state().media_cfg, media_idx, std::move(icb), &ice)) return st;
    {
        pj::ReleasedLock unlocked(state().lock);
        const pj_time_val step{0, kPollMs};
        while (!init->done && !ice->strans()->is_ready()) pjsip_endpt_handle_events2(state().endpt, &step, nullptr);
    }
    if (pj_status_t st = init->status) {
        PJ_LOG(1, (kSender, "Error initializing ICE media transport: %s", pj::errorText(st).c_str()));
        return st;
    }
    // The call may have ended, or the line got a transport, while the lock was let go.
    call = callOf(call_id);
    if (!call || call->dlg.call_id != dialog) return PJSIP_ESESSIONTERMINATED;
    if (media_idx < call->media_tp.size() && call->media_tp[media_idx]) {
        *out = call->media_tp[media_idx];
        return PJ_SUCCESS;
    }
    const std::size_t count = std::max<std::size_t>(call->media_tp.size(), media_idx + 1);
    call->media_tp.resize(count, nullptr);
    call->ice_tp.resize(count, nullptr);
    call->ice_complete.resize(count, false);
    if (call->streams.size() < count) call->streams.resize(count, nullptr);
    call->own_media_tp = true;
    setIceLine(call, media_idx, ice.release());
    *out = call->media_tp[media_idx];
    return PJ_SUCCESS;
}

}  // namespace

pj_status_t createMediaTransport(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport **out) {
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (media_idx < call->media_tp.size() && call->media_tp[media_idx]) {
        *out = call->media_tp[media_idx];
        return PJ_SUCCESS;
    }
    if (state().media_cfg.enable_ice) return createIceMediaTransportSync(call_id, media_idx, out);
    pjmedia_transport *tp = state().media_cfg.hooks.create_transport ? state().media_cfg.hooks.create_transport(call_id, media_idx) : nullptr;
    if (cb().on_create_media_transport) tp = cb().on_create_media_transport(call_id, media_idx, tp, 0);
    if (!tp) return PJ_ENOTFOUND;
    if (call->media_tp.size() <= media_idx) call->media_tp.resize(media_idx + 1, nullptr);
    if (call->streams.size() <= media_idx) call->streams.resize(media_idx + 1, nullptr);
    call->media_tp[media_idx] = tp;
    *out = tp;
    return PJ_SUCCESS;
}

void closeMediaTransport(pjsua_call_id call_id, unsigned media_idx) {
    Call *call = callOf(call_id);
    if (!call || media_idx >= call->media_tp.size() || !call->media_tp[media_idx]) return;
    destroyStream(call, media_idx);  // it runs on the transport
    pjmedia_transport *tp = std::exchange(call->media_tp[media_idx], nullptr);
    if (call->own_media_tp) pjmedia_transport_close(tp);
    else if (state().media_cfg.hooks.destroy_transport) state().media_cfg.hooks.destroy_transport(call_id, media_idx, tp);
    if (media_idx < call->ice_tp.size()) call->ice_tp[media_idx] = nullptr;
}

bool iceCompleteOrNone(pjsua_call_id call_id, unsigned media_idx) {
    const Call *call = callOf(call_id);
    if (!call || media_idx >= call->ice_tp.size() || !call->ice_tp[media_idx]) return true;
    return !call->ice_tp[media_idx]->strans()->has_sess() || call->ice_complete[media_idx];
}

void destroyCalls() {
    for (Call &c : state().calls) {
        if (!c.in_use) continue;
        // A hang-up waiting for our re-INVITE's answer can wait no longer: its BYE goes now.
        if (c.hangup_pending && !c.bye_sent && c.state >= PJSIP_INV_STATE_CONNECTING) sendBye(&c);
        if (c.in_use) resetCall(&c);
    }
    gEndedDialogs.clear();
}

}  // namespace pjsua_impl

const char *pjsip_inv_state_name(pjsip_inv_state st) {
    static const char *const kNames[] = {"NULL", "CALLING", "INCOMING", "EARLY", "CONNECTING", "CONFIRMED", "DISCONNCTD"};
    return st <= PJSIP_INV_STATE_DISCONNECTED ? kNames[st] : "??";
}

pj_status_t pjsua_call_make_call(pjsua_acc_id acc_id, const std::string &dst_uri, const pjsua_call_setting *opt,
                                 void *user_data, const pjsua_msg_data *msg_data, pjsua_call_id *p_call_id) {
    State &s = state();
    Guard guard(s.lock);
    if (s.state != PJSUA_STATE_RUNNING) return PJ_EINVALIDOP;
    if (acc_id < 0 || acc_id >= PJSUA_MAX_ACC || !s.accounts[static_cast<std::size_t>(acc_id)].in_use) return PJ_EINVAL;
    auto slot = std::find_if(s.calls.begin(), s.calls.end(), [](const Call &c) { return !c.in_use; });
    if (slot == s.calls.end() || static_cast<unsigned>(slot - s.calls.begin()) >= s.ua_cfg.max_calls) {
        PJ_LOG(2, (kSender, "Error making call: too many calls"));
        return PJ_ETOOMANY;
    }
    // A control character would end or split the request line on the wire.
    auto hasControl = [](const std::string &s) {
        return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    };
    if (hasControl(dst_uri) || (msg_data && hasControl(msg_data->target_uri))) {
        PJ_LOG(2, (kSender, "Error making call: control character in the destination"));
        return PJSIP_EINVALIDREQURI;
    }
    pjsip_uri target;
    if (pjsip_parse_uri(dst_uri, target) != PJ_SUCCESS) return PJSIP_EINVALIDREQURI;
    // Contact: the listener of the target's transport.
    pjsip_transport_type_e type = target.transport_param().empty() ? PJSIP_TRANSPORT_UDP
                                                                   : pjsip_transport_get_type_from_name(target.transport_param());
    if (target.scheme == pjsip_uri_scheme::SIPS) type = PJSIP_TRANSPORT_TLS;
    std::string contact;
    for (pjsip_tpfactory *f : s.transports)
        if (f && (f->type & ~PJSIP_TRANSPORT_IPV6) == type)
            contact = "<sip:" + f->addr_name.host + ":" + std::to_string(f->addr_name.port) + ";transport=" +
                      f->type_name + ">";
    Call &call = *slot;
    call = Call{};
    call.in_use = true;
    call.acc_id = acc_id;
    call.user_data = user_data;
    if (opt) call.setting = *opt;
    call.keyframe_method = call.setting.req_keyframe_method;
    if (msg_data) call.msg_data = *msg_data;
    if (opt) pjsua_call_apply_turn_setting(opt);
    // The proxy named by the destination carries the call's TURN and SIP traffic.
    const pjsip_param *proxy = pjsip_param_find(target.params, "httpproxy");
    if (target.is_sip() && proxy && !proxy->value.empty()) {
        s.endpt->proxy_addr = proxy->value;
        if (opt && opt->proxyCredentials[0]) s.endpt->proxy_cred = opt->proxyCredentials;
        call.owns_proxy = true;
    }
    pj_status_t st = pjsip_dlg_create_uac(s.endpt, s.accounts[static_cast<std::size_t>(acc_id)].cfg.id, contact,
                                          "<" + dst_uri + ">", msg_data && !msg_data->target_uri.empty() ? msg_data->target_uri : dst_uri,
                                          call.dlg);
    if (st == PJ_SUCCESS) st = createMediaTransports(&call, opt);
    if (st != PJ_SUCCESS && st != PJ_EPENDING) {
        PJ_LOG(2, (kSender, "Error making call: %s", pj::errorText(st).c_str()));
        resetCall(&call);
        return st;
    }
    call.state = PJSIP_INV_STATE_CALLING;
    pjsua_call_id id = idOf(&call);
    if (p_call_id) *p_call_id = id;
    PJ_LOG(4, (kSender, "Making call with acc #%d to %s", acc_id, dst_uri.c_str()));
    if (st == PJ_EPENDING) {
        call.med_tp_next = Call::MedTpNext::InitialInvite;
    } else if ((st = sendInitialInvite(&call)) != PJ_SUCCESS) {
        if (!call.neg_created) resetCall(&call);  // nothing went out: the call was never made
        return st;
    }
    if (callOf(id) && cb().on_call_state) {
        pjsip_event e;
        cb().on_call_state(id, &e);  // CALLING
    }
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_hangup(pjsua_call_id call_id, unsigned code, const char *reason, const pjsua_msg_data *) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    PJ_LOG(4, (kSender, "Call %d hanging up: code=%u", call_id, code));
    if (call->incoming_tsx) {
        // An incoming call not answered: decline it (603 unless told otherwise).
        int final = code >= 300 && code < 700 ? static_cast<int>(code) : 603;
        answerIncoming(call, final, reason ? reason : "");
        setLastStatus(call, final, reason ? reason : "");
        setState(call, PJSIP_INV_STATE_DISCONNECTED, nullptr);
        return PJ_SUCCESS;
    }
    switch (call->state) {
    case PJSIP_INV_STATE_CALLING:
        if (call->med_tp_next == Call::MedTpNext::InitialInvite) {
            // Its transports are still gathering and no INVITE has gone out: the call ends now
            // (their report finds it gone).
            setState(call, PJSIP_INV_STATE_DISCONNECTED, nullptr);
            return PJ_SUCCESS;
        }
        call->hangup_pending = true;  // CANCEL once the remote answered provisionally
        if (call->provisional_seen) sendCancel(call);
        return PJ_SUCCESS;
    case PJSIP_INV_STATE_EARLY:
        call->hangup_pending = true;
        sendCancel(call);
        return PJ_SUCCESS;
    case PJSIP_INV_STATE_CONNECTING:
    case PJSIP_INV_STATE_CONFIRMED:
        // A refused answer's BYE, or this hang-up's, is on its way.
        if (call->answer_refused || call->hangup_pending || call->bye_sent) return PJ_SUCCESS;
        if (call->invite_tsx) {
            // Our re-INVITE is open: the BYE waits for its final answer (a 2xx acknowledged
            // first) or its time-out, 64*T1 after it went out at the latest.
            call->hangup_pending = true;
            return PJ_SUCCESS;
        }
        sendBye(call);
        return PJ_SUCCESS;
    default:
        setState(call, PJSIP_INV_STATE_DISCONNECTED, nullptr);
        return PJ_SUCCESS;
    }
}

pj_status_t pjsua_call_answer(pjsua_call_id call_id, unsigned code, const char *reason, const pjsua_msg_data *) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call || !call->incoming_tsx) return PJ_EINVALIDOP;
    if (code < 200 || code >= 300) return pjsua_call_hangup(call_id, code, reason, nullptr);
    // Our answer to the offer of the INVITE: the local capabilities matched line by line, each
    // answered line with a transport of its own.
    std::optional<pjmedia_sdp_session> offer = sdpOf(call->incoming_invite);
    if (!offer) {
        PJ_LOG(2, (kSender, "Call %d: the INVITE carries no offer to answer", call_id));
        return pjsua_call_hangup(call_id, 488, nullptr, nullptr);
    }
    const std::size_t had = call->media_tp.size();
    if (had < offer->media.size()) {
        call->media_tp.resize(offer->media.size(), nullptr);
        call->streams.resize(offer->media.size(), nullptr);
        for (std::size_t i = had; i < offer->media.size(); ++i) {
            const unsigned idx = static_cast<unsigned>(i);
            pjmedia_transport *tp = state().media_cfg.hooks.create_transport ? state().media_cfg.hooks.create_transport(call_id, idx) : nullptr;
            if (cb().on_create_media_transport) tp = cb().on_create_media_transport(call_id, idx, tp, 0);
            call->media_tp[i] = tp;
        }
    }
    pjmedia_sdp_session caps;
    auto hook = state().media_cfg.hooks.create_offer ? state().media_cfg.hooks.create_offer : &defaultOffer;
    pj_status_t st = hook(call_id, caps);
    if (st == PJ_SUCCESS) st = pjmedia_sdp_neg_create_w_remote_offer(caps, *offer, call->neg);
    if (st == PJ_SUCCESS) st = pjmedia_sdp_neg_set_local_answer(call->neg, nullptr);
    pjmedia_sdp_session answer;
    if (st == PJ_SUCCESS) {
        answer = *call->neg.neg_local_sdp;
        st = encodeTransports(call, answer, &*offer);
        if (st == PJ_SUCCESS) addSessionBandwidth(answer);
    }
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Call %d: no answer to the offer: %s", call_id, pj::errorText(st).c_str()));
        return pjsua_call_hangup(call_id, 488, nullptr, nullptr);
    }
    call->neg_created = true;
    if (cb().on_call_sdp_created) cb().on_call_sdp_created(call_id, &answer, &*offer);
    call->neg.neg_local_sdp = answer;
    if ((st = pjmedia_sdp_neg_negotiate(call->neg)) != PJ_SUCCESS) return pjsua_call_hangup(call_id, 488, nullptr, nullptr);
    if ((st = answerIncoming(call, static_cast<int>(code), reason ? reason : "", &answer)) != PJ_SUCCESS) return st;
    setLastStatus(call, static_cast<int>(code), reason ? reason : "");
    setState(call, PJSIP_INV_STATE_CONNECTING, nullptr);
    if (callOf(call_id)) mediaNegotiated(call);
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_answer2(pjsua_call_id call_id, const pjsua_call_setting *opt, unsigned code, const char *reason,
                               const pjsua_msg_data *msg_data) {
    {
        Guard guard(state().lock);
        Call *call = callOf(call_id);
        if (!call || !call->incoming_tsx) return PJ_EINVALIDOP;
        if (opt) {
            call->setting = *opt;
            call->keyframe_method = opt->req_keyframe_method;
        }
    }
    return pjsua_call_answer(call_id, code, reason, msg_data);
}

pj_status_t pjsua_call_get_info(pjsua_call_id call_id, pjsua_call_info *info) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call || !info) return PJ_EINVAL;
    *info = pjsua_call_info{};
    info->id = call_id;
    info->role = call->role;
    info->acc_id = call->acc_id;
    std::string local, remote;
    pjsip_name_addr_print(call->dlg.local.addr, local);
    pjsip_name_addr_print(call->dlg.remote.addr, remote);
    info->local_info = local;
    info->remote_info = remote;
    info->remote_contact = call->remote_contact;
    info->call_id = call->dlg.call_id;
    info->state = call->state;
    info->state_text = pjsip_inv_state_name(call->state);
    info->last_status = call->last_status;
    info->last_status_text = call->last_status_text;
    info->media_status = call->media_status;
    return PJ_SUCCESS;
}

bool pjsua_call_is_active(pjsua_call_id call_id) {
    Guard guard(state().lock);
    return callOf(call_id) != nullptr;
}
void *pjsua_call_get_user_data(pjsua_call_id call_id) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    return call ? call->user_data : nullptr;
}

unsigned pjsua_call_get_count() {
    Guard guard(state().lock);
    return static_cast<unsigned>(std::count_if(state().calls.begin(), state().calls.end(), [](const Call &c) { return c.in_use; }));
}

const pjmedia_sdp_neg *pjsua_call_get_sdp_neg(pjsua_call_id call_id) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    return call && call->neg_created ? &call->neg : nullptr;
}

pj_status_t pjsua_call_edit_active_sdp(pjsua_call_id call_id,
                                       const std::function<void(pjmedia_sdp_session &local, pjmedia_sdp_session &remote)> &edit) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (!call->neg_created || !call->neg.active_local_sdp || !call->neg.active_remote_sdp) return PJ_EINVALIDOP;
    edit(*call->neg.active_local_sdp, *call->neg.active_remote_sdp);
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_end_sip_transport(pjsua_call_id call_id, int code) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    // Waiting for a final answer: a transaction that has one keeps it.
    auto waiting = [](const pjsip_transaction *tsx) {
        return tsx->endpt == state().endpt && tsx->state < PJSIP_TSX_STATE_COMPLETED && tsx->transport;
    };
    std::vector<pjsip_transport *> transports;
    for (pjsip_transaction *tsx : pjsip_tsx_layer_pending()) {
        if (!waiting(tsx) || tsx->mod_data[state().mod.id] != call || !pjsip_transport_is_reliable(tsx->transport)) continue;
        if (std::find(transports.begin(), transports.end(), tsx->transport) == transports.end())
            transports.push_back(tsx->transport);
    }
    // Shut down first, so that what the ended transactions' users send next takes a new connection.
    for (pjsip_transport *tp : transports) {
        pjsip_transport_add_ref(tp);
        pjsip_transport_shutdown(tp);
    }
    std::vector<pjsip_transaction *> ending;
    for (pjsip_transaction *tsx : pjsip_tsx_layer_pending())
        if (waiting(tsx) && std::find(transports.begin(), transports.end(), tsx->transport) != transports.end())
            ending.push_back(tsx);
    // Ended transactions stay allocated until the loop's next turn, so each pointer holds.
    for (pjsip_transaction *tsx : ending) pjsip_tsx_terminate(tsx, code);
    for (pjsip_transport *tp : transports) pjsip_transport_dec_ref(tp);
    return PJ_SUCCESS;
}

pj_status_t pjsua_call_send_request(pjsua_call_id call_id, const std::string &method, const pjsua_msg_data *msg_data) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    if (!call->dlg.established && call->state < PJSIP_INV_STATE_EARLY) return PJSIP_ESESSIONSTATE;
    pjsip_tx_data *tdata = nullptr;
    pj_status_t st = pjsip_dlg_create_request(call->dlg, pjsip_method_from_name(method), -1, &tdata);
    if (st != PJ_SUCCESS) return st;
    applyMsgData(tdata->msg, msg_data);
    return sendInDialog(call, tdata);
}

pj_status_t pjsua_call_reinvite3(pjsua_call_id call_id, const pjsua_call_setting *opt, const pjsua_msg_data *msg_data) {
    if (call_id < 0 || call_id >= PJSUA_MAX_CALLS) return PJ_EINVAL;
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    PJ_LOG(4, (kSender, "Sending re-INVITE on call %d", call_id));
    if (call->state != PJSIP_INV_STATE_CONFIRMED) {
        PJ_LOG(3, (kSender, "Can not re-INVITE call that is not confirmed"));
        return PJSIP_ESESSIONSTATE;
    }
    if (!opt || !state().media_cfg.enable_ice) return sendReinvite(call, msg_data);
    if (call->invite_tsx || call->med_tp_next != Call::MedTpNext::None) return PJ_EBUSY;
    // New transports with the setting's TURN servers; the re-INVITE follows once they are ready.
    pjsua_call_apply_turn_setting(opt);
    call->setting = *opt;
    if (msg_data) call->msg_data = *msg_data;
    pj_status_t st = createMediaTransports(call, opt);
    if (st == PJ_EPENDING) {
        call->med_tp_next = Call::MedTpNext::Reinvite;
        return PJ_SUCCESS;
    }
    PJ_LOG(1, (kSender, "Error re-initializing media channel: %s", pj::errorText(st).c_str()));
    return st;
}

pj_status_t pjsua_call_reoffer_sdp(pjsua_call_id call_id, const pjmedia_sdp_session &offer) {
    if (call_id < 0 || call_id >= PJSUA_MAX_CALLS) return PJ_EINVAL;
    Guard guard(state().lock);
    return pjsua_impl::call_reoffer_sdp(call_id, offer);
}

pj_status_t pjsua_call_reinvite2(pjsua_call_id call_id, const pjsua_call_setting *opt, const pjsua_msg_data *msg_data) {
    return pjsua_call_reinvite3(call_id, opt, msg_data);
}

pj_status_t pjsua_call_reinvite(pjsua_call_id call_id, unsigned, const pjsua_msg_data *msg_data) {
    return pjsua_call_reinvite3(call_id, nullptr, msg_data);
}

pj_status_t pjsua_call_update2(pjsua_call_id call_id, const pjsua_call_setting *, const pjsua_msg_data *msg_data) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    if (!call) return PJ_EINVAL;
    PJ_LOG(4, (kSender, "Sending UPDATE on call %d", call_id));
    if (call->state != PJSIP_INV_STATE_CONFIRMED && call->state != PJSIP_INV_STATE_CONNECTING &&
        !(call->state == PJSIP_INV_STATE_EARLY && call->dlg.established))
        return PJSIP_ESESSIONSTATE;
    return sendNewOffer(call, "UPDATE", msg_data);
}

pj_status_t pjsua_call_update(pjsua_call_id call_id, unsigned, const pjsua_msg_data *msg_data) {
    return pjsua_call_update2(call_id, nullptr, msg_data);
}

pjmedia_transport *pjsua_call_get_media_transport(pjsua_call_id call_id, unsigned media_idx) {
    Guard guard(state().lock);
    Call *call = callOf(call_id);
    return call && media_idx < call->media_tp.size() ? call->media_tp[media_idx] : nullptr;
}

// Takes no lock: media threads publish here while the SIP thread may hold the lock waiting
// for them (a stream's destruction joins its encoder thread).
pj_status_t pjsua_media_event_publish(pjsua_call_id call_id, unsigned media_idx, const pjmedia_event &event) {
    return pjsua_impl::mediaEventPublishOwned(call_id, media_idx, event, nullptr);
}

pj_status_t pjsua_impl::mediaEventPublishOwned(pjsua_call_id call_id, unsigned media_idx, const pjmedia_event &event,
                                               std::shared_ptr<void> data) {
    if (!state().endpt || call_id < 0 || call_id >= PJSUA_MAX_CALLS) return PJ_EINVAL;
    pjsip_endpt_get_loop(state().endpt).post([call_id, media_idx, ev = event, data = std::move(data)]() mutable {
        if (!callOf(call_id)) return;
        if (data) ev.data = data.get();
        callMediaOnEvent(call_id, media_idx, ev);
        if (callOf(call_id) && cb().on_media_event) cb().on_media_event(call_id, media_idx, &ev);
    });
    return PJ_SUCCESS;
}

pj_status_t pjsua_media_rtp_timeout(pj_status_t status, int media_idx) {
    Guard guard(state().lock);
    if (!state().endpt) return PJ_EINVALIDOP;
    pjsip_endpt_get_loop(state().endpt).post([status, media_idx] {
        if (cb().on_rtp_timeout) cb().on_rtp_timeout(status, media_idx);
    });
    return PJ_SUCCESS;
}

// The user agent's lock for the call, tried again and again: a lock that stays taken for
// 40 s means a deadlock, which ends the process rather than hang the caller for ever.
static pj_status_t acquireCall(const char *title, pjsua_call_id call_id, Call **out) {
    constexpr std::int64_t kTimeoutMs = 40000;
    State &s = state();
    const pj::Clock &clock = s.clock ? *s.clock : pj::SystemClock::instance();
    const std::int64_t start = clock.nowMs();
    for (unsigned attempt = 0;; ++attempt) {
        if (attempt % 10 == 9 && clock.nowMs() - start >= kTimeoutMs) {
            PJ_LOG(1, (kSender, "Timed-out trying to acquire PJSUA mutex (possibly system has deadlocked) in %s", title));
            std::abort();
        }
        if (s.lock.try_lock()) {
            Call *call = callOf(call_id);
            if (!call || !call->dlg.endpt) {
                s.lock.unlock();
                PJ_LOG(3, (kSender, "Invalid call_id %d in %s", call_id, title));
                return PJSIP_ESESSIONTERMINATED;
            }
            *out = call;
            return PJ_SUCCESS;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt / 10));
    }
}

pj_status_t pjsua_call_acquire_dialog(pjsua_call_id call_id, const char *title, pjsip_dialog **p_dlg) {
    if (!p_dlg) return PJ_EINVAL;
    Call *call = nullptr;
    if (pj_status_t st = acquireCall(title ? title : "acquire_call()", call_id, &call)) return st;
    *p_dlg = &call->dlg;
    return PJ_SUCCESS;
}

void pjsua_call_release_dialog(pjsip_dialog *dlg) {
    if (dlg) state().lock.unlock();
}

std::string pjsua_impl::audLineType(pjsua_call_id call_id, unsigned med_idx) {
    const Call *call = callOf(call_id);
    const pjmedia_sdp_session *local = nullptr;
    if (!call || !call->neg_created || pjmedia_sdp_neg_get_active_local(call->neg, &local) != PJ_SUCCESS || !local ||
        med_idx >= local->media.size())
        return {};
    return local->media[med_idx].desc.media;
}
