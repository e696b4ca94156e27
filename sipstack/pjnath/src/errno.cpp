/*
 * Turns the library's status codes into text. A status is PJNATH_ERRNO_START plus a number, which
 * lookup searches in two tables: the library's own errors and the STUN error codes.
 * pjnath_register_strerror hands lookup to the base library for this range of statuses, and the
 * STUN table also serves the reason phrases of error responses.
 */
#include <pjnath/errno.h>

#include <cstdio>

namespace {

struct Text {
    int n;
    const char *text;
};

constexpr Text kOwnTexts[] = {
    {1, "Invalid STUN message (PJNATH_EINSTUNMSG)"},
    {2, "Invalid STUN message length (PJNATH_EINSTUNMSGLEN)"},
    {3, "Invalid or unexpected STUN message type (PJNATH_EINSTUNMSGTYPE)"},
    {4, "STUN transaction has timed out (PJNATH_ESTUNTIMEDOUT)"},
    {21, "Too many STUN attributes (PJNATH_ESTUNTOOMANYATTR)"},
    {22, "Invalid STUN attribute length (PJNATH_ESTUNINATTRLEN)"},
    {23, "Found duplicate STUN attribute (PJNATH_ESTUNDUPATTR)"},
    {30, "STUN FINGERPRINT verification failed (PJNATH_ESTUNFINGERPRINT)"},
    {31, "Invalid STUN attribute after MESSAGE-INTEGRITY (PJNATH_ESTUNMSGINTPOS)"},
    {33, "Invalid STUN attribute after FINGERPRINT (PJNATH_ESTUNFINGERPOS)"},
    {40, "STUN (XOR-)MAPPED-ADDRESS attribute not found (PJNATH_ESTUNNOMAPPEDADDR)"},
    {41, "STUN IPv6 attribute not supported (PJNATH_ESTUNIPV6NOTSUPP)"},
    {42, "Invalid address family value in STUN message (PJNATH_EINVAF)"},
    {50, "Invalid STUN server or server not configured (PJNATH_ESTUNINSERVER)"},
    {60, "STUN object has been destroyed (PJNATH_ESTUNDESTROYED)"},
    {61, "Unknown comprehension-required STUN attribute (PJNATH_ESTUNUNKNOWNATTR)"},
    {62, "STUN MESSAGE-INTEGRITY missing or invalid (PJNATH_ESTUNNOINTEGRITY)"},
    {63, "Credential refused by SASLprep (PJNATH_ESASLPREP)"},
    {82, "ICE negotiation failed (PJNATH_EICEFAILED)"},
    {87, "Missing ICE SDP attribute (PJNATH_EICEMISSINGSDP)"},
    {88, "Invalid SDP \"candidate\" attribute (PJNATH_EICEINCANDSDP)"},
    {90, "Invalid ChannelData message (PJNATH_EINCHANNELDATA)"},
};

// These share one number space with kOwnTexts, whose entries end at 90, so the two cannot collide:
// PJNATH_ERRNO_START + 401 reads "STUN error 401: Unauthorized".
constexpr Text kStunCodes[] = {
    {300, "Try Alternate"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {420, "Unknown Attribute"},
    {437, "Allocation Mismatch"},
    {438, "Stale Nonce"},
    {440, "Address Family not Supported"},
    {441, "Wrong Credentials"},
    {442, "Unsupported Transport Protocol"},
    {443, "Peer Address Family Mismatch"},
    {486, "Allocation Quota Reached"},
    {487, "Role Conflict"},
    {500, "Server Error"},
    {508, "Insufficient Capacity"},
};

pj_str_t lookup(pj_status_t status, char *buf, pj_size_t size) {
    int n = status - PJNATH_ERRNO_START;
    const char *text = nullptr;
    bool stunCode = false;
    for (const Text &t : kOwnTexts)
        if (t.n == n) text = t.text;
    for (const Text &t : kStunCodes)
        if (t.n == n) text = t.text, stunCode = true;
    if (!text) return pj_str_t{buf, 0};
    int len = stunCode ? std::snprintf(buf, size, "STUN error %d: %s", n, text) : std::snprintf(buf, size, "%s", text);
    if (len < 0) len = 0;
    // snprintf returns the length the whole text needs, so a cut text is reported with what really
    // fits: 30 characters in a buffer of 16 give a length of 15.
    if (static_cast<pj_size_t>(len) >= size) len = static_cast<int>(size) - 1;
    return pj_str_t{buf, len};
}

}  // namespace

void pjnath_register_strerror() {
    // A function-local static is initialised once, even when threads race, so callers may repeat
    // this call freely and the range is registered a single time.
    static const pj_status_t registered = pj_register_strerror(PJNATH_ERRNO_START, PJNATH_ERRNO_SPACE, &lookup);
    (void)registered;
}

// Texts of the STUN codes, for the reason phrase of error responses we build.
const char *pj_stun_get_err_reason(int code) {
    for (const Text &t : kStunCodes)
        if (t.n == code) return t.text;
    return nullptr;
}
