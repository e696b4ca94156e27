#pragma once

#include <pj/sock.h>

// Quality of service of a socket's traffic: a traffic type stands for a DSCP value and a
// socket priority; explicit parameters replace the type's.
enum pj_qos_type : int {
    PJ_QOS_TYPE_BEST_EFFORT,  // nothing is set
    PJ_QOS_TYPE_BACKGROUND,
    PJ_QOS_TYPE_VIDEO,
    PJ_QOS_TYPE_VOICE,
    PJ_QOS_TYPE_CONTROL,
    PJ_QOS_TYPE_SIGNALLING,
};

enum pj_qos_flag {
    PJ_QOS_PARAM_HAS_DSCP = 1,
    PJ_QOS_PARAM_HAS_SO_PRIO = 2,
};

struct pj_qos_params {
    pj_uint8_t flags = 0;     // pj_qos_flag bits: which of the values below apply
    pj_uint8_t dscp_val = 0;  // 0-63, the upper six bits of the IPv4 TOS / IPv6 traffic class
    pj_uint8_t so_prio = 0;   // the socket's priority (SO_PRIORITY)
};

// The parameters a traffic type stands for; PJ_EINVAL for an unknown type.
pj_status_t pj_sock_get_qos_by_type(pj_qos_type type, pj_qos_params *params);
// Sets what the parameters' flags name; PJ_EINVAL for a DSCP above 63, else the first
// failing setsockopt's status (every flagged value is tried).
pj_status_t pj_sock_set_qos_params(int fd, const pj_qos_params *params);
// The explicit parameters when they flag anything, else the type's. A failure is logged at
// log_level by log_sender (naming the socket) and answered; the caller decides whether it ends
// the socket.
pj_status_t pj_sock_apply_qos2(int fd, pj_qos_type type, const pj_qos_params *params, int log_level,
                               const char *log_sender, const char *sock_name);
