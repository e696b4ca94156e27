// A stand-in for the service's TURN front end: accepts TCP, reads exactly the 52-byte
// pseudo TLS ClientHello, closes on any difference, answers with a record that starts
// 0x16, then splices the connection to coturn's plain TCP port. Switches make it answer
// the way broken or unusual front ends do, and add the relay node id to ALLOCATE successes
// (integrity and fingerprint recomputed), on TCP and with --udp on UDP too.
#include <pjnath/stun_auth.h>
#include <pjnath/stun_msg.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Parses the switches into opt and derives gKey before any thread starts; the threads then only
// read them. Each accepted connection gets its own detached thread in serveTcp, which checks the
// hello, answers it, connects to the target and copies bytes both ways. Client bytes pass as they
// come, while relay bytes are cut into messages by relayFrames and go through rewrite. With --udp
// one more thread runs serveUdp, which keeps one upstream socket per client address and sends the
// replies through the same rewrite.
struct Options {
    std::string listen = "127.0.0.1:443";
    std::string target = "127.0.0.1:3478";
    unsigned answerLen = 84;
    std::uint8_t firstByte = 0x16;
    bool split = false;
    bool holdPadding = false;
    bool udp = false;
    // Any negative value leaves the messages alone, so 0 is a usable node id.
    long nodeId = -1;
    std::string user = "alice", password = "secret", realm = "example.test";
} opt;

// Filled once in main, after the switches are read; rewrite signs changed messages with it.
std::vector<std::uint8_t> gKey;

const char *kUsage =
    "kst_ptls_shim --listen IP:PORT --target IP:PORT [switches]\n"
    "  --answer-len N    length of the answer to the hello (84; 83 is one short)\n"
    "  --first-byte B    first byte of the answer (0x16; 0x15 is a TLS alert)\n"
    "  --split           send the answer in two parts, 50 ms apart\n"
    "  --hold-padding    send the padding of each ChannelData message 50 ms after it\n"
    "  --node-id N       add X_TURN_NODEID N to ALLOCATE successes\n"
    "  --user U --password P --realm R   long-term credentials for the recomputed integrity\n"
    "  --udp             also relay UDP on the listen port to the target's UDP port\n";

// The hello every relay connection starts with.
std::vector<std::uint8_t> expectedHello() {
    // The parts add up to 15 + 28 + 9 = 52 bytes, the size serveTcp reads before it compares. Both
    // must change together.
    std::vector<std::uint8_t> h = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x29, 0x03, 0x01,
                                   0xaa, 0xbb, 0xcc, 0xdd};
    // The bytes count from 1 to 28 so that their hex digits read as decimal: 28 gives 2 * 16 + 8 =
    // 40, which is 0x28.
    for (int i = 1; i <= 28; ++i) h.push_back(static_cast<std::uint8_t>((i / 10) * 16 + i % 10));
    const std::uint8_t tail[] = {0x00, 0x00, 0x02, 0x00, 0x18, 0x01, 0x00, 0x00, 0x00};
    h.insert(h.end(), tail, tail + sizeof(tail));
    return h;
}

sockaddr_in parseAddr(const std::string &text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    auto colon = text.rfind(':');
    inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1)));
    return a;
}

bool writeAll(int fd, const std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error; otherwise SIGPIPE would end the process and the other
        // connections with it.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool readExactly(int fd, std::uint8_t *p, std::size_t n, int timeoutMs) {
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        // The timeout bounds each wait for more bytes, not the whole read.
        if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
        // Asks for no more than is still missing, so bytes a client sends right behind its hello
        // stay in the socket for the relay loop.
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void pause50() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// An ALLOCATE success gains the node id before its integrity; others pass unchanged.
std::vector<std::uint8_t> rewrite(const std::uint8_t *p, std::size_t n) {
    std::vector<std::uint8_t> in(p, p + n);
    if (opt.nodeId < 0) return in;
    pj_stun_msg m;
    // Whatever does not decode as STUN, such as ChannelData, and any other message type goes out
    // byte for byte. The callers pass one whole message at a time, on TCP as well.
    if (pj_stun_msg_decode(in, PJ_STUN_IS_DATAGRAM, &m) != PJ_SUCCESS ||
        m.type != PJ_STUN_MSG_TYPE(PJ_STUN_ALLOCATE_METHOD, PJ_STUN_SUCCESS_CLASS))
        return in;
    // Copying the decoded message keeps its header; only the attribute list is rebuilt. m stays
    // intact because it is asked below which closing attributes it had.
    pj_stun_msg out = m;
    out.attrs.clear();
    for (const pj_stun_attr &a : m.attrs)
        if (a.type != PJ_STUN_ATTR_MESSAGE_INTEGRITY && a.type != PJ_STUN_ATTR_FINGERPRINT) out.attrs.push_back(a);
    // The node id has to precede the integrity: STUN receivers ignore ordinary attributes behind
    // MESSAGE-INTEGRITY, and FINGERPRINT must come last.
    out.add_uint(X_TURN_NODEID, static_cast<std::uint64_t>(opt.nodeId));
    if (m.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY)) out.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    if (m.find(PJ_STUN_ATTR_FINGERPRINT)) out.add(PJ_STUN_ATTR_FINGERPRINT);
    std::vector<std::uint8_t> pkt;
    // The encoder is given gKey for the integrity, so --user, --password and --realm must match
    // the relay's account or clients will reject the message. If encoding fails, the original goes
    // out.
    if (pj_stun_msg_encode(out, gKey, &pkt) != PJ_SUCCESS) return in;
    std::fprintf(stderr, "shim: node id %ld added to an ALLOCATE success\n", opt.nodeId);
    return pkt;
}

