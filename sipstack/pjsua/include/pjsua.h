// The user-agent call layer: one SIP endpoint, transports, accounts without
// registration, calls with SDP offer/answer and event subscriptions. Media is a
// pluggable part: the SDP of each offer, the media transports and the streams
// come from the media hooks, and the callbacks tell the application what
// happened. With thread_cnt 1 a worker thread polls the endpoint and the
// callbacks run there; with 0 the application polls pjsua_handle_events. The
// functions may be called from any thread: one lock serialises them with the polling.
#pragma once

#include <pjmedia/audiodev.h>
#include <pjmedia/event.h>
#include <pjmedia/transport.h>
#include <pjnath/ice_strans.h>
#include <pjnath/turn_sock.h>
#include <pjmedia/vid_stream.h>
#include <pjmedia/sdp_neg.h>

#include <functional>
#include <memory>
#include <pjsip-ua/sip_dialog.h>
#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_transaction.h>
#include <pjsip/sip_transport_tcp.h>

#include <pj/log.h>

#include <atomic>
#include <string>
#include <vector>

using pjsua_call_id = int;
using pjsua_acc_id = int;
using pjsua_transport_id = int;

inline constexpr int PJSUA_INVALID_ID = -1;
inline constexpr int PJSUA_MAX_CALLS = 32;
inline constexpr int PJSUA_MAX_ACC = 8;
inline constexpr int PJSUA_MAX_TRANSPORTS = 8;

enum pjsip_inv_state {
    PJSIP_INV_STATE_NULL,
    PJSIP_INV_STATE_CALLING,
    PJSIP_INV_STATE_INCOMING,
    PJSIP_INV_STATE_EARLY,
    PJSIP_INV_STATE_CONNECTING,
    PJSIP_INV_STATE_CONFIRMED,
    PJSIP_INV_STATE_DISCONNECTED,
};
const char *pjsip_inv_state_name(pjsip_inv_state state);

enum pjsua_call_media_status {
    PJSUA_CALL_MEDIA_NONE,
    PJSUA_CALL_MEDIA_ACTIVE,
    PJSUA_CALL_MEDIA_LOCAL_HOLD,
    PJSUA_CALL_MEDIA_REMOTE_HOLD,
    PJSUA_CALL_MEDIA_ERROR,
};

enum pjsua_state { PJSUA_STATE_NULL, PJSUA_STATE_CREATED, PJSUA_STATE_INIT, PJSUA_STATE_STARTING, PJSUA_STATE_RUNNING, PJSUA_STATE_CLOSING };

struct pjsua_med_tp_state_info {
    unsigned med_idx = 0;
    int state = 0;  // pjsua_med_tp_st
    pj_status_t status = PJ_SUCCESS;
    void *ext_info = nullptr;  // the pj_ice_strans_op of the report
};
enum pjsua_med_tp_st { PJSUA_MED_TP_NULL, PJSUA_MED_TP_CREATING, PJSUA_MED_TP_IDLE, PJSUA_MED_TP_INIT, PJSUA_MED_TP_RUNNING };

