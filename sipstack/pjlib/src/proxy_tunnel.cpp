/*
 * Opens a TCP connection through an HTTP proxy with libcurl and hands the bare socket to the
 * caller. One entry point turns a host into a bracketed, port 443 target and calls the other,
 * which sets up the handle, performs the CONNECT and takes the socket out. Socket callbacks let
 * the descriptor outlive the curl handle, and a debug callback sends libcurl's trace to the log
 * with the proxy credentials masked. Both entry points set fd to -1 first, so it holds a
 * descriptor only on success.
 */
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/ssl_sock.h>

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// NTLM alone: the NTLM bit with libcurl's only-this-method bit.
constexpr unsigned long kNtlmOnly = 0x80000008ul;
// A CONNECT that gets no answer ends here, not after libcurl's five minutes.
constexpr long kConnectTimeoutSec = 15;

// State shared with the socket callbacks. It must outlive the curl handle, whose cleanup may still
// call them.
struct TunnelSocket {
    curl_socket_t opened = CURL_SOCKET_BAD;
    curl_socket_t adopted = CURL_SOCKET_BAD;  // belongs to the caller; never closed here
};

curl_socket_t curl_open_socket_cb(void *data, curlsocktype, curl_sockaddr *address) {
    auto *s = static_cast<TunnelSocket *>(data);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    s->opened = fd < 0 ? CURL_SOCKET_BAD : fd;
    return s->opened;
}

int curl_close_socket_cb(void *data, curl_socket_t fd) {
    auto *s = static_cast<TunnelSocket *>(data);
    // Reporting success without closing lets libcurl drop its connection while the tunnel stays
    // open.
    if (fd == s->adopted) return 0;
    return ::close(fd);
}

int curl_debug_cb(CURL *, curl_infotype, char *text, size_t size, void *sender) {
    if (pj_log_get_level() < 4 || size == 0) return 0;
    // The text has no terminator, so its length is used throughout. The last byte, the newline of
    // a complete line, is dropped; the zero size test above keeps the subtraction from wrapping.
    std::string_view line(text, size - 1);
    // Credentials never reach the log: a Proxy-Authorization line keeps its scheme only.
    static constexpr std::string_view kAuth = "Proxy-Authorization:";
    std::string shown;
    // One call can carry several header lines, so each is tested by itself.
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t nl = line.find('\n', at);
        std::size_t end = nl == std::string_view::npos ? line.size() : nl;
        std::string_view one = line.substr(at, end - at);
        if (one.size() >= kAuth.size() && strncasecmp(one.data(), kAuth.data(), kAuth.size()) == 0) {
            std::size_t scheme = one.find_first_not_of(' ', kAuth.size());
            std::size_t schemeEnd = scheme == std::string_view::npos ? one.size() : one.find_first_of(" \r", scheme);
            // The cut falls at the first space or carriage return after the scheme:
            // "Proxy-Authorization: NTLM abc" is logged as "Proxy-Authorization: NTLM [hidden]".
            shown.append(one.substr(0, std::min(schemeEnd, one.size()))).append(" [hidden]");
        } else {
            shown.append(one);
        }
        if (nl == std::string_view::npos) break;
        shown.push_back('\n');
        at = nl + 1;
    }
    PJ_LOG(4, (static_cast<const char *>(sender), "cURLDBG Info=> %s", shown.c_str()));
    return 0;
}

void curlGlobalInit() {
    static std::once_flag once;
    // Global initialisation has to precede the first handle; concurrent callers wait until it is
    // finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

pj_status_t connect_via_proxy(const char *proxy, const pj_str_t &credentials, const pj_str_t &target_host, int *fd) {
    *fd = -1;
    std::string_view host = pj_strview(target_host);
    if (host.size() > PJ_PROXY_TARGET_MAX_HOST || !proxy) {
        PJ_LOG(4, ("ssl_sock_ossl", "Unable to connect via proxy. Curl Error: [%s]",
                   curl_easy_strerror(CURLE_URL_MALFORMAT)));
        return PJ_EUNKNOWN;
    }
    // An IPv6 address is bracketed, or its port would read as part of it.
    int af = 0;
    // The literal test runs first, so front() is not reached for an empty host. "::1" becomes
    // "[::1]:443", and a host already in brackets is not wrapped twice.
    const bool bare6 = pj_is_ip_literal(host, &af) && af == AF_INET6 && host.front() != '[';
    const std::string target = (bare6 ? "[" + std::string(host) + "]" : std::string(host)) + ":443";
    PJ_LOG(4, ("ssl_sock_ossl", "Attempting to connect to %s via proxy %s", target.c_str(), proxy));
    return pj_proxy_tunnel_open(proxy, credentials, target, "ssl_sock_ossl", fd);
}

pj_status_t pj_proxy_tunnel_open(const char *proxy, const pj_str_t &credentials, const std::string &target,
                                 const char *sender, int *fd) {
    *fd = -1;
    curlGlobalInit();
    CURL *curl = curl_easy_init();
    if (!curl) return PJ_EUNKNOWN;
    // Without credentials a lone colon is passed, which stands for an empty user name and an empty
    // password.
    const std::string cred = credentials.slen > 0 ? std::string(pj_strview(credentials)) : std::string(":");
    TunnelSocket sock;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
    curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, cred.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Together with the tunnel option, this makes perform stop once the proxy has accepted the
    // CONNECT, leaving the stream unused for the caller.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, kNtlmOnly);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &curl_debug_cb);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, const_cast<char *>(sender));
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &curl_open_socket_cb);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &sock);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &curl_close_socket_cb);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &sock);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
    CURLcode rc = curl_easy_perform(curl);
    // The connection's own socket, not the last one opened (that may be closed).
    curl_socket_t active = CURL_SOCKET_BAD;
    if (rc == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK) active = CURL_SOCKET_BAD;
    if (rc != CURLE_OK || active == CURL_SOCKET_BAD) {
        PJ_LOG(4, (sender, "Unable to connect via proxy. Curl Error: [%s]", curl_easy_strerror(rc)));
        // Nothing has been adopted on this path, so cleanup closes whatever socket is still open.
        curl_easy_cleanup(curl);
        return PJ_EUNKNOWN;
    }
    // Must be set before cleanup, which would otherwise close the descriptor about to be returned.
    // From here on the caller has to close it.
    sock.adopted = active;
    curl_easy_cleanup(curl);
    *fd = static_cast<int>(active);
    PJ_LOG(5, (sender, "Transport connected to proxy successfully : sockfd %d", *fd));
    return PJ_SUCCESS;
}
