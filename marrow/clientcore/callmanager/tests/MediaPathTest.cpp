// The media paths of a call and what the local SDP tells the service of them.
#include <gtest/gtest.h>

#include <algorithm>

#include <pjmedia/transport.h>
#include <pjsua.h>

#include "marrow/clientcore/callmanager/MediaPathRecord.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"

namespace kst_loft {
namespace {

// Connection type 17 gives kPathUdp whatever the other two inputs are, as {17, 1, true} shows.
// With type 6 the proxy and TLS flags together choose one of four kinds, so {6, 1, true} gives
// kPathTlsProxy.
TEST(MediaPath, KindFollowsTheRelaysTransportProxyAndTls) {
  struct Case {
    int connType, viaProxy;
    bool tls;
    int kind;
  } cases[] = {
      {17, 0, false, kPathUdp}, {17, 1, true, kPathUdp},    {6, 0, false, kPathTcp},
      {6, 1, false, kPathTcpProxy}, {6, 0, true, kPathTls}, {6, 1, true, kPathTlsProxy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathKindOf(c.connType, c.viaProxy, c.tls), c.kind) << c.connType << " " << c.viaProxy << " " << c.tls;
  }
}

// Builds the transport info that mediaPathOf reads. The relay's host, type, proxy flag and numbers
// are filled in even when relayed is false, so has_turn alone separates a relayed path from a
// direct one.
pjmedia_transport_info iceInfo(const char* address, unsigned port, bool relayed) {
  pjmedia_transport_info info;
  // An opening bracket selects IPv6; the brackets stay in the text handed to the parser.
  pj_sockaddr_parse(address[0] == '[' ? pj_AF_INET6() : pj_AF_INET(), address, &info.rtp_addr);
  pj_sockaddr_set_port(&info.rtp_addr, port);
  pjmedia_ice_transport_info ice;
  ice.has_turn = relayed;
  ice.conn_type = 6;
  ice.via_proxy = 1;
  ice.relay_host = "turn.kestrin.test";
  ice.priority = 3;
  ice.browserbw = 2000;
  pjmedia_transport_specific_info udp, layer;
  udp.type = PJMEDIA_TRANSPORT_TYPE_UDP;
  layer.type = PJMEDIA_TRANSPORT_TYPE_ICE;
  layer.data = ice;
  // The ICE entry comes second, so a reader that took the first entry instead of matching on the
  // type would miss the relay.
  info.spec_info = {udp, layer};
  return info;
}

TEST(MediaPath, RecordComesFromTheIceEntryOfTheRelayInUse) {
  const MediaPathRecord relayed = mediaPathOf(iceInfo("[2001:db8::7]", 49170, true), false);
  EXPECT_EQ(relayed.pathKind, kPathTcpProxy);
  EXPECT_EQ(relayed.localAddress, "[2001:db8::7]:49170");
  EXPECT_EQ(relayed.relayName, "turn.kestrin.test");
  EXPECT_EQ(relayed.priority, 3);
  EXPECT_EQ(relayed.browserbw, 2000);
  // The ICE entry is the same as above, and only the second argument changes the kind from TCP
  // proxy to TLS proxy: TLS is told by the caller, not read from the entry.
  EXPECT_EQ(mediaPathOf(iceInfo("[2001:db8::7]", 49170, true), true).pathKind, kPathTlsProxy);
  // A host or reflexive candidate in use is no relay, whatever the TURN list holds.
  const MediaPathRecord direct = mediaPathOf(iceInfo("192.0.2.5", 4000, false), true);
  // The entry still says type 6 through a proxy and the caller says TLS, which would make
  // kPathTlsProxy if the relay were in use.
  EXPECT_EQ(direct.pathKind, kPathUdp);
  EXPECT_EQ(direct.localAddress, "192.0.2.5:4000");
  EXPECT_EQ(direct.relayName, "");
}

// Opens the members these tests call or read directly, and inherits the constructors, without
// changing any behaviour.
class Manager : public tamberSipManager {
 public:
  using tamberSipManager::decorateMediaPath;
  using tamberSipManager::maxSendRate_;
  using tamberSipManager::tamberSipManager;
};

// Joins the values of all attributes with this name by "|", so a line written twice reads
// "udp|udp" and fails a plain comparison. A missing attribute and one with an empty value both
// give an empty string.
std::string attr(const std::vector<pjmedia_sdp_attr>& attrs, const std::string& name) {
  std::string out;
  for (const auto& a : attrs) {
    if (a.name == name) out += (out.empty() ? "" : "|") + a.value;
  }
  return out;
}

// Starts from an empty session and media, so whatever is found afterwards was added by
// decorateMediaPath. Among these rows "delay" appears only for media index 1, on UDP or on TCP
// with "tcp_bandwidth"; index 0 gets none even on UDP.
TEST(MediaPath, SdpNamesTheRelayAndBandwidthManagementPerKind) {
  talk_base::Thread sip, queue;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  Manager manager(&sip, &handler, &queue, SipManagerSettings{});
  struct Case {
    int mediaIndex, kind;
    std::vector<std::string> features;
    const char* relay;
    bool delayBwMgr;
  } cases[] = {
      {1, kPathUdp, {}, "udp", true},
      {1, kPathTcp, {}, "tcp", false},
      {1, kPathTcp, {"tcp_bandwidth"}, "tcp", true},
      {1, kPathTcpProxy, {}, "tcpproxy", false},
      {1, kPathTls, {"enable_turn_tls2"}, "tls", false},
      {1, kPathTlsProxy, {"enable_turn_tls2"}, "tlsproxy", false},
      {0, kPathUdp, {}, "udp", false},
      {2, kPathUdp, {"tcp_presentation"}, "udp", false},
      {2, kPathTls, {"tcp_presentation"}, "tls", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mediaIndex) + " " + pathKindName(c.kind));
    // One manager serves every row, so the feature list is replaced each time.
    manager.meetingFeatures = c.features;
    MediaPathRecord record;
    record.pathKind = c.kind;
    record.localAddress = "127.0.0.1:49152";
    pjmedia_sdp_session sdp;
    pjmedia_sdp_media media;
    manager.decorateMediaPath(c.mediaIndex, record, sdp, media);
    EXPECT_EQ(attr(media.attr, "X-relay"), c.relay);
    // The server line carries the record's localAddress; relayName is left unset here.
    EXPECT_EQ(attr(media.attr, "X-relay-server"), "127.0.0.1:49152");
    // The bandwidth line belongs to the session, while the two relay lines belong to the media.
    EXPECT_EQ(attr(sdp.attr, "x-bwmgr"), c.delayBwMgr ? "delay" : "");
  }
  // Drops what is still queued on the SIP thread, which nothing here dispatches, while the manager
  // is still alive.
  sip.Clear(nullptr);
}

// A stream-oriented path without "tcp_bandwidth" carries media at the fixed TCP rate: every
// bandwidth line of a handled media (unless TLS relays are known and video goes over UDP),
// and for video the maximum send rate; content drops forward error correction and
// retransmission.
TEST(MediaPath, StreamPathsCarryMediaAtTheFixedTcpRate) {
  // The threads and the handler are declared before the manager that holds pointers to them, so
  // they are destroyed after it.
  talk_base::Thread sip, queue;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  Manager manager(&sip, &handler, &queue, SipManagerSettings{});
  // A maxRate of 0 means the send rate was not touched, as for index 0 even when its lines fall to
  // 384000. Index 2 with "tcp_presentation" is held to 384000 on a UDP record too; adding
  // "tcp_bandwidth" brings back 2048000, but the formats shrink to "102" in both rows.
  struct Case {
    int mediaIndex, kind;
    std::vector<std::string> features;
    std::uint32_t bandwidth, maxRate;
    const char* formats;
  } cases[] = {
      {1, kPathUdp, {}, 2048000, 0, "102 122 125"},
      {1, kPathTcp, {}, 384000, 384000, "102 122 125"},
      {1, kPathTlsProxy, {}, 384000, 384000, "102 122 125"},
      {1, kPathTcp, {"tcp_bandwidth"}, 2048000, 0, "102 122 125"},
      {0, kPathTls, {}, 384000, 0, "102 122 125"},
      {0, kPathTls, {"enable_turn_tls2"}, 2048000, 0, "102 122 125"},
      {2, kPathUdp, {"tcp_presentation"}, 384000, 0, "102"},
      {2, kPathTcp, {"tcp_presentation", "tcp_bandwidth"}, 2048000, 0, "102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mediaIndex) + " " + pathKindName(c.kind) + " " + std::to_string(c.features.size()));
    manager.meetingFeatures = c.features;
    // Without this reset, the 384000 of an earlier row would still be there in a later row that
    // expects 0.
    manager.maxSendRate_ = 0;
    MediaPathRecord record;
    record.pathKind = c.kind;
    pjmedia_sdp_session sdp;
    // Both bandwidth lines start at 2048000, so an unchanged value and the fixed rate are easy to
    // tell apart. Formats 122 and 125 are the error correction and retransmission that content
    // must lose.
    ASSERT_EQ(pjmedia_sdp_parse("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=video 4002 RTP/AVP 102 122 125\r\nb=TIAS:2048000\r\nb=AS:2048000\r\n"
                                "a=rtpmap:102 VP8/90000\r\na=rtpmap:122 ulpfec/90000\r\na=rtpmap:125 rtx/90000\r\n"
                                "a=fmtp:125 apt=102\r\n",
                                sdp),
              PJ_SUCCESS);
    // A reference, not a copy: the session and the media passed on must belong together.
    pjmedia_sdp_media& media = sdp.media[0];
    manager.decorateMediaPath(c.mediaIndex, record, sdp, media);
    for (const pjmedia_sdp_bandw& b : media.bandw) EXPECT_EQ(b.value, c.bandwidth) << b.modifier;
    EXPECT_EQ(manager.maxSendRate_, c.maxRate);
    std::string formats;
    for (const std::string& f : media.desc.fmt) formats += (formats.empty() ? "" : " ") + f;
    EXPECT_EQ(formats, c.formats);
    // The rtpmap lines must go along with their formats; a leftover one would show up after a "|".
    if (c.mediaIndex == 2) EXPECT_EQ(attr(media.attr, "rtpmap"), "102 VP8/90000");
  }
  sip.Clear(nullptr);
}

// A local SDP without a call behind it: every line is on the default path, and the session
// offers the send-time extension only with a delay-based bandwidth feature.
TEST(MediaPath, LocalSdpCarriesRelayLinesAndTheSendTimeExtension) {
  for (const char* feature : {"", "vi_bwmgr2", "vo_bwmgr2"}) {
    SCOPED_TRACE(feature);
    talk_base::Thread sip, queue;
    struct : talk_base::MessageHandler {
      void OnMessage(talk_base::Message*) override {}
    } handler;
    Manager manager(&sip, &handler, &queue, SipManagerSettings{});
    manager.meetingFeatures = {feature};
    pjmedia_sdp_session sdp;
    // The order gives the media indexes 0, 1 and 2 that mediaPath is asked for below.
    for (const char* type : {"audio", "video", "video"}) {
      pjmedia_sdp_media m;
      m.desc.media = type;
      m.desc.port = 4000;
      sdp.media.push_back(m);
    }
    manager.onCallSDPCreated(77, &sdp, nullptr);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(attr(sdp.media[i].attr, "X-relay"), "udp") << i;
      EXPECT_EQ(manager.mediaPath(i).pathKind, kPathUdp);
    }
    // Three media are decorated but the session line must appear once; a repeat would read
    // "delay|delay".
    EXPECT_EQ(attr(sdp.attr, "x-bwmgr"), "delay");
    EXPECT_EQ(attr(sdp.attr, "extmap"),
              *feature ? "1 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time" : "");
    sip.Clear(nullptr);
    queue.Clear(nullptr);
  }
}

// Each local SDP asks for a volume report (80) and hands the sound device the audio line's
// word, so a microphone muted before the call stays silent once the call runs.
TEST(MediaPath, LocalSdpAppliesTheAudioWordAndAsksForAVolumeReport) {
  talk_base::Thread sip, queue;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  // Records each word instead of passing it on to a sound device.
  struct Recording : Manager {
    using Manager::Manager;
    void applyAudioDirection(const std::string& word) override { applied.push_back(word); }
    std::vector<std::string> applied;
  } manager(&sip, &handler, &queue, SipManagerSettings{});
  // Empties the queue of what start-up posted, so the count at the end covers only later messages.
  talk_base::Message msg;
  while (sip.Get(&msg, 0, false)) delete msg.pdata;
  manager.setAudioDirection("recvonly");
  pjmedia_sdp_session sdp;
  for (const char* type : {"audio", "video"}) {
    pjmedia_sdp_media m;
    m.desc.media = type;
    m.desc.port = 4000;
    // The line starts as "sendrecv", which the word set beforehand has to replace.
    m.attr.push_back({"sendrecv", "", false});
    sdp.media.push_back(m);
  }
  manager.onCallSDPCreated(77, &sdp, nullptr);
  // Exactly one entry: the word is applied once over both calls above.
  EXPECT_EQ(manager.applied, std::vector<std::string>{"recvonly"});
  // Counts by name because direction attributes have no value, so attr() could not tell a present
  // one from a missing one.
  const auto named = [&](const char* name) {
    return std::count_if(sdp.media[0].attr.begin(), sdp.media[0].attr.end(),
                         [&](const pjmedia_sdp_attr& a) { return a.name == name; });
  };
  EXPECT_EQ(named("recvonly"), 1);
  EXPECT_EQ(named("sendrecv"), 0);
  std::vector<std::uint32_t> posted;
  // Messages taken by hand are never dispatched, so their data is deleted here.
  while (sip.Get(&msg, 0, false)) {
    posted.push_back(msg.message_id);
    delete msg.pdata;
  }
  EXPECT_EQ(std::count(posted.begin(), posted.end(), std::uint32_t{MSG_GET_VOLUME_STATS}), 1);
  sip.Clear(nullptr);
  queue.Clear(nullptr);
}

}  // namespace
}  // namespace kst_loft
