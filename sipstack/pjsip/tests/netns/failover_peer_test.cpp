// A host name with three addresses (a private /etc/hosts in a mount namespace of the
// test's own): nobody on the first, sipp on the second and the third. A request fails
// over to the next address when the connection is refused, and the next request starts
// where the last one got through; running off the end ends in 503 and a fresh start.
#include "sip_test_util.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>

using namespace siptest;

namespace {

bool listeningOn(const char *ip, int port) {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok) return true;
        usleep(25000);
    }
    return false;
}

// Sends an OPTIONS in a transaction and waits for its end; the final status.
int options(pjsip_endpoint *endpt, Recorder &rec) {
    pjsip_tx_data *t = nullptr;
    EXPECT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("OPTIONS"),
                                         "sip:service@sip.failover.test:5060;transport=tcp", "<sip:caller@127.0.0.1>",
                                         "<sip:service@sip.failover.test>", "", "", 1, "", &t),
              PJ_SUCCESS);
    return t ? transactToTheEnd(endpt, rec, t) : -1;
}

}  // namespace

TEST(FailoverPeer, ARequestMovesOnAcrossTheAddressesOfItsHost) {
    if (const char *skip = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << skip;
    ScratchDir dir("failover");
    {
        std::ofstream hosts(dir / "hosts");
        hosts << "127.0.0.1 localhost\n";
        for (const char *ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) hosts << ip << " sip.failover.test\n";
    }
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "a mount namespace of our own: " << strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

    // Each sipp answers its number of OPTIONS and leaves, closing its connection.
    const std::string scenario = sourceDir() + "/sipstack/pjsip/tests/peers/uas_options.xml";
    auto sipp = [&](const char *ip, int count) {
        return std::make_unique<Process>(std::vector<std::string>{"sipp", "-sf", scenario, "-t", "t1", "-i", ip, "-p",
                                                                  "5060", "-m", std::to_string(count), "-nostdin",
                                                                  "-timeout", "20s"},
                                         dir);
    };
    auto second = sipp("127.0.0.2", 2);
    auto third = sipp("127.0.0.3", 1);
    ASSERT_TRUE(listeningOn("127.0.0.2", 5060) && listeningOn("127.0.0.3", 5060)) << readAll(dir / "sipp.out");

    Endpoint holder("failover");
    pjsip_endpoint *endpt = holder.get();
    ASSERT_NE(startTcp(endpt), nullptr);
    Recorder rec("failover-caller", endpt);

    // Refused at .1, answered at .2; the next request goes to .2 at once.
    EXPECT_EQ(options(endpt, rec), 200);
    EXPECT_EQ(endpt->cur_server_idx.load(), 1u);
    EXPECT_EQ(options(endpt, rec), 200);
    EXPECT_EQ(endpt->cur_server_idx.load(), 1u);
    EXPECT_EQ(second->waitExit({endpt}), 0) << readAll(dir / "sipp.out");
    // .2 is gone: on to .3.
    EXPECT_EQ(options(endpt, rec), 200);
    EXPECT_EQ(endpt->cur_server_idx.load(), 2u);
    EXPECT_EQ(third->waitExit({endpt}), 0) << readAll(dir / "sipp.out");
    // Nobody left at the end of the list: the request fails and the index starts over.
    EXPECT_EQ(options(endpt, rec), 503);
    EXPECT_EQ(endpt->cur_server_idx.load(), 0u);
}
