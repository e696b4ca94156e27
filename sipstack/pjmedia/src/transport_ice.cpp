/*
 * Carries RTP and RTCP over an ICE stream transport and steers its session by SDP offer and
 * answer. media_create prepares a session, encode_sdp describes it, media_start begins the checks
 * with the peer's credentials, and media_stop ends it. Received packets pass through on_rx to the
 * attached callbacks; outgoing ones pass through a gate that waits for a bounded time when the
 * transport is busy. complete_ decides between describing the chosen pairs and listing all
 * candidates, while rem_ufrag_ names the peer's running session, so that a different value reveals
 * a restart. mutex_ guards the callbacks, the addresses and rem_ufrag_.
 */
#include "pjmedia/transport_ice.h"

#include <pj/lock.h>
#include <pjmedia/transport_ice_sdp.h>

#include <chrono>

#include "pjmedia/endpoint.h"

namespace {
constexpr const char* kThis = "transport_ice.c";
}  // namespace

// Tells RTCP from RTP when both share a component. RTCP types 192 to 223 lose their top bit and
// land on 64 to 95: a sender report, 200, gives 72. RTP payload types in that range would be taken
// for RTCP, so they must not be used with one component. Packets under two bytes count as RTP.
bool pjmedia_ice_is_rtcp_pkt(const void* pkt, size_t size) {
  if (size < 2) return false;
  const unsigned pt = static_cast<const uint8_t*>(pkt)[1] & 0x7F;
  return pt >= 64 && pt <= 95;
}

void pjmedia_ice_send_gate::notify_sent() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    // A counter instead of a flag lets several waiting senders compare against their own snapshot
    // without one using up the notice of another.
    ++notices_;
  }
  cv_.notify_all();
}

// Sends, and on PJ_EBUSY or PJ_EPENDING waits up to wait_ms_ for a sent notice. A busy send is
// then tried once more, even after a timeout; a pending one was already taken on, so repeating it
// would duplicate the packet and its status is returned. With no_wait the first result stands.
pj_status_t pjmedia_ice_send_gate::send(const std::function<pj_status_t()>& send_once, const char* what,
                                        int media_index, bool no_wait) {
  uint64_t seen;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Read before sending, so that a notice arriving between the send and the wait is not missed:
    // the count then already differs and the wait ends at once.
    seen = notices_;
  }
  // Runs without the mutex, since notify_sent needs it and may be called from within the send.
  pj_status_t st = send_once();
  if ((st != PJ_EBUSY && st != PJ_EPENDING) || no_wait) return st;
  bool notified;
  {
    std::unique_lock<std::mutex> l(mutex_);
    notified = cv_.wait_for(l, std::chrono::milliseconds(wait_ms_), [&] { return notices_ != seen; });
  }
  if (!notified) PJ_LOG(4, (kThis, "Error sending %s %d: %s", what, media_index, pj::errorText(st).c_str()));
  return st == PJ_EBUSY ? send_once() : st;
}

pjmedia_transport_ice::pjmedia_transport_ice(unsigned comp_cnt, std::vector<pjmedia_ice_turn_extra> extra,
                                             pjmedia_endpt* endpt, unsigned media_index, pjmedia_ice_cb cb)
    : comp_cnt_(comp_cnt), turn_extra_(std::move(extra)), endpt_(endpt), media_index_(media_index), cb_(std::move(cb)) {}

