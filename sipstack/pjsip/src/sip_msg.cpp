/*
 * Holds the message model's helpers: recognising header and method names, building headers,
 * searching a message and printing it in wire form. Header names are mapped to a type and a
 * canonical spelling through one table, which creation, lookup by name and printing rely on. A
 * header's value is a variant, and ValuePrinter turns each alternative into text. Printing derives
 * the body headers from the body itself and leaves out header lines that would break the line
 * structure.
 */
#include <pjsip/sip_msg.h>

#include <pj/log.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// ASCII letters of either case; the library's comparison is a call per name and reads the locale.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Setting bit 0x20 folds letter case but also pairs up other characters: '[' and '{' both
        // give 0x7b. The range check lets only folded letters match, so such pairs stay different.
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
    }
    return true;
}

// Byte for byte equal, a word at a time; for names of the same size. Most names come
// spelled as the table spells them, and this settles those before a letter-by-letter look.
bool sameBytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    // memcpy reads the word without needing an aligned address.
    auto load8 = [](const char *p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto load4 = [](const char *p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    // Two overlapping reads cover 8 to 16 bytes: for the 12 of "Max-Forwards" they take bytes 0 to
    // 7 and 4 to 11. Longer names compare the remaining middle, which is 2 bytes for the 18 of
    // "Subscription-State". Sizes 4 to 7 work the same way with 4-byte reads.
    if (n >= 8)
        return load8(a.data()) == load8(b.data()) && load8(a.data() + n - 8) == load8(b.data() + n - 8) &&
               (n <= 16 || a.substr(8, n - 16) == b.substr(8, n - 16));
    if (n >= 4) return load4(a.data()) == load4(b.data()) && load4(a.data() + n - 4) == load4(b.data() + n - 4);
    return a == b;
}

struct HeaderName {
    pjsip_hdr_e type;
    std::string_view name;
    char compact;  // 0 when the header has no compact form
};

// Names must stay grouped by first letter in alphabetical order, because kFirstOfLetter indexes
// into this table. The spelling here is the one that gets printed.
constexpr HeaderName kHeaderNames[] = {
    {pjsip_hdr_e::ACCEPT, "Accept", 0},
    {pjsip_hdr_e::ALLOW, "Allow", 0},
    {pjsip_hdr_e::ALLOW_EVENTS, "Allow-Events", 'u'},
    {pjsip_hdr_e::CALL_ID, "Call-ID", 'i'},
    {pjsip_hdr_e::CONTACT, "Contact", 'm'},
    {pjsip_hdr_e::CONTENT_LENGTH, "Content-Length", 'l'},
    {pjsip_hdr_e::CONTENT_TYPE, "Content-Type", 'c'},
    {pjsip_hdr_e::CSEQ, "CSeq", 0},
    {pjsip_hdr_e::EVENT, "Event", 'o'},
    {pjsip_hdr_e::EXPIRES, "Expires", 0},
    {pjsip_hdr_e::FROM, "From", 'f'},
    {pjsip_hdr_e::MAX_FORWARDS, "Max-Forwards", 0},
    {pjsip_hdr_e::MIN_EXPIRES, "Min-Expires", 0},
    {pjsip_hdr_e::RECORD_ROUTE, "Record-Route", 0},
    {pjsip_hdr_e::REQUIRE, "Require", 0},
    {pjsip_hdr_e::ROUTE, "Route", 0},
    {pjsip_hdr_e::SUBSCRIPTION_STATE, "Subscription-State", 0},
    {pjsip_hdr_e::SUPPORTED, "Supported", 'k'},
    {pjsip_hdr_e::TO, "To", 't'},
    {pjsip_hdr_e::UNSUPPORTED, "Unsupported", 0},
    {pjsip_hdr_e::VIA, "Via", 'v'},
};

// Where the names of each first letter start in the table, which is in alphabetical order.
constexpr std::array<std::uint8_t, 27> kFirstOfLetter = [] {
    std::array<std::uint8_t, 27> first{};
    std::size_t i = 0;
    for (int letter = 0; letter < 26; ++letter) {
        first[static_cast<std::size_t>(letter)] = static_cast<std::uint8_t>(i);
        while (i < std::size(kHeaderNames) && (kHeaderNames[i].name[0] | 0x20) == 'a' + letter) ++i;
    }
    first[26] = static_cast<std::uint8_t>(i);
    return first;
}();
// The scan stops at the first name whose letter comes too early, so the final count falls short of
// the table size and the build fails.
static_assert(kFirstOfLetter[26] == std::size(kHeaderNames), "header names out of alphabetical order");

// Compact forms of headers kept as text, expanded so that lookups by full name work.
constexpr std::pair<char, const char *> kOtherCompact[] = {
    {'e', "Content-Encoding"}, {'s', "Subject"}, {'r', "Refer-To"}, {'b', "Referred-By"}, {'x', "Session-Expires"},
};

// Returning data() as a C string works because the names are string literals and so end in NUL. A
// type without a table row gives an empty name.
const char *canonicalName(pjsip_hdr_e type) {
    for (const HeaderName &h : kHeaderNames)
        if (h.type == type) return h.name.data();
    return "";
}

}  // namespace

