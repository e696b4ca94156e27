/*
 * Sends one SIP message over up to three TLS connections to the same host: port 443, port 5061,
 * and port 443 through the proxy. A listener of the multiport type creates the combined transport,
 * which acquires these connections as sub-transports and opens no socket itself. On a send, the
 * transport token in the text is rewritten to TLS; the primary takes the message itself and the
 * other two take copies. Pending sends share one SendState, whose count lets multiport_send_cb
 * give the caller a single completion.
 */
#include <pjsip/sip_endpoint.h>
#include <pjsip/sip_transport_multiport_kst.h>

#include <pj/log.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr const char *kSender = "multiport_tranport_kst";
constexpr const char *kPublishedHost = "128.0.0.1";
constexpr int kPublishedPort = 5061;
constexpr int kMultiportAddrLen = 28;

// Offset of the first case-insensitive occurrence of needle in text[from, len), or npos.
std::size_t findNoCase(const char *text, std::size_t len, std::size_t from, std::string_view needle) {
    if (needle.size() > len) return std::string_view::npos;
    // The end of the candidate is compared with len, so a match that ends exactly at len is found,
    // and a from past the last fitting place gives npos. With len 20 and a 9-character needle the
    // last start tried is 11.
    for (std::size_t i = from; i + needle.size() <= len; ++i) {
        std::size_t k = 0;
        while (k < needle.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) == std::tolower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The values index sub, subAddr, ports and the per-send results alike, so a new slot also needs an
// entry in those hand-written lists and in the loops of send_msg.
enum Slot { kPrimary, kSecondary, kProxied, kSlotCount };

// The rewrite, then the request line's padding closed up: a request line carries exactly one
// blank between its URI and the version, and a peer that parses it strictly drops the
// connection on the blanks left by a shortened transport token.
void rewriteBuffer(std::string &buf, bool viaProxy) {
    // This step overwrites in place and keeps the length; the next one may shorten the string, so
    // offsets taken before it no longer hold.
    multiport_rewrite_msg(buf.data(), buf.size(), viaProxy);
    multiport_close_request_line(buf);
}

struct MultiportTransport;

// What one multi-port send owes its caller: a single completion when it answered pending,
// the first copy that went out, or the last failure once every copy has failed (a path the
// network refuses must not fail a request that another path carries).
struct SendState {
    MultiportTransport *mp;
    void *token;
    pjsip_tp_send_callback cb;
    // Set at the end of send_msg when it returns PJ_EPENDING. While it is false the callbacks just
    // clean up and the caller's cb is not run.
    bool waiting = false;
    bool reported = false;
    std::atomic<int> outstanding{0};  // copies still sending
    SendState(MultiportTransport *t, void *tok, pjsip_tp_send_callback c);
    ~SendState();
};

// One copy in flight on one sub-transport.
struct Completion {
    // Once send_msg has returned, the last Completion to go destroys the state, and with it the
    // reference that keeps the transport alive.
    std::shared_ptr<SendState> state;
    pjsip_tx_data *copy = nullptr;  // null for the message itself (primary)
};

struct MultiportTransport final : pjsip_transport {
    pjsip_transport *sub[kSlotCount] = {};
    pj_sockaddr subAddr[kSlotCount] = {};

    ~MultiportTransport() override {
        // The references taken at acquisition go with the transport, for the
        // sub-transports still registered (the manager's own destruction takes all).
        for (pjsip_transport *&t : sub) {
            // The manager is asked first because a sub-transport it no longer has may already be
            // destroyed, and its pointer must not be followed then.
            if (t && tpmgr && pjsip_tpmgr_has_transport(tpmgr, t)) pjsip_transport_dec_ref(t);
            t = nullptr;
        }
    }
    pj_status_t send_msg(pjsip_tx_data *tdata, const pj_sockaddr *rem_addr, int addr_len, void *token,
                         pjsip_tp_send_callback cb) override;
};

SendState::SendState(MultiportTransport *t, void *tok, pjsip_tp_send_callback c) : mp(t), token(tok), cb(c) {
    pjsip_transport_add_ref(mp);
}
SendState::~SendState() { pjsip_transport_dec_ref(mp); }

void multiport_send_cb(pjsip_transport *subTp, void *token, pj_ssize_t sent) {
    // Ownership comes back from the void pointer and ends with this function, so s stays valid to
    // the last line.
    std::unique_ptr<Completion> c(static_cast<Completion *>(token));
    PJ_LOG(4, (kSender, "Multiport callback %s: %d", subTp ? subTp->obj_name.c_str() : "", static_cast<int>(sent)));
    if (c->copy) pjsip_tx_data_dec_ref(c->copy);
    SendState &s = *c->state;
    // With three sends pending, a first failure lowers the count from 3 to 2 and stays silent; a
    // second one that sent 400 bytes reports 400; the third finds reported set. Had all three
    // failed, the third would reach 0 and its negative result would be reported.
    const bool last = --s.outstanding == 0;
    if (s.waiting && !s.reported && (sent >= 0 || last)) {
        s.reported = true;
        if (s.cb) s.cb(s.mp, s.token, sent);
    }
}

// The caller owes the copy one pjsip_tx_data_dec_ref: multiport_send_cb makes it after a pending
// send, send_msg after any other.
pj_status_t multiport_clone_tdata(pjsip_transport *, pjsip_tx_data *tdata, pjsip_tx_data **out, bool viaProxy) {
    pjsip_tx_data *copy = nullptr;
    pj_status_t st = pjsip_tx_data_create(tdata->endpt, &copy);
    if (st != PJ_SUCCESS) return st;
    copy->info = "MULTIPORT";
    // When there is a primary, send_msg has already rewritten this text, so no token is left to
    // replace and just the proxy header remains to be set.
    copy->buf = tdata->buf;
    copy->buf_valid = true;
    copy->token = tdata->token;
    copy->cb = tdata->cb;
    rewriteBuffer(copy->buf, viaProxy);
    *out = copy;
    return PJ_SUCCESS;
}

// The address arguments are ignored: each sub-transport is given its own entry of subAddr, with
// the port chosen at creation.
pj_status_t MultiportTransport::send_msg(pjsip_tx_data *tdata, const pj_sockaddr *, int, void *token,
                                         pjsip_tp_send_callback cb) {
    PJ_LOG(4, (kSender, "Entered file %s function %s tpt %p tpt1 %p tpt2 %p", "sip_transport_multiport_kst",
               "multiport_send_msg", static_cast<void *>(sub[kPrimary]), static_cast<void *>(sub[kSecondary]),
               static_cast<void *>(sub[kProxied])));
    auto state = std::make_shared<SendState>(this, token, cb);
    pj_status_t result[kSlotCount] = {PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS};
    if (sub[kPrimary]) {
        // This changes the caller's own buffer, so a later send of the same tdata starts from text
        // that already says TLS.
        rewriteBuffer(tdata->buf, false);
        auto *c = new Completion{state, nullptr};
        // Counted before the hand-over, so that multiport_send_cb cannot lower a count that does
        // not include this send yet.
        ++state->outstanding;
        result[kPrimary] = sub[kPrimary]->send_msg(tdata, &subAddr[kPrimary], pj_sockaddr_get_len(&subAddr[kPrimary]),
                                                   c, &multiport_send_cb);
        // The callback is expected for PJ_EPENDING alone. After another result the Completion
        // still belongs to this function, which takes back its count and memory.
        if (result[kPrimary] != PJ_EPENDING) {
            --state->outstanding;
            delete c;
        }
    }
    for (Slot slot : {kSecondary, kProxied}) {
        if (!sub[slot]) continue;
        pjsip_tx_data *copy = nullptr;
        result[slot] = multiport_clone_tdata(sub[slot], tdata, &copy, slot == kProxied);
        if (result[slot] != PJ_SUCCESS) continue;
        auto *c = new Completion{state, copy};
        ++state->outstanding;
        result[slot] = sub[slot]->send_msg(copy, &subAddr[slot], pj_sockaddr_get_len(&subAddr[slot]), c,
                                           &multiport_send_cb);
        if (result[slot] != PJ_EPENDING) {
            --state->outstanding;
            delete c;
            pjsip_tx_data_dec_ref(copy);
        }
    }
    // The primary's result, unless every present sub-transport is still sending.
    pj_status_t overall = PJ_ETIMEDOUT;  // no sub-transport at all
    // The first slot with an immediate result ends the search and the primary's result is
    // returned. If the secondary is refused at once while the primary is pending, that is
    // PJ_EPENDING; if the primary succeeds at once and both copies are pending, it is PJ_SUCCESS
    // and the copies finish without a report.
    for (Slot slot : {kProxied, kSecondary, kPrimary}) {
        if (!sub[slot]) continue;
        if (result[slot] != PJ_EPENDING) {
            overall = result[kPrimary];
            break;
        }
        overall = PJ_EPENDING;
    }
    // A caller told "pending" hears once (see SendState).
    if (overall == PJ_EPENDING) state->waiting = true;
    return overall;
}

struct MultiportListener final : pjsip_tpfactory {
    pjsip_endpoint *endpt = nullptr;
    pjsip_tpmgr *tpmgr = nullptr;
    bool ipv6 = false;

    pj_status_t create_transport(pjsip_tpmgr *mgr, pjsip_endpoint *ep, const pj_sockaddr *rem_addr, int addr_len,
                                 pjsip_tx_data *tdata, pjsip_transport **transport) override;
    pj_status_t destroy() override {
        // The manager must let go of the factory before it is deleted, or it would keep a dangling
        // pointer. The object is gone when this returns.
        if (tpmgr) pjsip_tpmgr_unregister_tpfactory(tpmgr, this);
        delete this;
        return PJ_SUCCESS;
    }
};

pj_status_t MultiportListener::create_transport(pjsip_tpmgr *mgr, pjsip_endpoint *ep, const pj_sockaddr *rem_addr,
                                                int addr_len, pjsip_tx_data *tdata, pjsip_transport **transport) {
    if (!mgr || !ep || !rem_addr || !transport) return PJ_EINVAL;
    const int family = rem_addr->addr.sa_family;
    // The length must fit the family exactly, 16 bytes for IPv4 and 28 for IPv6, because the
    // copies below read addr_len bytes from rem_addr.
    if (!((family == AF_INET && addr_len == int(sizeof(sockaddr_in))) ||
          (family == AF_INET6 && addr_len == int(sizeof(sockaddr_in6)))))
        return PJ_EINVAL;
    auto *mp = new MultiportTransport;
    char name[32];
    std::snprintf(name, sizeof(name), "multiport%p", static_cast<void *>(mp));
    mp->obj_name = name;
    mp->key.type = type;
    std::memcpy(&mp->key.rem_addr, rem_addr, static_cast<std::size_t>(addr_len));
    mp->type_name = "MULTIPORT";
    mp->info = "MULTIPORT";
    mp->flag = PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE;
    mp->addr_len = kMultiportAddrLen;
    mp->local_name = {kPublishedHost, kPublishedPort};
    mp->endpt = ep;
    mp->factory = this;
    PJ_LOG(4, (kSender, "Registering tranport manager"));
    pj_status_t st = pjsip_transport_register(mgr, mp);
    if (st != PJ_SUCCESS) {
        // No sub-transport has been acquired yet, so the destructor has no reference to give back.
        delete mp;
        return st;
    }
    // In Slot order. The requested port is replaced for the connections and survives in
    // key.rem_addr: a request for port 5060 goes out to 443 and 5061.
    const int ports[kSlotCount] = {443, 5061, 443};
    for (int i = 0; i < kSlotCount; ++i) {
        std::memcpy(&mp->subAddr[i], rem_addr, static_cast<std::size_t>(addr_len));
        pj_sockaddr_set_port(&mp->subAddr[i], static_cast<unsigned>(ports[i]));
    }
    const auto subType = ipv6 ? PJSIP_TRANSPORT_TLS6 : PJSIP_TRANSPORT_TLS;
    // The statuses are not looked at, so creation succeeds whatever becomes of the paths. A slot
    // that is null is skipped by send_msg, and with all three null a send returns PJ_ETIMEDOUT.
    pjsip_tpmgr_acquire_transport2(mgr, subType, &mp->subAddr[kPrimary], addr_len, nullptr, tdata, &mp->sub[kPrimary], 0);
    pjsip_tpmgr_acquire_transport2(mgr, subType, &mp->subAddr[kSecondary], addr_len, nullptr, tdata,
                                   &mp->sub[kSecondary], 0);
    if (!ep->proxy_addr.empty() && subType == PJSIP_TRANSPORT_TLS)
        pjsip_tpmgr_acquire_transport2(mgr, PJSIP_TRANSPORT_TLSVIA, &mp->subAddr[kProxied], addr_len, nullptr, tdata,
                                       &mp->sub[kProxied], 0);
    *transport = mp;
    return PJ_SUCCESS;
}

}  // namespace

pj_status_t multiport_rewrite_msg(char *text, std::size_t len, bool via_proxy) {
    if (!text) return PJ_SUCCESS;
    // This offset stays valid through the loop because the replacements are as long as the text
    // they cover.
    const std::size_t to = findNoCase(text, len, 0, "To:");
    std::size_t window = 0;
    for (std::size_t at; (at = findNoCase(text, len, window, "MULTIPORT")) != std::string_view::npos;) {
        // TLS and six blanks fill the nine characters of MULTIPORT. The search resumes at the same
        // offset, and the loop still ends because the overwritten text no longer matches.
        std::memcpy(text + at, "TLS      ", 9);
        window = at;
        std::size_t v6 = findNoCase(text, len, window, ";ipv6");
        // The parameter is blanked just where it stands before the first To:, so later ones stay,
        // and without a To: none is touched.
        if (v6 != std::string_view::npos && to != std::string_view::npos && v6 < to) std::memset(text + v6, ' ', 5);
    }
    static constexpr std::string_view kHeader = "X-Proxy-Transport: ";
    std::size_t h = findNoCase(text, len, window, kHeader);
    // Both values are five characters wide, true with a blank after it, so a header holding false
    // can become true without moving the text behind it.
    if (h != std::string_view::npos && h + kHeader.size() + 5 <= len)
        std::memcpy(text + h + kHeader.size(), via_proxy ? "true " : "false", 5);
    return PJ_SUCCESS;
}

void multiport_close_request_line(std::string &text) {
    static constexpr std::string_view kVersion = " SIP/2.0";
    const std::size_t eol = text.find('\n');
    std::size_t end = eol == std::string::npos ? text.size() : eol;
    if (end > 0 && text[end - 1] == '\r') --end;
    // The length is tested first because the subtraction would wrap around on a line shorter than
    // the version.
    if (end < kVersion.size() || std::string_view(text).substr(end - kVersion.size(), kVersion.size()) != kVersion)
        return;  // a status line, or no request line
    const std::size_t version = end - kVersion.size() + 1;
    std::size_t from = version - 1;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
    // The first blank is kept. With seven blanks at offsets 40 to 46 and the version at 47, from
    // is 40 and six characters are erased from 41 on; with a single blank nothing is erased.
    if (from + 1 < version) text.erase(from + 1, version - from - 1);
}

pj_status_t pjsip_multiport_transport_start(pjsip_endpoint *endpt, bool ipv6) {
    if (!endpt) return PJ_EINVAL;
    auto *lis = new MultiportListener;
    lis->ipv6 = ipv6;
    lis->type = ipv6 ? PJSIP_TRANSPORT_MULTIPORT6 : PJSIP_TRANSPORT_MULTIPORT;
    lis->type_name = pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(lis->type));
    lis->flag = pjsip_transport_get_flag_from_type(static_cast<pjsip_transport_type_e>(lis->type));
    lis->addr_name = {kPublishedHost, kPublishedPort};
    lis->obj_name = "multiportlis:" + std::to_string(kPublishedPort);
    lis->endpt = endpt;
    lis->tpmgr = pjsip_endpt_get_tpmgr(endpt);
    // Once registered, the listener frees itself through destroy(), and no pointer to it is handed
    // to the caller.
    if (pjsip_tpmgr_register_tpfactory(lis->tpmgr, lis) != PJ_SUCCESS) {
        // Refused as a second listener of its type: not kept, not reported.
        PJ_LOG(4, (kSender, "A %s listener exists already", lis->type_name.c_str()));
        delete lis;
    }
    return PJ_SUCCESS;
}

pj_status_t pjsip_multiport_get_slots(pjsip_transport *tp, pjsip_multiport_slots *slots) {
    // A null tp and a transport of another class both give null here and end in PJ_EINVAL. The
    // pointers handed out add no reference, and those of absent paths are null.
    auto *mp = dynamic_cast<MultiportTransport *>(tp);
    if (!mp || !slots) return PJ_EINVAL;
    *slots = {mp->sub[kPrimary], mp->sub[kSecondary], mp->sub[kProxied]};
    return PJ_SUCCESS;
}
