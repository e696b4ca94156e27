// Outside decoders read what the helpers write: tshark dissects a capture of audio, RFC 4733
// events and an RTCP compound; GStreamer's srtpdec decrypts packets protected here and
// srtpenc's packets are unprotected here, under suites 2 and 3.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <iomanip>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestBytes.h"
#include "sipstack/pjmedia/tests/conformance/pcap_writer.h"
#include "voice/protocol/RtcpHandler.h"
#include "voice/protocol/SrtpHelper.h"

// GStreamer's type system keeps its start-up allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\n"; }

namespace {

using Packet::Bytes;

// Collects the command's standard output; the exit status is dropped. An empty string can mean no
// output or a failed popen, and the callers build on that: an empty answer from "command -v
// tshark" skips the test.
std::string Shell(const std::string& command) {
  std::string out;
  // The deleter runs pclose, which also waits for the command to end, so files it reads or writes
  // are finished with when this returns.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) out.append(chunk.data(), n);
  return out;
}

// Text that ends in a newline gives no extra empty line: "a\nb\n" is two lines and "" is none, so
// the size checks below count packets.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The capture has no signalling that would tell tshark what the ports carry, so the same two
// numbers go into its "-d" options.
constexpr uint16_t kRtpPort = 40000, kRtcpPort = 40001;

TEST(PeerDecoders, TsharkReadsAudioEventsAndTheRtcpCompound) {
  if (Shell("command -v tshark").empty()) GTEST_SKIP() << "tshark not installed";
  const std::filesystem::path dir = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp";
  const std::string pcap = (dir / "helper.pcap").string();

  // The packets come first, then the provoked SSRC change, then tshark reads the finished capture
  // three times: for malformed frames, RTP fields and RTCP fields.
  RtpHelper helper(77);
  helper.EnableRtcp();
  helper.SetSamplesPerPacket(320);
  // Pairs are internal id, then wire type: audio id 5 leaves as 97 and event id 7 as 101, the
  // types checked in tshark's output.
  helper.SetPayloadMap({{5, 97}, {7, 101}});
  helper.SetOutgoingPayloadType(5);
  // Kept now because the collision further down changes the helper's SSRC; the RTP packets and the
  // BYE are checked against this old value.
  const uint32_t sentSsrc = helper.Ssrc();
  std::vector<uint16_t> sequences;
  std::vector<std::string> expectedEvents;
  {
    // The writer lives in this block, so it is destroyed before tshark opens the file.
    media_test::PcapWriter writer(pcap);
    ASSERT_TRUE(writer.ok());
    RtpHelper::PacketList out;
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(helper.Encode(out, Bytes(40, static_cast<uint8_t>(i)), i * 320, false), 0);
    }
    // 100 ms at 8 duration units per ms is 800, reached in steps of 160 after five packets; the
    // final one is sent three times, which makes seven.
    for (uint32_t index = 0; index < 7; ++index) {
      RtpHelper::DtmfPacket dtmf;
      ASSERT_EQ(helper.EncodeDtmfPacket(dtmf, 9, 100, 10, index), 0);
      out.push_back(std::move(dtmf.packet));
      // The expected text is built from the payload in the order of tshark's event fields: code,
      // end bit, duration. Index 0 gives "9 0 160", indexes 4 to 6 give "9 1 800".
      RtpHelper::DtmfEvent event = RtpHelper::DtmfEvent::Read(static_cast<Packet::RTP&>(*out.back()).payload.data());
      expectedEvents.push_back("9 " + std::to_string(event.end ? 1 : 0) + " " + std::to_string(event.duration));
    }
    for (auto& packet : out) {
      sequences.push_back(static_cast<Packet::RTP&>(*packet).sequenceNumber);
      const Bytes& bytes = packet->Encode();
      writer.udp(kRtpPort, bytes.data(), bytes.size());
    }
    // A packet carrying the helper's own SSRC makes it change SSRC: the report then ends
    // with a BYE for the old one.
    struct Ignore : RtpHelper::PayloadDispatcher {
    } ignore;
    // The first audio packet still carries the SSRC in use, so feeding it back looks like another
    // sender with the same one. This has to come before BuildReport, or the compound would hold no
    // BYE.
    Bytes collision = static_cast<Packet::RTP&>(*out.front()).Encode();
    helper.Decode(collision.data(), collision.size(), ignore);
    RtpHelper::PacketList reports;
    ASSERT_EQ(helper.BuildReport(reports), 0);
    const Bytes& compound = reports.back()->Encode();
    writer.udp(kRtcpPort, compound.data(), compound.size());
  }
  // The later checks tell the new SSRC from the old one, so they mean nothing unless it really
  // changed.
  ASSERT_NE(helper.Ssrc(), sentSsrc);

