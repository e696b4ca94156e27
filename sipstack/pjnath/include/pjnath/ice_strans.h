// The ICE stream transport: the sockets of one media stream's components (RTP, and RTCP
// unless muxed), the candidates gathered on them and the ICE session that picks the path.
// Sockets read on the given event loop; the session's timers run on the STUN
// configuration's heap. One group lock guards the transport and its session.
#pragma once

#include <pjnath/ice_session.h>

#include <pj/ioqueue.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

enum pj_ice_strans_op { PJ_ICE_STRANS_OP_INIT, PJ_ICE_STRANS_OP_NEGOTIATION, PJ_ICE_STRANS_OP_KEEP_ALIVE };
const char *pj_ice_strans_op_name(pj_ice_strans_op op);

struct pj_ice_strans_cfg {
    pj_stun_config stun_cfg;
    pj::EventLoop *loop = nullptr;
    // Addresses to gather host candidates on; empty: every usable IPv4 interface.
    std::vector<pj_sockaddr> host_addrs;
    pj_ice_sess_options opt;
};

struct pj_ice_strans_cb {
    std::function<void(unsigned compId, std::span<const std::uint8_t> pkt, const pj_sockaddr &src)> on_rx_data;
    std::function<void(pj_ice_strans_op op, pj_status_t status)> on_ice_complete;
};

class pj_ice_strans {
public:
    // Binds the component sockets; INIT completes from the loop once candidates are known.
    static pj_status_t create(const std::string &name, const pj_ice_strans_cfg &cfg, unsigned compCnt,
                              pj_ice_strans_cb cb, std::shared_ptr<pj_ice_strans> *out);
    ~pj_ice_strans();

    // Creates the session with our credentials (random when empty).
    pj_status_t init_ice(pj_ice_sess_role role, const std::string &ufrag = {}, const std::string &passwd = {});
    bool has_sess() const { return sess_ != nullptr; }
    pj_status_t get_ufrag_pwd(std::string *ufrag, std::string *passwd) const;
    pj_status_t enum_cands(unsigned compId, std::vector<pj_ice_sess_cand> *cands) const;
    // The candidate to put in the media line when ICE is not used: the best-ranked host.
    pj_status_t get_def_cand(unsigned compId, pj_ice_sess_cand *cand) const;
    pj_status_t start_ice(const std::string &remUfrag, const std::string &remPasswd,
                          const std::vector<pj_ice_sess_cand> &remCands);
    pj_status_t stop_ice();
    pj_status_t change_role(pj_ice_sess_role role);
    pj_ice_sess_role role() const;
    bool sess_is_complete() const;
    unsigned comp_cnt() const { return compCnt_; }
    // Media to the peer over the chosen pair (before completion, to the default remote).
    pj_status_t sendto(unsigned compId, std::span<const std::uint8_t> data, const pj_sockaddr &dstIfNoPair);
    // Stops reading and ends the session; the object goes with its last reference.
    void destroy();
    pj_grp_lock_t *grp_lock() const { return grpLock_; }

private:
    struct Sock {
        unsigned compId;
        int fd = -1;
        pj_sockaddr addr{};
    };
    pj_ice_strans(std::string name, const pj_ice_strans_cfg &cfg, unsigned compCnt, pj_ice_strans_cb cb);
    pj_status_t gather();
    void onReadable(unsigned transportId);

    std::string name_;
    pj_ice_strans_cfg cfg_;
    unsigned compCnt_;
    pj_ice_strans_cb cb_;
    pj_grp_lock_t *grpLock_ = nullptr;
    std::vector<Sock> socks_;  // index: transport id
    std::vector<pj_ice_sess_cand> cands_;
    std::unique_ptr<pj_ice_sess> sess_;
    bool destroyed_ = false;
    std::weak_ptr<pj_ice_strans> self_;
};
