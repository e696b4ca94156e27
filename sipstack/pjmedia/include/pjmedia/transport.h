// Media transport: the one operation table every transport of a media line offers (the
// plain UDP one, the ICE one, and the adapters stacked on them), and the information
// record in which each layer leaves an entry of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <pj/sock.h>

#include "pjmedia/sdp.h"
#include "pjmedia/types.h"

using pjmedia_transport_rx_cb = void (*)(void* user_data, void* pkt, long size);

enum pjmedia_transport_type {
  PJMEDIA_TRANSPORT_TYPE_UDP,
  PJMEDIA_TRANSPORT_TYPE_ICE,
  PJMEDIA_TRANSPORT_TYPE_SRTP,
  PJMEDIA_TRANSPORT_TYPE_CAPTURE,
  PJMEDIA_TRANSPORT_TYPE_REPLAY,
  PJMEDIA_TRANSPORT_TYPE_SEND_TIME,
  PJMEDIA_TRANSPORT_TYPE_USER,
};

struct pjmedia_udp_transport_info {
  pj_sockaddr rtp_addr{}, rtcp_addr{};
};

// The TURN entry an ICE transport's media use: the one behind the chosen pair's local
// candidate, before completion the default candidate's.
struct pjmedia_ice_transport_info {
  bool has_turn = false;      // the candidate in use is relayed
  bool has_node_id = false;   // the TURN server told its node id
  uint32_t turn_node_id = 0;
  int conn_type = 17;         // 17 UDP, 6 TCP
  int via_proxy = 0;          // 1: the relay is reached through the HTTP proxy
  std::string relay_host;     // the TURN server's host name
  int priority = 0;           // of the call's TURN entry
  int browserbw = 0;
  bool ice_complete = false;
  unsigned comp_cnt = 0;
};

struct pjmedia_transport_specific_info {
  pjmedia_transport_type type = PJMEDIA_TRANSPORT_TYPE_USER;
  const class pjmedia_transport* tp = nullptr;  // the layer that wrote the entry
  std::variant<std::monostate, pjmedia_udp_transport_info, pjmedia_ice_transport_info> data;
};

struct pjmedia_transport_info {
  pj_sockaddr rtp_addr{}, rtcp_addr{};  // what the media line advertises
  pj_sockaddr src_rtp_name{}, src_rtcp_name{};  // where the last packets came from
  pj_sockaddr rem_rtp_addr{}, rem_rtcp_addr{};  // where packets go (none before the remote is known)
  std::vector<pjmedia_transport_specific_info> spec_info;  // innermost layer first
};

// The first entry of the type, or null.
const pjmedia_transport_specific_info* pjmedia_transport_info_get_spec_info(const pjmedia_transport_info& info,
                                                                          pjmedia_transport_type type);

class pjmedia_transport {
 public:
  virtual ~pjmedia_transport() = default;
  virtual pjmedia_transport_type type() const { return PJMEDIA_TRANSPORT_TYPE_USER; }
  virtual pj_status_t get_info(pjmedia_transport_info* info) const;
  virtual pj_status_t attach(void* user_data, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb rtcp_cb) = 0;
  // After it returns no callback runs.
  virtual void detach() = 0;
  virtual pj_status_t send_rtp(const void* pkt, size_t size) = 0;
  virtual pj_status_t send_rtcp(const void* pkt, size_t size) = 0;
  // RTCP to another address than the media line's (null: the usual one).
  virtual pj_status_t send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size);
  // Offer/answer: prepare for a media line (rem_sdp null when we offer), add what the
  // transport needs to our line, start on the negotiated pair, stop.
  virtual pj_status_t media_create(unsigned options, const pjmedia_sdp_session* rem_sdp, unsigned media_index);
  virtual pj_status_t encode_sdp(pjmedia_sdp_session* local, unsigned media_index, const pjmedia_sdp_session* rem_sdp);
  virtual pj_status_t media_start(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                                  unsigned media_index);
  virtual pj_status_t media_stop();
  // Drops this percentage of packets in the direction (encoding: sent, decoding: received).
  virtual pj_status_t simulate_lost(pjmedia_dir dir, unsigned pct_lost);
};

// The RTP and RTCP addresses a remote media line names: its connection (or the session's)
// and port; RTCP from "a=rtcp" when present, else the next port.
pj_status_t pjmedia_sdp_media_remote_addr(const pjmedia_sdp_session& sdp, const pjmedia_sdp_media& m, pj_sockaddr* rtp,
                                          pj_sockaddr* rtcp);

// Closing a transport is destroying it: the operation table's destroy.
inline pj_status_t pjmedia_transport_close(pjmedia_transport* tp) {
  delete tp;
  return PJ_SUCCESS;
}

// A layer over another transport (capture, replay, send-time, SRTP ...): every operation
// passes to the member unless the layer overrides it, packets pass through on_rx_rtp,
// on_rx_rtcp, send_rtp and send_rtcp unchanged, and get_info adds the layer's own entry
// after its member's.
class pjmedia_transport_adapter : public pjmedia_transport {
 public:
  // own: the adapter destroys the member with itself.
  pjmedia_transport_adapter(pjmedia_transport* member, bool own);
  ~pjmedia_transport_adapter() override;
  pjmedia_transport* member() const { return member_; }

  pj_status_t get_info(pjmedia_transport_info* info) const override;
  pj_status_t attach(void* user_data, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb rtcp_cb) override;
  void detach() override;
  pj_status_t send_rtp(const void* pkt, size_t size) override;
  pj_status_t send_rtcp(const void* pkt, size_t size) override;
  pj_status_t send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) override;
  pj_status_t media_create(unsigned options, const pjmedia_sdp_session* rem_sdp, unsigned media_index) override;
  pj_status_t encode_sdp(pjmedia_sdp_session* local, unsigned media_index, const pjmedia_sdp_session* rem_sdp) override;
  pj_status_t media_start(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                          unsigned media_index) override;
  pj_status_t media_stop() override;
  pj_status_t simulate_lost(pjmedia_dir dir, unsigned pct_lost) override;

 protected:
  // Received packets on their way up; the default hands them to the attached user.
  virtual void on_rx_rtp(void* pkt, long size);
  virtual void on_rx_rtcp(void* pkt, long size);
  // The layer's entry in the information record.
  virtual void fill_spec_info(pjmedia_transport_specific_info* entry) const;
  // The stream attached above this layer (null when none).
  void* attached_user() const { return user_data_; }

 private:
  static void rx_rtp(void* self, void* pkt, long size);
  static void rx_rtcp(void* self, void* pkt, long size);

  pjmedia_transport* member_;
  bool own_;
  // Set before the member is attached, cleared after it is detached.
  void* user_data_ = nullptr;
  pjmedia_transport_rx_cb rtp_cb_ = nullptr;
  pjmedia_transport_rx_cb rtcp_cb_ = nullptr;
};
