// A received request handled by the subscription layer inside a dialog: the
// Event and Subscription-State values, a NOTIFY for a subscriber-side
// subscription, and a SUBSCRIBE that makes and answers a notifier-side one.
#include <pjsip-simple/evsub.h>
#include <pjsip/sip_parser.h>

#include <pj/log.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Lives at namespace scope because its address is registered with the endpoint, which outlasts any
// single input.
pjsip_module gPkg;

pjsip_endpoint *endpoint() {
    static pjsip_endpoint *e = [] {
        pj_log_set_level(0);
        pjsip_endpoint *created = nullptr;
        if (pjsip_endpt_create("fuzz", &created) != PJ_SUCCESS) std::abort();
        // The module has to exist before a package can be registered with it. Both happen once,
        // inside the static initializer.
        if (pjsip_evsub_init_module(created) != PJ_SUCCESS) std::abort();
        gPkg.name = "mod-fuzz-pkg";
        pjsip_evsub_register_pkg(&gPkg, "presence", 600, {"application/pidf+xml"});
        return created;
    }();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    pjsip_endpoint *endpt = endpoint();
    pjsip_msg msg;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (pjsip_parse_msg(text, msg) != PJ_SUCCESS || msg.type != PJSIP_REQUEST_MSG) return 0;
    if (pjsip_msg_check_mandatory(msg) != PJ_SUCCESS) return 0;
    // The header is optional, so its value is parsed only when present, whatever the request
    // method.
    if (const auto *ss = msg.find<pjsip_token_value>(pjsip_hdr_e::SUBSCRIPTION_STATE)) {
        pjsip_sub_state_info info;
        volatile pj_status_t st = pjsip_sub_state_parse(*ss, info);
        (void)st;
    }
    pjsip_rx_data rdata;
    rdata.endpt = endpt;
    rdata.msg_info.msg = &msg;
    rdata.msg_info.via = msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    rdata.msg_info.from = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM);
    rdata.msg_info.to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    rdata.msg_info.cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    rdata.msg_info.cid = msg.find<pjsip_generic_string_value>(pjsip_hdr_e::CALL_ID)->text;

    pjsip_dialog dlg;
    if (pjsip_dlg_create_uas(endpt, &rdata, "<sip:fuzz@127.0.0.1;transport=udp>", dlg) != PJ_SUCCESS) return 0;
    // The request as if it came inside the dialog.
    if (auto *to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO))
        pjsip_param_set(to->params, "tag", pjsip_dlg_local_tag(dlg));
    // Looked up again after the tag was added, so that rdata refers to the header as it now
    // stands.
    rdata.msg_info.to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    // The dialog was made from this same request, so the remote CSeq is reset to let its number
    // count as a new one.
    dlg.remote_cseq = 0;

    pjsip_evsub_user user;
    pjsip_evsub *client = nullptr;
    // Made for every input, so that a NOTIFY has a subscriber-side subscription it may match.
    pjsip_evsub_create_uac(&dlg, &user, "presence", 0, &client);
    pjsip_evsub *server = nullptr;
    // The method is tested first, so other requests never reach create_uas. A SUBSCRIBE that it
    // rejects takes the else branch and goes to the module instead.
    if (msg.req.method.name == "SUBSCRIBE" && pjsip_evsub_create_uas(&dlg, &user, &rdata, 0, &server) == PJ_SUCCESS) {
        pjsip_evsub_accept(server, &rdata, 200, nullptr);
        pjsip_tx_data *notify = nullptr;
        if (pjsip_evsub_current_notify(server, &notify) == PJ_SUCCESS) {
            pjsip_tx_data_encode(notify);
            pjsip_tx_data_dec_ref(notify);
        }
    } else {
        pjsip_evsub_instance()->on_rx_request(&rdata);
    }
    // Everything made for this input goes before the next one.
    pjsip_evsub_dialog_ended(&dlg);
    // A zero timeout keeps the polls from waiting. They run after the subscriptions are detached
    // and while dlg, a local variable, still exists.
    pj_time_val zero{0, 0};
    for (int i = 0; i < 3; ++i) pjsip_endpt_handle_events(endpt, &zero);
    return 0;
}
