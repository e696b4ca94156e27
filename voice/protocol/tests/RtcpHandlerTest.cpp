// RTCP over host callbacks: reads per readiness, reports, the closing BYE.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Semaphore.h"
#include "voice/client/NetworkThread.h"
#include "voice/protocol/RtcpHandler.h"

namespace {

// Keeps log lines as "id text" so a test can count a message id. The lock covers lines because the
// network thread may log while the test thread counts.
class RecordingLog : public Filum::Util::LogFrontend {
 public:
  RecordingLog() : LogFrontend("test", nullptr, 1) {}
  void Enqueue(Filum::Util::LogRecord* record) override {
    Filum::Util::ScopedLock guard(&lock);
    lines.push_back(record->messageId + " " + record->Text());
    // Enqueue owns the record it is given, so it is freed here once its text has been copied.
    delete record;
  }
  int Count(const std::string& id) {
    Filum::Util::ScopedLock guard(&lock);
    int n = 0;
    // rfind at position 0 is a prefix test. The space behind the id keeps a longer id with the
    // same beginning from being counted.
    for (const auto& line : lines) n += line.rfind(id + " ", 0) == 0;
    return n;
  }
  Filum::Util::Mutex lock;
  std::vector<std::string> lines;
};

// Plays the host side of the callbacks and is their context pointer. It must outlive the handler,
// whose destructor still sends a BYE through it.
struct Host {
  std::vector<Packet::Bytes> sent;
  std::vector<int32_t> replies;  // what each receive call returns; then 0
  std::vector<uint8_t> incoming;
  std::atomic<int> receives{0};
  bool throwOnSend = false;
  Filum::Util::EventHandle* handle = nullptr;
  Filum::Util::Semaphore received{0};

  static void Send(const void* data, uint32_t length, void* context) {
    auto* host = static_cast<Host*>(context);
    if (host->throwOnSend) throw std::runtime_error("send");
    auto* bytes = static_cast<const uint8_t*>(data);
    host->sent.emplace_back(bytes, bytes + length);
  }
  static int32_t Receive(uint8_t* buffer, uint32_t capacity, void* context) {
    auto* host = static_cast<Host*>(context);
    EXPECT_GE(capacity, 1024u);
    // Clears the readiness, so a handle left set cannot start another round of reads.
    if (host->handle != nullptr) host->handle->Reset();
    int32_t n = host->receives < static_cast<int>(host->replies.size()) ? host->replies[host->receives] : 0;
    // A scripted count larger than the data, such as 5000, is returned without a copy: the buffer
    // stays untouched and just the count lies.
    if (n > 0 && static_cast<size_t>(n) <= host->incoming.size()) std::copy_n(host->incoming.begin(), n, buffer);
    ++host->receives;
    // Released after the counter has moved on, so a test woken by it sees this call counted.
    host->received.Release();
    return n;
  }
  OVCL::RtcpTransport Transport(Filum::Util::Selectable* selectable) {
    return {selectable, &Host::Receive, &Host::Send, this};
  }
};

TEST(RtcpHandler, TransportOnlyWithAllThreeMembers) {
  OVCL_ClientConfig config{};
  int dummy;
  config.rtcp_member_a = &dummy;
  config.rtcp_member_b = reinterpret_cast<void*>(&Host::Receive);
  // Two of the three members are not enough for a transport; the third completes it.
  EXPECT_FALSE(OVCL::RtcpTransport::FromConfig(config));
  config.rtcp_member_c = reinterpret_cast<void*>(&Host::Send);
  ASSERT_TRUE(OVCL::RtcpTransport::FromConfig(config));
  EXPECT_EQ(OVCL::RtcpTransport::FromConfig(config)->receive, &Host::Receive);
}

TEST(RtcpHandler, FiveReadsPerReadinessAndOutOfRangeCountsDropped) {
  RecordingLog log;
  RtpHelper rtp(4);
  rtp.EnableRtcp();
  Host host;
  // A valid report from the peer to feed back in.
  RtpHelper peer(5);
  peer.EnableRtcp();
  RtpHelper::PacketList reports;
  ASSERT_EQ(peer.BuildReport(reports), 0);
  host.incoming = reports[0]->Encode();
  // Five counts for five reads: a whole report, an error, a count beyond the data, and twice the
  // first three bytes of the report.
  host.replies = {static_cast<int32_t>(host.incoming.size()), -1, 5000, 3, 3};
  {
    OVCL::RtcpHandler handler(&log, &rtp, host.Transport(nullptr));
    handler.OnReady();
    EXPECT_EQ(host.receives, 5);
    // The report is read; the -1 and 5000 counts never reach the parser; 3 bytes are
    // refused by it.
    EXPECT_EQ(log.Count("RTCPH99"), 2);
  }
  // No report was asked for, so the one packet is the BYE sent as the handler left the block.
  ASSERT_EQ(host.sent.size(), 1u);
}

TEST(RtcpHandler, ReportsAndOneByeAtTheEnd) {
  RecordingLog log;
  RtpHelper rtp(4);
  rtp.EnableRtcp();
  Host host;
  {
    OVCL::RtcpHandler handler(&log, &rtp, host.Transport(nullptr));
    handler.SendReports();
    EXPECT_FALSE(host.sent.empty());
    // The exception must end inside SendReports and turn into a log line; if it escaped, the test
    // would fail here.
    host.throwOnSend = true;
    handler.SendReports();
    EXPECT_GE(log.Count("RTCPH41"), 1);
    // Sending has to work again and the list has to be empty before the block ends, so that what
    // is left afterwards is the BYE alone.
    host.throwOnSend = false;
    host.sent.clear();
  }
  ASSERT_EQ(host.sent.size(), 1u);
  Packet::RTCP bye(host.sent[0]);
  const Packet::RTCPElements::ByePacket* found = nullptr;
  // The BYE is searched for by type, so its place within the compound does not matter.
  for (const auto& element : bye.elements) {
    if (auto* b = dynamic_cast<const Packet::RTCPElements::ByePacket*>(element.get())) found = b;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->reason, "End of the call.");
}

TEST(RtcpHandler, ReadsOnTheNetworkThreadWhenTheHandleIsSet) {
  RecordingLog log;
  RtpHelper rtp(4);
  rtp.EnableRtcp();
  Host host;
  Filum::Util::EventHandle handle(false);
  host.handle = &handle;
  OVCL::NetworkThread thread;
  {
    OVCL::RtcpHandler handler(&log, &rtp, host.Transport(&handle));
    thread.AddRtcpHandler(&handler);
    handle.Set();
    // One Set leads to five reads, so five waits return once the round is done.
    for (int i = 0; i < 5; ++i) host.received.Wait();
    // Removed before the handler goes out of scope, so the thread no longer refers to it.
    thread.RemoveRtcpHandler(&handler);
    EXPECT_EQ(log.Count("RTCPH52"), 0);
  }

  OVCL::RtcpHandler idle(&log, &rtp, host.Transport(nullptr));
  thread.AddRtcpHandler(&idle);
  // A handler without a selectable gives the thread nothing to wait on; adding it logs RTCPH52,
  // which the handler above did not.
  EXPECT_EQ(log.Count("RTCPH52"), 1);
}

}  // namespace
