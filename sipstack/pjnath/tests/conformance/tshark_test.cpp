// tshark reads every message kind we build from a pcap: the fingerprint checks out and
// the XOR-mapped addresses are the ones we wrote.
#include <gtest/gtest.h>

#include <pjnath/stun_msg.h>

#include "../stun_test_util.h"
#include "pcap_writer.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

using namespace stuntest;

namespace {

// Returns what the command wrote to standard output. A failed start gives an empty string, and the
// exit status is not reported, so callers judge by the text alone.
std::string run(const std::string &cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    return out;
}

}  // namespace

TEST(TsharkStun, ReadsEveryKindWithGoodFingerprintAndTheSameAddresses) {
    // The shell prints a path only if it finds the program, so empty output means tshark is
    // absent.
    if (run("command -v tshark").empty()) GTEST_SKIP() << "tshark not installed";
    const char *tmp = std::getenv("TEST_TMPDIR");
    // The process id keeps test processes running side by side from sharing one capture file.
    std::filesystem::path pcap = std::filesystem::path(tmp ? tmp : "/tmp") / ("stun_" + std::to_string(getpid()) + ".pcap");
    const std::uint8_t key[] = {'k', 'e', 'y'};
    std::vector<Kind> kinds = everyKind();
    {
        // The writer lives only in this block, so it is gone before tshark opens the file.
        media_test::PcapWriter w(pcap.string());
        ASSERT_TRUE(w.ok());
        for (Kind &k : kinds) {
            std::vector<std::uint8_t> pkt = signedPacket(k.msg, key);
            ASSERT_FALSE(pkt.empty());
            // 3478 is the registered STUN port, by which tshark picks its STUN dissector.
            w.udp(3478, pkt.data(), pkt.size());
        }
    }
    // Prints one line per packet in capture order, with five tab-separated columns in the order of
    // the -e options. Repeated fields are joined by commas inside their column.
    std::istringstream out(run("tshark -r " + pcap.string() +
                               " -T fields -E separator=/t -E occurrence=a -E aggregator=, -e stun.type.method"
                               " -e stun.att.crc32.status -e stun.att.ipv4 -e stun.att.ipv6 -e stun.att.port 2>/dev/null"));
    std::filesystem::remove(pcap);
    std::string line;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(std::getline(out, line));
        std::vector<std::string> cols;
        std::istringstream cs(line);
        std::string c;
        while (std::getline(cs, c, '\t')) cols.push_back(c);
        // Splitting drops an empty last column, as in a message without addresses, so the row is
        // filled up to five before it is indexed.
        cols.resize(5);
        EXPECT_EQ(std::stoi(cols[0], nullptr, 16), PJ_STUN_GET_METHOD(k.msg.type)) << line;
        EXPECT_EQ(cols[1], "1") << line;  // fingerprint good
        // The first XOR address of the message, un-XORed by tshark.
        for (const pj_stun_attr &a : k.msg.attrs) {
            if (pj_stun_attr_kind_of(a.type) != pj_stun_attr_kind::XorAddress) continue;
            bool v6 = a.addr.addr.sa_family == AF_INET6;
            std::string ip = pj_sockaddr_print(&a.addr);
            // A column can list several addresses, so only its beginning is compared with the
            // first one we wrote.
            EXPECT_EQ((v6 ? cols[3] : cols[2]).substr(0, ip.size()), ip) << line;
            EXPECT_EQ(cols[4].substr(0, cols[4].find(',')), std::to_string(pj_sockaddr_get_port(&a.addr))) << line;
            break;
        }
    }
}