// One component carries RTP and RTCP together, two carry them apart; other counts are refused. On
// failure *out is not touched.
pj_status_t pjmedia_transport_ice::create(const std::string& name, unsigned comp_cnt, const pj_ice_strans_cfg& cfg,
                                          const std::vector<pjmedia_ice_turn_extra>& turn_extra, pjmedia_endpt* endpt,
                                          unsigned media_index, pjmedia_ice_cb cb,
                                          std::unique_ptr<pjmedia_transport_ice>* out) {
  if (!out || comp_cnt < 1 || comp_cnt > 2) return PJ_EINVAL;
  std::unique_ptr<pjmedia_transport_ice> tp(
      new pjmedia_transport_ice(comp_cnt, turn_extra, endpt, media_index, std::move(cb)));
  // The callbacks hold this plain pointer. It stays valid when the unique_ptr is moved to the
  // caller, as the object itself does not move.
  pjmedia_transport_ice* self = tp.get();
  pj_ice_strans_cb scb;
  // The stream transport calls these under its lock; destroy() takes that lock, so none
  // runs once the media transport has gone.
  scb.on_rx_data = [self](unsigned comp, std::span<const std::uint8_t> pkt, const pj_sockaddr& src) {
    self->on_rx(comp, pkt, src);
  };
  scb.on_ice_complete = [self](pj_ice_strans_op op, pj_status_t st) { self->on_ice(op, st); };
  scb.on_data_sent = [self](unsigned, pj_ssize_t) { self->gate_.notify_sent(); };
  if (pj_status_t st = pj_ice_strans::create(name, cfg, comp_cnt, std::move(scb), &tp->strans_)) return st;
  *out = std::move(tp);
  return PJ_SUCCESS;
}

pjmedia_transport_ice::~pjmedia_transport_ice() {
  // strans_ is null when creation of the stream transport failed in create.
  if (strans_) strans_->destroy();
}

bool pjmedia_transport_ice::ice_complete() const { return complete_; }

void pjmedia_transport_ice::on_ice(pj_ice_strans_op op, pj_status_t status) {
  // Other operations are passed on to the user but must not change whether a pair counts as
  // chosen.
  if (op == PJ_ICE_STRANS_OP_NEGOTIATION) complete_ = status == PJ_SUCCESS;
  if (cb_.on_ice_complete) cb_.on_ice_complete(op, status);
}

void pjmedia_transport_ice::on_rx(unsigned comp_id, std::span<const uint8_t> pkt, const pj_sockaddr& src) {
  const bool rtcp = comp_id == 2 || (comp_cnt_ == 1 && pjmedia_ice_is_rtcp_pkt(pkt.data(), pkt.size()));
  void* user;
  pjmedia_transport_rx_cb cb;
  {
    std::lock_guard<std::mutex> l(mutex_);
    (rtcp ? src_rtcp_ : src_rtp_) = src;
    // Copied under the lock and called outside it, because a callback that sends comes back to
    // mutex_ through remote() and would deadlock.
    user = user_data_;
    cb = rtcp ? rtcp_cb_ : rtp_cb_;
  }
  if (cb) cb(user, const_cast<uint8_t*>(pkt.data()), static_cast<long>(pkt.size()));
}

pj_status_t pjmedia_transport_ice::attach(void* user_data, pjmedia_transport_rx_cb rtp_cb,
                                          pjmedia_transport_rx_cb rtcp_cb) {
  // One lock covers all three fields, so on_rx cannot pair a new callback with old user data.
  std::lock_guard<std::mutex> l(mutex_);
  user_data_ = user_data;
  rtp_cb_ = rtp_cb;
  rtcp_cb_ = rtcp_cb;
  return PJ_SUCCESS;
}

void pjmedia_transport_ice::detach() {
  // Packets are delivered under the stream transport's lock: once it is ours none is on its way.
  pj::GrpLockGuard guard(strans_->grp_lock());
  // Taken after the group lock, the same order as in on_rx, which already runs under the stream
  // transport's lock; the reverse order could deadlock.
  std::lock_guard<std::mutex> l(mutex_);
  user_data_ = nullptr;
  rtp_cb_ = rtcp_cb_ = nullptr;
}

// True on the thread the endpoint assigns to this media. RTCP sent from there does not wait in the
// gate, which would stall that thread.
bool pjmedia_transport_ice::on_own_worker() const {
  std::thread* worker = endpt_ ? pjmedia_endpt_get_thread(endpt_, media_index_) : nullptr;
  return worker && worker->get_id() == std::this_thread::get_id();
}

