/*
 * Turns SDP text into a pjmedia_sdp_session and back, and answers questions about the result. The
 * parser cuts the text into lines and hands most values to small helpers that return a bool, which
 * it turns into a status and a "line N" message. Parsing looks at syntax only; whether formats,
 * rtpmaps and connection lines fit together is left to pjmedia_sdp_validate, so a received
 * description needs both. The rtpmap lookup, which the validator also uses, falls back on a table
 * of static payload types.
 */
#include <pjmedia/sdp.h>
#include <pjsip/sip_msg.h>

#include <pj/log.h>

#include <strings.h>

#include <charconv>
#include <cstdio>

namespace {

// Handing the status back lets a parser branch report and leave in one statement; error may be
// null when only the status is wanted.
pj_status_t fail(std::string *error, pj_status_t status, int line, const std::string &text) {
    if (error) *error = "line " + std::to_string(line) + ": " + text;
    return status;
}

// Runs of spaces count as one separator, and spaces at either end yield nothing. The pieces are
// views into s, so they live only as long as its text.
std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        while (pos < s.size() && s[pos] == ' ') ++pos;
        std::size_t end = s.find(' ', pos);
        if (end == std::string_view::npos) end = s.size();
        // After trailing spaces pos stands at the end of s and the piece would be empty.
        if (end > pos) out.push_back(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// The whole of s must be the number: for "8000x" from_chars stops at the "x", so r.ptr falls short
// of the end, and an overflow shows in r.ec. Twenty characters are enough for the largest 64-bit
// value. A signed T also takes a minus sign, so pjmedia_sdp_validate still has to test for
// negative values.
template <typename T> bool parseNumber(std::string_view s, T &out) {
    if (s.empty() || s.size() > 20) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Accepts bytes 0x21 to 0x7e, which shuts out spaces, control characters and non-ASCII text.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

// The address is checked for its characters only, not for being a valid IP address or host name.
bool parseConn(std::string_view v, pjmedia_sdp_conn &c) {
    auto parts = splitSpaces(v);
    if (parts.size() != 3 || !isToken(parts[0]) || !isToken(parts[1]) || !isToken(parts[2])) return false;
    c.net_type = parts[0];
    c.addr_type = parts[1];
    c.addr = parts[2];
    return true;
}

// "AS:512" gives modifier "AS" and value 512. The modifier is stored before it is checked, so b
// means nothing after a false result.
bool parseBandw(std::string_view v, pjmedia_sdp_bandw &b) {
    std::size_t colon = v.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    b.modifier = v.substr(0, colon);
    return isToken(b.modifier) && parseNumber(v.substr(colon + 1), b.value);
}

// Only the first colon splits, so the value may hold more of them. has_value tells "a=x:" from
// "a=x", which lets printAttrs write the colon back.
bool parseAttr(std::string_view v, pjmedia_sdp_attr &a) {
    std::size_t colon = v.find(':');
    a.name = v.substr(0, colon);
    if (!isToken(a.name)) return false;
    if (colon != std::string_view::npos) {
        a.value = v.substr(colon + 1);
        a.has_value = true;
    }
    // Values may hold spaces and non-ASCII text, so isToken would be too strict here; only NUL is
    // refused.
    for (char c : a.value)
        if (c == '\0') return false;
    return true;
}

void printConn(const pjmedia_sdp_conn &c, std::string &out) {
    out += "c=" + c.net_type + " " + c.addr_type + " " + c.addr + "\r\n";
}

void printBandw(const std::vector<pjmedia_sdp_bandw> &bs, std::string &out) {
    for (const auto &b : bs) out += "b=" + b.modifier + ":" + std::to_string(b.value) + "\r\n";
}

// An attribute that does not fit its line is left out: its line break would start lines of
// the description of its own.
void printAttrs(const std::vector<pjmedia_sdp_attr> &as, std::string &out) {
    for (const auto &a : as) {
        if (!pjsip_text_fits_line(a.name) || (a.has_value && !pjsip_text_fits_line(a.value))) {
            PJ_LOG(1, ("sdp.cpp", "SDP attribute left out: a control character in its text"));
            continue;
        }
        out += "a=" + a.name;
        if (a.has_value) out += ":" + a.value;
        out += "\r\n";
    }
}

// A row stands in for the rtpmap line that a static payload type may lack. channels is text, like
// the third part of an rtpmap, and is empty for the video types.
struct StaticType {
    int pt;
    const char *name;
    unsigned rate;
    const char *channels;
};
// RFC 3551 static payload types that may come without rtpmap.
constexpr StaticType kStatic[] = {
    {0, "PCMU", 8000, "1"}, {3, "GSM", 8000, "1"},  {4, "G723", 8000, "1"}, {8, "PCMA", 8000, "1"},
    {9, "G722", 8000, "1"}, {18, "G729", 8000, "1"}, {26, "JPEG", 90000, ""}, {34, "H263", 90000, ""},
};

}  // namespace

// sdp is cleared first and filled while reading, so after a failure it may hold part of the
// description. Only v= has a fixed place, as the first non-empty line; o=, s= and t= must be
// there, but their order is not checked.
pj_status_t pjmedia_sdp_parse(std::string_view text, pjmedia_sdp_session &sdp, std::string *error) {
    sdp = pjmedia_sdp_session{};
    sdp.name.clear();
    sdp.origin.user.clear();
    bool seenV = false, seenO = false, seenS = false, seenT = false;
    // Null while session lines are read, then the latest m= entry, which takes the c=, b= and a=
    // lines that follow it.
    pjmedia_sdp_media *media = nullptr;
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        ++lineNo;
        // Lines may end in CRLF or a bare LF, and the last one needs no line break.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines are skipped after being counted, so the number in an error still matches the
        // text.
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=')
            return fail(error, PJMEDIA_SDP_EINSDP, lineNo, "not a <type>=<value> line");
        char type = line[0];
        std::string_view v = line.substr(2);
        if (!seenV && type != 'v') return fail(error, PJMEDIA_SDP_EINVER, lineNo, "description must start with v=");
        switch (type) {
        case 'v':
            if (seenV || v != "0") return fail(error, PJMEDIA_SDP_EINVER, lineNo, "version must be 0");
            seenV = true;
            break;
        case 'o': {
            auto p = splitSpaces(v);
            // The count is tested before p[1] to p[5] are read, so the order of these conditions
            // matters.
            if (seenO || p.size() != 6 || !parseNumber(p[1], sdp.origin.id) || !parseNumber(p[2], sdp.origin.version) ||
                !isToken(p[0]) || !isToken(p[3]) || !isToken(p[4]) || !isToken(p[5]))
                return fail(error, PJMEDIA_SDP_EINORIGIN, lineNo, "invalid origin");
            sdp.origin.user = p[0];
            sdp.origin.net_type = p[3];
            sdp.origin.addr_type = p[4];
            sdp.origin.addr = p[5];
            seenO = true;
            break;
        }
        case 's':
            if (seenS || v.empty()) return fail(error, PJMEDIA_SDP_EINNAME, lineNo, "invalid session name");
            sdp.name = v;
            seenS = true;
            break;
        case 't': {
            auto p = splitSpaces(v);
            decltype(sdp.time) t;
            // Later t= lines must be well formed too, although their values are dropped.
            if (p.size() != 2 || !parseNumber(p[0], t.start) || !parseNumber(p[1], t.stop))
                return fail(error, PJMEDIA_SDP_EINTIME, lineNo, "invalid time");
            if (!seenT) sdp.time = t;  // the first time description is the one used
            seenT = true;
            break;
        }
        case 'c': {
            pjmedia_sdp_conn c;
            if (!parseConn(v, c)) return fail(error, PJMEDIA_SDP_EINCONN, lineNo, "invalid connection");
            // A second c= at the same level replaces the first.
            if (media) media->conn = c;
            else sdp.conn = c;
            break;
        }
        case 'b': {
            pjmedia_sdp_bandw b;
            if (!parseBandw(v, b)) return fail(error, PJMEDIA_SDP_EINSDP, lineNo, "invalid bandwidth");
            (media ? media->bandw : sdp.bandw).push_back(b);
            break;
        }
        case 'a': {
            pjmedia_sdp_attr a;
            if (!parseAttr(v, a)) return fail(error, PJMEDIA_SDP_EINATTR, lineNo, "invalid attribute");
            (media ? media->attr : sdp.attr).push_back(std::move(a));
            break;
        }
        case 'm': {
            auto p = splitSpaces(v);
            // A line without formats passes here; pjmedia_sdp_validate reports it as
            // PJMEDIA_SDP_ENOFMT.
            if (p.size() < 3 || !isToken(p[0]) || !isToken(p[2]))
                return fail(error, PJMEDIA_SDP_EINMEDIA, lineNo, "invalid media line");
            pjmedia_sdp_media m;
            m.desc.media = p[0];
            std::string_view port = p[1];
            std::size_t slash = port.find('/');
            // "49170/2" gives port 49170 and count 2. An explicit count of 0 is refused, as
            // pjmedia_sdp_print reads 0 as "no count".
            if (slash != std::string_view::npos) {
                if (!parseNumber(port.substr(slash + 1), m.desc.port_count) || m.desc.port_count == 0)
                    return fail(error, PJMEDIA_SDP_EINMEDIA, lineNo, "invalid port count");
                port = port.substr(0, slash);
            }
            unsigned portValue = 0;
            // The range is checked before the cast to 16 bits, which would turn 70000 into 4464.
            if (!parseNumber(port, portValue) || portValue > 65535)
                return fail(error, PJMEDIA_SDP_EINMEDIA, lineNo, "invalid media port");
            m.desc.port = static_cast<std::uint16_t>(portValue);
            m.desc.transport = p[2];
            for (std::size_t i = 3; i < p.size(); ++i) m.desc.fmt.emplace_back(p[i]);
            sdp.media.push_back(std::move(m));
            // push_back may move the elements, so the old pointer is dead and has to be taken anew
            // for each m= line.
            media = &sdp.media.back();
            break;
        }
        // These types are accepted whatever they hold and are not stored, so a parsed and
        // reprinted description loses them.
        case 'i': case 'u': case 'e': case 'p': case 'r': case 'z': case 'k':
            break;
        default:
            return fail(error, PJMEDIA_SDP_EINSDP, lineNo, std::string("unknown line type '") + type + "'");
        }
    }
    // Here lineNo is the number of the last line, or 0 for an empty text.
    if (!seenV) return fail(error, PJMEDIA_SDP_EINVER, lineNo, "missing v=");
    if (!seenO) return fail(error, PJMEDIA_SDP_EINORIGIN, lineNo, "missing o=");
    if (!seenS) return fail(error, PJMEDIA_SDP_EINNAME, lineNo, "missing s=");
    if (!seenT) return fail(error, PJMEDIA_SDP_EINTIME, lineNo, "missing t=");
    return PJ_SUCCESS;
}

// The order matters on reading back: an a=, b= or c= line written after an m= line would be taken
// as part of that media.
std::string pjmedia_sdp_print(const pjmedia_sdp_session &sdp) {
    std::string out;
    out.reserve(512);
    out += "v=0\r\n";
    out += "o=" + sdp.origin.user + " " + std::to_string(sdp.origin.id) + " " + std::to_string(sdp.origin.version) + " " +
           sdp.origin.net_type + " " + sdp.origin.addr_type + " " + sdp.origin.addr + "\r\n";
    // The parser refuses an empty s=, so an unnamed session gets "-".
    out += "s=" + (sdp.name.empty() ? std::string("-") : sdp.name) + "\r\n";
    if (sdp.conn) printConn(*sdp.conn, out);
    printBandw(sdp.bandw, out);
    out += "t=" + std::to_string(sdp.time.start) + " " + std::to_string(sdp.time.stop) + "\r\n";
    printAttrs(sdp.attr, out);
    for (const pjmedia_sdp_media &m : sdp.media) {
        out += "m=" + m.desc.media + " " + std::to_string(m.desc.port);
        if (m.desc.port_count) out += "/" + std::to_string(m.desc.port_count);
        out += " " + m.desc.transport;
        for (const std::string &f : m.desc.fmt) out += " " + f;
        out += "\r\n";
        if (m.conn) printConn(*m.conn, out);
        printBandw(m.bandw, out);
        printAttrs(m.attr, out);
    }
    return out;
}

// Without fmt the first attribute of that name is returned. With fmt the value must start with it
// as a whole word: "9" does not match "96 H264/90000", because a "6" follows instead of a space.
// The result points into attrs, so changing the vector can invalidate it; it is null when nothing
// fits.
const pjmedia_sdp_attr *pjmedia_sdp_attr_find(const std::vector<pjmedia_sdp_attr> &attrs, std::string_view name,
                                             std::string_view fmt) {
    for (const pjmedia_sdp_attr &a : attrs) {
        if (a.name != name) continue;
        if (fmt.empty()) return &a;
        std::string_view v = a.value;
        if (v.substr(0, fmt.size()) == fmt && (v.size() == fmt.size() || v[fmt.size()] == ' ')) return &a;
    }
    return nullptr;
}

void pjmedia_sdp_attr_remove_all(std::vector<pjmedia_sdp_attr> &attrs, std::string_view name) {
    std::erase_if(attrs, [&](const pjmedia_sdp_attr &a) { return a.name == name; });
}

// "111 opus/48000/2" gives pt "111", enc_name "opus", clock_rate 48000 and param "2"; without a
// second slash param is empty. PJ_EINVALIDOP means the attribute is no rtpmap with a value,
// PJMEDIA_SDP_EINRTPMAP that its text is malformed, in which case rtpmap may be partly written.
pj_status_t pjmedia_sdp_attr_get_rtpmap(const pjmedia_sdp_attr &attr, pjmedia_sdp_rtpmap &rtpmap) {
    if (attr.name != "rtpmap" || !attr.has_value) return PJ_EINVALIDOP;
    std::string_view v = attr.value;
    std::size_t sp = v.find(' ');
    if (sp == std::string_view::npos || sp == 0) return PJMEDIA_SDP_EINRTPMAP;
    rtpmap.pt = v.substr(0, sp);
    std::string_view rest = v.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::size_t s1 = rest.find('/');
    if (s1 == std::string_view::npos || s1 == 0) return PJMEDIA_SDP_EINRTPMAP;
    rtpmap.enc_name = rest.substr(0, s1);
    std::string_view rateAndParam = rest.substr(s1 + 1);
    std::size_t s2 = rateAndParam.find('/');
    if (!parseNumber(rateAndParam.substr(0, s2), rtpmap.clock_rate) || rtpmap.clock_rate == 0)
        return PJMEDIA_SDP_EINRTPMAP;
    rtpmap.param = s2 == std::string_view::npos ? std::string() : std::string(rateAndParam.substr(s2 + 1));
    return PJ_SUCCESS;
}

// An rtpmap line wins over kStatic even when it is malformed: its error is returned and the table
// is not tried. With no such line, "0" gives PCMU/8000/1 from the table and "96" gives
// PJMEDIA_SDP_EMISSINGRTPMAP.
pj_status_t pjmedia_sdp_media_get_rtpmap(const pjmedia_sdp_media &m, std::string_view fmt, pjmedia_sdp_rtpmap &rtpmap) {
    if (const pjmedia_sdp_attr *a = pjmedia_sdp_attr_find(m.attr, "rtpmap", fmt)) return pjmedia_sdp_attr_get_rtpmap(*a, rtpmap);
    int pt = -1;
    if (!parseNumber(fmt, pt)) return PJMEDIA_SDP_EINPT;
    for (const StaticType &s : kStatic) {
        if (s.pt != pt) continue;
        rtpmap = pjmedia_sdp_rtpmap{std::string(fmt), s.name, s.rate, s.channels};
        return PJ_SUCCESS;
    }
    return PJMEDIA_SDP_EMISSINGRTPMAP;
}

// Stops at the first problem and names the media line by its index in sdp.media, counted from 0.
pj_status_t pjmedia_sdp_validate(const pjmedia_sdp_session &sdp, std::string *error) {
    auto failed = [&](pj_status_t st, std::string text) {
        if (error) *error = std::move(text);
        return st;
    };
    for (std::size_t i = 0; i < sdp.media.size(); ++i) {
        const pjmedia_sdp_media &m = sdp.media[i];
        std::string where = "media " + std::to_string(i) + ": ";
        if (m.desc.fmt.empty()) return failed(PJMEDIA_SDP_ENOFMT, where + "no format");
        // The session's connection line serves the media lines that have none of their own.
        if (m.desc.port != 0 && !m.conn && !sdp.conn) return failed(PJMEDIA_SDP_EMISSINGCONN, where + "no connection line");
        // A refused line (port 0) only keeps a format for the syntax: its rtpmap may be left out.
        if (m.desc.transport.rfind("RTP/", 0) != 0 || m.desc.port == 0) continue;
        for (const std::string &f : m.desc.fmt) {
            int pt = -1;
            // RTP carries the payload type in seven bits, hence the limit of 127.
            if (!parseNumber(std::string_view(f), pt) || pt < 0 || pt > 127) return failed(PJMEDIA_SDP_EINPT, where + "invalid payload type " + f);
            pjmedia_sdp_rtpmap r;
            // Types from 96 up have no fixed meaning and no row in kStatic, so success here means
            // a readable rtpmap line exists. Lower types pass without one, even if the table does
            // not list them.
            if (pt >= 96 && pjmedia_sdp_media_get_rtpmap(m, f, r) != PJ_SUCCESS)
                return failed(PJMEDIA_SDP_EMISSINGRTPMAP, where + "no valid rtpmap for payload type " + f);
        }
    }
    return PJ_SUCCESS;
}

// A direction on the media line overrides the session's, and sendrecv applies when neither has
// one. Should one level carry several, the order of kDirs decides, not that of the attributes.
// Encoding means sending, as seen by the side that wrote the description.
pjmedia_dir pjmedia_sdp_media_direction(const pjmedia_sdp_session &sdp, const pjmedia_sdp_media &m) {
    static constexpr std::pair<const char *, pjmedia_dir> kDirs[] = {{"sendrecv", PJMEDIA_DIR_ENCODING_DECODING},
                                                                     {"sendonly", PJMEDIA_DIR_ENCODING},
                                                                     {"recvonly", PJMEDIA_DIR_DECODING},
                                                                     {"inactive", PJMEDIA_DIR_NONE}};
    for (const auto *attrs : {&m.attr, &sdp.attr})
        for (const auto &[name, dir] : kDirs)
            if (pjmedia_sdp_attr_find(*attrs, name)) return dir;
    return PJMEDIA_DIR_ENCODING_DECODING;
}

namespace {
// A status without an entry gives a string of length 0.
pj_str_t sdpErrorText(pj_status_t status, char *buf, pj_size_t size) {
    static constexpr std::pair<pj_status_t, const char *> kTexts[] = {
        {PJMEDIA_SDP_EINSDP, "Invalid SDP descriptor (PJMEDIA_SDP_EINSDP)"},
        {PJMEDIA_SDP_EINVER, "Invalid SDP version line (PJMEDIA_SDP_EINVER)"},
        {PJMEDIA_SDP_EINORIGIN, "Invalid SDP origin line (PJMEDIA_SDP_EINORIGIN)"},
        {PJMEDIA_SDP_EINTIME, "Invalid SDP time line (PJMEDIA_SDP_EINTIME)"},
        {PJMEDIA_SDP_EINNAME, "SDP name/subject line is empty (PJMEDIA_SDP_EINNAME)"},
        {PJMEDIA_SDP_EINCONN, "Invalid SDP connection line (PJMEDIA_SDP_EINCONN)"},
        {PJMEDIA_SDP_EMISSINGCONN, "Missing SDP connection info line (PJMEDIA_SDP_EMISSINGCONN)"},
        {PJMEDIA_SDP_EINATTR, "Invalid SDP attributes (PJMEDIA_SDP_EINATTR)"},
        {PJMEDIA_SDP_EINRTPMAP, "Invalid SDP rtpmap attribute (PJMEDIA_SDP_EINRTPMAP)"},
        {PJMEDIA_SDP_EMISSINGRTPMAP, "Missing SDP rtpmap for dynamic payload type (PJMEDIA_SDP_EMISSINGRTPMAP)"},
        {PJMEDIA_SDP_EINMEDIA, "Invalid SDP media line (PJMEDIA_SDP_EINMEDIA)"},
        {PJMEDIA_SDP_ENOFMT, "No SDP payload format in the media line (PJMEDIA_SDP_ENOFMT)"},
        {PJMEDIA_SDP_EINPT, "Invalid SDP payload type in media line (PJMEDIA_SDP_EINPT)"},
        {PJMEDIA_SDP_EINFMTP, "Invalid SDP fmtp attribute (PJMEDIA_SDP_EINFMTP)"},
        {PJMEDIA_SDP_EINPROTO, "Invalid SDP media transport protocol (PJMEDIA_SDP_EINPROTO)"},
    };
    for (const auto &[code, text] : kTexts)
        if (code == status) {
            // snprintf returns the length the full text needs, not what was written, so the length
            // is cut to size - 1: a 60-character text in a 32-byte buffer gives 31.
            int n = std::snprintf(buf, size, "%s", text);
            return pj_str_t{buf, static_cast<pj_ssize_t>(static_cast<pj_size_t>(n) < size ? n : size - 1)};
        }
    return pj_str_t{buf, 0};
}
}  // namespace

// The static is initialised once, so repeated calls register nothing again. The range covers 20
// codes from PJMEDIA_SDP_EINSDP, and a code in kTexts must lie inside it to be looked up.
void pjmedia_sdp_register_strerror() {
    static const pj_status_t status = pj_register_strerror(PJMEDIA_SDP_EINSDP, 20, &sdpErrorText);
    (void)status;
}