// The comparison is case-sensitive, as SIP method names are. An unknown method keeps its text in
// name, while id stays at its default.
pjsip_method pjsip_method_from_name(std::string_view name) {
    static constexpr std::pair<pjsip_method_e, const char *> kMethods[] = {
        {PJSIP_INVITE_METHOD, "INVITE"},     {PJSIP_CANCEL_METHOD, "CANCEL"},   {PJSIP_ACK_METHOD, "ACK"},
        {PJSIP_BYE_METHOD, "BYE"},           {PJSIP_REGISTER_METHOD, "REGISTER"}, {PJSIP_OPTIONS_METHOD, "OPTIONS"},
    };
    pjsip_method m;
    m.name = name;
    for (const auto &[id, text] : kMethods)
        if (name == text) m.id = id;
    return m;
}

// Maps a full or compact header name, in either case, to its type. For a known name, canonical
// points at static text; for an unknown one it usually points at the caller's own characters, so
// it must not outlive them.
pjsip_hdr_e pjsip_hdr_type_from_name(std::string_view name, std::string_view *canonical) {
    if (name.size() == 1) {
        // A single letter can only be a compact form: "v" or "V" gives VIA with the canonical name
        // "Via".
        for (const HeaderName &h : kHeaderNames) {
            if (h.compact && (name[0] | 0x20) == h.compact) {
                if (canonical) *canonical = h.name;
                return h.type;
            }
        }
    } else if (const unsigned letter = static_cast<unsigned>((name.empty() ? 0 : name[0]) | 0x20) - 'a'; letter < 26) {
        // A first character that is not a letter, or an empty name, has already failed the
        // unsigned range test. For "contact" only the five C names are compared, and the size
        // check comes first because sameBytes requires equal sizes.
        for (std::size_t i = kFirstOfLetter[letter]; i < kFirstOfLetter[letter + 1]; ++i) {
            const std::string_view known = kHeaderNames[i].name;
            if (name.size() == known.size() && (sameBytes(name, known) || equalsNoCase(name, known))) {
                if (canonical) *canonical = kHeaderNames[i].name;
                return kHeaderNames[i].type;
            }
        }
    }
    if (canonical) {
        *canonical = name;
        // These headers have no type of their own, so "s" still returns OTHER, but canonical
        // becomes "Subject".
        if (name.size() == 1)
            for (const auto &[c, full] : kOtherCompact)
                if ((name[0] | 0x20) == c) *canonical = full;
    }
    return pjsip_hdr_e::OTHER;
}

// The views refer to string literals and stay valid for the whole run. Codes not listed give
// "Unknown", never an empty view.
std::string_view pjsip_get_status_text(int code) {
    switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Session Interval Too Small";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 489: return "Bad Event";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "Unknown";
    }
}

