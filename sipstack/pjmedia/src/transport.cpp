/*
 * Works out where a peer wants its RTP and RTCP from the SDP, gives media transports their default
 * behaviour, and lets one transport wrap another. An adapter puts itself between user and member:
 * attach keeps the user's callbacks and registers the static receive functions with the member, so
 * incoming packets climb from the member through the adapter to the user. Sending and the SDP
 * calls go the other way, straight to the member. An adapter without a member answers these calls
 * with PJ_EINVALIDOP.
 */
#include "pjmedia/transport.h"

#include <cctype>
#include <charconv>
#include <string_view>

namespace {

// Returns a view into the same buffer, empty if there is nothing but white space. The casts matter
// because isspace is undefined for negative char values.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

pj_status_t media_addr(const pjmedia_sdp_session& sdp, const pjmedia_sdp_media& m, unsigned port, pj_sockaddr* out) {
  // A connection line in the media section overrides the one of the session; having neither is an
  // error.
  const std::optional<pjmedia_sdp_conn>& c = m.conn ? m.conn : sdp.conn;
  if (!c) return PJ_EINVAL;
  int af = c->addr_type == "IP4" ? AF_INET : c->addr_type == "IP6" ? AF_INET6 : AF_UNSPEC;
  if (c->net_type != "IN" || af == AF_UNSPEC) return PJ_EAFNOTSUP;
  return pj_sockaddr_init(af, out, c->addr, port);
}

// "a=rtcp:<port> [IN IP4 <addr>]"; else the port above RTP on the RTP address.
void rtcp_addr(const pjmedia_sdp_media& m, const pj_sockaddr& rtp, pj_sockaddr* out) {
  *out = rtp;
  unsigned port = pj_sockaddr_get_port(&rtp) + 1;
  if (const pjmedia_sdp_attr* a = pjmedia_sdp_attr_find(m.attr, "rtcp")) {
    std::string_view v = a->value;
    unsigned p = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
    // A port that is not a number from 1 to 65535 makes the whole attribute ignored, address
    // included, and the port above RTP stays.
    if (ec == std::errc() && p > 0 && p < 65536) {
      port = p;
      // For "53020 IN IP4 host" the number ends at the first space, the rest is "IN IP4 host", and
      // the text after its last space is the address.
      std::string_view rest = trim_space(std::string_view(end, size_t(v.data() + v.size() - end)));
      size_t last = rest.rfind(' ');
      if (!rest.empty() && last != std::string_view::npos) {
        pj_sockaddr a2;
        int af = rest.find(" IP6 ") != std::string_view::npos ? AF_INET6 : AF_INET;
        // If the address cannot be used, the RTP host remains and the port alone is taken from the
        // attribute.
        if (pj_sockaddr_init(af, &a2, rest.substr(last + 1), port) == PJ_SUCCESS) *out = a2;
      }
    }
  }
  pj_sockaddr_set_port(out, port);
}

}  // namespace

pj_status_t pjmedia_sdp_media_remote_addr(const pjmedia_sdp_session& sdp, const pjmedia_sdp_media& m, pj_sockaddr* rtp,
                                          pj_sockaddr* rtcp) {
  // RTP has to come first, since the RTCP address starts as a copy of it; on failure rtcp is left
  // untouched.
  if (pj_status_t st = media_addr(sdp, m, m.desc.port, rtp)) return st;
  rtcp_addr(m, *rtp, rtcp);
  return PJ_SUCCESS;
}


// Gives the first entry of that type, or null. The pointer leads into info.spec_info and goes
// stale once that vector grows or is destroyed.
const pjmedia_transport_specific_info* pjmedia_transport_info_get_spec_info(const pjmedia_transport_info& info,
                                                                          pjmedia_transport_type type) {
  for (const auto& e : info.spec_info)
    if (e.type == type) return &e;
  return nullptr;
}

// Appends an entry rather than replacing any, so stacked transports can fill the same info one
// after another.
pj_status_t pjmedia_transport::get_info(pjmedia_transport_info* info) const {
  if (!info) return PJ_EINVAL;
  pjmedia_transport_specific_info e;
  e.type = type();
  e.tp = this;
  info->spec_info.push_back(std::move(e));
  return PJ_SUCCESS;
}

// The base knows just its own destination: a null address means that one, an explicit address is
// refused.
pj_status_t pjmedia_transport::send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) {
  return addr ? PJ_ENOTSUP : send_rtcp(pkt, size);
}

pj_status_t pjmedia_transport::media_create(unsigned, const pjmedia_sdp_session*, unsigned) { return PJ_SUCCESS; }
pj_status_t pjmedia_transport::encode_sdp(pjmedia_sdp_session* local, unsigned, const pjmedia_sdp_session*) {
  return local ? PJ_SUCCESS : PJ_EINVAL;
}
pj_status_t pjmedia_transport::media_start(const pjmedia_sdp_session&, const pjmedia_sdp_session&, unsigned) {
  return PJ_SUCCESS;
}
pj_status_t pjmedia_transport::media_stop() { return PJ_SUCCESS; }
// Reports PJ_ENOTSUP instead of success so that a caller learns no loss is being simulated.
pj_status_t pjmedia_transport::simulate_lost(pjmedia_dir, unsigned) { return PJ_ENOTSUP; }