  const std::string decodeAs = " -d udp.port==" + std::to_string(kRtpPort) + ",rtp -d udp.port==" +
                               std::to_string(kRtcpPort) + ",rtcp -d rtp.pt==101,rtpevent ";
  // The filter prints just the frames tshark could not dissect. Standard error is merged in so
  // that a failure to read the capture also shows up as text; grep drops the notice tshark gives
  // when run as root.
  EXPECT_EQ(Shell("tshark -r " + pcap + decodeAs + "-Y _ws.malformed 2>&1 | grep -vi 'running as user'"), "");

  // Fields are parted by spaces and keep capture order, so line i belongs to sequences[i]. Audio
  // packets leave the three event fields empty.
  auto rtp = Lines(Shell("tshark -r " + pcap + decodeAs +
                       "-Y rtp -T fields -E separator=' ' -e rtp.seq -e rtp.p_type -e rtp.ssrc -e rtpevent.event_id "
                       "-e rtpevent.end_of_event -e rtpevent.duration 2>/dev/null"));
  ASSERT_EQ(rtp.size(), sequences.size());
  for (size_t i = 0; i < rtp.size(); ++i) {
    std::istringstream fields(rtp[i]);
    std::string seq, type, ssrc;
    fields >> seq >> type >> ssrc;
    EXPECT_EQ(seq, std::to_string(sequences[i])) << i;
    EXPECT_EQ(type, i < 3 ? "97" : "101") << i;
    EXPECT_EQ(std::stoul(ssrc, nullptr, 16), sentSsrc) << i;
    if (i >= 3) {
      std::string rest;
      std::getline(fields, rest);
      EXPECT_EQ(rest.substr(rest.find_first_not_of(' ')), expectedEvents[i - 3]) << i;
    }
  }

  // A compound is one packet and so one output line; "occurrence=a" with the comma aggregator
  // joins the values of its several elements within a column.
  auto rtcp = Lines(Shell("tshark -r " + pcap + decodeAs +
                        "-Y rtcp -T fields -E occurrence=a -E aggregator=, -E separator=';' -e rtcp.pt -e rtcp.senderssrc "
                        "-e rtcp.sdes.text -e rtcp.ssrc.identifier 2>/dev/null"));
  ASSERT_EQ(rtcp.size(), 1u);
  std::ostringstream expected;
  // 200, 202 and 203 are sender report, source description and BYE, in that order. The sender is
  // the new SSRC, padded to the eight digits tshark prints; setw holds for one value, so it stands
  // right before it.
  expected << "200,202,203;0x" << std::hex << std::setfill('0') << std::setw(8) << helper.Ssrc()
           << ";OV Conference Client;";
  EXPECT_EQ(rtcp[0].substr(0, expected.str().size()), expected.str()) << rtcp[0];
  std::ostringstream bye;
  bye << std::hex << std::setfill('0') << std::setw(8) << sentSsrc;
  // The search starts behind the expected prefix, so the old SSRC has to appear in the identifier
  // column and a match in the sender column would not count.
  EXPECT_NE(rtcp[0].find(bye.str(), expected.str().size()), std::string::npos) << rtcp[0];
}