struct pjsua_callback {
    void (*on_call_state)(pjsua_call_id call_id, pjsip_event *e) = nullptr;
    void (*on_incoming_call)(pjsua_acc_id acc_id, pjsua_call_id call_id, pjsip_rx_data *rdata) = nullptr;
    // Transactions of a call, incoming INFO, OPTIONS and SUBSCRIBE included (answered 200 unless the
    // application answered them in the callback).
    void (*on_call_tsx_state)(pjsua_call_id call_id, pjsip_transaction *tsx, pjsip_event *e) = nullptr;
    void (*on_call_media_state)(pjsua_call_id call_id) = nullptr;
    // Every local SDP (offer or answer) before it is sent; the application may change it.
    void (*on_call_sdp_created)(pjsua_call_id call_id, pjmedia_sdp_session *sdp, const pjmedia_sdp_session *rem_sdp) = nullptr;
    // A stream of the media part started (after each negotiation) or stopped.
    void (*on_stream_created)(pjsua_call_id call_id, void *stream, unsigned stream_idx) = nullptr;
    void (*on_stream_destroyed)(pjsua_call_id call_id, void *stream, unsigned stream_idx) = nullptr;
    void (*on_transport_state)(pjsip_transport *tp, pjsip_transport_state state, const pjsip_transport_state_info *info) = nullptr;
    // The media part created the transport of a media line; the answer (the same one or a
    // wrapper around it) is the transport the call uses.
    pjmedia_transport *(*on_create_media_transport)(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *base_tp,
                                                    unsigned flags) = nullptr;
    void (*on_media_event)(pjsua_call_id call_id, unsigned media_idx, const pjmedia_event *event) = nullptr;
    // A sound-device event's record whose layout only the application knows, copied on the
    // publishing thread so that it travels with the event to on_media_event (null: none).
    std::shared_ptr<void> (*copy_audio_event_data)(const pjmedia_event *event) = nullptr;
    void (*on_rtp_timeout)(pj_status_t status, int media_idx) = nullptr;
    // The data monitor of a call's ICE media transport reported (status 70024 .. 70028):
    // first the transport state, then the ICE transport error with the media index.
    void (*on_call_media_transport_state)(pjsua_call_id call_id, const pjsua_med_tp_state_info *info) = nullptr;
    void (*on_ice_transport_error)(pjsua_call_id call_id, pj_ice_strans_op op, pj_status_t status, void *param) = nullptr;
};

// The media part of a call: builds local offers and is told the negotiated result.
struct pjsua_media_hooks {
    // Fills the offer of a call (the default writes one audio line with PCMU, PCMA and telephone-event).
    pj_status_t (*create_offer)(pjsua_call_id call_id, pjmedia_sdp_session &offer) = nullptr;
    // Called after each successful negotiation with the active descriptions.
    void (*update)(pjsua_call_id call_id, const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote) = nullptr;
    // Called when the call ends.
    void (*stop)(pjsua_call_id call_id) = nullptr;
    // The transport of a media line, made when the call is made; destroyed when it ends.
    // Not used for calls whose media configuration enables ICE: the user agent makes an ICE
    // media transport per media line itself.
    pjmedia_transport *(*create_transport)(pjsua_call_id call_id, unsigned media_idx) = nullptr;
    void (*destroy_transport)(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport) = nullptr;
    // A stream for an active negotiated media line (null: none); destroyed before the
    // next negotiation and when the call ends.
    void *(*create_stream)(pjsua_call_id call_id, unsigned media_idx, pjmedia_transport *transport, const pjmedia_sdp_session &local,
                           const pjmedia_sdp_session &remote) = nullptr;
    void (*destroy_stream)(pjsua_call_id call_id, unsigned media_idx, void *stream) = nullptr;
};

struct pjsua_config {
    unsigned thread_cnt = 1;  // 1: a worker thread polls; 0: the application polls pjsua_handle_events
    unsigned max_calls = 4;
    std::string user_agent;
    std::vector<std::string> nameserver;
    pjsua_callback cb;
    void *app_data = nullptr;
};
void pjsua_config_default(pjsua_config *cfg);

struct pjsua_logging_config {
    bool msg_logging = true;
    unsigned level = 5;
    unsigned console_level = 4;
    unsigned decor = PJ_LOG_HAS_SENDER | PJ_LOG_HAS_TIME | PJ_LOG_HAS_MICRO_SEC | PJ_LOG_HAS_NEWLINE | PJ_LOG_HAS_SPACE;
    pj_log_func cb = nullptr;
};
void pjsua_logging_config_default(pjsua_logging_config *cfg);
// Applies a new logging configuration to the running stack (level, decoration, writer and
// message logging); the console level is kept with it. PJ_EINVAL without one.
pj_status_t pjsua_reconfigure_logging(const pjsua_logging_config *cfg);
// The logging configuration in force.
void pjsua_get_logging_config(pjsua_logging_config *cfg);

