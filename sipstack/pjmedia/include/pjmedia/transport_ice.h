// The ICE media transport: a media line's RTP and RTCP over an ICE stream transport, with
// the ICE attributes of its offers and answers, RTCP multiplexed on the RTP component when
// it has one component, and sends that wait out a busy relay.
#pragma once
#include <pjmedia/transport.h>
#include <pjnath/ice_strans.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pjmedia_endpt;

// RFC 5761: a packet whose second byte, less its marker bit, lies in 64..95 is RTCP.
bool pjmedia_ice_is_rtcp_pkt(const void* pkt, size_t size);

// Sends the ICE stream transport answers busy (PJ_EBUSY) or pending (PJ_EPENDING) wait for
// its next data-sent notice: a busy send is tried again, a pending one ends with its status.
class pjmedia_ice_send_gate {
 public:
  explicit pjmedia_ice_send_gate(unsigned wait_ms = 2000) : wait_ms_(wait_ms) {}
  void notify_sent();
  // what: "RTP" or "RTCP" for the log; no_wait: the caller is the thread that delivers the
  // notices, so waiting would only run out the time.
  pj_status_t send(const std::function<pj_status_t()>& send_once, const char* what, int media_index, bool no_wait);

 private:
  unsigned wait_ms_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t notices_ = 0;
};

// What the call's TURN entries add to the transport's information: per TURN server of the
// configuration, in the same order.
struct pjmedia_ice_turn_extra {
  int priority = 0;
  int browserbw = 0;
};

struct pjmedia_ice_cb {
  // INIT, NEGOTIATION and the data monitor's reports (KEEP_ALIVE), as the stream transport
  // gives them; runs on the transport's loop or timer thread.
  std::function<void(pj_ice_strans_op op, pj_status_t status)> on_ice_complete;
};

class pjmedia_transport_ice : public pjmedia_transport {
 public:
  // comp_cnt 1: RTCP shares the RTP component. endpt: the media endpoint whose worker of
  // media_index polls cfg.loop (may be null).
  static pj_status_t create(const std::string& name, unsigned comp_cnt, const pj_ice_strans_cfg& cfg,
                            const std::vector<pjmedia_ice_turn_extra>& turn_extra, pjmedia_endpt* endpt,
                            unsigned media_index, pjmedia_ice_cb cb, std::unique_ptr<pjmedia_transport_ice>* out);
  ~pjmedia_transport_ice() override;

  pjmedia_transport_type type() const override { return PJMEDIA_TRANSPORT_TYPE_ICE; }
  pj_status_t get_info(pjmedia_transport_info* info) const override;
  pj_status_t attach(void* user_data, pjmedia_transport_rx_cb rtp_cb, pjmedia_transport_rx_cb rtcp_cb) override;
  void detach() override;
  pj_status_t send_rtp(const void* pkt, size_t size) override;
  pj_status_t send_rtcp(const void* pkt, size_t size) override;
  pj_status_t send_rtcp2(const pj_sockaddr* addr, const void* pkt, size_t size) override;
  // Without a remote description we offer and control; an answer to an ICE offer is
  // controlled; a new remote ufrag restarts ICE.
  pj_status_t media_create(unsigned options, const pjmedia_sdp_session* rem_sdp, unsigned media_index) override;
  // The line's address and port become the default candidate's; its ICE attributes follow.
  pj_status_t encode_sdp(pjmedia_sdp_session* local, unsigned media_index, const pjmedia_sdp_session* rem_sdp) override;
  // Starts the checks against the peer's candidates, or, when the peer has no ICE, sends
  // to its default addresses.
  pj_status_t media_start(const pjmedia_sdp_session& local, const pjmedia_sdp_session& remote,
                          unsigned media_index) override;
  pj_status_t media_stop() override;

  pj_ice_strans* strans() const { return strans_.get(); }
  unsigned comp_cnt() const { return comp_cnt_; }
  unsigned media_index() const { return media_index_; }
  bool ice_complete() const;

 private:
  pjmedia_transport_ice(unsigned comp_cnt, std::vector<pjmedia_ice_turn_extra> extra, pjmedia_endpt* endpt,
                        unsigned media_index, pjmedia_ice_cb cb);
  void on_rx(unsigned comp_id, std::span<const uint8_t> pkt, const pj_sockaddr& src);
  void on_ice(pj_ice_strans_op op, pj_status_t status);
  bool on_own_worker() const;
  pj_status_t send(unsigned comp_id, const pj_sockaddr& dst, const void* pkt, size_t size, bool rtcp);
  pj_sockaddr remote(bool rtcp) const;

  unsigned comp_cnt_;
  std::vector<pjmedia_ice_turn_extra> turn_extra_;
  pjmedia_endpt* endpt_;
  unsigned media_index_;
  pjmedia_ice_cb cb_;
  std::shared_ptr<pj_ice_strans> strans_;
  pjmedia_ice_send_gate gate_;

  mutable std::mutex mutex_;  // guards what follows; never held while calling the stream transport
  void* user_data_ = nullptr;
  pjmedia_transport_rx_cb rtp_cb_ = nullptr, rtcp_cb_ = nullptr;
  pj_sockaddr rem_rtp_{}, rem_rtcp_{};
  pj_sockaddr src_rtp_{}, src_rtcp_{};
  bool use_ice_ = false;          // the peer speaks ICE on this line
  bool offerer_ = false;
  std::string rem_ufrag_;          // of the running session
  std::atomic<bool> complete_{false};
};
