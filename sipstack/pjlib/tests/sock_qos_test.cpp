// Quality of service of a socket: the traffic types' DSCP values and priorities, explicit
// values in their place, and the TLS socket's direct connect that applies them.
#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/sock_qos.h>
#include <pj/ssl_sock.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace {

// Reads the marks back from the kernel, so the tests see what the socket really carries and not
// what the call reported. The flag must fit the socket's family, since IPv4 and IPv6 keep the byte
// under different options.
std::pair<int, int> qosOf(int fd, bool v6 = false) {
    int tos = 0, prio = 0;
    socklen_t len = sizeof(tos);
    if (v6) getsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, &len);
    else getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
    // getsockopt overwrites len with the size it returned, so it is set again before the second
    // call.
    len = sizeof(prio);
    getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, &len);
    // The DSCP is the upper six bits of the byte and the lower two belong to ECN. Voice, for
    // example, is read as 184, and 184 >> 2 is 46.
    return {tos >> 2, prio};
}

// Closes its socket at the end of the scope, also when an ASSERT returns early from the test.
struct Fd {
    int fd;
    explicit Fd(int af, int type = SOCK_DGRAM) : fd(::socket(af, type, 0)) {}
    ~Fd() { ::close(fd); }
};

}  // namespace

TEST(SockQos, TrafficTypesAndExplicitValues) {
    struct Case {
        const char *name;
        pj_qos_type type;
        pj_uint8_t flags, dscp, prio;
        pj_status_t status;
        // For refused cases this is {0, 0}: a DSCP of 64 under the voice type must leave the
        // priority untouched too, so nothing is half applied.
        std::pair<int, int> seen;  // DSCP, priority
    } cases[] = {
        {"best effort sets nothing", PJ_QOS_TYPE_BEST_EFFORT, 0, 0, 0, PJ_SUCCESS, {0, 0}},
        {"background", PJ_QOS_TYPE_BACKGROUND, 0, 0, 0, PJ_SUCCESS, {8, 1}},
        {"video", PJ_QOS_TYPE_VIDEO, 0, 0, 0, PJ_SUCCESS, {34, 5}},
        {"voice", PJ_QOS_TYPE_VOICE, 0, 0, 0, PJ_SUCCESS, {46, 6}},
        {"control", PJ_QOS_TYPE_CONTROL, 0, 0, 0, PJ_SUCCESS, {24, 4}},
        {"signalling", PJ_QOS_TYPE_SIGNALLING, 0, 0, 0, PJ_SUCCESS, {40, 4}},
        {"explicit values replace the type's", PJ_QOS_TYPE_VOICE, PJ_QOS_PARAM_HAS_DSCP | PJ_QOS_PARAM_HAS_SO_PRIO, 63,
         2, PJ_SUCCESS, {63, 2}},
        {"a DSCP past six bits is refused", PJ_QOS_TYPE_VOICE, PJ_QOS_PARAM_HAS_DSCP, 64, 0, PJ_EINVAL, {0, 0}},
        {"an unknown type is refused", static_cast<pj_qos_type>(9), 0, 0, 0, PJ_EINVAL, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for every case starts with both marks at 0, so no case can pass on what an
        // earlier one set.
        Fd udp(AF_INET);
        pj_qos_params params;
        params.flags = c.flags;
        params.dscp_val = c.dscp;
        params.so_prio = c.prio;
        // The flags decide which fields of params count. With flags 0 the zeros in dscp_val and
        // so_prio are passed over, and voice still ends at 46 and 6.
        EXPECT_EQ(pj_sock_apply_qos2(udp.fd, c.type, &params, 4, "qos_test", "test socket"), c.status);
        EXPECT_EQ(qosOf(udp.fd), c.seen);
    }
    // An IPv6 socket carries the DSCP in its traffic class.
    Fd v6(AF_INET6);
    ASSERT_GE(v6.fd, 0);
    // Null parameters leave the type's own values in force, and null names for the log are
    // accepted.
    EXPECT_EQ(pj_sock_apply_qos2(v6.fd, PJ_QOS_TYPE_VOICE, nullptr, 4, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_EQ(qosOf(v6.fd, true), std::make_pair(46, 6));
}

// Connects are never accepted here; the kernel completes them from the listen backlog. What is
// checked is the immediate return value and, for voice, the marks on the connecting socket.
TEST(SockQos, TlsDirectConnectAppliesItAndEndsOnAFailureThatCounts) {
    Fd listener(AF_INET, SOCK_STREAM);
    pj_sockaddr addr{};
    pj_sockaddr_init(AF_INET, &addr, "127.0.0.1", 0);
    ASSERT_EQ(::bind(listener.fd, &addr.addr, sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(listener.fd, 4), 0);
    // The bind asked for port 0, so the port the kernel picked has to be read back into addr
    // before anything can connect to it.
    socklen_t len = sizeof(addr);
    ::getsockname(listener.fd, &addr.addr, &len);

    // Best effort marks nothing by itself, so in the last two cases DSCP 64 is the only possible
    // failure, and the ignore flag alone decides between PJ_EINVAL and PJ_EPENDING.
    struct Case {
        const char *name;
        pj_qos_type type;
        pj_uint8_t flags, dscp;
        bool ignore;
        pj_status_t status;
    } cases[] = {
        {"voice", PJ_QOS_TYPE_VOICE, 0, 0, false, PJ_EPENDING},
        {"DSCP 64 counted", PJ_QOS_TYPE_BEST_EFFORT, PJ_QOS_PARAM_HAS_DSCP, 64, false, PJ_EINVAL},
        {"DSCP 64 ignored", PJ_QOS_TYPE_BEST_EFFORT, PJ_QOS_PARAM_HAS_DSCP, 64, true, PJ_EPENDING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pj::EventLoop loop;
        pj_ssl_sock_param param;
        pj_ssl_sock_param_default(&param);
        param.loop = &loop;
        param.qos_type = c.type;
        param.qos_params.flags = c.flags;
        param.qos_params.dscp_val = c.dscp;
        param.qos_ignore_error = c.ignore;
        pj_ssl_sock_t *sock = nullptr;
        ASSERT_EQ(pj_ssl_sock_create(&param, &sock), PJ_SUCCESS);
        EXPECT_EQ(pj_ssl_sock_start_connect(sock, nullptr, &addr, sizeof(sockaddr_in)), c.status);
        if (c.status == PJ_EPENDING && c.type == PJ_QOS_TYPE_VOICE) {
            pj_ssl_sock_info info;
            ASSERT_EQ(pj_ssl_sock_get_info(sock, &info), PJ_SUCCESS);
            // Our end of the connection: the one socket bound to the local address.
            int found = 0;
            // The descriptor is found by its address: getsockname fails on closed numbers and on
            // files that are no sockets, and the listener is skipped. The scan starts after the
            // three standard streams.
            for (int fd = 3; fd < 1024; ++fd) {
                pj_sockaddr local{};
                socklen_t l = sizeof(local);
                if (fd == listener.fd || ::getsockname(fd, &local.addr, &l) != 0) continue;
                if (pj_sockaddr_cmp(&local, &info.local_addr) != 0) continue;
                EXPECT_EQ(qosOf(fd), std::make_pair(46, 6));
                ++found;
            }
            // Without this count the check inside the loop could pass by never having run.
            EXPECT_EQ(found, 1);
        }
        pj_ssl_sock_close(sock);
    }
}
