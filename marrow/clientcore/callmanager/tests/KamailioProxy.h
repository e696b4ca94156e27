// kamailio as the proxy between the client and a far end in the peer tests of the call manager.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sip_test_util.h"

namespace kst_loft {

// kamailio on 5060 (UDP and TCP) that logs each request and sends new calls on to `target`
// (a request it cannot pass on is answered with the error);
// with `tls` also on TLS 443 and 5061 (the scratch folder's cert.pem and key.pem), where it
// answers calls itself with 486 after two seconds (so that every copy of a request arrives first).
inline void writeKamailioConfig(const std::filesystem::path& dir, const std::string& target, bool tls = false) {
  std::filesystem::create_directories(dir / "run");
  std::ofstream cfg(dir / "kamailio.cfg");
  cfg << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nauto_aliases=no\n"
      << "listen=udp:127.0.0.1:5060\nlisten=tcp:127.0.0.1:5060\n"
      << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
  if (tls) {
    cfg << "listen=tls:127.0.0.1:443\nlisten=tls:127.0.0.1:5061\nenable_tls=yes\nloadmodule \"tls.so\"\n"
        << "loadmodule \"cfgutils.so\"\n"
        << "modparam(\"tls\", \"config\", \"" << (dir / "tls.cfg").string() << "\")\n";
    std::ofstream(dir / "tls.cfg") << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                   << "require_certificate = no\nprivate_key = " << (dir / "key.pem").string()
                                   << "\ncertificate = " << (dir / "cert.pem").string()
                                   << "\n[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                   << "require_certificate = no\n";
  }
  for (const char* m : {"kex", "corex", "tm", "sl", "rr", "pv", "maxfwd", "textops", "siputils", "xlog", "sanity"})
    cfg << "loadmodule \"" << m << ".so\"\n";
  cfg << "request_route {\n"
         "  xlog(\"L_ERR\", \"REQ $rm RURI=<$ru> XUA=<$hdr(X-User-Agent)> XCPU=<$hdr(X-Cpu-Params)> "
         "VIA=<$pr:$Rp> AUDIO=<$(rb{line.sw,m=audio})> BODY=<$rb>\\n\");\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\",\"Too Many Hops\"); exit; }\n"
      << (tls ? "  if ($pr == \"tls\" && is_method(\"INVITE\")) { usleep(\"2000000\"); sl_send_reply(\"486\", \"Busy Here\"); exit; }\n" : "")
      << "  if (has_totag()) {\n"
         "    if (loose_route()) { if (!t_relay()) { sl_reply_error(); } exit; }\n"
         "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
         "    sl_send_reply(\"404\",\"Not here\"); exit;\n"
         "  }\n"
         "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
         "  t_check_trans();\n"
         "  record_route();\n"
         "  $du = \""
      << target
      << "\";\n"
         "  if (!t_relay()) { sl_reply_error(); }\n"
         "}\n";
}

inline siptest::Process startKamailio(const siptest::ScratchDir& dir) {
  return siptest::Process({"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-m", "64", "-M", "8", "-Y",
                  (dir / "run").string(), "-P", (dir / "run" / "kamailio.pid").string(), "-w", dir.path().string()},
                 dir);
}

// The INVITEs kamailio logged in the scratch folder, each from its "REQ INVITE" to the next
// request, in order.
inline std::vector<std::string> kamailioInvites(const siptest::ScratchDir& dir) {
  std::vector<std::string> invites;
  const std::string log = siptest::readAll(dir / "kamailio.out");
  for (std::size_t at = log.find("REQ INVITE"); at != std::string::npos; at = log.find("REQ INVITE", at + 1))
    invites.push_back(log.substr(at, log.find("REQ ", at + 1) - at));
  return invites;
}

}  // namespace kst_loft
