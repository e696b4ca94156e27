// The ICE side of a call's media: the ICE media transport of each media line, made with the
// call's TURN servers, and what its reports change in the call.
#include "pjsua_core.h"

#include <pj/addr_resolv.h>
#include <pj/log.h>
#include <pjmedia/endpoint.h>
#include <pjsip/sip_parser.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pjsua_impl {

namespace {
constexpr const char *kSender = "pjsua_media.c";
constexpr unsigned kDefaultTurnPort = 3479;
constexpr unsigned kStunRtoMs = 300;
constexpr unsigned kStunCacheMs = 10000;

// "host" or "host:port"; a bracketed IPv6 literal may carry a port after the bracket.
bool parseServer(const std::string &text, unsigned defaultPort, std::string *host, unsigned *port) {
    // A text with two or more colons and no brackets is taken as a bare IPv6 literal: it stays
    // whole as the host and gets defaultPort. An empty text falls through to the empty-host check.
    std::string h = text;
    std::string p;
    if (!h.empty() && h.front() == '[') {
        std::size_t close = h.find(']');
        if (close == std::string::npos) return false;
        if (close + 1 < h.size()) {
            // After the bracket only a colon may follow, so "[h]3480" is refused while "[h]:3480"
            // gives host "h" and port text "3480".
            if (h[close + 1] != ':') return false;
            p = h.substr(close + 2);
        }
        h = h.substr(1, close - 1);
    } else if (std::size_t colon = h.find(':'); colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
        p = h.substr(colon + 1);
        h = h.substr(0, colon);
    }
    if (h.empty()) return false;
    unsigned value = defaultPort;
    // A trailing colon counts as a port that was begun, so "host:" is refused instead of quietly
    // getting the default. back() is valid here because an empty text has already returned.
    if (!p.empty() || text.back() == ':') {
        // Five digits at most, and digits only, keep std::stoul from throwing. "99999" passes this
        // test and is stopped by the range check below.
        if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        value = static_cast<unsigned>(std::stoul(p));
        if (value == 0 || value > 65535) return false;
    }
    *host = h;
    *port = value;
    return true;
}
}  // namespace

// Builds the whole configuration first and calls create last, so a bad STUN or TURN setting
// returns with out untouched and no transport made.
pj_status_t createIceMediaTransport(const pjsua_media_config &mc, unsigned medIdx, pjmedia_ice_cb cb,
                                    std::unique_ptr<pjmedia_transport_ice> *out) {
    pj_ice_strans_cfg cfg;
    pjsip_endpoint *endpt = state().endpt;
    // The sockets run on the media endpoint's loop for this index when there is one, else on the
    // SIP endpoint's loop. The timers come from the SIP endpoint's loop in both cases.
    pj::EventLoop *loop = mc.med_endpt ? pjmedia_endpt_get_ioqueue_by_index(mc.med_endpt, medIdx) : nullptr;
    cfg.loop = loop ? loop : &pjsip_endpt_get_loop(endpt);
    cfg.stun_cfg.timer_heap = &pjsip_endpt_get_loop(endpt).timers();
    cfg.stun_cfg.rto_msec = kStunRtoMs;
    cfg.stun_cfg.res_cache_msec = kStunCacheMs;
    cfg.opt = mc.ice_opt;
    if (!mc.stun_srv.empty()) {
        // A host name is resolved here, through the user agent's cache, as SIP hosts are.
        std::string host;
        unsigned port;
        pj_addrinfo ai[1]{};
        unsigned count = 1;
        pj_str_t name{nullptr, 0};
        bool ok = parseServer(mc.stun_srv, 3478, &host, &port);
        if (ok) {
            // name points into host's buffer, so host must stay alive and unchanged until the
            // lookup returns. count goes in as the room in ai and is tested afterwards, since
            // success with no address is useless here.
            name = pj_str(host.data());
            ok = pj_getaddrinfo_cached(pj_AF_INET(), &name, &count, ai, endpt->resolver_cache.load()) == PJ_SUCCESS &&
                 count > 0;
        }
        if (!ok) {
            PJ_LOG(1, (kSender, "Error resolving STUN server"));
            return PJ_ERESOLVE;
        }
        cfg.stun.server = pj_sockaddr_print(&ai[0].ai_addr);
        cfg.stun.port = port;
    }
    cfg.gathering_deadline = true;
    cfg.data_monitor = true;
    // A negative retry becomes 0; cast directly, -1 would turn into a timeout of 4294967295
    // seconds.
    cfg.silence_timeout_sec = mc.networkMonitorRetry > 0 ? static_cast<unsigned>(mc.networkMonitorRetry) : 0;
    cfg.proxy = endpt->proxy_addr;
    cfg.proxy_cred = endpt->proxy_cred;

    std::vector<pjmedia_ice_turn_extra> extra;
    if (mc.enable_turn) {
        // The smallest of the three limits keeps i inside turn_servers even when turn_cnt claims
        // more entries than the vector holds.
        const unsigned count = std::min<std::size_t>({mc.turn_cnt, mc.turn_servers.size(), PJ_ICE_MAX_TURN});
        for (unsigned i = 0; i < count; ++i) {
            const pjsua_turn_config &t = mc.turn_servers[i];
            // Beyond the per-media table m is null: the server is still used, with the default
            // TURN settings and no say in relay_only.
            const pjsua_turn_media_config *m = medIdx < PJSUA_MAX_MEDIA_IDX ? &t.media[medIdx] : nullptr;
            if (t.conn_type == PJ_TURN_TP_UDP && m && m->tcp_to_relay) {
                PJ_LOG(4, (kSender, "Ignoring TURN UDP server for media idx: %d", static_cast<int>(medIdx)));
                continue;
            }
            pj_ice_strans_turn_cfg tc;
            // One unreadable server fails the whole transport; it is not skipped like the UDP
            // servers above, which are passed over before their text is parsed.
            if (!parseServer(t.server, kDefaultTurnPort, &tc.server, &tc.port)) {
                PJ_LOG(1, (kSender, "Invalid TURN server setting"));
                return PJ_EINVAL;
            }
            tc.af = pjsua_get_state_value() ? pj_AF_INET6() : pj_AF_INET();
            tc.conn_type = t.conn_type;
            tc.auth_cred = t.auth_cred;
            tc.host_name = tc.server;
            if (m) {
                tc.cfg = m->cfg;
                // A single server marked relay_only restricts the whole transport, the other
                // servers' candidates included.
                if (m->relay_only) cfg.relay_only = true;
            }
            cfg.turn.push_back(std::move(tc));
            // Pushed together with cfg.turn so that equal indexes mean the same server. If server
            // 1 of 0, 1 and 2 is ignored, server 2 sits at index 1 in both lists.
            extra.push_back({t.priority, t.browserbw});
        }
    }
    // Relay-only without a relay would leave ICE no candidate to use.
    if (cfg.turn.empty()) cfg.relay_only = false;

    // Sixteen bytes hold "icetp", the ten digits of the largest unsigned and the terminator; index
    // 3 gives "icetp03".
    char name[16];
    std::snprintf(name, sizeof name, "icetp%02d", medIdx);
    // One ICE component when RTCP shares the RTP port, otherwise a second one for RTCP.
    pj_status_t st = pjmedia_transport_ice::create(name, mc.rtcp_mux ? 1 : 2, cfg, extra, mc.med_endpt, medIdx,
                                                   std::move(cb), out);
    if (st != PJ_SUCCESS) PJ_LOG(1, (kSender, "Unable to create ICE media transport: %s", pj::errorText(st).c_str()));
    return st;
}

