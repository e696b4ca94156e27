// The audio client against the fake audio server on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "ClientHarness.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/UDPSocket.h"
#include "voice/protocol/ControlPackets.h"
#include "voice/protocol/TelemetryPackets.h"

namespace {

using client_test::Advance;
using client_test::ClientRig;
using client_test::World;
using Filum::Util::Testing::FakeClock;

// Packet types as Host::Count takes them, from the first payload byte of each datagram.
constexpr uint8_t kHandshake = 191, kNat = 29, kAudio3 = 62, kTelemetry4 = 16, kNameUpdateRequest = 241;


TEST(ClientStatistics, WindowsKeepTheLastTenAndAFullBucketHalves) {
  OVCL::SampleWindow window;
  // An empty window gives 0 for both figures instead of dividing by a count of zero.
  EXPECT_EQ(window.Mean(), 0u);
  EXPECT_EQ(window.Max(), 0u);
  // Twelve round trips: 100 and 90 drop out, the mean and maximum cover 1..10.
  for (uint32_t v : {100u, 90u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) window.Push(v);
  EXPECT_EQ(window.count, 10u);
  EXPECT_EQ(window.Mean(), 5u);  // 5.5 truncated
  EXPECT_EQ(window.Max(), 10u);

  // Three bounds make four buckets: up to 5, 6 to 15, 16 to 40, and above 40. The samples 5, 6 and
  // 999 therefore land in the buckets 0, 1 and 3.
  OVCL::PercentileRange range({5, 15, 40});
  range.Add(5);    // equal to a bound: that bound's bucket
  range.Add(6);
  range.Add(999);  // above the last bound: the last bucket
  EXPECT_EQ(range.Counts(), (std::vector<uint16_t>{1, 1, 0, 1}));
  // Bucket 0 already holds one sample, so 65534 more bring it to 65535, the most a uint16_t can
  // hold.
  for (int i = 0; i < 65534; ++i) range.Add(1);
  EXPECT_EQ(range.Counts()[0], 65535);
  range.Add(1);  // full: every count halves first
  // 65535 halves to 32767 and the new sample makes it 32768. The buckets that held 1 truncate to
  // 0, so rare samples vanish while the proportions roughly stay.
  EXPECT_EQ(range.Counts(), (std::vector<uint16_t>{32768, 0, 0, 0}));
}

// Walks one client from unconfigured to started. The refused calls come first because a refusal
// leaves the client unconfigured; after a success each further Configure would return 6.
TEST(Client, ConfigureRows) {
  World w;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  OVCL::Client& c = rig.client;
  EXPECT_EQ(c.Start(), 4);
  EXPECT_EQ(c.Configure(nullptr), 15);
  // Each row breaks one thing: an unknown codec, a protocol that is not accepted, a codec that
  // does not go with protocol 4, or a gain out of range. NAN has a row of its own because it
  // compares false with both limits.
  struct Case {
    int32_t protocol;
    uint32_t codec;
    float gain;
    int32_t result;
  } cases[] = {{0, 9, 1, 14}, {2, 4, 1, 14}, {7, 4, 1, 14}, {254, 4, 1, 14}, {4, 5, 1, 14},
               {0, 4, 4.5f, 14}, {0, 4, NAN, 14}, {0, 4, -0.1f, 14}};
  for (const Case& k : cases) {
    OVCL_ClientConfig config = ClientRig::Config(&rig.host);
    config.protocol = k.protocol;
    config.codec = k.codec;
    config.output_gain = k.gain;
    EXPECT_EQ(c.Configure(&config), k.result) << k.protocol << " " << k.codec << " " << k.gain;
  }
  OVCL_ClientConfig srtp = ClientRig::Config(&rig.host);
  srtp.enabled_srtp = 1;
  // The suite is checked before the keys: both are missing here and the answer is 14, not 15.
  EXPECT_EQ(c.Configure(&srtp), 14);  // crypto suite 0
  srtp.crypto_suite = 2;
  EXPECT_EQ(c.Configure(&srtp), 15);  // no keys
  {
    // Suite 2 with 30-byte master keys protects every packet.
    World w2({"4,3"});
    // These cases need rigs of their own, as a successful Configure would spoil the rows that
    // follow for the outer client.
    ClientRig secured(&w2.clock, &w2.timers, &w2.network, &w2.server);
    uint8_t key[30] = {1, 2, 3};
    OVCL_ClientConfig good = ClientRig::Config(&secured.host);
    good.enabled_srtp = 1;
    good.crypto_suite = 2;
    good.downlink_key = {key, 30, 0, 0};
    good.uplink_key = {key, 30, 0, 0};
    EXPECT_EQ(secured.client.Configure(&good), 0);
    // The keys stay good, so the result 30 and the log line can only come from the suite.
    good.crypto_suite = 99;
    ClientRig refused(&w2.clock, &w2.timers, &w2.network, &w2.server);
    EXPECT_EQ(refused.client.Configure(&good), 30);
    EXPECT_EQ(refused.log.Count("OVCL39 "), 1);
  }
  OVCL_ClientConfig config = ClientRig::Config(&rig.host);
  // Protocol -1 is accepted, and codec 0 stands for the default, which reads back as 4. A gain of
  // 0 is no such placeholder: it is kept as silence.
  config.protocol = -1;
  config.codec = 0;
  config.output_gain = 0;
  ASSERT_EQ(c.Configure(&config), 0);
  EXPECT_EQ(c.codec(), 4u);
  // Starts at 1 so that the 0 read below must have been written by the call.
  float volume = 1;
  EXPECT_EQ(c.GetOutputVolume(&volume), 0);
  EXPECT_EQ(volume, 0.0f);
  EXPECT_EQ(c.Configure(&config), 6);
  EXPECT_EQ(c.Start(), 0);
  EXPECT_EQ(c.Start(), 7);
  EXPECT_EQ(rig.log.Count("OVCL04 Client started"), 1);
  EXPECT_GE(rig.api.Count("API OVCL::Client::Configure(config: "), 1);
}

// Without a send callback the client opens its own UDP socket to the server.
TEST(Client, SocketRoadRows) {
  // One client goes through all the failures and then succeeds, which also shows that a failed
  // address or bind leaves nothing behind that blocks a later Configure.
  World w;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  OVCL_ClientConfig config = ClientRig::Config(&rig.host);
  config.callback = nullptr;
  config.server_address = "no host at all";
  EXPECT_EQ(rig.client.Configure(&config), 22);
  EXPECT_EQ(rig.log.Count("OVCL02 Invalid address (no host at all) provided for audio server"), 1);
  // This address parses, unlike the name above, but it names no host to send to and gets the same
  // result.
  config.server_address = "0.0.0.0";
  EXPECT_EQ(rig.client.Configure(&config), 22);

  // A port that another socket holds on the wildcard address.
  Filum::Util::UDPSocket holder;
  // Port 0 lets the system pick a free port. The holder keeps it open, so the client's bind to the
  // same port below must fail.
  ASSERT_TRUE(holder.Open(Filum::Util::SocketAddress::IPV4_ANY.WithPort(0)));
  config.server_address = "127.0.0.1";
  config.local_port = holder.GetLocalAddresses().at(0).GetPort();
  EXPECT_EQ(rig.client.Configure(&config), 17);
  EXPECT_EQ(rig.log.Count("OVCL03 Failed to bind local address (0.0.0.0:"), 1);

  // Defaults: 127.0.0.1 port 30000, and the port the system chose in the totals.
  config.server_address = nullptr;
  config.local_port = 0;
  ASSERT_EQ(rig.client.Configure(&config), 0);
  OVCL_ClientTotals totals;
  ASSERT_EQ(rig.client.GetTotals(&totals), 0);
  // The config asked for port 0, so a nonzero value shows that the bound port was read back from
  // the socket.
  EXPECT_NE(totals.local_port, 0);
  EXPECT_NE(rig.client.StateDumpText().find("server_addr:                127.0.0.1:30000"), std::string::npos);
  uint8_t capsule[] = {1};
  // A client with its own socket takes no packets from the host: ReceiveCapsule returns 21.
  EXPECT_EQ(rig.client.ReceiveCapsule(capsule, 1), 21);
}

// Runs the client against a server on a real loopback socket. The fake clock stands still
// throughout, and progress comes from waiting for each reply.
TEST(Client, SocketRoadHandshakesAndConnectsOverUdp) {
  World w;
  fakeas::ServerOptions options;
  options.protocols = "4,3";
  options.rawReplies = true;
  fakeas::UdpFakeAudioServer udp(0, options);
  std::thread serving([&] { udp.Run(); });
  {
    // The rig still registers with the World's server, but the config below sends its traffic to
    // the UDP one. The inner scope ends the client while that server is still running.
    ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
    OVCL_ClientConfig config = ClientRig::Config(&rig.host);
    config.callback = nullptr;
    config.server_address = "127.0.0.1";
    config.server_port = udp.Port();
    ASSERT_EQ(rig.client.Configure(&config), 0);
    ASSERT_EQ(rig.client.Start(), 0);
    // Each reply is waited for: the handshake's, then the NAT reply (with the telemetry's).
    for (uint64_t replies = 1; !rig.client.connected() && replies < 6; ++replies) {
      // One round sends what is due, waits for the next reply and handles it. The wait uses a
      // running total, so a reply that came early is not waited for twice. Five rounds at most
      // keep a broken handshake from looping forever.
      w.timers.RunDueTimers();
      rig.client.FlushNetwork();
      rig.client.WaitForCapsules(replies);
      while (rig.client.ProcessTask()) {
      }
    }
    EXPECT_TRUE(rig.client.handshaked());
    EXPECT_EQ(rig.client.protocol(), 4);
    EXPECT_TRUE(rig.client.connected());
    EXPECT_EQ(rig.client.undecodablePackets(), 0u);
  }
  // Run returns only after Stop, so the join must come second.
  udp.Stop();
  serving.join();
}

// With the host's receive event and function, packets go out through its send callback and
// come in through its reads.
struct EventHost {
  fakeas::FakeAudioServer* server;
  int id = -1;
  // Set while the inbox holds packets and reset by the read that empties it.
  Filum::Util::EventHandle ready{false};
  std::mutex lock;
  std::deque<fakeas::Bytes> inbox;
  uint32_t sent = 0;
  static void Send(const void* data, uint32_t size, void* context) {
    auto* self = static_cast<EventHost*>(context);
    self->sent++;
    // The server may answer inside this call, and its callback takes the lock for the inbox.
    // Holding the lock here would deadlock, as std::mutex cannot be taken twice by one thread.
    self->server->Receive(self->id, static_cast<const uint8_t*>(data), size);
  }
  static int32_t Read(void* buffer, int32_t capacity, void* context) {
    auto* self = static_cast<EventHost*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    // A return of 0 means that there is no packet to read.
    if (self->inbox.empty()) return 0;
    fakeas::Bytes next = std::move(self->inbox.front());
    self->inbox.pop_front();
    // Reset under the same lock that guards the push and Set. Otherwise a packet queued between
    // the check and the reset would lie there with the event off.
    if (self->inbox.empty()) self->ready.Reset();
    // A datagram longer than the buffer is cut; the rest of it is dropped, not kept for the next
    // read.
    int32_t n = std::min<int32_t>(capacity, static_cast<int32_t>(next.size()));
    std::memcpy(buffer, next.data(), static_cast<size_t>(n));
    return n;
  }
};

TEST(Client, EventRoadUsesTheHostsReadsAndSends) {
  World w({"6"});
  EventHost host{&w.server};  // outlives the client, whose module waits on its event
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  // Counts packets put into the inbox. The rig's expectedCapsules does not grow here, because the
  // answers bypass the rig's own server callback.
  uint64_t delivered = 0;
  host.id = w.server.AddClient([&](const fakeas::Bytes& d) {
    std::lock_guard<std::mutex> guard(host.lock);
    host.inbox.push_back(d);
    ++delivered;
    host.ready.Set();
  });
  OVCL_ClientConfig config = ClientRig::Config(&rig.host);
  config.callback = &EventHost::Send;
  config.context = &host;
  // Cast to the Selectable base first, since the address of a base can differ from that of the
  // whole object once the type is lost.
  config.event_receive_handle = static_cast<Filum::Util::Selectable*>(&host.ready);
  config.event_member_b = reinterpret_cast<void*>(&EventHost::Read);
  ASSERT_EQ(rig.client.Configure(&config), 0);
  ASSERT_EQ(rig.client.Start(), 0);
  // Each round carries one exchange, first the handshake and then the NAT. Both are due at once,
  // so the clock need not move.
  for (int step = 0; step < 3 && !rig.client.connected(); ++step) {
    w.timers.RunDueTimers();
    rig.client.FlushNetwork();
    rig.client.WaitForCapsules(delivered);
    while (rig.client.ProcessTask()) {
    }
  }
  EXPECT_TRUE(rig.client.connected());
  EXPECT_EQ(rig.client.protocol(), 6);
  // At least the handshake and one NAT packet.
  EXPECT_GE(host.sent, 2u);
  EXPECT_EQ(rig.host.Count(kHandshake), 0);  // nothing through the plain transport
  uint8_t capsule[] = {1};
  EXPECT_EQ(rig.client.ReceiveCapsule(capsule, 1), 21);
}

// Protocol 255 carries telephony RTP inside the transport's RTP and no server protocol.
TEST(Client, Protocol255CarriesInnerRtpAndDropsEverythingElse) {
  World w;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  // Static so that the lambda below can count without a capture; only a lambda that captures
  // nothing converts to a plain function pointer. It is set to 0 again for repeated runs in one
  // process.
  static int unhandled = 0;
  unhandled = 0;
  OVCL_ClientConfig config = ClientRig::Config(&rig.host);
  config.protocol = 255;
  config.codec = 0;
  config.unhandled_packet_callback = [](const void*, uint32_t, void*) { ++unhandled; };
  ASSERT_EQ(rig.client.Configure(&config), 0);
  EXPECT_EQ(rig.client.codec(), 6u);  // G.711 u-law
  ASSERT_EQ(rig.client.Start(), 0);
  // No handshake happens under this protocol, so nothing else would give the client a conference.
  rig.client.SetConference(3);  // as the device manager would

  // Out: the engine's frame inside an RTP packet of the codec's type and the client's SSRC.
  uint8_t frame[] = {0x11, 0x22, 0x33};
  OVCL::Client::OnEngineFrame(frame, 3, 41, 6560, true, &rig.client);
  rig.client.FlushNetwork();
  fakeas::Bytes sent;
  {
    std::lock_guard<std::mutex> guard(rig.host.lock);
    // The frame went out as a single datagram, although no server has ever answered this client.
    ASSERT_EQ(rig.host.outgoing.size(), 1u);
    sent = rig.host.outgoing.front();
    rig.host.outgoing.clear();
  }
  fakeas::Rtp outer = fakeas::ParseRtp(sent.data(), sent.size());
  EXPECT_EQ(outer.payloadType, 100);
  fakeas::Rtp inner = fakeas::ParseRtp(outer.payload.data(), outer.payload.size());
  EXPECT_EQ(inner.payloadType, 1);  // the inner type of codec 6
  EXPECT_EQ(inner.sequence, 41);
  EXPECT_EQ(inner.timestamp, 6560u);
  EXPECT_TRUE(inner.marker);
  EXPECT_EQ(inner.ssrc, rig.client.rtpSsrc());
  EXPECT_EQ(inner.payload, fakeas::Bytes(frame, frame + 3));

  // Wraps a payload in the transport's RTP and hands it in directly, past the fake server. The
  // growing capsule count serves as the outer sequence number, so no two packets look like
  // duplicates.
  auto capsule = [&](const fakeas::Bytes& payload) {
    fakeas::Rtp wrap;
    wrap.payloadType = 100;
    wrap.ssrc = 0x5E5E;
    wrap.sequence = static_cast<uint16_t>(rig.expectedCapsules);
    wrap.payload = payload;
    fakeas::Bytes bytes = fakeas::BuildRtp(wrap);
    ASSERT_EQ(rig.client.ReceiveCapsule(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    // The count goes up first, so the wait covers the capsule just handed in.
    rig.client.WaitForCapsules(++rig.expectedCapsules);
    while (rig.client.ProcessTask()) {
    }
  };
  // In: the inner packet's payload, sequence, timestamp and marker reach the engine.
  fakeas::Rtp voice;
  voice.payloadType = 0;
  voice.sequence = 9;
  voice.timestamp = 1234;
  voice.marker = true;
  voice.ssrc = 77;
  voice.payload = {5, 6, 7};
  uint32_t ssrc = rig.client.rtpSsrc();
  capsule(fakeas::BuildRtp(voice));
  ASSERT_EQ(rig.devices.Pushed().size(), 1u);
  EXPECT_EQ(rig.devices.Pushed()[0], (std::vector<uint8_t>{5, 6, 7}));
  EXPECT_EQ(rig.devices.lastPush.sequence, 9);
  EXPECT_EQ(rig.devices.lastPush.timestamp, 1234u);
  EXPECT_TRUE(rig.devices.lastPush.marker);
  // Another sender's SSRC, 77, leaves the client's own as it was.
  EXPECT_EQ(rig.client.rtpSsrc(), ssrc);
  // Our own SSRC coming back: the client draws a new one.
  voice.ssrc = ssrc;
  capsule(fakeas::BuildRtp(voice));
  // RTP asks a source that meets its own SSRC from elsewhere to pick another, so that receivers
  // can tell the two apart.
  EXPECT_NE(rig.client.rtpSsrc(), ssrc);

  // Server packets are counted and dropped without a word.
  capsule({30, 1, 2, 3});  // a NAT reply's type
  capsule({190});          // a handshake response's type
  EXPECT_FALSE(rig.client.handshaked());
  EXPECT_EQ(unhandled, 0);
  EXPECT_EQ(rig.log.Count("OVCL15 "), 0);
  EXPECT_EQ(rig.log.Count("OVCL16 "), 0);
  OVCL_ClientTotals totals;
  ASSERT_EQ(rig.client.GetTotals(&totals), 0);
  // Two voice packets and two server packets: the dropped ones count as well.
  EXPECT_EQ(totals.in_packets_total, 4u);
}

TEST(Client, HandshakeEveryTwoHundredMsAndFramesDroppedUntilTheAnswer) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  // Begin sends nothing to the server by itself; that is left to Settle. Turning delivery off here
  // therefore still loses the very first handshake.
  rig.deliver = false;
  uint8_t frame[] = {1, 2, 3};
  OVCL::Client::OnEngineFrame(frame, 3, 1, 320, false, &rig.client);
  w.Advance({&rig}, 1000);
  EXPECT_EQ(rig.host.Count(kHandshake), 6);  // at 0, 200, ..., 1000 ms
  // The early frame is dropped, not queued: after the handshake below the count is 1, for the
  // second frame alone.
  EXPECT_EQ(rig.host.Count(kAudio3), 0);
  EXPECT_EQ(rig.log.Count("OVCL37 Sending message: HANDSHAKE\n\tfields: (size 1) SupportedProtocols: 6,5,4,3"), 6);

  rig.deliver = true;
  // Wide enough to include the next handshake of the 200 ms cycle, the first one the server gets
  // to see.
  w.Advance({&rig}, 200);
  EXPECT_TRUE(rig.client.handshaked());
  EXPECT_EQ(rig.client.protocol(), 4);
  // The first id that ScriptedDevices hands out.
  EXPECT_EQ(rig.client.conferenceId(), 7);
  EXPECT_EQ(rig.client.clientId(), 1000u);
  int handshakes = rig.host.Count(kHandshake);
  w.Advance({&rig}, 1000);
  EXPECT_EQ(rig.host.Count(kHandshake), handshakes);
  EXPECT_TRUE(rig.client.connected());
  OVCL::Client::OnEngineFrame(frame, 3, 2, 640, false, &rig.client);
  rig.Settle();
  EXPECT_EQ(rig.host.Count(kAudio3), 1);
  EXPECT_EQ(w.server.Info(rig.serverId).audioFrames, 1u);
}

TEST(Client, ProtocolAndExternalIdFromTheResponse) {
  struct Case {
    const char* list;
    // The client settles on the first entry of each list, which is also the highest. Its own offer
    // is 6,5,4,3.
    int32_t protocol;
  } cases[] = {{"4,3", 4}, {"6", 6}, {"5,3", 5}};
  for (const Case& k : cases) {
    World w({k.list});
    ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
    rig.Begin();
    w.Advance({&rig}, 20);
    EXPECT_EQ(rig.client.protocol(), k.protocol) << k.list;
  }
  World w;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  // Registers a second server-side client with a 300-character external id. Pointing serverId at
  // it makes the rig's packets count as coming from that one.
  int other = w.server.AddClient([&](const fakeas::Bytes& d) {
    ++rig.expectedCapsules;
    rig.client.ReceiveCapsule(d.data(), static_cast<uint32_t>(d.size()));
  }, std::string(300, 'x'));
  rig.serverId = other;
  rig.Begin();
  w.Advance({&rig}, 20);
  // The id is cut to 256 characters. The fixed buffer in the totals holds all of them plus the
  // terminator at index 256.
  EXPECT_EQ(rig.client.externalId(), std::string(256, 'x'));
  OVCL_ClientTotals totals;
  ASSERT_EQ(rig.client.GetTotals(&totals), 0);
  EXPECT_EQ(totals.external_id[255], 'x');
  EXPECT_EQ(totals.external_id[256], '\0');
}

// Follows the keep-alive through its rates: 4 s when all is well, 500 ms while answers are
// overdue, 4 s again once disconnected, and fast after a new id.
TEST(Client, NatRatesConnectionLossAndNewIds) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 20);
  ASSERT_TRUE(rig.client.handshaked());
  // The first NAT went out and was answered at once: connected, normal rate.
  EXPECT_TRUE(rig.client.connected());
  EXPECT_EQ(rig.log.Count("OVCL14 "), 1);
  // In microseconds, so 4 s.
  EXPECT_EQ(rig.client.natPeriodUs(), 4000000);
  int nats = rig.host.Count(kNat);
  w.Advance({&rig}, 4000);
  EXPECT_EQ(rig.host.Count(kNat), nats + 1);

  // Lost replies: after 2 s the rate goes to 500 ms once; after 10 s the client disconnects.
  rig.deliver = false;
  w.Advance({&rig}, 6000);  // the NAT at +4 s goes unanswered; 2 s later the rate rises
  EXPECT_EQ(rig.log.Count("OVCL13 "), 1);
  EXPECT_EQ(rig.client.natPeriodUs(), 500000);
  // Together with the 6 s before, this passes the 10 s limit. OVCL13 still counts 1 although
  // several fast NATs were lost: the rise in rate is logged once, not per packet.
  w.Advance({&rig}, 6000);
  EXPECT_EQ(rig.log.Count("OVCL13 "), 1);
  EXPECT_EQ(rig.log.Count("OVCL12 No connection response from server. Disconnecting"), 1);
  EXPECT_FALSE(rig.client.connected());
  nats = rig.host.Count(kNat);
  w.Advance({&rig}, 4000);
  EXPECT_EQ(rig.host.Count(kNat), nats + 1);  // 4 s while disconnected

  // The server answers again: reconnected.
  rig.deliver = true;
  // A disconnected client sends NAT every 4 s, so a wait of that length is sure to contain one.
  w.Advance({&rig}, 4000);
  EXPECT_TRUE(rig.client.connected());

  // A new id disconnects and sends NAT fast; the same id changes nothing.
  EXPECT_EQ(rig.client.SetID(rig.client.clientId()), 0);
  EXPECT_TRUE(rig.client.connected());
  // With answers lost the client cannot reconnect, which keeps the fast NATs coming so that they
  // can be counted.
  rig.deliver = false;
  EXPECT_EQ(rig.client.SetID(4242), 0);
  EXPECT_FALSE(rig.client.connected());
  nats = rig.host.Count(kNat);
  w.Advance({&rig}, 1000);
  EXPECT_EQ(rig.host.Count(kNat), nats + 3);  // now, 500, 1000
}

TEST(Client, RequestRestartsWithANewHandshakeAndASecondResponseOnlyLogs) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 20);
  // The server sends this unasked, so no datagram of the client's is needed; Settle only has to
  // handle it.
  w.server.SendHandshakeResponse(rig.serverId);
  rig.Settle();
  // Once the protocol is agreed a response is no longer dispatched: it is only logged.
  EXPECT_EQ(rig.devices.adds, 1);
  EXPECT_EQ(rig.log.Count("OVCL15 Unknown packet type (190) received"), 1);

  w.server.SendRequest(rig.serverId);
  rig.Settle();
  // The request makes the client give its conference back and start again, which is why the start
  // is logged a second time.
  EXPECT_EQ(rig.devices.removes, 1);
  EXPECT_EQ(rig.log.Count("OVCL04 Client started"), 2);
  w.Advance({&rig}, 20);
  EXPECT_TRUE(rig.client.handshaked());
  // The second handshake asks the device manager for a conference anew and does not reuse the
  // first.
  EXPECT_EQ(rig.devices.adds, 2);
  // The same id as before: the keep-alive starts again all the same.
  EXPECT_TRUE(rig.client.connected());
}

