// State shared by the user agent's source files.
#pragma once

#include <pjsua.h>
#include <pjmedia/transport_ice.h>
#include <pjmedia/vid_port.h>
#include <pjmedia/vid_stream.h>
#include <pjsip-ua/sip_dialog.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace pjsua_impl {

// A video media of a call beyond its stream (pjsua_vid.cpp): its devices, the ports that
// join them to the stream, and the encoding values applied when the stream is next made.
struct VidMedia {
    pjmedia_vid_dev_index cap_dev = PJMEDIA_VID_DEFAULT_CAPTURE_DEV;
    pjmedia_vid_dev_index rend_dev = PJMEDIA_VID_DEFAULT_RENDER_DEV;
    pjmedia_vid_dev_index prev_rend_dev = PJMEDIA_VID_DEFAULT_RENDER_DEV;
    bool size_set = false;
    unsigned width = 0, height = 0;
    int fps_num = 0, fps_denum = 1;
    uint32_t bitrate = 0;
    unsigned dir = PJMEDIA_DIR_ENCODING_DECODING;
    uint32_t ssrc = 0;      // the media's source, kept by each of its streams (0: none yet)
    uint16_t last_seq = 0;  // continuity: the last stream's last packet ("set" mask 3 when kept)
    uint32_t last_ts = 0;
    unsigned seq_mask = 0;
    pjsua_vid_win_id cap_win = -1;   // its capture port to the stream's encoding port
    pjsua_vid_win_id rend_win = -1;  // the stream's decoding port to its render port
    bool tp_disabled = false;        // the line was removed (operation 2)
    std::optional<std::int64_t> keyframe_req_ms;  // when a key frame was last asked for
    // The self view whose camera port also feeds the stream, when the camera was already
    // shown there (a camera streams to one opener); -1 when the media has a port of its own.
    pjsua_vid_win_id shared_view = -1;
};

struct Call {
    bool in_use = false;
    pjsua_acc_id acc_id = PJSUA_INVALID_ID;
    pjsip_role_e role = PJSIP_ROLE_UAC;
    void *user_data = nullptr;
    pjsip_dialog dlg;
    pjsip_inv_state state = PJSIP_INV_STATE_NULL;
    int last_status = 0;
    std::string last_status_text;
    pjmedia_sdp_neg neg;
    bool neg_created = false;
    pjsua_call_media_status media_status = PJSUA_CALL_MEDIA_NONE;
    pjsip_transaction *invite_tsx = nullptr;  // our pending INVITE (first or re-INVITE)
    pjsip_tx_data *invite = nullptr;          // kept for ACK and CANCEL
    pjsip_transaction *incoming_tsx = nullptr;  // an incoming INVITE not yet answered
    pjsip_msg incoming_invite;                  // its request, to answer it later
    bool hangup_pending = false;              // CANCEL sent, or BYE due once answered
    bool provisional_seen = false;            // any 1xx to the first INVITE: a CANCEL may go
    bool cancel_sent = false;
    bool bye_sent = false;                    // the call is ending: no new request goes in its dialog
    bool answer_refused = false;              // the 2xx carried no usable answer: its status stays the call's
    std::string remote_contact;
    pjsip_transaction *update_tsx = nullptr;  // our pending UPDATE
    std::vector<pjmedia_transport *> media_tp;  // per media line, from the media part
    // With ICE the user agent makes the transports (and closes them): ice_tp holds each
    // line's ICE transport (what media_tp holds, or what it wraps), ice_complete its mark.
    bool own_media_tp = false;
    std::vector<pjmedia_transport_ice *> ice_tp;
    std::vector<bool> ice_complete;
    // Per media line: its ICE still belongs to the call's set-up (the transports the first
    // INVITE offered, not yet negotiated); a failed negotiation there is a media error.
    std::vector<bool> ice_setup;
    unsigned tp_gen = 0;  // raised whenever new transports are made: reports of older ones are dropped
    // The generation of the transports in use: their reports count while no new ones are being
    // made, and again when the new ones fail and these stay.
    unsigned media_gen = 0;
    // Transports being made for the next offer and what follows once they are ready.
    std::vector<std::unique_ptr<pjmedia_transport_ice>> prov_tp;
    enum class MedTpNext { None, InitialInvite, Reinvite } med_tp_next = MedTpNext::None;
    std::optional<pjsua_msg_data> msg_data;  // given when the call was made; goes in every (re-)INVITE
    // The call's destination named the endpoint's HTTP proxy: the proxy goes when this call
    // does, and only then (another call's record, as for an incoming call declined, leaves it).
    bool owns_proxy = false;
    pjsua_call_setting setting;
    unsigned keyframe_method = 0;  // the setting's method narrowed by each remote description
    bool remote_allows_update = false;
    // The re-offer after ICE completed waits for the offer exchange in progress.
    bool ice_reoffer_pending = false;
    // Codec lockdown: attempts made and the timer of the next one.
    struct LockCodec {
        unsigned retry_cnt = 0;
        bool scheduled = false;
        pj_timer_entry timer;
    } lock_codec;
    std::vector<void *> streams;              // per media line, null when none runs
    std::vector<pjmedia_vid_stream *> vid_streams;  // per media line: the video stream the user agent made
    std::vector<VidMedia> vid_media;                // per media line, kept across streams
    // Per media line: left alone by the next media update (while one line is renegotiated).
    std::vector<bool> skip_update;
    // A 2xx to an incoming (re-)INVITE sent over an unreliable transport, repeated until
    // its ACK comes (RFC 3261 section 13.3.1.4).
    pjsip_tx_data *pending_2xx = nullptr;
    pj_timer_entry retransmit_2xx;
    int retransmit_2xx_ms = 0;
};

