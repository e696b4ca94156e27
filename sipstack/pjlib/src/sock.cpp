/*
 * Builds, parses, compares and prints IPv4 and IPv6 socket addresses, and binds sockets to random
 * ports. The family field selects which member of pj_sockaddr is read, and ports are kept in
 * network order and converted on access. Parsing splits the text into host and port, then relies
 * on the same initialiser that callers use directly. Host names are not resolved: a non-empty host
 * has to be a numeric address.
 */
#include <pj/errno.h>
#include <pj/sock.h>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <cstring>

namespace {
std::string unbracket(std::string_view host) {
    // inet_pton does not accept brackets, so "[::1]" is reduced to "::1". The result is a
    // std::string because that function also needs a terminator.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}
}  // namespace

// An empty host leaves the address zeroed, which is the wildcard address. A bad port is refused
// before addr is touched, but a bad host leaves it partly filled.
pj_status_t pj_sockaddr_init(int af, pj_sockaddr *addr, std::string_view host, unsigned port) {
    if (!addr || port > 65535) return PJ_EINVAL;
    std::memset(addr, 0, sizeof(*addr));
    std::string text = unbracket(host);
    if (af == AF_INET) {
        addr->ipv4.sin_family = AF_INET;
        addr->ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
        if (!text.empty() && inet_pton(AF_INET, text.c_str(), &addr->ipv4.sin_addr) != 1) return PJ_EINVAL;
        return PJ_SUCCESS;
    }
    if (af == AF_INET6) {
        addr->ipv6.sin6_family = AF_INET6;
        addr->ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (!text.empty() && inet_pton(AF_INET6, text.c_str(), &addr->ipv6.sin6_addr) != 1) return PJ_EINVAL;
        return PJ_SUCCESS;
    }
    return PJ_EAFNOTSUP;
}

pj_status_t pj_sockaddr_parse(int af, std::string_view text, pj_sockaddr *addr) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return PJ_EINVAL;
        // The brackets stay on here, as the later steps strip them.
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return PJ_EINVAL;
            port = text.substr(close + 2);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon separates host and port. An unbracketed IPv6 address such as "::1" has
        // more, so it is taken whole and gets port 0.
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned p = 0;
    if (!port.empty()) {
        auto r = std::from_chars(port.data(), port.data() + port.size(), p);
        // All characters must be consumed: "80x" stops at the x and fails, as does a number too
        // large for the type or for a port.
        if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) return PJ_EINVAL;
    }
    int family = af;
    // With AF_UNSPEC the family comes from the text itself, so an empty host fails here, although
    // it is accepted for a given family.
    if (family == AF_UNSPEC && !pj_is_ip_literal(host, &family)) return PJ_EINVAL;
    return pj_sockaddr_init(family, addr, host, p);
}

unsigned pj_sockaddr_get_port(const pj_sockaddr *addr) {
    if (addr->addr.sa_family == AF_INET) return ntohs(addr->ipv4.sin_port);
    if (addr->addr.sa_family == AF_INET6) return ntohs(addr->ipv6.sin6_port);
    return 0;
}

// The port is expected to fit in 16 bits; other families are left unchanged.
void pj_sockaddr_set_port(pj_sockaddr *addr, unsigned port) {
    if (addr->addr.sa_family == AF_INET) addr->ipv4.sin_port = htons(static_cast<std::uint16_t>(port));
    else if (addr->addr.sa_family == AF_INET6) addr->ipv6.sin6_port = htons(static_cast<std::uint16_t>(port));
}

int pj_sockaddr_get_len(const pj_sockaddr *addr) {
    if (addr->addr.sa_family == AF_INET) return sizeof(sockaddr_in);
    if (addr->addr.sa_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

bool pj_sockaddr_has_addr(const pj_sockaddr *addr) {
    if (addr->addr.sa_family == AF_INET) return addr->ipv4.sin_addr.s_addr != 0;
    if (addr->addr.sa_family == AF_INET6) return !IN6_IS_ADDR_UNSPECIFIED(&addr->ipv6.sin6_addr);
    return false;
}

// Orders by family, then address, then port. Address bytes are in network order, so memcmp gives
// numeric order; IPv6 scope and flow label play no part.
int pj_sockaddr_cmp(const pj_sockaddr *a, const pj_sockaddr *b) {
    if (a->addr.sa_family != b->addr.sa_family) return a->addr.sa_family < b->addr.sa_family ? -1 : 1;
    int c = 0;
    if (a->addr.sa_family == AF_INET) c = std::memcmp(&a->ipv4.sin_addr, &b->ipv4.sin_addr, sizeof(in_addr));
    else if (a->addr.sa_family == AF_INET6) c = std::memcmp(&a->ipv6.sin6_addr, &b->ipv6.sin6_addr, sizeof(in6_addr));
    if (c != 0) return c < 0 ? -1 : 1;
    unsigned pa = pj_sockaddr_get_port(a), pb = pj_sockaddr_get_port(b);
    return pa == pb ? 0 : (pa < pb ? -1 : 1);
}

std::string pj_sockaddr_print(const pj_sockaddr *addr, unsigned flags) {
    char buf[INET6_ADDRSTRLEN] = "";
    bool v6 = addr->addr.sa_family == AF_INET6;
    if (addr->addr.sa_family == AF_INET) inet_ntop(AF_INET, &addr->ipv4.sin_addr, buf, sizeof(buf));
    else if (v6) inet_ntop(AF_INET6, &addr->ipv6.sin6_addr, buf, sizeof(buf));
    std::string out;
    // Bit 1 asks for the port, which needs brackets for IPv6, and bit 2 asks for brackets alone.
    // With port 5060, flags 1 gives "[::1]:5060", 2 gives "[::1]" and 0 gives "::1".
    bool brackets = v6 && (flags & 3);
    if (brackets) out += '[';
    out += buf;
    if (brackets) out += ']';
    if (flags & 1) {
        out += ':';
        out += std::to_string(pj_sockaddr_get_port(addr));
    }
    return out;
}

// af is written only when the text is an address, so callers keep their value otherwise.
bool pj_is_ip_literal(std::string_view host, int *af) {
    std::string text = unbracket(host);
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        if (af) *af = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (af) *af = AF_INET6;
        return true;
    }
    return false;
}

pj_status_t pj_sock_bind_random(int fd, const pj_sockaddr *addr, pj_uint16_t portRange, pj_uint16_t maxTry) {
    if (fd < 0 || !addr || pj_sockaddr_get_len(addr) == 0) return PJ_EINVAL;
    pj_sockaddr a = *addr;
    unsigned base = pj_sockaddr_get_port(addr);
    // Without a base port or a range there is a single attempt, and port 0 lets the kernel choose.
    if (base == 0 || portRange == 0) {
        if (::bind(fd, &a.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&a))) != 0) return pj_get_netos_error();
        return PJ_SUCCESS;
    }
    // Both ends are included: base 4000 with range 10 offers 4000 to 4010. Base 65000 with range
    // 1000 is capped at 65535.
    unsigned top = std::min(65535u, base + portRange);
    static thread_local std::minstd_rand rng{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(base, top);
    pj_status_t last = PJ_ETOOMANY;
    // At least one attempt is made even if maxTry is 0. Picks are independent, so a port may be
    // tried twice, and the last bind error is returned.
    for (unsigned i = 0; i < std::max<unsigned>(maxTry, 1); ++i) {
        pj_sockaddr_set_port(&a, pick(rng));
        if (::bind(fd, &a.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&a))) == 0) return PJ_SUCCESS;
        last = pj_get_netos_error();
    }
    return last;
}
