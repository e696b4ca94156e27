// The stack's status space: 0 is success, 70000.. are the library's own codes,
// 120000.. carry an operating-system errno. Other modules own ranges above these
// (SIP 171000.., media 220000.., audio devices 420000..).
#pragma once

#include <pj/types.h>

#include <string>

inline constexpr pj_status_t PJ_ERRNO_START = 20000;
inline constexpr pj_status_t PJ_ERRNO_START_STATUS = 70000;
inline constexpr pj_status_t PJ_ERRNO_START_SYS = 120000;
inline constexpr pj_status_t PJ_ERRNO_START_USER = 170000;

inline constexpr pj_status_t PJ_EUNKNOWN = 70001;
inline constexpr pj_status_t PJ_EPENDING = 70002;
inline constexpr pj_status_t PJ_ETOOMANYCONN = 70003;
inline constexpr pj_status_t PJ_EINVAL = 70004;
inline constexpr pj_status_t PJ_ENAMETOOLONG = 70005;
inline constexpr pj_status_t PJ_ENOTFOUND = 70006;
inline constexpr pj_status_t PJ_ENOMEM = 70007;
inline constexpr pj_status_t PJ_EBUG = 70008;
inline constexpr pj_status_t PJ_ETIMEDOUT = 70009;
inline constexpr pj_status_t PJ_ETOOMANY = 70010;
inline constexpr pj_status_t PJ_EBUSY = 70011;
inline constexpr pj_status_t PJ_ENOTSUP = 70012;
inline constexpr pj_status_t PJ_EINVALIDOP = 70013;
inline constexpr pj_status_t PJ_ECANCELLED = 70014;
inline constexpr pj_status_t PJ_EEXISTS = 70015;
inline constexpr pj_status_t PJ_EEOF = 70016;
inline constexpr pj_status_t PJ_ETOOBIG = 70017;
inline constexpr pj_status_t PJ_ERESOLVE = 70018;
inline constexpr pj_status_t PJ_ETOOSMALL = 70019;
inline constexpr pj_status_t PJ_EIGNORED = 70020;
inline constexpr pj_status_t PJ_EIPV6NOTSUP = 70021;
inline constexpr pj_status_t PJ_EAFNOTSUP = 70022;
inline constexpr pj_status_t PJ_EGONE = 70023;
// Silence monitor of the ICE media transport.
inline constexpr pj_status_t PJ_RTP_COMP_TIMEOUT = 70024;
inline constexpr pj_status_t PJ_RTCP_COMP_TIMEOUT = 70025;
inline constexpr pj_status_t PJ_RTP_COMP_RECOVERED = 70026;
inline constexpr pj_status_t PJ_RTCP_COMP_RECOVERED = 70027;
inline constexpr pj_status_t PJ_REICE_STREAM = 70028;

// errno of the operating system in the status space (0 stays success).
inline pj_status_t PJ_STATUS_FROM_OS(int err) { return err == 0 ? PJ_SUCCESS : err + PJ_ERRNO_START_SYS; }
inline int PJ_STATUS_TO_OS(pj_status_t status) {
    return status >= PJ_ERRNO_START_SYS && status < PJ_ERRNO_START_USER ? status - PJ_ERRNO_START_SYS : 0;
}
// The last errno as a status; never answers success.
pj_status_t pj_get_os_error();
pj_status_t pj_get_netos_error();

// A module that owns a status range registers a text lookup for it.
using pj_error_callback = pj_str_t (*)(pj_status_t status, char *buf, pj_size_t size);
pj_status_t pj_register_strerror(pj_status_t start, pj_status_t space, pj_error_callback f);

// Writes the text of a status into buf (always NUL-terminated when size > 0).
pj_str_t pj_strerror(pj_status_t status, char *buf, pj_size_t size);

namespace pj {
std::string errorText(pj_status_t status);
}
