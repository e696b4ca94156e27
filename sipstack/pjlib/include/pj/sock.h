// Socket addresses of either family, as the transports and resolvers pass them.
#pragma once

#include <pj/types.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

union pj_sockaddr {
    sockaddr addr;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
};

inline constexpr int pj_AF_INET() { return AF_INET; }
inline constexpr int pj_AF_INET6() { return AF_INET6; }
inline constexpr int pj_AF_UNSPEC() { return AF_UNSPEC; }

// Sets family, address (an IPv4 or IPv6 literal; empty: any) and port.
// PJ_EINVAL when the text is not a literal of that family.
pj_status_t pj_sockaddr_init(int af, pj_sockaddr *addr, std::string_view host, unsigned port);
// Parses "host", "host:port", "[v6]" or "[v6]:port" (literals only).
pj_status_t pj_sockaddr_parse(int af, std::string_view text, pj_sockaddr *addr);
unsigned pj_sockaddr_get_port(const pj_sockaddr *addr);
void pj_sockaddr_set_port(pj_sockaddr *addr, unsigned port);
// 16 for IPv4, 28 for IPv6, 0 otherwise.
int pj_sockaddr_get_len(const pj_sockaddr *addr);
bool pj_sockaddr_has_addr(const pj_sockaddr *addr);
// Compares family, address and port; 0 when equal.
int pj_sockaddr_cmp(const pj_sockaddr *a, const pj_sockaddr *b);
// "1.2.3.4" / "::1" (flags & 1: with port as "1.2.3.4:5" / "[::1]:5"; flags & 2: brackets around IPv6).
std::string pj_sockaddr_print(const pj_sockaddr *addr, unsigned flags = 0);
// Whether the text is an IPv4 or IPv6 literal (brackets allowed around IPv6).
bool pj_is_ip_literal(std::string_view host, int *af = nullptr);

// Binds fd to addr. With a port and a range, tries up to maxTry ports chosen at random
// from port .. port + range (a range of 0 binds the port itself); answers the last
// failure when every try failed. Ports above 65535 are never tried.
pj_status_t pj_sock_bind_random(int fd, const pj_sockaddr *addr, pj_uint16_t portRange, pj_uint16_t maxTry);