TEST(Client, StatisticsConnectedAndDisconnected) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 20);
  ASSERT_TRUE(rig.client.connected());
  // A reference into the scripted devices: changes made through it show at the client's next
  // reading.
  auto& e = rig.devices.engineStats;
  e.counters[0] = 90, e.counters[3] = 10, e.counters[4] = 2;
  e.jitter = 12, e.latency = 60;
  e.jitterPercentile[3] = 7;
  OVCL_ClientStats stats;
  ASSERT_EQ(rig.client.GetStats(&stats), 0);
  // Gives the two readings a distance in time, so that a rate can be formed between them.
  w.clock.AdvanceMs(1000);
  e.counters[0] = 180, e.counters[3] = 20, e.counters[4] = 4;
  ASSERT_EQ(rig.client.GetStats(&stats), 0);
  EXPECT_EQ(stats.in_jitter, 12u);
  EXPECT_EQ(stats.downlink_packet_played_count, 180u);
  EXPECT_EQ(stats.downlink_packet_loss_count, 20u);  // protocol 4 reads the fourth counter
  // Between the readings 90 more packets were played and 10 more lost: 10 / (90 + 10) = 0.1. The
  // totals, 20 of 200, give the same.
  EXPECT_FLOAT_EQ(stats.in_packet_loss_percent, 0.1f);  // one in ten, as a fraction
  EXPECT_FLOAT_EQ(stats.in_packet_loss_percent_responsive, 0.1f);
  EXPECT_EQ(stats.audio_stats.snr, 17.0f);                // the device manager's
  EXPECT_EQ(stats.audio_stats.transmit_level, -12.5f);    // the conference's IN_LEVEL over it
  EXPECT_EQ(stats.audio_stats.output_level, -20.0f);      // and its OUT_LEVEL

  // Without this the NAT sent after the new id would be answered and the client would connect
  // again.
  rig.deliver = false;
  ASSERT_EQ(rig.client.SetID(4242), 0);  // a new id disconnects at once
  ASSERT_FALSE(rig.client.connected());
  ASSERT_EQ(rig.client.GetStats(&stats), 0);
  EXPECT_EQ(stats.in_jitter, 0u);
  EXPECT_EQ(stats.in_latency, 0u);
  EXPECT_EQ(stats.downlink_packet_played_count, 0u);
  EXPECT_EQ(stats.in_packet_loss_percent, 0.0f);
  EXPECT_FLOAT_EQ(stats.in_packet_loss_percent_responsive, 0.1f);  // kept from the last connected reading
  EXPECT_EQ(stats.audio_stats.transmit_level, 0.0f);  // the levels' defaults
  EXPECT_EQ(stats.audio_stats.output_level, 0.0f);
  OVCL_ClientTotals totals;
  ASSERT_EQ(rig.client.GetTotals(&totals), 0);
  // The engine still reports 7 here; a disconnected client does not pass it on.
  EXPECT_EQ(totals.jitter_percentile[3], 0);
  EXPECT_EQ(totals.noise_high, 1);  // the device manager's level fields
}