// One TURN server of the call's list, in priority order.
inline constexpr unsigned PJSUA_MAX_TURN = 8;
inline constexpr unsigned PJSUA_MAX_MEDIA_IDX = 16;
struct pjsua_turn_media_config {
    bool relay_only = false;    // this media gathers relayed candidates only
    bool tcp_to_relay = false;  // this media ignores UDP entries
    pj_turn_sock_cfg cfg;       // how this media's TURN sockets are made
};
struct pjsua_turn_config {
    std::string server;              // "host" or "host:port" (port 3479 when none)
    int conn_type = PJ_TURN_TP_UDP;  // 17 UDP, 6 TCP
    pj_stun_auth_cred auth_cred;
    int priority = 0;                // reported with the relay in use
    int browserbw = 0;
    pjsua_turn_media_config media[PJSUA_MAX_MEDIA_IDX];
};

struct pjsua_media_config {
    unsigned clock_rate = 16000;
    unsigned thread_cnt = 1;
    bool no_vad = false;
    // Every media line of a call runs over an ICE media transport named "icetp<index>",
    // reading on the media endpoint's worker of its index (without med_endpt the user agent
    // makes an endpoint with three workers). The user agent closes what
    // on_create_media_transport answered for it: a wrapper owns the transport it wraps.
    bool enable_ice = false;
    pj_ice_sess_options ice_opt;
    std::string stun_srv;  // address literal, "addr:port" or empty
    bool enable_turn = false;
    unsigned turn_cnt = 0;
    std::vector<pjsua_turn_config> turn_servers;
    bool rtcp_mux = false;  // ICE media transports get one component
    pjmedia_endpt *med_endpt = nullptr;
    int networkMonitorRetry = 20;  // seconds of silence before a media time-out
    pjsua_media_hooks hooks;
    // When set, every negotiated video line gets a video stream of this endpoint on the
    // media part's transport of that line (a pjmedia_transport), driven by the video calls
    // below; the hooks make the other streams.
    pjmedia_endpt *vid_endpt = nullptr;
    // The sound device: its clock rate (0: clock_rate), frame time, latencies and echo tail.
    unsigned snd_clock_rate = 0;
    unsigned audio_frame_ptime = 20;
    unsigned channel_count = 1;
    unsigned snd_rec_latency = 100;
    unsigned snd_play_latency = 140;
    unsigned ec_tail_len = 0;
};
void pjsua_media_config_default(pjsua_media_config *cfg);

struct pjsua_transport_config {
    unsigned port = 0;
    std::string bound_addr;
    std::string public_addr;
    pjsip_tls_setting tls_setting;
};
void pjsua_transport_config_default(pjsua_transport_config *cfg);

struct pjsua_acc_config {
    std::string id;       // "<sip:user@host>"
    std::string reg_uri;  // empty: no registration
    // Video rate control of the account's calls: method 1 blocks the sender to the bandwidth
    // (0: the encoder's maximum), which is also the stream's maximum bit rate.
    unsigned vid_rc_method = 0;
    uint32_t vid_rc_bandwidth = 0;
    // A call whose far end answers a line with several codecs re-offers one codec per line
    // (UPDATE when the far end allows it, else re-INVITE); false keeps the answer as it is.
    bool lock_codec = true;
    void *user_data = nullptr;
};
void pjsua_acc_config_default(pjsua_acc_config *cfg);

struct pjsua_msg_data {
    std::string target_uri;
    std::vector<pjsip_hdr> hdr_list;  // generic headers added to the request
    std::string content_type;         // "type/subtype"
    std::string msg_body;
};
void pjsua_msg_data_init(pjsua_msg_data *msg_data);

// How a call asks the far end for a key frame (bits of req_keyframe_method).
constexpr unsigned PJSUA_VID_REQ_KEYFRAME_SIP_INFO = 1;
constexpr unsigned PJSUA_VID_REQ_KEYFRAME_RTCP_PLI = 2;
constexpr unsigned PJSUA_VID_REQ_KEYFRAME_RTCP_FIR = 4;

