// TEMPORARY until the base library lands: status codes and log macro.
#pragma once
#include <cstdarg>
#include <cstdio>
using pj_status_t = int;
constexpr pj_status_t PJ_SUCCESS = 0;
constexpr pj_status_t PJ_EUNKNOWN = 70001;
constexpr pj_status_t PJ_EINVAL = 70004;
constexpr pj_status_t PJ_ENOMEM = 70007;
constexpr pj_status_t PJ_ENOTSUP = 70012;
constexpr pj_status_t PJ_EINVALIDOP = 70013;
constexpr pj_status_t PJ_EEXISTS = 70015;
constexpr pj_status_t PJ_ETOOSMALL = 70019;
constexpr pj_status_t PJ_EGONE = 70023;
inline void pj_shim_log(int level, const char* sender, const char* fmt, ...) {
  // Levels 4 to 6 are dropped here, after their arguments have been evaluated.
  if (level > 3) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "%s: ", sender);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}
// The parentheses around arg become those of the call, so PJ_LOG(4, (name, "x")) calls
// pj_shim_log_4(name, "x"). The level must be a literal from 1 to 6.
#define PJ_LOG(level, arg) pj_shim_log_##level arg
#define PJ_SHIM_L(n) \
  template <class... A> inline void pj_shim_log_##n(const char* s, const char* f, A... a) { pj_shim_log(n, s, f, a...); }
PJ_SHIM_L(1) PJ_SHIM_L(2) PJ_SHIM_L(3) PJ_SHIM_L(4) PJ_SHIM_L(5) PJ_SHIM_L(6)