TEST(Client, ServerTraceRecordsReachTheTraceLogs) {
  fakeas::ServerOptions options;
  options.protocols = "4";
  options.traceRecords = {{9, {1, 2, 3}, {4}}};
  World w(options);
  // Declared before the rig, so the trace logs outlive the client that writes to them.
  OVCL::NTLManager ntl;
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server, &ntl);
  rig.Begin();
  w.Advance({&rig}, 1100);
  // 7 is the conference id and 9 the sequence number of the server's record.
  EXPECT_EQ(ntl.lastSequenceOf(7), 9);
  Filum::Util::MemoryStateDumper dumper;
  ntl.writeFiles("ntl", dumper);
  std::string netout;
  for (auto* file : dumper.TakeCompletedFiles()) {
    if (file->name.find("conference_7/") == 0 && file->name.find("_downlink_netout.ntl") != std::string::npos) {
      netout = file->content;
    }
    // The files taken from the dumper belong to the caller.
    delete file;
  }
  // Codec 15, 20 ms frames; the record once although every reply repeats it.
  EXPECT_EQ(netout, std::string("\x02\x0f\x14NOUT\x00\x01\x00\x00\x03\x01\x02\x03", 15));
}

TEST(Client, StateDumpText) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  EXPECT_EQ(rig.client.StateDumpText().find("Stats\n"), std::string::npos);  // not configured
  rig.Begin();
  w.Advance({&rig}, 20);
  Filum::Util::MemoryStateDumper dumper;
  rig.client.StateDump(dumper, "client_1");
  auto files = dumper.TakeCompletedFiles();
  ASSERT_EQ(files.size(), 1u);
  // The file keeps its fixed name; the "client_1" passed above does not become part of it.
  EXPECT_EQ(files[0]->name, "client.txt");
  const std::string text = files[0]->content;
  delete files[0];
  for (const char* line : {"Config\n\tclient_id:                  1000\n", "\tm_handshaked:    true\n",
                           "\tm_conference_id: 7\n", "Talking flags\n", "\tconnected_to_server: 1\n",
                           "\tdelay_percentile: ", " Silence mode: 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The stats section opens with the audio figures between the connection and the round trips.
  std::string labels;
  // Collects the label of each line, from the last tab before a colon up to the colon, and stops
  // ahead of in_packet_rate. The joined string then pins both the set and the order of the fields.
  // The limit of 400 characters ends the loop if that stop line never comes.
  for (size_t at = text.find("Stats\n"); at != std::string::npos && labels.size() < 400;) {
    const size_t colon = text.find(':', at);
    const size_t start = text.rfind('\t', colon);
    if (colon == std::string::npos || start == std::string::npos) break;
    labels += text.substr(start + 1, colon - start) + " ";
    at = text.find('\n', colon);
    // 16 is the length of the compared text with its tab and colon.
    if (text.compare(at + 1, 16, "\tin_packet_rate:") == 0) break;
  }
  EXPECT_EQ(labels,
            "connected_to_server: local_port: mic_clipping: echo_high: noise_high: voice_level_low: "
            "transmit_level: voice_level: avg_gain: ser: snr: output_level: avg_rtt_to_as: last_rtt_to_as: "
            "max_rtt_to_as: ");
  EXPECT_NE(text.find("\tmic_clipping:        0\n"), std::string::npos);
}

// The telemetry report carries the engine's downlink counters as the last refresh read them.
TEST(Client, TelemetryCarriesTheEngineCounters) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 20);
  ASSERT_TRUE(rig.client.connected());
  auto& e = rig.devices.engineStats;
  // Five different values, so that two swapped fields in the report would be noticed.
  e.counters[0] = 90, e.counters[1] = 5, e.counters[2] = 3, e.counters[3] = 10, e.counters[4] = 2;
  e.jitter = 12;
  w.Advance({&rig}, 1100);
  fakeas::Bytes last;
  {
    std::lock_guard<std::mutex> guard(rig.host.lock);
    // Takes the last report, because one sent before the counters were set would still carry
    // zeros.
    for (const auto& d : rig.host.sent)
      if (d.size() > 12 && d[12] == kTelemetry4) last = d;
  }
  ASSERT_FALSE(last.empty());
  // The packet starts after the 12-byte RTP header.
  const Packet::ClientTelemetry4 report(last.data() + 12, last.size() - 12);
  EXPECT_EQ(report.jitter, 12);
  EXPECT_EQ(report.normal_packets, 90);
  EXPECT_EQ(report.concealed_packets, 5);
  EXPECT_EQ(report.conceal_events, 3);
  EXPECT_EQ(report.disruptions, 10);
  EXPECT_EQ(report.disruption_events, 2);
}