// Relays the relay's stream to the client one message at a time, so that messages can be
// rewritten and ChannelData padding held back.
bool relayFrames(int from, int to, std::vector<std::uint8_t> &buf) {
    std::uint8_t chunk[4096];
    // One recv per call, made when poll has reported the relay socket. A message that is still
    // incomplete stays in buf for the next call, so the caller must pass the same buffer for the
    // whole connection.
    ssize_t r = ::recv(from, chunk, sizeof(chunk), 0);
    if (r <= 0) return false;
    buf.insert(buf.end(), chunk, chunk + r);
    for (;;) {
        // Both kinds of message carry their length in bytes 2 and 3, so four bytes are enough to
        // find the end.
        if (buf.size() < 4) return true;
        // The top two bits tell the kinds apart: STUN messages start with 00, ChannelData with 01,
        // as channel numbers begin at 0x4000.
        bool channel = (buf[0] & 0xC0) == 0x40;
        std::size_t len = (std::size_t(buf[2]) << 8) | buf[3];
        // The length field leaves out the header, which is 4 bytes for ChannelData and 20 for
        // STUN.
        std::size_t body = channel ? 4 + len : 20 + len;
        // On a stream ChannelData is padded to a multiple of four, and the length does not count
        // the padding. A length of 5 gives body 9 and whole (9 + 3) & ~3 = 12, so 3 padding bytes.
        std::size_t whole = channel ? (body + 3) & ~std::size_t(3) : body;
        if (buf.size() < whole) return true;
        bool ok;
        if (channel) {
            ok = writeAll(to, buf.data(), opt.holdPadding ? body : whole);
            if (ok && opt.holdPadding && whole > body) {
                pause50();
                ok = writeAll(to, buf.data() + body, whole - body);
            }
        } else {
            auto msg = rewrite(buf.data(), whole);
            ok = writeAll(to, msg.data(), msg.size());
        }
        if (!ok) return false;
        // Drops the size that was received, not the size sent: rewrite may have made the message
        // longer.
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(whole));
    }
}

void serveTcp(int client) {
    std::vector<std::uint8_t> hello(52);
    // Waits up to 5 seconds for more of the hello; silence, an early close and a wrong byte are
    // all refused without an answer.
    if (!readExactly(client, hello.data(), hello.size(), 5000) || hello != expectedHello()) {
        std::fprintf(stderr, "shim: hello refused\n");
        ::close(client);
        return;
    }
    std::vector<std::uint8_t> answer(opt.answerLen, 0);
    answer[0] = opt.firstByte;
    if (answer.size() >= 5) {
        answer[1] = 0x03;
        answer[2] = 0x01;
        // The record length leaves out the 5 header bytes: an answer of 84 bytes carries 79, that
        // is 0x00 0x4f. It follows --answer-len, so a shorter answer is still a consistent record.
        answer[3] = static_cast<std::uint8_t>((answer.size() - 5) >> 8);
        answer[4] = static_cast<std::uint8_t>(answer.size() - 5);
    }
    // An 84-byte answer splits into 42 + 42, an 83-byte one into 41 + 42.
    std::size_t first = opt.split ? answer.size() / 2 : answer.size();
    writeAll(client, answer.data(), first);
    if (opt.split) {
        pause50();
        writeAll(client, answer.data() + first, answer.size() - first);
    }
    std::fprintf(stderr, "shim: hello answered with %zu bytes\n", answer.size());

    // The target is contacted only after the answer has gone out, so with the target down a client
    // sees a good answer followed by a close.
    int relay = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t = parseAddr(opt.target);
    if (::connect(relay, reinterpret_cast<sockaddr *>(&t), sizeof(t)) != 0) {
        ::close(relay);
        ::close(client);
        return;
    }
    int one = 1;
    // Without Nagle's delay small messages, and padding held back on purpose, leave when they are
    // written.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(relay, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<std::uint8_t> pending;
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {relay, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) break;
        // Any event counts, hang-up and error included: the recv then returns 0 or -1 and the loop
        // ends, closing both sockets.
        if (fds[0].revents) {
            std::uint8_t chunk[4096];
            ssize_t r = ::recv(client, chunk, sizeof(chunk), 0);
            if (r <= 0 || !writeAll(relay, chunk, static_cast<std::size_t>(r))) break;
        }
        if (fds[1].revents && !relayFrames(relay, client, pending)) break;
    }
    ::close(relay);
    ::close(client);
}

