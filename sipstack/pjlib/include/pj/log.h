// The stack's log: lines at levels 0 (fatal) .. 6 (trace) from a named sender,
// decorated by the flags below and handed to one writer (stderr by default).
#pragma once

#include <pj/types.h>

#include <cstdarg>

enum pj_log_decoration {
    PJ_LOG_HAS_DAY_NAME = 1,
    PJ_LOG_HAS_YEAR = 2,
    PJ_LOG_HAS_MONTH = 4,
    PJ_LOG_HAS_DAY_OF_MON = 8,
    PJ_LOG_HAS_TIME = 16,
    PJ_LOG_HAS_MICRO_SEC = 32,
    PJ_LOG_HAS_SENDER = 64,
    PJ_LOG_HAS_NEWLINE = 128,
    PJ_LOG_HAS_CR = 256,
    PJ_LOG_HAS_SPACE = 512,
    PJ_LOG_HAS_COLOR = 1024,
    PJ_LOG_HAS_LEVEL_TEXT = 2048,
    PJ_LOG_HAS_THREAD_ID = 4096,
    PJ_LOG_HAS_THREAD_SWC = 8192,
    PJ_LOG_HAS_INDENT = 16384,
};

inline constexpr int PJ_LOG_MAX_LEVEL = 6;
// Width the sender column is padded to, so that texts line up.
inline constexpr int PJ_LOG_SENDER_WIDTH = 22;
// Longest line; longer texts are cut.
inline constexpr int PJ_LOG_MAX_SIZE = 4000;

// The writer receives each finished line (with its decoration) and its length.
using pj_log_func = void (*)(int level, const char *data, int len);

void pj_log_set_level(int level);
int pj_log_get_level();
void pj_log_set_decor(unsigned decor);
unsigned pj_log_get_decor();
// Null restores the default writer (stderr).
void pj_log_set_log_func(pj_log_func func);
pj_log_func pj_log_get_log_func();
// Indentation of the current thread's lines (PJ_LOG_HAS_INDENT), one space per step.
void pj_log_push_indent();
void pj_log_pop_indent();

void pj_log(const char *sender, int level, const char *format, va_list marker);
void pj_log_write(int level, const char *sender, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

namespace pj {
// Bound level, so that PJ_LOG(4, (sender, "fmt", ...)) reads as a call.
struct LogAt {
    int level;
    void operator()(const char *sender, const char *format, ...) const
        __attribute__((format(printf, 3, 4)));
};
}  // namespace pj

#define PJ_LOG(level, arg)                                      \
    do {                                                        \
        if ((level) <= pj_log_get_level()) pj::LogAt{(level)} arg; \
    } while (0)