pjmedia_transport_adapter::pjmedia_transport_adapter(pjmedia_transport* member, bool own)
    : member_(member), own_(own) {}

// Detaches before the optional delete, so that a member that lives on is told to drop its pointer
// to this adapter. A member that is not owned must therefore still exist here.
pjmedia_transport_adapter::~pjmedia_transport_adapter() {
  if (!member_) return;
  member_->detach();
  if (own_) delete member_;
}

// The member reports first, so entries run from the innermost transport outwards; if it fails, the
// adapter adds nothing.
pj_status_t pjmedia_transport_adapter::get_info(pjmedia_transport_info* info) const {
  if (!info) return PJ_EINVAL;
  if (member_)
    if (pj_status_t st = member_->get_info(info)) return st;
  pjmedia_transport_specific_info e;
  e.type = type();
  e.tp = this;
  fill_spec_info(&e);
  info->spec_info.push_back(std::move(e));
  return PJ_SUCCESS;
}

// Hook for derived adapters to add their own data to the entry; type and tp are already set when
// it runs.
void pjmedia_transport_adapter::fill_spec_info(pjmedia_transport_specific_info*) const {}

pj_status_t pjmedia_transport_adapter::attach(void* user_data, pjmedia_transport_rx_cb rtp_cb,
                                              pjmedia_transport_rx_cb rtcp_cb) {
  if (!member_) return PJ_EINVALIDOP;
  // Stored before the member is attached, because packets may arrive as soon as it knows the
  // receive functions.
  user_data_ = user_data;
  rtp_cb_ = rtp_cb;
  rtcp_cb_ = rtcp_cb;
  return member_->attach(this, &rx_rtp, &rx_rtcp);
}

void pjmedia_transport_adapter::detach() {
  // The member goes first: where its detach waits for running deliveries, as the ICE transport's
  // does, no packet is reading these fields when they are cleared.
  if (member_) member_->detach();
  rtp_cb_ = rtcp_cb_ = nullptr;
  user_data_ = nullptr;
}

// The member hands back the pointer given to it in attach, which is this adapter and not the
// user's data.
void pjmedia_transport_adapter::rx_rtp(void* self, void* pkt, long size) {
  static_cast<pjmedia_transport_adapter*>(self)->on_rx_rtp(pkt, size);
}
void pjmedia_transport_adapter::rx_rtcp(void* self, void* pkt, long size) {
  static_cast<pjmedia_transport_adapter*>(self)->on_rx_rtcp(pkt, size);
}
void pjmedia_transport_adapter::on_rx_rtp(void* pkt, long size) {
  if (rtp_cb_) rtp_cb_(user_data_, pkt, size);
}
void pjmedia_transport_adapter::on_rx_rtcp(void* pkt, long size) {
  if (rtcp_cb_) rtcp_cb_(user_data_, pkt, size);
}

pj_status_t pjmedia_transport_adapter::send_rtp(const void* pkt, size_t size) {
  return member_ ? member_->send_rtp(pkt, size) : PJ_EINVALIDOP;
}
pj_status_t pjmedia_transport_adapter::send_rtcp(const void* pkt, size_t size) {
  return member_ ? member_->send_rtcp(pkt, size) : PJ_EINVALIDOP;
}
// A null address is passed on as it is, leaving the choice of the default destination to the
// member.
pj_status_t pjmedia_transport_adapter::send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) {
  return member_ ? member_->send_rtcp2(addr, pkt, size) : PJ_EINVALIDOP;
}
pj_status_t pjmedia_transport_adapter::media_create(unsigned options, const pjmedia_sdp_session* rem_sdp,
                                                    unsigned media_index) {
  return member_ ? member_->media_create(options, rem_sdp, media_index) : PJ_EINVALIDOP;
}
pj_status_t pjmedia_transport_adapter::encode_sdp(pjmedia_sdp_session* local, unsigned media_index,
                                                  const pjmedia_sdp_session* rem_sdp) {
  return member_ ? member_->encode_sdp(local, media_index, rem_sdp) : PJ_EINVALIDOP;
}
pj_status_t pjmedia_transport_adapter::media_start(const pjmedia_sdp_session& local,
                                                   const pjmedia_sdp_session& remote, unsigned media_index) {
  return member_ ? member_->media_start(local, remote, media_index) : PJ_EINVALIDOP;
}
pj_status_t pjmedia_transport_adapter::media_stop() { return member_ ? member_->media_stop() : PJ_EINVALIDOP; }
pj_status_t pjmedia_transport_adapter::simulate_lost(pjmedia_dir dir, unsigned pct_lost) {
  return member_ ? member_->simulate_lost(dir, pct_lost) : PJ_EINVALIDOP;
}
