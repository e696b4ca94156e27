/*
 * Keeps the state that ties SIP messages to one dialog: Call-ID, the two tagged addresses,
 * sequence numbers, remote target and route set. A caller starts from URIs and learns the peer's
 * tag and routes from responses, while a callee takes the peer's data from the incoming request at
 * once. Requests and responses are then built from that state, and incoming messages are matched
 * against it. An outgoing dialog needs its responses fed into the update before further requests
 * are created, or these lack the peer's tag and routes.
 */
#include <pjsip-ua/sip_dialog.h>

#include <pjsip/sip_parser.h>

#include <random>

namespace {

std::string tagOf(const pjsip_name_addr_value &v) {
    const pjsip_param *p = pjsip_param_find(v.params, "tag");
    // A missing tag and an empty one both come back as an empty string, so callers test only for
    // empty.
    return p ? p->value : std::string();
}

pj_status_t parseNameAddr(std::string_view text, pjsip_name_addr_value &out) {
    std::vector<pjsip_hdr> hdrs;
    // The text is parsed as if it were a To header, which yields the name-addr value that From and
    // To share. A parse failure leaves out untouched.
    pj_status_t st = pjsip_parse_hdr("To", text, hdrs);
    if (st != PJ_SUCCESS) return st;
    out = *hdrs.at(0).as<pjsip_name_addr_value>();
    return PJ_SUCCESS;
}

void addContact(pjsip_msg &msg, const std::string &contact) {
    if (contact.empty()) return;
    std::vector<pjsip_hdr> hdrs;
    if (pjsip_parse_hdr("Contact", contact, hdrs) == PJ_SUCCESS)
        for (pjsip_hdr &h : hdrs) msg.add_hdr(std::move(h));
}

}  // namespace

std::string pjsip_dlg_local_tag(const pjsip_dialog &dlg) { return tagOf(dlg.local); }
std::string pjsip_dlg_remote_tag(const pjsip_dialog &dlg) { return tagOf(dlg.remote); }

pj_status_t pjsip_dlg_create_uac(pjsip_endpoint *endpt, std::string_view local_uri, std::string_view local_contact,
                                 std::string_view remote_uri, std::string_view target, pjsip_dialog &dlg) {
    dlg = pjsip_dialog{};
    dlg.endpt = endpt;
    if (pj_status_t st = parseNameAddr(local_uri, dlg.local); st != PJ_SUCCESS) return st;
    if (pj_status_t st = parseNameAddr(remote_uri, dlg.remote); st != PJ_SUCCESS) return st;
    if (pj_status_t st = pjsip_parse_uri(target.empty() ? pjsip_uri_print(dlg.remote.addr.uri) : target, dlg.target);
        st != PJ_SUCCESS)
        return st;
    pjsip_param_set(dlg.local.params, "tag", pjsip_generate_tag());
    pjsip_param *remoteTag = pjsip_param_find(dlg.remote.params, "tag");
    // The peer chooses its own tag, so one carried over in the given URI is dropped;
    // pjsip_dlg_update_from_response fills in the real one.
    if (remoteTag) std::erase_if(dlg.remote.params, [](const pjsip_param &p) { return p.name == "tag"; });
    dlg.local_contact = local_contact;
    dlg.call_id = pjsip_generate_tag() + pjsip_generate_tag();
    // The remainder is 0 to 32766, so the start is 1 to 32767. Requests count up before use: a
    // start of 7 first goes out as 8.
    dlg.local_cseq = static_cast<std::uint32_t>(std::random_device{}() % 0x7fff) + 1;
    return PJ_SUCCESS;
}

pj_status_t pjsip_dlg_create_uas(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, std::string_view local_contact,
                                 pjsip_dialog &dlg) {
    const pjsip_msg &req = *rdata->msg_info.msg;
    dlg = pjsip_dialog{};
    dlg.endpt = endpt;
    dlg.call_id = rdata->msg_info.cid;
    dlg.local = *rdata->msg_info.to;
    pjsip_param_set(dlg.local.params, "tag", pjsip_generate_tag());
    dlg.remote = *rdata->msg_info.from;
    dlg.remote_cseq = rdata->msg_info.cseq->cseq;
    dlg.local_contact = local_contact;
    dlg.local_cseq = static_cast<std::uint32_t>(std::random_device{}() % 0x7fff) + 1;
    if (const auto *contact = req.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT); contact && !contact->star)
        dlg.target = contact->addr.uri;
    else
        dlg.target = dlg.remote.addr.uri;
    // The callee copies Record-Route in the order received, nearest proxy first. The caller's side
    // has to reverse the list to get the same effect.
    for (const pjsip_hdr &h : req.hdrs) {
        if (h.type != pjsip_hdr_e::RECORD_ROUTE) continue;
        pjsip_hdr route = h;
        route.type = pjsip_hdr_e::ROUTE;
        route.name = "Route";
        dlg.route_set.push_back(std::move(route));
    }
    // Being established from the start keeps pjsip_dlg_update_from_response from replacing this
    // route set.
    dlg.established = true;
    return PJ_SUCCESS;
}