// The node id of the TURN relay the first media transport uses, when it reports one.
std::optional<std::uint32_t> turnNodeId(pjmedia_transport *tp) {
    pjmedia_transport_info info;
    if (!tp || tp->get_info(&info) != PJ_SUCCESS) return std::nullopt;
    const pjmedia_transport_specific_info *e = pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_ICE);
    if (!e) return std::nullopt;
    // std::get throws on another alternative, so this relies on an entry of the ICE type carrying
    // pjmedia_ice_transport_info.
    const auto &ice = std::get<pjmedia_ice_transport_info>(e->data);
    if (!ice.has_node_id) return std::nullopt;
    return ice.turn_node_id;
}

// Old headers are removed before the id is looked up, whatever their letter case, so repeated
// calls never pile them up and a stale id goes even when the transport reports none.
void setTurnNodeHeader(std::vector<pjsip_hdr> &hdrs, pjmedia_transport *first) {
    hdrs.erase(std::remove_if(hdrs.begin(), hdrs.end(),
                              [](const pjsip_hdr &h) { return strcasecmp(h.name.c_str(), "X-TURN-NODEID") == 0; }),
               hdrs.end());
    if (auto id = turnNodeId(first)) {
        char value[16];
        std::snprintf(value, sizeof value, "%d", static_cast<int>(*id));
        pjsip_parse_hdr("X-TURN-NODEID", value, hdrs);
    }
}

}  // namespace pjsua_impl

using namespace pjsua_impl;

// Writes the user agent's shared media_cfg, not a record of one call. call_modify_video calls this
// with state().lock already held, so that lock must let its owner take it again.
pj_status_t pjsua_call_apply_turn_setting(const pjsua_call_setting *opt) {
    if (!opt) return PJ_EINVAL;
    Guard guard(state().lock);
    pjsua_media_config &mc = state().media_cfg;
    mc.networkMonitorRetry = opt->networkMonitorRetry;
    mc.rtcp_mux = opt->rtcp_mux != 0;
    mc.enable_turn = opt->turnEnabled != 0;
    // Clamped before the copy, which reads exactly turn_cnt entries of opt->turn. assign replaces
    // the old list: three servers followed by a setting with one leaves one.
    mc.turn_cnt = std::min(opt->turnCount, PJSUA_MAX_TURN);
    mc.turn_servers.assign(opt->turn, opt->turn + mc.turn_cnt);
    return PJ_SUCCESS;
}