TEST(Client, TelemetryRoundTripsOnTheFakeClock) {
  World w({"6"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 3000);
  EXPECT_GE(rig.host.Count(kTelemetry4), 2);
  OVCL_ClientTotals totals;
  ASSERT_EQ(rig.client.GetTotals(&totals), 0);
  EXPECT_EQ(totals.last_rtt_to_as, 0u);  // answered within the same 10 ms step
  // A round trip of 0 ms falls into the first bucket.
  EXPECT_GT(totals.delay_percentile[0], 0);
  EXPECT_GT(totals.out_packets_total, 0u);
}

TEST(Client, PerCallControls) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  OVCL::Client& c = rig.client;
  EXPECT_EQ(c.Mute(true), 4);
  rig.Begin();
  // Mute is stored while there is no conference and applied when one is given, which the search
  // through the params below confirms. The FEC delay and DTMF calls are refused with 5 at this
  // stage instead.
  EXPECT_EQ(c.Mute(true), 0);  // kept for the handshake
  EXPECT_EQ(c.SetFecDelay(2), 5);
  EXPECT_EQ(c.SendOutOfBandDtmf("1", 100), 5);
  w.Advance({&rig}, 20);
  auto params = rig.devices.Params();
  EXPECT_NE(std::find(params.begin(), params.end(), std::make_pair(uint32_t{OVCL::kParamOutMute}, 1)), params.end());
  EXPECT_EQ(c.Mute(false), 0);

  // The scripted engine result decides the client's: -8 comes out as 14 and -3 as 28. Only the
  // second leaves an OVCL31 line, so the count after both is 1.
  rig.devices.failParams[OVCL::kParamFecDelayBlocks] = -8;
  EXPECT_EQ(c.SetFecDelay(300), 14);
  rig.devices.failParams[OVCL::kParamFecDelayBlocks] = -3;
  EXPECT_EQ(c.SetFecDelay(254), 28);
  EXPECT_EQ(rig.log.Count("OVCL31 "), 1);
  rig.devices.failParams.clear();
  EXPECT_EQ(c.SetFecDelay(254), 0);

  // The accepted range is -1 to 359; the rows take both ends and the first value beyond each.
  struct Rotation {
    int32_t degrees, result;
  } rotations[] = {{-1, 0}, {359, 0}, {360, 14}, {-2, 14}};
  for (auto r : rotations) EXPECT_EQ(c.SetRotation(r.degrees), r.result) << r.degrees;

  EXPECT_EQ(c.SetOutputVolume(4.5f), 14);
  EXPECT_EQ(c.SetOutputVolume(0), 0);
  ASSERT_FALSE(rig.devices.floatParams.empty());
  EXPECT_EQ(rig.devices.floatParams.back().second, -60.0f);  // log of 0 clamped to the minimum

  EXPECT_EQ(c.SendOutOfBandDtmf("12a", 100), 14);
  EXPECT_EQ(c.SendOutOfBandDtmf("12", 0), 14);
  EXPECT_EQ(c.SendOutOfBandDtmf("", 100), 14);
  EXPECT_EQ(c.SendOutOfBandDtmf(nullptr, 100), 15);
  // 16 is no valid tone. With a count of 2 it makes the whole call fail; with a count of 1 it is
  // not looked at.
  uint32_t tones[] = {1, 16};
  EXPECT_EQ(c.SendInbandDTMF(tones, 2), 14);
  EXPECT_EQ(c.SendInbandDTMF(tones, 1), 0);
  EXPECT_EQ(rig.devices.dtmf, (std::vector<uint32_t>{1}));
  EXPECT_EQ(c.CancelInbandDTMF(), 0);

  // "123" at 100 ms: seven packets a digit, one per 20 ms tick.
  int before = rig.host.Count(0x80 | 0);  // placeholder, counted below by payload type
  (void)before;
  size_t sentBefore;
  {
    std::lock_guard<std::mutex> guard(rig.host.lock);
    sentBefore = rig.host.sentTypes.size();
  }
  // Settle is not called in the loop below, so outgoing only grows and the index taken at each
  // tick marks where that tick's packets begin.
  rig.deliver = false;
  w.clock.AdvanceMs(20);  // the DTMF timer catches up with its phase first
  w.timers.RunDueTimers();
  ASSERT_EQ(c.SendOutOfBandDtmf("123", 100), 0);
  std::vector<size_t> perTick;
  // 25 ticks for 21 expected packets leave room to notice any that come after the last digit.
  for (int tick = 0; tick < 25; ++tick) {
    size_t start;
    {
      std::lock_guard<std::mutex> guard(rig.host.lock);
      start = rig.host.outgoing.size();
    }
    w.clock.AdvanceMs(20);
    w.timers.RunDueTimers();
    // Brings the tick's packets to the host before they are counted.
    c.FlushNetwork();
    std::lock_guard<std::mutex> guard(rig.host.lock);
    size_t events = 0;
    // The second RTP byte holds the marker in its top bit and the payload type in the other seven.
    // The mask lets a packet with the marker set count too; 101 is the DTMF type of the config.
    for (size_t i = start; i < rig.host.outgoing.size(); ++i) events += (rig.host.outgoing[i][1] & 0x7F) == 101;
    perTick.push_back(events);
  }
  size_t total = 0;
  for (size_t n : perTick) {
    EXPECT_LE(n, 1u);
    total += n;
  }
  // Three digits of seven packets each.
  EXPECT_EQ(total, 21u);
  (void)sentBefore;
}