void pjsip_dlg_update_from_response(pjsip_dialog &dlg, const pjsip_msg &response) {
    const auto *to = response.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    int code = response.res.code;
    // Responses 101 to 299 count, and only with a To tag: 100 comes from the next hop, and
    // failures create no dialog.
    if (!to || code <= 100 || code >= 300 || tagOf(*to).empty()) return;
    pjsip_param_set(dlg.remote.params, "tag", tagOf(*to));
    if (const auto *contact = response.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT); contact && !contact->star)
        dlg.target = contact->addr.uri;
    // The route set is fixed by the 2xx; until then each response may change it.
    if (!dlg.established) {
        dlg.route_set.clear();
        std::vector<const pjsip_hdr *> rr;
        for (const pjsip_hdr &h : response.hdrs)
            if (h.type == pjsip_hdr_e::RECORD_ROUTE) rr.push_back(&h);
        for (auto it = rr.rbegin(); it != rr.rend(); ++it) {
            pjsip_hdr route = **it;
            route.type = pjsip_hdr_e::ROUTE;
            route.name = "Route";
            dlg.route_set.push_back(std::move(route));
        }
    }
    // Set last, so that the first 2xx still replaces the route set above; a later one only
    // refreshes tag and target.
    if (code >= 200) dlg.established = true;
}

pj_status_t pjsip_dlg_create_request(pjsip_dialog &dlg, const pjsip_method &method, int cseq, pjsip_tx_data **tdata) {
    pjsip_msg msg;
    msg.type = PJSIP_REQUEST_MSG;
    msg.req.method = method;
    msg.req.uri = dlg.target;
    msg.add_hdr(pjsip_via_hdr_create("", "", 0, pjsip_generate_branch()));
    msg.add_hdr(pjsip_int_hdr_create(pjsip_hdr_e::MAX_FORWARDS, 70));
    msg.add_hdr(pjsip_hdr{pjsip_hdr_e::FROM, "From", dlg.local});
    msg.add_hdr(pjsip_hdr{pjsip_hdr_e::TO, "To", dlg.remote});
    msg.add_hdr(pjsip_cid_hdr_create(dlg.call_id));
    // A cseq of 0 or more is used as given and leaves the dialog's counter alone, as ACK and
    // CANCEL need because they repeat the INVITE's number. A negative one takes the next number.
    std::uint32_t seq = cseq >= 0 ? static_cast<std::uint32_t>(cseq) : ++dlg.local_cseq;
    msg.add_hdr(pjsip_cseq_hdr_create(seq, method));
    for (const pjsip_hdr &r : dlg.route_set) msg.add_hdr(r);
    if (method.id != PJSIP_BYE_METHOD && method.id != PJSIP_CANCEL_METHOD) addContact(msg, dlg.local_contact);
    if (!dlg.endpt->user_agent.empty()) msg.add_hdr(pjsip_generic_string_hdr_create("User-Agent", dlg.endpt->user_agent));
    pjsip_tx_data *t = nullptr;
    pj_status_t st = pjsip_tx_data_create(dlg.endpt, &t);
    if (st != PJ_SUCCESS) return st;
    t->msg = std::move(msg);
    *tdata = t;
    return PJ_SUCCESS;
}

pj_status_t pjsip_dlg_create_response(pjsip_dialog &dlg, const pjsip_rx_data *rdata, int code, std::string_view reason,
                                      pjsip_tx_data **tdata) {
    pj_status_t st = pjsip_endpt_create_response(dlg.endpt, rdata, code, reason, tdata);
    if (st != PJ_SUCCESS) return st;
    pjsip_msg &msg = (*tdata)->msg;
    // Responses above 100 carry the dialog's own tag, since the peer's later requests bring it
    // back in To and pjsip_dlg_matches looks for it there.
    if (code > 100)
        if (auto *to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO))
            pjsip_param_set(to->params, "tag", pjsip_dlg_local_tag(dlg));
    if (code > 100 && code < 300) addContact(msg, dlg.local_contact);
    return PJ_SUCCESS;
}

bool pjsip_dlg_matches(const pjsip_dialog &dlg, const pjsip_rx_data *rdata) {
    if (rdata->msg_info.cid != dlg.call_id) return false;
    const pjsip_msg &msg = *rdata->msg_info.msg;
    // Our tag is in From of responses and in To of requests.
    const pjsip_name_addr_value *ours = msg.type == PJSIP_REQUEST_MSG ? rdata->msg_info.to : rdata->msg_info.from;
    return ours && tagOf(*ours) == pjsip_dlg_local_tag(dlg);
}