struct pjsua_call_setting {
    unsigned flag = 0;
    unsigned req_keyframe_method = PJSUA_VID_REQ_KEYFRAME_SIP_INFO | PJSUA_VID_REQ_KEYFRAME_RTCP_PLI;
    unsigned aud_cnt = 1;
    unsigned vid_cnt = 0;
    int turnEnabled = 0;
    unsigned turnCount = 0;  // at most PJSUA_MAX_TURN
    pjsua_turn_config turn[PJSUA_MAX_TURN];
    char proxyCredentials[512] = {};
    int rtcp_mux = 0;
    int networkMonitorRetry = 20;
};
void pjsua_call_setting_default(pjsua_call_setting *opt);
// Copies the setting's TURN servers, rtcp-mux flag and silence time-out into the media
// configuration, for the media transports made next.
pj_status_t pjsua_call_apply_turn_setting(const pjsua_call_setting *opt);

struct pjsua_call_info {
    pjsua_call_id id = PJSUA_INVALID_ID;
    pjsip_role_e role = PJSIP_ROLE_UAC;
    pjsua_acc_id acc_id = PJSUA_INVALID_ID;
    std::string local_info;
    std::string remote_info;
    std::string remote_contact;
    std::string call_id;
    pjsip_inv_state state = PJSIP_INV_STATE_NULL;
    std::string state_text;
    int last_status = 0;
    std::string last_status_text;
    pjsua_call_media_status media_status = PJSUA_CALL_MEDIA_NONE;
};

pj_status_t pjsua_create();
pj_status_t pjsua_init(const pjsua_config *ua_cfg, const pjsua_logging_config *log_cfg, const pjsua_media_config *media_cfg);
pj_status_t pjsua_start();
pj_status_t pjsua_destroy();
// The user agent's lock, which the polling also takes to dispatch: while a thread holds it no
// callback runs. Recursive; the holder may call every function but pjsua_destroy. An
// application whose callbacks run on the worker holds it while its own thread works on the
// state those callbacks use.
void pjsua_lock();
void pjsua_unlock();
pjsua_state pjsua_get_state();
// The clock for every timer of the stack; call before pjsua_init (tests use a fake one).
void pjsua_set_clock(const pj::Clock *clock);
// Polls the stack for at most msec_timeout; the number of events handled, or a negative status.
int pjsua_handle_events(unsigned msec_timeout);
pjsip_endpoint *pjsua_get_pjsip_endpt();
void *pjsua_get_config_value();

pj_status_t pjsua_transport_create(pjsip_transport_type_e type, const pjsua_transport_config *cfg, pjsua_transport_id *p_id);
unsigned pjsua_transport_get_count();
// Shuts down the transports still in use and destroys the unused ones (0 without endpoint).
pj_status_t pjsua_cleanup_transports();
// The IPv6-in-use flag.
void pjsua_set_state_value(int flag);
int pjsua_get_state_value();

pj_status_t pjsua_acc_add(const pjsua_acc_config *cfg, pj_bool_t is_default, pjsua_acc_id *p_acc_id);
pj_status_t pjsua_acc_del(pjsua_acc_id acc_id);

pj_status_t pjsua_call_make_call(pjsua_acc_id acc_id, const std::string &dst_uri, const pjsua_call_setting *opt,
                                 void *user_data, const pjsua_msg_data *msg_data, pjsua_call_id *p_call_id);
// Ends the call: BYE when confirmed, CANCEL while ringing out, a final response
// (code, 603 when 0) to an incoming call not yet answered.
pj_status_t pjsua_call_hangup(pjsua_call_id call_id, unsigned code, const char *reason, const pjsua_msg_data *msg_data);
// Takes an incoming call not yet answered: a 2xx code answers the INVITE's offer from the
// media hooks' offer (line by line) and starts the media; any other code declines as hangup.
pj_status_t pjsua_call_answer(pjsua_call_id call_id, unsigned code, const char *reason, const pjsua_msg_data *msg_data);
// The same with the call's settings (for instance its key-frame request method) taken from opt.
pj_status_t pjsua_call_answer2(pjsua_call_id call_id, const pjsua_call_setting *opt, unsigned code, const char *reason,
                               const pjsua_msg_data *msg_data);