TEST(Client, BridgingResults) {
  World w({"4,3"});
  ClientRig a(&w.clock, &w.timers, &w.network, &w.server);
  ClientRig b(&w.clock, &w.timers, &w.network, &w.server);
  // The pointer is checked before the state, since this client is not even configured and would
  // otherwise give 4.
  EXPECT_EQ(a.client.StartBridging(nullptr), 15);
  EXPECT_EQ(a.client.StartBridging(&b.client), 4);
  EXPECT_EQ(a.client.StopBridging(&b.client), 4);
  a.Begin();
  EXPECT_EQ(a.client.StartBridging(&b.client), 8);  // the other is not started
  b.Begin();
  EXPECT_EQ(a.client.StartBridging(&b.client), 5);  // before the handshake
  w.Advance({&a, &b}, 20);
  // A client cannot be bridged to itself.
  EXPECT_EQ(a.client.StartBridging(&a.client), 14);
  EXPECT_EQ(a.client.StopBridging(nullptr), 15);
  // Each row gives one engine result, the client's answers to it for start and stop, and the log
  // ids expected. An empty id means that no log line is checked for that call.
  struct Row {
    int32_t engine, start, stop;
    const char* startLog;
    const char* stopLog;
  } rows[] = {{0, 0, 0, "OVCL27 ", "OVCL28 "},
              {-22, 21, 28, "", "OVCL26 "},
              {-23, 26, 28, "", "OVCL26 "},
              {-25, 28, 27, "OVCL25 ", ""},
              {-3, 28, 28, "OVCL25 ", "OVCL26 "}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.engine);
    a.devices.bridgeResult = r.engine;
    // Counted before each call because rows share ids: OVCL25 appears in two of them and OVCL26 in
    // three.
    int startsA = r.startLog[0] ? a.log.Count(r.startLog) : 0, stopsA = r.stopLog[0] ? a.log.Count(r.stopLog) : 0;
    EXPECT_EQ(a.client.StartBridging(&b.client), r.start);
    EXPECT_EQ(a.client.StopBridging(&b.client), r.stop);
    if (r.startLog[0]) EXPECT_EQ(a.log.Count(r.startLog), startsA + 1);
    if (r.stopLog[0]) EXPECT_EQ(a.log.Count(r.stopLog), stopsA + 1);
  }
  // Success is told in both clients' logs.
  EXPECT_EQ(b.log.Count("OVCL27 "), 1);
  EXPECT_EQ(b.log.Count("OVCL28 "), 1);
}