// Returns a copy taken under the lock. With one component RTCP shares the RTP address.
pj_sockaddr pjmedia_transport_ice::remote(bool rtcp) const {
  std::lock_guard<std::mutex> l(mutex_);
  return rtcp && comp_cnt_ == 2 ? rem_rtcp_ : rem_rtp_;
}

pj_status_t pjmedia_transport_ice::send(unsigned comp_id, const pj_sockaddr& dst, const void* pkt, size_t size,
                                        bool rtcp) {
  std::span<const uint8_t> data(static_cast<const uint8_t*>(pkt), size);
  return gate_.send([&] { return strans_->sendto(comp_id, data, dst); }, rtcp ? "RTCP" : "RTP",
                    static_cast<int>(media_index_), rtcp && on_own_worker());
}

pj_status_t pjmedia_transport_ice::send_rtp(const void* pkt, size_t size) {
  return send(1, remote(false), pkt, size, false);
}

pj_status_t pjmedia_transport_ice::send_rtcp(const void* pkt, size_t size) {
  // The component count doubles as the RTCP component id: 1 when shared with RTP, 2 when separate,
  // which matches the choice made in remote().
  return send(comp_cnt_, remote(true), pkt, size, true);
}

pj_status_t pjmedia_transport_ice::send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) {
  return send(comp_cnt_, addr ? *addr : remote(true), pkt, size, true);
}

// Without a remote SDP this side offers and takes the controlling role; otherwise it answers as
// controlled. An existing session is kept unless the offer shows a restart, and an offer without
// ICE succeeds without creating one.
pj_status_t pjmedia_transport_ice::media_create(unsigned, const pjmedia_sdp_session* rem_sdp, unsigned media_index) {
  if (!rem_sdp) {
    offerer_ = true;
    return strans_->has_sess() ? PJ_SUCCESS : strans_->init_ice(PJ_ICE_SESS_ROLE_CONTROLLING);
  }
  offerer_ = false;
  pjmedia_ice_rem_info info;
  if (pj_status_t st = pjmedia_ice_get_rem_info(*rem_sdp, media_index, &info)) return st;
  {
    std::lock_guard<std::mutex> l(mutex_);
    use_ice_ = info.has_ice;
  }
  if (!info.has_ice) return PJ_SUCCESS;
  std::string running;
  {
    std::lock_guard<std::mutex> l(mutex_);
    running = rem_ufrag_;
  }
  // An empty running value means the session has not been started with a peer yet. With "abcd"
  // running, another "abcd" keeps the session and "wxyz" restarts it.
  if (strans_->has_sess() && (running.empty() || running == info.ufrag)) return PJ_SUCCESS;
  if (strans_->has_sess()) {  // the peer restarts ICE: so do we, with new credentials
    PJ_LOG(4, (kThis, "ICE restart on media %u", media_index));
    strans_->stop_ice();
    // Makes encode_sdp list all candidates again instead of the pairs of the old session.
    complete_ = false;
    std::lock_guard<std::mutex> l(mutex_);
    // Once cleared, media_start treats the new session as a first start and does not restart it a
    // second time.
    rem_ufrag_.clear();
  }
  return strans_->init_ice(PJ_ICE_SESS_ROLE_CONTROLLED);
}

