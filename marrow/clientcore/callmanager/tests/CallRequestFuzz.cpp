// Any bytes as a page's call request: display name, URI, proxy tags, credentials and TURN
// records, fields split at NUL bytes. Building the call setting, cleaning the name and
// rewriting the URI must never crash, and the setting keeps its limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/CallRequest.h"

namespace {

std::vector<std::string> fields(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      out.emplace_back();
    } else {
      out.back() += char(data[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::string> f = fields(data + 1, size - 1);
  f.resize(std::max<std::size_t>(f.size(), 4));

  kst_loft::make_call request;
  request.displayName = f[0];
  request.uri = f[1];
  request.proxyInfo = f[2];
  request.proxyCredentials = f[3];
  for (std::size_t i = 4; i + 3 < f.size(); i += 4) {
    TurnServerInfo server;
    server.address = f[i];
    server.protocol = f[i + 1];
    server.hostname = f[i + 2];
    server.port = std::atoi(f[i + 3].c_str());
    server.priority = std::uint16_t(f[i + 3].size());
    request.turnServers.push_back(server);
  }

  kst_loft::CallSettingInputs in;
  in.feature = [flags](const std::string& name) { return (std::hash<std::string>{}(name) & flags) != 0; };
  in.dualStreamEnabled = flags & 1;
  in.configTurnForce = flags & 2;
  in.currentTurnPriority = flags & 3;
  const kst_loft::CallSetting setting = kst_loft::buildCallSetting(request, in, [](const std::string&) {});
  if (setting.turns.size() > kst_loft::kMaxTurnEntries) std::abort();
  if (setting.proxyCredentials.size() > kst_loft::kMaxProxyCredentials) std::abort();

  const std::string name = kst_loft::stripSipSpecials(request.displayName);
  if (name.find_first_of("\\\"<>:") != std::string::npos) std::abort();
  for (bool secure : {false, true}) {
    for (bool ipv6 : {false, true}) (void)kst_loft::rewriteRequestUri(request.uri, secure, ipv6);
  }
  (void)kst_loft::proxyInfoHeader(request.proxyInfo);
  return 0;
}
