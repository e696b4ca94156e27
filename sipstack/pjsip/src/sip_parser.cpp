#include <pjsip/sip_parser.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t kMaxUriLength = 4096;

// Parses into a URI that holds nothing yet (the public parser clears its argument first).
pj_status_t parseFreshUri(std::string_view text, pjsip_uri &uri, std::string *error);

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWs(char c) { return c == ' ' || c == '\t'; }
// Character classes by table: the parser asks once per byte.
enum CharClass : unsigned short {
    kToken = 1,
    kWord = 2,
    kUnreserved = 4,
    kHost = 8,
    kUri = 16,         // allowed inside URI parts besides the structural characters
    kParamName = 32,   // a header parameter's name: token, and the brackets and colon of IPv6
    kParamStop = 64,   // ends a parameter's name or value: '=', ';' and white space
    // Whole classes of the parameter loops, so that each byte is one look-up: a URI
    // parameter's name (URI characters but the stops) and a parameter's value (URI
    // characters but ';': '=' is part of a value).
    kUriParamName = 128,
    kParamValue = 256,
};
constexpr std::array<unsigned short, 256> kCharClasses = [] {
    std::array<unsigned short, 256> t{};
    auto mark = [&](std::string_view chars, unsigned short cls) {
        for (char c : chars) t[static_cast<unsigned char>(c)] |= cls;
    };
    for (int c = 0; c < 256; ++c)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            t[static_cast<std::size_t>(c)] = kToken | kWord | kUnreserved;
    mark("-.!%*_+`'~", kToken | kWord);
    mark("()<>:\\\"/[]?{}", kWord);  // RFC 3261 "word", the stuff of Call-ID
    mark("-_.!~*'()", kUnreserved);
    for (int c = 0; c < 256; ++c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
            t[static_cast<std::size_t>(c)] |= kHost;
        if (c > 0x20 && c != 0x7f && c != '<' && c != '>' && c != '"') t[static_cast<std::size_t>(c)] |= kUri;
        if (t[static_cast<std::size_t>(c)] & kToken) t[static_cast<std::size_t>(c)] |= kParamName;
    }
    mark("[]:", kParamName);
    mark("=; \t", kParamStop);
    for (int c = 0; c < 256; ++c) {
        auto &cls = t[static_cast<std::size_t>(c)];
        if ((cls & kUri) && !(cls & kParamStop)) cls |= kUriParamName;
        if ((cls & kUri) && c != ';') cls |= kParamValue;
    }
    return t;
}();
bool isTokenChar(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kToken; }
// The first of the characters in s: the library's search looks each byte up in the set with
// a call of its own, which costs more than the rest of a URI's parse.
template <char... Cs> std::size_t findFirstOf(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (((s[i] == Cs) || ...)) return i;
    return std::string_view::npos;
}
// The first c in s: a plain loop, inlined, for the few bytes before a header's colon or a
// URI's scheme, where the library's search costs more in its call than in its scan.
std::size_t findNear(std::string_view s, char c) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == c) return i;
    return std::string_view::npos;
}
#if defined(__SSE2__)
// Runs of host names and parameter values are long enough that a byte-by-byte loop, a branch
// a byte, shows in the parse: these take sixteen bytes a step (s holds at least sixteen).
// `member` gives the lanes of a block that belong to the run; the tail is read as the last
// sixteen bytes, those already passed counted as members.
template <typename Member> std::size_t skipRun(std::string_view s, std::size_t i, Member member) {
    auto in = [&](const char *at) {
        return static_cast<unsigned>(_mm_movemask_epi8(member(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)))));
    };
    for (; s.size() - i >= 16; i += 16)
        if (const unsigned m = in(s.data() + i); m != 0xffff) return i + static_cast<unsigned>(__builtin_ctz(~m));
    if (i == s.size()) return i;
    const std::size_t last = s.size() - 16;
    const unsigned m = in(s.data() + last) | ((1u << (i - last)) - 1);
    return m == 0xffff ? s.size() : last + static_cast<unsigned>(__builtin_ctz(~m));
}
#endif

// Past the host characters (letters, digits, '-', '.', '_') of s from i.
std::size_t skipHostChars(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    if (s.size() >= 16) return skipRun(s, i, [](__m128i x) {
        auto range = [](__m128i v, char lo, char hi) {
            return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(lo - 1))),
                                 _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(hi + 1))));
        };
        const __m128i letter = range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 'z');
        const __m128i mark = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('.'))),
                                          _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
        return _mm_or_si128(_mm_or_si128(letter, range(x, '0', '9')), mark);
    });
#endif
    while (i < s.size() && (kCharClasses[static_cast<unsigned char>(s[i])] & kHost)) ++i;
    return i;
}

// Past the characters of a parameter value (URI characters but ';': any byte above the space
// but DEL, '<', '>', '"' and ';') of s from i.
std::size_t skipValueChars(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    if (s.size() >= 16) return skipRun(s, i, [](__m128i x) {
        auto is = [&](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
        // Bytes from 0x80 up are negative here, and allowed.
        const __m128i low = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-1)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x21)));
        const __m128i out = _mm_or_si128(_mm_or_si128(_mm_or_si128(low, is(0x7f)), _mm_or_si128(is('<'), is('>'))),
                                         _mm_or_si128(is('"'), is(';')));
        return _mm_xor_si128(out, _mm_set1_epi8(-1));
    });
