// Status codes of the SIP layer. A SIP status code travels as 170000 + code;
// the layer's own errors start at 171000.
#pragma once

#include <pj/errno.h>

// Both conversions below add or subtract this base, so they stay inverse to each other for codes
// 100 to 799.
inline constexpr pj_status_t PJSIP_ERRNO_START = PJ_ERRNO_START_USER;
// The offset of 1000 keeps the layer's own errors clear of the SIP range, whose highest
// convertible value is base + 799.
inline constexpr pj_status_t PJSIP_ERRNO_START_PJSIP = PJSIP_ERRNO_START + 1000;

// The code is not range-checked: 404 becomes 170404, and 0 gives the bare base, which is not
// PJ_SUCCESS.
inline constexpr pj_status_t PJSIP_ERRNO_FROM_SIP_STATUS(int code) { return PJSIP_ERRNO_START + code; }
inline constexpr int PJSIP_ERRNO_TO_SIP_STATUS(pj_status_t status) {
    // Statuses from base + 100 up to base + 799 give back their code, so 170486 yields 486. All
    // others yield 500, PJ_SUCCESS included, so rule out success before converting.
    return status >= PJSIP_ERRNO_START + 100 && status < PJSIP_ERRNO_START + 800 ? status - PJSIP_ERRNO_START : 500;
}

// General
inline constexpr pj_status_t PJSIP_EBUSY = 171001;
// These values are written out as literals and do not follow PJSIP_ERRNO_START_PJSIP if the base
// moves.
inline constexpr pj_status_t PJSIP_ETYPEEXISTS = 171002;
inline constexpr pj_status_t PJSIP_ESHUTDOWN = 171003;
inline constexpr pj_status_t PJSIP_ENOTINITIALIZED = 171004;
inline constexpr pj_status_t PJSIP_ENOROUTESET = 171005;
// Messages
inline constexpr pj_status_t PJSIP_EINVALIDMSG = 171010;
inline constexpr pj_status_t PJSIP_ENOTREQUESTMSG = 171011;
inline constexpr pj_status_t PJSIP_ENOTRESPONSEMSG = 171012;
inline constexpr pj_status_t PJSIP_EMSGTOOLONG = 171013;
inline constexpr pj_status_t PJSIP_EPARTIALMSG = 171014;
inline constexpr pj_status_t PJSIP_EINVALIDSTATUS = 171015;
inline constexpr pj_status_t PJSIP_EUNSUPPORTEDVERSION = 171016;
// URIs
inline constexpr pj_status_t PJSIP_EINVALIDURI = 171020;
// Converted to a SIP status this gives 500, not a 4xx: 171021 lies above the convertible range,
// like every error of the layer.
inline constexpr pj_status_t PJSIP_EINVALIDSCHEME = 171021;
inline constexpr pj_status_t PJSIP_EMISSINGREQURI = 171022;
inline constexpr pj_status_t PJSIP_EINVALIDREQURI = 171023;
inline constexpr pj_status_t PJSIP_EURITOOLONG = 171024;
// Headers and bodies
inline constexpr pj_status_t PJSIP_EMISSINGHDR = 171030;
inline constexpr pj_status_t PJSIP_EINVALIDHDR = 171031;
inline constexpr pj_status_t PJSIP_EINVALIDVIA = 171032;
inline constexpr pj_status_t PJSIP_EMULTIPLEVIA = 171033;
inline constexpr pj_status_t PJSIP_EMISSINGBODY = 171034;
inline constexpr pj_status_t PJSIP_EINVALIDMETHOD = 171035;
// Transports
inline constexpr pj_status_t PJSIP_EUNSUPTRANSPORT = 171060;
inline constexpr pj_status_t PJSIP_EPENDINGTX = 171061;
inline constexpr pj_status_t PJSIP_ERXOVERFLOW = 171062;
inline constexpr pj_status_t PJSIP_EBUFDESTROYED = 171063;
inline constexpr pj_status_t PJSIP_ETPNOTSUITABLE = 171064;
inline constexpr pj_status_t PJSIP_ETPNOTAVAIL = 171065;
// Transactions
inline constexpr pj_status_t PJSIP_ETSXDESTROYED = 171070;
inline constexpr pj_status_t PJSIP_ENOTSX = 171071;
// Sessions
inline constexpr pj_status_t PJSIP_ESESSIONTERMINATED = 171140;
inline constexpr pj_status_t PJSIP_ESESSIONSTATE = 171141;
// TLS
inline constexpr pj_status_t PJSIP_TLS_EHANDSHAKE = 171171;
// 171172 is left unassigned between the two TLS codes.
inline constexpr pj_status_t PJSIP_TLS_ECERTVERIF = 171173;

// Registers the texts of the SIP range; idempotent.
void pjsip_register_strerror();
