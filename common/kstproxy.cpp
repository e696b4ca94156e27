/*
 * Finds a proxy from one of two sources, the browser host or the proxy environment variables, and
 * can ask a proxy over libcurl whether it wants or accepts credentials. The browser path turns the
 * call URI into a web address, collects host, port and types, and then may run the probe. The
 * environment path reads the variables anew on each call and makes no network request. Both
 * credential checks build a handle with makeProxyProbe and hand it to runProbe, which frees it, so
 * extra options must be set between those two calls.
 */
#include "common/kstproxy.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "talk/base/logging.h"

namespace KST {
namespace {

// A variable that is set but empty counts as unset, so an empty lower-case name still falls
// through to the upper-case one.
std::string environment(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}

// "host:port" of a proxy setting such as "http://user:pw@host:port/": the scheme, the
// credentials and the path are dropped (credentials never reach a log line from here).
std::string proxyHostPort(std::string setting) {
  if (const std::size_t scheme = setting.find("://"); scheme != std::string::npos) setting.erase(0, scheme + 3);
  if (const std::size_t slash = setting.find('/'); slash != std::string::npos) setting.erase(slash);
  if (const std::size_t at = setting.rfind('@'); at != std::string::npos) setting.erase(0, at + 1);
  return setting;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether `host` matches an entry of the no_proxy list ("*", a domain suffix, or the host).
bool bypassed(const std::string& address, const std::string& list) {
  std::string host = lower(address);
  if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 host is itself full of colons, so it is taken from between the brackets: in
    // "[::1]:443" the ']' is at 4, and 3 characters from position 1 give "::1".
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lower(list.substr(start, end - start));
    // For an entry of blanks only the search returns npos, so the whole entry is erased and the
    // checks below skip it.
    entry.erase(0, entry.find_first_not_of(' '));
    entry.erase(entry.find_last_not_of(' ') + 1);
    if (const std::size_t colon = entry.find(':'); colon != std::string::npos) entry.erase(colon);
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    // The added dot keeps a suffix match on a label boundary: entry "b.c" matches host "a.b.c" but
    // not "xb.c".
    if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with("." + entry)))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string proxyDetectionAddress(const std::string& uri) {
  if (uri.find("sip") == std::string::npos) return uri;
  const std::size_t at = uri.find('@');
  if (at == std::string::npos) return {};
  const std::size_t semicolon = uri.find(';', at + 1);
  return "https://" + uri.substr(at + 1, semicolon == std::string::npos ? std::string::npos : semicolon - at - 1);
}

bool detectProxySettingsFB(std::string& credentials, bool& authRequired, const std::string& uri,
                           const FB::BrowserHostPtr& host, std::string& proxy, std::string& types, bool probe) {
  const std::string address = proxyDetectionAddress(uri);
  if (address.empty() || !host) return false;
  std::map<std::string, std::string> settings;
  if (!host->DetectProxySettings(settings, address)) return false;
  LOG(LS_INFO) << "Proxy Settings through Firebreath";
  // The map iterates in key order, so "hostname" assigns the proxy before "port" appends to it.
  for (const auto& [key, value] : settings) {
    if (key == "hostname") {
      proxy = value;
    } else if (key == "port") {
      proxy += ":" + value;
    } else if (key == "type") {
      // `types` may already hold tags from an earlier call, so a type is added only when its name
      // and colon are not found there.
      if (types.find(value + ":") == std::string::npos) types += "[" + value + ":1]/";
    }
  }
  if (proxy.empty()) return false;
  LOG(LS_INFO) << "Proxy url (FB) " << proxy;
  if (!probe) return true;
  // This blocks the calling thread until the proxy answers or the probe's time limits run out.
  authRequired = isProxyAuthRequired(address, proxy);
  if (authRequired) credentials.clear();
  return true;
}

// Credentials and the flag are passed by value, so the caller receives only the proxy, the types
// and the result. The probe still runs, because its default is kept.
bool detectProxySettings(std::string credentials, bool authRequired, const std::string& uri,
                         const FB::BrowserHostPtr& host, std::string& proxy, std::string& types) {
  return detectProxySettingsFB(credentials, authRequired, uri, host, proxy, types);
}

bool readUserProxyConfig(std::string& tags) {
  tags.clear();
  if (!environment("https_proxy", "HTTPS_PROXY").empty() || !environment("http_proxy", "HTTP_PROXY").empty()) {
    tags += "[manual:1]/";
  }
  if (!environment("no_proxy", "NO_PROXY").empty()) tags += "[bypass:1]/";
  return true;
}

bool detectWinProxySettings(std::string& proxy, const std::string& address) {
  LOG(LS_INFO) << "KST::detectWinProxySettings " << address;
  std::string setting = environment("https_proxy", "HTTPS_PROXY");
  if (setting.empty()) setting = environment("http_proxy", "HTTP_PROXY");
  if (setting.empty()) return false;
  // A bypassed address is reported as success with the word "DIRECT" in place of a host and port,
  // so callers must check for it before using the text as a proxy.
  if (bypassed(address, environment("no_proxy", "NO_PROXY"))) {
    proxy = "DIRECT";
    LOG(LS_INFO) << "proxy url is " << proxy;
    return true;
  }
  proxy = proxyHostPort(setting);
  LOG(LS_INFO) << "proxy url is " << proxy;
  if (proxy.find_first_not_of(' ') == std::string::npos) {
    LOG(LS_INFO) << "Null Proxy String... It's no use...";
    return false;
  }
  LOG(LS_INFO) << "Proxy url " << proxy;
  return true;
}

// The caller owns the handle and must free it, normally by passing it to runProbe.
CURL* makeProxyProbe(const std::string& address, const std::string& proxy) {
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  // The address comes from the page's call URI: only web addresses are probed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // Without this libcurl would send plain http addresses to the proxy as ordinary requests, and
  // there would be no tunnel answer to read.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  // Stops once the connection is set up, so no page is requested from the address.
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  // The probe runs on the page's threads: it must not hang them on a silent proxy.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the host process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return curl;
}

namespace {

// Runs the probe once and frees it: nullopt when the tunnel was made, else the proxy's answer
// to the tunnel request (0 when there was none).
std::optional<long> runProbe(CURL* curl) {
  std::optional<long> code;
  if (curl_easy_perform(curl) != CURLE_OK) {
    long answer = 0;
    // The answer has to be read before the cleanup below, which ends the handle's life.
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &answer);
    code = answer;
  }
  curl_easy_cleanup(curl);
  return code;
}

}  // namespace

// False also covers a probe that could not be made and a proxy that gave no answer, so it does not
// prove that the proxy works.
bool isProxyAuthRequired(const std::string& address, const std::string& proxy) {
  CURL* curl = makeProxyProbe(address, proxy);
  if (!curl) return false;
  const std::optional<long> code = runProbe(curl);
  if (!code) {
    LOG(LS_INFO) << "For " << address << " Proxy doesn't require authentication";
    return false;
  }
  if (*code == 407) {
    LOG(LS_INFO) << "For " << address << " Proxy sent 407 response. We will need auth credentials.";
    return true;
  }
  LOG(LS_INFO) << "For " << address << " Proxy sent Non-407 response: " << *code;
  return false;
}

bool isProxyAuthCredentialsValid(const std::string& address, const std::string& proxy, const std::string& credentials) {
  LOG(LS_INFO) << "KST::isProxyAuthCredentialsValid";
  CURL* curl = makeProxyProbe(address, proxy);
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_NTLM);
  curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, credentials.c_str());
  const std::optional<long> code = runProbe(curl);
  if (!code) {
    LOG(LS_INFO) << "For " << address << " Proxy doesn't require authentication";
    return true;
  }
  // The transfer can fail after the proxy has granted the tunnel, for instance in the TLS
  // handshake with the address. The 200 still shows that the proxy let the request through.
  if (*code == 200) {
    LOG(LS_INFO) << "For " << address << " Proxy sent 200 response.";
    return true;
  }
  LOG(LS_INFO) << "For " << address << " Proxy sent error response: " << *code;
  return false;
}

}  // namespace KST
