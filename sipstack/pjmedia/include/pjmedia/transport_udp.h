// The plain UDP media transport: one socket for RTP and one for RTCP.
#pragma once
#include <cstddef>
#include <memory>

#include <pj/sock.h>

#include "pjmedia/transport.h"

class pjmedia_transport_udp : public pjmedia_transport {
 public:
  // Binds RTP on the address (port 0: any free port) and RTCP on the next free port.
  static pj_status_t create(const pj_sockaddr& local, std::unique_ptr<pjmedia_transport_udp>* out);
  ~pjmedia_transport_udp() override;
  void set_remote(const pj_sockaddr& rtp, const pj_sockaddr& rtcp);
  pj_sockaddr rtp_addr() const;
  pj_sockaddr rtcp_addr() const;

  pj_status_t attach(void* user_data, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb rtcp_cb) override;
  void detach() override;
  pj_status_t send_rtp(const void* pkt, size_t size) override;
  pj_status_t send_rtcp(const void* pkt, size_t size) override;
  pjmedia_transport_type type() const override { return PJMEDIA_TRANSPORT_TYPE_UDP; }
  pj_status_t get_info(pjmedia_transport_info* info) const override;
  pj_status_t send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) override;
  pj_status_t simulate_lost(pjmedia_dir dir, unsigned pct_lost) override;
  // Our line names the RTCP port actually bound; the remote line sets where packets go.
  pj_status_t encode_sdp(pjmedia_sdp_session* local, unsigned media_index, const pjmedia_sdp_session* rem_sdp) override;
  pj_status_t media_start(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                          unsigned media_index) override;

  struct Impl;

 private:
  explicit pjmedia_transport_udp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