TEST(Client, SmallQueries) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  OVCL::Client& c = rig.client;
  // Starts as true so that the false below must come from the call.
  bool muted = true;
  EXPECT_EQ(c.GetMuteMicHardware(nullptr), 15);
  ASSERT_EQ(c.GetMuteMicHardware(&muted), 0);
  EXPECT_FALSE(muted);
  c.SetHardwareMicMute(true);
  ASSERT_EQ(c.GetMuteMicHardware(&muted), 0);
  EXPECT_TRUE(muted);
  // Three calls, the refused one with the null pointer included: it is logged as well.
  EXPECT_EQ(rig.api.Count("API OVCL::Client::GetMuteMicHardware(mute: "), 3);
  EXPECT_EQ(c.ConfigureLatencyDebugging(true, 10, 3), 0);
  EXPECT_EQ(c.ConfigureLatencyDebugging(false, -1, 99), 0);  // nothing checked, nothing changed
  // The calls above worked on a client that was neither configured nor started.
  EXPECT_FALSE(c.started());
  EXPECT_EQ(rig.api.Count("API OVCL::Client::ConfigureLatencyDebugging(tx_enable: 1, history: 10, log_at_level: 3"),
            1);

  // The engine's own range, with or without the pointers.
  int32_t min = -7, max = -7, def = -7;
  EXPECT_EQ(OVCL::Client::GetDownlinkMinimumLatencyRange(&min, &max, &def), 0);
  EXPECT_LE(min, def);
  EXPECT_LE(def, max);
  EXPECT_LT(min, max);
  int32_t onlyMax = -7;
  EXPECT_EQ(OVCL::Client::GetDownlinkMinimumLatencyRange(nullptr, &onlyMax, nullptr), 0);
  EXPECT_EQ(onlyMax, max);
  EXPECT_EQ(OVCL::Client::GetDownlinkMinimumLatencyRange(nullptr, nullptr, nullptr), 0);
}

