// State shared by the user agent's source files.
#pragma once

#include <pjsua.h>
#include <pjmedia/vid_port.h>
#include <pjmedia/vid_stream.h>
#include <pjsip-ua/sip_dialog.h>

#include <array>
#include <atomic>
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
    uint16_t last_seq = 0;  // continuity: the last stream's last packet ("set" mask 3 when kept)
    uint32_t last_ts = 0;
    unsigned seq_mask = 0;
    pjmedia_vid_port *cap_port = nullptr;   // capture device to the stream's encoding port
    pjmedia_vid_port *rend_port = nullptr;  // the stream's decoding port to the render device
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
    std::string remote_contact;
    pjsip_transaction *update_tsx = nullptr;  // our pending UPDATE
    std::vector<void *> media_tp;             // per media line, from the media part
    std::vector<void *> streams;              // per media line, null when none runs
    std::vector<pjmedia_vid_stream *> vid_streams;  // per media line: the video stream the user agent made
    std::vector<VidMedia> vid_media;                // per media line, kept across streams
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
    std::atomic<int> ipv6_in_use{0};
    // Serialises the API with the polling (the loop holds it while it dispatches).
    std::recursive_mutex lock;
    std::thread worker;
    std::atomic<bool> quit{false};
};

using Guard = std::lock_guard<std::recursive_mutex>;

State &state();

// The user agent's own video streams (pjsua_vid.cpp): made for a negotiated video line when
// the media configuration names a video endpoint, else null.
pjmedia_vid_stream *vidStreamCreate(pjsua_call_id call_id, unsigned media_idx, void *transport,
                                    const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote);
void vidStreamDestroy(pjsua_call_id call_id, unsigned media_idx, pjmedia_vid_stream *stream);
// Makes and starts the stream of the information with its capture and render sides.
pjmedia_vid_stream *vidChannelUpdate(pjsua_call_id call_id, unsigned media_idx, void *transport,
                                     pjmedia_vid_stream_info &si);

}  // namespace pjsua_impl
