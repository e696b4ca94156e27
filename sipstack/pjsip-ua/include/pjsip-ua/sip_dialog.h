// Dialog state (RFC 3261 section 12): identifiers, sequence numbers, remote
// target and route set, and building requests inside the dialog.
#pragma once

#include <pjsip/sip_endpoint.h>

#include <string>
#include <vector>

struct pjsip_dialog {
    pjsip_endpoint *endpt = nullptr;
    std::string call_id;
    pjsip_name_addr_value local;   // From of our requests, with our tag
    pjsip_name_addr_value remote;  // To of our requests; the tag once known
    std::string local_contact;
    pjsip_uri target;               // Request-URI of requests in the dialog
    std::vector<pjsip_hdr> route_set;  // Route headers, in order
    std::uint32_t local_cseq = 0;
    std::uint32_t remote_cseq = 0;  // 0: none received yet
    bool established = false;       // remote tag and route set known
};

// A dialog we start with a request to target from local (name-addr texts).
pj_status_t pjsip_dlg_create_uac(pjsip_endpoint *endpt, std::string_view local_uri, std::string_view local_contact,
                                 std::string_view remote_uri, std::string_view target, pjsip_dialog &dlg);
// A dialog from a request we received; our tag is generated.
pj_status_t pjsip_dlg_create_uas(pjsip_endpoint *endpt, const pjsip_rx_data *rdata, std::string_view local_contact,
                                 pjsip_dialog &dlg);
// Takes the remote tag, target and route set from a response to our dialog-creating request.
void pjsip_dlg_update_from_response(pjsip_dialog &dlg, const pjsip_msg &response);
// A request inside the dialog; ACK reuses the INVITE's CSeq number (cseq), others take the next one.
pj_status_t pjsip_dlg_create_request(pjsip_dialog &dlg, const pjsip_method &method, int cseq, pjsip_tx_data **tdata);
// A response to a request of the dialog, with our tag and Contact.
pj_status_t pjsip_dlg_create_response(pjsip_dialog &dlg, const pjsip_rx_data *rdata, int code, std::string_view reason,
                                      pjsip_tx_data **tdata);
// Whether the received message belongs to the dialog (Call-ID and both tags).
bool pjsip_dlg_matches(const pjsip_dialog &dlg, const pjsip_rx_data *rdata);
std::string pjsip_dlg_local_tag(const pjsip_dialog &dlg);
std::string pjsip_dlg_remote_tag(const pjsip_dialog &dlg);
