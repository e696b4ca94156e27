// Status space of NAT traversal: 370000 + n. n below 300 is the layer's own error;
// a STUN error response travels as 370000 + its code (401 -> 370401).
#pragma once

#include <pj/errno.h>

inline constexpr pj_status_t PJNATH_ERRNO_START = 370000;
inline constexpr pj_status_t PJNATH_ERRNO_SPACE = 50000;

inline constexpr pj_status_t PJ_STATUS_FROM_STUN_CODE(int code) { return PJNATH_ERRNO_START + code; }
// The STUN code of a status from an error response, 0 for other statuses.
inline constexpr int PJ_STATUS_TO_STUN_CODE(pj_status_t status) {
    return status >= PJNATH_ERRNO_START + 300 && status < PJNATH_ERRNO_START + 700 ? status - PJNATH_ERRNO_START : 0;
}

// Messages
inline constexpr pj_status_t PJNATH_EINSTUNMSG = 370001;        // not a STUN message
inline constexpr pj_status_t PJNATH_EINSTUNMSGLEN = 370002;     // length field does not fit the packet
inline constexpr pj_status_t PJNATH_EINSTUNMSGTYPE = 370003;    // method or class we do not handle
inline constexpr pj_status_t PJNATH_ESTUNTIMEDOUT = 370004;     // no answer after the last retransmission
inline constexpr pj_status_t PJNATH_ESTUNTOOMANYATTR = 370021;  // more attributes than a message holds
inline constexpr pj_status_t PJNATH_ESTUNINATTRLEN = 370022;    // attribute length wrong for its type
inline constexpr pj_status_t PJNATH_ESTUNDUPATTR = 370023;      // attribute that may appear once, twice
inline constexpr pj_status_t PJNATH_ESTUNFINGERPRINT = 370030;  // FINGERPRINT does not match
inline constexpr pj_status_t PJNATH_ESTUNMSGINTPOS = 370031;    // attribute after MESSAGE-INTEGRITY
inline constexpr pj_status_t PJNATH_ESTUNFINGERPOS = 370033;    // attribute after FINGERPRINT
inline constexpr pj_status_t PJNATH_ESTUNNOMAPPEDADDR = 370040; // answer without a mapped address
inline constexpr pj_status_t PJNATH_ESTUNIPV6NOTSUPP = 370041;
inline constexpr pj_status_t PJNATH_EINVAF = 370042;            // address family not IPv4 or IPv6
inline constexpr pj_status_t PJNATH_ESTUNINSERVER = 370050;     // transaction cancelled with its session
inline constexpr pj_status_t PJNATH_ESTUNDESTROYED = 370060;
inline constexpr pj_status_t PJNATH_ESTUNUNKNOWNATTR = 370061;  // comprehension-required attribute unknown
inline constexpr pj_status_t PJNATH_ESTUNNOINTEGRITY = 370062;  // integrity missing or wrong
inline constexpr pj_status_t PJNATH_ESASLPREP = 370063;         // credential text refused by SASLprep
// ICE
inline constexpr pj_status_t PJNATH_EICEFAILED = 370082;
inline constexpr pj_status_t PJNATH_EICEMISSINGSDP = 370087;  // ice-ufrag without ice-pwd, or the reverse
inline constexpr pj_status_t PJNATH_EICEINCANDSDP = 370088;   // a candidate attribute that does not parse
// ChannelData
inline constexpr pj_status_t PJNATH_EINCHANNELDATA = 370090;

// Registers the texts of the range; idempotent, done by every entry point that may fail.
void pjnath_register_strerror();