pj_status_t pjsua_call_get_info(pjsua_call_id call_id, pjsua_call_info *info);
bool pjsua_call_is_active(pjsua_call_id call_id);
void *pjsua_call_get_user_data(pjsua_call_id call_id);
// Shuts down the connections the call's pending requests and answers run over and ends every
// transaction still waiting for its final answer there with `code` (a network change leaves
// those connections dead). Datagram transports are left alone: they are the listeners.
pj_status_t pjsua_call_end_sip_transport(pjsua_call_id call_id, int code);
// A request inside the call's dialog (INFO, OPTIONS ...).
pj_status_t pjsua_call_send_request(pjsua_call_id call_id, const std::string &method, const pjsua_msg_data *msg_data);
// A re-INVITE with a new offer (the media hooks' offer, version raised).
pj_status_t pjsua_call_reinvite(pjsua_call_id call_id, unsigned options, const pjsua_msg_data *msg_data);
pj_status_t pjsua_call_reinvite2(pjsua_call_id call_id, const pjsua_call_setting *opt, const pjsua_msg_data *msg_data);
pj_status_t pjsua_call_reinvite3(pjsua_call_id call_id, const pjsua_call_setting *opt, const pjsua_msg_data *msg_data);
// A re-INVITE carrying the given offer as it stands (its version raised): 171141 unless the call
// is confirmed, PJ_EBUSY while another offer exchange is in progress.
pj_status_t pjsua_call_reoffer_sdp(pjsua_call_id call_id, const pjmedia_sdp_session &offer);
// An UPDATE with a new offer (the media hooks' offer), in an early or confirmed call.
pj_status_t pjsua_call_update(pjsua_call_id call_id, unsigned options, const pjsua_msg_data *msg_data);
pj_status_t pjsua_call_update2(pjsua_call_id call_id, const pjsua_call_setting *opt, const pjsua_msg_data *msg_data);
// The media part reports from any thread; the callbacks run on the thread that polls.
pj_status_t pjsua_media_event_publish(pjsua_call_id call_id, unsigned media_idx, const pjmedia_event &event);
pj_status_t pjsua_media_rtp_timeout(pj_status_t status, int media_idx);
// The media transport of a call's media line (what on_create_media_transport answered).
pjmedia_transport *pjsua_call_get_media_transport(pjsua_call_id call_id, unsigned media_idx);
// The call's dialog, held (with the user agent's lock) until released; title names the holder in logs.
// 171140 for a call without a dialog. A lock still taken by another thread after 40 s (on the
// user agent's clock) is taken for a deadlock: the process ends.
pj_status_t pjsua_call_acquire_dialog(pjsua_call_id call_id, const char *title, pjsip_dialog **p_dlg);
void pjsua_call_release_dialog(pjsip_dialog *dlg);
// The negotiator of the call's INVITE session (active local and remote SDP).
const pjmedia_sdp_neg *pjsua_call_get_sdp_neg(pjsua_call_id call_id);
// Edits the call's active local and remote SDP in place, under the user agent's lock; streams
// made afterwards take the edited lines. PJ_EINVALIDOP before the first negotiation.
pj_status_t pjsua_call_edit_active_sdp(pjsua_call_id call_id,
                                       const std::function<void(pjmedia_sdp_session &local, pjmedia_sdp_session &remote)> &edit);
unsigned pjsua_call_get_count();

