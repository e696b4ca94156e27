// The ICE media transport: two of them on loopback negotiate through their own offer and
// answer and carry RTP and RTCP (multiplexed on one component or on two); the busy-send gate.
#include <gtest/gtest.h>

#include <pjmedia/transport_ice.h>

#include <chrono>
#include <optional>
#include <thread>

#include "test_support.h"

namespace {

using Packet = std::vector<uint8_t>;

// init and nego stay empty until the callback reports, so "not finished yet" can be told from
// "finished with an error".
struct End {
  std::unique_ptr<pjmedia_transport_ice> tp;
  std::optional<pj_status_t> init, nego;
  std::vector<Packet> rtp, rtcp;

  static void on_rtp(void* self, void* pkt, long size) { static_cast<End*>(self)->add(false, pkt, size); }
  static void on_rtcp(void* self, void* pkt, long size) { static_cast<End*>(self)->add(true, pkt, size); }
  // Copies the bytes, so the recorded packet does not depend on the buffer behind pkt once the
  // callback has returned.
  void add(bool is_rtcp, void* pkt, long size) {
    auto* p = static_cast<const uint8_t*>(pkt);
    (is_rtcp ? rtcp : rtp).emplace_back(p, p + size);
  }
};

// The End lives on the heap because its address goes into the completion callback and into
// attach(). Handing the unique_ptr to the caller moves only the pointer, so that address stays
// good. The End must outlive whatever may still call back.
std::unique_ptr<End> make_end(pj::EventLoop& loop, unsigned comps) {
  auto e = std::make_unique<End>();
  pj_ice_strans_cfg cfg;
  cfg.loop = &loop;
  cfg.stun_cfg.timer_heap = &loop.timers();
  pj_sockaddr lo;
  // Port 0 lets the system choose a free one, so the two ends do not collide on the same loopback
  // address.
  pj_sockaddr_init(AF_INET, &lo, "127.0.0.1", 0);
  cfg.host_addrs = {lo};
  pjmedia_ice_cb cb;
  End* ep = e.get();
  // Set before create(), which already takes the callback and may need it for the INIT result.
  cb.on_ice_complete = [ep](pj_ice_strans_op op, pj_status_t st) {
    if (op == PJ_ICE_STRANS_OP_INIT) ep->init = st;
    if (op == PJ_ICE_STRANS_OP_NEGOTIATION) ep->nego = st;
  };
  EXPECT_EQ(pjmedia_transport_ice::create("icetp00", comps, cfg, {}, nullptr, 0, cb, &e->tp), PJ_SUCCESS);
  e->tp->attach(ep, &End::on_rtp, &End::on_rtcp);
  return e;
}

// Callbacks run while the loop is polled, so a test has to wait here and not by sleeping. The
// condition is looked at once more after the loop, so a result from the last poll before the
// deadline still counts.
template <class Pred>
bool run_until(pj::EventLoop& loop, Pred done, int ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until) loop.poll(5);
  return done();
}

// Port, connection address and attributes are left open; encode_sdp puts in what the transport has
// to say.
pjmedia_sdp_session audio_sdp() {
  pjmedia_sdp_session s;
  s.origin.addr = "127.0.0.1";
  pjmedia_sdp_media m;
  m.desc.media = "audio";
  m.desc.transport = "RTP/AVP";
  m.desc.fmt = {"0"};
  s.media.push_back(m);
  return s;
}

// a offers, b answers, both start: the transports negotiate through the text of their lines.
void negotiate(pj::EventLoop& loop, End& a, End& b, pjmedia_sdp_session* offer_out = nullptr) {
  // A test of the optional asks whether a result has come, not whether it is good: PJ_SUCCESS is 0
  // and still counts as there. An ASSERT failing in this helper leaves only the helper, and the
  // calling test goes on.
  ASSERT_TRUE(run_until(loop, [&] { return a.init && b.init; }));
  pjmedia_sdp_session offer = audio_sdp(), answer = audio_sdp();
  // Each side calls media_create before encode_sdp. The offerer has no remote session yet and
  // passes null, while the answerer passes the offer as it was read from text.
  ASSERT_EQ(a.tp->media_create(0, nullptr, 0), PJ_SUCCESS);
  ASSERT_EQ(a.tp->encode_sdp(&offer, 0, nullptr), PJ_SUCCESS);
  pjmedia_sdp_session offer_rx;
  ASSERT_EQ(pjmedia_sdp_parse(pjmedia_sdp_print(offer), offer_rx), PJ_SUCCESS);
  ASSERT_EQ(b.tp->media_create(0, &offer_rx, 0), PJ_SUCCESS);
  ASSERT_EQ(b.tp->encode_sdp(&answer, 0, &offer_rx), PJ_SUCCESS);
  pjmedia_sdp_session answer_rx;
  ASSERT_EQ(pjmedia_sdp_parse(pjmedia_sdp_print(answer), answer_rx), PJ_SUCCESS);
  // Local description first, remote second, so the two calls are mirror images: each end gives its
  // own session as built and the other's as parsed.
  ASSERT_EQ(b.tp->media_start(answer, offer_rx, 0), PJ_SUCCESS);
  ASSERT_EQ(a.tp->media_start(offer, answer_rx, 0), PJ_SUCCESS);
  ASSERT_TRUE(run_until(loop, [&] { return a.nego && b.nego; }));
  EXPECT_EQ(*a.nego, PJ_SUCCESS);
  EXPECT_EQ(*b.nego, PJ_SUCCESS);
  if (offer_out) *offer_out = offer_rx;
}

