// Basic types of the stack's C-style edge: status codes, booleans, counted strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

using pj_status_t = int;
using pj_bool_t = int;
using pj_int32_t = std::int32_t;
using pj_uint32_t = std::uint32_t;
using pj_int64_t = std::int64_t;
using pj_uint64_t = std::uint64_t;
using pj_uint16_t = std::uint16_t;
using pj_uint8_t = std::uint8_t;
using pj_size_t = std::size_t;
using pj_ssize_t = std::ptrdiff_t;

inline constexpr pj_bool_t PJ_TRUE = 1;
inline constexpr pj_bool_t PJ_FALSE = 0;
inline constexpr pj_status_t PJ_SUCCESS = 0;

// A counted string that does not own its text and need not be NUL-terminated.
struct pj_str_t {
    char *ptr;
    pj_ssize_t slen;
};

inline pj_str_t pj_str(char *text) {
    return pj_str_t{text, text ? static_cast<pj_ssize_t>(std::strlen(text)) : 0};
}

inline std::string_view pj_strview(const pj_str_t &s) {
    return s.ptr && s.slen > 0 ? std::string_view(s.ptr, static_cast<std::size_t>(s.slen))
                               : std::string_view();
}

// Seconds and milliseconds, as timer and poll limits are given.
struct pj_time_val {
    long sec;
    long msec;
};

inline long PJ_TIME_VAL_MSEC(const pj_time_val &t) { return t.sec * 1000 + t.msec; }
