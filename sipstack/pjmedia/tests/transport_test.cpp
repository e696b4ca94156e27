// Media transports: two adapters stacked on UDP pass packets unchanged both ways and each
// layer leaves its entry in the information record; UDP loss simulation.
#include <gtest/gtest.h>

#include <pjmedia/transport_udp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using Packet = std::vector<uint8_t>;

// What a transport's user received.
struct Sink {
  // Guards both lists, since packets may be added from a receiving thread while the test waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Packet> rtp, rtcp;

  static void on_rtp(void* self, void* pkt, long size) { static_cast<Sink*>(self)->add(false, pkt, size); }
  static void on_rtcp(void* self, void* pkt, long size) { static_cast<Sink*>(self)->add(true, pkt, size); }
  void add(bool is_rtcp, void* pkt, long size) {
    std::lock_guard<std::mutex> l(m);
    auto* p = static_cast<const uint8_t*>(pkt);
    (is_rtcp ? rtcp : rtp).emplace_back(p, p + size);
    cv.notify_all();
  }
  // Returns false if the counts are not reached in five seconds. The condition is tested under the
  // lock before sleeping, so packets that came earlier are not missed. More packets than asked for
  // also satisfy it, so exact counts need a check of their own.
  bool wait(size_t n_rtp, size_t n_rtcp) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return rtp.size() >= n_rtp && rtcp.size() >= n_rtcp; });
  }
};

// An adapter that only counts what passes, under its own type.
class CountingAdapter : public pjmedia_transport_adapter {
 public:
  CountingAdapter(pjmedia_transport* member, pjmedia_transport_type t) : pjmedia_transport_adapter(member, true), t_(t) {}
  pjmedia_transport_type type() const override { return t_; }
  pj_status_t send_rtp(const void* pkt, size_t size) override {
    ++sent;
    return pjmedia_transport_adapter::send_rtp(pkt, size);
  }
  // Atomic because received may be raised on a receiving thread while the test reads it.
  std::atomic<int> sent{0}, received{0};

 protected:
  // The call to the base carries the packet on to the layer above; without it the count would rise
  // but the sink would stay empty. RTCP is not overridden, so it passes through without being
  // counted.
  void on_rx_rtp(void* pkt, long size) override {
    ++received;
    pjmedia_transport_adapter::on_rx_rtp(pkt, size);
  }

 private:
  pjmedia_transport_type t_;
};

struct Stack {
  // Only top is an owning pointer. udp and inner are views of the layers beneath it, for setting
  // addresses and reading counts, and must not be used once top is gone.
  pjmedia_transport_udp* udp = nullptr;
  std::unique_ptr<CountingAdapter> top;
  CountingAdapter* inner = nullptr;
  Sink sink;

  void make() {
    pj_sockaddr local;
    // Port 0 lets the system choose free ports, so two stacks can live side by side. The real
    // numbers are known only after create and are read back from udp.
    pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
    std::unique_ptr<pjmedia_transport_udp> tp;
    ASSERT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);
    udp = tp.get();
    inner = new CountingAdapter(tp.release(), PJMEDIA_TRANSPORT_TYPE_SEND_TIME);
    // The two adapters get different types so that their entries in the information record can be
    // told apart.
    top = std::make_unique<CountingAdapter>(inner, PJMEDIA_TRANSPORT_TYPE_CAPTURE);
    ASSERT_EQ(top->attach(&sink, &Sink::on_rtp, &Sink::on_rtcp), PJ_SUCCESS);
  }
};

TEST(MediaTransport, TwoAdaptersOverUdpPassPacketsUnchangedBothWays) {
  Stack a, b;
  a.make();
  b.make();
  // Both stacks must exist before this step, since each needs the ports the other was given.
  a.udp->set_remote(b.udp->rtp_addr(), b.udp->rtcp_addr());
  b.udp->set_remote(a.udp->rtp_addr(), a.udp->rtcp_addr());

  const Packet rtp = {0x80, 0x60, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB};
  const Packet rtcp = {0x81, 0xC8, 0x00, 0x01, 9, 9, 9, 9};
  ASSERT_EQ(a.top->send_rtp(rtp.data(), rtp.size()), PJ_SUCCESS);
  ASSERT_EQ(a.top->send_rtcp(rtcp.data(), rtcp.size()), PJ_SUCCESS);
  ASSERT_EQ(b.top->send_rtp(rtp.data(), rtp.size()), PJ_SUCCESS);
  // With a null address the packet must go to the RTCP address from set_remote, just as send_rtcp
  // does.
  ASSERT_EQ(b.top->send_rtcp2(nullptr, rtcp.data(), rtcp.size()), PJ_SUCCESS);
  for (Stack* s : {&a, &b}) {
    // Waiting first makes the reads below sound: each side is sent exactly one packet of each
    // kind, so the lists no longer change.
    ASSERT_TRUE(s->sink.wait(1, 1));
    EXPECT_EQ(s->sink.rtp[0], rtp);
    EXPECT_EQ(s->sink.rtcp[0], rtcp);
    // One, although two packets went down, because only RTP is counted.
    EXPECT_EQ(s->top->sent, 1);
    EXPECT_EQ(s->inner->sent, 1);
    EXPECT_EQ(s->top->received, 1);
    EXPECT_EQ(s->inner->received, 1);
  }

  pjmedia_transport_info info;
  ASSERT_EQ(a.top->get_info(&info), PJ_SUCCESS);
  // The entries run from the bottom of the chain to the top: UDP, then inner, then top.
  ASSERT_EQ(info.spec_info.size(), 3u);
  EXPECT_EQ(info.spec_info[0].type, PJMEDIA_TRANSPORT_TYPE_UDP);
  EXPECT_EQ(info.spec_info[1].type, PJMEDIA_TRANSPORT_TYPE_SEND_TIME);
  EXPECT_EQ(info.spec_info[2].type, PJMEDIA_TRANSPORT_TYPE_CAPTURE);
  EXPECT_EQ(info.spec_info[2].tp, a.top.get());
  const auto* udp = pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_UDP);
  ASSERT_NE(udp, nullptr);
  const pj_sockaddr a_rtp = a.udp->rtp_addr(), b_rtp = b.udp->rtp_addr();
  EXPECT_EQ(pj_sockaddr_cmp(&std::get<pjmedia_udp_transport_info>(udp->data).rtp_addr, &a_rtp), 0);
  // The source name is the address RTP last came from, so A must report B's socket and not its
  // own.
  EXPECT_EQ(pj_sockaddr_cmp(&info.src_rtp_name, &b_rtp), 0);
  EXPECT_EQ(pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_ICE), nullptr);
}

