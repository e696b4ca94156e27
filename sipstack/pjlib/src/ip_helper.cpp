/*
 * Decides whether the host can really use IPv4 or IPv6, and lists the addresses of its running
 * interfaces. The usability checks ask which source address the system would choose for outgoing
 * traffic, then refuse special ranges; the IPv6 check also needs a name lookup to succeed. Both
 * the source address query and the enumeration can be replaced by a hook held in an atomic
 * pointer, while the probed host name is guarded by a mutex.
 */
#include "pj/ip_helper.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "pj/addr_resolv.h"
#include "pj/errno.h"

namespace {

std::atomic<pj_source_addr_probe> probeHook{nullptr};
std::mutex hostLock;
std::string probeHost = "sip.kst.example";

// The local address a datagram socket connected outwards gets.
pj_status_t routedSource(int af, pj_sockaddr *out) {
    pj_sockaddr dst{};
    pj_sockaddr_init(af, &dst, af == AF_INET6 ? "1::1" : "1.1.1.1", 53);
    int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return pj_get_netos_error();
    pj_status_t st = PJ_SUCCESS;
    socklen_t len = sizeof(*out);
    // Connecting a datagram socket sends no packet. It makes the kernel choose a route and a
    // source address, which getsockname then reads back.
    if (::connect(fd, &dst.addr, static_cast<socklen_t>(pj_sockaddr_get_len(&dst))) != 0 ||
        ::getsockname(fd, &out->addr, &len) != 0)
        st = pj_get_netos_error();
    ::close(fd);
    return st;
}

pj_status_t sourceAddr(int af, pj_sockaddr *out) {
    std::memset(out, 0, sizeof(*out));
    pj_source_addr_probe hook = probeHook.load();
    return hook ? hook(af, out) : routedSource(af, out);
}

// (address AND mask) == prefix over the first `bits` bits.
bool inPrefix(const std::uint8_t *addr, const std::uint8_t *prefix, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) {
        // Bits are counted from the most significant one, so i = 9 is bit 6 of byte 1. With fe80
        // and 10 bits, febf matches and fec0 does not.
        const unsigned byte = i / 8, bit = 7 - i % 8;
        if (((addr[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
    }
    return true;
}

}  // namespace

int pj_host_has_usable_ipv6() {
    pj_sockaddr src;
    if (sourceAddr(AF_INET6, &src) != PJ_SUCCESS || src.addr.sa_family != AF_INET6) return 0;
    const auto *a = src.ipv6.sin6_addr.s6_addr;
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const std::uint8_t linkLocal[16] = {0xfe, 0x80};
    static const std::uint8_t any[16] = {};
    if (inPrefix(a, loopback, 128) || inPrefix(a, linkLocal, 10) || inPrefix(a, any, 128)) return 0;
    std::string host;
    {
        std::lock_guard<std::mutex> g(hostLock);
        // Copied so that the lock is not held during the lookup, and because name only points into
        // this string.
        host = probeHost;
    }
    pj_str_t name{host.data(), static_cast<pj_ssize_t>(host.size())};
    pj_addrinfo ai[1];
    unsigned count = 1;
    return pj_getaddrinfo_cached(AF_INET6, &name, &count, ai, nullptr) == PJ_SUCCESS ? 1 : 0;
}

int pj_host_has_usable_ipv4() {
    pj_sockaddr src;
    if (sourceAddr(AF_INET, &src) != PJ_SUCCESS || src.addr.sa_family != AF_INET) return 0;
    const auto *a = reinterpret_cast<const std::uint8_t *>(&src.ipv4.sin_addr);
    static const std::uint8_t p127[4] = {127}, p0[4] = {0}, p192[4] = {192, 0, 0}, p169[4] = {169, 254};
    // The 192 entry is compared over 24 bits, so its third byte must be 0 as well: 192.0.0.x is
    // refused, 192.0.2.x is not.
    if (inPrefix(a, p127, 8) || inPrefix(a, p0, 8) || inPrefix(a, p192, 24) || inPrefix(a, p169, 16)) return 0;
    return 1;
}

void pj_ipv6_probe_set_host(std::string host) {
    std::lock_guard<std::mutex> g(hostLock);
    probeHost = std::move(host);
}

void pj_set_source_addr_probe(pj_source_addr_probe probe) { probeHook.store(probe); }

namespace {
std::atomic<pj_ip_interface_enum> enumHook{nullptr};
}  // namespace

void pj_set_ip_interface_enum(pj_ip_interface_enum hook) { enumHook.store(hook); }

// On entry count is the capacity of ifs, on success the number filled in. Further matches are
// dropped without an error, and a capacity of 0 ends in PJ_ENOTFOUND.
pj_status_t pj_enum_ip_interface(int af, unsigned *count, pj_sockaddr ifs[]) {
    if (!count || (*count > 0 && !ifs) || (af != AF_INET && af != AF_INET6)) return PJ_EINVAL;
    if (pj_ip_interface_enum hook = enumHook.load()) return hook(af, count, ifs);
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return pj_get_netos_error();
    unsigned found = 0;
    for (ifaddrs *it = list; it && found < *count; it = it->ifa_next) {
        const unsigned flags = it->ifa_flags;
        // An interface entry may have no address at all, so the pointer is tested before the
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != af) continue;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
        std::memset(&ifs[found], 0, sizeof(ifs[found]));
        // Only the size of the family's own structure is copied, since the source need not be as
        // large as pj_sockaddr.
        std::memcpy(&ifs[found], it->ifa_addr, af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        ++found;
    }
    ::freeifaddrs(list);
    *count = found;
    return found ? PJ_SUCCESS : PJ_ENOTFOUND;
}