// Rejects control characters such as CR, LF and NUL, but allows the tab. The cast to unsigned
// keeps bytes from 0x80 up, as in UTF-8 text, from turning negative and being rejected as control
// characters.
bool pjsip_text_fits_line(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// The given name is replaced by its canonical spelling, so "k" is stored as "Supported". The type
// can then be a typed one while the value is plain text, so code that reads a value must not infer
// its form from the type alone.
pjsip_hdr pjsip_generic_string_hdr_create(std::string_view name, std::string_view text) {
    std::string_view canonical;
    pjsip_hdr h;
    h.type = pjsip_hdr_type_from_name(name, &canonical);
    h.name = canonical;
    // Typed headers built from text are kept as text; the printer handles both.
    h.value = pjsip_generic_string_value{std::string(text)};
    return h;
}

// An empty branch adds no parameter. Blank transport and host with port 0 are accepted too, for a
// Via that is filled in when the request is sent.
pjsip_hdr pjsip_via_hdr_create(std::string_view transport, std::string_view host, int port, std::string_view branch) {
    pjsip_via_value v;
    v.transport = transport;
    v.host = host;
    v.port = port;
    if (!branch.empty()) pjsip_param_set(v.params, "branch", branch);
    return pjsip_hdr{pjsip_hdr_e::VIA, "Via", std::move(v)};
}

pjsip_hdr pjsip_cseq_hdr_create(std::uint32_t cseq, const pjsip_method &method) {
    return pjsip_hdr{pjsip_hdr_e::CSEQ, "CSeq", pjsip_cseq_value{cseq, method}};
}

pjsip_hdr pjsip_cid_hdr_create(std::string_view call_id) {
    return pjsip_hdr{pjsip_hdr_e::CALL_ID, "Call-ID", pjsip_generic_string_value{std::string(call_id)}};
}

// The name comes from the table by type, so a type without a row there would be printed with an
// empty name.
pjsip_hdr pjsip_int_hdr_create(pjsip_hdr_e type, std::uint32_t value) {
    return pjsip_hdr{type, canonicalName(type), pjsip_int_value{value}};
}

pjsip_hdr pjsip_name_addr_hdr_create(pjsip_hdr_e type, const pjsip_name_addr &addr) {
    pjsip_name_addr_value v;
    v.addr = addr;
    return pjsip_hdr{type, canonicalName(type), std::move(v)};
}

// Returns the first match at or after start, or null, also when start lies past the end. The
// pointer leads into the message's own list, so adding or removing headers can invalidate it.
pjsip_hdr *pjsip_msg::find_hdr(pjsip_hdr_e t, std::size_t start) {
    for (std::size_t i = start; i < hdrs.size(); ++i)
        if (hdrs[i].type == t) return &hdrs[i];
    return nullptr;
}

const pjsip_hdr *pjsip_msg::find_hdr(pjsip_hdr_e t, std::size_t start) const {
    // Casting away const is sound because the non-const overload only reads, and the result is
    // const again.
    return const_cast<pjsip_msg *>(this)->find_hdr(t, start);
}

// Accepts compact names as well: "i" finds the Call-ID by type, and "s" is expanded to "Subject"
// and compared by name. Names without a type are compared without regard to case.
pjsip_hdr *pjsip_msg::find_hdr_by_name(std::string_view name) {
    std::string_view canonical;
    pjsip_hdr_e t = pjsip_hdr_type_from_name(name, &canonical);
    for (pjsip_hdr &h : hdrs)
        if (t != pjsip_hdr_e::OTHER ? h.type == t : equalsNoCase(h.name, canonical)) return &h;
    return nullptr;
}

const pjsip_hdr *pjsip_msg::find_hdr_by_name(std::string_view name) const {
    return const_cast<pjsip_msg *>(this)->find_hdr_by_name(name);
}

// Removes every header of the type, keeps the order of the rest and returns how many went, 0 if
// there were none.
std::size_t pjsip_msg::remove_hdrs(pjsip_hdr_e t) {
    std::size_t before = hdrs.size();
    std::erase_if(hdrs, [t](const pjsip_hdr &h) { return h.type == t; });
    return before - hdrs.size();
}

namespace {

// Appends a header value to out, with one overload for each kind it prints. std::visit needs an
// overload for each alternative of the variant, so a new alternative has to be added here too.
struct ValuePrinter {
    std::string &out;
    void operator()(const pjsip_generic_string_value &v) { out += v.text; }
    void operator()(const pjsip_generic_array_value &v) {
        for (std::size_t i = 0; i < v.values.size(); ++i) {
            if (i) out += ", ";
            out += v.values[i];
        }
    }
    void operator()(const pjsip_int_value &v) { out += std::to_string(v.ivalue); }
    void operator()(const pjsip_cseq_value &v) {
        out += std::to_string(v.cseq);
        out += ' ';
        out += v.method.name;
    }
    void operator()(const pjsip_via_value &v) {
        out += "SIP/";
        // A Via built in code may have no version set, and then "2.0" is printed.
        out += v.version.empty() ? std::string_view("2.0") : std::string_view(v.version);
        out += '/';
        out += v.transport;
        out += ' ';
        out += v.host;
        // A port of 0 means none was given, so the colon is left out as well.
        if (v.port > 0) {
            out += ':';
            out += std::to_string(v.port);
        }
        pjsip_param_print(v.params, out);
    }
    void operator()(const pjsip_name_addr_value &v) {
        // The star form, as in "Contact: *", has no address to print.
        if (v.star) out += '*';
        else pjsip_name_addr_print(v.addr, out);
        pjsip_param_print(v.params, out);
    }
    void operator()(const pjsip_media_type &v) {
        out += v.type;
        out += '/';
        out += v.subtype;
        pjsip_param_print(v.params, out);
    }
    void operator()(const pjsip_token_value &v) {
        out += v.token;
        pjsip_param_print(v.params, out);
    }
};

}  // namespace

void pjsip_hdr_print(const pjsip_hdr &hdr, std::string &out) {
    out += hdr.name;
    out += ": ";
    std::visit(ValuePrinter{out}, hdr.value);
    out += "\r\n";
}

// Appends the message in wire form: start line, headers in list order, body headers, blank line,
// body. Text already in out is kept.
void pjsip_msg_print(const pjsip_msg &msg, std::string &out) {
    if (msg.type == PJSIP_REQUEST_MSG) {
        out += msg.req.method.name;
        out += ' ';
        pjsip_uri_print(msg.req.uri, out);
        out += " SIP/2.0\r\n";
    } else {
        out += "SIP/2.0 ";
        out += std::to_string(msg.res.code);
        out += ' ';
        out += msg.res.reason;
        out += "\r\n";
    }
    for (const pjsip_hdr &h : msg.hdrs) {
        // Both are written below from the actual body, so a stored copy would duplicate or
        // contradict them.
        if (h.type == pjsip_hdr_e::CONTENT_LENGTH || h.type == pjsip_hdr_e::CONTENT_TYPE) continue;
        const std::size_t start = out.size();
        pjsip_hdr_print(h, out);
        // The header is printed first and checked afterwards, which covers the name and the value
        // in one pass. The 2 takes off the CRLF that pjsip_hdr_print adds, since it would fail the
        // check itself.
        if (!pjsip_text_fits_line(std::string_view(out).substr(start, out.size() - start - 2))) {
            // Cutting back to start removes just this header; those before it stay. Left in, a
            // line break inside a value would be read as the start of another header.
            out.resize(start);
            PJ_LOG(1, ("sip_msg.cpp", "Header %s left out: a control character in its text", h.name.c_str()));
        }
    }
    // A body without a media type is still sent, just without a Content-Type line.
    if (msg.body && !msg.body->content_type.type.empty()) {
        std::string type;
        ValuePrinter{type}(msg.body->content_type);
        if (pjsip_text_fits_line(type)) out += "Content-Type: " + type + "\r\n";
        else PJ_LOG(1, ("sip_msg.cpp", "Header Content-Type left out: a control character in its text"));
    }
    out += "Content-Length: ";
    // The length is the body's size in bytes and is written even when it is 0, so a receiver on a
    // stream transport knows where the message ends.
    out += std::to_string(msg.body ? msg.body->data.size() : 0);
    out += "\r\n\r\n";
    if (msg.body) out += msg.body->data;
}

std::string pjsip_msg_print(const pjsip_msg &msg) {
    std::string out;
    // The 512 is an estimate for start line and headers; longer ones only cost a reallocation.
    out.reserve(512 + (msg.body ? msg.body->data.size() : 0));
    pjsip_msg_print(msg, out);
    return out;
}

// Gives a short label for logs, such as "Request msg INVITE/cseq=1". A message without a usable
// CSeq shows 0, and a label longer than the buffer is cut at 159 characters.
std::string pjsip_msg_info(const pjsip_msg &msg) {
    const pjsip_cseq_value *cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    char buf[160];
    if (msg.type == PJSIP_REQUEST_MSG)
        std::snprintf(buf, sizeof(buf), "Request msg %s/cseq=%u", msg.req.method.name.c_str(), cseq ? cseq->cseq : 0u);
    else
        std::snprintf(buf, sizeof(buf), "Response msg %d/%s/cseq=%u", msg.res.code,
                      cseq ? cseq->method.name.c_str() : "", cseq ? cseq->cseq : 0u);
    return buf;
}
