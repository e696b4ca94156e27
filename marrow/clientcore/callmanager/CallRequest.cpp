/*
 * Turns the page's call request into the values a call attempt needs: the call setting with its
 * TURN entries, the request URI, the user-agent texts and the proxy header. The functions keep no
 * state between calls, so the result follows from the arguments. Refused TURN servers and
 * oversized proxy credentials are reported through the caller's log function and do not stop the
 * build.
 */
#include "marrow/clientcore/callmanager/CallRequest.h"

#include <algorithm>
#include <cctype>

namespace kst_loft {

// Without TURN servers the early return leaves turnEnabled false and the proxy credentials empty,
// since both are filled in further down. A missing feature callback reads as "feature off".
CallSetting buildCallSetting(const make_call& request, const CallSettingInputs& in,
                             const std::function<void(const std::string&)>& log) {
  auto feature = [&](const char* name) { return in.feature && in.feature(name); };
  CallSetting setting;
  setting.videoCount = in.dualStreamEnabled ? 2 : 1;
  setting.rtcpMux = feature("rtcp-mux");
  setting.networkMonitorRetry = in.networkMonitorRetry;
  if (request.turnServers.empty()) return setting;

  // Set before the servers are looked at, so it stays true even when the loop refuses them all and
  // turns ends up empty.
  setting.turnEnabled = true;
  const bool byPriority = feature("enable_partner_media_routing") && feature("force_partner_turn_server");
  const bool relayOnly = in.configTurnForce || feature("force_turn");
  const bool turnTls = feature("enable_turn_tls2");
  for (const TurnServerInfo& server : request.turnServers) {
    // The limit counts accepted entries: a server skipped for its priority or protocol uses up no
    // slot.
    if (setting.turns.size() == kMaxTurnEntries) break;
    if (byPriority && server.priority != in.currentTurnPriority) continue;
    TurnEntry entry;
    if (server.protocol == "udp") {
      entry.connType = kTurnConnUdp;
    } else if (server.protocol == "tcp") {
      entry.connType = kTurnConnTcp;
    } else {
      log("Invalid turn server type: " + server.protocol);
      continue;
    }
    for (int i = 0; i < kMediaCount; ++i) {
      TurnMediaSetting& media = entry.media[i];
      media.mediaIndex = i;
      media.relayOnly = relayOnly;
      media.tcpToRelay = relayOnly && in.configTurnProtocol == "tcp";
    }
    // Runs after the common loop because it overrides what that loop wrote for media 2, the
    // content: relay over TCP whatever the forced-relay settings say, while audio and video keep
    // theirs.
    if (feature("tcp_presentation")) {
      TurnMediaSetting& content = entry.media[2];
      content.relayOnly = true;
      content.tcpToRelay = true;
      content.transportKind = kTurnConnTcp;
    }
    if (request.proxyCredentials.size() <= kMaxProxyCredentials) {
      setting.proxyCredentials = request.proxyCredentials;
    } else {
      log("Proxy credentials too long: " + std::to_string(request.proxyCredentials.size()));
    }
    const std::string port = std::to_string(server.port);
    entry.server = server.address + ":" + port;
    // With port 443, hostname turn.example gives "turn.example:443", or plain "turn.example" over
    // TLS; entry.server carries the port in both cases.
    entry.host = turnTls ? server.hostname : server.hostname + ":" + port;
    entry.attachCaList = turnTls;
    entry.username = server.username;
    entry.password = server.password;
    entry.priority = server.priority;
    entry.browserbw = server.browserbw;
    setting.turns.push_back(std::move(entry));
  }
  return setting;
}

std::string stripSipSpecials(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\\' && c != '"' && c != ':' && c != '<' && c != '>') out += c;
  }
  return out;
}

// A URI without ";transport" comes back unchanged, whatever the two flags say. Otherwise
// "sip:room@host:5061;transport=tls" becomes "sip:room@host:5060;transport=tcp", or
// "sips:room@host:5061;transport=multiport" when secure.
std::string rewriteRequestUri(const std::string& uri, bool secure, bool ipv6) {
  const std::size_t transport = uri.find(";transport");
  if (transport == std::string::npos) return uri;
  // The text after the scheme's four characters ("sip:") up to the transport parameter.
  std::string address = uri.size() >= 4 ? uri.substr(4, transport >= 4 ? transport - 4 : 0) : std::string();
  std::string out;
  if (secure) {
    out = "sips:" + address + ";transport=multiport";
  } else {
    // find gives npos when the address has no parameters; min turns that into the address length,
    // so the port search below covers the whole address.
    const std::size_t semicolon = std::min(address.find(';'), address.size());
    // An IPv6 literal's colons are no port: the port follows its closing bracket.
    const std::size_t bracket = address.find(']');
    const std::size_t colon = address.find(':', bracket < semicolon ? bracket + 1 : 0);
    // Replaces an existing port and adds none: without a colon, npos fails the comparison.
    if (colon < semicolon) address.replace(colon + 1, semicolon - colon - 1, "5060");
    out = "sip:" + address + ";transport=tcp";
  }
  if (ipv6) out += ";ipv6";
  if (const std::size_t proxy = uri.find(";httpproxy="); proxy != std::string::npos) out += uri.substr(proxy);
  return out;
}

std::string sipUserAgent() { return std::string("Kestrin-Browser/") + KST::kPluginVersion + "/Windows "; }

std::string xUserAgent(const std::string& osVersion, const std::string& uiInfo) {
  return sipUserAgent() + osVersion + "/" + uiInfo;
}

std::string osVersionTriple() {
  // There is no Windows version to ask for: the answer of a failed query, as the plug-in's
  // other version answers give it (the kernel's release would read as some Windows version).
  return "0.0.0";
}

// A single character other than a blank yields an empty value, not nullopt, because the blank test
// runs before the last character is cut.
std::optional<std::string> proxyInfoHeader(const std::string& proxyInfo) {
  if (proxyInfo.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  return proxyInfo.substr(0, proxyInfo.size() - 1);
}

// The mask has a fixed width, so a log line shows whether a secret was set but not its length.
std::string maskSecret(const std::string& secret) { return secret.empty() ? "" : "****"; }

}  // namespace kst_loft