TEST(PeerDecoders, TsharkReadsTheRtcpHandlersReportsAndBye) {
  if (Shell("command -v tshark").empty()) GTEST_SKIP() << "tshark not installed";
  const std::filesystem::path dir = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp";
  const std::string pcap = (dir / "rtcp_handler.pcap").string();
  {
    media_test::PcapWriter writer(pcap);
    ASSERT_TRUE(writer.ok());
    RtpHelper helper(78);
    helper.EnableRtcp();
    Filum::Util::NullLogFrontend log;
    OVCL::RtcpTransport transport;
    // The test drives sending alone, so the receive callback just reports zero bytes.
    transport.receive = [](uint8_t*, uint32_t, void*) -> int32_t { return 0; };
    transport.send = [](const void* data, uint32_t length, void* context) {
      // The context is the pointer set below; the handler passes it back untyped, so this cast
      // must match what is stored there.
      static_cast<media_test::PcapWriter*>(context)->udp(kRtcpPort, static_cast<const uint8_t*>(data), length);
    };
    transport.context = &writer;
    // Declared last, so it is destroyed first, while writer, helper and log still exist. Its
    // destructor sends the BYE through the writer, which makes the third packet after the two
    // reports.
    OVCL::RtcpHandler handler(&log, &helper, transport);
    handler.SendReports();
    handler.SendReports();
  }
  const std::string decodeAs = " -d udp.port==" + std::to_string(kRtcpPort) + ",rtcp ";
  EXPECT_EQ(Shell("tshark -r " + pcap + decodeAs + "-Y _ws.malformed 2>&1 | grep -vi 'running as user'"), "");
  auto rtcp = Lines(Shell("tshark -r " + pcap + decodeAs +
                        "-Y rtcp -T fields -E occurrence=a -E aggregator=, -e rtcp.pt -e rtcp.sdes.text "
                        "2>/dev/null"));
  ASSERT_EQ(rtcp.size(), 3u);
  // No separator is given, so tshark parts the columns with a tab. Including the tab in the eight
  // characters proves that the first compound ends after 202 and has no BYE.
  EXPECT_EQ(rtcp[0].substr(0, 8), "200,202\t");
  EXPECT_NE(rtcp[2].find("203"), std::string::npos) << rtcp[2];
  // The reason text is looked for in the same line as type 203; rtcp.sdes.text is the one text
  // column requested.
  EXPECT_NE(rtcp[2].find("End of the call."), std::string::npos) << rtcp[2];
}

// ---- GStreamer ----

struct Suite {
  // The suite number InitTransformer takes; rtpAuth is GStreamer's name for the matching RTP
  // authentication. RTCP authentication stays hmac-sha1-80 for both suites in the pipelines below.
  uint32_t number;
  const char* rtpAuth;
};
constexpr Suite kSuites[] = {{2, "hmac-sha1-80"}, {3, "hmac-sha1-32"}};
// One run of 30 bytes holds the 16-byte AES key and the 14-byte salt behind it. Both sides get the
// same run, the helper as bytes and GStreamer as hex text.
const Bytes kKey = packet_test::Hex("e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6");

std::string KeyHex() {
  std::string text;
  // Two hex digits and the terminating zero.
  char part[3];
  for (uint8_t b : kKey) {
    std::snprintf(part, sizeof part, "%02x", b);
    text += part;
  }
  return text;
}

// Runs a GStreamer pipeline between an appsrc and an appsink, which the description must name
// "src" and "sink". Check ok() first, then Push the packets, call End and then PullAll; the object
// holds the element references until it is destroyed.
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch can return a pipeline and still set an error, so the two results are
    // handled apart and ok() looks at the elements, not at the text.
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
    }
    if (pipeline_ == nullptr) return;
    // The lookup returns a new reference, which the destructor releases; it gives null when no
    // element has that name.
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    if (pipeline_ == nullptr) return;
    // Elements must be brought to the NULL state before their last reference goes, which also
    // stops the streaming threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (src_) gst_object_unref(src_);
    if (sink_) gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }
  bool ok() const { return pipeline_ != nullptr && src_ != nullptr && sink_ != nullptr; }
  const std::string& error() const { return error_; }
  void Push(const Bytes& bytes) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    // The bytes were copied into the buffer, so the caller's vector may go away. The push takes
    // over the buffer's reference, so it must not be unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);
  }
  void End() { gst_app_src_end_of_stream(GST_APP_SRC(src_)); }
  // Every buffer that reaches the sink before the end of the stream.
  std::vector<Bytes> PullAll() {
    std::vector<Bytes> out;
    // Null comes back at the end of the stream or after 10 seconds without a sample. Without End()
    // the loop would sit out that wait; a stalled pipeline gives a short list, which the size
    // checks catch.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 10 * GST_SECOND)) {
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        out.emplace_back(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
      }
      // The buffer belongs to the sample, so it is copied and unmapped before this release.
      gst_sample_unref(sample);
    }
    return out;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  std::string error_;
};

class GstSrtp : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    for (const char* name : {"srtpdec", "srtpenc", "appsrc", "appsink"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      // A skip in SetUp keeps the test body from running, so a machine without the plugins reports
      // a skip and no failure.
      if (factory == nullptr) GTEST_SKIP() << name << " not installed (gstreamer1.0-plugins-bad)";
      gst_object_unref(factory);
    }
  }
};

