// SDP offer/answer negotiator (RFC 3264) with the active local and remote
// descriptions of a session.
#pragma once

#include <pjmedia/sdp.h>

#include <optional>

inline constexpr pj_status_t PJMEDIA_SDPNEG_EINSTATE = 220040;
inline constexpr pj_status_t PJMEDIA_SDPNEG_ENOACTIVE = 220042;
inline constexpr pj_status_t PJMEDIA_SDPNEG_EMISMEDIA = 220044;
inline constexpr pj_status_t PJMEDIA_SDPNEG_EINVANSMEDIA = 220045;
inline constexpr pj_status_t PJMEDIA_SDPNEG_EANSNOMEDIA = 220047;
inline constexpr pj_status_t PJMEDIA_SDPNEG_NOANSCODEC = 220049;

enum pjmedia_sdp_neg_state {
    PJMEDIA_SDP_NEG_STATE_NULL,
    PJMEDIA_SDP_NEG_STATE_LOCAL_OFFER,
    PJMEDIA_SDP_NEG_STATE_REMOTE_OFFER,
    PJMEDIA_SDP_NEG_STATE_WAIT_NEGO,
    PJMEDIA_SDP_NEG_STATE_DONE,
};
const char *pjmedia_sdp_neg_state_str(pjmedia_sdp_neg_state state);

struct pjmedia_sdp_neg {
    pjmedia_sdp_neg_state state = PJMEDIA_SDP_NEG_STATE_NULL;
    bool has_remote_answer = false;
    std::optional<pjmedia_sdp_session> initial_sdp;  // local capabilities
    std::optional<pjmedia_sdp_session> active_local_sdp;
    std::optional<pjmedia_sdp_session> active_remote_sdp;
    std::optional<pjmedia_sdp_session> neg_local_sdp;
    std::optional<pjmedia_sdp_session> neg_remote_sdp;
};

pj_status_t pjmedia_sdp_neg_create_w_local_offer(const pjmedia_sdp_session &local, pjmedia_sdp_neg &neg);
// Answering side: the local capabilities and the remote offer.
pj_status_t pjmedia_sdp_neg_create_w_remote_offer(const pjmedia_sdp_session &initial, const pjmedia_sdp_session &remote,
                                                  pjmedia_sdp_neg &neg);
pj_status_t pjmedia_sdp_neg_modify_local_offer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session &local);
pj_status_t pjmedia_sdp_neg_set_remote_answer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session &remote);
pj_status_t pjmedia_sdp_neg_set_remote_offer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session &remote);
// Our answer to a remote offer: built from the local capabilities when none is given.
pj_status_t pjmedia_sdp_neg_set_local_answer(pjmedia_sdp_neg &neg, const pjmedia_sdp_session *local);
// Withdraws a local offer that got no answer (returns to DONE with the previous active descriptions).
pj_status_t pjmedia_sdp_neg_cancel_offer(pjmedia_sdp_neg &neg);
// Settles a pending offer/answer exchange; the active descriptions become the negotiated ones.
pj_status_t pjmedia_sdp_neg_negotiate(pjmedia_sdp_neg &neg);

pj_status_t pjmedia_sdp_neg_get_active_local(const pjmedia_sdp_neg &neg, const pjmedia_sdp_session **sdp);
pj_status_t pjmedia_sdp_neg_get_active_remote(const pjmedia_sdp_neg &neg, const pjmedia_sdp_session **sdp);
pj_status_t pjmedia_sdp_neg_get_neg_local(const pjmedia_sdp_neg &neg, const pjmedia_sdp_session **sdp);

// A format that rides along a codec instead of being one: comfort noise (13), and a dynamic
// type whose rtpmap is missing or unreadable or names telephone-event, ulpfec, red or rtx
// (any letter case). Every other format counts as a codec.
bool is_non_codec_format(const pjmedia_sdp_media &m, std::string_view fmt);

// The answer to an offered media line from a local one, in the offer's payload numbers: the
// first offered codec the local line also has, and of each kind of non-codec format the first
// offered one the local line also has. PJMEDIA_SDPNEG_NOANSCODEC when no codec is common.
pj_status_t pjmedia_sdp_neg_match_offer(const pjmedia_sdp_media &offer, const pjmedia_sdp_media &local,
                                        pjmedia_sdp_media &answer);

// Keeps the line's first codec and every non-codec format, with their rtpmap, fmtp and
// rtcp-fb lines; false (the line untouched) when it holds at most one codec.
bool pjmedia_sdp_media_keep_one_codec(pjmedia_sdp_media &m);
