// The pieces of a call attempt that depend on nothing but their inputs: the call setting built
// from the page's request (TURN entries, relay flags, proxy credentials), the request URI for
// the chosen SIP transport, the user-agent texts and the extra INVITE headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/PluginVersion.h"
#include "marrow/clientcore/callmanager/CallManagerTypes.h"

namespace kst_loft {

inline constexpr std::size_t kMaxTurnEntries = 8;
// Longest proxy credentials text the call setting holds (512 bytes with the terminating zero).
inline constexpr std::size_t kMaxProxyCredentials = 511;
inline constexpr int kTurnConnUdp = 17;
inline constexpr int kTurnConnTcp = 6;
inline constexpr int kMediaCount = 3;  // 0 audio, 1 video, 2 content

// One media's use of a TURN entry.
struct TurnMediaSetting {
  bool relayOnly = false;
  bool tcpToRelay = false;
  int transportKind = 0;  // 6 when the media must use the relay over TCP
  std::uint32_t bufferSize = 65536;
  std::string interfaceName;  // the platform's; empty here
  int mediaIndex = 0;
};

struct TurnEntry {
  std::string server;  // address:port
  std::string host;    // hostname:port, or the bare host name with TURN over TLS
  int connType = kTurnConnUdp;
  std::string realm = "*";
  std::string username;
  std::string password;
  TurnMediaSetting media[kMediaCount];
  bool attachCaList = false;
  std::uint16_t priority = 0;
  std::int32_t browserbw = 0;
};

// What the call manager hands to the SIP stack with a call.
struct CallSetting {
  unsigned keyframeMethods = 7;
  unsigned audioCount = 1;
  unsigned videoCount = 1;
  bool turnEnabled = false;
  std::vector<TurnEntry> turns;  // at most kMaxTurnEntries
  std::string proxyCredentials;
  bool rtcpMux = false;
  int networkMonitorRetry = 20;  // seconds
};

// What building the call setting reads besides the request.
struct CallSettingInputs {
  std::function<bool(const std::string&)> feature;  // meeting feature on?
  std::uint16_t currentTurnPriority = 0;
  bool configTurnForce = false;      // config.xml turn/force
  std::string configTurnProtocol;    // config.xml turn/protocol
  bool dualStreamEnabled = true;
  int networkMonitorRetry = 20;
};

// Builds the call setting of one attempt; `log` receives the lines of refused entries.
CallSetting buildCallSetting(const make_call& request, const CallSettingInputs& in,
                             const std::function<void(const std::string&)>& log);

// Removes backslashes, double quotes, colons and angle brackets.
std::string stripSipSpecials(const std::string& text);

// The request URI for the chosen SIP transport: a URI with ";transport" goes to port 5060 over
// TCP, or over the multi-port transport with `secure`; ";ipv6" and ";httpproxy=..." are kept.
std::string rewriteRequestUri(const std::string& uri, bool secure, bool ipv6);

// "Kestrin-Browser/<version>/Windows " (the SIP User-Agent).
std::string sipUserAgent();
// The User-Agent, the OS version triple, "/" and the page's UI information.
std::string xUserAgent(const std::string& osVersion, const std::string& uiInfo);
// The Windows version as "major.minor.build": "0.0.0", as a failed version query gives it.
std::string osVersionTriple();

// The X-Proxy-Info value: the proxy information less its last character; none when the
// information is empty or only blanks.
std::optional<std::string> proxyInfoHeader(const std::string& proxyInfo);

// A secret as it may appear in a log line.
std::string maskSecret(const std::string& secret);

}  // namespace kst_loft
