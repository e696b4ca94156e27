/*
 * Turns status codes into text by the number range they fall in: the library's own codes come from
 * a table, operating system errors from strerror_r, and higher codes from callbacks that modules
 * register for their ranges. A code without a text gets a generic one with its number. Text goes
 * into the caller's buffer, cut to fit, and errorText wraps this for callers that want a
 * std::string.
 */
#include <pj/errno.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct ErrorText {
    pj_status_t code;
    const char *text;
};

constexpr ErrorText kLibraryTexts[] = {
    {PJ_EUNKNOWN, "Unknown Error (PJ_EUNKNOWN)"},
    {PJ_EPENDING, "Pending operation (PJ_EPENDING)"},
    {PJ_ETOOMANYCONN, "Too many connecting sockets (PJ_ETOOMANYCONN)"},
    {PJ_EINVAL, "Invalid argument (PJ_EINVAL)"},
    {PJ_ENAMETOOLONG, "Name too long (PJ_ENAMETOOLONG)"},
    {PJ_ENOTFOUND, "Not found (PJ_ENOTFOUND)"},
    {PJ_ENOMEM, "Not enough memory (PJ_ENOMEM)"},
    {PJ_EBUG, "BUG DETECTED (PJ_EBUG)"},
    {PJ_ETIMEDOUT, "Operation timed out (PJ_ETIMEDOUT)"},
    {PJ_ETOOMANY, "Too many objects of the specified type (PJ_ETOOMANY)"},
    {PJ_EBUSY, "Object is busy (PJ_EBUSY)"},
    {PJ_ENOTSUP, "Option/operation is not supported (PJ_ENOTSUP)"},
    {PJ_EINVALIDOP, "Invalid operation (PJ_EINVALIDOP)"},
    {PJ_ECANCELLED, "Operation cancelled (PJ_ECANCELLED)"},
    {PJ_EEXISTS, "Object already exists (PJ_EEXISTS)"},
    {PJ_EEOF, "End of file (PJ_EEOF)"},
    {PJ_ETOOBIG, "Size is too big (PJ_ETOOBIG)"},
    {PJ_ERESOLVE, "gethostbyname() has returned error (PJ_ERESOLVE)"},
    {PJ_ETOOSMALL, "Size is too short (PJ_ETOOSMALL)"},
    {PJ_EIGNORED, "Ignored (PJ_EIGNORED)"},
    {PJ_EIPV6NOTSUP, "IPv6 is not supported (PJ_EIPV6NOTSUP)"},
    {PJ_EAFNOTSUP, "Unsupported address family (PJ_EAFNOTSUP)"},
    {PJ_EGONE, "Object no longer exists (PJ_EGONE)"},
    {PJ_RTP_COMP_TIMEOUT, "ICE RTP component RX timeout (PJ_RTP_COMP_TIMEOUT)"},
    {PJ_RTCP_COMP_TIMEOUT, "ICE RTCP component RX timeout (PJ_RTCP_COMP_TIMEOUT)"},
    {PJ_RTP_COMP_RECOVERED, "ICE RTP component RX recovered from timeout (PJ_RTP_COMP_RECOVERED)"},
    {PJ_REICE_STREAM, "Reice media stream because of timeout (PJ_REICE_STREAM)"},
};

struct Range {
    // The range covers start up to, but not including, start + space.
    pj_status_t start;
    pj_status_t space;
    pj_error_callback lookup;
};

// Ranges registered by the modules; registration happens at start-up, lookups on any thread.
std::mutex gRangesLock;
std::vector<Range> gRanges;  // guarded by gRangesLock

// snprintf returns the length the whole text would need, so it is clamped to what fits: "Success"
// in a buffer of 4 gives "Suc" with length 3. A null or empty buffer gives length 0 and is not
// written.
pj_str_t copyOut(char *buf, pj_size_t size, const char *text) {
    if (!buf || size == 0) return pj_str_t{buf, 0};
    int n = std::snprintf(buf, size, "%s", text);
    pj_ssize_t len = std::min<pj_ssize_t>(n < 0 ? 0 : n, static_cast<pj_ssize_t>(size) - 1);
    return pj_str_t{buf, len};
}

}  // namespace

// Call this right after the failing call, before anything else can change errno. An errno of 0
// becomes PJ_EUNKNOWN, so a failure path does not report success.
pj_status_t pj_get_os_error() { return errno ? PJ_STATUS_FROM_OS(errno) : PJ_EUNKNOWN; }
pj_status_t pj_get_netos_error() { return pj_get_os_error(); }

pj_status_t pj_register_strerror(pj_status_t start, pj_status_t space, pj_error_callback f) {
    if (start < PJ_ERRNO_START_USER || space <= 0 || !f) return PJ_EINVAL;
    std::lock_guard guard(gRangesLock);
    for (const Range &r : gRanges) {
        // Registering the same start and callback again succeeds and keeps the first entry, so a
        // module may initialise twice. Other overlaps are refused; a range may begin exactly where
        // another ends.
        if (r.start == start && r.lookup == f) return PJ_SUCCESS;
        if (start < r.start + r.space && r.start < start + space) return PJ_EEXISTS;
    }
    gRanges.push_back({start, space, f});
    return PJ_SUCCESS;
}

pj_str_t pj_strerror(pj_status_t status, char *buf, pj_size_t size) {
    if (status == PJ_SUCCESS) return copyOut(buf, size, "Success");
    if (status >= PJ_ERRNO_START_STATUS && status < PJ_ERRNO_START_SYS) {
        for (const ErrorText &e : kLibraryTexts)
            if (e.code == status) return copyOut(buf, size, e.text);
    }
    if (status >= PJ_ERRNO_START_SYS && status < PJ_ERRNO_START_USER) {
        char tmp[128];
        // This is the GNU strerror_r, whose returned text need not lie in tmp, so the returned
        // pointer is what gets copied.
        const char *text = strerror_r(PJ_STATUS_TO_OS(status), tmp, sizeof(tmp));
        return copyOut(buf, size, text);
    }
    if (status >= PJ_ERRNO_START_USER) {
        pj_error_callback lookup = nullptr;
        {
            // The lock covers only the search. The callback runs after its release, so it may call
            // pj_strerror itself without deadlocking on this non-recursive mutex.
            std::lock_guard guard(gRangesLock);
            for (const Range &r : gRanges)
                if (status >= r.start && status < r.start + r.space) lookup = r.lookup;
        }
        if (lookup && buf && size > 0) {
            pj_str_t s = lookup(status, buf, size);
            // An empty answer from the callback falls through to the generic text.
            if (s.slen > 0) return s;
        }
    }
    char tmp[48];
    std::snprintf(tmp, sizeof(tmp), "Unknown error %d", status);
    return copyOut(buf, size, tmp);
}

namespace pj {
std::string errorText(pj_status_t status) {
    char buf[160];
    pj_str_t s = pj_strerror(status, buf, sizeof(buf));
    // Reads buf rather than s.ptr, so a registered callback must write its text at the start of
    // the buffer it is given.
    return std::string(buf, static_cast<std::size_t>(s.slen));
}
}  // namespace pj