// ---- video ----------------------------------------------------------------------------
// Media indexes: 0 audio, 1 video (camera), 2 content. A media index of -1 means the first
// video media whose direction is not none.
struct pjsua_call_vid_strm_op_param {
    int32_t med_idx = -1;
    uint32_t dir = PJMEDIA_DIR_ENCODING_DECODING;
    int32_t cap_dev = -1;
    int32_t rend_dev = 0;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    void *value_ptr = nullptr;
    uint32_t reset_transport = 0;
};
void pjsua_call_vid_strm_op_param_default(pjsua_call_vid_strm_op_param *param);
enum pjsua_call_vid_strm_op : int {
    PJSUA_CALL_VID_STRM_ADD = 1,
    PJSUA_CALL_VID_STRM_REMOVE = 2,
    PJSUA_CALL_VID_STRM_CHANGE_DIR = 3,
    PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV = 4,
    PJSUA_CALL_VID_STRM_SET_CAP_VIEW = 5,
    PJSUA_CALL_VID_STRM_START_RX = 6,
    PJSUA_CALL_VID_STRM_STOP_RX = 7,
    PJSUA_CALL_VID_STRM_START_TRANSMIT = 8,
    PJSUA_CALL_VID_STRM_STOP_TRANSMIT = 9,
    PJSUA_CALL_VID_STRM_SEND_KEYFRAME = 10,
    PJSUA_CALL_VID_STRM_SEND_TMMBR = 11,
    PJSUA_CALL_VID_STRM_SEND_TMMBN = 12,
    PJSUA_CALL_VID_STRM_ENABLE_RTX = 13,
    PJSUA_CALL_VID_STRM_DISABLE_RTX = 14,
    PJSUA_CALL_VID_STRM_SET_RTX_DELAY = 15,
    PJSUA_CALL_VID_STRM_SET_OUTBOUND_LOSS_RATE = 16,
    PJSUA_CALL_VID_STRM_SET_NACK_RETRANSMITS = 17,
};
// 70004 for a bad call id or operation 0, 70013 above 17. Operations 1 to 3 re-offer the
// call's active description with a video line added, removed or turned (value_ptr: none, or
// a pjsua_call_setting whose TURN servers the media's new transport uses); 171141 when the
// call is not confirmed. Only the changed line is renegotiated: the others keep their streams.
pj_status_t pjsua_call_set_vid_strm(pjsua_call_id call_id, int op, const pjsua_call_vid_strm_op_param *param);
int pjsua_call_has_vid_stream(pjsua_call_id call_id, int med_idx);
int pjsua_call_get_vid_stream_idx(pjsua_call_id call_id);
int pjsua_call_vid_stream_is_running(pjsua_call_id call_id, int med_idx, unsigned dir);
pj_status_t pjsua_call_get_vid_stream(pjsua_call_id call_id, pjmedia_vid_stream **stream);
// The call's "STA1" statistics; the answers are the stream's (the id) or a status.
int pjsua_call_vid_set_rtcp_stat_once(pjsua_call_id call_id, sta1_item stat);
int pjsua_call_vid_set_rtcp_stat(pjsua_call_id call_id, sta1_item stat);
int pjsua_call_vid_set_rtcp_stats(pjsua_call_id call_id, const sta1_item *stats, unsigned count);
// Only with flag 1: the decoded pictures of the call's video go to "<prefix>decoded<hex time>.yuv".
pj_status_t pjsua_call_vid_set_yuv_capture(pjsua_call_id call_id, bool enable, int flag, const char *prefix);
void pjsua_call_vid_set_rc_bandwidth(pjsua_call_id call_id, unsigned method, uint32_t bandwidth, int med_idx);
pj_status_t pjsua_call_vid_send_fir(pjsua_call_id call_id, int med_idx);
// A keyframe request received by SIP INFO: with "picture_fast_update" in the body every video
// stream of the call sends a keyframe; 70012 for any other body, 70004 for a bad call id.
pj_status_t pjsua_call_on_keyframe_info(pjsua_call_id call_id, const std::string &body);
// Keeps the call's key-frame request method to what the remote description's "rtcp-fb"
// attributes offer (SIP INFO when none is left and the call's setting allowed it); every
// media update does this. Nothing without a remote description.
void pjsua_media_check_keyframe_fb(pjsua_call_id call_id, const pjmedia_sdp_session *remote);
// The call's key-frame request method as negotiated so far; 0 for a bad call id.
unsigned pjsua_call_get_keyframe_method(pjsua_call_id call_id);
// Appliers: 0 without doing anything for a media index out of range, 70004 when the media
// has no video stream.
pj_status_t pjsua_call_vid_apply_bitrate(pjsua_call_id call_id, int med_idx, uint32_t bitrate);
pj_status_t pjsua_call_vid_apply_size(pjsua_call_id call_id, int med_idx, unsigned width, unsigned height, unsigned third);
pj_status_t pjsua_call_vid_apply_temporal_layers(pjsua_call_id call_id, int med_idx, unsigned layers);
pj_status_t pjsua_call_vid_enable_fec(pjsua_call_id call_id, int med_idx, bool enable);
pj_status_t pjsua_call_vid_set_encoder_flag(pjsua_call_id call_id, int med_idx, uint32_t value);
// The remote-control state of the media's video stream (its encoder takes it with its next picture).
pj_status_t pjsua_call_vid_set_rdc_state(pjsua_call_id call_id, int med_idx, unsigned state);
// Queues one remote-control input record on the stream for sending.
pj_status_t pjsua_call_vid_push_rdc_input(pjsua_call_id call_id, int med_idx, const kst_rdc_input &input);
// Appends the remote-control input the media's stream received (announced by "RDCI") and
// empties its ring.
pj_status_t pjsua_call_vid_drain_rdc_input(pjsua_call_id call_id, int med_idx, std::vector<kst_rdc_input> *out);
// Stored in the video media (-1: the first active one) and applied when its stream is next
// made; 70006 without such a call or media. Device ids -1 and -2 become the default devices.
// The devices may be given for an explicit index before the call's first answer.
pj_status_t pjsua_call_vid_find_and_apply(pjsua_call_id call_id, int med_idx, unsigned width, unsigned height,
                                          int fps_num, int fps_denum);
