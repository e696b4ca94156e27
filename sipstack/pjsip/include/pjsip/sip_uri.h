// SIP URIs (sip:, sips:) with parameters and headers, and name-addresses.
// Other schemes (tel:, http: ...) are kept as their text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct pjsip_param {
    std::string name;
    std::string value;
    bool has_value = false;
};
using pjsip_param_list = std::vector<pjsip_param>;

// Case-insensitive lookup; null when absent.
const pjsip_param *pjsip_param_find(const pjsip_param_list &list, std::string_view name);
pjsip_param *pjsip_param_find(pjsip_param_list &list, std::string_view name);
// Replaces an existing parameter or appends one.
void pjsip_param_set(pjsip_param_list &list, std::string_view name, std::string_view value, bool has_value = true);
void pjsip_param_print(const pjsip_param_list &list, std::string &out, char first = ';', char sep = ';');

enum class pjsip_uri_scheme { SIP, SIPS, OTHER };

struct pjsip_uri {
    pjsip_uri_scheme scheme = pjsip_uri_scheme::SIP;
    std::string other_scheme;  // scheme name when OTHER
    std::string opaque;        // everything after "scheme:" when OTHER
    std::string user;
    std::string passwd;
    bool has_passwd = false;
    std::string host;  // IPv6 references keep their brackets
    int port = 0;      // 0: not given
    pjsip_param_list params;
    pjsip_param_list headers;

    bool is_sip() const { return scheme != pjsip_uri_scheme::OTHER; }
    // Value of the "transport" parameter, empty when absent.
    std::string_view transport_param() const;
};

struct pjsip_name_addr {
    std::string display;  // as written, quotes included when quoted
    pjsip_uri uri;
};

std::string pjsip_uri_print(const pjsip_uri &uri);
void pjsip_uri_print(const pjsip_uri &uri, std::string &out);
// With angle brackets whenever there is a display name or the URI has parameters or headers.
void pjsip_name_addr_print(const pjsip_name_addr &na, std::string &out, bool force_angle = true);
