/*
 * Finds, sets and prints URI parameters, and turns URIs and name-addr values into text. The
 * printers append to the caller's string, so they nest: a name-addr prints its URI, which prints
 * its parameters and headers through one shared function. Stored text goes out as it is, without
 * escaping or quoting.
 */
#include <pjsip/sip_uri.h>

#include <strings.h>

namespace {
// strncasecmp takes a single length, so the sizes must match before it may read both views.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

const pjsip_param *pjsip_param_find(const pjsip_param_list &list, std::string_view name) {
    for (const pjsip_param &p : list)
        if (equalsNoCase(p.name, name)) return &p;
    return nullptr;
}

pjsip_param *pjsip_param_find(pjsip_param_list &list, std::string_view name) {
    for (pjsip_param &p : list)
        if (equalsNoCase(p.name, name)) return &p;
    return nullptr;
}

// Replaces the first parameter of that name, which keeps its place and its spelling, or appends a
// new one.
void pjsip_param_set(pjsip_param_list &list, std::string_view name, std::string_view value, bool has_value) {
    if (pjsip_param *p = pjsip_param_find(list, name)) {
        p->value = value;
        p->has_value = has_value;
        return;
    }
    list.push_back(pjsip_param{std::string(name), std::string(value), has_value});
}

void pjsip_param_print(const pjsip_param_list &list, std::string &out, char first, char sep) {
    bool isFirst = true;
    for (const pjsip_param &p : list) {
        out += isFirst ? first : sep;
        isFirst = false;
        out += p.name;
        // has_value tells "lr" from "lr=", whose value is present but empty.
        if (p.has_value) {
            out += '=';
            out += p.value;
        }
    }
}

// The view points into params and ends with any change to that parameter. A missing parameter and
// an empty one look the same.
std::string_view pjsip_uri::transport_param() const {
    const pjsip_param *p = pjsip_param_find(params, "transport");
    return p ? std::string_view(p->value) : std::string_view();
}

void pjsip_uri_print(const pjsip_uri &uri, std::string &out) {
    if (uri.scheme == pjsip_uri_scheme::OTHER) {
        out += uri.other_scheme;
        out += ':';
        out += uri.opaque;
        return;
    }
    out += uri.scheme == pjsip_uri_scheme::SIPS ? "sips:" : "sip:";
    // A password is printed only together with a user.
    if (!uri.user.empty()) {
        out += uri.user;
        if (uri.has_passwd) {
            out += ':';
            out += uri.passwd;
        }
        out += '@';
    }
    out += uri.host;
    if (uri.port > 0) {
        out += ':';
        out += std::to_string(uri.port);
    }
    pjsip_param_print(uri.params, out);
    // Two headers a=1 and b=2 come out as ?a=1&b=2.
    pjsip_param_print(uri.headers, out, '?', '&');
}

std::string pjsip_uri_print(const pjsip_uri &uri) {
    std::string out;
    pjsip_uri_print(uri, out);
    return out;
}

void pjsip_name_addr_print(const pjsip_name_addr &na, std::string &out, bool force_angle) {
    // Without the brackets, a parameter after the URI would be read as one of the header field and
    // not of the URI.
    bool angle = force_angle || !na.display.empty() || !na.uri.params.empty() || !na.uri.headers.empty();
    if (!na.display.empty()) {
        out += na.display;
        out += ' ';
    }
    if (angle) out += '<';
    pjsip_uri_print(na.uri, out);
    if (angle) out += '>';
}
