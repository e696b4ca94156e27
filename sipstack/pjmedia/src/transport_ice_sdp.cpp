/*
 * Translates between SDP attributes and ICE data in both directions. Reading splits a value into
 * tokens and checks them strictly: malformed text gives an ICE error, while a well-formed
 * candidate that cannot be used, such as one with a host name, gives PJ_ENOTSUP.
 * pjmedia_ice_get_rem_info relies on that difference to skip the second kind and fail on the first
 * as it gathers a peer's default addresses, credentials and candidates. Writing produces lines in
 * the form the parsers read, and no state is kept between calls.
 */
#include <pjmedia/transport_ice_sdp.h>
#include <pjnath/errno.h>

#include <cstdio>

namespace {

constexpr std::size_t kMaxFoundation = 32;
constexpr std::size_t kMaxCredential = 256;

// Space-separated tokens of an attribute value.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    // Runs of spaces count as one separator, so "a  b" gives "a" and "b". At the end it returns
    // false and leaves *tok unchanged. The tokens point into the original text, which must outlive
    // them.
    bool next(std::string_view *tok) {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
        if (pos_ >= text_.size()) return false;
        std::size_t end = text_.find(' ', pos_);
        if (end == std::string_view::npos) end = text_.size();
        *tok = text_.substr(pos_, end - pos_);
        pos_ = end;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Setting bit 0x20 folds ASCII case: 'U' and 'u' both become 0x75. That is exact for letters such
// as those in "UDP", but some punctuation would match too, for example '@' and the backquote.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// Decimal digits only, at most `max`.
bool parseUint(std::string_view tok, std::uint64_t max, std::uint64_t *out) {
    // Ten digits are enough for 4294967295 and keep the 64-bit sum from overflowing. Leading zeros
    // count towards the ten.
    if (tok.empty() || tok.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : tok) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// Accepts letters, digits, '+' and '/'; empty text is refused as well as text over maxLen.
bool isIceChars(std::string_view s, std::size_t maxLen) {
    if (s.empty() || s.size() > maxLen) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// An address literal and a port; PJ_ENOTSUP for a host name.
pj_status_t parseAddr(std::string_view host, std::string_view port, pj_sockaddr *out) {
    std::uint64_t p;
    // The port is checked before the host, so a bad port counts as malformed even next to a host
    // name.
    if (!parseUint(port, 65535, &p)) return PJNATH_EICEINCANDSDP;
    int af = 0;
    if (!pj_is_ip_literal(host, &af)) return PJ_ENOTSUP;
    // Drops the brackets around an IPv6 literal before conversion; the size test keeps "[]" from
    // becoming empty.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return pj_sockaddr_init(af, out, host, static_cast<unsigned>(p)) == PJ_SUCCESS ? PJ_SUCCESS : PJNATH_EICEINCANDSDP;
}

// Indexed by the enum value, so the names must stay in the order of pj_ice_cand_type.
const char *typeName(pj_ice_cand_type t) {
    static const char *const names[] = {"host", "srflx", "prflx", "relay"};
    return names[t];
}

// The media section wins over the session, which serves as a fallback for credentials given once
// for all media.
const pjmedia_sdp_attr *findAttr(const pjmedia_sdp_media &m, const pjmedia_sdp_session &sdp, std::string_view name) {
    if (const pjmedia_sdp_attr *a = pjmedia_sdp_attr_find(m.attr, name)) return a;
    return pjmedia_sdp_attr_find(sdp.attr, name);
}

}  // namespace

// Reads eight required fields, then optional pairs. "1 1 UDP 100 host 5000 typ relay" has
// foundation 1, component 1 and priority 100. Everything is gathered in a local candidate, so
// *cand changes on success alone.
pj_status_t pjmedia_ice_parse_cand(std::string_view value, pj_ice_sess_cand *cand) {
    if (!cand) return PJ_EINVAL;
    Tokens t(value);
    std::string_view foundation, comp, transport, prio, host, port, typ, type;
    if (!t.next(&foundation) || !t.next(&comp) || !t.next(&transport) || !t.next(&prio) || !t.next(&host) ||
        !t.next(&port) || !t.next(&typ) || !t.next(&type))
        return PJNATH_EICEINCANDSDP;
    pj_ice_sess_cand c;
    std::uint64_t n;
    if (!isIceChars(foundation, kMaxFoundation)) return PJNATH_EICEINCANDSDP;
    c.foundation = std::string(foundation);
    // Components up to 256 are valid syntax here; pjmedia_ice_get_rem_info later skips those above
    // PJ_ICE_MAX_COMP.
    if (!parseUint(comp, 256, &n) || n == 0) return PJNATH_EICEINCANDSDP;
    c.comp_id = static_cast<unsigned>(n);
    if (!parseUint(prio, 0xFFFFFFFFu, &n)) return PJNATH_EICEINCANDSDP;
    c.prio = static_cast<std::uint32_t>(n);
    if (typ != "typ") return PJNATH_EICEINCANDSDP;
    if (type == "host") c.type = PJ_ICE_CAND_TYPE_HOST;
    else if (type == "srflx") c.type = PJ_ICE_CAND_TYPE_SRFLX;
    else if (type == "prflx") c.type = PJ_ICE_CAND_TYPE_PRFLX;
    else if (type == "relay") c.type = PJ_ICE_CAND_TYPE_RELAYED;
    else return PJNATH_EICEINCANDSDP;
    if (pj_status_t st = parseAddr(host, port, &c.addr); st != PJ_SUCCESS) return st;
    c.base_addr = c.addr;
    // Extensions come in name-value pairs; raddr and rport are the related address.
    std::string_view name, val, raddr, rport;
    // Unknown extensions are read and ignored, but a name without a value makes the line
    // malformed.
    while (t.next(&name)) {
        if (!t.next(&val)) return PJNATH_EICEINCANDSDP;
        if (name == "raddr") raddr = val;
        else if (name == "rport") rport = val;
    }
    if (!raddr.empty() && !rport.empty()) {
        pj_status_t st = parseAddr(raddr, rport, &c.rel_addr);
        // A host name as related address is tolerated, as the candidate can be used without it; a
        // malformed one still fails.
        if (st != PJ_SUCCESS && st != PJ_ENOTSUP) return st;
    }
    if (!iequals(transport, "UDP")) return PJ_ENOTSUP;  // checked last: the rest still has to parse
    *cand = std::move(c);
    return PJ_SUCCESS;
}

std::string pjmedia_ice_print_cand(const pj_ice_sess_cand &c) {
    char buf[64];
    // Two ten-digit numbers need 27 characters here, well within the buffer; the foundation varies
    // in length and is therefore added outside it.
    std::snprintf(buf, sizeof buf, " %u UDP %u ", c.comp_id, static_cast<unsigned>(c.prio));
    std::string out = c.foundation + buf + pj_sockaddr_print(&c.addr) + " " +
                      std::to_string(pj_sockaddr_get_port(&c.addr)) + " typ " + typeName(c.type);
    if (c.type != PJ_ICE_CAND_TYPE_HOST && pj_sockaddr_has_addr(&c.rel_addr))
        out += " raddr " + pj_sockaddr_print(&c.rel_addr) + " rport " + std::to_string(pj_sockaddr_get_port(&c.rel_addr));
    return out;
}

pj_status_t pjmedia_ice_get_rem_info(const pjmedia_sdp_session &sdp, unsigned mediaIndex, pjmedia_ice_rem_info *info) {
    // Comes first so that the ICE codes returned below have a text when a caller logs them.
    pjnath_register_strerror();
    if (!info || mediaIndex >= sdp.media.size()) return PJ_EINVAL;
    *info = pjmedia_ice_rem_info{};
    const pjmedia_sdp_media &m = sdp.media[mediaIndex];

    // Default destinations: the connection address with the media port, RTCP from rtcp.
    const std::optional<pjmedia_sdp_conn> &conn = m.conn ? m.conn : sdp.conn;
    // A connection address that cannot be converted is no error: the default addresses stay unset
    // and the ICE data is still read.
    if (conn && pj_sockaddr_init(conn->addr_type == "IP6" ? pj_AF_INET6() : pj_AF_INET(), &info->def_addr[0], conn->addr,
                                 m.desc.port) == PJ_SUCCESS) {
        info->def_addr[1] = info->def_addr[0];
        pj_sockaddr_set_port(&info->def_addr[1], m.desc.port + 1u);
        if (const pjmedia_sdp_attr *rtcp = pjmedia_sdp_attr_find(m.attr, "rtcp")) {
            Tokens t(rtcp->value);
            std::string_view port, net, type, addr;
            std::uint64_t p;
            if (t.next(&port) && parseUint(port, 65535, &p)) {
                // Set before the optional address is tried, so a bare port, or one followed by a
                // host name, still takes effect.
                pj_sockaddr_set_port(&info->def_addr[1], static_cast<unsigned>(p));
                if (t.next(&net) && t.next(&type) && t.next(&addr))
                    parseAddr(addr, port, &info->def_addr[1]);  // keeps the media address when it is no literal
            }
        }
    }

    const pjmedia_sdp_attr *ufrag = findAttr(m, sdp, "ice-ufrag");
    const pjmedia_sdp_attr *pwd = findAttr(m, sdp, "ice-pwd");
    info->ice_mismatch = pjmedia_sdp_attr_find(m.attr, "ice-mismatch") != nullptr;
    // Neither attribute means a peer without ICE, which is a success with has_ice false. One
    // without the other, or with characters outside the allowed set, is an error.
    if (!ufrag && !pwd) return PJ_SUCCESS;
    if (!ufrag || !pwd || !isIceChars(ufrag->value, kMaxCredential) || !isIceChars(pwd->value, kMaxCredential))
        return PJNATH_EICEMISSINGSDP;
    info->has_ice = true;
    info->ufrag = ufrag->value;
    info->pwd = pwd->value;

    for (const pjmedia_sdp_attr &a : m.attr) {
        if (a.name != "candidate") continue;
        pj_ice_sess_cand c;
        pj_status_t st = pjmedia_ice_parse_cand(a.value, &c);
        // Candidates of an unsupported kind or a higher component are skipped, while one malformed
        // line fails the whole call.
        if (st == PJ_ENOTSUP || (st == PJ_SUCCESS && c.comp_id > PJ_ICE_MAX_COMP)) continue;
        if (st != PJ_SUCCESS) return st;
        // Candidates beyond the limit are dropped without an error, though they are still parsed
        // and can still fail the call.
        if (info->cands.size() < PJ_ICE_MAX_CAND) info->cands.push_back(std::move(c));
    }
    if (m.desc.port != 0) {
        // Assumed true until a component 1 candidate equals the default RTP address, so the
        // candidates must be complete by now. Media with port 0 is not tested and stays false.
        info->def_not_a_cand = true;
        for (const auto &c : info->cands)
            if (c.comp_id == 1 && pj_sockaddr_cmp(&c.addr, &info->def_addr[0]) == 0) info->def_not_a_cand = false;
    }
    return PJ_SUCCESS;
}

// The order matters: the rtcp line comes last, and the ICE transport's encode_sdp picks it with
// back(). The third member, true here, marks an attribute that has a value, unlike rtcp-mux.
std::vector<pjmedia_sdp_attr> pjmedia_ice_sdp_attrs(const std::string &ufrag, const std::string &pwd,
                                                    const std::vector<pj_ice_sess_cand> &cands,
                                                    const pj_sockaddr *rtcpAddr) {
    std::vector<pjmedia_sdp_attr> out;
    out.push_back({"ice-ufrag", ufrag, true});
    out.push_back({"ice-pwd", pwd, true});
    for (const auto &c : cands) out.push_back({"candidate", pjmedia_ice_print_cand(c), true});
    if (rtcpAddr && pj_sockaddr_has_addr(rtcpAddr)) {
        const char *type = rtcpAddr->addr.sa_family == pj_AF_INET6() ? " IN IP6 " : " IN IP4 ";
        out.push_back({"rtcp", std::to_string(pj_sockaddr_get_port(rtcpAddr)) + type + pj_sockaddr_print(rtcpAddr), true});
    }
    return out;
}

// Writes three tokens per candidate, joined by single spaces, as in "1 host 5000 2 host 5001".
std::string pjmedia_ice_print_remote_cands(const std::vector<pj_ice_sess_cand> &remote) {
    std::string out;
    for (const auto &c : remote) {
        if (!out.empty()) out += ' ';
        out += std::to_string(c.comp_id) + " " + pj_sockaddr_print(&c.addr) + " " + std::to_string(pj_sockaddr_get_port(&c.addr));
    }
    return out;
}

// Clears the list first, so after an error it may hold the entries read before the faulty one.
// Text without any entry is an error too.
pj_status_t pjmedia_ice_parse_remote_cands(std::string_view value, std::vector<pj_ice_sess_cand> *remote) {
    if (!remote) return PJ_EINVAL;
    remote->clear();
    Tokens t(value);
    std::string_view comp, host, port;
    while (t.next(&comp)) {
        std::uint64_t n;
        if (!t.next(&host) || !t.next(&port) || !parseUint(comp, PJ_ICE_MAX_COMP, &n) || n == 0 ||
            remote->size() >= PJ_ICE_MAX_COMP)
            return PJNATH_EICEINCANDSDP;
        pj_ice_sess_cand c;
        c.comp_id = static_cast<unsigned>(n);
        pj_status_t st = parseAddr(host, port, &c.addr);
        // Here a host name counts as malformed and is not skipped as in candidate lines, because a
        // missing entry would leave the list of chosen addresses incomplete.
        if (st != PJ_SUCCESS) return st == PJ_ENOTSUP ? PJNATH_EICEINCANDSDP : st;
        remote->push_back(std::move(c));
    }
    return remote->empty() ? PJNATH_EICEINCANDSDP : PJ_SUCCESS;
}