TEST(Client, ProbingEventsAgainstStates) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 20);
  OVCL::Client& c = rig.client;
  // Each change of state sets two parameters, so the last two recorded values tell which state was
  // entered. It needs at least two recorded calls.
  auto lastPair = [&] {
    auto p = rig.devices.Params();
    return std::make_pair(p[p.size() - 2].second, p.back().second);
  };
  EXPECT_EQ(c.UpdateNetworkProbing(0), 0);  // s 0 -> normal
  EXPECT_EQ(lastPair(), std::make_pair(3600, 10000));
  EXPECT_EQ(c.UpdateNetworkProbing(4), 0);  // -> event 4
  EXPECT_EQ(lastPair(), std::make_pair(1, 100));
  // An event that changes nothing must set nothing, so the number of recorded calls stays the
  // same.
  size_t n = rig.devices.Params().size();
  EXPECT_EQ(c.UpdateNetworkProbing(4), 0);  // s 3: nothing
  EXPECT_EQ(rig.devices.Params().size(), n);
  EXPECT_EQ(c.UpdateNetworkProbing(0), 0);  // from 3: (0, 0)
  EXPECT_EQ(lastPair(), std::make_pair(0, 0));
  EXPECT_EQ(c.UpdateNetworkProbing(1), 0);  // -> muted
  EXPECT_EQ(lastPair(), std::make_pair(0, 0));
  n = rig.devices.Params().size();
  EXPECT_EQ(c.UpdateNetworkProbing(3), 0);  // s 2: nothing
  EXPECT_EQ(rig.devices.Params().size(), n);
  EXPECT_EQ(c.UpdateNetworkProbing(2), 0);  // s 2 -> normal
  EXPECT_EQ(lastPair(), std::make_pair(3600, 10000));
  rig.devices.failParams[OVCL::kParamMaxSilenceDuration] = -3;
  // Had the failed call moved the client to the muted state, a retry would have nothing left to
  // set.
  EXPECT_EQ(c.UpdateNetworkProbing(1), 28);  // a failing setter leaves the state
  rig.devices.failParams.clear();
  EXPECT_EQ(c.UpdateNetworkProbing(1), 0);
}