TEST(MediaTransport, UdpSimulatedLossDropsItsShareOfSentPackets) {
  Stack a, b;
  a.make();
  b.make();
  a.udp->set_remote(b.udp->rtp_addr(), b.udp->rtcp_addr());
  EXPECT_EQ(a.top->simulate_lost(PJMEDIA_DIR_ENCODING, 101), PJ_EINVAL);
  // The setting is made on the top adapter but acts in the UDP transport, so both adapters have to
  // hand it down.
  ASSERT_EQ(a.top->simulate_lost(PJMEDIA_DIR_ENCODING, 25), PJ_SUCCESS);
  Packet rtp(20, 0x80);
  for (uint8_t i = 0; i < 40; ++i) {
    // Byte 3 is the low byte of the sequence number, which lets the receiver tell which packets
    // are absent.
    rtp[3] = i;
    ASSERT_EQ(a.top->send_rtp(rtp.data(), rtp.size()), PJ_SUCCESS);
  }
  const Packet end = {0x81, 0xCB, 0, 0};
  // Loss is switched off before the closing RTCP packet so that this packet cannot be the one
  // dropped.
  ASSERT_EQ(a.top->simulate_lost(PJMEDIA_DIR_ENCODING, 0), PJ_SUCCESS);
  ASSERT_EQ(a.top->send_rtcp(end.data(), end.size()), PJ_SUCCESS);
  // At 25 percent, 10 of the 40 packets are dropped, namely 3, 7 and so on up to 39, leaving 30.
  // The wait asks for those 30 as well as the RTCP packet, because the two kinds use separate
  // sockets and the RTCP packet may overtake the last RTP.
  ASSERT_TRUE(b.sink.wait(30, 1));
  std::lock_guard<std::mutex> l(b.sink.m);
  EXPECT_EQ(b.sink.rtp.size(), 30u);
  for (const auto& p : b.sink.rtp) EXPECT_NE(p[3] % 4, 3) << "every fourth packet is the one dropped";
}

// Offer/answer alone pairs two UDP transports: each names its own RTCP port in its line, and
// each sends to the ports the other's line names.
TEST(MediaTransport, UdpFollowsTheNegotiatedLines) {
  Stack a, b;
  a.make();
  b.make();
  auto line = [](Stack& s) {
    pjmedia_sdp_session sdp;
    sdp.conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
    sdp.media.resize(1);
    const pj_sockaddr rtp = s.udp->rtp_addr();
    sdp.media[0].desc.port = uint16_t(pj_sockaddr_get_port(&rtp));
    sdp.media[0].attr.push_back({"rtcp", "9", true});  // what a writer guessed: replaced
    // EXPECT is used because ASSERT returns without a value, which a lambda returning a session
    // does not allow.
    EXPECT_EQ(s.top->encode_sdp(&sdp, 0, nullptr), PJ_SUCCESS);
    return sdp;
  };
  const pjmedia_sdp_session la = line(a), lb = line(b);
  const pj_sockaddr a_rtcp = a.udp->rtcp_addr();
  EXPECT_EQ(pjmedia_sdp_attr_find(la.media[0].attr, "rtcp")->value, std::to_string(pj_sockaddr_get_port(&a_rtcp)));
  ASSERT_EQ(a.top->media_start(la, lb, 0), PJ_SUCCESS);
  ASSERT_EQ(b.top->media_start(lb, la, 0), PJ_SUCCESS);
  // Each session has a single media line, so index 1 is out of range. The refusal must leave the
  // addresses set by the earlier start in place, as the packets below still use them.
  EXPECT_EQ(a.top->media_start(la, lb, 1), PJ_EINVAL);

  const Packet rtp = {0x80, 0x60, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  const Packet rtcp = {0x81, 0xC9, 0x00, 0x01, 9, 9, 9, 9};
  for (Stack* s : {&a, &b}) {
    ASSERT_EQ(s->top->send_rtp(rtp.data(), rtp.size()), PJ_SUCCESS);
    ASSERT_EQ(s->top->send_rtcp(rtcp.data(), rtcp.size()), PJ_SUCCESS);
  }
  // set_remote was not called in this test, so arrival shows that the addresses came from the
  // lines alone.
  for (Stack* s : {&a, &b}) EXPECT_TRUE(s->sink.wait(1, 1));
}

}  // namespace