struct Account {
    bool in_use = false;
    pjsua_acc_config cfg;
};

struct State {
    pjsua_state state = PJSUA_STATE_NULL;
    const pj::Clock *clock = nullptr;
    pjsua_config ua_cfg;
    pjsua_logging_config log_cfg;
    pjsua_media_config media_cfg;
    pjsip_endpoint *endpt = nullptr;
    std::array<pjsip_tpfactory *, PJSUA_MAX_TRANSPORTS> transports{};
    std::array<Account, PJSUA_MAX_ACC> accounts{};
    std::array<Call, PJSUA_MAX_CALLS> calls{};
    pjsip_module mod;
    pjsip_module log_mod;  // writes the SIP message log
    pj_resolver_cache *resolver_cache = nullptr;
    // With ICE and no media endpoint given: one of our own, a worker loop per media index.
    pjmedia_endpt *own_med_endpt = nullptr;
    std::atomic<int> ipv6_in_use{0};
    // Serialises the API with the polling (the loop holds it while it dispatches).
    pj::RecursiveLock lock;
    std::thread worker;
    std::atomic<bool> quit{false};
};

using Guard = std::lock_guard<pj::RecursiveLock>;

State &state();

// The user agent's own video streams (pjsua_vid.cpp): made for a negotiated video line when
// the media configuration names a video endpoint, else null.
pjmedia_vid_stream *vidStreamCreate(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport,
                                    const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote);
void vidStreamDestroy(pjsua_call_id call_id, unsigned media_idx, pjmedia_vid_stream *stream);
// A media event of the call's media on the polling thread, before the application sees it:
// key-frame requests and the decoder's feedback (pjsua_vid.cpp).
void callMediaOnEvent(pjsua_call_id call_id, unsigned media_idx, const pjmedia_event &event);
// pjsua_media_event_publish with the event's record copied: `data` travels with the event to
// the polling thread, where the event's data points at it.
pj_status_t mediaEventPublishOwned(pjsua_call_id call_id, unsigned media_idx, const pjmedia_event &event,
                                   std::shared_ptr<void> data);
// Stops the self views left (pjsua_destroy, before the devices go).
void vidPreviewsRelease();
// Makes and starts the stream of the information with its capture and render sides.
pjmedia_vid_stream *vidChannelUpdate(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport,
                                     pjmedia_vid_stream_info &si);

// Sends a re-INVITE with the given offer; 171141 unless the call is confirmed (pjsua_call.cpp).
pj_status_t call_reoffer_sdp(pjsua_call_id call_id, const pjmedia_sdp_session &offer);
// A media line's transport made again by the media part (with ICE, by the user agent, waiting
// until its candidates are gathered), or closed together with the stream on it.
pj_status_t createMediaTransport(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport **out);
void closeMediaTransport(pjsua_call_id call_id, unsigned media_idx);
// The line's ICE has completed, or it runs no ICE session: its stream may send.
bool iceCompleteOrNone(pjsua_call_id call_id, unsigned media_idx);

// The ICE media transport of a media line, made from the media configuration (pjsua_media.cpp).
pj_status_t createIceMediaTransport(const pjsua_media_config &mc, unsigned medIdx, pjmedia_ice_cb cb,
                                    std::unique_ptr<pjmedia_transport_ice> *out);
// Replaces "X-TURN-NODEID" in the headers with the node id of the relay the transport uses.
void setTurnNodeHeader(std::vector<pjsip_hdr> &hdrs, pjmedia_transport *first);

// The type of the call's negotiated media line ("audio", "video" ...); empty when the call
// or the line does not exist (pjsua_call.cpp).
std::string audLineType(pjsua_call_id call_id, unsigned med_idx);
// Opens the sound device last chosen (pjsua_aud.cpp).
pj_status_t audOpenConfigured();
// Sound-device state of a destroyed stack: the next stack starts from the defaults.
void audForget();

}  // namespace pjsua_impl
