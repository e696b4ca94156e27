#include "pjmedia/transport.h"

const pjmedia_transport_specific_info* pjmedia_transport_info_get_spec_info(const pjmedia_transport_info& info,
                                                                          pjmedia_transport_type type) {
  for (const auto& e : info.spec_info)
    if (e.type == type) return &e;
  return nullptr;
}

pj_status_t pjmedia_transport::get_info(pjmedia_transport_info* info) const {
  if (!info) return PJ_EINVAL;
  pjmedia_transport_specific_info e;
  e.type = type();
  e.tp = this;
  info->spec_info.push_back(std::move(e));
  return PJ_SUCCESS;
}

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
pj_status_t pjmedia_transport::simulate_lost(pjmedia_dir, unsigned) { return PJ_ENOTSUP; }

pjmedia_transport_adapter::pjmedia_transport_adapter(pjmedia_transport* member, bool own)
    : member_(member), own_(own) {}

pjmedia_transport_adapter::~pjmedia_transport_adapter() {
  if (!member_) return;
  member_->detach();
  if (own_) delete member_;
}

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

void pjmedia_transport_adapter::fill_spec_info(pjmedia_transport_specific_info*) const {}

pj_status_t pjmedia_transport_adapter::attach(void* user_data, pjmedia_transport_rx_cb rtp_cb,
                                              pjmedia_transport_rx_cb rtcp_cb) {
  if (!member_) return PJ_EINVALIDOP;
  user_data_ = user_data;
  rtp_cb_ = rtp_cb;
  rtcp_cb_ = rtcp_cb;
  return member_->attach(this, &rx_rtp, &rx_rtcp);
}

void pjmedia_transport_adapter::detach() {
  if (member_) member_->detach();
  rtp_cb_ = rtcp_cb_ = nullptr;
  user_data_ = nullptr;
}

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