pj_status_t pjsua_call_vid_find_and_apply2(pjsua_call_id call_id, int med_idx, pjmedia_vid_dev_index cap_dev,
                                           pjmedia_vid_dev_index rend_dev, pjmedia_vid_dev_index prev_rend_dev);
// The media's stream made again from the active SDP with the given direction (payload-type
// texts choose the codec, none: the first), without renegotiation. On failure the stream that
// ran before goes on (a payload type the descriptions lack stops nothing; a codec that fails
// to open brings the previous stream back), and the failure is returned.
pj_status_t pjsua_call_vid_stream_create(pjsua_call_id call_id, unsigned dir, int med_idx, const char *local_pt,
                                         const char *remote_pt);

// Windows: a capture window (preview) per capture port and a render window (stream) per
// render port of a call's video media, numbered 0 to 15.
using pjsua_vid_win_id = int;
inline constexpr int PJSUA_MAX_VID_WINS = 16;
// The device stream of the window's capture port (cap_side) or render port; 70004 for an id
// outside 0..15, no out pointer, or a window without such a port.
pj_status_t pjsua_vid_win_get_dev_stream(pjsua_vid_win_id wid, bool cap_side, pjmedia_vid_dev_stream **out);
// The capture device id by which the window is found as the preview of a device; 70004
// outside 0..15.
pj_status_t pjsua_vid_win_set_cap_dev(pjsua_vid_win_id wid, pjmedia_vid_dev_index id);
// The capture window of a device (-1: the default one), or -1; its self view comes first.
pjsua_vid_win_id pjsua_vid_preview_get_win(pjmedia_vid_dev_index id);
// The self view of a camera: the capture device's pictures put, at its size, to a render device
// (the render side of the window's device streams). Starting a running one does nothing;
// stopping none gives PJ_ENOTFOUND. pjsua_destroy stops those left.
pj_status_t pjsua_vid_preview_start(pjmedia_vid_dev_index cap_id, pjmedia_vid_dev_index rend_id);
pj_status_t pjsua_vid_preview_stop(pjmedia_vid_dev_index cap_id);
// The render window of the call's video media (pjsua_call_get_vid_stream_idx), or -1.
pjsua_vid_win_id pjsua_call_get_vid_win(pjsua_call_id call_id);
// The render window of the call's media of that index, or -1.
pjsua_vid_win_id pjsua_call_get_media_vid_win(pjsua_call_id call_id, int med_idx);
// The render device of each media index (0, 1, 2 ...) for a call that names none (-2); a media
// beyond the list, or -2 in it, takes the first render device.
void pjsua_vid_set_default_render_devices(const std::vector<pjmedia_vid_dev_index> &devices);

