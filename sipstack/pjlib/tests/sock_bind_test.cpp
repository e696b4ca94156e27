#include <pj/errno.h>
#include <pj/sock.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace {
int boundPort(int fd) {
    pj_sockaddr a{};
    socklen_t len = sizeof(a);
    getsockname(fd, &a.addr, &len);
    return static_cast<int>(pj_sockaddr_get_port(&a));
}
}  // namespace

TEST(SockBindRandom, StaysInsideTheRangeAndReportsAFullRange) {
    // A free base: the kernel's pick, with the ports above it tried at random.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    pj_sockaddr any{};
    pj_sockaddr_init(AF_INET, &any, "127.0.0.1", 0);
    ASSERT_EQ(pj_sock_bind_random(probe, &any, 10, 5), PJ_SUCCESS);  // port 0: range ignored
    int base = boundPort(probe);
    ::close(probe);
    ASSERT_GT(base, 0);
    base = std::min(base, 65535 - 3);

    pj_sockaddr a{};
    pj_sockaddr_init(AF_INET, &a, "127.0.0.1", static_cast<unsigned>(base));
    std::set<int> used;
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        fds.push_back(fd);
        pj_status_t st = pj_sock_bind_random(fd, &a, 3, 100);
        if (st != PJ_SUCCESS) continue;  // another process may hold a port of the range
        int p = boundPort(fd);
        EXPECT_GE(p, base);
        EXPECT_LE(p, base + 3);
        EXPECT_TRUE(used.insert(p).second);
    }
    // Every port of the range is ours now (or taken): the next bind fails with the OS error.
    if (used.size() == 4) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(pj_sock_bind_random(fd, &a, 3, 20), PJ_STATUS_FROM_OS(EADDRINUSE));
        ::close(fd);
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(pj_sock_bind_random(-1, &a, 0, 1), PJ_EINVAL);
}
