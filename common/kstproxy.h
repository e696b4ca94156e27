// Proxy detection: the browser's proxy for an address (through the plug-in framework), the
// user's proxy settings (the environment's https_proxy, http_proxy and no_proxy stand for the
// system settings), and probes that ask the proxy for a tunnel to learn whether it wants
// credentials and whether given ones pass.
#pragma once

#include <string>

#include "FB/BrowserHost.h"

typedef void CURL;

namespace KST {

// "https://" and the host part of a SIP URI (after the first '@', up to the next ';'); the
// text itself when it holds no "sip"; empty for a SIP URI without '@'.
std::string proxyDetectionAddress(const std::string& uri);

// The browser's proxy for the URI's host. True when it names one; then `authRequired` says
// whether the proxy answers a tunnel request with 407, and `credentials` is cleared when it does.
// `types` gains "[T:1]/" once for each proxy type T the browser reports. Without `probe` the
// proxy is not asked (that may take its connect limit) and `authRequired` stays as it was.
bool detectProxySettingsFB(std::string& credentials, bool& authRequired, const std::string& uri,
                           const FB::BrowserHostPtr& host, std::string& proxy, std::string& types,
                           bool probe = true);
bool detectProxySettings(std::string credentials, bool authRequired, const std::string& uri,
                         const FB::BrowserHostPtr& host, std::string& proxy, std::string& types);

// The user's proxy settings, as tags: "[manual:1]/" when a proxy is set, "[bypass:1]/" when a
// bypass list is. Automatic detection and configuration scripts have no setting here.
bool readUserProxyConfig(std::string& tags);

// The user's proxy for `address` ("host:port"); false when none is set, the address is on the
// bypass list, or the setting holds only blanks.
bool detectWinProxySettings(std::string& proxy, const std::string& address);

// A libcurl handle that only asks `proxy` for a tunnel to `address`; null on failure.
CURL* makeProxyProbe(const std::string& address, const std::string& proxy);
bool isProxyAuthRequired(const std::string& address, const std::string& proxy);
// `credentials` is "user:password"; true when the proxy accepts them or asks for none.
bool isProxyAuthCredentialsValid(const std::string& address, const std::string& proxy, const std::string& credentials);

}  // namespace KST
