/*
 * Supplies readable text for SIP status codes to the library's error printing.
 * pjsip_register_strerror installs lookup for a range of codes, and lookup then serves a code
 * either from the SIP response phrases or from the table here.
 */
#include <pjsip/sip_errno.h>
#include <pjsip/sip_msg.h>

#include <cstdio>

namespace {

struct ErrorText {
    pj_status_t code;
    const char *text;
};

// Rows are found by code and not by position, so their order is free. Each text ends with the
// constant's name, so a logged message leads straight to the code that returns it.
constexpr ErrorText kTexts[] = {
    {PJSIP_EBUSY, "Object is busy (PJSIP_EBUSY)"},
    {PJSIP_ETYPEEXISTS, "Object with the same type exists (PJSIP_ETYPEEXISTS)"},
    {PJSIP_ESHUTDOWN, "SIP stack shutting down (PJSIP_ESHUTDOWN)"},
    {PJSIP_ENOTINITIALIZED, "SIP object is not initialized (PJSIP_ENOTINITIALIZED)"},
    {PJSIP_ENOROUTESET, "Missing route set (for tel: URI) (PJSIP_ENOROUTESET)"},
    {PJSIP_EINVALIDMSG, "Invalid message/syntax error (PJSIP_EINVALIDMSG)"},
    {PJSIP_ENOTREQUESTMSG, "Expecting request message (PJSIP_ENOTREQUESTMSG)"},
    {PJSIP_ENOTRESPONSEMSG, "Expecting response message (PJSIP_ENOTRESPONSEMSG)"},
    {PJSIP_EMSGTOOLONG, "Message too long (PJSIP_EMSGTOOLONG)"},
    {PJSIP_EPARTIALMSG, "Partial message (PJSIP_EPARTIALMSG)"},
    {PJSIP_EINVALIDSTATUS, "Invalid/unexpected SIP status code (PJSIP_EINVALIDSTATUS)"},
    {PJSIP_EUNSUPPORTEDVERSION, "Unsupported SIP version (PJSIP_EUNSUPPORTEDVERSION)"},
    {PJSIP_EINVALIDURI, "Invalid URI (PJSIP_EINVALIDURI)"},
    {PJSIP_EINVALIDSCHEME, "Invalid URI scheme (PJSIP_EINVALIDSCHEME)"},
    {PJSIP_EMISSINGREQURI, "Missing Request-URI (PJSIP_EMISSINGREQURI)"},
    {PJSIP_EINVALIDREQURI, "Invalid Request-URI (PJSIP_EINVALIDREQURI)"},
    {PJSIP_EURITOOLONG, "URI is too long (PJSIP_EURITOOLONG)"},
    {PJSIP_EMISSINGHDR, "Missing required header(s) (PJSIP_EMISSINGHDR)"},
    {PJSIP_EINVALIDHDR, "Invalid header field (PJSIP_EINVALIDHDR)"},
    {PJSIP_EINVALIDVIA, "Invalid Via header (PJSIP_EINVALIDVIA)"},
    {PJSIP_EMULTIPLEVIA, "Multiple Via headers in response (PJSIP_EMULTIPLEVIA)"},
    {PJSIP_EMISSINGBODY, "Missing message body (PJSIP_EMISSINGBODY)"},
    {PJSIP_EINVALIDMETHOD, "Invalid/unexpected method (PJSIP_EINVALIDMETHOD)"},
    {PJSIP_EUNSUPTRANSPORT, "Unsupported transport (PJSIP_EUNSUPTRANSPORT)"},
    {PJSIP_EPENDINGTX, "Transmit buffer already pending (PJSIP_EPENDINGTX)"},
    {PJSIP_ERXOVERFLOW, "Rx buffer overflow (PJSIP_ERXOVERFLOW)"},
    {PJSIP_EBUFDESTROYED, "Buffer destroyed (PJSIP_EBUFDESTROYED)"},
    {PJSIP_ETPNOTSUITABLE, "Unsuitable transport selected (PJSIP_ETPNOTSUITABLE)"},
    {PJSIP_ETPNOTAVAIL, "Transport not available for use (PJSIP_ETPNOTAVAIL)"},
    {PJSIP_ETSXDESTROYED, "Transaction has been destroyed (PJSIP_ETSXDESTROYED)"},
    {PJSIP_ENOTSX, "No transaction (PJSIP_ENOTSX)"},
    {PJSIP_ESESSIONTERMINATED, "INVITE session already terminated (PJSIP_ESESSIONTERMINATED)"},
    {PJSIP_ESESSIONSTATE, "Invalid INVITE session state (PJSIP_ESESSIONSTATE)"},
    {PJSIP_TLS_EHANDSHAKE, "TLS handshake failed (PJSIP_TLS_EHANDSHAKE)"},
    {PJSIP_TLS_ECERTVERIF, "TLS certificate verification error (PJSIP_TLS_ECERTVERIF)"},
    {171200, "No SIP event package with the specified name (PJSIP_SIMPLE_ENOPKG)"},
    {171201, "SIP event package already exists (PJSIP_SIMPLE_EPKGEXISTS)"},
    {171202, "Expecting SUBSCRIBE request (PJSIP_SIMPLE_ENOTSUBSCRIBE)"},
};

// Writes the text for a status into buf and returns a view of it, so the result lives only as long
// as the caller's buffer.
pj_str_t lookup(pj_status_t status, char *buf, pj_size_t size) {
    int n = -1;
    // Response codes are carried as an offset from PJSIP_ERRNO_START: start + 404 gives "Not
    // Found". Offsets from 100 to 799 are taken this way, and one without a phrase of its own
    // gives "Unknown".
    if (status >= PJSIP_ERRNO_START + 100 && status < PJSIP_ERRNO_START + 800) {
        std::string_view reason = pjsip_get_status_text(status - PJSIP_ERRNO_START);
        n = std::snprintf(buf, size, "%.*s", static_cast<int>(reason.size()), reason.data());
    } else {
        for (const ErrorText &e : kTexts)
            if (e.code == status) n = std::snprintf(buf, size, "%s", e.text);
    }
    // An n still at -1 means no row matched, and the result has length 0.
    if (n < 0) return pj_str_t{buf, 0};
    // snprintf returns the length the full text would need, not what was written. For a text of 30
    // characters and a buffer of 20, the returned length is 19, leaving out the NUL.
    return pj_str_t{buf, static_cast<pj_ssize_t>(static_cast<pj_size_t>(n) < size ? n : size - 1)};
}

}  // namespace

void pjsip_register_strerror() {
    // The static initializer runs once per process, even if several endpoints are created or
    // threads race to the first one. The range covers 10000 codes from PJSIP_ERRNO_START.
    static const pj_status_t status = pj_register_strerror(PJSIP_ERRNO_START, 10000, &lookup);
    (void)status;
}
