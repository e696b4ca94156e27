// The ICE attributes of a media description (RFC 5245 section 15): candidate lines,
// ice-ufrag and ice-pwd (media level, else session level), remote-candidates,
// ice-mismatch and the RTCP address of the rtcp attribute (RFC 3605).
#pragma once

#include <pjmedia/sdp.h>
#include <pjnath/ice_session.h>

#include <string>
#include <string_view>
#include <vector>

// One candidate attribute value. PJNATH_EICEINCANDSDP when it does not parse; PJ_ENOTSUP
// for a transport other than UDP or a host name instead of an address (both skipped).
pj_status_t pjmedia_ice_parse_cand(std::string_view value, pj_ice_sess_cand *cand);
std::string pjmedia_ice_print_cand(const pj_ice_sess_cand &cand);

// What the peer's description tells about one of its media lines.
struct pjmedia_ice_rem_info {
    bool has_ice = false;       // ice-ufrag and ice-pwd present
    bool ice_mismatch = false;  // the peer answered "ice-mismatch"
    std::string ufrag, pwd;
    std::vector<pj_ice_sess_cand> cands;  // UDP candidates of components 1 and 2, at most PJ_ICE_MAX_CAND
    pj_sockaddr def_addr[PJ_ICE_MAX_COMP]{};  // RTP from c= and m=, RTCP from rtcp (else the next port)
    // The default RTP address is none of the component-1 candidates: the peer's
    // signalling passed through something that rewrote it.
    bool def_not_a_cand = false;
};
pj_status_t pjmedia_ice_get_rem_info(const pjmedia_sdp_session &sdp, unsigned mediaIndex, pjmedia_ice_rem_info *info);

// The attributes a media line of ours carries: credentials, every candidate and, with
// two components, the RTCP address of the default candidate.
std::vector<pjmedia_sdp_attr> pjmedia_ice_sdp_attrs(const std::string &ufrag, const std::string &pwd,
                                                    const std::vector<pj_ice_sess_cand> &cands,
                                                    const pj_sockaddr *rtcpAddr);

// "remote-candidates": the remote candidate of each component's chosen pair, sent by the
// controlling agent in its offer after completion.
std::string pjmedia_ice_print_remote_cands(const std::vector<pj_ice_sess_cand> &remote);
pj_status_t pjmedia_ice_parse_remote_cands(std::string_view value, std::vector<pj_ice_sess_cand> *remote);