#endif
    while (i < s.size() && (kCharClasses[static_cast<unsigned char>(s[i])] & kParamValue)) ++i;
    return i;
}

// Characters allowed inside URI parts other than the structural ones.
bool isUriChar(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kUri; }
bool isWordChar(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kWord; }
bool isUnreserved(char c) { return kCharClasses[static_cast<unsigned char>(c)] & kUnreserved; }
// URI user and password parts: unreserved, escaped, and the characters each allows besides.
bool isUserInfoText(std::string_view s, const char *extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
                return false;
            i += 2;
        } else if (!isUnreserved(c) && !std::strchr(extra, c)) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (isWs(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (isWs(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// ASCII letters of either case, without a library call per comparison.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
    }
    return true;
}

bool allToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

pj_status_t fail(std::string *error, pj_status_t status, std::string text) {
    if (error) *error = std::move(text);
    return status;
}

bool parseUint(std::string_view s, std::uint64_t max, std::uint64_t &out) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);  // leading zeros carry no value
    if (s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return false;
    out = v;
    return true;
}

// Splits at commas outside quotes and angle brackets.
bool splitList(std::string_view s, std::vector<std::string_view> &parts) {
    // Without a comma the value is one element, whose own parser checks its quotes and
    // brackets; without quotes and brackets every comma splits.
    if (s.find(',') == std::string_view::npos) {
        parts.push_back(trim(s));
        return true;
    }
    if (findFirstOf<'"', '<', '>'>(s) == std::string_view::npos) {
        for (std::size_t start = 0;;) {
            std::size_t comma = s.find(',', start);
            parts.push_back(trim(s.substr(start, comma == std::string_view::npos ? comma : comma - start)));
            if (comma == std::string_view::npos) return true;
            start = comma + 1;
        }
    }
    bool quoted = false;
    int angle = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (--angle < 0) return false;
        } else if (c == ',' && angle == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (quoted || angle != 0) return false;
    parts.push_back(trim(s.substr(start)));
    return true;
}

// Host (a name or IPv4 address, or an IPv6 reference in brackets) and optional port at the
// start of s, which they fill up to the end or one of the Stops; `end` is where they stop, so
// that the caller reads on from there instead of searching ahead for the end first. A host
// stopped short by another character is the caller's to refuse.
template <char... Stops> bool parseHostPortPrefix(std::string_view s, std::string &host, int &port, std::size_t &end) {
    std::size_t hostEnd;
    if (!s.empty() && s.front() == '[') {
        hostEnd = s.find(']');
        if (hostEnd == std::string_view::npos || hostEnd < 3) return false;
        for (char c : s.substr(1, hostEnd - 1))
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
        ++hostEnd;
    } else {
        hostEnd = skipHostChars(s, 0);
        if (hostEnd == 0) return false;
    }
    host = s.substr(0, hostEnd);
    port = 0;
    end = hostEnd;
    if (end == s.size() || s[end] != ':') return true;
    const std::size_t digits = ++end;
    while (end < s.size() && isDigit(s[end])) ++end;
    if (end < s.size() && !((s[end] == Stops) || ...)) return false;
    std::uint64_t p;
    if (!parseUint(s.substr(digits, end - digits), 65535, p)) return false;
    port = static_cast<int>(p);
    return true;
}

// Host and optional port making up the whole of s.
bool parseHostPort(std::string_view s, std::string &host, int &port) {
    std::size_t end;
    return parseHostPortPrefix<>(s, host, port, end) && end == s.size();
}

// ";name[=value]" sequences; values may be quoted strings. Stops at stop chars.
bool parseParams(std::string_view s, pjsip_param_list &params, bool uriParams) {
    // One pass of pointers: the parameters of every Via and URI come through here.
    const char *p = s.data();
    const char *end = p + s.size();
    auto blank = [](char c) { return isWs(c) || c == '\r' || c == '\n'; };
    while (end > p && blank(end[-1])) --end;
    while (p < end && blank(*p)) ++p;
    if (p == end) return true;
    // Collected first, so that the list grows once by the number found. Plain pointers and
    // sizes: the slots are written before they are read, and need no clearing on each call.
    struct Found {
        const char *name;
        std::size_t nameSize;
        const char *value;
        std::size_t valueSize;
        bool hasValue;
    };
    Found found[8];
    std::size_t count = 0;
    auto flush = [&] {
        params.reserve(params.size() + count);
        // Made where they stay: a temporary moved in costs as much again as the copies.
        struct Made {
            const Found &found;
            operator pjsip_param() const {
                return pjsip_param{std::string(found.name, found.nameSize), std::string(found.value, found.valueSize),
                                   found.hasValue};
            }
        };
        for (std::size_t i = 0; i < count; ++i) params.emplace_back(Made{found[i]});
        count = 0;
    };
    // A name's characters never include a stop, so a loop stopped short of the end either
    // stands at a stop or at a character the part does not allow.
    const unsigned short nameClass = uriParams ? kUriParamName : kParamName;
    auto cls = [](char c) { return kCharClasses[static_cast<unsigned char>(c)]; };
    while (true) {
        while (p < end && blank(*p)) ++p;
        if (p == end) {
            flush();
            return true;
        }
        if (*p != ';') return false;
        ++p;
        while (p < end && blank(*p)) ++p;
        const char *name = p;
        while (p < end && (cls(*p) & nameClass)) ++p;
        if (p < end && !(cls(*p) & kParamStop)) return false;
        const std::size_t nameSize = static_cast<std::size_t>(p - name);
        if (nameSize == 0) return false;
        if (count == std::size(found)) flush();
        while (p < end && blank(*p)) ++p;
        if (p == end || *p != '=') {
            found[count++] = {name, nameSize, nullptr, 0, false};
            continue;
        }
        ++p;
        while (p < end && blank(*p)) ++p;
        const char *value = p;
        if (p < end && *p == '"' && !uriParams) {
            ++p;
            while (p < end && *p != '"') p += *p == '\\' && end - p >= 2 ? 2 : 1;
            if (p >= end) return false;
            ++p;
        } else {
            p += skipValueChars(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
            if (p < end && !(cls(*p) & kParamStop)) return false;
        }
        if (p == value) return false;
        found[count++] = {name, nameSize, value, static_cast<std::size_t>(p - value), true};
    }
}

pj_status_t parseSipUri(std::string_view s, pjsip_uri &uri, std::string *error) {
    // No part of the grammar but the user info's end holds an unescaped '@'.
    if (std::size_t at = s.find('@'); at != std::string_view::npos) {
        std::string_view userinfo = s.substr(0, at);
        s.remove_prefix(at + 1);
        std::size_t colon = userinfo.find(':');
        uri.user = userinfo.substr(0, colon);
        if (uri.user.empty()) return fail(error, PJSIP_EINVALIDURI, "empty user part in URI");
        if (!isUserInfoText(uri.user, "&=+$,;?/")) return fail(error, PJSIP_EINVALIDURI, "invalid character in URI user part");
        if (colon != std::string_view::npos) {
            uri.passwd = userinfo.substr(colon + 1);
            uri.has_passwd = true;
            if (!isUserInfoText(uri.passwd, "&=+$,"))
                return fail(error, PJSIP_EINVALIDURI, "invalid character in URI password");
        }
    }
    // After the host, parameters start at ';' and headers at the first '?'.
    std::size_t hostEnd;
    if (!parseHostPortPrefix<';', '?'>(s, uri.host, uri.port, hostEnd) || (hostEnd < s.size() && s[hostEnd] != ';' && s[hostEnd] != '?'))
        return fail(error, PJSIP_EINVALIDURI, "invalid host or port in URI");
    std::string_view rest = s.substr(hostEnd);
    std::size_t q = rest.find('?');
    if (!parseParams(rest.substr(0, q), uri.params, true)) return fail(error, PJSIP_EINVALIDURI, "invalid URI parameter");
    if (q != std::string_view::npos) {
        std::string_view headers = rest.substr(q + 1);
        std::size_t start = 0;
        while (start <= headers.size()) {
            std::size_t amp = headers.find('&', start);
            std::string_view h = headers.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            std::size_t eq = h.find('=');
            if (h.empty() || eq == 0) return fail(error, PJSIP_EINVALIDURI, "invalid URI header");
            for (char c : h)
                if (!isUriChar(c)) return fail(error, PJSIP_EINVALIDURI, "invalid character in URI header");
            pjsip_param p;
            p.name = h.substr(0, eq);
            if (eq != std::string_view::npos) {
                p.value = h.substr(eq + 1);
                p.has_value = true;
            }
            uri.headers.push_back(std::move(p));
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }
    return PJ_SUCCESS;
}

// Parses "name-addr" or "addr-spec" followed by header parameters.
// The text comes trimmed (a whole header value, or an element of a list).
pj_status_t parseNameAddrValue(std::string_view s, pjsip_name_addr_value &v, bool allowStar, std::string *error) {
    if (allowStar && s == "*") {
        v.star = true;
        return PJ_SUCCESS;
    }
    std::string_view rest;
    std::size_t lt = std::string_view::npos;
    if (!s.empty() && s.front() == '"') {
        std::size_t j = 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        if (j >= s.size()) return fail(error, PJSIP_EINVALIDHDR, "unterminated display name");
        v.addr.display = s.substr(0, j + 1);
        std::string_view after = trim(s.substr(j + 1));
        if (after.empty() || after.front() != '<') return fail(error, PJSIP_EINVALIDHDR, "missing '<' after display name");
        lt = s.size() - after.size();
    } else if (!s.empty() && s.front() == '<') {
        lt = 0;  // no display name
    } else {
        lt = s.find('<');
        if (lt != std::string_view::npos) {
            std::string_view display = trim(s.substr(0, lt));
            for (char c : display)
                if (!isTokenChar(c) && !isWs(c)) return fail(error, PJSIP_EINVALIDHDR, "invalid display name");
            if (!display.empty()) v.addr.display = display;
        }
    }
    std::string_view uriText;
    if (lt != std::string_view::npos) {
        std::size_t gt = s.find('>', lt);
        if (gt == std::string_view::npos) return fail(error, PJSIP_EINVALIDHDR, "missing '>' after URI");
        uriText = s.substr(lt + 1, gt - lt - 1);
        rest = s.substr(gt + 1);
    } else {
        // addr-spec: parameters after the URI belong to the header. A URI with headers (a
        // question mark) must be in name-addr form (RFC 3261 section 20).
        std::size_t semi = s.find(';');
        uriText = trim(s.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
        if (uriText.find('?') != std::string_view::npos)
            return fail(error, PJSIP_EINVALIDHDR, "URI with headers outside angle brackets");
    }
    if (pj_status_t st = parseFreshUri(uriText, v.addr.uri, error); st != PJ_SUCCESS) return st;
    if (!parseParams(rest, v.params, false)) return fail(error, PJSIP_EINVALIDHDR, "invalid header parameter");
    return PJ_SUCCESS;
}

pj_status_t parseVia(std::string_view s, pjsip_via_value &v, std::string *error) {
    // "SIP" "/" "2.0" "/" transport, with optional white space around the slashes.
    std::size_t pos = 0;
    auto skipWs = [&] {
        while (pos < s.size() && isWs(s[pos])) ++pos;
    };
    auto token = [&] {
        std::size_t start = pos;
        while (pos < s.size() && isTokenChar(s[pos])) ++pos;
        return s.substr(start, pos - start);
    };
    auto slash = [&] {
        skipWs();
        if (pos >= s.size() || s[pos] != '/') return false;
        ++pos;
        skipWs();
        return true;
    };
    skipWs();
    std::string_view proto = token();
    if (!equalsNoCase(proto, "SIP") || !slash()) return fail(error, PJSIP_EINVALIDVIA, "invalid Via protocol");
    std::string_view version = token();
    if (version.empty() || !slash()) return fail(error, PJSIP_EINVALIDVIA, "invalid Via version");
    // Another version is read whole, so that the request can be answered 505.
    const bool otherVersion = version != "2.0";
    if (otherVersion) v.version = version;
    std::string_view transport = token();
    if (transport.empty()) return fail(error, PJSIP_EINVALIDVIA, "missing Via transport");
    v.transport = transport;
    if (pos >= s.size() || !isWs(s[pos])) return fail(error, PJSIP_EINVALIDVIA, "missing Via sent-by");
    skipWs();
    // Mostly host and port run straight to the first parameter or the end.
    std::size_t end;
    if (parseHostPortPrefix<';'>(s.substr(pos), v.host, v.port, end) && (pos + end == s.size() || s[pos + end] == ';')) {
        end = pos + end == s.size() ? std::string_view::npos : pos + end;
    } else {
        v.host.clear();
        v.port = 0;
        end = s.find(';', pos);
        std::string_view sentBy = trim(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // Allow "host : port".
        std::string compact;
        if (std::any_of(sentBy.begin(), sentBy.end(), isWs)) {
            for (char c : sentBy)
                if (!isWs(c)) compact += c;
            sentBy = compact;
        }
        if (!parseHostPort(sentBy, v.host, v.port)) return fail(error, PJSIP_EINVALIDVIA, "invalid Via sent-by");
    }
    if (end != std::string_view::npos && !parseParams(s.substr(end), v.params, false))
        return fail(error, PJSIP_EINVALIDVIA, "invalid Via parameter");
    return otherVersion ? fail(error, PJSIP_EUNSUPPORTEDVERSION, "unsupported SIP version in Via") : PJ_SUCCESS;
}

pj_status_t parseTokenParams(std::string_view s, std::string &token, pjsip_param_list &params, std::string *error) {
    std::size_t semi = s.find(';');
    token = trim(s.substr(0, semi));
    if (!allToken(token)) return fail(error, PJSIP_EINVALIDHDR, "invalid token");
    if (semi != std::string_view::npos && !parseParams(s.substr(semi), params, false))
        return fail(error, PJSIP_EINVALIDHDR, "invalid header parameter");
    return PJ_SUCCESS;
}

pj_status_t parseMediaType(std::string_view s, pjsip_media_type &m, std::string *error) {
    std::size_t semi = s.find(';');
    std::string_view main = trim(s.substr(0, semi));
    std::size_t slash = main.find('/');
    if (slash == std::string_view::npos) return fail(error, PJSIP_EINVALIDHDR, "invalid media type");
    std::string_view type = trim(main.substr(0, slash));
    std::string_view subtype = trim(main.substr(slash + 1));
    if (!allToken(type) || !allToken(subtype)) return fail(error, PJSIP_EINVALIDHDR, "invalid media type");
    m.type = type;
    m.subtype = subtype;
    if (semi != std::string_view::npos && !parseParams(s.substr(semi), m.params, false))
        return fail(error, PJSIP_EINVALIDHDR, "invalid media type parameter");
    return PJ_SUCCESS;
}

pj_status_t parseStatusLine(std::string_view line, pjsip_msg &msg, std::string *error) {
    // "SIP/2.0" SP 3DIGIT SP reason
    std::string_view rest = line.substr(7);
    if (rest.empty() || rest.front() != ' ') return fail(error, PJSIP_EINVALIDMSG, "invalid status line");
    rest.remove_prefix(1);
    std::uint64_t code;
    if (rest.size() < 3 || !parseUint(rest.substr(0, 3), 699, code) || code < 100 || (rest.size() > 3 && rest[3] != ' '))
        return fail(error, PJSIP_EINVALIDSTATUS, "invalid status code");
    msg.type = PJSIP_RESPONSE_MSG;
    msg.res.code = static_cast<int>(code);
    msg.res.reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    for (char c : msg.res.reason)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail(error, PJSIP_EINVALIDMSG, "control character in reason");
    return PJ_SUCCESS;
}

pj_status_t parseRequestLine(std::string_view line, pjsip_msg &msg, std::string *error) {
    msg.type = PJSIP_REQUEST_MSG;
    // Method SP Request-URI SP SIP-Version: exactly three elements, one space apart.
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return fail(error, PJSIP_EINVALIDMSG, "invalid request line");
    std::string_view method = line.substr(0, sp1);
    if (!allToken(method)) return fail(error, PJSIP_EINVALIDMETHOD, "invalid method");
    msg.req.method = pjsip_method_from_name(method);
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (uri.empty()) return fail(error, PJSIP_EMISSINGREQURI, "missing Request-URI");
    std::string_view version = line.substr(sp2 + 1);
    if (version.find(' ') != std::string_view::npos || version.empty())
        return fail(error, PJSIP_EINVALIDMSG, "invalid request line");
    if (version != "SIP/2.0") return fail(error, PJSIP_EUNSUPPORTEDVERSION, "unsupported SIP version");
    std::string detail;
    if (parseFreshUri(uri, msg.req.uri, &detail) != PJ_SUCCESS)
        return fail(error, PJSIP_EINVALIDREQURI, "invalid Request-URI: " + detail);
    return PJ_SUCCESS;
}

// The logical lines of a head, continuation lines unfolded (RFC 3261 section 7.3.1);
// fn(number, line) is called for each, with number counting from 1. Given the offsets of
// every line feed of the head, in order, it takes them instead of searching again.
template <typename Fn> void forEachLine(std::string_view head, Fn &&fn, std::span<const std::size_t> lineFeeds = {}) {
    std::string folded;
    std::size_t pos = 0, number = 0, feed = 0;
    const bool known = !lineFeeds.empty();
    auto rawLine = [&] {
        std::size_t nl = !known                     ? head.find('\n', pos)
                         : feed < lineFeeds.size() ? lineFeeds[feed++]
                                                   : std::string_view::npos;
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? head.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    while (pos < head.size()) {
        std::string_view line = rawLine();
        ++number;
        if (pos < head.size() && isWs(head[pos])) {
            folded.assign(line);
            while (pos < head.size() && isWs(head[pos])) {
                folded += ' ';
                folded += trim(rawLine());
            }
            line = folded;
        }
        fn(number, line);
    }
}

// Headers a message may carry once; a repeat with another value makes it malformed.
bool isSingleHeader(pjsip_hdr_e type) {
    switch (type) {
    case pjsip_hdr_e::CALL_ID:
    case pjsip_hdr_e::CSEQ:
    case pjsip_hdr_e::FROM:
    case pjsip_hdr_e::TO:
    case pjsip_hdr_e::MAX_FORWARDS: return true;
    default: return false;
    }
}

// Locates the end of the head: the offset of the blank line and the body start. The first
// blank line ends it, whether CRLF or bare LF; one pass over the line ends, which also
// collects the offsets of the line feeds before the end (all of them when there is no end).
bool findHeadEnd(std::string_view data, std::size_t &headEnd, std::size_t &bodyStart,
                 std::vector<std::size_t> *lineFeeds = nullptr) {
    const char *begin = data.data();
    const std::size_t size = data.size();
    for (std::size_t i = 0; i < size;) {
        const void *nl = std::memchr(begin + i, '\n', size - i);
        if (!nl) return false;
        i = static_cast<std::size_t>(static_cast<const char *>(nl) - begin);
        if (i >= 1 && begin[i - 1] == '\r' && i + 2 < size && begin[i + 1] == '\r' && begin[i + 2] == '\n') {
            headEnd = i - 1;
            bodyStart = i + 3;
            return true;
        }
        if (i + 1 < size && begin[i + 1] == '\n') {
            headEnd = i;
            bodyStart = i + 2;
            return true;
        }
        if (lineFeeds) lineFeeds->push_back(i);
        ++i;
    }
    return false;
}

}  // namespace

pj_status_t pjsip_parse_uri(std::string_view text, pjsip_uri &uri, std::string *error) {
    uri = pjsip_uri{};
    return parseFreshUri(text, uri, error);
}

namespace {

pj_status_t parseFreshUri(std::string_view text, pjsip_uri &uri, std::string *error) {
    if (text.empty()) return fail(error, PJSIP_EINVALIDURI, "empty URI");
    if (text.size() > kMaxUriLength) return fail(error, PJSIP_EURITOOLONG, "URI too long");
    std::size_t colon = findNear(text, ':');
    if (colon == std::string_view::npos || colon == 0) return fail(error, PJSIP_EINVALIDSCHEME, "missing URI scheme");
    std::string_view scheme = text.substr(0, colon);
    if (!isAlpha(scheme.front())) return fail(error, PJSIP_EINVALIDSCHEME, "invalid URI scheme");
    for (char c : scheme)
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'))
            return fail(error, PJSIP_EINVALIDSCHEME, "invalid URI scheme");
    std::string_view rest = text.substr(colon + 1);
    if (const bool sips = equalsNoCase(scheme, "sips"); sips || equalsNoCase(scheme, "sip")) {
        uri.scheme = sips ? pjsip_uri_scheme::SIPS : pjsip_uri_scheme::SIP;
        return parseSipUri(rest, uri, error);
    }
    if (rest.empty()) return fail(error, PJSIP_EINVALIDURI, "empty URI after scheme");
    for (char c : rest)
        if (!isUriChar(c)) return fail(error, PJSIP_EINVALIDURI, "invalid character in URI");
    uri.scheme = pjsip_uri_scheme::OTHER;
    uri.other_scheme = scheme;
    uri.opaque = rest;
    return PJ_SUCCESS;
}

}  // namespace

pj_status_t pjsip_parse_hdr(std::string_view name, std::string_view value, std::vector<pjsip_hdr> &out, std::string *error) {
    std::string_view canonical;
    pjsip_hdr_e type = pjsip_hdr_type_from_name(name, &canonical);
    value = trim(value);
    std::string localError;
    std::string *err = error ? &localError : nullptr;
    auto failed = [&](pj_status_t st) {
        if (error) *error = std::string(canonical) + ": " + localError;
        return st;
    };
    // Headers are made where they stay: a default header first would be cleared and built
    // twice, a temporary moved in costs a copy of its every part.
    auto add = [&]<typename T>(T &&v) requires(!std::is_reference_v<T>) {
        struct Made {
            pjsip_hdr_e type;
            std::string_view name;
            T &value;
            operator pjsip_hdr() const {
                return pjsip_hdr{type, std::string(name),
                                 pjsip_hdr_value(std::in_place_type<T>, std::move(value))};
            }
        };
        out.emplace_back(Made{type, canonical, v});
    };
    // Large values are parsed in place in the header that holds them.
    auto addEmpty = [&]<typename T>(std::type_identity<T>) -> T & {
        struct Fresh {
            pjsip_hdr_e type;
            std::string_view name;
            operator pjsip_hdr() const {
                return pjsip_hdr{type, std::string(name), pjsip_hdr_value(std::in_place_type<T>)};
            }
        };
        return std::get<T>(out.emplace_back(Fresh{type, canonical}).value);
    };

    switch (type) {
    case pjsip_hdr_e::VIA:
    case pjsip_hdr_e::CONTACT:
    case pjsip_hdr_e::ROUTE:
    case pjsip_hdr_e::RECORD_ROUTE: {
        auto addElement = [&](std::string_view part, bool alone) -> pj_status_t {
            if (type == pjsip_hdr_e::VIA) {
                pj_status_t st = parseVia(part, addEmpty(std::type_identity<pjsip_via_value>{}), err);
                // A Via of another version is kept: it says where to send the 505.
                if (st != PJ_SUCCESS && st != PJSIP_EUNSUPPORTEDVERSION) out.pop_back();
                return st;
            }
            pj_status_t st = parseNameAddrValue(part, addEmpty(std::type_identity<pjsip_name_addr_value>{}),
                                                type == pjsip_hdr_e::CONTACT && alone, err);
            if (st != PJ_SUCCESS) out.pop_back();
            return st;
        };
        // Mostly a single element, which is the whole (trimmed) value.
        if (value.find(',') == std::string_view::npos) {
            pj_status_t st = addElement(value, true);
            return st == PJ_SUCCESS ? st : failed(st);
        }
        // Reused: a list per header line would cost an allocation each.
        thread_local std::vector<std::string_view> parts;
        parts.clear();
        if (!splitList(value, parts)) return failed(fail(err, PJSIP_EINVALIDHDR, "unbalanced quotes or brackets"));
        for (std::string_view part : parts)
            if (pj_status_t st = addElement(part, parts.size() == 1); st != PJ_SUCCESS) return failed(st);
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::FROM:
    case pjsip_hdr_e::TO: {
        if (pj_status_t st = parseNameAddrValue(value, addEmpty(std::type_identity<pjsip_name_addr_value>{}), false, err);
            st != PJ_SUCCESS) {
            out.pop_back();
            return failed(st);
        }
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::CALL_ID: {
        if (value.empty()) return failed(fail(err, PJSIP_EINVALIDHDR, "empty Call-ID"));
        for (char c : value)
            if (!isWordChar(c) && c != '@') return failed(fail(err, PJSIP_EINVALIDHDR, "invalid character in Call-ID"));
        add(pjsip_generic_string_value{std::string(value)});
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::CSEQ: {
        std::size_t sp = 0;
        while (sp < value.size() && isDigit(value[sp])) ++sp;
        std::uint64_t n;
        if (!parseUint(value.substr(0, sp), 0x7fffffffu, n)) return failed(fail(err, PJSIP_EINVALIDHDR, "invalid CSeq number"));
        std::string_view method = trim(value.substr(sp));
        if (sp >= value.size() || !isWs(value[sp]) || !allToken(method))
            return failed(fail(err, PJSIP_EINVALIDHDR, "invalid CSeq method"));
        add(pjsip_cseq_value{static_cast<std::uint32_t>(n), pjsip_method_from_name(method)});
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::CONTENT_LENGTH:
    case pjsip_hdr_e::MAX_FORWARDS:
    case pjsip_hdr_e::EXPIRES:
    case pjsip_hdr_e::MIN_EXPIRES: {
        std::uint64_t n;
        if (!parseUint(value, 0xffffffffu, n)) return failed(fail(err, PJSIP_EINVALIDHDR, "invalid number"));
        add(pjsip_int_value{static_cast<std::uint32_t>(n)});
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::CONTENT_TYPE: {
        pjsip_media_type m;
        if (pj_status_t st = parseMediaType(value, m, err); st != PJ_SUCCESS) return failed(st);
        add(std::move(m));
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::EVENT:
    case pjsip_hdr_e::SUBSCRIPTION_STATE: {
        pjsip_token_value t;
        if (pj_status_t st = parseTokenParams(value, t.token, t.params, err); st != PJ_SUCCESS) return failed(st);
        add(std::move(t));
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::ACCEPT:
    case pjsip_hdr_e::ALLOW:
    case pjsip_hdr_e::ALLOW_EVENTS:
    case pjsip_hdr_e::REQUIRE:
    case pjsip_hdr_e::SUPPORTED:
    case pjsip_hdr_e::UNSUPPORTED: {
        thread_local std::vector<std::string_view> parts;
        parts.clear();
        if (!value.empty()) {
            if (!splitList(value, parts)) return failed(fail(err, PJSIP_EINVALIDHDR, "invalid list"));
            for (std::string_view p : parts)
                if (p.empty()) return failed(fail(err, PJSIP_EINVALIDHDR, "empty list element"));
        }
        auto &values = addEmpty(std::type_identity<pjsip_generic_array_value>{}).values;
        values.reserve(parts.size());
        for (std::string_view p : parts) values.emplace_back(p);
        return PJ_SUCCESS;
    }
    case pjsip_hdr_e::OTHER:
        for (char c : value)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
                return failed(fail(err, PJSIP_EINVALIDHDR, "control character in header value"));
        // A date is always in GMT (RFC 3261 section 20.17).
        if (equalsNoCase(canonical, "Date") && !trim(value).ends_with(" GMT"))
            return failed(fail(err, PJSIP_EINVALIDHDR, "date not in GMT"));
        add(pjsip_generic_string_value{std::string(value)});
        return PJ_SUCCESS;
    }
    return PJ_SUCCESS;
}

pj_status_t pjsip_parse_msg(std::string_view data, pjsip_msg &msg, std::string *error) {
    msg = pjsip_msg{};
    // Keep-alive CRLFs may precede a message on a stream.
    while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) data.remove_prefix(1);
    std::size_t headEnd = 0, bodyStart = 0;
    // Reused: the offsets are read again by the line walk below.
    thread_local std::vector<std::size_t> lineFeeds;
    lineFeeds.clear();
    if (!findHeadEnd(data, headEnd, bodyStart, &lineFeeds)) {
        headEnd = data.size();
        bodyStart = data.size();
        // A head without its blank line is only acceptable at the very end of a datagram.
        if (data.empty()) return fail(error, PJSIP_EINVALIDMSG, "empty message");
    }

    // Parsing goes on after a fault so that the message keeps what is needed to answer it;
    // the first fault is the one reported.
    pj_status_t status = PJ_SUCCESS;
    std::string firstError;
    auto fault = [&](pj_status_t st, std::string text) {
        // Another SIP version is answered 505 whatever else is wrong.
        if (status != PJ_SUCCESS && (st != PJSIP_EUNSUPPORTEDVERSION || status == st)) return;
        status = st;
        firstError = std::move(text);
    };
    std::optional<std::uint32_t> contentLength;
    std::optional<pjsip_media_type> contentType;
    std::string detail;
    std::string_view head = data.substr(0, headEnd);
    msg.hdrs.reserve(lineFeeds.size());
    unsigned singlesSeen = 0;  // bit per header type
    forEachLine(head, [&](std::size_t number, std::string_view line) {
        if (number == 1) {
            pj_status_t st = line.starts_with("SIP/2.0") ? parseStatusLine(line, msg, &detail)
                                                         : parseRequestLine(line, msg, &detail);
            if (st != PJ_SUCCESS) fault(st, detail);
            return;
        }
        auto where = [number] { return "line " + std::to_string(number) + ": "; };
        // The name's token characters, blanks, then the colon: one pass over the name.
        std::size_t nameEnd = 0;
        while (nameEnd < line.size() && isTokenChar(line[nameEnd])) ++nameEnd;
        std::size_t colon = nameEnd;
        while (colon < line.size() && isWs(line[colon])) ++colon;
        if (nameEnd == 0 || colon == line.size() || line[colon] != ':') {
            if (findNear(line, ':') == std::string_view::npos)
                return fault(PJSIP_EINVALIDHDR, where() + "header without ':'");
            return fault(PJSIP_EINVALIDHDR, where() + "invalid header name");
        }
        std::string_view name = line.substr(0, nameEnd);
        const std::size_t before = msg.hdrs.size();
        if (pj_status_t st = pjsip_parse_hdr(name, line.substr(colon + 1), msg.hdrs, &detail); st != PJ_SUCCESS) {
            if (st != PJSIP_EUNSUPPORTEDVERSION)
                msg.hdrs.erase(msg.hdrs.begin() + static_cast<std::ptrdiff_t>(before), msg.hdrs.end());
            return fault(st, where() + detail);
        }
        // Content-Length, Content-Type and the single headers parse to one header each.
        if (msg.hdrs.size() == before) return;
        pjsip_hdr &h = msg.hdrs.back();
        if (h.type == pjsip_hdr_e::CONTENT_LENGTH) {
            std::uint32_t n = h.as<pjsip_int_value>()->ivalue;
            if (contentLength && *contentLength != n) fault(PJSIP_EINVALIDHDR, where() + "conflicting Content-Length headers");
            if (!contentLength) contentLength = n;
            msg.hdrs.pop_back();
        } else if (h.type == pjsip_hdr_e::CONTENT_TYPE) {
            contentType = std::move(*h.as<pjsip_media_type>());
            msg.hdrs.pop_back();
        } else if (isSingleHeader(h.type)) {
            const unsigned bit = 1u << static_cast<unsigned>(h.type);
            if (singlesSeen & bit) {
                // The first one stays; a differing repeat makes the message ambiguous.
                std::string first, repeat;
                pjsip_hdr_print(*msg.find_hdr(h.type), first);
                pjsip_hdr_print(h, repeat);
                if (first != repeat) fault(PJSIP_EINVALIDHDR, where() + "conflicting " + h.name + " headers");
                msg.hdrs.pop_back();
            }
            singlesSeen |= bit;
        }
    }, lineFeeds);

    std::string_view body = data.substr(bodyStart);
    if (contentLength) {
        if (*contentLength > body.size())
            fault(PJSIP_EPARTIALMSG, "Content-Length " + std::to_string(*contentLength) + " but " +
                                         std::to_string(body.size()) + " bytes of body");
        body = body.substr(0, *contentLength);
    }
    if (!body.empty() || contentType) {
        msg.body.emplace();
        if (contentType) msg.body->content_type = std::move(*contentType);
        msg.body->data = body;
    }
    if (status != PJ_SUCCESS && error) *error = std::move(firstError);
    return status;
}

pj_status_t pjsip_find_msg(std::string_view data, bool is_datagram, std::size_t *msg_size) {
    if (msg_size) *msg_size = 0;
    std::size_t lead = 0;
    while (lead < data.size() && (data[lead] == '\r' || data[lead] == '\n')) ++lead;
    std::size_t headEnd, bodyStart;
    if (!findHeadEnd(data.substr(lead), headEnd, bodyStart)) return PJSIP_EPARTIALMSG;
    if (is_datagram) {
        if (msg_size) *msg_size = data.size();
        return PJ_SUCCESS;
    }
    // Content-Length (or "l"), read from the unfolded header lines as the parser reads them.
    std::optional<std::uint64_t> length;
    bool invalid = false;
    forEachLine(data.substr(lead, headEnd), [&](std::size_t number, std::string_view line) {
        std::size_t colon = line.find(':');
        if (number == 1 || colon == std::string_view::npos) return;
        std::string_view name = trim(line.substr(0, colon));
        if (!equalsNoCase(name, "Content-Length") && !equalsNoCase(name, "l")) return;
        std::uint64_t n;
        if (parseUint(trim(line.substr(colon + 1)), 0xffffffffu, n)) length = n;
        else invalid = true;
    });
    if (invalid || !length) return PJSIP_EINVALIDMSG;
    std::uint64_t total = lead + bodyStart + *length;
    if (msg_size) *msg_size = static_cast<std::size_t>(total);
    return total > data.size() ? PJSIP_EPARTIALMSG : PJ_SUCCESS;
}

pj_status_t pjsip_msg_check_mandatory(const pjsip_msg &msg, std::string *error) {
    static constexpr std::pair<pjsip_hdr_e, const char *> kRequired[] = {
        {pjsip_hdr_e::VIA, "Via"}, {pjsip_hdr_e::FROM, "From"}, {pjsip_hdr_e::TO, "To"},
        {pjsip_hdr_e::CALL_ID, "Call-ID"}, {pjsip_hdr_e::CSEQ, "CSeq"},
    };
    for (const auto &[type, name] : kRequired)
        if (!msg.find_hdr(type)) return fail(error, PJSIP_EMISSINGHDR, std::string("missing ") + name + " header");
    const pjsip_cseq_value *cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    if (!cseq || !msg.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM) || !msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO) ||
        !msg.find<pjsip_via_value>(pjsip_hdr_e::VIA))
        return fail(error, PJSIP_EINVALIDHDR, "malformed mandatory header");
    if (msg.type == PJSIP_REQUEST_MSG && cseq->method.name != msg.req.method.name)
        return fail(error, PJSIP_EINVALIDMETHOD, "CSeq method does not match the request");
    return PJ_SUCCESS;
}
