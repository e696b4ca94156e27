// The SIP message model: a request or status line, an ordered list of headers
// (typed where the stack reads them, plain text otherwise) and a body.
#pragma once

#include <pjsip/sip_uri.h>

#include <pj/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum pjsip_method_e {
    PJSIP_INVITE_METHOD,
    PJSIP_CANCEL_METHOD,
    PJSIP_ACK_METHOD,
    PJSIP_BYE_METHOD,
    PJSIP_REGISTER_METHOD,
    PJSIP_OPTIONS_METHOD,
    PJSIP_OTHER_METHOD,
};

struct pjsip_method {
    pjsip_method_e id = PJSIP_OTHER_METHOD;
    std::string name;
};
pjsip_method pjsip_method_from_name(std::string_view name);
inline bool operator==(const pjsip_method &a, const pjsip_method &b) { return a.name == b.name; }

enum pjsip_msg_type_e { PJSIP_REQUEST_MSG, PJSIP_RESPONSE_MSG };

enum class pjsip_hdr_e {
    ACCEPT,
    ALLOW,
    ALLOW_EVENTS,
    CALL_ID,
    CONTACT,
    CONTENT_LENGTH,
    CONTENT_TYPE,
    CSEQ,
    EVENT,
    EXPIRES,
    FROM,
    MAX_FORWARDS,
    MIN_EXPIRES,
    RECORD_ROUTE,
    REQUIRE,
    ROUTE,
    SUBSCRIPTION_STATE,
    SUPPORTED,
    TO,
    UNSUPPORTED,
    VIA,
    OTHER,
};

// Header values, one struct per shape.
struct pjsip_generic_string_value {
    std::string text;
};
struct pjsip_generic_array_value {  // comma lists of tokens: Allow, Supported, Require ...
    std::vector<std::string> values;
};
struct pjsip_int_value {  // Content-Length, Max-Forwards, Expires, Min-Expires
    std::uint32_t ivalue = 0;
};
struct pjsip_cseq_value {
    std::uint32_t cseq = 0;
    pjsip_method method;
};
struct pjsip_via_value {
    std::string version;    // of the protocol, when not "2.0" (kept only to be answered 505)
    std::string transport;  // upper case as written: "TCP", "TLS", "UDP" ...
    std::string host;
    int port = 0;
    pjsip_param_list params;  // branch, received, rport, maddr, ttl ...
};
struct pjsip_name_addr_value {  // From, To, Contact, Route, Record-Route
    bool star = false;          // Contact: *
    pjsip_name_addr addr;
    pjsip_param_list params;  // tag, expires, q ...
};
struct pjsip_media_type {
    std::string type;
    std::string subtype;
    pjsip_param_list params;
};
struct pjsip_token_value {  // Event, Subscription-State
    std::string token;
    pjsip_param_list params;
};

using pjsip_hdr_value = std::variant<pjsip_generic_string_value, pjsip_generic_array_value, pjsip_int_value,
                                     pjsip_cseq_value, pjsip_via_value, pjsip_name_addr_value, pjsip_media_type,
                                     pjsip_token_value>;

struct pjsip_hdr {
    pjsip_hdr_e type = pjsip_hdr_e::OTHER;
    std::string name;  // full name as printed
    pjsip_hdr_value value;

    template <typename T> T *as() { return std::get_if<T>(&value); }
    template <typename T> const T *as() const { return std::get_if<T>(&value); }
};

// True when the text can stand inside one line of a message: it holds no control character
// but the tab. A CR or LF would end the line early and what follows would read as lines of
// their own.
bool pjsip_text_fits_line(std::string_view text);

// Header builders with the canonical names.
pjsip_hdr pjsip_generic_string_hdr_create(std::string_view name, std::string_view text);
pjsip_hdr pjsip_via_hdr_create(std::string_view transport, std::string_view host, int port, std::string_view branch);
pjsip_hdr pjsip_cseq_hdr_create(std::uint32_t cseq, const pjsip_method &method);
pjsip_hdr pjsip_cid_hdr_create(std::string_view call_id);
pjsip_hdr pjsip_int_hdr_create(pjsip_hdr_e type, std::uint32_t value);
pjsip_hdr pjsip_name_addr_hdr_create(pjsip_hdr_e type, const pjsip_name_addr &addr);

struct pjsip_msg_body {
    pjsip_media_type content_type;
    std::string data;
};

struct pjsip_request_line {
    pjsip_method method;
    pjsip_uri uri;
};

struct pjsip_status_line {
    int code = 0;
    std::string reason;
};

struct pjsip_msg {
    pjsip_msg_type_e type = PJSIP_REQUEST_MSG;
    pjsip_request_line req;  // when a request
    pjsip_status_line res;   // when a response
    std::vector<pjsip_hdr> hdrs;
    std::optional<pjsip_msg_body> body;

    pjsip_hdr *find_hdr(pjsip_hdr_e type, std::size_t start = 0);
    const pjsip_hdr *find_hdr(pjsip_hdr_e type, std::size_t start = 0) const;
    // By name or compact form, case-insensitive.
    pjsip_hdr *find_hdr_by_name(std::string_view name);
    const pjsip_hdr *find_hdr_by_name(std::string_view name) const;
    // Typed shortcuts; null when the header is missing.
    template <typename T> T *find(pjsip_hdr_e type) {
        pjsip_hdr *h = find_hdr(type);
        return h ? h->as<T>() : nullptr;
    }
    template <typename T> const T *find(pjsip_hdr_e type) const {
        const pjsip_hdr *h = find_hdr(type);
        return h ? h->as<T>() : nullptr;
    }
    void add_hdr(pjsip_hdr h) { hdrs.push_back(std::move(h)); }
    // Inserts before the first header (used for Via).
    void insert_first_hdr(pjsip_hdr h) { hdrs.insert(hdrs.begin(), std::move(h)); }
    std::size_t remove_hdrs(pjsip_hdr_e type);
};

// Reason phrase of a status code ("OK", "Request Timeout" ...); "Unknown" when none.
std::string_view pjsip_get_status_text(int code);
// Canonical header type of a name (full or compact, any case).
pjsip_hdr_e pjsip_hdr_type_from_name(std::string_view name, std::string_view *canonical = nullptr);

// Prints the message as it goes on the wire; Content-Type and Content-Length come
// last, the length always that of the body. A header whose text does not fit its line is
// left out, with an error in the log.
std::string pjsip_msg_print(const pjsip_msg &msg);
void pjsip_msg_print(const pjsip_msg &msg, std::string &out);
void pjsip_hdr_print(const pjsip_hdr &hdr, std::string &out);
// One-line description used in logs: "Request msg INVITE/cseq=1" or "Response msg 200/INVITE/cseq=1".
std::string pjsip_msg_info(const pjsip_msg &msg);