TEST(IceMediaTransport, OneComponentSeparatesRtcpByItsSecondByte) {
  pj::EventLoop loop;
  auto a = make_end(loop, 1);
  auto b = make_end(loop, 1);
  pjmedia_sdp_session offer;
  negotiate(loop, *a, *b, &offer);
  const pjmedia_sdp_media& m = offer.media[0];
  EXPECT_NE(pjmedia_sdp_attr_find(m.attr, "rtcp-mux"), nullptr);
  ASSERT_NE(pjmedia_sdp_attr_find(m.attr, "rtcp"), nullptr);
  // The value may go on after the port, so it is cut at the first space; without a space find()
  // gives npos and the whole value is taken. With a single component this port equals that of the
  // media line.
  EXPECT_EQ(pjmedia_sdp_attr_find(m.attr, "rtcp")->value.substr(0, pjmedia_sdp_attr_find(m.attr, "rtcp")->value.find(' ')),
            std::to_string(m.desc.port));
  EXPECT_NE(pjmedia_sdp_attr_find(m.attr, "ice-ufrag"), nullptr);
  EXPECT_NE(pjmedia_sdp_attr_find(m.attr, "candidate"), nullptr);

  // Second byte: {value, taken as RTCP}. 200 is a sender report; 96 and 224 (marker set)
  // are RTP payload types; 64 and 95 bound the RTCP range.
  const std::pair<uint8_t, bool> cases[] = {{200, true}, {96, false}, {224, false}, {64, true},
                                            {95, true},  {63, false}, {191, false}, {223, true}};
  // These go out through send_rtp, so only the second byte can make the receiver sort them.
  // Without the top bit the table is one range, 64-95: 200 becomes 72 and 223 becomes 95, both
  // inside, while 224 becomes 96 and 191 becomes 63, both outside.
  for (auto [byte, is_rtcp] : cases) {
    const Packet p = {0x80, byte, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(a->tp->send_rtp(p.data(), p.size()), PJ_SUCCESS);
  }
  // 0xC9 is 201, a receiver report, sent this time through the RTCP call over the same single
  // component.
  const Packet rr = {0x81, 0xC9, 0, 1};
  ASSERT_EQ(a->tp->send_rtcp(rr.data(), rr.size()), PJ_SUCCESS);
  ASSERT_TRUE(run_until(loop, [&] { return b->rtp.size() + b->rtcp.size() == std::size(cases) + 1; }));
  std::vector<uint8_t> want_rtp, want_rtcp, got_rtp, got_rtcp;
  // The expected lists are built in sending order and compared as a whole, so a packet out of
  // order fails just like one sorted wrongly.
  for (auto [byte, is_rtcp] : cases) (is_rtcp ? want_rtcp : want_rtp).push_back(byte);
  want_rtcp.push_back(0xC9);
  for (const auto& p : b->rtp) got_rtp.push_back(p[1]);
  for (const auto& p : b->rtcp) got_rtcp.push_back(p[1]);
  EXPECT_EQ(got_rtp, want_rtp);
  EXPECT_EQ(got_rtcp, want_rtcp);

  pjmedia_transport_info info;
  ASSERT_EQ(b->tp->get_info(&info), PJ_SUCCESS);
  const auto* e = pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_ICE);
  ASSERT_NE(e, nullptr);
  // std::get throws if the entry holds another type, so the search by transport type above must
  // have found the ICE one.
  const auto& ice = std::get<pjmedia_ice_transport_info>(e->data);
  EXPECT_TRUE(ice.ice_complete);
  EXPECT_EQ(ice.comp_cnt, 1u);
  EXPECT_FALSE(ice.has_turn);  // a host pair: no TURN entry to report
  EXPECT_EQ(pj_sockaddr_get_port(&info.rtp_addr), pj_sockaddr_get_port(&info.rtcp_addr));
}