constexpr int kPackets = 50;

TEST_F(GstSrtp, SrtpdecDecryptsWhatTheHelperProtects) {
  for (const Suite& suite : kSuites) {
    SCOPED_TRACE(suite.number);
    SrtpHelper helper(90 + suite.number);
    SrtpMasterKey key{kKey.data(), static_cast<uint32_t>(kKey.size()), 0, 0};
    ASSERT_EQ(helper.InitTransformer({suite.number, &key, &key}), 0);
    helper.SetPayloadMap({{5, 97}});
    helper.SetOutgoingPayloadType(5);
    std::ostringstream description;
    // srtpdec takes the key and the ciphers for this SSRC from the caps, so the helper must exist
    // before the description is written. With sync=false the sink hands buffers on without waiting
    // for their clock time.
    description << "appsrc name=src format=time caps=\"application/x-srtp,ssrc=(uint)" << helper.Ssrc()
                << ",srtp-key=(buffer)" << KeyHex() << ",srtp-cipher=(string)aes-128-icm,srtp-auth=(string)"
                << suite.rtpAuth << ",srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80\""
                << " ! srtpdec ! appsink name=sink sync=false";
    Pipeline pipeline(description.str());
    ASSERT_TRUE(pipeline.ok()) << pipeline.error();
    std::vector<Bytes> payloads;
    for (int i = 0; i < kPackets; ++i) {
      RtpHelper::PacketList out;
      // Length and content both change with i, from 20 bytes of 0 to 69 bytes of 49, so a lost or
      // swapped packet cannot pass as its neighbour.
      payloads.push_back(Bytes(20 + i, static_cast<uint8_t>(i)));
      ASSERT_EQ(helper.Encode(out, payloads.back(), static_cast<uint32_t>(i) * 160, false), 0);
      pipeline.Push(out.back()->Encode());
    }
    pipeline.End();
    std::vector<Bytes> received = pipeline.PullAll();
    ASSERT_EQ(received.size(), payloads.size());
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(Packet::RTP(received[i]).payload, payloads[i]) << i;
  }
}

TEST_F(GstSrtp, HelperUnprotectsWhatSrtpencProtects) {
  for (const Suite& suite : kSuites) {
    SCOPED_TRACE(suite.number);
    std::ostringstream description;
    // The caps name the same SSRC and payload type as the packets built below: 4660 and 97.
    description << "appsrc name=src format=time caps=\"application/x-rtp,media=(string)audio,clock-rate=(int)8000,"
                   "payload=(int)97,ssrc=(uint)4660\" ! srtpenc key="
                << KeyHex() << " rtp-cipher=aes-128-icm rtp-auth=" << suite.rtpAuth
                << " rtcp-cipher=aes-128-icm rtcp-auth=hmac-sha1-80 ! appsink name=sink sync=false";
    Pipeline pipeline(description.str());
    ASSERT_TRUE(pipeline.ok()) << pipeline.error();
    std::vector<Bytes> payloads;
    for (int i = 0; i < kPackets; ++i) {
      Packet::RTP rtp;
      rtp.payloadType = 97;
      rtp.ssrc = 4660;
      rtp.sequenceNumber = static_cast<uint16_t>(1000 + i);
      // 160 ticks at the 8000 Hz clock rate are 20 ms per packet. The sequence runs from 1000 to
      // 1049, so it never wraps.
      rtp.timestamp = static_cast<uint32_t>(i) * 160;
      rtp.payload.assign(10 + i, static_cast<uint8_t>(0xF0 ^ i));
      payloads.push_back(rtp.payload);
      pipeline.Push(rtp.Encode());
    }
    pipeline.End();
    std::vector<Bytes> received = pipeline.PullAll();
    ASSERT_EQ(received.size(), payloads.size());

    // A new helper for each suite, since both runs use the same sequence numbers and no receive
    // state may carry over.
    SrtpHelper helper(1);
    SrtpMasterKey key{kKey.data(), static_cast<uint32_t>(kKey.size()), 0, 0};
    ASSERT_EQ(helper.InitTransformer({suite.number, &key, &key}), 0);
    for (size_t i = 0; i < received.size(); ++i) {
      std::unique_ptr<Packet::RTP> plain;
      ASSERT_EQ(helper.ParseRtp(received[i].data(), received[i].size(), plain), 0) << i;
      EXPECT_EQ(plain->payload, payloads[i]) << i;
    }
  }
}

}  // namespace
