// A received request handled as the call layer handles requests in a dialog:
// dialog matching and creation, the response, and an SDP offer in the body
// answered through the negotiator.
#include <pjmedia/sdp_neg.h>
#include <pjsip-ua/sip_dialog.h>
#include <pjsip/sip_parser.h>

#include <pj/log.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Created on the first call and shared by later inputs, as building it for each one would be slow.
// Without an endpoint no input can be run, so failure aborts.
pjsip_endpoint *endpoint() {
    static pjsip_endpoint *e = [] {
        pj_log_set_level(0);
        pjsip_endpoint *created = nullptr;
        if (pjsip_endpt_create("fuzz", &created) != PJ_SUCCESS) std::abort();
        return created;
    }();
    return e;
}

// Parsed once and then only read. The offer is matched against static audio types 0 and 8 and the
// dynamic types 101 and 100, which depend on their rtpmap lines.
const pjmedia_sdp_session &capabilities() {
    static pjmedia_sdp_session caps = [] {
        pjmedia_sdp_session s;
        pjmedia_sdp_parse("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                          "m=video 4002 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\n",
                          s);
        return s;
    }();
    return caps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    pjsip_msg msg;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (pjsip_parse_msg(text, msg) != PJ_SUCCESS || msg.type != PJSIP_REQUEST_MSG) return 0;
    // Must precede the header lookups: the Call-ID result below is dereferenced without a null
    // check.
    if (pjsip_msg_check_mandatory(msg) != PJ_SUCCESS) return 0;
    pjsip_rx_data rdata;
    rdata.endpt = endpoint();
    rdata.msg_info.msg = &msg;
    rdata.msg_info.via = msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    rdata.msg_info.from = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::FROM);
    rdata.msg_info.to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    rdata.msg_info.cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
    rdata.msg_info.cid = msg.find<pjsip_generic_string_value>(pjsip_hdr_e::CALL_ID)->text;

    pjsip_dialog dlg;
    if (pjsip_dlg_create_uas(endpoint(), &rdata, "<sip:fuzz@127.0.0.1;transport=tcp>", dlg) != PJ_SUCCESS) return 0;
    // volatile keeps the compiler from discarding the result.
    volatile bool matches = pjsip_dlg_matches(dlg, &rdata);
    (void)matches;
    pjsip_tx_data *res = nullptr;
    if (pjsip_dlg_create_response(dlg, &rdata, 200, {}, &res) == PJ_SUCCESS) {
        // Encoding runs the printing code on headers taken from the input; the reference is then
        // released so that memory does not grow from input to input.
        pjsip_tx_data_encode(res);
        pjsip_tx_data_dec_ref(res);
    }
    pjsip_tx_data *bye = nullptr;
    if (pjsip_dlg_create_request(dlg, pjsip_method_from_name("BYE"), -1, &bye) == PJ_SUCCESS) {
        pjsip_tx_data_encode(bye);
        pjsip_tx_data_dec_ref(bye);
    }
    if (msg.body && msg.body->content_type.subtype == "sdp") {
        pjmedia_sdp_session offer;
        if (pjmedia_sdp_parse(msg.body->data, offer) != PJ_SUCCESS) return 0;
        pjmedia_sdp_neg neg;
        // Each step needs the state left by the one before, so the chain stops at the first
        // failure. The final result is ignored, since a failed negotiation is a valid outcome for
        // arbitrary offers.
        if (pjmedia_sdp_neg_create_w_remote_offer(capabilities(), offer, neg) == PJ_SUCCESS &&
            pjmedia_sdp_neg_set_local_answer(neg, nullptr) == PJ_SUCCESS)
            pjmedia_sdp_neg_negotiate(neg);
    }
    return 0;
}
