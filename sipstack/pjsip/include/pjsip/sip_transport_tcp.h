// TCP and TLS listeners. Each registers a factory with the transport manager
// that also creates outgoing connections; accepted connections become
// transports of the same type.
#pragma once

#include <pjsip/sip_transport.h>

#include <string>

struct pjsip_tcp_transport_cfg {
    int af = AF_INET;
    pj_sockaddr bind_addr{};     // address and port to listen on (port 0: any)
    pjsip_host_port addr_name;   // published address; empty: the bound one
    int keep_alive_interval = 90;  // seconds between CRLF keep-alives on idle connections; 0: none
};
void pjsip_tcp_transport_cfg_default(pjsip_tcp_transport_cfg *cfg, int af);
pj_status_t pjsip_tcp_transport_start3(pjsip_endpoint *endpt, const pjsip_tcp_transport_cfg *cfg,
                                       pjsip_tpfactory **factory);

struct pjsip_tls_setting {
    std::string ca_list_pem;   // PEM text of trusted certificates
    std::string ca_list_file;  // PEM file of trusted certificates
    std::string cert_file;     // local certificate chain (needed to accept connections)
    std::string privkey_file;
    std::string password;
    int method = 0;  // 0: TLS 1.2 or newer
    std::string ciphers;
    // The peer's certificate is always verified against the system store and the
    // configured trust, and its name checked; these decide whether a failure ends the connection.
    bool verify_server = true;
    bool verify_client = false;
    bool require_client_cert = false;
    pj_time_val timeout{0, 0};  // handshake time-out; zero: none
    int keep_alive_interval = 90;
    // Subject (from the common-name value on) of a development certificate that passes the
    // name check whatever the server's name; empty: none does.
    std::string dev_cert_subject;
};
void pjsip_tls_setting_default(pjsip_tls_setting *setting);
pj_status_t pjsip_tls_transport_start2(pjsip_endpoint *endpt, const pjsip_tls_setting *setting, const pj_sockaddr *local,
                                       const pjsip_host_port *a_name, unsigned async_cnt, pjsip_tpfactory **factory);
// The same for TLS through the endpoint's HTTP proxy (type TLSVIA): each connection is a
// tunnel to port 443 of the request's host, with no handshake timer.
pj_status_t pjsip_tls_via_transport_start2(pjsip_endpoint *endpt, const pjsip_tls_setting *setting,
                                           const pj_sockaddr *local, const pjsip_host_port *a_name, unsigned async_cnt,
                                           pjsip_tpfactory **factory);