void serveUdp(const sockaddr_in &listenAddr) {
    int front = ::socket(AF_INET, SOCK_DGRAM, 0);
    // This runs on a detached thread that has no caller to report to, so a failed bind ends the
    // whole process.
    if (::bind(front, reinterpret_cast<const sockaddr *>(&listenAddr), sizeof(listenAddr)) != 0) {
        std::perror("shim: udp bind");
        std::exit(1);
    }
    sockaddr_in target = parseAddr(opt.target);
    // Maps a client's address and port, in network byte order, to its own socket and address. With
    // a socket for each client the target sees a different source port for each, and the receiving
    // socket tells whose reply it is.
    std::map<std::pair<std::uint32_t, std::uint16_t>, std::pair<int, sockaddr_in>> upstream;
    std::uint8_t buf[65536];
    for (;;) {
        // Rebuilt each round because upstream may have grown. Entry 0 is the front socket; a
        // socket opened in this round is polled from the next one.
        std::vector<pollfd> fds = {{front, POLLIN, 0}};
        for (auto &[k, v] : upstream) fds.push_back({v.first, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
        if (fds[0].revents) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t r = ::recvfrom(front, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (r > 0) {
                auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
                auto it = upstream.find(key);
                if (it == upstream.end()) {
                    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
                    ::connect(s, reinterpret_cast<sockaddr *>(&target), sizeof(target));
                    it = upstream.emplace(key, std::make_pair(s, from)).first;
                }
                ::send(it->second.first, buf, static_cast<std::size_t>(r), 0);
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            ssize_t r = ::recv(fds[i].fd, buf, sizeof(buf), 0);
            // An empty datagram or an error, such as a refused port reported on the connected
            // socket, is skipped and the client's entry stays.
            if (r <= 0) continue;
            for (auto &[k, v] : upstream)
                if (v.first == fds[i].fd) {
                    auto msg = rewrite(buf, static_cast<std::size_t>(r));
                    ::sendto(front, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&v.second), sizeof(v.second));
                }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the switch's value and moves i past it; a switch without its value prints the
        // usage and exits with 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen") opt.listen = next();
        else if (a == "--target") opt.target = next();
        else if (a == "--answer-len") opt.answerLen = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--first-byte") opt.firstByte = static_cast<std::uint8_t>(std::stoul(next(), nullptr, 0));
        else if (a == "--split") opt.split = true;
        else if (a == "--hold-padding") opt.holdPadding = true;
        else if (a == "--node-id") opt.nodeId = std::stol(next());
        else if (a == "--user") opt.user = next();
        else if (a == "--password") opt.password = next();
        else if (a == "--realm") opt.realm = next();
        else if (a == "--udp") opt.udp = true;
        else {
            std::fputs(kUsage, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    // Must follow the loop, since the credentials may come in any order, and precede the threads,
    // which read gKey without a lock.
    pj_stun_create_key(pj_stun_auth_type::LongTerm, opt.realm, opt.user, opt.password, &gKey);
    sockaddr_in listenAddr = parseAddr(opt.listen);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a restarted shim bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(lfd, reinterpret_cast<sockaddr *>(&listenAddr), sizeof(listenAddr)) != 0 || ::listen(lfd, 16) != 0) {
        std::perror("shim: listen");
        return 1;
    }
    if (opt.udp) std::thread(serveUdp, listenAddr).detach();
    for (;;) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c >= 0) std::thread(serveTcp, c).detach();
    }
}
