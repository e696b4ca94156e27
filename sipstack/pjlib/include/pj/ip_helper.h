// Whether this host has a usable IPv4 or IPv6 path, judged from the source address the
// routing table picks towards the outside (nothing is sent).
#pragma once

#include <pj/sock.h>
#include <pj/types.h>

#include <string>

// 1 when the default IPv6 source is neither ::1, link-local (fe80::/10) nor ::, and the
// service's host name resolves for IPv6; else 0.
int pj_host_has_usable_ipv6();
// 1 when the default IPv4 source lies outside 127/8, 0/8, 192.0.0/24 and 169.254/16; else 0.
int pj_host_has_usable_ipv4();

// The name the IPv6 probe resolves (a setting: "sip.kst.example" by default).
void pj_ipv6_probe_set_host(std::string host);
// Replaces the source-address lookup (tests); null restores the routing table's.
using pj_source_addr_probe = pj_status_t (*)(int af, pj_sockaddr *out);
void pj_set_source_addr_probe(pj_source_addr_probe probe);

// The addresses of family af (AF_INET or AF_INET6) on interfaces that are up and running and
// not loopback, at most *count of them; *count becomes the number written. PJ_ENOTFOUND when
// there is none, PJ_EINVAL for bad arguments.
pj_status_t pj_enum_ip_interface(int af, unsigned *count, pj_sockaddr ifs[]);
// Replaces the interface listing (tests); null restores the system's.
using pj_ip_interface_enum = pj_status_t (*)(int af, unsigned *count, pj_sockaddr ifs[]);
void pj_set_ip_interface_enum(pj_ip_interface_enum hook);
