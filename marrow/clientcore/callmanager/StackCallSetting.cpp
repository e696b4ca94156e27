#include "marrow/clientcore/callmanager/StackCallSetting.h"

#include <algorithm>
#include <cstring>

namespace kst_loft {
namespace {

pjsua_turn_config toStackTurn(const TurnEntry& entry) {
  pjsua_turn_config turn;
  turn.server = entry.server;
  turn.conn_type = entry.connType == kTurnConnTcp ? PJ_TURN_TP_TCP : PJ_TURN_TP_UDP;
  turn.auth_cred.type = pj_stun_auth_type::LongTerm;
  // "*" takes whatever realm the relay names in its challenge.
  turn.auth_cred.realm = entry.realm == "*" ? std::string() : entry.realm;
  turn.auth_cred.username = entry.username;
  turn.auth_cred.password = entry.password;
  turn.priority = entry.priority;
  turn.browserbw = entry.browserbw;
  for (const TurnMediaSetting& media : entry.media) {
    if (media.mediaIndex < 0 || static_cast<unsigned>(media.mediaIndex) >= PJSUA_MAX_MEDIA_IDX) continue;
    pjsua_turn_media_config& out = turn.media[media.mediaIndex];
    out.relay_only = media.relayOnly;
    out.tcp_to_relay = media.tcpToRelay;
    pj_turn_sock_cfg_default(&out.cfg);
    // A TCP relay of a TLS entry is reached over TLS; a relay given by address is asked
    // for the entry's host name.
    if (entry.attachCaList && entry.connType == kTurnConnTcp) {
      out.cfg.use_tls = PJ_TRUE;
      if (!entry.host.empty()) out.cfg.tls_default_name = entry.host;
    }
  }
  return turn;
}

}  // namespace

pjsua_call_setting toStackCallSetting(const CallSetting& setting) {
  pjsua_call_setting out;
  pjsua_call_setting_default(&out);
  out.req_keyframe_method = setting.keyframeMethods;
  out.turnEnabled = setting.turnEnabled ? 1 : 0;
  const std::size_t count = std::min<std::size_t>(setting.turns.size(), PJSUA_MAX_TURN);
  out.turnCount = static_cast<unsigned>(count);
  for (std::size_t i = 0; i < count; ++i) out.turn[i] = toStackTurn(setting.turns[i]);
  // The call setting never holds more than 511 bytes; a longer text would be cut, not overrun.
  const std::size_t credentials = std::min(setting.proxyCredentials.size(), sizeof out.proxyCredentials - 1);
  std::memcpy(out.proxyCredentials, setting.proxyCredentials.data(), credentials);
  out.proxyCredentials[credentials] = '\0';
  out.rtcp_mux = setting.rtcpMux ? 1 : 0;
  out.networkMonitorRetry = setting.networkMonitorRetry;
  return out;
}

}  // namespace kst_loft