pj_status_t pjmedia_transport_ice::encode_sdp(pjmedia_sdp_session* local, unsigned media_index,
                                              const pjmedia_sdp_session* rem_sdp) {
  if (!local || media_index >= local->media.size()) return PJ_EINVAL;
  pjmedia_sdp_media& m = local->media[media_index];
  // Removes what an earlier call left, so that encoding the same session again does not pile up
  // duplicates.
  for (const char* name : {"ice-ufrag", "ice-pwd", "candidate", "remote-candidates", "rtcp", "rtcp-mux"})
    pjmedia_sdp_attr_remove_all(m.attr, name);

  // Once complete the line names the chosen pairs only; before, every candidate.
  std::vector<pj_ice_sess_cand> cands, defaults, remotes;
  for (unsigned c = 1; c <= comp_cnt_; ++c) {
    pj_ice_sess_cand l, r;
    if (complete_ && strans_->get_valid_pair(c, &l, &r) == PJ_SUCCESS) {
      cands.push_back(l);
      defaults.push_back(l);
      remotes.push_back(r);
      continue;
    }
    std::vector<pj_ice_sess_cand> all;
    // A component without a default candidate fails the call, since the media line needs an
    // address.
    if (pj_status_t st = strans_->get_def_cand(c, &l)) return st;
    strans_->enum_cands(c, &all);
    cands.insert(cands.end(), all.begin(), all.end());
    defaults.push_back(l);
  }
  // defaults holds one entry per component in order, so front is RTP and back is RTCP; with one
  // component both are the same entry.
  const pj_sockaddr& rtp = defaults.front().addr;
  const pj_sockaddr& rtcp = defaults.back().addr;
  m.desc.port = static_cast<uint16_t>(pj_sockaddr_get_port(&rtp));
  m.conn = pjmedia_sdp_conn{"IN", rtp.addr.sa_family == pj_AF_INET6() ? "IP6" : "IP4", pj_sockaddr_print(&rtp)};

  // An offer always asks for ICE, an answer includes it just when the peer's section has usable
  // ICE data.
  bool with_ice = rem_sdp == nullptr;
  if (rem_sdp && media_index < rem_sdp->media.size()) {
    pjmedia_ice_rem_info info;
    with_ice = pjmedia_ice_get_rem_info(*rem_sdp, media_index, &info) == PJ_SUCCESS && info.has_ice;
  }
  std::string ufrag, pwd;
  if (with_ice && strans_->get_ufrag_pwd(&ufrag, &pwd) == PJ_SUCCESS) {
    for (auto& a : pjmedia_ice_sdp_attrs(ufrag, pwd, cands, &rtcp)) m.attr.push_back(std::move(a));
    if (complete_ && !remotes.empty() && strans_->role() == PJ_ICE_SESS_ROLE_CONTROLLING)
      m.attr.push_back({"remote-candidates", pjmedia_ice_print_remote_cands(remotes), true});
  } else {
    // Without ICE the rtcp line alone is wanted; it can be picked with back() because
    // pjmedia_ice_sdp_attrs appends it last.
    pjmedia_sdp_attr a = pjmedia_ice_sdp_attrs({}, {}, {}, &rtcp).back();
    m.attr.push_back(std::move(a));
  }
  if (comp_cnt_ == 1) m.attr.push_back({"rtcp-mux", "", false});
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_ice::media_start(const pjmedia_sdp_session&, const pjmedia_sdp_session& remote,
                                               unsigned media_index) {
  pjmedia_ice_rem_info info;
  if (pj_status_t st = pjmedia_ice_get_rem_info(remote, media_index, &info)) return st;
  // Port 0 means the media is switched off. The index was already range-checked by
  // pjmedia_ice_get_rem_info, so this has to come after it.
  if (remote.media[media_index].desc.port == 0) return media_stop();
  const bool ice = info.has_ice && !info.ice_mismatch && strans_->has_sess();
  std::string running;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // Stored with or without ICE, as these are the destinations that send_rtp and send_rtcp hand
    // to the stream transport.
    rem_rtp_ = info.def_addr[0];
    rem_rtcp_ = info.def_addr[1];
    use_ice_ = ice;
    running = rem_ufrag_;
  }
  if (!ice) {
    strans_->stop_ice();
    return PJ_SUCCESS;
  }
  if (running == info.ufrag) return PJ_SUCCESS;  // the same session goes on
  if (!running.empty()) {  // a restart by the peer in its answer: keep our credentials
    std::string ufrag, pwd;
    // Credentials and role are read before stop_ice ends the session they belong to. The peer
    // already has these credentials from our SDP, so the new session must use the same ones.
    strans_->get_ufrag_pwd(&ufrag, &pwd);
    const pj_ice_sess_role role = strans_->role();
    strans_->stop_ice();
    complete_ = false;
    if (pj_status_t st = strans_->init_ice(role, ufrag, pwd)) return st;
  }
  if (pj_status_t st = strans_->start_ice(info.ufrag, info.pwd, info.cands)) {
    PJ_LOG(3, (kThis, "Unable to start ICE on media %u: %s", media_index, pj::errorText(st).c_str()));
    return st;
  }
  std::lock_guard<std::mutex> l(mutex_);
  // Recorded after a successful start, so that a failed first start leaves it empty and the next
  // media_start tries again.
  rem_ufrag_ = info.ufrag;
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_ice::media_stop() {
  strans_->stop_ice();
  complete_ = false;
  std::lock_guard<std::mutex> l(mutex_);
  // Forgetting the peer's ufrag keeps a later media_start with the same value from being taken for
  // the running session.
  rem_ufrag_.clear();
  return PJ_SUCCESS;
}

pj_status_t pjmedia_transport_ice::get_info(pjmedia_transport_info* info) const {
  // Refuses a null info and appends the entry that spec_info.back() refers to at the end, so
  // nothing else may be appended in between.
  if (pj_status_t st = pjmedia_transport::get_info(info)) return st;
  pjmedia_ice_transport_info ice;
  ice.comp_cnt = comp_cnt_;
  ice.ice_complete = complete_;
  pj_ice_sess_cand local, rtcp, peer;
  const bool paired = complete_ && strans_->get_valid_pair(1, &local, &peer) == PJ_SUCCESS;
  // The default candidate is looked up just when no pair is chosen, so it does not overwrite the
  // local side of a pair.
  if (paired || strans_->get_def_cand(1, &local) == PJ_SUCCESS) {
    info->rtp_addr = local.addr;
    info->rtcp_addr = comp_cnt_ == 2 && strans_->get_def_cand(2, &rtcp) == PJ_SUCCESS ? rtcp.addr : local.addr;
    pj_turn_session_info ti;
    unsigned server = 0;
    if (strans_->get_turn_info(local, &ti, &server) == PJ_SUCCESS) {
      ice.has_turn = true;
      ice.has_node_id = ti.has_node_id;
      ice.turn_node_id = ti.node_id;
      ice.conn_type = ti.conn_type;
      ice.via_proxy = ti.via_proxy;
      ice.relay_host = ti.host_name;
      // turn_extra_ is looked up by server index, so its order has to follow that of the TURN
      // servers; an index beyond it leaves the extra fields at their defaults.
      if (server < turn_extra_.size()) {
        ice.priority = turn_extra_[server].priority;
        ice.browserbw = turn_extra_[server].browserbw;
      }
    }
  }
  {
    std::lock_guard<std::mutex> l(mutex_);
    info->src_rtp_name = src_rtp_;
    info->src_rtcp_name = src_rtcp_;
    info->rem_rtp_addr = rem_rtp_;
    info->rem_rtcp_addr = comp_cnt_ == 2 ? rem_rtcp_ : rem_rtp_;
  }
  // With a chosen pair the packets go to its remote candidate.
  if (paired) {
    info->rem_rtp_addr = peer.addr;
    // With two components RTCP keeps its signalled address here, since the pair read above belongs
    // to component 1.
    if (comp_cnt_ == 1) info->rem_rtcp_addr = peer.addr;
  }
  info->spec_info.back().data = std::move(ice);
  return PJ_SUCCESS;
}