TEST(Client, TwoClientsHearEachOtherAndSeeTheTalker) {
  for (const char* list : {"4", "6"}) {
    World w({list});
    ClientRig a(&w.clock, &w.timers, &w.network, &w.server);
    ClientRig b(&w.clock, &w.timers, &w.network, &w.server);
    a.Begin();
    b.Begin();
    w.Advance({&a, &b}, 20);
    ASSERT_TRUE(a.client.connected() && b.client.connected()) << list;

    uint8_t frame[] = {0xA1, 0xA2};
    OVCL::Client::OnEngineFrame(frame, 2, 1, 320, false, &a.client);
    // The order matters: settling A passes the frame to the server, which relays it to B, and only
    // then does B have something to handle.
    a.Settle();
    b.Settle();
    ASSERT_EQ(b.devices.Pushed().size(), 1u) << list;
    EXPECT_EQ(b.devices.Pushed()[0], (std::vector<uint8_t>{0xA1, 0xA2}));
    uint8_t back[] = {0xB1};
    OVCL::Client::OnEngineFrame(back, 1, 1, 320, false, &b.client);
    // The other way round for the same reason, as B is the sender now.
    b.Settle();
    a.Settle();
    ASSERT_EQ(a.devices.Pushed().size(), 1u);

    OVCL_Talker talkers[4];
    uint32_t count = 4;
    ASSERT_EQ(b.client.GetTalkers(talkers, &count), 0);
    // Below protocol 5 the talker's name has to be requested. The first call reports nobody and
    // sends the request, Settle brings the answer, and the second call can name the talker.
    if (b.client.protocol() < 5) {
      EXPECT_EQ(count, 0u);  // the name is asked for first
      b.Settle();
      EXPECT_GE(b.host.Count(kNameUpdateRequest), 1);
      // count is both the room offered and the number returned. The last call left 0 in it, so it
      // must be set again.
      count = 4;
      ASSERT_EQ(b.client.GetTalkers(talkers, &count), 0);
    }
    ASSERT_EQ(count, 1u) << list;
    EXPECT_STREQ(talkers[0].name, a.client.externalId().c_str());
    // (204 - 102) / 153 is about 0.667.
    EXPECT_NEAR(talkers[0].level, (204 - 102) / 153.0, 1e-6);

    w.Advance({&a, &b}, 200);  // 200 ms after the last AUDIOPOS
    count = 4;
    ASSERT_EQ(b.client.GetTalkers(talkers, &count), 0);
    EXPECT_EQ(count, 0u);
  }
}

TEST(Client, HostileServerRows) {
  enum Switch { kMalformed, kTruncated, kBitFlip, kReplay, kReorder, kWrongChecksum, kEmptyList, kForeignList };
  for (Switch s : {kMalformed, kTruncated, kBitFlip, kReplay, kReorder, kWrongChecksum, kEmptyList, kForeignList}) {
    // Two rows need a special protocol list: an empty one, and one with nothing that the client
    // offers. The others allow every protocol it has.
    World w({s == kEmptyList ? "" : s == kForeignList ? "9,8" : "6,5,4,3"});
    ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
    rig.Begin();
    // Set after Begin but still in time: nothing reaches the server before the Advance below.
    auto& h = w.server.hostile;
    h.malformed = s == kMalformed;
    h.truncated = s == kTruncated;
    h.bitFlip = s == kBitFlip;
    h.replay = s == kReplay;
    h.reorder = s == kReorder;
    h.wrongNatChecksum = s == kWrongChecksum;
    w.Advance({&rig}, 3000);
    EXPECT_TRUE(rig.client.started()) << s;
    // These rows must leave traces as undecodable packets. For a flipped bit only survival is
    // checked, as the outcome depends on where the bit falls.
    if (s == kMalformed || s == kTruncated || s == kEmptyList || s == kForeignList || s == kWrongChecksum) {
      EXPECT_GE(rig.log.Count("OVCL16 "), 1) << s;
      EXPECT_GE(rig.client.undecodablePackets(), 1u) << s;
    }
    // Repeated or reordered answers are still valid ones, so the client has to connect.
    if (s == kReplay || s == kReorder) EXPECT_TRUE(rig.client.connected()) << s;
    if (s == kWrongChecksum || s == kEmptyList || s == kForeignList || s == kMalformed) {
      EXPECT_FALSE(rig.client.connected()) << s;
    }
  }
}

TEST(Client, SilentServerDisconnectsAndReturnReconnects) {
  World w({"4,3"});
  ClientRig rig(&w.clock, &w.timers, &w.network, &w.server);
  rig.Begin();
  w.Advance({&rig}, 20);
  ASSERT_TRUE(rig.client.connected());
  // The packets do reach the server here but get no answer, unlike deliver = false, which loses
  // them on the way.
  w.server.hostile.silent = true;
  // Longer than the 10 s without an answer after which the client disconnects.
  w.Advance({&rig}, 12000);
  EXPECT_FALSE(rig.client.connected());
  EXPECT_EQ(rig.log.Count("OVCL12 "), 1);
  w.server.hostile.silent = false;
  w.Advance({&rig}, 4000);
  EXPECT_TRUE(rig.client.connected());
  // Stop waits for its task, which the library thread would run.
  std::atomic<bool> stopped{false};
  int32_t result = -1;
  // Stop runs on a thread of its own because it blocks until ProcessTask has run its task. Called
  // from this thread it would wait forever, as nobody else runs tasks.
  std::thread stopper([&] {
    result = rig.client.Stop();
    stopped = true;
  });
  while (!stopped) {
    if (!rig.client.ProcessTask()) std::this_thread::yield();
  }
  stopper.join();
  // Read only after the join, when the other thread's write is complete.
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(rig.client.connected());
  EXPECT_EQ(rig.log.Count("OVCL05 Client stopped"), 1);
}

}  // namespace