TEST(IceMediaTransport, TwoComponentsCarryRtcpOnTheSecond) {
  pj::EventLoop loop;
  auto a = make_end(loop, 2);
  auto b = make_end(loop, 2);
  pjmedia_sdp_session offer;
  negotiate(loop, *a, *b, &offer);
  EXPECT_EQ(pjmedia_sdp_attr_find(offer.media[0].attr, "rtcp-mux"), nullptr);
  // With a component for each kind the second byte no longer matters: 200 sent as RTP has to
  // arrive as RTP.
  const Packet rtp_looking_like_rtcp = {0x80, 200, 0, 1};
  const Packet rtcp = {0x81, 0xC8, 0, 1};
  ASSERT_EQ(a->tp->send_rtp(rtp_looking_like_rtcp.data(), 4), PJ_SUCCESS);
  ASSERT_EQ(a->tp->send_rtcp(rtcp.data(), 4), PJ_SUCCESS);
  ASSERT_EQ(b->tp->send_rtcp(rtcp.data(), 4), PJ_SUCCESS);
  ASSERT_TRUE(run_until(loop, [&] { return b->rtp.size() == 1 && b->rtcp.size() == 1 && a->rtcp.size() == 1; }));
  EXPECT_EQ(b->rtp[0], rtp_looking_like_rtcp);
  EXPECT_EQ(b->rtcp[0], rtcp);

  // A re-offer after completion names only the chosen pair and, from the controlling
  // side, the remote candidates.
  pjmedia_sdp_session reoffer = audio_sdp();
  ASSERT_EQ(a->tp->media_create(0, nullptr, 0), PJ_SUCCESS);
  ASSERT_EQ(a->tp->encode_sdp(&reoffer, 0, nullptr), PJ_SUCCESS);
  size_t cands = 0;
  for (const auto& at : reoffer.media[0].attr) cands += at.name == "candidate";
  // One chosen pair per component gives two candidate lines.
  EXPECT_EQ(cands, 2u);
  EXPECT_NE(pjmedia_sdp_attr_find(reoffer.media[0].attr, "remote-candidates"), nullptr);
}

TEST(IceMediaTransport, PeerWithoutIceGetsAPlainLineAndTheDefaultAddress) {
  pj::EventLoop loop;
  auto b = make_end(loop, 2);
  ASSERT_TRUE(run_until(loop, [&] { return b->init.has_value(); }));
  pjmedia_sdp_session offer = audio_sdp(), answer = audio_sdp();
  // A peer without ICE is reached at the address of its plain c= and m= lines, so the offer needs
  // both. No packet is sent in this test, so nothing has to listen on port 9.
  offer.media[0].conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
  offer.media[0].desc.port = 9;
  ASSERT_EQ(b->tp->media_create(0, &offer, 0), PJ_SUCCESS);
  ASSERT_EQ(b->tp->encode_sdp(&answer, 0, &offer), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_sdp_attr_find(answer.media[0].attr, "ice-ufrag"), nullptr);
  EXPECT_EQ(pjmedia_sdp_attr_find(answer.media[0].attr, "candidate"), nullptr);
  EXPECT_NE(answer.media[0].desc.port, 0);
  // Starting still succeeds, but no negotiation takes place, so ice_complete() stays false.
  EXPECT_EQ(b->tp->media_start(answer, offer, 0), PJ_SUCCESS);
  EXPECT_FALSE(b->tp->ice_complete());
}

// Send attempts scripted as a list of answers; a notice comes from another thread.
TEST(IceSendGate, BusyRetriesPendingEndsTimeoutLogsOwnWorkerReturnsAtOnce) {
  media_test::LogRecorder log;
  struct Case {
    const char* name;
    std::vector<pj_status_t> answers;
    bool notice;
    bool no_wait;
    pj_status_t result;
    size_t attempts;
    bool logged;
  };
  // A busy send is tried once more after the wait, whether the notice came or not. A pending one
  // is not repeated, since it is already on its way. Running out of time is logged, while no_wait
  // returns the first busy answer after a single attempt and without a log line.
  const Case cases[] = {
      {"busy, notice, resent", {PJ_EBUSY, PJ_SUCCESS}, true, false, PJ_SUCCESS, 2, false},
      {"pending, notice", {PJ_EPENDING}, true, false, PJ_EPENDING, 1, false},
      {"busy, no notice, resent", {PJ_EBUSY, PJ_EBUSY}, false, false, PJ_EBUSY, 2, true},
      {"pending, no notice", {PJ_EPENDING}, false, false, PJ_EPENDING, 1, true},
      {"busy on the own worker", {PJ_EBUSY}, false, true, PJ_EBUSY, 1, false},
      {"plain failure", {PJ_EINVAL}, false, false, PJ_EINVAL, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder lives through the whole loop, so lines of the case before would be counted
    // again.
    media_test::LogRecorder::lines().clear();
    // The long limit gives the notifying thread ample time; the short one keeps the cases that
    // must run into the timeout quick.
    pjmedia_ice_send_gate gate(c.notice ? 2000 : 50);
    size_t attempts = 0;
    std::thread notifier;
    auto send = [&] {
      // Attempts beyond the script repeat the last answer instead of reading past the end, and the
      // attempt count then shows the surplus.
      pj_status_t st = c.answers[std::min(attempts, c.answers.size() - 1)];
      // The thread starts inside the first attempt, so its notice can arrive before the gate
      // begins to wait. Such an early notice must not be lost, or the case would end in a timeout
      // and a log line.
      if (attempts++ == 0 && c.notice) notifier = std::thread([&] { gate.notify_sent(); });
      return st;
    };
    EXPECT_EQ(gate.send(send, "RTCP", 2, c.no_wait), c.result);
    // The thread uses the gate by reference and has to finish before the gate goes out of scope.
    // Without a notice no thread was started, and join() on that would throw.
    if (notifier.joinable()) notifier.join();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(log.count("Error sending RTCP 2"), c.logged ? 1u : 0u);
  }
}

}  // namespace