// ---- audio ----------------------------------------------------------------------------
// A call's media line as the sound device sees it. The transport and the active flag are
// read on the device's sending threads while the SIP thread changes them.
struct pjsua_call_media {
    pjsua_call_id call_id = PJSUA_INVALID_ID;
    unsigned idx = 0;
    std::atomic<pjmedia_transport *> tp{nullptr};
    std::atomic<bool> tp_active{false};
    uint32_t ssrc = 0;
    // Continuity: where the next stream of this media starts; bit 1 sequence, bit 2 timestamp.
    uint16_t rtp_tx_seq = 0;
    uint32_t rtp_tx_ts = 0;
    std::atomic<unsigned> rtp_tx_seq_ts_set{0};
};

// Binds the call's audio line to the open sound device (CALL_MED) and attaches its transport
// to aud_on_rx_rtp / aud_on_rx_rtcp. Without a sound device: 0, nothing bound.
pj_status_t pjsua_aud_channel_update(pjsua_call_media *call_med, pjmedia_aud_call_med *si,
                                     const pjmedia_sdp_session &local, const pjmedia_sdp_session &remote);
// Unbinds the call from the sound device and detaches its transport.
void pjsua_aud_stop_stream(pjsua_call_media *call_med);
void aud_on_rx_rtp(void *user_data, void *pkt, long size);
void aud_on_rx_rtcp(void *user_data, void *pkt, long size);
// The call's audio media record (null when the call has none at the index).
pjsua_call_media *pjsua_call_get_aud_media(pjsua_call_id call_id, unsigned med_idx);

// A media line's two streams: whether each direction runs, the SSRC we send and the one we
// receive, the RTP and RTCP packets its transport's capture layer saw each way, and, while its
// ICE session has a chosen pair, the pair's addresses ("address:port"; else empty).
// PJ_EINVAL without the call, PJ_ENOTFOUND without the line.
struct pjsua_rtp_streams {
    bool tx_running = false, rx_running = false;
    uint32_t tx_ssrc = 0, rx_ssrc = 0;
    uint32_t rtp_sent = 0, rtcp_sent = 0, rtp_received = 0, rtcp_received = 0;
    std::string local_addr, remote_addr;
};
pj_status_t pjsua_call_get_rtp_streams(pjsua_call_id call_id, unsigned med_idx, pjsua_rtp_streams *out);
pj_status_t pjsua_call_aud_keep_rtp_continuity(pjsua_call_id call_id, unsigned med_idx);
pj_status_t pjsua_call_get_stream_stat(pjsua_call_id call_id, unsigned med_idx, pjmedia_aud_dev_stats *stat);
pj_status_t pjsua_snd_set_setting(unsigned cap, const void *value, bool keep);
pj_status_t pjsua_snd_get_setting(unsigned cap, void *value);
pj_status_t pjsua_set_snd_dev(int capture_dev, int playback_dev);
pj_status_t pjsua_set_null_snd_dev();
pj_status_t pjsua_get_snd_dev(int *capture_dev, int *playback_dev);
pj_status_t pjsua_set_snd_observer(void *observer);
pj_status_t pjsua_set_snd_dev_in_list(int spk_in_list, int mic_in_list);
int pjsua_snd_is_active();
// The open sound device's stream (null when none or the null device is open).
pjmedia_aud_stream *pjsua_get_snd_stream();
// Closes the sound device (the user agent's destroy does it too).
void pjsua_close_snd_dev();
