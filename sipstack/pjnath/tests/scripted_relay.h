// A TURN relay on loopback for tests: it allocates through the 401 challenge, or stays
// silent, and never answers anything else (a deallocation included), counting what came.
#pragma once

#include <pjnath/ice_strans.h>
#include <pjnath/stun_auth.h>

#include "stun_test_util.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace stuntest {

// Everything is received and answered in one callback on the loop passed in, so the relay works
// only while that loop runs, and the loop must outlive it because the destructor unregisters the
// socket there. The callback captures this, hence no copying. The counters are atomic, so a test
// can read them while another thread runs the loop.
class ScriptedRelay {
public:
    ScriptedRelay(pj::EventLoop &loop, bool answers) : loop_(loop) {
        // Realm, user and password must match the 401 challenge below and cfg(), or the client
        // derives a different key and rejects the signed success.
        pj_stun_create_key(pj_stun_auth_type::LongTerm, "example.test", "alice", "secret", &key_);
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // Port 0 lets the kernel choose a free port; getsockname then writes it into addr_, where
        // cfg() and port() read it.
        addr_ = addr("127.0.0.1:0");
        socklen_t len = sizeof(sockaddr_in);
        ::bind(fd_, &addr_.addr, len);
        ::getsockname(fd_, &addr_.addr, &len);
        loop_.addSocket(fd_, pj::kIoRead, [this, answers](std::uint32_t) {
            std::uint8_t buf[1500];
            pj_sockaddr src{};
            socklen_t l = sizeof(src);
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, &src.addr, &l);
            pj_stun_msg req;
            if (n <= 0 || pj_stun_msg_decode({buf, std::size_t(n)}, PJ_STUN_IS_DATAGRAM, &req) != PJ_SUCCESS) return;
            // Counted before the check of answers, so a silent relay counts deallocations too.
            if (PJ_STUN_GET_METHOD(req.type) == PJ_STUN_REFRESH_METHOD) {
                const pj_stun_attr *life = req.find(PJ_STUN_ATTR_LIFETIME);
                if (life && life->value == 0) ++deallocations_;
            }
            if (!answers || PJ_STUN_GET_METHOD(req.type) != PJ_STUN_ALLOCATE_METHOD) return;
            std::vector<std::uint8_t> pkt;
            // Whether MESSAGE-INTEGRITY is present tells the first request from the one repeated
            // after the challenge.
            if (!req.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY)) {
                pj_stun_msg challenge = pj_stun_msg_create_response(req, 401);
                challenge.add_string(PJ_STUN_ATTR_REALM, "example.test");
                challenge.add_string(PJ_STUN_ATTR_NONCE, "n1");
                pkt = signedPacket(challenge, {});
            } else {
                pj_stun_msg ok = pj_stun_msg_create_response(req);
                pj_sockaddr relayed = addr("198.51.100.9");
                // The first success relays at port 40000 and the next at 40001; the same counter
                // is what allocations() returns.
                pj_sockaddr_set_port(&relayed, 40000 + nextPort_++);
                ok.add_addr(PJ_STUN_ATTR_XOR_RELAYED_ADDR, relayed);
                ok.add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, src);
                ok.add_uint(PJ_STUN_ATTR_LIFETIME, 600);
                pkt = signedPacket(ok, key_);
            }
            ::sendto(fd_, pkt.data(), pkt.size(), 0, &src.addr, l);
        });
    }
    ~ScriptedRelay() {
        // Unregister before closing, since the kernel may reuse a closed descriptor number while
        // the loop still watches it.
        loop_.removeSocket(fd_);
        ::close(fd_);
    }
    ScriptedRelay(const ScriptedRelay &) = delete;
    ScriptedRelay &operator=(const ScriptedRelay &) = delete;

    pj_ice_strans_turn_cfg cfg() const {
        pj_ice_strans_turn_cfg t;
        t.server = "127.0.0.1";
        t.port = pj_sockaddr_get_port(&addr_);
        t.auth_cred.type = pj_stun_auth_type::LongTerm;
        t.auth_cred.username = "alice";
        t.auth_cred.password = "secret";
        return t;
    }
    unsigned port() const { return pj_sockaddr_get_port(&addr_); }
    unsigned allocations() const { return nextPort_; }
    // Refresh requests with lifetime 0 received (and left unanswered).
    unsigned deallocations() const { return deallocations_; }

private:
    pj::EventLoop &loop_;
    int fd_ = -1;
    pj_sockaddr addr_{};
    std::vector<std::uint8_t> key_;
    std::atomic<unsigned> nextPort_{0};
    std::atomic<unsigned> deallocations_{0};
};

}  // namespace stuntest
