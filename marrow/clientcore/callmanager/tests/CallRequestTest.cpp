// The call setting, request URI and INVITE header values built from a page's call request.
#include "marrow/clientcore/callmanager/CallRequest.h"
#include "marrow/clientcore/callmanager/StackCallSetting.h"

#include <gtest/gtest.h>

#include <set>

namespace kst_loft {
namespace {

// Checks how a page's call request turns into the settings and texts a call is placed with. Most
// tests start from a valid relay record, vary one property, add the features in force and build a
// call setting, collecting the log lines of that build. One test carries the result on into the
// SIP stack's own setting structure, to show that nothing is lost between the two steps. The
// remaining tests feed the plain text helpers for display names, request URIs and header values.
TurnServerInfo turn(const std::string& protocol, std::uint16_t priority = 0, const std::string& address = "192.0.2.1") {
  TurnServerInfo t;
  t.address = address;
  t.protocol = protocol;
  t.port = 3478;
  t.username = "alice";
  t.password = "secret";
  t.hostname = "relay.example.test";
  t.priority = priority;
  t.browserbw = 900;
  return t;
}

// The set is captured by value, so the returned inputs stay usable after the argument is gone.
// Everything else keeps its default, and a test sets further fields on the result.
CallSettingInputs withFeatures(std::set<std::string> features) {
  CallSettingInputs in;
  in.feature = [features](const std::string& name) { return features.count(name) > 0; };
  return in;
}

// Shared by the tests and emptied at the start of each build, so an expectation on it sees the
// lines of the latest build only.
std::vector<std::string> logged;
CallSetting build(const make_call& request, const CallSettingInputs& in) {
  logged.clear();
  return buildCallSetting(request, in, [](const std::string& line) { logged.push_back(line); });
}

TEST(CallSetting, TurnRecordsBecomeEntriesInListOrderUpToEight) {
  make_call request;
  // Even positions are UDP and odd ones TCP, and the last octet is the position plus one. The
  // ninth record is valid too, so only the limit of eight can keep it out.
  for (int i = 0; i < 9; ++i) request.turnServers.push_back(turn(i % 2 ? "tcp" : "udp", 0, "192.0.2." + std::to_string(i + 1)));
  CallSetting s = build(request, withFeatures({}));
  ASSERT_TRUE(s.turnEnabled);
  ASSERT_EQ(s.turns.size(), 8u);
  EXPECT_EQ(s.turns[0].server, "192.0.2.1:3478");
  EXPECT_EQ(s.turns[7].server, "192.0.2.8:3478");
  EXPECT_EQ(s.turns[0].connType, kTurnConnUdp);
  EXPECT_EQ(s.turns[1].connType, kTurnConnTcp);
  EXPECT_EQ(s.turns[0].host, "relay.example.test:3478");
  // The call setting holds "*" here, while the stack setting made from such an entry has an empty
  // realm, as the last test shows.
  EXPECT_EQ(s.turns[0].realm, "*");
  EXPECT_EQ(s.turns[0].browserbw, 900);
  for (int i = 0; i < kMediaCount; ++i) {
    EXPECT_EQ(s.turns[0].media[i].mediaIndex, i);
    EXPECT_FALSE(s.turns[0].media[i].relayOnly);
    EXPECT_EQ(s.turns[0].media[i].bufferSize, 65536u);
  }
}

TEST(CallSetting, OnlyExactLowerCaseProtocolsAreTaken) {
  make_call request;
  request.turnServers = {turn("UDP"), turn("tls"), turn("udp")};
  CallSetting s = build(request, withFeatures({}));
  ASSERT_EQ(s.turns.size(), 1u);
  // Each refused record leaves one line quoting its protocol as given, and the valid record after
  // them is still taken.
  EXPECT_EQ(logged, (std::vector<std::string>{"Invalid turn server type: UDP", "Invalid turn server type: tls"}));
}

TEST(CallSetting, NoTurnServersMeansNoTurnAndNoProxyCredentials) {
  make_call request;
  request.proxyCredentials = "user:pw";
  CallSetting s = build(request, withFeatures({}));
  EXPECT_FALSE(s.turnEnabled);
  EXPECT_TRUE(s.turns.empty());
  // The credentials were supplied, yet they are left out because there is no relay to use them
  // for.
  EXPECT_EQ(s.proxyCredentials, "");
}

TEST(CallSetting, ProxyCredentialsOfAtMost511BytesAreCarried) {
  for (std::size_t size : {511u, 512u}) {
    SCOPED_TRACE(size);
    make_call request;
    request.turnServers = {turn("udp")};
    request.proxyCredentials = std::string(size, 'c');
    CallSetting s = build(request, withFeatures({}));
    // One byte over the limit drops the credentials whole instead of cutting them to 511, and the
    // log line appears only in that case.
    EXPECT_EQ(s.proxyCredentials.size(), size == 511 ? 511u : 0u);
    EXPECT_EQ(logged.empty(), size == 511);
  }
  // The loop ended with the 512-byte round and each build clears the log, so just that round's
  // line remains.
  EXPECT_EQ(logged, (std::vector<std::string>{"Proxy credentials too long: 512"}));
}

TEST(CallSetting, RelayFlagsFollowForceTurnConfigAndPresentation) {
  make_call request;
  request.turnServers = {turn("udp")};
  CallSettingInputs in = withFeatures({"force_turn", "tcp_presentation", "enable_turn_tls2", "rtcp-mux"});
  in.configTurnProtocol = "tcp";
  CallSetting s = build(request, in);
  const TurnEntry& e = s.turns.at(0);
  EXPECT_TRUE(e.media[0].relayOnly);
  EXPECT_TRUE(e.media[0].tcpToRelay);
  // The transport kind stays 0 for media 0 although that media reaches its relay over TCP as well;
  // index 2 is the one that gets the TCP kind.
  EXPECT_EQ(e.media[0].transportKind, 0);
  EXPECT_EQ(e.media[2].transportKind, kTurnConnTcp);
  EXPECT_EQ(e.host, "relay.example.test");  // TURN over TLS takes the bare host name
  EXPECT_TRUE(e.attachCaList);
  EXPECT_TRUE(s.rtcpMux);

  CallSettingInputs forced = withFeatures({});
  forced.configTurnForce = true;
  // The protocol is compared with its case, so this value leaves the TCP flag off while the
  // configured force still makes the media relay-only.
  forced.configTurnProtocol = "TCP";  // not exactly "tcp"
  s = build(request, forced);
  EXPECT_TRUE(s.turns.at(0).media[1].relayOnly);
  EXPECT_FALSE(s.turns.at(0).media[1].tcpToRelay);
}

TEST(CallSetting, PartnerRoutingTakesOnlyTheCurrentPriority) {
  make_call request;
  request.turnServers = {turn("udp", 3), turn("tcp", 3), turn("udp", 1)};
  // Each row is the current priority and the entries expected from records of priority 3, 3 and 1.
  // Priority 3 takes two and 1 takes one; 2 and 0 match nothing, as there is no fallback to a
  // neighbouring priority.
  const std::pair<std::uint16_t, std::size_t> rows[] = {{3, 2}, {2, 0}, {1, 1}, {0, 0}};
  for (auto [priority, count] : rows) {
    CallSettingInputs in = withFeatures({"enable_partner_media_routing", "force_partner_turn_server"});
    in.currentTurnPriority = priority;
    CallSetting s = build(request, in);
    // TURN stays enabled even when no record matches, unlike a request whose server list is empty.
    EXPECT_TRUE(s.turnEnabled) << priority;
    EXPECT_EQ(s.turns.size(), count) << priority;
  }
  // One of the two features alone uses every record.
  CallSettingInputs in = withFeatures({"enable_partner_media_routing"});
  EXPECT_EQ(build(request, in).turns.size(), 3u);
}

TEST(CallRequest, DisplayNamesLoseSipSpecials) {
  // The backslash, quotes, colon and angle brackets vanish without a replacement, while the space
  // between the words is kept.
  EXPECT_EQ(stripSipSpecials(R"(A\"l:i<c>e" Smith)"), "Alice Smith");
  EXPECT_EQ(stripSipSpecials(""), "");
}

TEST(CallRequest, RequestUriFollowsTheTransport) {
  struct Row {
    const char* uri;
    bool secure;
    bool ipv6;
    const char* expected;
  };
  // Without security, a URI naming the TLS transport moves to TCP and its port 5061 becomes 5060;
  // a missing port is not added. With security the scheme becomes "sips", the port stays and the
  // transport becomes "multiport". The IPv6 mark goes right after the transport, ahead of any
  // proxy parameter, whose own port is untouched. A URI without a transport parameter comes back
  // unchanged, even with the IPv6 flag set. Brackets and colons of an IPv6 literal must not be
  // mistaken for the port separator.
  const Row rows[] = {
      {"sip:host:5061;transport=tls", false, false, "sip:host:5060;transport=tcp"},
      {"sip:host:5061;transport=tls", true, false, "sips:host:5061;transport=multiport"},
      {"sip:host;transport=tls;httpproxy=10.0.0.1:8080", false, false, "sip:host;transport=tcp;httpproxy=10.0.0.1:8080"},
      {"sip:room@host:5061;transport=TLS;httpproxy=10.0.0.1:8080", false, true,
       "sip:room@host:5060;transport=tcp;ipv6;httpproxy=10.0.0.1:8080"},
      {"sip:room@host:5061", false, true, "sip:room@host:5061"},
      {"sip:room@host:5061;maddr=x;transport=tls", false, false, "sip:room@host:5060;maddr=x;transport=tcp"},
      {"sip;transport=tls", false, false, "sip:;transport=tcp"},
      {"sip:[2001:db8::1]:5061;transport=tls", false, false, "sip:[2001:db8::1]:5060;transport=tcp"},
      {"sip:bob@[2001:db8::1]:5061;transport=tls", false, true, "sip:bob@[2001:db8::1]:5060;transport=tcp;ipv6"},
      {"sip:[2001:db8::1]:5061;transport=tls", true, false, "sips:[2001:db8::1]:5061;transport=multiport"},
      {"sip:bob@[2001:db8::1];transport=tls;httpproxy=[2001:db8::9]:8080", false, false,
       "sip:bob@[2001:db8::1];transport=tcp;httpproxy=[2001:db8::9]:8080"},
      {"", false, false, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(rewriteRequestUri(r.uri, r.secure, r.ipv6), r.expected) << r.uri;
}

TEST(CallRequest, UserAgentAndProxyHeaderTexts) {
  EXPECT_EQ(sipUserAgent(), "Kestrin-Browser/2.240.19.5/Windows ");
  // The slash before the page's text is written even when that text is empty.
  EXPECT_EQ(xUserAgent("6.1.7601", ""), "Kestrin-Browser/2.240.19.5/Windows 6.1.7601/");
  EXPECT_EQ(xUserAgent("6.1.7601", "ui=3"), "Kestrin-Browser/2.240.19.5/Windows 6.1.7601/ui=3");
  EXPECT_EQ(osVersionTriple(), "0.0.0");
  // A single closing separator is dropped, be it ";" or "/", while the "/" between two groups
  // stays. Blank input yields no value at all, as opposed to an empty header.
  EXPECT_EQ(proxyInfoHeader("10.0.0.1:8080;"), "10.0.0.1:8080");
  EXPECT_EQ(proxyInfoHeader("[manual:1]/[proxy:1]/"), "[manual:1]/[proxy:1]");
  EXPECT_FALSE(proxyInfoHeader("   ").has_value());
  EXPECT_FALSE(proxyInfoHeader("").has_value());
}

// What the ICE media transports are made with: every TURN entry, its credentials, relay flags
// and numbers reach the stack's call setting unchanged.
TEST(CallSetting, StackSettingCarriesTheTurnListToTheMediaTransports) {
  make_call request;
  // The records share a priority but differ in protocol and address, so swapped or merged entries
  // would show up below.
  request.turnServers = {turn("udp", 2), turn("tcp", 2, "192.0.2.9")};
  request.proxyCredentials = "proxyuser:proxypass";
  CallSettingInputs in = withFeatures({"rtcp-mux", "tcp_presentation", "enable_turn_tls2"});
  in.configTurnForce = true;
  in.configTurnProtocol = "tcp";
  in.networkMonitorRetry = 5;
  const pjsua_call_setting s = toStackCallSetting(build(request, in));
  EXPECT_EQ(s.turnEnabled, 1);
  ASSERT_EQ(s.turnCount, 2u);
  EXPECT_EQ(s.turn[0].server, "192.0.2.1:3478");
  EXPECT_EQ(s.turn[0].conn_type, PJ_TURN_TP_UDP);
  EXPECT_EQ(s.turn[1].server, "192.0.2.9:3478");
  EXPECT_EQ(s.turn[1].conn_type, PJ_TURN_TP_TCP);
  for (const pjsua_turn_config& t : {s.turn[0], s.turn[1]}) {
    EXPECT_EQ(t.auth_cred.type, pj_stun_auth_type::LongTerm);
    EXPECT_EQ(t.auth_cred.username, "alice");
    EXPECT_EQ(t.auth_cred.password, "secret");
    EXPECT_EQ(t.auth_cred.realm, "");  // learnt from the relay's challenge
    EXPECT_EQ(t.priority, 2);
    EXPECT_EQ(t.browserbw, 900);
    for (int i = 0; i < kMediaCount; ++i) {
      EXPECT_TRUE(t.media[i].relay_only) << i;
      EXPECT_TRUE(t.media[i].tcp_to_relay) << i;
    }
    // The stack's array has a slot beyond the media the call setting describes. It must keep its
    // default, so a copy loop running one step too far fails here.
    EXPECT_FALSE(t.media[kMediaCount].relay_only);
  }
  // Only the TCP relay of a TLS entry is reached over TLS, asked for the entry's host name.
  EXPECT_FALSE(s.turn[0].media[0].cfg.use_tls);
  EXPECT_TRUE(s.turn[1].media[0].cfg.use_tls);
  EXPECT_EQ(s.turn[1].media[0].cfg.tls_default_name, "relay.example.test");
  EXPECT_STREQ(s.proxyCredentials, "proxyuser:proxypass");
  EXPECT_EQ(s.rtcp_mux, 1);
  EXPECT_EQ(s.networkMonitorRetry, 5);
  EXPECT_EQ(s.req_keyframe_method, 7u);
  EXPECT_EQ(s.vid_cnt, 0u);

  // A default request with no features gives the baseline: switches read 0 and the credentials are
  // an empty string, so the values above come from the inputs.
  const pjsua_call_setting none = toStackCallSetting(build(make_call{}, withFeatures({})));
  EXPECT_EQ(none.turnEnabled, 0);
  EXPECT_EQ(none.turnCount, 0u);
  EXPECT_STREQ(none.proxyCredentials, "");
  EXPECT_EQ(none.rtcp_mux, 0);
}

}  // namespace
}  // namespace kst_loft
