// Every RTCP packet our writers build, and RTX and FEC packets, written into a pcap and
// decoded by tshark: the fields it reads must be the ones we meant to write. The same for RTP
// stamped with its send time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/byte_io.h"
#include "pcap_writer.h"
#include "pjmedia/endpoint.h"
#include "pjmedia/fec5109.h"
#include "pjmedia/nack_builder.h"
#include "pjmedia/rtcp.h"
#include "pjmedia/rtcp_app.h"
#include "pjmedia/rtcp_fb.h"
#include "pjmedia/rtx.h"
#include "pjmedia/transport_send_time.h"

using namespace media_test;

namespace {

// Collects packets from the RTCP writers, the RTX store, the FEC encoder and the send-time
// transport, writes them to a capture in a per-process directory and compares the text tshark
// prints with the expected values. PcapWriter produces the file, decode() runs tshark on it and
// splits the output into one map per frame, and the tests match frames to packets by position. The
// writer must be destroyed before decode() runs, since closing the file flushes it; that is why it
// sits in a block of its own.
constexpr uint16_t kRtcpPort = 5005, kRtpPort = 5004;

// Runs the command through the shell and returns what it wrote to standard output. A failed popen
// gives an empty string, and the exit status is dropped, so callers can judge only by the text.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

// One packet and what tshark should say of it. The keys of fields are tshark field names, passed
// to it as they stand, and the values are the exact text it prints, so number base and zero
// padding matter. The name in what labels a failure.
struct Expect {
  const char* what;
  std::vector<uint8_t> pkt;
  std::map<std::string, std::string> fields;
};

class Tshark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tshark").empty()) GTEST_SKIP() << "tshark not installed";
    // The process id keeps test processes running at the same time out of each other's captures,
    // and lets TearDown delete the whole directory.
    dir = std::filesystem::temp_directory_path() / ("pjmedia_tshark_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // One frame per packet; answers each frame's values of the asked fields.
  std::vector<std::map<std::string, std::string>> decode(const std::string& pcap, const std::string& decode_as,
                                                         const std::vector<std::string>& fields) {
    // occurrence=a prints all values of a field that repeats in a frame, joined by commas, which
    // is why some expected values are lists. Tabs separate the columns, so those commas do not
    // split them.
    std::string cmd = "tshark -r " + pcap + " -d " + decode_as + " -T fields -E separator=/t -E occurrence=a";
    for (const auto& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::map<std::string, std::string>> frames;
    std::istringstream in(run(cmd));
    std::string line;
    while (std::getline(in, line)) {
      std::map<std::string, std::string> m;
      std::istringstream cols(line);
      std::string col;
      for (const auto& f : fields) {
        // When the line runs out of columns, getline leaves col as it was. Clearing it keeps the
        // previous field's value from being stored under this one.
        if (!std::getline(cols, col, '\t')) col.clear();
        m[f] = col;
      }
      frames.push_back(m);
    }
    return frames;
  }
  std::filesystem::path dir;
};

std::vector<uint8_t> bytes(const uint8_t* p, unsigned n) { return {p, p + n}; }

TEST_F(Tshark, RtcpWritersDecodeAsIntended) {
  pjmedia_rtcp_session s;
  pjmedia_rtcp_session_setting st;
  st.ssrc = 0x0A0B0C0D;
  rtcp_session_init(&s, st);
  s.peer_ssrc = 0x01020304;
  uint8_t buf[1500];
  unsigned len;
  std::vector<Expect> cases;

  // 12 is left out, so the report block should show 1 lost and 13 as the highest number received.
  for (uint16_t seq : {10, 11, 13}) rtcp_rx_rtp(&s, seq, 0, 100, false);
  rtcp_tx_rtp(&s, 0, 1000);
  uint8_t* report;
  rtcp_build_sr_rr(&s, &report, &len);
  cases.push_back({"SR", bytes(report, len),
                   {{"rtcp.pt", "200"}, {"rtcp.rc", "1"}, {"rtcp.senderssrc", "0x0a0b0c0d"},
                    {"rtcp.ssrc.cum_nr", "1"}, {"rtcp.ssrc.ext_high", "13"}}});
  // No RTP was sent since the last report, so the same call is now expected to give an RR (201)
  // instead of an SR (200).
  rtcp_build_sr_rr(&s, &report, &len);
  cases.push_back({"RR", bytes(report, len), {{"rtcp.pt", "201"}, {"rtcp.rc", "1"}, {"rtcp.ssrc.identifier", "0x01020304"}}});
  len = sizeof(buf);
  rtcp_build_sdes(&s, buf, &len, "me@host");
  cases.push_back({"SDES", bytes(buf, len), {{"rtcp.pt", "202"}, {"rtcp.sdes.text", "me@host"}}});
  len = sizeof(buf);
  rtcp_build_bye(&s, buf, &len, "bye now");
  cases.push_back({"BYE", bytes(buf, len), {{"rtcp.pt", "203"}, {"rtcp.sdes.text", "bye now"}}});
  // Sets a known value for the XR packet to carry; tshark prints it in decimal, and 0x12345678 is
  // 305419896.
  s.rx_lrr = 0x12345678;
  len = sizeof(buf);
  rtcp_build_xr(&s, buf, &len);
  cases.push_back({"XR", bytes(buf, len), {{"rtcp.pt", "207"}, {"rtcp.xr.bt", "4,5"}, {"rtcp.xr.lrr", "305419896"}}});
  len = sizeof(buf);
  rtcp_build_pli(&s, buf, &len);
  cases.push_back({"PLI", bytes(buf, len), {{"rtcp.pt", "206"}, {"rtcp.psfb.fmt", "1"}, {"rtcp.mediassrc", "0x01020304"}}});
  len = sizeof(buf);
  rtcp_build_sli(&s, buf, 5, 10, 63, &len);
  cases.push_back({"SLI", bytes(buf, len),
                   {{"rtcp.psfb.fmt", "2"}, {"rtcp.psfb.fir.sli.first", "5"}, {"rtcp.psfb.fir.sli.number", "10"},
                    {"rtcp.psfb.fir.sli.picture_id", "63"}}});
  len = sizeof(buf);
  rtcp_build_rpsi(&s, buf, 200, &len);
  // The RTCP length field counts 32-bit words less one: 3 means 16 bytes, 12 for the header and
  // both SSRCs and 4 for the RPSI itself.
  cases.push_back({"RPSI", bytes(buf, len), {{"rtcp.psfb.fmt", "3"}, {"rtcp.length", "3"}}});
  len = sizeof(buf);
  rtcp_build_fir(&s, buf, 7, &len);
  cases.push_back({"FIR", bytes(buf, len),
                   {{"rtcp.psfb.fmt", "4"}, {"rtcp.psfb.fir.fci.ssrc", "0x01020304"}, {"rtcp.psfb.fir.fci.csn", "7"}}});
  len = sizeof(buf);
  // The mantissa has 17 bits, at most 131071. 1500000 / 8 = 187500 is still too large, while
  // 1500000 / 16 = 93750 fits, so the exponent is 4. The 100000 in the TMMBN below fits as it is,
  // with exponent 0.
  rtcp_build_tmmbr(&s, buf, 1500000, 40, &len);
  cases.push_back({"TMMBR", bytes(buf, len),
                   {{"rtcp.rtpfb.fmt", "3"}, {"rtcp.rtpfb.tmmbr.fci.ssrc", "0x01020304"},
                    {"rtcp.rtpfb.tmmbr.fci.exp", "4"}, {"rtcp.rtpfb.tmmbr.fci.mantissa", "93750"},
                    {"rtcp.rtpfb.tmmbr.fci.measuredoverhead", "40"}}});
  len = sizeof(buf);
  rtcp_build_tmmbn(&s, buf, 100000, 0, &len);
  cases.push_back({"TMMBN", bytes(buf, len), {{"rtcp.rtpfb.fmt", "4"}, {"rtcp.rtpfb.tmmbr.fci.exp", "0"}, {"rtcp.rtpfb.tmmbr.fci.mantissa", "100000"}}});

  pjmedia_rtp_seq_session seq;
  seq.nack_enabled = true;
  nack_info_init_nack_info_q(&seq.nack_q);
  s.nack_builder_enabled = 1;
  // 1001 and 1016 are 1 and 16 past 1000, the two ends of the mask: bits 0 and 15, so 0x8001. 2000
  // is out of reach and gets its own entry with an empty mask. tshark lists the numbers from the
  // mask along with the pids.
  nack_info_add_seq_range(&seq.nack_q, 1000, 2);
  nack_info_add_seq_range(&seq.nack_q, 1016, 1);
  nack_info_add_seq_range(&seq.nack_q, 2000, 1);
  len = sizeof(buf);
  build_rtcp_nack(&s, buf, &len, &seq);
  nack_info_deinit_nack_info_q(&seq.nack_q);
  cases.push_back({"NACK", bytes(buf, len),
                   {{"rtcp.rtpfb.fmt", "1"}, {"rtcp.rtpfb.nack_pid", "1000,1001,1016,2000"}, {"rtcp.rtpfb.nack_blp", "0x8001,0x0000"}}});

  auto q = rdc_input_queue_create(4);
  kst_rdc_input in;
  in.flags = RDC_INPUT_MOUSE;
  rdc_input_queue_push(q.get(), in);
  len = 1350;
  uint16_t xseq;
  rtcp_build_app_xrdc(q.get(), &s, buf, &len, &xseq);
  cases.push_back({"XRDC", bytes(buf, len), {{"rtcp.pt", "204"}, {"rtcp.app.name", "XRDC"}, {"rtcp.length", "9"}}});
  sta1_item items[3] = {{1, 2}, {3, 4}, {5, 6}};
  len = sizeof(buf);
  rtcp_build_app_sta1(&s, buf, items, 3, &len);
  // Length 6 is 28 bytes: 12 up to the end of the name, then 4 + 3 * 4 for the three items.
  cases.push_back({"STA1", bytes(buf, len), {{"rtcp.pt", "204"}, {"rtcp.app.name", "STA1"}, {"rtcp.length", "6"}}});

  std::string pcap = (dir / "rtcp.pcap").string();
  std::vector<std::string> fields;
  {
    PcapWriter w(pcap);
    ASSERT_TRUE(w.ok());
    // Writes the packets in case order and gathers the union of their field names. tshark prints
    // the same columns for each frame, but a case is checked only on the fields it lists.
    for (const auto& c : cases) {
      w.udp(kRtcpPort, c.pkt.data(), c.pkt.size());
      for (const auto& [f, v] : c.fields)
        if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    }
  }
  fields.push_back("_ws.malformed");
  fields.push_back("_ws.expert");
  // The decode-as rule makes tshark treat this port as RTCP instead of leaving the protocol to its
  // own guess.
  auto frames = decode(pcap, "udp.port==" + std::to_string(kRtcpPort) + ",rtcp", fields);
  ASSERT_EQ(frames.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    for (const auto& [f, v] : cases[i].fields) EXPECT_EQ(frames[i][f], v) << f;
    // tshark fills this column only when a dissector runs into broken data, so an empty value
    // means the packet parsed to its end.
    EXPECT_EQ(frames[i]["_ws.malformed"], "");
  }
}

TEST_F(Tshark, RtxAndFecPacketsAreWellFormedRtp) {
  struct Sent {
    std::vector<std::vector<uint8_t>> pkts;
  } sent;
  rtx_stream_info info{0xCAFEBABE, 100, 101};
  // The callback gets its target through the user pointer, which is the &sent given to
  // rtx_retransmit below. It copies the bytes so that they outlast the call.
  auto store = rtx_init(info, "video", [](void* u, const char*, const uint8_t* p, size_t n) {
    static_cast<Sent*>(u)->pkts.emplace_back(p, p + n);
  });
  auto fec = fec_encoder_create(122, 122, 0, false);
  std::vector<std::vector<uint8_t>> media;
  for (int i = 0; i < 6; ++i) {
    // Sizes run from 112 to 612 bytes, so the FEC packet has to cover media of unequal length.
    std::vector<uint8_t> p(12 + 100 * (i + 1), uint8_t(i));
    p[0] = 0x80;
    p[1] = 100;
    pjmedia_wire::put16(&p[2], uint16_t(7000 + i));
    pjmedia_wire::put32(&p[4], 90000);
    pjmedia_wire::put32(&p[8], 0x11223344);
    rtx_slot* slot = rtx_next_slot(store.get());
    std::copy(p.begin(), p.end(), slot->data);
    slot->length = unsigned(p.size());
    fec_add_media_packet(fec.get(), p.data(), p.size());
    media.push_back(p);
  }
  rtp_nack_list list;
  // Asks for one of the six stored packets. It should come back under the RTX SSRC and payload
  // type 101 from info, with its original timestamp.
  rtp_nack_list_write(&list, 7003);
  rtx_rx_nack_list_move(store.get(), &list);
  rtx_retransmit(store.get(), &sent);
  const uint8_t* fp[4];
  unsigned fl[4], n = 4;
  ASSERT_EQ(fec_get_packets(fec.get(), fp, fl, &n), 0);
  // The encoder hands out read-only pointers, so the packet is copied before its sequence number
  // is set to 7006, the next after media 7000 to 7005.
  std::vector<uint8_t> fec_pkt(fp[0], fp[0] + fl[0]);
  pjmedia_wire::put16(&fec_pkt[2], 7006);

  std::string pcap = (dir / "rtp.pcap").string();
  {
    PcapWriter w(pcap);
    // at(0) throws if nothing was retransmitted, which fails the test instead of reading past an
    // empty vector.
    w.udp(kRtpPort, sent.pkts.at(0).data(), sent.pkts[0].size());
    w.udp(kRtpPort, fec_pkt.data(), fec_pkt.size());
  }
  auto frames = decode(pcap, "udp.port==" + std::to_string(kRtpPort) + ",rtp",
                       {"rtp.version", "rtp.p_type", "rtp.ssrc", "rtp.timestamp", "_ws.malformed"});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["rtp.p_type"], "101");
  EXPECT_EQ(frames[0]["rtp.ssrc"], "0xcafebabe");
  EXPECT_EQ(frames[0]["rtp.timestamp"], "90000");
  EXPECT_EQ(frames[1]["rtp.p_type"], "122");
  EXPECT_EQ(frames[1]["rtp.ssrc"], "0x11223344");
  for (auto& f : frames) {
    EXPECT_EQ(f["rtp.version"], "2");
    EXPECT_EQ(f["_ws.malformed"], "");
  }
}

// Keeps what the send-time layer passes on.
class SentRtp : public pjmedia_transport {
 public:
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* pkt, size_t size) override {
    auto* p = static_cast<const uint8_t*>(pkt);
    // Copies the packet, because the pointer belongs to the caller and the test reads the bytes
    // after send_rtp has returned.
    pkts.emplace_back(p, p + size);
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
  std::vector<std::vector<uint8_t>> pkts;
};

TEST_F(Tshark, SendTimeStampIsOneElementOfIdOneAndThreeBytes) {
  pjmedia_endpt* endpt = nullptr;
  ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpt), PJ_SUCCESS);
  auto* sink = new SentRtp;
  pjmedia_transport* tp = nullptr;
  // The pair is whole seconds and a fraction in units of 1/2^32, so 0x40000000 is a quarter. Six
  // integer bits wrap at 64 seconds: 70 - 64 = 6.
  std::pair<uint32_t, uint32_t> now{70, 0x40000000u};  // 70.25 s: 6.25 s on the wire
  ASSERT_EQ(pjmedia_transport_send_time_create(endpt, sink, [&] { return now; }, &tp), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_transport_send_time_set_ext_id(tp, 1), PJ_SUCCESS);
  std::vector<uint8_t> plain = {0x80, 102, 0x00, 0x05, 0, 0, 0x0B, 0xB8, 0x12, 0x34, 0x56, 0x78, 0xDE, 0xAD};
  // The low bits of 0x82 announce two CSRCs, so the extension has to go in after 20 bytes here,
  // not after 12 as in the plain packet.
  std::vector<uint8_t> csrcs = {0x82, 102, 0x00, 0x06, 0, 0, 0x0B, 0xB8, 0x12, 0x34, 0x56, 0x78,
                                1, 1, 1, 1, 2, 2, 2, 2, 0xBE, 0xEF};
  tp->send_rtp(plain.data(), plain.size());
  tp->send_rtp(csrcs.data(), csrcs.size());
  std::string pcap = (dir / "sendtime.pcap").string();
  {
    PcapWriter w(pcap);
    // The sink's packets are read before the transport is closed; the test does not touch the sink
    // after that.
    for (const auto& p : sink->pkts) w.udp(kRtpPort, p.data(), p.size());
  }
  pjmedia_transport_close(tp);
  pjmedia_endpt_destroy(endpt);
  auto frames = decode(pcap, "udp.port==" + std::to_string(kRtpPort) + ",rtp",
                       {"rtp.seq", "rtp.csrc.item", "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len",
                        "rtp.ext.rfc5285.data", "rtp.payload", "_ws.malformed"});
  ASSERT_EQ(frames.size(), 2u);
  for (auto& f : frames) {
    EXPECT_EQ(f["rtp.ext.rfc5285.id"], "1");
    EXPECT_EQ(f["rtp.ext.rfc5285.len"], "3");
    // 6.25 * 2^18 = 1638400, which is 0x190000.
    EXPECT_EQ(f["rtp.ext.rfc5285.data"], "190000");  // 6.25 s in 6.18 fixed point
    EXPECT_EQ(f["_ws.malformed"], "");
  }
  // Getting the two payload bytes back unchanged shows that the extension's length is right: a
  // wrong one would move the start of the payload.
  EXPECT_EQ(frames[0]["rtp.payload"], "dead");
  EXPECT_EQ(frames[1]["rtp.csrc.item"], "0x01010101,0x02020202");
  EXPECT_EQ(frames[1]["rtp.payload"], "beef");
}

}  // namespace
